/*
 * Checks the saturators against exact values, monotonic sweeps and their NaN handling.
 */
#include "dsp/clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace auralith::dsp;

TEST(SoftKnee, passes_below_and_bends_above) {
    // 1e6 gives exactly 4.0 because tanh of a huge argument rounds to 1 in double.
    const double cases[][2] = {
        // y, want
        {0.0, 0.0},
        {1.0, 1.0},
        {2.4, 2.4},
        {-2.4, -2.4},
        {3.0, 2.4 + 1.6 * std::tanh(0.6 / 1.6)},
        {-3.0, -(2.4 + 1.6 * std::tanh(0.6 / 1.6))},
        {1e6, 4.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(soft_knee(c[0], 2.4, 1.6), c[1]) << c[0];
    }
    // Continuous and monotonic across the knee; never reaches knee + width.
    double prev = soft_knee(2.0, 2.4, 1.6);
    for (double y = 2.0; y < 20.0; y += 0.001) {
        const double v = soft_knee(y, 2.4, 1.6);
        EXPECT_GE(v, prev);
        // The curve's slope never exceeds 1, so a 0.001 step moves it by at most that much; the
        // bound leaves room for rounding.
        EXPECT_LE(v - prev, 0.0011);
        EXPECT_LE(v, 4.0);
        prev = v;
    }
    // !(NaN > knee) holds, so a NaN passes through untouched.
    EXPECT_TRUE(std::isnan(soft_knee(std::numeric_limits<double>::quiet_NaN(), 2.4, 1.6)));
}

TEST(RationalClip, reaches_one_at_three_and_stays) {
    const double cases[][2] = {
        {0.0, 0.0}, {3.0, 1.0}, {-3.0, -1.0}, {5.0, 1.0}, {-1e9, -1.0}, {1.0, 28.0 / 36.0}};
    for (const auto& c : cases) {
        EXPECT_EQ(rational_clip(c[0]), c[1]) << c[0];
    }
    // NaN clamps to -3, which gives exactly -1.
    EXPECT_EQ(rational_clip(std::numeric_limits<double>::quiet_NaN()), -1.0);
    double prev = -1.0;
    for (double x = -3.0; x <= 3.0; x += 0.01) {
        const double v = rational_clip(x);
        EXPECT_GE(v, prev);
        EXPECT_NEAR(v, std::tanh(x), 0.03);
        prev = v;
    }
}

TEST(LnCosh, matches_log_cosh_without_overflow) {
    for (double u : {-5.0, -1.0, -0.1, 0.0, 0.3, 2.0, 10.0}) {
        EXPECT_NEAR(ln_cosh(u), std::log(std::cosh(u)), 1e-14) << u;
    }
    // cosh(1000) overflows a double, so the expected value 1000 - ln 2 is written out directly.
    EXPECT_NEAR(ln_cosh(1000.0), 1000.0 - std::log(2.0), 1e-9);
    EXPECT_EQ(hard_clip(9.0, 8.0), 8.0);
    EXPECT_EQ(hard_clip(-9.0, 8.0), -8.0);
    EXPECT_EQ(hard_clip(std::numeric_limits<double>::quiet_NaN(), 8.0), -8.0);
}
