/*
 * Checks readOptions against argument lists built on a fixed valid base, one table row per case.
 * The rows cover what each optional flag yields, that a hexadecimal window id is read, and that
 * each malformed or out-of-range input gives exactly usageText.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace tapewin {
namespace {

// Puts the program name first, as argv has it, so readOptions sees the flags from index 1.
std::variant<Options, UsageError> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "tapewin");
    return readOptions(static_cast<int>(args.size()), args.data());
}

TEST(TapewinOptions, readsEachOption) {
    using castwin::channel::Rect;
    struct Case {
        const char* name;
        std::vector<const char*> extra;
        std::int64_t width;  // even of the requested width
        std::int64_t fps;
        std::optional<Rect> crop;
        double rate;
    };
    // Each row adds its extra arguments to the base; a flag given twice, as in the last row,
    // expects the later value.
    const Case cases[] = {
        {"defaults", {}, 640, 60, std::nullopt, 48000},
        {"odd width", {"--width", "1281"}, 1280, 60, std::nullopt, 48000},
        {"width 1", {"--width", "1"}, 2, 60, std::nullopt, 48000},
        {"width 0", {"--width", "0"}, 2, 60, std::nullopt, 48000},
        {"width -4", {"--width", "-4"}, 2, 60, std::nullopt, 48000},
        {"width with a plus", {"--width", "+642"}, 642, 60, std::nullopt, 48000},
        {"fps not an integer", {"--fps", "29.97"}, 640, 60, std::nullopt, 48000},
        {"fps", {"--fps", "30"}, 640, 30, std::nullopt, 48000},
        {"rate not a number", {"--rate", "fast"}, 640, 60, std::nullopt, 48000},
        {"rate", {"--rate", "44100"}, 640, 60, std::nullopt, 44100},
        {"crop", {"--crop", "10,20,300,200"}, 640, 60, Rect{10, 20, 300, 200}, 48000},
        {"crop of three", {"--crop", "10,20,300"}, 640, 60, std::nullopt, 48000},
        {"crop of zero height", {"--crop", "10,20,0,200"}, 640, 60, std::nullopt, 48000},
        {"crop with an empty piece", {"--crop", "10,,20,300,200"}, 640, 60, Rect{10, 20, 300, 200}, 48000},
        {"crop with spaces", {"--crop", "10, 20, 300, 200"}, 640, 60, std::nullopt, 48000},
        {"a later option replaces", {"--fps", "24", "--fps", "25"}, 640, 25, std::nullopt, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The base asks for 641x361, so every row expects an even width of 640 unless its extra
        // arguments replace it, and every row expects a height of 360.
        std::vector<const char*> args{"--window", "7", "--out", "/tmp/x.mp4", "--width", "641", "--height", "361"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<Options>(parsed));
        const Options& o = std::get<Options>(parsed);
        EXPECT_EQ(o.windowID, 7u);
        EXPECT_EQ(o.out, "/tmp/x.mp4");
        // even() is applied here, not by readOptions: reqW keeps 1, 0 or -4 as given, and even
        // raises each of them to 2.
        EXPECT_EQ(even(o.reqW), c.width);
        EXPECT_EQ(even(o.reqH), 360);
        EXPECT_EQ(o.fps, c.fps);
        // The crop rows show that the parse skips an empty piece but refuses spaces and a zero in
        // the third number.
        EXPECT_EQ(o.crop, c.crop);
        EXPECT_EQ(o.rate, c.rate);
    }
}

// A hexadecimal id in upper case gives the same number as its lower-case form, as 0x1A00007
// against 0x1a00007u shows.
TEST(TapewinOptions, windowInHexAsXwininfoPrintsIt) {
    auto parsed = parse({"--window", "0x1A00007", "--out", "f", "--width", "640", "--height", "360"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    EXPECT_EQ(std::get<Options>(parsed).windowID, 0x1a00007u);
}

TEST(TapewinOptions, usageErrors) {
    // The rows cover no arguments, a missing out or height value, window ids beyond 32 bits,
    // negative or malformed hex, widths in exponent, space-led or hex form, fps 0, and rates of
    // nan, inf, 0 and 2^31.
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"--window", "7"},
        {"--window", "7", "--out", "f", "--width", "640", "--height"},
        {"--window", "4294967296", "--out", "f", "--width", "640", "--height", "360"},
        {"--window", "-1", "--out", "f", "--width", "640", "--height", "360"},
        {"--window", "0x-1", "--out", "f", "--width", "640", "--height", "360"},
        {"--window", "0xg", "--out", "f", "--width", "640", "--height", "360"},
        {"--window", "7", "--out", "f", "--width", "1e3", "--height", "360"},
        {"--window", "7", "--out", "f", "--width", " 640", "--height", "360"},
        {"--window", "7", "--out", "f", "--width", "0x10", "--height", "360"},
        {"--window", "7", "--out", "f", "--width", "640", "--height", "360", "--fps", "0"},
        {"--window", "7", "--out", "f", "--width", "640", "--height", "360", "--rate", "nan"},
        {"--window", "7", "--out", "f", "--width", "640", "--height", "360", "--rate", "inf"},
        {"--window", "7", "--out", "f", "--width", "640", "--height", "360", "--rate", "0"},
        {"--window", "7", "--out", "f", "--width", "640", "--height", "360", "--rate", "2147483648"},
    };
    for (const auto& args : cases) {
        // The arguments joined with spaces name the failing row in the trace.
        std::string shown;
        for (const char* a : args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
        EXPECT_EQ(std::get<UsageError>(parsed).message, usageText);
    }
}

}  // namespace
}  // namespace tapewin
