#include "pedals/core/pitch_shifter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::pedals::core {
namespace {

// At ratio 1 the phase stands at 0: the first tap has window 0, the second (half a window back,
// 1024 samples) window 1, so an impulse comes out once, whole, 1024 samples later.
TEST(PitchShifter, ratio_one_delays_by_half_a_window) {
    PitchShifter p(0.5, 48000.0);
    for (std::size_t i = 0; i < 4096; ++i) {
        p.tick(i == 0 ? 1.0 : 0.0, i == 0 ? -1.0 : 0.0);
        if (i == 1024) {
            EXPECT_EQ(p.out_l, 1.0);
            EXPECT_EQ(p.out_r, -1.0);
        } else {
            ASSERT_EQ(p.out_l, 0.0) << i;
            ASSERT_EQ(p.out_r, 0.0) << i;
        }
    }
}

TEST(PitchShifter, ratio_two_raises_an_octave) {
    const double rate = 48000.0;
    PitchShifter p(0.5, rate);
    p.ratio = 2.0;
    p.step = (1.0 - p.ratio) / p.window;
    const testsupport::Mono in = testsupport::sine(48000, 440.0, rate, 0.5);
    testsupport::Mono out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        p.tick(in[i], in[i]);
        out[i] = static_cast<float>(p.out_l);
    }
    EXPECT_NEAR(testsupport::frequency(out, rate, 4096), 880.0, 0.05 * 880.0);
    EXPECT_NEAR(testsupport::rms(out, 4096), 0.254, 0.02 * 0.254);
}

TEST(PitchShifter, window_glides_then_snaps_and_clear_takes_it_at_once) {
    PitchShifter p(0.5, 48000.0);
    p.window_target = 1024.0;
    std::size_t steps = 0;
    while (p.window != p.window_target && steps < 48000) {
        p.tick(0.0, 0.0);
        ++steps;
    }
    EXPECT_EQ(steps, 9150u);
    // A target within 0.5 is taken on the next sample.
    p.window_target = 1024.4;
    p.tick(0.0, 0.0);
    EXPECT_EQ(p.window, 1024.4);

    p.tick(1.0, 1.0);
    p.window_target = 512.0;
    p.reset();
    EXPECT_EQ(p.window, 512.0);
    EXPECT_EQ(p.pos, 0u);
    EXPECT_EQ(p.phase, 0.0);
    for (int i = 0; i < 2048; ++i) {
        p.tick(0.0, 0.0);
        ASSERT_EQ(p.out_l, 0.0);
    }
}

// The owner keeps the window inside the ring; if it does not (NaN, huge), the reads still stay
// inside, and nothing allocates.
TEST(PitchShifter, wild_windows_read_inside_the_ring) {
    PitchShifter p(0.12, 48000.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::array<double, 4> windows{1e12, -1e12, nan, std::numeric_limits<double>::infinity()};
    {
        testsupport::AllocGuard guard;
        for (double w : windows) {
            p.window = w;
            p.window_target = w;
            p.ratio = 1.5;
            p.step = 0.001;
            for (int i = 0; i < 100; ++i) p.tick(0.25, 0.25);
        }
    }
    EXPECT_LT(p.pos, p.ring_len);
}

}  // namespace
}  // namespace auralith::pedals::core
