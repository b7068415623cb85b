// Compressor, model 0's filter with its mode crossfade, and model 1's crunch filter stage.
#include "strip/dynamics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "strip/strip_test_support.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::strip {
namespace {

using test::impulse_response;
using test::render_mono;
using testsupport::response_db;
using test::unity_knobs;

TEST(StripCompressor, below_threshold_only_the_output_factor_applies) {
    const Compressor c = Compressor::for_block(0.5, test::rate);
    ASSERT_TRUE(c.on);
    EXPECT_DOUBLE_EQ(c.threshold, 0.56);
    const double q = 0.075 + 0.925 * std::pow(1.0 / 0.56, 2.0 / 3.0);
    double env = 0.0;
    for (int i = 0; i < 48000; ++i) {
        const double x = (i % 2 == 0) ? 0.2 : -0.2;
        ASSERT_NEAR(c.tick(x, env), x * q, 1e-15) << "sample " << i;
    }
}

TEST(StripCompressor, a_sudden_step_is_caught_by_the_instant_branch) {
    const Compressor c = Compressor::for_block(1.0, test::rate);
    const double q = 0.15 + 0.85 * std::pow(1.0 / 0.12, 0.8);
    double env = 0.0;
    const double first = c.tick(1.0, env);
    EXPECT_LT(env, 0.12);  // the envelope has barely moved
    EXPECT_NEAR(first, 1.41 * std::pow(1.0 / 0.12, -0.8) * q, 1e-12);
    // Held long enough, the envelope takes over and the gain settles at the static curve.
    double out = first;
    for (int i = 0; i < 48000; ++i) {
        out = c.tick(1.0, env);
    }
    EXPECT_NEAR(out, std::pow(1.0 / 0.12, -0.8) * q, 1e-6);
}

// The compressor as it computes every branch, for checking the one that skips the instant
// branch while the input is below the envelope.
double step_every_branch(const Compressor& c, double x, double& env) {
    const double ax = std::fabs(x);
    const double e = ax > env ? c.attack : c.release;
    env = flush((1.0 - e) * (ax - env) + env);
    double g = 1.0;
    if (env > c.threshold) { g = std::pow(env / c.threshold, c.slope); }
    if (ax > c.threshold) {
        const double instant = 1.41 * std::pow(ax / c.threshold, c.slope);
        g = instant < g ? instant : g;
    }
    return x * g * c.out_gain;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(StripCompressor, skipping_the_instant_branch_keeps_every_bit) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> levels = {0.0,  -0.0, 1e-300, 0.05, 0.12,  0.4399, 0.44,   0.56, 0.7, 0.99,
                                        1.0,  1.41, 3.0,    8.5,  1e150, 1e300,  -0.05, -0.7, -1.0, -3.0,
                                        -1e300, inf, -inf,  nan};
    // Amounts past 1 push the threshold to 0 and below, where the shortcut must stand aside.
    for (const double amount : {0.01, 0.5, 1.0, 1.1, 1.2, 50.0, 1e300, inf}) {
        const Compressor c = Compressor::for_block(amount, test::rate);
        ASSERT_TRUE(c.on);
        for (const double x : levels) {
            for (const double env0 : levels) {
                double env = env0, want_env = env0;
                const double got = c.tick(x, env);
                const double want = step_every_branch(c, x, want_env);
                ASSERT_EQ(bits(got), bits(want)) << "amount " << amount << " x " << x << " env " << env0;
                ASSERT_EQ(bits(env), bits(want_env)) << "amount " << amount << " x " << x << " env " << env0;
            }
        }
        // A loud, moving signal: the envelope rises and falls through the threshold.
        double env = 0.0, want_env = 0.0;
        std::uint32_t noise = 7u;
        for (int i = 0; i < 48000; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double x = 1.6 * std::sin(0.013 * i) * std::sin(0.0002 * i) +
                             (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.3;
            ASSERT_EQ(bits(c.tick(x, env)), bits(step_every_branch(c, x, want_env)))
                << "amount " << amount << " sample " << i;
        }
    }
}

TEST(StripCompressor, off_at_zero_and_below) {
    EXPECT_FALSE(Compressor::for_block(0.0, test::rate).on);
    EXPECT_FALSE(Compressor::for_block(-0.3, test::rate).on);
    EXPECT_FALSE(Compressor::for_block(std::nan(""), test::rate).on);
}

struct FilterCase {
    const char* name;
    double mode;
    double freq_hz;
    double want_db;
};

// Cutoff 20 * 1000^0.5 = 632.46 Hz, Q 0.7: each output sits at 20 log10(0.7) there.
const FilterCase model0_filter_cases[] = {
    {"low-pass at its cutoff", 1, 632.4555320336759, -3.0980392},
    {"high-pass at its cutoff", 2, 632.4555320336759, -3.0980392},
    {"band-pass at its centre", 3, 632.4555320336759, -3.0980392},
    {"negative mode is band-pass", -1, 632.4555320336759, -3.0980392},
    {"low-pass passes the lows", 1, 20.0, 0.0},
    {"mode 0 is flat", 0, 632.4555320336759, 0.0},
};

TEST(StripModel0Filter, gains_at_the_cutoff) {
    for (const FilterCase& c : model0_filter_cases) {
        SCOPED_TRACE(c.name);
        params::StripParams p = unity_knobs(0);
        p.filterMode = c.mode;
        // A few blocks first, so the crossfade from the starting mode is over.
        const auto h = impulse_response(p, 16384, 4);
        EXPECT_NEAR(response_db(h, c.freq_hz, test::rate), c.want_db, 0.02);
    }
}

TEST(StripModel0Filter, other_model_indices_have_no_filter) {
    params::StripParams p = unity_knobs(7);
    p.filterMode = 1;
    const auto h = impulse_response(p, 4096, 4);
    EXPECT_NEAR(response_db(h, 5000.0, test::rate), 0.0, 1e-6);
}

// DC into the filter: the low-pass output stands at the DC level and the high-pass output at 0,
// so a crossfade between them shows up directly as the output level.
class ModeCrossfade : public ::testing::Test {
protected:
    static constexpr std::size_t block = 32;
    static constexpr double fade_frames = 0.008 * test::rate;  // 384

    ChannelStrip strip{test::rate};
    params::StripParams knobs = unity_knobs(0);
    std::vector<float> dc = test::constant(block, 0.5f);

    std::vector<float> run(double mode, std::size_t blocks) {
        knobs.filterMode = mode;
        std::vector<float> out;
        for (std::size_t b = 0; b < blocks; ++b) {
            const auto r = render_mono(strip, dc, knobs, {block});
            out.insert(out.end(), r.left.begin(), r.left.end());
        }
        return out;
    }
};

TEST_F(ModeCrossfade, switching_modes_moves_linearly_over_8_ms) {
    run(1, 200);  // settled low-pass
    const auto out = run(2, 15);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double fade = std::min(static_cast<double>(i + 1) / fade_frames, 1.0);
        ASSERT_NEAR(out[i], 0.5 * (1.0 - fade), 1e-4) << "sample " << i;
    }
}

TEST_F(ModeCrossfade, switching_back_early_restarts_from_the_older_mode) {
    run(1, 200);
    run(2, 3);  // a quarter of the fade
    const auto back = run(1, 4);
    // Less than half way: the previous mode stays the low-pass, so the output is the low-pass.
    for (std::size_t i = 0; i < back.size(); ++i) {
        ASSERT_NEAR(back[i], 0.5, 1e-4) << "sample " << i;
    }
}

TEST_F(ModeCrossfade, switching_back_late_fades_from_the_high_pass) {
    run(1, 200);
    run(2, 9);  // three quarters of the fade
    const auto back = run(1, 15);
    for (std::size_t i = 0; i < back.size(); ++i) {
        const double fade = std::min(static_cast<double>(i + 1) / fade_frames, 1.0);
        ASSERT_NEAR(back[i], 0.5 * fade, 1e-4) << "sample " << i;
    }
}

TEST(StripModel1Filter, mode_zero_bypasses_crunch_and_filter) {
    params::StripParams p = unity_knobs(1);
    p.crunch = 1.0;
    ChannelStrip strip(test::rate);
    const auto in = testsupport::noise(4096, 3, 0.9);
    const auto r = render_mono(strip, in, p);
    for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_NEAR(r.left[i], in[i], 1e-6) << "sample " << i;
    }
    ASSERT_FALSE(r.meters.empty());
    for (const auto& [block, m] : r.meters) {
        EXPECT_EQ(m.bite, 0.0);
    }
}

TEST(StripModel1Filter, crunch_reports_its_input_peak) {
    params::StripParams p = unity_knobs(1);
    p.crunch = 1.0;
    p.filterMode = 1;
    p.filterFreq = 1.0;
    ChannelStrip strip(test::rate);
    const auto in = testsupport::sine(13 * 128, 997.0, test::rate, 0.5);
    const auto r = render_mono(strip, in, p);
    ASSERT_EQ(r.meters.size(), 1u);
    // crunch 1: pre gain 10^(10/20).
    EXPECT_NEAR(r.meters[0].second.bite, 0.5 * std::pow(10.0, 0.5), 5e-3);
}

TEST(StripModel1Filter, switching_the_low_pass_on_under_dc_does_not_click) {
    params::StripParams p = unity_knobs(1);
    ChannelStrip strip(test::rate);
    const auto dc = test::constant(128 * 20, 0.5f);
    (void)render_mono(strip, dc, p);
    p.filterMode = 1;
    const auto r = render_mono(strip, dc, p);
    for (std::size_t i = 0; i < r.left.size(); ++i) {
        ASSERT_NEAR(r.left[i], 0.5, 1e-6) << "sample " << i;
    }
}

TEST(StripModel1Filter, modes_that_select_the_same_output) {
    struct Case {
        double a, b;
    };
    // 12 (bits 4 and 8) is the cascaded band-pass alone, like 3; 9 is a low-pass like 1; 10 a
    // high-pass like 2; 5 to 7 are the first stage's band-pass like 4.
    const Case cases[] = {{12, 3}, {9, 1}, {10, 2}, {7, 4}, {5, 4}};
    const auto in = testsupport::noise(4096, 5, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        params::StripParams pa = unity_knobs(1);
        pa.filterMode = c.a;
        pa.filterRes = 0.6;
        params::StripParams pb = pa;
        pb.filterMode = c.b;
        ChannelStrip sa(test::rate), sb(test::rate);
        EXPECT_EQ(render_mono(sa, in, pa).left, render_mono(sb, in, pb).left);
    }
}

TEST(StripModel1Filter, mode_eight_has_no_output) {
    params::StripParams p = unity_knobs(1);
    p.filterMode = 8;
    ChannelStrip strip(test::rate);
    const auto in = testsupport::noise(1024, 6, 0.5);
    for (float v : render_mono(strip, in, p).left) {
        ASSERT_EQ(v, 0.0f);
    }
}

}  // namespace
}  // namespace auralith::strip
