#pragma once
// Text written as a JSON string, one way for every program's output lines.
//
// Quote and backslash are escaped; line feed, carriage return, tab, backspace and form feed take
// their short escapes and every other control character (U+0000 to U+001F) is written as
// \u00XX, lowercase. Well-formed UTF-8 passes unchanged. Each byte that does not belong to a
// well-formed sequence (a stray continuation byte, a cut-off sequence, an overlong form, a
// surrogate, a code point past U+10FFFF) is written as the escape \ufffd, so the line stays
// valid JSON and its readers see U+FFFD where the bad byte was.
//
// write_escaped never allocates and never throws (if its sink does not), so the engine's line
// writers use it on their fixed buffers; the append_ functions grow a std::string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json_text {

// Length of the well-formed UTF-8 sequence that starts text (whose first byte is 0x80 or
// above), or 0 when it is not one.
[[nodiscard]] constexpr std::size_t utf8_sequence_length(std::string_view text) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (text.empty()) { return 0; }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b(0) >= 0xC2 && b(0) <= 0xDF) {
        n = 2, cp = b(0) & 0x1Fu;
    } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
        n = 3, cp = b(0) & 0x0Fu;
    } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
        n = 4, cp = b(0) & 0x07u;
    } else {
        return 0;  // ASCII, a continuation byte, or a lead byte no character starts with
    }
    if (text.size() < n) { return 0; }
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) { return 0; }
        cp = (cp << 6) | (b(k) & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Writes the escaped contents of `text` (without the enclosing quotes) through
// write(const char* data, std::size_t bytes), in as few calls as the escapes allow.
template <class Write>
void write_escaped(std::string_view text, Write&& write) noexcept(noexcept(write("", std::size_t{0}))) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of bytes that need no escape go out in one piece.
        std::size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) { break; }
            ++run;
        }
        if (run > i) { write(text.data() + i, run - i); }
        i = run;
        if (i == text.size()) { break; }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence_length(text.substr(i));
            if (n == 0) {
                write("\\ufffd", 6);
                ++i;
            } else {
                write(text.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': write("\\\"", 2); break;
        case '\\': write("\\\\", 2); break;
        case '\n': write("\\n", 2); break;
        case '\r': write("\\r", 2); break;
        case '\t': write("\\t", 2); break;
        case '\b': write("\\b", 2); break;
        case '\f': write("\\f", 2); break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            write(escape, sizeof escape);
        }
        }
        ++i;
    }
}

// Appends the escaped contents of `text`, without quotes.
inline void append_escaped(std::string& out, std::string_view text) {
    write_escaped(text, [&](const char* data, std::size_t bytes) { out.append(data, bytes); });
}

// Appends `text` as a JSON string, quotes included.
inline void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text);
    out.push_back('"');
}

// The escaped contents of `text`, without quotes.
[[nodiscard]] inline std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

}  // namespace json_text
