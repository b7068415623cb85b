/*
 * Exercises the starvation guard: frame coverage of a position span, including the two
 * interpolation frames; coverage of blocks that cross a loop's end or start; and the guard's 2 ms
 * fade, its silent hold and its single end report.
 */
#include "deck/starve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

namespace auralith::deck {
namespace {

constexpr double rate = 48000.0;

TEST(Starvation, the_frames_a_block_reads_must_lie_in_one_filled_range) {
    // Seconds 0..1 and 2..3 are filled at 48 kHz, and 1..2 s is a gap.
    const std::vector<FrameRange> filled = {{0, 48000}, {96000, 144000}};
    constexpr std::uint64_t frames = 192000;
    struct Case { const char* name; double lo, hi; bool want; };
    // Before the record, floor(lo x rate) clamps to frame 0, so -0.5 s still counts as covered.
    const Case cases[] = {
        {"inside the first range", 0.5, 0.51, true},
        {"two frames of interpolation past the last read frame", 0.999, 47997.5 / rate, true},
        {"reaching one frame past the range", 0.999, 47998.5 / rate, false},
        {"across the gap", 0.99, 1.01, false},
        {"inside the gap", 1.5, 1.6, false},
        {"inside the second range", 2.5, 2.6, true},
        {"before the record reads from frame 0", -0.5, 0.1, true},
        {"not a number", NAN, 0.1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(span_covered(filled, frames, rate, c.lo, c.hi), c.want);
    }
}

TEST(Starvation, a_block_across_the_loop_end_checks_both_pieces) {
    // Loop 1 s .. 2 s; frames 1.5 s .. 1.9 s are missing.
    const std::vector<FrameRange> holes = {{0, 72000}, {91200, 192000}};
    const std::vector<FrameRange> whole = {{0, 192000}};
    const LoopBounds loop{true, 1.0, 2.0, 1.0};
    struct Case { const char* name; const std::vector<FrameRange>* filled; double from, to; bool want; };
    const Case cases[] = {
        // 1.999 -> 2.002 wraps to 1.002: both pieces lie in filled audio; the span between the
        // wrapped ends (the hole) is never read.
        {"wrap over filled audio", &holes, 1.999, 2.002, true},
        {"wrap over a fully filled loop", &whole, 2.999, 3.003, true},
        {"inside the loop, over the hole", &holes, 1.6, 1.61, false},
        {"reverse across the loop start, filled", &holes, 1.001, 0.998, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBounds l = loop;
        // wrap only folds positions below the start in reverse, so the rate's sign follows the
        // block's direction.
        l.rate = c.to < c.from ? -1.0 : 1.0;
        EXPECT_EQ(block_covered(*c.filled, 192000, rate, c.from, c.to, l), c.want);
    }
    // Without the loop the same block reads the hole.
    EXPECT_FALSE(block_covered(holes, 192000, rate, 1.4, 1.6, LoopBounds{}));
}

TEST(Starvation, guard_ramps_to_silence_in_2_ms_and_reports_the_silent_time) {
    Starvation s;
    // One 96th of full gain per sample, the step guard expects for 2 ms at this rate.
    const double step = 1.0 / (0.002 * rate);
    constexpr std::size_t n = 128;
    std::vector<float> left(n);
    std::vector<float> right(n);
    // Each block starts from full-scale input, so the output shows the gain directly. lower = 3.25
    // is the position a starvation reports back.
    auto block = [&](bool covered, double t0) {
        std::fill(left.begin(), left.end(), 1.0f);
        std::fill(right.begin(), right.end(), -1.0f);
        double pos = -1;
        double ms = -1;
        const bool ended = s.guard(covered, t0, 3.25, left.data(), right.data(), n, step, pos, ms);
        return std::tuple(ended, pos, ms);
    };
    auto [e0, p0, m0] = block(true, 0.0);
    EXPECT_FALSE(e0);
    EXPECT_EQ(left[n - 1], 1.0f);

    // The first uncovered block records t0 = 1.0 and position 3.25 and starts the fall.
    auto [e1, p1, m1] = block(false, 1.0);
    EXPECT_FALSE(e1);
    EXPECT_LT(left[0], 1.0f);
    EXPECT_GT(left[94], 0.0f);
    EXPECT_EQ(left[95], 0.0f) << "96 samples of 48 kHz are 2 ms";
    EXPECT_EQ(right[n - 1], 0.0f);

    // With the gain already at 0, the block is zeroed outright even though its input is 1.
    auto [e2, p2, m2] = block(false, 1.5);
    EXPECT_FALSE(e2);
    EXPECT_EQ(left[0], 0.0f);

    // Coverage returns: the starvation ends, reporting its start position and 1000 ms, and the
    // gain climbs back to 1 by the 96th sample.
    auto [e3, p3, m3] = block(true, 2.0);
    EXPECT_TRUE(e3);
    EXPECT_EQ(p3, 3.25);
    EXPECT_DOUBLE_EQ(m3, 1000.0) << "silent from 1.0 s, the block that began it, to 2.0 s";
    EXPECT_GT(left[0], 0.0f);
    EXPECT_EQ(left[95], 1.0f);

    // The end reset start to -1, so a further covered block reports nothing.
    auto [e4, p4, m4] = block(true, 2.5);
    EXPECT_FALSE(e4) << "one event per starvation";
}

}  // namespace
}  // namespace auralith::deck
