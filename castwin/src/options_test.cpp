/*
 * Tests readOptions against tables of command lines: which ones are usage errors carrying
 * usageText, the defaults, the bounds on the two video rates, crop parsing and the remaining
 * flags. Every case goes through run, which supplies the program name, and most through ok, which
 * expects an Options result.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace castwin {
namespace {

// readOptions takes a whole argv, so the program name goes first; the vector holds only pointers
// to literals and lives through the call.
std::variant<Options, UsageError> run(std::vector<const char*> args) {
    args.insert(args.begin(), "castwin");
    return readOptions(static_cast<int>(args.size()), args.data());
}

// A usage error fails the expectation but still yields default Options, so the calling test goes
// on checking instead of throwing from std::get.
Options ok(std::vector<const char*> args) {
    auto r = run(std::move(args));
    EXPECT_TRUE(std::holds_alternative<Options>(r));
    return std::holds_alternative<Options>(r) ? std::get<Options>(r) : Options{};
}

// No window, a zero window (also written in hex), unreadable or empty hex, a value past 2^32 - 1,
// a flag where the window's value should be, a missing value, and a rate that is NaN, infinite,
// negative or 2^32 all end the same way.
TEST(Options, usageErrors) {
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"--window", "0"},
        {"--window", "abc"},
        {"--window", "4294967296"},
        {"--window", "0x"},
        {"--window", "0x0"},
        {"--window", "0x1z"},
        {"--window", "--kbps", "7"},
        {"--window"},
        {"--window", "7", "--rate", "nan"},
        {"--window", "7", "--rate", "inf"},
        {"--window", "7", "--rate", "-1"},
        {"--window", "7", "--rate", "4294967296"},
    };
    for (const auto& c : cases) {
        auto r = run(c);
        // The last argument names the failing case in the output; the empty case prints nothing.
        ASSERT_TRUE(std::holds_alternative<UsageError>(r)) << (c.empty() ? "" : c.back());
        EXPECT_EQ(std::get<UsageError>(r).message, usageText);
    }
}

TEST(Options, defaults) {
    const Options o = ok({"--window", "7"});
    EXPECT_EQ(o.windowID, 7u);
    // A 0x prefix reads the id as hex.
    EXPECT_EQ(ok({"--window", "0x1a00007"}).windowID, 0x1a00007u);  // as xwininfo prints it
    EXPECT_FALSE(o.firstCrop);
    EXPECT_EQ(o.rate, 48000);
    EXPECT_EQ(o.wideKbps, 5800);
    EXPECT_EQ(o.tallKbps, 4500);
    EXPECT_EQ(o.rateControl, "cbr");
    EXPECT_EQ(o.scaleMode, "gpu");
    EXPECT_FALSE(o.minQP);
    EXPECT_EQ(o.chipBudgetMs, 6);
    EXPECT_FALSE(o.chipLog);
    EXPECT_FALSE(o.dumpDir);
}

// The rates are held to 500..1000000: 300 and -5 are raised to 500, 501 stays, 5000000 comes down
// to 1000000, and an unreadable value keeps the default.
TEST(Options, kbps) {
    struct Case { const char* key; const char* value; std::int64_t wide, tall; };
    const Case cases[] = {
        {"--kbps", "300", 500, 4500},     {"--kbps", "501", 501, 4500},
        {"--kbps", "lots", 5800, 4500},   {"--tallkbps", "-5", 5800, 500},
        {"--kbps", "5000000", 1000000, 4500},
    };
    for (const Case& c : cases) {
        const Options o = ok({"--window", "7", c.key, c.value});
        EXPECT_EQ(o.wideKbps, c.wide) << c.value;
        EXPECT_EQ(o.tallKbps, c.tall) << c.value;
    }
    // A repeated flag takes its last value.
    EXPECT_EQ(ok({"--window", "7", "--kbps", "900", "--kbps", "1200"}).wideKbps, 1200);
}

// A crop needs four readable finite numbers with a nonzero size; an empty field between commas is
// skipped, while a space, inf or nan gives no crop. A bad crop is never a usage error.
TEST(Options, crop) {
    struct Case { const char* value; std::optional<channel::Rect> want; };
    const Case cases[] = {
        {"10,20,300,200", channel::Rect{10, 20, 300, 200}},
        {"10,20,300", std::nullopt},
        {"10,20,0,200", std::nullopt},
        {"10,,20,300,200", channel::Rect{10, 20, 300, 200}},
        {"10, 20,300,200", std::nullopt},
        {"10,20,inf,200", std::nullopt},
        {"nan,20,300,200", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ok({"--window", "7", "--crop", c.value}).firstCrop, c.want) << c.value;
}

// A fractional rate and a zero rate are kept; an unreadable one keeps 48000.
TEST(Options, restOfLine) {
    EXPECT_EQ(ok({"--window", "7", "--rate", "44100.5"}).rate, 44100.5);
    EXPECT_EQ(ok({"--window", "7", "--rate", "x"}).rate, 48000);
    EXPECT_EQ(ok({"--window", "7", "--rate", "0"}).rate, 0);
    // Only "1" turns on the chip log; "yes" does not.
    EXPECT_TRUE(ok({"--window", "7", "--chiplog", "1"}).chipLog);
    EXPECT_FALSE(ok({"--window", "7", "--chiplog", "yes"}).chipLog);
    // Each bound is read on its own: an unreadable maxqp does not stop minqp.
    EXPECT_EQ(ok({"--window", "7", "--minqp", "12", "--maxqp", "x"}).minQP, 12);
    EXPECT_FALSE(ok({"--window", "7", "--maxqp", "x"}).maxQP);
    EXPECT_EQ(ok({"--window", "7", "--dump", "/tmp/d", "--rc", "vbr", "--scale", "cpu"}).dumpDir, "/tmp/d");
    // A stray word and a flag left without a value at the end are both ignored.
    EXPECT_EQ(ok({"stray", "--window", "7", "--kbps"}).wideKbps, 5800);
    // A scaler probe needs no window: 0 or 7 alike.
    EXPECT_EQ(ok({"--window", "0", "--scaleprobe", "in.nv12"}).windowID, 0u);
    // The raw arguments are kept without their leading dashes.
    EXPECT_EQ(ok({"--window", "7", "--scaleprobe", "in.nv12"}).args.at("scaleprobe"), "in.nv12");
    // With a scaler probe the window may be left out altogether.
    EXPECT_EQ(ok({"--scaleprobe", "in.nv12", "--chipbudget", "2.5"}).chipBudgetMs, 2.5);
}

}  // namespace
}  // namespace castwin
