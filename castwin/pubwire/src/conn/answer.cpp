/*
 * Turns decoded server replies and I/O error numbers into the plain results the connection code
 * acts on. command_of splits a command body into its name, the values after it and a transaction
 * number. status_code and status_is_error read the "code" and "level" text fields of the object
 * values in such a reply. io_words and closed_at turn errno values, and the phase a connection
 * ended in, into a ConnFail kind and text. whole turns a transaction number into an integer for
 * comparison.
 */
#include "conn/answer.h"

#include <cerrno>
#include <cmath>
#include <limits>

namespace pubwire::conn {

namespace {

// Searches the values in order and returns the first string found under the key in an object or
// ECMA array. A non-string entry under the key is skipped and the search goes on to the next
// value; nothing found gives no value.
std::optional<std::string> keyed_text(const std::vector<amf::Amf>& values, std::string_view key) {
    for (const amf::Amf& v : values) {
        if (v.kind != amf::Kind::object && v.kind != amf::Kind::ecma_array) continue;
        const amf::Amf* found = v.get(key);
        if (found != nullptr && found->kind == amf::Kind::string) return found->text;
    }
    return std::nullopt;
}

// First n characters (not bytes) of UTF-8 text; the reader already made it valid.
std::string first_chars(const std::string& s, std::size_t n) {
    // Each pass steps over one lead byte and then every continuation byte (10xxxxxx) after it, so
    // i always lands on a character boundary. For "aé" with n = 2, i goes 0 -> 1 -> 3 and the cut
    // keeps all three bytes.
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

// Folds only A-Z, so strings of different lengths ("errors" against "error") never match, and
// non-ASCII bytes must be equal as they are.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Connection ends and stalls get words for the status text, the other listed errors get a single
// name, and any value not listed gives "Uncategorized".
std::string io_words(int err) {
    switch (err) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case io_end_of_stream: return "the connection was cut";
    case EAGAIN:
    case ETIMEDOUT: return "the line stopped carrying data";
    case ECONNREFUSED: return "the server refused the connection";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EADDRINUSE: return "AddrInUse";
    case ENOTCONN: return "NotConnected";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EINVAL: return "InvalidInput";
    case EINTR: return "Interrupted";
    case EINPROGRESS: return "InProgress";
    case ENOMEM: return "OutOfMemory";
    case io_write_zero: return "WriteZero";
    case io_other: return "Other";
    default: return "Uncategorized";
    }
}

bool io_retryable(int err) noexcept {
    return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR;
}

// Before the publish is sent (connect and create), an ended connection counts as unreachable. In
// the publish phase it counts as the key being refused. Once live it is a plain drop with the text
// unchanged.
ConnFail closed_at(Phase phase, std::string_view text) {
    switch (phase) {
    case Phase::connect:
    case Phase::create: return {FailKind::unreachable, std::string(text) + " while connecting"};
    case Phase::publish: return {FailKind::key_refused, std::string(text) + " at the publish"};
    case Phase::live: break;
    }
    return {FailKind::dropped, std::string(text)};
}

// Only a body whose first value is a string is a command; an empty body, or one that starts with
// another kind, gives no value.
std::optional<Said> command_of(std::span<const std::uint8_t> body) {
    auto values = amf::read_all(body);
    if (values.empty() || values.front().kind != amf::Kind::string) return std::nullopt;
    Said said;
    said.name = std::move(values.front().text);
    values.erase(values.begin());
    said.values = std::move(values);
    // The transaction number is the first value after the name and stays in values; a non-number
    // there leaves txn at 0.
    if (!said.values.empty() && said.values.front().kind == amf::Kind::number) said.txn = said.values.front().number;
    return said;
}

std::optional<std::string> status_code(const std::vector<amf::Amf>& values) {
    auto code = keyed_text(values, "code");
    if (!code) return std::nullopt;
    // rfind at position 0 tests only for the prefix, so a code such as "Publish.Rejected" gives no
    // value here even though status_is_error still sees it.
    if (code->rfind("NetStream.", 0) != 0 && code->rfind("NetConnection.", 0) != 0) return std::nullopt;
    return first_chars(*code, 64);
}

bool status_is_error(const std::vector<amf::Amf>& values) {
    // A level of "error" in any ASCII case is enough. Otherwise a code containing any listed word,
    // matched case-sensitively anywhere in the text and whatever its prefix, marks an error.
    if (auto level = keyed_text(values, "level"); level && ascii_iequal(*level, "error")) return true;
    const std::string code = keyed_text(values, "code").value_or("");
    for (const char* word : {"BadName", "Denied", "Failed", "Rejected", "Unauthorized", "InvalidArg"}) {
        if (code.find(word) != std::string::npos) return true;
    }
    return false;
}

std::int64_t whole(double v) noexcept {
    if (std::isnan(v)) return 0;
    // The literal rounds to 2^63 as a double, one past the largest int64, so this catches every
    // value too large to convert; the cast below is reached only for values in range.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace pubwire::conn
