#include "recorder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace tapewin {
namespace {

TEST(TapewinBitRate, formulaAndBounds) {
    struct Case { std::int64_t w, h, fps; bool hevc; std::int64_t bps; };
    const Case cases[] = {
        {1920, 1080, 60, true, 8000000},    // 6 220 800 raised
        {1920, 1080, 60, false, 11197440},
        {1280, 720, 30, true, 8000000},
        {1280, 720, 30, false, 8000000},
        {3840, 2160, 120, true, 49766400},
        {3840, 2160, 120, false, 80000000},  // 89 579 520 lowered
        {INT64_MAX / 2, 4, 60, true, 80000000},  // the product saturates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.fps) + (c.hevc ? " hevc" : " h264"));
        EXPECT_EQ(bitRate(c.w, c.h, c.fps, c.hevc), c.bps);
    }
}

TEST(TapewinFrameClock, ticksRoundAndAlwaysRise) {
    struct Case { const char* name; std::vector<double> ctx; std::vector<std::int64_t> ticks; };
    const Case cases[] = {
        {"first is media time 0", {12.5, 12.6}, {0, 9000}},
        {"halves away from zero", {1.0, 1.0 + 0.5 / 90000, 1.0 + 2.49 / 90000}, {0, 1, 2}},
        {"the same tick twice", {3.0, 3.1, 3.1}, {0, 9000, 9001}},
        {"a clock stepped back", {3.0, 3.1, 2.0}, {0, 9000, 9001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClock clock;
        std::vector<std::int64_t> got;
        for (double ctx : c.ctx) got.push_back(clock.ticks(ctx).value_or(-99));
        EXPECT_EQ(got, c.ticks);
        EXPECT_EQ(clock.ctxStart(), c.ctx.front());
    }
    FrameClock clock;
    EXPECT_FALSE(clock.ticks(std::nan("")));
    ASSERT_TRUE(clock.ticks(0));
    EXPECT_FALSE(clock.ticks(1e300)) << "ticks beyond i64 are dropped";
    EXPECT_EQ(clock.seconds(), 0);
}

TEST(TapewinFrameClock, gaps) {
    struct Case { const char* name; double gapMs; bool over40; bool event; };
    const Case cases[] = {
        {"exactly 40 ms", 40, false, false},
        {"just over 40 ms", 40.5, true, false},
        {"exactly 100 ms", 100, true, false},
        {"just over 100 ms", 100.5, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClock clock;
        EXPECT_FALSE(clock.completeFrame(1e9)) << "the first frame is never a gap";
        const auto gap = clock.completeFrame(1e9 + c.gapMs * 1e6);
        EXPECT_EQ(clock.gapsOver40(), c.over40 ? 1 : 0);
        EXPECT_EQ(gap.has_value(), c.event);
        EXPECT_DOUBLE_EQ(clock.gapMaxMs(), c.gapMs);
        EXPECT_EQ(clock.complete(), 2);
    }
}

TEST(TapewinFrameClock, gapCarriesIdleFramesAndMediaTime) {
    FrameClock clock;
    clock.completeFrame(1e9);
    ASSERT_EQ(clock.ticks(5.0), 0);
    ASSERT_EQ(clock.ticks(5.5), 45000);
    clock.idleFrame();
    clock.idleFrame();
    clock.idleFrame();
    const auto gap = clock.completeFrame(1.25e9);
    ASSERT_TRUE(gap);
    EXPECT_DOUBLE_EQ(gap->ms, 250);
    EXPECT_EQ(gap->idleDuring, 3);
    EXPECT_DOUBLE_EQ(gap->seconds, 0.5);
    EXPECT_EQ(clock.idle(), 3);
    clock.idleFrame();
    const auto next = clock.completeFrame(1.5e9);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->idleDuring, 1) << "idle frames count from the last complete frame";
}

TEST(TapewinRecorder, fileBytesCountsRegularFilesOnly) {
    EXPECT_EQ(Recorder::fileBytes("/nonexistent/tapewin"), 0);
    EXPECT_EQ(Recorder::fileBytes("/tmp"), 0);
    EXPECT_EQ(Recorder::fileBytes("/dev/null"), 0);
}

}  // namespace
}  // namespace tapewin
