/*
 * Checks the answer helpers on built inputs: the words for each error number, the fail kind and
 * text per phase, and the splitting of encoded command bodies. It also checks status codes and
 * error flags on status-shaped values, including the 64-character cut on multi-byte text, and the
 * integer conversion at its edge values. Bodies are built with amf::write, so decoding goes
 * through the same AMF code the connection uses.
 */
#include "conn/answer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace pubwire::conn {
namespace {

using amf::Amf;
using Bytes = std::vector<std::uint8_t>;

// EROFS matches no case in io_words, so it exercises the default word.
TEST(IoWords, by_error_kind) {
    struct Case { int err; const char* words; };
    const Case cases[] = {
        {ECONNRESET, "the connection was cut"}, {ECONNABORTED, "the connection was cut"},
        {EPIPE, "the connection was cut"}, {io_end_of_stream, "the connection was cut"},
        {EAGAIN, "the line stopped carrying data"}, {ETIMEDOUT, "the line stopped carrying data"},
        {ECONNREFUSED, "the server refused the connection"}, {EHOSTUNREACH, "HostUnreachable"},
        {ENETUNREACH, "NetworkUnreachable"}, {ENETDOWN, "NetworkDown"}, {EADDRNOTAVAIL, "AddrNotAvailable"},
        {EADDRINUSE, "AddrInUse"}, {ENOTCONN, "NotConnected"}, {EACCES, "PermissionDenied"},
        {EPERM, "PermissionDenied"}, {EINVAL, "InvalidInput"}, {EINTR, "Interrupted"},
        {EINPROGRESS, "InProgress"}, {ENOMEM, "OutOfMemory"}, {io_write_zero, "WriteZero"},
        {io_other, "Other"}, {EROFS, "Uncategorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(io_words(c.err), c.words);
    }
}

// Connect and create share one kind and suffix; only live returns the text unchanged.
TEST(ClosedAt, by_phase) {
    EXPECT_EQ(closed_at(Phase::connect, "x"), (ConnFail{FailKind::unreachable, "x while connecting"}));
    EXPECT_EQ(closed_at(Phase::create, "the connection was closed"),
              (ConnFail{FailKind::unreachable, "the connection was closed while connecting"}));
    EXPECT_EQ(closed_at(Phase::publish, "the connection was closed"),
              (ConnFail{FailKind::key_refused, "the connection was closed at the publish"}));
    EXPECT_EQ(closed_at(Phase::live, "x"), (ConnFail{FailKind::dropped, "x"}));
}

// Encodes the values one after another with no framing, the layout command_of reads back with
// amf::read_all.
Bytes body(std::initializer_list<Amf> values) {
    Bytes out;
    for (const Amf& v : values) amf::write(out, v);
    return out;
}

TEST(CommandOf, decodes_commands_only) {
    auto only_name = command_of(body({Amf::str("onStatus")}));
    ASSERT_TRUE(only_name);
    EXPECT_EQ(only_name->name, "onStatus");
    EXPECT_TRUE(only_name->values.empty());
    EXPECT_EQ(only_name->txn, 0.0);

    // The name is taken out of values, so the number, null and number leave three values, with the
    // first one as txn.
    auto result = command_of(body({Amf::str("_result"), Amf::num(4), Amf::nil(), Amf::num(7)}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->txn, 4.0);
    EXPECT_EQ(result->values.size(), 3u);

    auto no_number = command_of(body({Amf::str("x"), Amf::str("4")}));
    ASSERT_TRUE(no_number);
    EXPECT_EQ(no_number->txn, 0.0);

    // A body that starts with a number is not a command, and an empty body decodes to no values at
    // all.
    EXPECT_FALSE(command_of(body({Amf::num(1), Amf::str("x")})));
    EXPECT_FALSE(command_of(Bytes{}));
}

// Shaped like an onStatus reply: a transaction number, a null, then the status object holding the
// pairs.
std::vector<Amf> status(amf::Pairs pairs) { return {Amf::num(0), Amf::nil(), Amf::object(std::move(pairs))}; }

TEST(Status, code_and_error) {
    struct Case {
        const char* name;
        std::vector<Amf> values;
        std::optional<std::string> code;
        bool error;
    };
    const std::string long_code = "NetStream." + std::string(90, 'x');
    // Each case pairs the expected code with the expected error flag. "code without prefix" and
    // "each word" show that a code can be refused by status_code yet still mark an error. "number
    // code skipped" shows the lookup passing a number-valued code and taking the string from the
    // next value.
    const Case cases[] = {
        {"publish start", status({{"level", Amf::str("status")}, {"code", Amf::str("NetStream.Publish.Start")}}),
         "NetStream.Publish.Start", false},
        {"bad name with level status", status({{"level", Amf::str("status")}, {"code", Amf::str("NetStream.Publish.BadName")}}),
         "NetStream.Publish.BadName", true},
        {"level ERROR in capitals", status({{"level", Amf::str("ERROR")}, {"code", Amf::str("NetStream.Publish.Start")}}),
         "NetStream.Publish.Start", true},
        {"level errors is no error", status({{"level", Amf::str("errors")}}), std::nullopt, false},
        {"code without prefix", status({{"code", Amf::str("Publish.Rejected")}}), std::nullopt, true},
        {"connection prefix", status({{"code", Amf::str("NetConnection.Connect.Rejected")}}), "NetConnection.Connect.Rejected", true},
        {"long code cut to 64 characters", status({{"code", Amf::str(long_code)}}), long_code.substr(0, 64), false},
        {"number code skipped for a later text",
         {Amf::object({{"code", Amf::num(5)}}), Amf::ecma({{"code", Amf::str("NetStream.Publish.Denied")}})},
         "NetStream.Publish.Denied", true},
        {"no objects", {Amf::num(1), Amf::str("code")}, std::nullopt, false},
        {"each word", status({{"code", Amf::str("x.Unauthorized")}}), std::nullopt, true},
        {"words are case-sensitive", status({{"code", Amf::str("NetStream.failed")}}), "NetStream.failed", false},
        {"invalid argument", status({{"code", Amf::str("NetStream.InvalidArg")}}), "NetStream.InvalidArg", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_code(c.values), c.code);
        EXPECT_EQ(status_is_error(c.values), c.error);
    }
}

TEST(Status, cut_counts_characters_not_bytes) {
    std::string code = "NetStream.";
    for (int i = 0; i < 60; ++i) code += "é";
    const auto got = status_code(status({{"code", Amf::str(code)}}));
    ASSERT_TRUE(got);
    // "é" is two bytes in UTF-8, so the 64 characters kept are the 10-character prefix plus 54 of
    // them, 118 bytes; a cut by bytes would keep only 27.
    EXPECT_EQ(*got, "NetStream." + [] { std::string s; for (int i = 0; i < 54; ++i) s += "é"; return s; }());
}

// Checks truncation toward zero for both signs, saturation at both ends for values far outside the
// int64 range, and NaN mapping to 0.
TEST(Whole, cuts_saturates_and_zeroes_nan) {
    EXPECT_EQ(whole(4.9), 4);
    EXPECT_EQ(whole(-4.9), -4);
    EXPECT_EQ(whole(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(whole(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(whole(std::nan("")), 0);
}

}  // namespace
}  // namespace pubwire::conn
