#include "dsp/one_pole.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace auralith::dsp;

TEST(OnePole, cutoff_law) {
    const double nan_v = std::numeric_limits<double>::quiet_NaN();
    const double cases[][2] = {
        // requested Hz, effective Hz
        {1000, 1000}, {5, 10}, {-3, 10}, {nan_v, 10}, {30000, 0.45 * 48000}};
    for (const auto& c : cases) {
        OnePole p(48000);
        p.set_cutoff(c[0]);
        EXPECT_EQ(p.c, 1 - std::exp(-2 * 3.141592653589793 * c[1] / 48000)) << c[0];
    }
    EXPECT_EQ(OnePole{}.c, 0.5);
}

TEST(OnePole, steps_low_and_high_pass) {
    OnePole p(48000, 0.25);
    EXPECT_EQ(p.lowpass(1.0), 0.25);
    EXPECT_EQ(p.lowpass(1.0), 0.25 + 0.25 * 0.75);
    OnePole q(48000, 0.25);
    EXPECT_EQ(q.highpass(1.0), 0.75);
    // In silence the state sinks below 1e-30 and never turns denormal.
    for (int i = 0; i < 100000; ++i) {
        (void)q.lowpass(0.0);
        ASSERT_NE(std::fpclassify(q.state), FP_SUBNORMAL) << i;
    }
    EXPECT_LT(std::fabs(q.state), 1e-30);
}

TEST(OnePole, mixer_step_settles_exactly) {
    double y = 0.0;
    for (int i = 0; i < 20000; ++i) y = one_pole_step(y, 0.01, 0.3);
    // Converges onto the target within rounding and then stops moving.
    const double settled = y;
    EXPECT_NEAR(settled, 0.3, 1e-14);
    EXPECT_EQ(one_pole_step(settled, 0.01, 0.3), settled);
    EXPECT_EQ(one_pole_step(0.0, 0.5, 1.0), 0.5);
}

TEST(Smoothing, coefficients) {
    EXPECT_EQ(smoothing_coef(0.005, 48000), 1 - std::exp(-1 / (0.005 * 48000)));
    EXPECT_EQ(smoothing_coef(0.012, 48000, 128), 1 - std::exp(-128 / (0.012 * 48000)));
    EXPECT_EQ(one_pole_coef(1000, 48000), 1 - std::exp(-2 * 3.141592653589793 * 1000 / 48000));
}

TEST(Smoothing, block_smoother_lands_on_its_target) {
    const double coef = smoothing_coef(0.012, 48000, 128);
    double s = 0.0;
    int blocks = 0;
    while (s != 1.0 && blocks < 1000) {
        s = smooth_toward(s, 1.0, coef);
        ++blocks;
    }
    EXPECT_EQ(s, 1.0);
    EXPECT_GT(blocks, 5);
    EXPECT_LT(blocks, 100);
    EXPECT_EQ(smooth_toward(0.99995, 1.0, 0.0), 1.0);  // within the snap distance
    EXPECT_EQ(smooth_toward(0.9, 1.0, 0.0), 0.9);
}

TEST(Smoothing, step_toward_never_passes) {
    const double cases[][4] = {
        // pos, target, step, want
        {0, 1, 0.3, 0.3}, {0.9, 1, 0.3, 1}, {1, 0, 0.3, 0.7}, {0.1, 0, 0.3, 0}, {0.5, 0.5, 0.3, 0.5}};
    for (const auto& c : cases) {
        EXPECT_EQ(step_toward(c[0], c[1], c[2]), c[3]) << c[0] << " -> " << c[1];
    }
    Smoother sm{0.0, 0.5};
    EXPECT_EQ(sm.step(1.0), 0.5);
    EXPECT_EQ(sm.step(1.0), 0.75);
    sm.jump(2.0);
    EXPECT_EQ(sm.value, 2.0);
}
