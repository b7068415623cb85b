#pragma once
// A small pull reader for JSON text and the number writer shared by every event line.
//
// The engine's command protocol needs three things a tree-building parser hides: the order of an
// object's members, repeated member names, and whether a number was written as an integer or
// with a fraction or exponent. This reader keeps all three. It allocates (strings, member
// lists) and must not run on the rendering thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json_text {

enum class JsonKind : std::uint8_t { null, boolean, integer, floating, string, array, object };

// A scalar as read. Integers keep their sign and magnitude apart so that every value from
// -2^63 to 2^64-1 is exact; an integer outside that span is read as floating.
struct JsonScalar {
    JsonKind kind = JsonKind::null;
    bool boolean = false;
    bool negative = false;       // integer: written with a minus sign
    std::uint64_t magnitude = 0; // integer: absolute value (at most 2^63 when negative)
    double floating = 0.0;       // floating
    std::string text;            // string, escapes decoded
};

// A member value kept for later conversion: scalars in full, arrays one level deep (their
// elements as scalars; nested arrays and objects only by kind), objects by kind alone.
struct JsonValue : JsonScalar {
    std::vector<JsonScalar> elements;  // array
    std::size_t end = 0;               // offset just past the value in the reader's text
};

// Describes a value for a reason text: "integer -1", "floating point 1.5", "string \"x\"",
// "boolean true", "null", "array", "object". Long strings are shortened.
std::string describe(const JsonScalar& value);

// Writes a finite double in the shortest form that reads back to the same value, with ".0" on
// integral values and exponent notation for very large and very small magnitudes; NaN and the
// infinities are written as null. out must hold at least 32 bytes. Returns the length.
std::size_t write_number(double value, char* out) noexcept;

// True when text is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

// Length of text's longest well-formed UTF-8 prefix: text.size() when all of it is.
[[nodiscard]] std::size_t utf8_prefix(std::string_view text) noexcept;

class JsonReader {
public:
    // Reads text from offset on. Line and column in reason texts count from the text's start.
    explicit JsonReader(std::string_view text, std::size_t offset = 0) noexcept
        : text_(text), pos_(offset) {}

    [[nodiscard]] std::string_view text() const noexcept { return text_; }
    [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
    [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
    // Next byte without taking it, -1 at the end.
    [[nodiscard]] int peek() const noexcept {
        return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]);
    }

    // Skips space, tab, line feed and carriage return.
    void skip_space() noexcept;
    // Takes c after white space; false (nothing taken but the space) otherwise.
    bool take(char c) noexcept;

    // Each reader returns false on malformed text and leaves the reason (with its position)
    // in error(); the offset then stands where reading stopped.
    bool read_string(std::string& out);
    bool read_value(JsonValue& out);
    // Checks and skips one whole value.
    bool skip_value() { return read_value_at(0, nullptr, nullptr); }

    // Reading an object member by member: begin_object takes "{"; next_member reads the
    // separator and the name and the ":" after it. It returns false at the closing brace (with
    // done set) and on an error (done clear). first belongs to the caller: true before the
    // first member of this object.
    bool begin_object();
    bool next_member(bool& first, std::string& name, bool& done);

    // Sets the reason for a failure found by the caller at offset (bytes consumed so far);
    // " at line L column C" is appended.
    void fail(std::string_view reason, std::size_t offset);
    void fail(std::string_view reason) { fail(reason, pos_); }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    // " at line L column C" for an offset: line counts line feeds before it, column the bytes
    // consumed on that line.
    [[nodiscard]] std::string where(std::size_t offset) const;

    // Deepest nesting of arrays and objects accepted; deeper text is refused, never recursed.
    static constexpr int max_depth = 128;

private:
    bool read_value_at(int depth, JsonValue* out, JsonScalar* scalar);
    bool read_number(JsonScalar& out);
    bool read_hex4(std::uint32_t& out);
    bool read_literal(std::string_view word);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace json_text
