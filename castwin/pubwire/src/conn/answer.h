#pragma once
// What a server's answer means and how a failed connection is reported, without a socket:
// ConnFail with its texts, the words for I/O errors, the failure of a connection that ended while
// opening or publishing, and the decoding of command bodies and status answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amf/amf.h"

namespace pubwire::conn {

// The numbers are fixed: the worker stores and compares them.
enum class FailKind : std::uint8_t {
    unreachable = 0,      // unreachable, or ended before the publish was sent
    address_refused = 1,  // "connect" or "createStream" answered with "_error"
    key_refused = 2,      // the publish refused, or the connection ended after it was sent
    dropped = 3,          // an established connection was lost, closed or reported an error
    stalled = 4,          // writing stalled, no answer to the publish, or a senseless byte stream
    stopped = 5,          // the caller's stop flag (no text)
};

struct ConnFail {
    FailKind kind = FailKind::unreachable;
    std::string text;
    friend bool operator==(const ConnFail&, const ConnFail&) = default;
};

enum class Phase : std::uint8_t { connect = 0, create = 1, publish = 2, live = 3 };

// A command from the server: its name, every value after it, and the transaction number (0 when
// the value after the name is missing or not a number).
struct Said {
    std::string name;
    std::vector<amf::Amf> values;
    double txn = 0.0;
};

// I/O errors are errno values, plus these for conditions that have none.
inline constexpr int io_end_of_stream = -1;  // a read met the end before the bytes it needed
inline constexpr int io_write_zero = -2;     // a write that took no bytes
inline constexpr int io_other = -3;          // an error without a more precise kind (TLS)

[[nodiscard]] std::string io_words(int err);
// True for the errors that mean "try again" on a socket with time limits: would block, timed
// out, interrupted.
[[nodiscard]] bool io_retryable(int err) noexcept;

[[nodiscard]] ConnFail closed_at(Phase phase, std::string_view text);
[[nodiscard]] std::optional<Said> command_of(std::span<const std::uint8_t> body);
// "code" when it begins with "NetStream." or "NetConnection.", cut to 64 characters.
[[nodiscard]] std::optional<std::string> status_code(const std::vector<amf::Amf>& values);
[[nodiscard]] bool status_is_error(const std::vector<amf::Amf>& values);

// A transaction number as a whole number: cut toward zero, saturated, NaN as 0.
[[nodiscard]] std::int64_t whole(double v) noexcept;

}  // namespace pubwire::conn
