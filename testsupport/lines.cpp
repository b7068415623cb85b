/*
 * Compares line output inside gtest assertions. lines_equal splits the text, reports the first
 * differing line and byte, then any count mismatch, then a missing final newline, and shows bytes
 * through escape_bytes. number_field finds a number after a quoted key by plain text search.
 */
#include "testsupport/lines.h"

#include <cstdio>
#include <cstdlib>

namespace testsupport {

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A trailing '\n' yields no empty last line: "a\n\nb\n" gives "a", "", "b", and empty text
    // gives no lines.
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

bool unterminated(std::string_view text) { return !text.empty() && text.back() != '\n'; }

std::string escape_bytes(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // A backslash is escaped as well, so a literal backslash cannot pass for the start of an
        // escape.
        if (b < 0x20 || b >= 0x7f || b == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

::testing::AssertionResult lines_equal(std::string_view actual, const std::vector<std::string>& expected) {
    const std::vector<std::string> got = split_lines(actual);
    const std::size_t n = std::min(got.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (got[i] == expected[i]) { continue; }
        std::size_t col = 0;
        // col is the length of the common prefix and is printed 1-based, so "abc" against "abd"
        // gives col 2 and reports byte 3.
        while (col < got[i].size() && col < expected[i].size() && got[i][col] == expected[i][col]) { ++col; }
        return ::testing::AssertionFailure()
               << "line " << (i + 1) << " differs at byte " << (col + 1) << "\n  got:  "
               << escape_bytes(got[i]) << "\n  want: " << escape_bytes(expected[i]);
    }
    // The counts are compared only after every shared line matched, and got[n] or expected[n] is
    // the first line beyond the shorter list.
    if (got.size() != expected.size()) {
        auto f = ::testing::AssertionFailure();
        f << "got " << got.size() << " line(s), want " << expected.size();
        if (got.size() > n) { f << "\n  first extra: " << escape_bytes(got[n]); }
        if (expected.size() > n) { f << "\n  first missing: " << escape_bytes(expected[n]); }
        return f;
    }
    // Checked last because split_lines gives the same lines whether or not the final newline is
    // there.
    if (unterminated(actual)) {
        return ::testing::AssertionFailure() << "last line has no newline";
    }
    return ::testing::AssertionSuccess();
}

std::optional<double> number_field(std::string_view line, std::string_view key) {
    // The closing quote must be followed directly by the colon, and the first match anywhere in
    // the line counts, even one inside a string value.
    const std::string quoted = "\"" + std::string(key) + "\":";
    const std::size_t at = line.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    // Copied because strtod needs a null-terminated string, and strtod skips whitespace after the
    // colon. If end is unmoved, nothing parsed, as with "key":"x", which gives nullopt.
    const std::string rest(line.substr(at + quoted.size()));
    char* end = nullptr;
    const double value = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return std::nullopt;
    return value;
}

}  // namespace testsupport
