/*
 * Checks json_text's escaping in three ways. A table of inputs runs through both escaped and
 * append_string and must give the same contents. utf8_sequence_length must name a whole character
 * or nothing. write_escaped must hand its sink the expected pieces while an allocation guard is
 * up.
 */
#include "common/json_text/json_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/alloc_guard.h"

namespace {

using namespace std::string_view_literals;

struct EscapeCase {
    const char* name;
    std::string_view in;
    std::string_view want;  // the escaped contents, without quotes
};

const EscapeCase escape_cases[] = {
    {"empty", ""sv, ""sv},
    {"plain ASCII unchanged", "Deck 1: ok /path"sv, "Deck 1: ok /path"sv},
    {"quote and backslash", "a\"b\\c"sv, "a\\\"b\\\\c"sv},
    {"short escapes", "\n\r\t\b\f"sv, "\\n\\r\\t\\b\\f"sv},
    {"other controls as \\u00XX, lowercase", "\x01\x1f\x1b"sv, "\\u0001\\u001f\\u001b"sv},
    {"NUL inside the text", "a\0b"sv, "a\\u0000b"sv},
    {"DEL is not a control character here", "\x7f"sv, "\x7f"sv},
    {"two-, three- and four-byte characters pass", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"sv,
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"sv},
    {"largest code point passes", "\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
    {"stray continuation byte", "a\x80z"sv, "a\\ufffdz"sv},
    {"each byte of a cut-off sequence", "\xe2\x82"sv, "\\ufffd\\ufffd"sv},
    {"cut-off sequence before ASCII", "\xe2\x82z"sv, "\\ufffd\\ufffdz"sv},
    {"lead byte C0 and C1 (always overlong)", "\xc0\xaf\xc1\xbf"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},
    {"overlong three-byte form", "\xe0\x80\xaf"sv, "\\ufffd\\ufffd\\ufffd"sv},
    {"overlong four-byte form", "\xf0\x8f\xbf\xbf"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},
    {"surrogate", "\xed\xa0\x80"sv, "\\ufffd\\ufffd\\ufffd"sv},
    {"past U+10FFFF", "\xf4\x90\x80\x80"sv, "\\ufffd\\ufffd\\ufffd\\ufffd"sv},
    {"lead bytes F5 to FF", "\xf5\xff"sv, "\\ufffd\\ufffd"sv},
    {"a bad byte leaves good characters around it", "\xc3\xa9\xff\xc3\xa9"sv, "\xc3\xa9\\ufffd\xc3\xa9"sv},
    {"a control character inside a sequence", "\xe2\n\xac"sv, "\\ufffd\\n\\ufffd"sv},
};

TEST(JsonText, escape_cases) {
    for (const EscapeCase& c : escape_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_text::escaped(c.in), c.want);
        // The string starts as "x" to prove that append_string appends after existing text instead
        // of replacing it.
        std::string quoted = "x";
        json_text::append_string(quoted, c.in);
        EXPECT_EQ(quoted, "x\"" + std::string(c.want) + "\"");
    }
}

TEST(JsonText, utf8_sequence_length_names_the_whole_character_or_nothing) {
    EXPECT_EQ(json_text::utf8_sequence_length(""sv), 0u);
    EXPECT_EQ(json_text::utf8_sequence_length("\xc3\xa9z"sv), 2u);
    EXPECT_EQ(json_text::utf8_sequence_length("\xe2\x82\xac"sv), 3u);
    EXPECT_EQ(json_text::utf8_sequence_length("\xf0\x9f\x8e\xb5"sv), 4u);
    // A four-byte lead byte followed by only two more bytes is cut off, so the length is 0, not 3.
    EXPECT_EQ(json_text::utf8_sequence_length("\xf0\x9f\x8e"sv), 0u);
    EXPECT_EQ(json_text::utf8_sequence_length("\x80"sv), 0u);
}

// The engine's line writers escape into fixed buffers from threads that must not allocate: the
// sink sees runs of plain bytes whole, and nothing is allocated on the way.
TEST(JsonText, write_escaped_hands_plain_runs_whole_and_never_allocates) {
    struct Piece {
        const char* data;
        std::size_t bytes;
    };
    // A fixed array and a count keep the sink itself from allocating while the guard is up. Pieces
    // past the eighth are dropped, which the comparison below would reveal.
    Piece pieces[8] = {};
    std::size_t count = 0;
    {
        testsupport::AllocGuard guard;
        json_text::write_escaped("plain run\n\xc3\xa9 tail"sv, [&](const char* data, std::size_t bytes) noexcept {
            if (count < 8) { pieces[count++] = {data, bytes}; }
        });
    }
    // The strings are built only after the guard's scope has closed, because building them
    // allocates.
    std::vector<std::string> got;
    for (std::size_t i = 0; i < count; ++i) { got.emplace_back(pieces[i].data, pieces[i].bytes); }
    // The multi-byte character arrives as its own piece. This is because the plain-run scan stops
    // at every byte of 0x80 or above, even when that byte starts a valid character.
    EXPECT_EQ(got, (std::vector<std::string>{"plain run", "\\n", "\xc3\xa9", " tail"}));
}

}  // namespace
