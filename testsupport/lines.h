#pragma once
// Byte-exact comparison of line-oriented output (event lines, reports).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Splits at '\n'. Each line is returned without its '\n'; a last line without one is kept
// (and marked by unterminated()).
std::vector<std::string> split_lines(std::string_view text);

// The number after "key": in a one-line JSON object (the first such member); none when absent
// or not a number.
std::optional<double> number_field(std::string_view line, std::string_view key);

// True when text is non-empty and does not end with '\n'.
bool unterminated(std::string_view text);

// Control bytes and bytes >= 0x80 as \xNN, so a mismatch in a message shows every byte.
std::string escape_bytes(std::string_view bytes);

// Every line equal byte for byte, same count, and the text ends with '\n'. The failure message
// names the first differing line and column.
::testing::AssertionResult lines_equal(std::string_view actual, const std::vector<std::string>& expected);

}  // namespace testsupport
