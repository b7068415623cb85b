// Model 3's chain: return path, channel path (drive, two-pole filters, sculpt) and the
// multi-filter after the fader.
#include "strip/model3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "strip/strip_test_support.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::strip {
namespace {

using test::render_mono;
using test::unity_knobs;

using testsupport::peak;

// Each case uses a fresh strip. In the hot case the 2.0 sine must peak just under 0.97, which pins
// down the soft clip's ceiling.
TEST(StripModel3, return_path_passes_moderate_levels_and_clips_hot_ones) {
    params::StripParams p = unity_knobs(3);
    p.ret = 1.0;  // trim centre is 0 dB on the return path
    {
        ChannelStrip strip(test::rate);
        const auto in = testsupport::sine(4800, 440.0, test::rate, 0.5);
        const auto out = render_mono(strip, in, p);
        for (std::size_t i = 0; i < in.size(); ++i) {
            ASSERT_NEAR(out.left[i], in[i], 1e-7) << "sample " << i;
        }
    }
    {
        ChannelStrip strip(test::rate);
        const auto in = testsupport::sine(4800, 440.0, test::rate, 2.0);
        const auto out = render_mono(strip, in, p);
        EXPECT_LE(peak(out.left), 0.9700001);
        EXPECT_GT(peak(out.left), 0.969);
    }
}

// A constant 0.5 is pure DC. After 4800 samples the low cut must have pulled the output below
// 1e-4.
TEST(StripModel3, return_path_low_cut_removes_dc) {
    params::StripParams p = unity_knobs(3);
    p.ret = 1.0;
    p.lowCut = 1.0;
    ChannelStrip strip(test::rate);
    const auto out = render_mono(strip, test::constant(4800, 0.5f), p);
    EXPECT_LT(std::fabs(out.left.back()), 1e-4);
}

// The expected gain is 10^(-6/20), about 0.501. Any other change to the default channel path
// breaks the 1e-7 match on every sample.
TEST(StripModel3, channel_path_at_defaults_is_6_db_down_and_otherwise_unchanged) {
    const params::StripParams p = unity_knobs(3);
    ChannelStrip strip(test::rate);
    const auto in = testsupport::noise(4096, 21, 0.9);
    const auto out = render_mono(strip, in, p);
    const double g = std::pow(10.0, -6.0 / 20.0);
    for (std::size_t i = 0; i < in.size(); ++i) {
        ASSERT_NEAR(out.left[i], in[i] * g, 1e-7) << "sample " << i;
    }
}

// The first render primes the strip with the tone at unchanged knobs. Only the second render
// changes `lpf`, so its ramp starts from 0.
TEST(StripModel3, low_pass_fades_in_over_10_ms) {
    params::StripParams p = unity_knobs(3);
    ChannelStrip strip(test::rate);
    const auto hf = testsupport::sine(128 * 40, 15000.0, test::rate, 0.5);
    (void)render_mono(strip, hf, p);
    p.lpf = 0.5;  // ~3.5 kHz once the knob has glided there, far below the tone
    const auto out = render_mono(strip, hf, p);
    const double g = std::pow(10.0, -6.0 / 20.0);
    // The ramp starts at 0: the first samples are still almost dry...
    for (std::size_t i = 0; i < 8; ++i) {
        ASSERT_NEAR(out.left[i], hf[i] * g, 0.02) << "sample " << i;
    }
    // ...and a few blocks later the tone is gone.
    EXPECT_LT(peak(out.left, 128 * 8), 0.1 * 0.5 * g);
}

// The same knobs serve both strips, with only `filterMode` changed. In mode 0 the output must be
// the exact trimmed input. In mode 1 the 8 kHz tone must be under 0.02 after 2400 samples.
TEST(StripModel3, multi_filter_needs_filter_mode_one) {
    params::StripParams p = unity_knobs(3);
    p.mfOn = 1.0;
    p.mfLpf = 0.1;  // ~725 Hz
    const auto in = testsupport::sine(4800, 8000.0, test::rate, 0.5);
    {
        ChannelStrip strip(test::rate);
        p.filterMode = 0;
        const auto out = render_mono(strip, in, p);
        const double g = std::pow(10.0, -6.0 / 20.0);
        for (std::size_t i = 0; i < in.size(); ++i) {
            ASSERT_NEAR(out.left[i], in[i] * g, 1e-7) << "sample " << i;
        }
    }
    {
        ChannelStrip strip(test::rate);
        p.filterMode = 1;
        const auto out = render_mono(strip, in, p);
        EXPECT_LT(peak(out.left, 2400), 0.02);
    }
}

// At drive 1 the expected bite is 0.5 * 0.501 * 10^(14/20), about 1.256: the trimmed sine after a
// +14 dB pre-gain. Drive 0.002 must still report 0.
TEST(StripModel3, drive_reports_its_input_peak_only_when_on) {
    const auto in = testsupport::sine(13 * 128, 997.0, test::rate, 0.5);
    const double trimmed = 0.5 * std::pow(10.0, -6.0 / 20.0);
    struct Case {
        double drive;
        double want_bite;
    };
    const Case cases[] = {{0.0, 0.0}, {0.002, 0.0}, {1.0, trimmed * std::pow(10.0, 14.0 / 20.0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        params::StripParams p = unity_knobs(3);
        p.drive = c.drive;
        ChannelStrip strip(test::rate);
        const auto r = render_mono(strip, in, p);
        ASSERT_EQ(r.meters.size(), 1u);
        EXPECT_NEAR(r.meters[0].second.bite, c.want_bite, 5e-3);
    }
}

TEST(StripModel3, drive_saturates_like_tanh) {
    params::StripParams p = unity_knobs(3);
    p.drive = 1.0;
    ChannelStrip strip(test::rate);
    // Slow, loud input: the anti-aliased saturator follows tanh of the scaled input closely.
    const auto in = testsupport::sine(4800, 50.0, test::rate, 1.0);
    const auto out = render_mono(strip, in, p);
    const double trimmed = std::pow(10.0, -6.0 / 20.0);
    const double pre = std::pow(10.0, 14.0 / 20.0);
    const double post = std::pow(10.0, -14.0 / 20.0) * std::pow(10.0, 6.0 / 20.0);
    // trimmed * pre is about 2.512, and its tanh is about 0.987. `post` takes off the 14 dB boost
    // and adds back the 6 dB trim, which is -8 dB or about 0.398, so the expected peak is about
    // 0.393.
    EXPECT_NEAR(peak(out.left), std::tanh(trimmed * pre) * post, 2e-3);
}

// A model 0 block must not create the model 3 parts; a model 3 block must.
TEST(StripModel3, parts_are_made_on_first_use) {
    ChannelStrip strip(test::rate);
    EXPECT_FALSE(strip.has_model3());
    (void)render_mono(strip, test::constant(128, 0.1f), unity_knobs(0));
    EXPECT_FALSE(strip.has_model3());
    (void)render_mono(strip, test::constant(128, 0.1f), unity_knobs(3));
    EXPECT_TRUE(strip.has_model3());
}

}  // namespace
}  // namespace auralith::strip
