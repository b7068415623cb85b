/*
 * Checks both SVF flavours against a biquad built as the bilinear transform of the analogue
 * low-pass, fed the same noise. Further tests cover design's input cache, the clamps on cutoff and
 * quality, tune's cutoff range, and the flush that keeps silent states out of the subnormal range.
 */
#include "dsp/svf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/numeric.h"
#include "testsupport/signals.h"

using namespace auralith::dsp;

namespace {

// The trapezoidal SVF's low-pass is the bilinear transform of 1/(s^2 + k s + 1) at the
// pre-warped cutoff: a slow reference made of a biquad (without its flush, so compare loosely).
BiquadCoefs bilinear_lowpass(double g, double k) {
    // d normalises every coefficient so the biquad's leading denominator term is 1.
    const double d = 1 + g * k + g * g;
    return {g * g / d, 2 * g * g / d, g * g / d, 2 * (g * g - 1) / d, (1 - g * k + g * g) / d};
}

}  // namespace

TEST(StripSvf, low_pass_matches_the_bilinear_reference) {
    StripSvf svf;
    svf.design(1200, 0.9, 48000);
    Biquad ref;
    ref.set(bilinear_lowpass(svf.g, svf.k));
    for (double x : testsupport::noise(2000, 3)) {
        svf.tick(x);
        const double want = ref.tick(x);
        // The biquad has no flush and another structure, so the match is only to 1e-9.
        ASSERT_NEAR(svf.lp, want, 1e-9);
        // The three outputs always sum back to the input.
        EXPECT_NEAR(svf.hp + svf.k * svf.bp + svf.lp, x, 1e-12);
    }
}

TEST(StripSvf, design_is_cached_on_its_inputs) {
    StripSvf svf;
    EXPECT_FALSE(svf.designed);
    EXPECT_EQ(svf.cut, -1.0);
    svf.design(1000, 0.7, 48000);
    svf.tick(1.0);
    const double lp = svf.lp;
    EXPECT_NE(lp, 0.0);
    // Same cutoff, quality and rate take the early return, so lp keeps the value from the tick.
    svf.design(1000, 0.7, 48000);  // same inputs: nothing happens
    EXPECT_EQ(svf.lp, lp);
    const double ic2 = svf.ic2;
    // A cutoff change only clears lp, bp and hp; ic1 and ic2 carry on.
    svf.design(1001, 0.7, 48000);  // new design clears the outputs, keeps the states
    EXPECT_EQ(svf.lp, 0.0);
    EXPECT_EQ(svf.ic2, ic2);
    EXPECT_EQ(svf.cut, 1001.0);
}

struct DesignCase {
    const char* name;
    double f, q, rate;
    double want_fc, want_k;
};

TEST(StripSvf, design_clamps) {
    const double nan_v = std::numeric_limits<double>::quiet_NaN();
    // Quality 0 and NaN quality both give k = 1 / 0.025 = 40. At 96000 Hz, 30000 Hz stays below
    // 0.49 × 96000 = 47040 and is kept.
    const DesignCase cases[] = {
        {"in range", 1000, 0.5, 48000, 1000, 2.0},
        {"cutoff below 5 Hz", 1, 0.5, 48000, 5, 2.0},
        {"cutoff above 0.49 rate", 40000, 0.5, 48000, 0.49 * 48000, 2.0},
        {"NaN cutoff takes the lower bound", nan_v, 0.5, 48000, 5, 2.0},
        {"quality floor", 1000, 0.0, 48000, 1000, 1.0 / 0.025},
        {"NaN quality takes the floor", 1000, nan_v, 48000, 1000, 1.0 / 0.025},
        {"twice the rate", 30000, 0.7, 96000, 30000, 1.0 / 0.7},
    };
    for (const DesignCase& c : cases) {
        SCOPED_TRACE(c.name);
        StripSvf svf;
        svf.design(c.f, c.q, c.rate);
        EXPECT_EQ(svf.g, std::tan(pi * c.want_fc / c.rate));
        EXPECT_EQ(svf.k, c.want_k);
        EXPECT_EQ(svf.a1, 1.0 / (1.0 + svf.g * (svf.g + svf.k)));
        EXPECT_EQ(svf.a2, svf.g * svf.a1);
        EXPECT_EQ(svf.a3, svf.g * svf.a2);
    }
    StripSvf wide;
    // A 1 Hz request is raised to the caller's 20 Hz floor, not design's 5 Hz.
    wide.design_clamped(1, 0.7, 48000, 20, 20000);
    EXPECT_EQ(wide.g, std::tan(pi * 20 / 48000));
}

TEST(StripSvf, states_never_turn_denormal_in_silence) {
    StripSvf svf;
    svf.design(100, 0.7, 48000);
    svf.tick(1.0);
    for (int i = 0; i < 200000; ++i) {
        svf.tick(0.0);
        ASSERT_NE(std::fpclassify(svf.ic1), FP_SUBNORMAL) << i;
        ASSERT_NE(std::fpclassify(svf.ic2), FP_SUBNORMAL) << i;
    }
    // (x + 1e-24) - 1e-24 rounds any state below about 1e-40 (half an ulp of 1e-24) to exactly 0,
    // far above the subnormal range near 2.2e-308.
    EXPECT_LT(std::fabs(svf.ic1), 1e-30);
    EXPECT_LT(std::fabs(svf.ic2), 1e-30);
}

TEST(PedalSvf, tuning_law_and_reference) {
    PedalSvf svf(48000);
    // 2 Hz is raised to 10 Hz, and 30000 Hz is lowered to 0.45 × 48000 = 21600 Hz.
    svf.tune(2, 1 / 0.707);
    EXPECT_EQ(svf.g, std::tan(pi * 10 / 48000));
    svf.tune(30000, 1 / 0.707);
    EXPECT_EQ(svf.g, std::tan(pi * (0.45 * 48000) / 48000));
    svf.tune(1500, 1 / 0.71);
    EXPECT_EQ(svf.k, 1 / 0.71);
    Biquad ref;
    ref.set(bilinear_lowpass(svf.g, svf.k));
    for (double x : testsupport::noise(1000, 4)) {
        svf.tick(x);
        ASSERT_NEAR(svf.lp, ref.tick(x), 1e-9);
        EXPECT_NEAR(svf.hp + svf.k * svf.bp + svf.lp, x, 1e-12);
    }
    // reset zeroes states and outputs but keeps k, as the last check shows.
    svf.reset();
    EXPECT_EQ(svf.ic1, 0.0);
    EXPECT_EQ(svf.lp, 0.0);
    EXPECT_EQ(svf.k, 1 / 0.71);
}
