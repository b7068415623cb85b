/*
 * Parses JSON text strictly and reports any failure as a reason followed by a line and column.
 * JsonReader moves one cursor, pos_, through text_. read_value parses one whole value through
 * read_value_at, which recurses into containers up to max_depth. It keeps scalars, strings,
 * container kinds and the elements of a top-level array, and it checks but drops object members.
 * begin_object and next_member let a caller step through an object's members and read each value
 * itself. The free helpers check UTF-8, print doubles in a short JSON form, and describe a scalar
 * for use in reason texts.
 */
#include "common/json_text/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace json_text {
namespace {

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Picks the 1 to 4 byte form by range; for example U+00E9 gives 0xC3 0xA9. read_string passes no
// lone surrogates and nothing above U+10FFFF.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at s (lead byte >= 0x80), 0 when it is not one:
// overlong forms, surrogates and code points past U+10FFFF are refused.
std::size_t utf8_sequence(std::string_view s) noexcept {
    // Bytes are read as unsigned so that the 0x80 and higher comparisons work where char is
    // signed.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms.
    // Lead bytes from 0xF5 up could only encode values above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2; cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3; cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4; cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the view is refused.
    if (s.size() < n) { return 0; }
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) { return 0; }
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // For example E0 80 80 decodes to 0, which is below 0x800 and so overlong, and ED A0 80
    // decodes to 0xD800, a surrogate.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

}  // namespace

// Returns the byte length of the longest valid UTF-8 prefix. ASCII advances one byte at a time and
// other bytes advance by the length of a whole sequence. For "a\xFFb" the result is 1.
std::size_t utf8_prefix(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(text.substr(i));
        if (n == 0) { return i; }
        i += n;
    }
    return i;
}

// Empty text counts as valid, since 0 equals 0.
bool is_utf8(std::string_view text) noexcept { return utf8_prefix(text) == text.size(); }

// Writes without a terminating NUL and returns the length. describe passes a 32-byte buffer, and
// the exponent write is bounded by out + 32. Non-finite values print as null because JSON has no
// NaN or infinity.
std::size_t write_number(double value, char* out) noexcept {
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
    char sci[40];
    // Without a precision, to_chars gives the shortest digits that read back to the same double.
    // The scientific form puts exactly one digit before the point.
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    char* o = out;
    if (*p == '-') { *o++ = '-'; ++p; }
    char digits[24];
    int n = 0;
    // Collects the significand digits without the point; a double needs at most 17.
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') { digits[n++] = *p; }
    }
    int exp10 = 0;
    // The 'e' and any '+' are skipped because from_chars does not accept a leading '+'.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
    const int point = exp10 + 1;  // digits before the decimal point
    // Small magnitudes get a leading "0." and padding zeros. For example 1.5e-3 gives digits "15"
    // and point -2, which prints as 0.0015.
    if (point > -5 && point <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -point; ++i) { *o++ = '0'; }
        std::memcpy(o, digits, static_cast<std::size_t>(n));
        o += n;
    } else if (point > 0 && point <= 16) {
        // Whole numbers keep a ".0" so that they read back as floating point. For example 1e2
        // gives digits "1" and point 3, which prints as 100.0, and 0.0 prints as 0.0.
        if (n <= point) {
            std::memcpy(o, digits, static_cast<std::size_t>(n));
            o += n;
            for (int i = n; i < point; ++i) { *o++ = '0'; }
            *o++ = '.';
            *o++ = '0';
        } else {
            // For example 1.25e1 gives digits "125" and point 2, which prints as 12.5.
            std::memcpy(o, digits, static_cast<std::size_t>(point));
            o += point;
            *o++ = '.';
            std::memcpy(o, digits + point, static_cast<std::size_t>(n - point));
            o += n - point;
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
            o += n - 1;
        }
        *o++ = 'e';
        o = std::to_chars(o, out + 32, point - 1).ptr;
    }
    return static_cast<std::size_t>(o - out);
}

// Names the kind and, for scalars, the value, for use in reason texts.
std::string describe(const JsonScalar& value) {
    switch (value.kind) {
    case JsonKind::null: return "null";
    case JsonKind::boolean: return value.boolean ? "boolean true" : "boolean false";
    case JsonKind::integer:
        // An integer written as -0 is shown without a sign.
        return std::string("integer ") + (value.negative && value.magnitude != 0 ? "-" : "") +
               std::to_string(value.magnitude);
    case JsonKind::floating: {
        char buf[32];
        return "floating point " + std::string(buf, write_number(value.floating, buf));
    }
    case JsonKind::string: {
        // Keep reason texts short: a long string is cut at a character boundary.
        constexpr std::size_t keep = 48;
        if (value.text.size() <= keep) { return "string \"" + value.text + "\""; }
        std::size_t cut = keep;
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls before a lead byte
        // and never splits a character; the "..." goes inside the quotes.
        while (cut > 0 && (static_cast<unsigned char>(value.text[cut]) & 0xC0) == 0x80) { --cut; }
        return "string \"" + value.text.substr(0, cut) + "...\"";
    }
    case JsonKind::array: return "array";
    case JsonKind::object: return "object";
    }
    // Reached only when kind holds a value outside the listed enumerators.
    return "value";
}

// Only the four JSON whitespace bytes are skipped; form feed and other spaces stop the skip.
void JsonReader::skip_space() noexcept {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') { break; }
        ++pos_;
    }
}

// Skips whitespace first, then consumes c only when it is the next byte.
bool JsonReader::take(char c) noexcept {
    skip_space();
    if (peek() == static_cast<unsigned char>(c)) {
        ++pos_;
        return true;
    }
    return false;
}

std::string JsonReader::where(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    // The last byte consumed belongs to its own line, even when it is a line feed.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i + 1 < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// Each call replaces any earlier message rather than adding to it.
void JsonReader::fail(std::string_view reason, std::size_t offset) {
    error_.assign(reason);
    error_ += where(offset);
}

// Reads four hex digits in either case, most significant first, so "00e9" gives 0xE9. A bad digit
// is reported after it has been consumed, so the column points at that digit.
bool JsonReader::read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = peek();
        if (c < 0) {
            fail("EOF while parsing a string", text_.size());
            return false;
        }
        ++pos_;
        std::uint32_t d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            fail("invalid escape", pos_);
            return false;
        }
        out = out * 16 + d;
    }
    return true;
}

// Decodes one quoted string into out, after skipping leading whitespace. On failure out holds the
// part decoded so far.
bool JsonReader::read_string(std::string& out) {
    out.clear();
    skip_space();
    if (peek() != '"') {
        fail(at_end() ? "EOF while parsing a value" : "expected string", at_end() ? pos_ : pos_ + 1);
        return false;
    }
    ++pos_;
    for (;;) {
        // Copy the run of bytes that need no attention in one go.
        std::size_t run = pos_;
        while (run < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[run]);
            // The scan stops at a quote, a backslash, a control byte or a non-ASCII byte;
            // non-ASCII bytes are checked below as whole UTF-8 sequences.
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) { break; }
            ++run;
        }
        out.append(text_.data() + pos_, run - pos_);
        pos_ = run;
        if (at_end()) {
            fail("EOF while parsing a string", pos_);
            return false;
        }
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) {
            fail("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
            return false;
        }
        if (c >= 0x80) {
            // A raw multi-byte sequence is copied as it stands once it checks out.
            const std::size_t n = utf8_sequence(text_.substr(pos_));
            if (n == 0) {
                fail("invalid UTF-8 in string", pos_ + 1);
                return false;
            }
            out.append(text_.data() + pos_, n);
            pos_ += n;
            continue;
        }
        // Backslash escape.
        ++pos_;
        if (at_end()) {
            fail("EOF while parsing a string", pos_);
            return false;
        }
        const char e = text_[pos_++];
        switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            std::uint32_t cp = 0;
            if (!read_hex4(cp)) { return false; }
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                fail("lone trailing surrogate in hex escape", pos_);
                return false;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (text_.substr(pos_, 2) != "\\u") {
                    fail("lone leading surrogate in hex escape", pos_);
                    return false;
                }
                pos_ += 2;
                std::uint32_t low = 0;
                if (!read_hex4(low)) { return false; }
                if (low < 0xDC00 || low > 0xDFFF) {
                    fail("lone leading surrogate in hex escape", pos_);
                    return false;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            put_utf8(out, cp);
            break;
        }
        default:
            fail("invalid escape", pos_);
            return false;
        }
    }
}

// Consumes the matched bytes one by one. Text that ends early, as in "tru", reports EOF, and a
// wrong byte, as in "trux", reports expected ident at that byte.
bool JsonReader::read_literal(std::string_view word) {
    for (char c : word) {
        if (at_end()) {
            fail("EOF while parsing a value", pos_);
            return false;
        }
        if (text_[pos_] != c) {
            fail("expected ident", pos_ + 1);
            return false;
        }
        ++pos_;
    }
    return true;
}

// Accepts an optional '-', then either a single 0 or digits that do not start with 0, then an
// optional fraction and an optional exponent. A leading '+' and forms such as "01" or "1." are
// refused.
bool JsonReader::read_number(JsonScalar& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) { ++pos_; }
    const std::size_t int_start = pos_;
    if (peek() == '0') {
        ++pos_;
        if (is_digit(peek())) {
            fail("invalid number", pos_ + 1);
            return false;
        }
    } else if (is_digit(peek())) {
        while (is_digit(peek())) { ++pos_; }
    } else {
        fail(at_end() ? "EOF while parsing a value" : "invalid number", at_end() ? pos_ : pos_ + 1);
        return false;
    }
    const std::size_t int_end = pos_;
    bool integral = true;
    if (peek() == '.') {
        integral = false;
        ++pos_;
        if (!is_digit(peek())) {
            fail(at_end() ? "EOF while parsing a value" : "invalid number", at_end() ? pos_ : pos_ + 1);
            return false;
        }
        while (is_digit(peek())) { ++pos_; }
    }
    const std::size_t frac_end = pos_;
    long long exp_value = 0;
    if (peek() == 'e' || peek() == 'E') {
        integral = false;
        ++pos_;
        bool exp_negative = false;
        if (peek() == '+' || peek() == '-') {
            exp_negative = peek() == '-';
            ++pos_;
        }
        if (!is_digit(peek())) {
            fail(at_end() ? "EOF while parsing a value" : "invalid number", at_end() ? pos_ : pos_ + 1);
            return false;
        }
        while (is_digit(peek())) {
            // The exponent stops growing at 1e9 so that long digit runs cannot overflow long long;
            // exponents that large are out of double range in any case.
            exp_value = std::min(exp_value * 10 + (text_[pos_] - '0'), 1'000'000'000LL);
            ++pos_;
        }
        if (exp_negative) { exp_value = -exp_value; }
    }
    // Only literals with no fraction and no exponent become integers. The check before each step
    // keeps magnitude * 10 + d within 64 bits, so 18446744073709551615 fits and
    // 18446744073709551616 does not.
    if (integral) {
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (std::size_t i = int_start; i < int_end; ++i) {
            const auto d = static_cast<std::uint64_t>(text_[i] - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + d;
        }
        // A negative value may reach 2^63, so -9223372036854775808 fits and -9223372036854775809
        // falls through to floating point.
        if (fits && negative && magnitude > (std::uint64_t{1} << 63)) { fits = false; }
        if (fits) {
            out.kind = JsonKind::integer;
            out.negative = negative;
            out.magnitude = magnitude;
            return true;
        }
        // Past the 64-bit integers: the value counts as a floating-point number.
    }
    double value = 0.0;
    // The whole literal, sign included, is parsed again as a double.
    const auto res = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: decide by the decimal magnitude of the written number.
        long long lead = -1;  // power of ten of the first non-zero digit
        std::size_t zeros = 0;
        while (int_start + zeros < int_end && text_[int_start + zeros] == '0') { ++zeros; }
        if (int_start + zeros < int_end) {
            lead = static_cast<long long>(int_end - int_start - zeros) - 1;
        } else {
            std::size_t i = int_end + 1;
            lead = -1;
            while (i < frac_end && text_[i] == '0') {
                ++i;
                --lead;
            }
        }
        // For example 1e400 gives 0 + 400 > 0 and fails, while 1e-400 gives a negative sum and
        // becomes zero with the literal's sign.
        if (lead + exp_value > 0) {
            fail("number out of range", pos_);
            return false;
        }
        value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != text_.data() + pos_) {
        fail("invalid number", pos_);
        return false;
    }
    out.kind = JsonKind::floating;
    out.floating = value;
    return true;
}

// Clears out, reads one value starting at pos_, and stores in out.end the offset just past that
// value. Any text after the value is left for the caller.
bool JsonReader::read_value(JsonValue& out) {
    out = JsonValue{};
    if (!read_value_at(0, &out, nullptr)) { return false; }
    out.end = pos_;
    return true;
}

// target is whichever of out and scalar is set. When both are null the value is checked and
// consumed but not stored.
bool JsonReader::read_value_at(int depth, JsonValue* out, JsonScalar* scalar) {
    JsonScalar* target = out != nullptr ? out : scalar;
    skip_space();
    const int c = peek();
    if (c < 0) {
        fail("EOF while parsing a value", pos_);
        return false;
    }
    switch (c) {
    case '{':
    case '[': {
        // depth counts the containers already open. The bracket is not consumed on failure, and
        // pos_ + 1 places the column on the bracket.
        if (depth + 1 > max_depth) {
            fail("recursion limit exceeded", pos_ + 1);
            return false;
        }
        const bool object = c == '{';
        ++pos_;
        if (target != nullptr) { target->kind = object ? JsonKind::object : JsonKind::array; }
        const char close = object ? '}' : ']';
        const char* eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
        const char* sep = object ? "expected `,` or `}`" : "expected `,` or `]`";
        skip_space();
        if (peek() == close) {
            ++pos_;
            return true;
        }
        std::string name;
        for (;;) {
            if (object) {
                skip_space();
                if (at_end()) {
                    fail(eof, pos_);
                    return false;
                }
                if (peek() != '"') {
                    fail("key must be a string", pos_ + 1);
                    return false;
                }
                if (!read_string(name)) { return false; }
                skip_space();
                if (at_end()) {
                    fail(eof, pos_);
                    return false;
                }
                if (peek() != ':') {
                    fail("expected `:`", pos_ + 1);
                    return false;
                }
                ++pos_;
                // Member values are always read with no target, so an object records only its
                // kind.
                if (!read_value_at(depth + 1, nullptr, nullptr)) { return false; }
            } else if (out != nullptr) {
                JsonScalar element;
                if (!read_value_at(depth + 1, nullptr, &element)) { return false; }
                out->elements.push_back(std::move(element));
            } else {
                if (!read_value_at(depth + 1, nullptr, nullptr)) { return false; }
            }
            skip_space();
            if (at_end()) {
                fail(eof, pos_);
                return false;
            }
            if (peek() == close) {
                ++pos_;
                return true;
            }
            if (peek() != ',') {
                fail(sep, pos_ + 1);
                return false;
            }
            ++pos_;
            skip_space();
            // A closing bracket right after a comma is a trailing comma. Other bad bytes there are
            // caught by the next value read.
            if (peek() == close) {
                fail("trailing comma", pos_ + 1);
                return false;
            }
        }
    }
    case '"': {
        if (target != nullptr) {
            target->kind = JsonKind::string;
            return read_string(target->text);
        }
        std::string discard;
        return read_string(discard);
    }
    case 't':
    case 'f':
        if (!read_literal(c == 't' ? "true" : "false")) { return false; }
        if (target != nullptr) {
            target->kind = JsonKind::boolean;
            target->boolean = c == 't';
        }
        return true;
    case 'n':
        if (!read_literal("null")) { return false; }
        if (target != nullptr) { target->kind = JsonKind::null; }
        return true;
    default:
        if (c == '-' || is_digit(c)) {
            JsonScalar discard;
            // read_number needs an output, so a local discard takes the number when there is no
            // target.
            return read_number(target != nullptr ? *target : discard);
        }
        fail("expected value", pos_ + 1);
        return false;
    }
}

// Consumes the opening brace so that next_member can step through the members. After each member
// the caller must read that member's value before calling next_member again.
bool JsonReader::begin_object() {
    skip_space();
    if (peek() != '{') {
        fail(at_end() ? "EOF while parsing a value" : "expected `{`", at_end() ? pos_ : pos_ + 1);
        return false;
    }
    ++pos_;
    return true;
}

// Expects first set to true before the first call. Returns true with name set and pos_ just past
// the colon. Returns false with done true at the closing brace, so an empty object ends on the
// first call, or false with done false after an error. Every member after the first must be
// preceded by a comma.
bool JsonReader::next_member(bool& first, std::string& name, bool& done) {
    done = false;
    skip_space();
    if (at_end()) {
        fail("EOF while parsing an object", pos_);
        return false;
    }
    if (peek() == '}') {
        ++pos_;
        done = true;
        return false;
    }
    if (!first) {
        if (peek() != ',') {
            fail("expected `,` or `}`", pos_ + 1);
            return false;
        }
        ++pos_;
        skip_space();
        if (peek() == '}') {
            fail("trailing comma", pos_ + 1);
            return false;
        }
        if (at_end()) {
            fail("EOF while parsing an object", pos_);
            return false;
        }
    }
    if (peek() != '"') {
        fail("key must be a string", pos_ + 1);
        return false;
    }
    if (!read_string(name)) { return false; }
    skip_space();
    if (at_end()) {
        fail("EOF while parsing an object", pos_);
        return false;
    }
    if (peek() != ':') {
        fail("expected `:`", pos_ + 1);
        return false;
    }
    ++pos_;
    first = false;
    return true;
}

}  // namespace json_text
