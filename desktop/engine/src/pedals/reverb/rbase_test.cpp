/*
 * Pins the shared reverb laws to exact numbers. The checks cover random LFO draws from their fixed
 * seeds, reset restarting the glides without reseeding, the tone threshold and cutoff clamp, the
 * random-modulation rates and depths, decay_position clamping and NaN handling, and reset keeping
 * the tank's settings while clearing its signal state.
 */
#include "pedals/reverb/rbase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/dsp.h"

namespace auralith::pedals::reverb {
namespace {

TEST(RBase, random_lfos_draw_from_their_own_seeds) {
    RBase b(48000.0);
    // phase 1 after building: the first step draws, the next whole step draws again.
    b.random_1.step = 1.0;
    b.random_2.step = 1.0;
    (void)b.random_1.tick();
    // These values are fixed by random_seed_1 and random_seed_2; a change of seed or generator
    // changes them.
    EXPECT_DOUBLE_EQ(b.random_1.next_value, 0.6194616816937923);
    (void)b.random_1.tick();
    EXPECT_DOUBLE_EQ(b.random_1.next_value, -0.231793993152678);
    (void)b.random_2.tick();
    EXPECT_DOUBLE_EQ(b.random_2.next_value, -0.14540748670697212);
    (void)b.random_2.tick();
    EXPECT_DOUBLE_EQ(b.random_2.next_value, 0.11209841817617416);
}

// After reset the first value glides from 0 toward a fresh draw; the generators are not reseeded,
// so two resets in a row do not repeat the draws.
TEST(RBase, reset_restarts_the_glides_but_not_the_generators) {
    RBase b(48000.0);
    // A fast rate makes the glide visible within a few ticks, while the first value stays near 0
    // because prev starts at 0.
    b.random_1.set_rate(1000.0);
    const double first = b.random_1.tick();
    EXPECT_NEAR(first, 0.0, 0.01);
    const double target = b.random_1.next_value;
    b.reset();
    EXPECT_EQ(b.random_1.prev, 0.0);
    EXPECT_EQ(b.random_1.next_value, 0.0);
    EXPECT_EQ(b.random_1.phase, 1.0);
    EXPECT_NEAR(b.random_1.tick(), 0.0, 0.01);
    // The generator is not reseeded, so the draw after reset differs from the earlier one.
    EXPECT_NE(b.random_1.next_value, target);
}

TEST(RBase, tone_law) {
    struct Case {
        double tone;
        double rate;
        bool on;
        double hz;  // cutoff the filter takes
    };
    // 0.98 is exactly the off threshold. 0.979 gives 800*27.5^0.979, about 20520.9 Hz, which is
    // below 0.45*48000; at 44100 Hz it is clamped to 0.45*44100 = 19845. A tone of -1 and a NaN
    // tone both give 800 Hz.
    const Case cases[] = {{0.98, 48000, false, 0},  {0.979, 48000, true, 20520.9}, {0.979, 44100, true, 19845},
                          {0.0, 48000, true, 800},  {-1.0, 48000, true, 800},
                          {std::numeric_limits<double>::quiet_NaN(), 48000, true, 800}};
    for (const Case& c : cases) {
        RBase b(c.rate);
        b.set_tone(c.tone);
        EXPECT_EQ(b.tone_on, c.on) << c.tone;
        if (!c.on) continue;
        EXPECT_NEAR(dsp::clamp(RBase::tone_hz(c.tone), 10.0, 0.45 * c.rate), c.hz, 0.05) << c.tone;
        // Requires the filter's coefficient to equal the one computed from the clamped cutoff, bit
        // for bit.
        EXPECT_EQ(b.tone_l.c, dsp::one_pole_coef(dsp::clamp(RBase::tone_hz(c.tone), 10.0, 0.45 * c.rate), c.rate));
        EXPECT_EQ(b.tone_r.c, b.tone_l.c);
    }
}

TEST(RBase, random_modulation_law) {
    const double sr = 48000.0;
    struct Case {
        double mod;
        double rate_1, rate_2, random_depth, predelay_depth;
    };
    // mod 0 gives w = 0, so the rates are 0.4 and 0.55 Hz and the depth is 0.1*0.0005*sr. mod 0.5
    // already gives w = 1 but no predelay sweep, because the sweep needs mod above 0.5. mod 1
    // gives a full 0.0012*sr sweep.
    const Case cases[] = {{0.0, 0.4, 0.55, 0.00005 * sr, 0},
                          {0.5, 1.2, 1.65, 0.0005 * sr, 0},
                          {1.0, 1.2, 1.65, 0.0005 * sr, 0.0012 * sr},
                          {std::numeric_limits<double>::quiet_NaN(), 0.4, 0.55, 0.00005 * sr, 0}};
    for (const Case& c : cases) {
        RBase b(sr);
        b.random_modulation(c.mod);
        EXPECT_DOUBLE_EQ(b.random_1.step, c.rate_1 / sr) << c.mod;
        EXPECT_DOUBLE_EQ(b.random_2.step, c.rate_2 / sr) << c.mod;
        EXPECT_DOUBLE_EQ(b.random_depth, c.random_depth) << c.mod;
        EXPECT_DOUBLE_EQ(b.predelay_depth, c.predelay_depth) << c.mod;
        EXPECT_DOUBLE_EQ(b.lfo_a.step, 0.35 / sr);
        EXPECT_EQ(b.sine_depth, 0.0);
    }
}

TEST(RBase, decay_position_and_reset_keep_settings) {
    EXPECT_EQ(RBase::decay_position(-1), 0.0);
    EXPECT_EQ(RBase::decay_position(2), 1.0);
    EXPECT_EQ(RBase::decay_position(std::numeric_limits<double>::quiet_NaN()), 0.0);
    RBase b(48000.0);
    b.set_tone(0.3);
    b.tank.set_decay(5.0);
    b.tank.refresh_decay();
    const double gain = b.tank.decay_gain;
    // Runs signal through the tank and the tone filters so reset has state to clear.
    for (int i = 0; i < 100; ++i) {
        b.tank.tick(1, 1, 0, 0, 0);
        double l = 1, r = 1;
        b.apply_tone(l, r);
    }
    b.reset();
    EXPECT_EQ(b.tone_l.state, 0.0);
    EXPECT_TRUE(b.tone_on);
    // The decay gain is a setting, so it survives reset, while the tank output goes back to 0.
    EXPECT_EQ(b.tank.decay_gain, gain);
    EXPECT_EQ(b.tank.out_a, 0.0);
}

}  // namespace
}  // namespace auralith::pedals::reverb
