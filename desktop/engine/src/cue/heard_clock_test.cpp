#include "cue/heard_clock.h"

#include <gtest/gtest.h>

#include <cmath>

using auralith::cue::HeardClock;

namespace {
constexpr double rate = 48000.0;
constexpr std::int64_t block = 480;  // 10 ms
constexpr double block_ns = 10'000'000.0;
}  // namespace

TEST(HeardClock, follows_exact_timestamps_and_starts_on_the_first_tick) {
    HeardClock c(rate);
    EXPECT_EQ(c.tick(0, block, 123'456'789.0), 123'456'789.0) << "the first tick returns the host time";
    for (int i = 1; i < 500; ++i) {
        const double host = 123'456'789.0 + i * block_ns;
        ASSERT_NEAR(c.tick(static_cast<std::uint64_t>(i) * block, block, host), host, 1e-3) << i;
    }
    c.started = false;
    EXPECT_EQ(c.tick(500 * block, block, 9e9), 9e9) << "a cleared flag starts afresh";
    EXPECT_EQ(c.age_s(), 0.0);
}

TEST(HeardClock, snaps_on_large_or_one_sided_errors_only) {
    // Errors are measured against the clock's own prediction, so they persist as the loop moves.
    struct Case {
        const char* name;
        double (*error_ns)(int tick);
        int first_snap, last_snap;  // range of the first tick that returns the host time; -1: none
    };
    const Case cases[] = {
        {"61 ms jump snaps at once", [](int) { return 61e6; }, 1, 1},
        {"+5 ms persisting snaps after half a second", [](int) { return 5e6; }, 50, 52},
        {"alternating +-5 ms never snaps", [](int i) { return i % 2 == 0 ? 5e6 : -5e6; }, -1, -1},
        {"3 ms never starts the hold", [](int) { return 3e6; }, -1, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HeardClock c(rate);
        c.tick(0, block, 0.0);
        int snapped = -1;
        for (int i = 1; i < 200 && snapped < 0; ++i) {
            const auto frames = static_cast<std::uint64_t>(i) * block;
            const double d = static_cast<double>(frames) * 1e9 / rate;
            const double host = d + c.offset_ns() + k.error_ns(i);
            if (std::fabs(c.tick(frames, block, host) - host) < 1.0) { snapped = i; }
            EXPECT_LE(std::fabs(c.freq()), 2'000'000.0);
        }
        if (k.first_snap < 0) {
            EXPECT_EQ(snapped, -1);
        } else {
            EXPECT_GE(snapped, k.first_snap);
            EXPECT_LE(snapped, k.last_snap);
        }
    }
}

TEST(HeardClock, drift_estimate_stays_bounded) {
    HeardClock c(rate);
    c.tick(0, block, 0.0);
    for (int i = 1; i < 2000; ++i) {
        // a clock that runs 1 % fast: far beyond what the loop may follow
        c.tick(static_cast<std::uint64_t>(i) * block, block, i * block_ns * 1.01);
        ASSERT_LE(std::fabs(c.freq()), 2'000'000.0);
    }
}
