#include "cue/heard_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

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

TEST(HeardClock, a_61_ms_jump_restarts_the_fast_loop_for_two_seconds) {
    // The share of a 1 ms error that one 10 ms tick corrects shows the loop bandwidth in use.
    const auto correction_at = [](HeardClock& c, std::uint64_t& frames) {
        const double d = static_cast<double>(frames) * 1e9 / rate;
        const double predicted = d + c.offset_ns();
        const double got = c.tick(frames, block, predicted + 1e6);
        frames += block;
        return (got - predicted) / 1e6;
    };
    HeardClock c(rate);
    std::uint64_t frames = 0;
    for (int i = 0; i < 1200; ++i, frames += block) { c.tick(frames, block, i * block_ns); }
    ASSERT_NEAR(c.age_s(), 11.99, 1e-6);
    const double host = 1200 * block_ns + 61e6;
    EXPECT_EQ(c.tick(frames, block, host), host);
    frames += block;
    EXPECT_EQ(c.age_s(), 0.0);

    const double fast = 2.0 * (2.0 * std::numbers::pi * 0.5) * 0.01;
    const double middle = 2.0 * (2.0 * std::numbers::pi * 0.15) * 0.01;
    double last = 0.0;
    int ticks = 0;
    while (c.age_s() < 2.0) {
        last = correction_at(c, frames);
        EXPECT_NEAR(last, fast, 1e-6) << ticks;
        ++ticks;
    }
    EXPECT_NEAR(ticks, 200, 1) << "2 s of 10 ms blocks";
    EXPECT_NEAR(correction_at(c, frames), middle, 1e-6) << "the 0.15 Hz loop from 2 s";
}

TEST(HeardClock, an_empty_block_changes_nothing_but_the_sign_bookkeeping) {
    HeardClock c(rate);
    c.tick(0, block, 0.0);
    c.tick(block, block, block_ns + 1e6);
    const double offset = c.offset_ns(), freq = c.freq(), age = c.age_s();
    c.tick(2 * block, 0, 2 * block_ns + 2e6);
    EXPECT_EQ(c.offset_ns(), offset);
    EXPECT_EQ(c.freq(), freq);
    EXPECT_EQ(c.age_s(), age);
}

TEST(HeardClock, a_step_of_the_timeline_is_taken_without_the_drift_it_looked_like) {
    // A device 200 ppm slow whose timeline then steps 12 ms later (it underran): after the
    // one-sided snap the clock's drift is the device's again, not what half a second of a
    // standing 12 ms error taught the loop (about 200 ppm more).
    HeardClock c(rate);
    const double slow = 1.0 + 200e-6;
    std::uint64_t frames = 0;
    int i = 0;
    for (; i < 3000; ++i, frames += block) { c.tick(frames, block, i * block_ns * slow); }
    const double drift = c.freq();
    ASSERT_NEAR(drift, 200'000.0, 1'000.0) << "the loop has learnt the device's drift";
    int snapped = -1;
    for (int k = 0; k < 100 && snapped < 0; ++k, ++i, frames += block) {
        const double host = i * block_ns * slow + 12e6;
        if (c.tick(frames, block, host) == host) { snapped = k; }
    }
    ASSERT_GE(snapped, 49) << "a one-sided error snaps after half a second";
    EXPECT_NEAR(c.freq(), drift, 1'000.0);
    // And it goes on following the device from there.
    double worst_ns = 0.0;
    for (int k = 0; k < 1000; ++k, ++i, frames += block) {
        const double host = i * block_ns * slow + 12e6;
        worst_ns = std::max(worst_ns, std::fabs(c.tick(frames, block, host) - host));
    }
    EXPECT_LE(worst_ns, 50'000.0);
}
