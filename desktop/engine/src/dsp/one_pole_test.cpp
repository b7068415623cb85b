#include "dsp/one_pole.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "testsupport/measures.h"
#include "testsupport/signals.h"

using namespace auralith::dsp;

namespace {

constexpr double rate = 48000.0;

// The low-pass (or high-pass) output of a one-pole at `cutoff_hz` for `in`.
testsupport::Mono filtered(double cutoff_hz, const testsupport::Mono& in, bool high = false) {
    OnePole p(rate);
    p.set_cutoff(cutoff_hz);
    testsupport::Mono out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        out[i] = static_cast<float>(high ? p.highpass(in[i]) : p.lowpass(in[i]));
    }
    return out;
}

}  // namespace

// Out-of-range cutoffs act as the nearest one the filter takes: 10 Hz up to 0.45 of the rate.
TEST(OnePole, cutoff_is_held_to_its_range) {
    const double nan_v = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double requested_hz, acts_as_hz;
    } cases[] = {{5, 10}, {-3, 10}, {nan_v, 10}, {30000, 0.45 * rate}, {1e12, 0.45 * rate}};
    const testsupport::Mono in = testsupport::noise(4096, 17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested_hz);
        EXPECT_EQ(filtered(c.requested_hz, in), filtered(c.acts_as_hz, in));
    }
    // Just inside the range the cutoff is taken as asked.
    EXPECT_NE(filtered(11, in), filtered(10, in));
    EXPECT_NE(filtered(0.44 * rate, in), filtered(0.45 * rate, in));
    // A default-built filter is the half-way smoother.
    OnePole half;
    EXPECT_EQ(half.lowpass(1.0), 0.5);
}

// A step reaches 1 - 1/e of its height in one time constant, 1 / (2π·cutoff), and 90 % in
// ln 10 of them. The output at frame i has taken i + 1 input samples, so the time counted in
// samples taken is the rise time plus one.
TEST(OnePole, step_response_has_the_cutoffs_time_constant) {
    const testsupport::Mono step(48000, 1.0f);
    for (double cutoff_hz : {10.0, 100.0, 1000.0}) {
        SCOPED_TRACE(cutoff_hz);
        const testsupport::Mono out = filtered(cutoff_hz, step);
        const double tau_frames = rate / (2.0 * std::numbers::pi * cutoff_hz);
        EXPECT_NEAR(testsupport::rise_time(out, 1.0 - 1.0 / std::numbers::e) + 1.0, tau_frames, 0.01 * tau_frames);
        EXPECT_NEAR(testsupport::rise_time(out, 0.9) + 1.0, std::log(10.0) * tau_frames, 0.01 * tau_frames);
        // The high-pass is what the low-pass leaves: it falls from the step by the same law.
        const testsupport::Mono rest = filtered(cutoff_hz, step, true);
        EXPECT_NEAR(testsupport::rise_time(rest, 1.0 - 1.0 / std::numbers::e, 1.0, 0.0) + 1.0, tau_frames,
                    0.01 * tau_frames);
    }
}

// Both outputs are 3 dB down at the cutoff, well below the Nyquist frequency where the sampled
// filter still follows the analogue one; the low-pass passes DC and the high-pass removes it.
TEST(OnePole, minus_3_db_at_the_cutoff) {
    const struct {
        double cutoff_hz;
        bool high;
        double tolerance_db;
    } cases[] = {{100, false, 0.02}, {1000, false, 0.02}, {100, true, 0.1}, {20, true, 0.02}};
    const std::size_t settle = 24000;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cutoff_hz << (c.high ? " Hz high-pass" : " Hz low-pass"));
        const testsupport::Mono in = testsupport::sine(96000, c.cutoff_hz, rate, 0.5);
        const testsupport::Mono out = filtered(c.cutoff_hz, in, c.high);
        EXPECT_NEAR(testsupport::gain_at(in, out, c.cutoff_hz, rate, settle), -3.0103, c.tolerance_db);
    }
    const testsupport::Mono dc(24000, 0.5f);
    EXPECT_NEAR(filtered(100, dc).back(), 0.5, 1e-9);
    EXPECT_NEAR(filtered(100, dc, true).back(), 0.0, 1e-9);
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

// A smoother's coefficient brings it 1 - 1/e of the way to a jump in the given time, whether it
// moves every sample or once a block.
TEST(Smoothing, coefficient_reaches_1_minus_1_over_e_in_its_time) {
    const struct {
        double seconds, steps, want_moves;
    } cases[] = {{0.005, 1, 0.005 * rate}, {0.012, 128, 0.012 * rate / 128}, {0.1, 64, 0.1 * rate / 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, every " << c.steps << " samples");
        Smoother smoother{0.0, smoothing_coef(c.seconds, rate, c.steps)};
        testsupport::Mono moves(static_cast<std::size_t>(4 * c.want_moves) + 4);
        for (float& v : moves) { v = static_cast<float>(smoother.tick(1.0)); }
        EXPECT_NEAR(testsupport::rise_time(moves, 1.0 - 1.0 / std::numbers::e) + 1.0, c.want_moves, 0.01 * c.want_moves);
    }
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
    EXPECT_EQ(sm.tick(1.0), 0.5);
    EXPECT_EQ(sm.tick(1.0), 0.75);
    sm.jump(2.0);
    EXPECT_EQ(sm.value, 2.0);
}
