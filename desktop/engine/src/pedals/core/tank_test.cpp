#include "pedals/core/tank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"

namespace auralith::pedals::core {
namespace {

std::vector<std::size_t> lengths(const Tank& t) {
    return {t.in_ap[0].delay,  t.in_ap[1].delay,  t.in_ap[2].delay,  t.in_ap[3].delay,
            t.ap_a1.delay,     t.ap_a2.delay,     t.ap_b1.delay,     t.ap_b2.delay,
            t.delay_a1.size(), t.delay_a2.size(), t.delay_b1.size(), t.delay_b2.size(),
            t.pre_line.size()};
}

TEST(Tank, lengths_scale_with_the_rate) {
    EXPECT_EQ(lengths(Tank(44100.0)), (std::vector<std::size_t>{210, 159, 562, 410, 996, 2667, 1345, 3936, 6598,
                                                                 5512, 6249, 4687, 66158}));
    EXPECT_EQ(lengths(Tank(48000.0)), (std::vector<std::size_t>{229, 173, 611, 447, 1084, 2903, 1464, 4284, 7182,
                                                                 6000, 6801, 5101, 72008}));
    const Tank tiny(1.0);
    for (std::size_t n : lengths(tiny)) EXPECT_GE(n, 2u);
    EXPECT_EQ(Tank(48000.0).in_ap[0].len, 229u + 128u);
}

TEST(Tank, decay_gain_for_decay_times) {
    const double cases[][2] = {{2, 0.474951064}, {1, 0.225358758}, {5, 0.742871196}};
    for (const auto& c : cases) {
        Tank t(48000.0);
        t.set_decay(c[0]);
        t.refresh_decay();
        EXPECT_NEAR(t.decay_gain, c[1], 1e-9) << c[0];
    }
    // Built with a 2 s decay already refreshed.
    EXPECT_NEAR(Tank(48000.0).decay_gain, 0.474951064, 1e-9);
}

// A 20 s decay with the low cut at 400 Hz, size 0.46 and damping at 3542 Hz asks for a loop gain
// above 1: it is held at 0.9995, and a NaN result is held the same way.
TEST(Tank, decay_gain_is_held_below_one) {
    Tank t(48000.0);
    t.set_size(0.46);
    t.set_decay(20.0);
    t.set_damping(3542.381408277775);
    t.set_low_cut(0.0);
    t.refresh_decay();
    EXPECT_NEAR(t.raw_decay_gain(), 1.0816, 5e-4);
    EXPECT_EQ(t.decay_gain, 0.9995);

    t.set_decay(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(t.decay_time, 0.02);
    t.set_damping(std::numeric_limits<double>::quiet_NaN());
    t.refresh_decay();
    EXPECT_TRUE(std::isfinite(t.decay_gain));
    EXPECT_LE(t.decay_gain, 0.9995);
}

TEST(Tank, setters) {
    Tank t(48000.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    t.set_low_cut(0.98);
    EXPECT_FALSE(t.low_cut_on);
    t.set_low_cut(2.0);
    EXPECT_FALSE(t.low_cut_on);
    for (double x : {-1.0, 0.0, nan}) {
        t.set_low_cut(x);
        EXPECT_TRUE(t.low_cut_on);
        EXPECT_DOUBLE_EQ(t.low_cut_hz, 400.0);
    }
    t.set_low_cut(0.5);
    EXPECT_NEAR(t.low_cut_hz, 400.0 * std::sqrt(0.05), 1e-9);
    t.set_predelay(-5);
    EXPECT_EQ(t.predelay_target, 0.0);
    t.set_predelay(nan);
    EXPECT_EQ(t.predelay_target, 0.0);
    t.set_predelay(1e9);
    EXPECT_EQ(t.predelay_target, double(t.pre_line.size() - 4));
    t.set_size(7);
    EXPECT_EQ(t.size_target, 1.0);
    t.set_size(nan);
    EXPECT_EQ(t.size_target, 0.05);
}

// After clear the first settings are taken at once; afterwards a size change above 0.2 jumps
// and a smaller one glides with the 40 ms smoother and snaps within 1e-5.
TEST(Tank, size_and_predelay_jump_when_fresh_and_glide_afterwards) {
    Tank t(48000.0);
    t.reset();
    t.set_size(0.3);
    t.set_predelay(4800);
    EXPECT_EQ(t.size, 0.3);
    EXPECT_EQ(t.predelay, 4800.0);
    t.tick(0, 0, 0, 0, 0);
    t.set_size(0.55);  // 0.25: at once
    EXPECT_EQ(t.size, 0.55);
    t.set_size(0.4);  // 0.15: glides
    t.set_predelay(2400);
    EXPECT_EQ(t.size, 0.55);
    EXPECT_EQ(t.predelay, 4800.0);
    t.tick(0, 0, 0, 0, 0);
    EXPECT_LT(t.size, 0.55);
    EXPECT_GT(t.size, 0.4);
    int steps = 1;
    while (t.size != 0.4 && steps < 96000) {
        t.tick(0, 0, 0, 0, 0);
        ++steps;
    }
    EXPECT_EQ(t.size, 0.4);
    // 0.15 down to 1e-5 with a 1920-sample time constant: ln(15000) * 1920 samples.
    EXPECT_NEAR(steps, std::log(0.15 / 1e-5) * 1920.0, 3.0);
    while (t.predelay != 2400.0 && steps < 96000) {
        t.tick(0, 0, 0, 0, 0);
        ++steps;
    }
    EXPECT_NEAR(steps, std::log(2400.0 / 0.01) * 1920.0, 3.0);
}

// out_l (sum false) or out_l + out_r of an impulse into both inputs.
std::vector<float> impulse_response(double decay_s, std::size_t frames, bool sum = false) {
    Tank t(48000.0);
    t.set_damping(8000.0);
    t.set_decay(decay_s);
    t.refresh_decay();
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        t.tick(i == 0 ? 1.0 : 0.0, i == 0 ? 1.0 : 0.0, 0, 0, 0);
        out[i] = static_cast<float>(sum ? t.out_l + t.out_r : t.out_l);
    }
    return out;
}

TEST(Tank, impulse_arrives_after_the_diffusers_and_the_first_tap) {
    const std::vector<float> ir = impulse_response(2.0, 4000, true);
    std::size_t first = 0;
    while (first < ir.size() && ir[first] == 0.0f) ++first;
    EXPECT_EQ(first, 2009u);
}

TEST(Tank, reverberation_time_follows_the_decay_setting) {
    const double cases[][2] = {{1, 0.96}, {2, 1.64}, {5, 3.81}};
    for (const auto& c : cases) {
        const std::vector<float> ir = impulse_response(c[0], static_cast<std::size_t>(48000 * (c[0] * 1.6 + 1)), true);
        EXPECT_NEAR(testsupport::schroeder_rt60(ir, 48000.0), c[1], 0.05 * c[1]) << c[0];
    }
}

// Whatever arrives as modulation, the reads stay inside the rings; NaN settings leave finite
// output; nothing allocates.
TEST(Tank, wild_modulation_and_settings_stay_in_the_rings) {
    Tank t(48000.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    testsupport::AllocGuard guard;
    for (double m : {1e30, -1e30, inf, -inf, nan, 1e-13, -1e-13}) {
        for (int i = 0; i < 64; ++i) t.tick(0.5, -0.5, m, -m, m);
        EXPECT_TRUE(std::isfinite(t.out_l)) << m;
    }
    t.set_size(nan);
    t.set_predelay(inf);
    t.set_decay(inf);
    t.set_diffusion_limit(nan);
    t.refresh_decay();
    for (int i = 0; i < 512; ++i) t.tick(0.5, -0.5, 0, 0, 0);
    EXPECT_TRUE(std::isfinite(t.out_l));
    EXPECT_TRUE(std::isfinite(t.out_r));
    t.reset();
    EXPECT_EQ(t.out_l, 0.0);
    EXPECT_EQ(t.damp_a, 0.0);
}

}  // namespace
}  // namespace auralith::pedals::core
