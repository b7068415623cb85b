#pragma once
// AMF0 values: the one value type that every RTMP command and data message of the publisher
// carries. The writer is total; the reader is bounded (never past the slice, at most nine levels
// of nesting, at most 256 entries kept per container) and reports failure as "no value".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pubwire::amf {

enum class Kind : std::uint8_t { number, boolean, string, object, ecma_array, null, undefined, strict_array };

struct Amf;
using Pairs = std::vector<std::pair<std::string, Amf>>;

struct Amf {
    Kind kind = Kind::null;
    double number = 0.0;
    bool boolean = false;
    std::string text;
    Pairs pairs;             // Object and EcmaArray, in order, duplicates kept
    std::vector<Amf> items;  // StrictArray

    static Amf num(double v) { Amf a; a.kind = Kind::number; a.number = v; return a; }
    static Amf flag(bool v) { Amf a; a.kind = Kind::boolean; a.boolean = v; return a; }
    static Amf str(std::string v) { Amf a; a.kind = Kind::string; a.text = std::move(v); return a; }
    static Amf object(Pairs p = {}) { Amf a; a.kind = Kind::object; a.pairs = std::move(p); return a; }
    static Amf ecma(Pairs p = {}) { Amf a; a.kind = Kind::ecma_array; a.pairs = std::move(p); return a; }
    static Amf nil() { return Amf{}; }
    static Amf undef() { Amf a; a.kind = Kind::undefined; return a; }
    static Amf strict(std::vector<Amf> v = {}) { Amf a; a.kind = Kind::strict_array; a.items = std::move(v); return a; }

    // For an Object or EcmaArray, the value of the first pair whose key equals `key` byte for
    // byte; null for every other kind or when no key matches.
    [[nodiscard]] const Amf* get(std::string_view key) const noexcept;

    friend bool operator==(const Amf&, const Amf&) = default;
};

// Appends the AMF0 encoding of `value` to `out`.
void write(std::vector<std::uint8_t>& out, const Amf& value);

// Up to 16 consecutive values from the start of `data`; reading stops at the first value that
// cannot be decoded (which is dropped) or at the end.
[[nodiscard]] std::vector<Amf> read_all(std::span<const std::uint8_t> data);

// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The reader's cursor over a borrowed slice.
class Rd {
public:
    explicit Rd(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    // One value at the cursor; depth is 0 for a top-level value.
    [[nodiscard]] std::optional<Amf> value(int depth);
    // Key/value pairs up to and including the object end marker.
    [[nodiscard]] std::optional<Pairs> pairs(int depth);
    // `length` bytes as a text.
    [[nodiscard]] std::optional<std::string> string(std::uint64_t length);

    [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
    [[nodiscard]] bool at_end() const noexcept { return pos_ >= data_.size(); }

private:
    [[nodiscard]] std::size_t left() const noexcept { return data_.size() - pos_; }
    bool u8(std::uint8_t& v) noexcept;
    bool u16(std::uint16_t& v) noexcept;
    bool u32(std::uint32_t& v) noexcept;

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Deepest nesting that is read: a value inside nine containers fails the read.
inline constexpr int max_depth = 8;
// Entries kept per object, ECMA array or strict array; later ones are read and discarded.
inline constexpr std::size_t max_kept = 256;
// Values that read_all returns at most.
inline constexpr std::size_t max_values = 16;

}  // namespace pubwire::amf
