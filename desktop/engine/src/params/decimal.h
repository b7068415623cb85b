#pragma once
// Decimal indices in knob and node names ("d+3", "strip05", "deckGain+2").

#include <cstdint>
#include <optional>
#include <string_view>

namespace auralith::params {

// Reads text as an unsigned decimal number: one optional leading "+", then at least one digit
// 0-9 and nothing else. Leading zeros are allowed and do not count against the range; a value
// that does not fit 64 bits is not a number. Any thread; never allocates.
[[nodiscard]] constexpr std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The number after prefix when text starts with prefix and the rest is a decimal number.
[[nodiscard]] constexpr std::optional<std::uint64_t> suffix_index(std::string_view text,
                                                                  std::string_view prefix) noexcept {
    if (!text.starts_with(prefix)) {
        return std::nullopt;
    }
    return parse_decimal(text.substr(prefix.size()));
}

}  // namespace auralith::params
