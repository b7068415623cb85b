// The strip frame: knob smoothing, gain laws and ramps, cue tap, meters, output safety, NaN
// recovery, block-size independence and the real-time rule.
#include "strip/strip.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "strip/strip_test_support.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::strip {
namespace {

using test::render;
using test::render_mono;
using test::unity_knobs;

constexpr float fnan = std::numeric_limits<float>::quiet_NaN();

bool all_finite(std::span<const float> v) {
    for (float x : v) {
        if (!std::isfinite(x)) {
            return false;
        }
    }
    return true;
}

TEST(ChannelStrip, model0_at_neutral_settings_is_transparent) {
    ChannelStrip strip(test::rate);
    const auto left = testsupport::noise(48000, 41, 1.0);
    const auto right = testsupport::noise(48000, 42, 0.25);
    const auto r = render(strip, left, right, unity_knobs(0));
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_NEAR(r.left[i], left[i], 1e-6) << "sample " << i;
        ASSERT_NEAR(r.right[i], right[i], 1e-6) << "sample " << i;
        ASSERT_NEAR(r.pre_left[i], left[i], 1e-6) << "sample " << i;
    }
}

TEST(ChannelStrip, model_index_is_truncated) {
    struct Case {
        double model, reference_model, reference_filter_mode;
    };
    // The reference runs the chain the index selects; 7, -1 and huge values run model 0's
    // chain without its filter, which equals model 0 with filter mode 0.
    const Case cases[] = {
        {2.9, 2, 1},    {-0.5, 0, 1}, {std::nan(""), 0, 1}, {4.99, 4, 1},
        {7.0, 0, 0},    {-1.0, 0, 0}, {1e30, 0, 0},         {1.5, 1, 1},
    };
    const auto in = testsupport::noise(2048, 43, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        params::StripParams p = unity_knobs(c.model);
        p.eqMidHi = 0.8;
        p.filterMode = 1;
        p.filterFreq = 0.3;
        p.trim = 0.6;
        p.fader = 0.7;
        params::StripParams ref = p;
        ref.model = c.reference_model;
        ref.filterMode = c.reference_filter_mode;
        ChannelStrip a(test::rate), b(test::rate);
        EXPECT_EQ(render_mono(a, in, p).left, render_mono(b, in, ref).left);
    }
}

TEST(ChannelStrip, smoothing_starts_on_target_and_glides_in_blocks) {
    const auto block = test::constant(128, 0.1f);
    ChannelStrip strip(test::rate);
    params::StripParams p = unity_knobs(0);
    p.eqHi = 0.0;
    (void)render_mono(strip, block, p);
    EXPECT_EQ(strip.smoothed()[Smooth::eqHi], 0.0);  // no glide on the first block

    p.eqHi = 1.0;
    const double c = 1.0 - std::exp(-128.0 / (0.012 * test::rate));
    (void)render_mono(strip, block, p);
    EXPECT_DOUBLE_EQ(strip.smoothed()[Smooth::eqHi], c);
    (void)render_mono(strip, block, p);
    EXPECT_DOUBLE_EQ(strip.smoothed()[Smooth::eqHi], c + (1.0 - c) * c);
    int blocks = 2;
    while (strip.smoothed()[Smooth::eqHi] != 1.0 && blocks < 100) {
        (void)render_mono(strip, block, p);
        ++blocks;
    }
    EXPECT_EQ(strip.smoothed()[Smooth::eqHi], 1.0);  // lands exactly once within 1e-4
    EXPECT_LT(blocks, 60);
}

TEST(ChannelStrip, smoothing_coefficient_comes_from_the_first_block_length) {
    ChannelStrip strip(test::rate);
    params::StripParams p = unity_knobs(0);
    p.color = 0.0;
    (void)render_mono(strip, test::constant(64, 0.1f), p);
    p.color = 1.0;
    (void)render_mono(strip, test::constant(128, 0.1f), p);
    EXPECT_DOUBLE_EQ(strip.smoothed()[Smooth::color], 1.0 - std::exp(-64.0 / (0.012 * test::rate)));
}

TEST(ChannelStrip, sweep_frequency_jumps_while_negative) {
    const auto block = test::constant(128, 0.1f);
    ChannelStrip strip(test::rate);
    params::StripParams p = unity_knobs(1);
    p.pFreq = 0.4;
    (void)render_mono(strip, block, p);
    p.pFreq = -1.0;
    (void)render_mono(strip, block, p);
    EXPECT_EQ(strip.smoothed()[Smooth::pFreq], -1.0);
    p.pFreq = 0.4;
    (void)render_mono(strip, block, p);
    EXPECT_EQ(strip.smoothed()[Smooth::pFreq], 0.4);
}

TEST(ChannelStrip, a_nan_knob_does_not_stick_in_the_smoother) {
    const auto block = test::constant(128, 0.1f);
    ChannelStrip strip(test::rate);
    params::StripParams p = unity_knobs(0);
    (void)render_mono(strip, block, p);
    p.eqLo = std::nan("");
    (void)render_mono(strip, block, p);
    p.eqLo = 0.3;
    (void)render_mono(strip, block, p);
    EXPECT_EQ(strip.smoothed()[Smooth::eqLo], 0.3);
    const auto r = render_mono(strip, block, p);
    EXPECT_TRUE(all_finite(r.left));
}

TEST(ChannelStrip, trim_and_fader_laws_reach_the_output) {
    struct Case {
        const char* name;
        double model, ret, trim, fader;
        double want_gain;
    };
    const Case cases[] = {
        {"model 0 trim at 0.001 is silence", 0, 0, 0.001, 1, 0.0},
        {"model 0 centre unity", 0, 0, 0.5, 1, 1.0},
        {"model 1 centre unity", 1, 0, 0.5, 1, 1.0},
        {"model 2 centre unity", 2, 0, 0.5, 1, 1.0},
        {"model 4 centre unity", 4, 0, 0.5, 1, 1.0},
        {"model 3 channel path -6 dB", 3, 0, 0.5, 1, std::pow(10.0, -6.0 / 20.0)},
        {"model 3 return path unity", 3, 1, 0.5, 1, 1.0},
        {"model 0 top trim", 0, 0, 1.0, 1, std::pow(10.0, 9.0 / 20.0)},
        {"model 1 fader half", 1, 0, 0.5, 0.5, std::pow(10.0, -21.9 / 20.0)},
        {"model 4 fader quarter", 4, 0, 0.5, 0.25, std::pow(10.0, -40.0 / 20.0)},
        {"model 2 fader half", 2, 0, 0.5, 0.5, std::pow(0.5, 1.9)},
    };
    const auto dc = test::constant(256, 0.25f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params::StripParams p = unity_knobs(c.model);
        p.ret = c.ret;
        p.trim = c.trim;
        p.fader = c.fader;
        ChannelStrip strip(test::rate);
        const auto r = render_mono(strip, dc, p);
        EXPECT_NEAR(r.left.back(), 0.25 * c.want_gain, 1e-6);
        EXPECT_NEAR(r.left.front(), 0.25 * c.want_gain, 1e-6);  // the first block does not ramp
    }
}

TEST(ChannelStrip, gains_ramp_across_the_block) {
    ChannelStrip strip(test::rate);
    params::StripParams p = unity_knobs(4);
    const auto dc = test::constant(128, 1.0f);
    (void)render_mono(strip, dc, p);
    p.fader = 0.5;
    const double g = fader_gain(4, 0.5, 0.0);
    const auto r = render_mono(strip, dc, p);
    for (std::size_t i = 0; i < 128; ++i) {
        ASSERT_FLOAT_EQ(r.left[i], static_cast<float>(1.0 + (g - 1.0) * static_cast<double>(i + 1) / 128.0))
            << "sample " << i;
    }
    EXPECT_EQ(r.left.back(), static_cast<float>(g));
    EXPECT_EQ(r.pre_left.back(), 1.0f);  // the cue is taken before the fader
}

TEST(ChannelStrip, meters_every_thirteenth_block_with_the_pre_fader_peak) {
    ChannelStrip strip(test::rate);
    params::StripParams p = unity_knobs(0);
    p.fader = 0.5;
    const auto left = test::constant(128 * 26, 0.3f);
    auto right = test::constant(128 * 26, 0.6f);
    // The second period is quieter: its report must not remember the first.
    std::fill(right.begin() + 128 * 13, right.end(), 0.2f);
    const auto r = render(strip, left, right, p);
    ASSERT_EQ(r.meters.size(), 2u);
    EXPECT_EQ(r.meters[0].first, 12u);
    EXPECT_EQ(r.meters[1].first, 25u);
    EXPECT_NEAR(r.meters[0].second.peak, 0.6, 1e-6);
    EXPECT_NEAR(r.meters[1].second.peak, 0.3, 1e-6);
    EXPECT_DOUBLE_EQ(r.meters[0].second.fade, std::pow(0.5, 1.9));
    EXPECT_EQ(r.meters[0].second.bite, 0.0);
}

TEST(ChannelStrip, meter_cadence_counts_frames_not_blocks) {
    ChannelStrip strip(test::rate);
    // 1600 frames make a period at 48 kHz: 25 blocks of 64 exactly.
    const auto in = test::constant(64 * 50, 0.1f);
    const auto r = render_mono(strip, in, unity_knobs(0), {64});
    ASSERT_EQ(r.meters.size(), 2u);
    EXPECT_EQ(r.meters[0].first, 24u);
    EXPECT_EQ(r.meters[1].first, 49u);
}

TEST(ChannelStrip, cue_tap_crossfades_to_the_trimmed_signal) {
    ChannelStrip strip(test::rate);
    params::StripParams p = unity_knobs(0);
    p.eqMidHi = 1.0;  // makes the pre-fader chain differ from its input
    const auto left = testsupport::noise(1024, 44, 0.5);
    const auto right = testsupport::noise(1024, 45, 0.5);
    (void)render(strip, left, right, p);
    p.cuePre = 1.0;
    const auto r = render(strip, left, right, p);
    const double step = 1.0 / (0.008 * test::rate);
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Both channels start each block from the same stored position.
        const double pos = std::min(static_cast<double>(i + 1) * step, 1.0);
        ASSERT_NEAR(r.pre_left[i], r.left[i] + (left[i] - r.left[i]) * pos, 1e-6) << "sample " << i;
        ASSERT_NEAR(r.pre_right[i], r.right[i] + (right[i] - r.right[i]) * pos, 1e-6) << "sample " << i;
    }
    EXPECT_EQ(r.pre_left.back(), left.back());
}

TEST(ChannelStrip, output_safety_per_model) {
    struct Case {
        const char* name;
        double model, trim;
        double want;
    };
    const double hot = 4.0;
    const Case cases[] = {
        {"model 0 hard limit at 8", 0, 1.0, 8.0},
        {"model 2 hard limit at 8", 2, 1.0, 8.0},
        {"unknown index hard limit at 8", 5, 1.0, 8.0},
        {"model 1 soft clip", 1, 1.0, 2.4 + 1.6 * std::tanh((hot * std::pow(10.0, 0.5) - 2.4) / 1.6)},
        {"model 3 soft clip", 3, 1.0, -1.0},  // only bounded: checked below
        {"model 4 no limit", 4, 1.0, hot * std::pow(10.0, 15.0 / 20.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params::StripParams p = unity_knobs(c.model);
        p.trim = c.trim;
        p.ret = 1.0;
        ChannelStrip strip(test::rate);
        const auto r = render_mono(strip, test::constant(256, static_cast<float>(hot)), p);
        if (c.want < 0.0) {
            EXPECT_LE(r.left.back(), 4.0f);
            EXPECT_GT(r.left.back(), 0.0f);
        } else {
            EXPECT_NEAR(r.left.back(), c.want, 1e-5);
        }
    }
}

TEST(ChannelStrip, nan_input_silences_one_channel_for_one_block) {
    for (double model : {0.0, 1.0, 2.0, 3.0, 4.0, 6.0}) {
        SCOPED_TRACE(model);
        params::StripParams p = unity_knobs(model);
        p.filterMode = 1;  // model 1: the crunch filter runs; model 3: the multi-filter can
        p.crunch = 0.3;
        p.eqIso = 1.0;
        p.eqLo = 0.7;
        p.comp = 0.2;
        ChannelStrip strip(test::rate), control(test::rate);
        const auto clean = testsupport::noise(128, 46, 0.5);
        for (int b = 0; b < 3; ++b) {
            (void)render_mono(strip, clean, p);
            (void)render_mono(control, clean, p);
        }
        auto bad = clean;
        bad[5] = fnan;  // mid-block: the last sample alone would not show it in every model
        const auto r = render(strip, bad, clean, p);
        const auto ref = render_mono(control, clean, p);
        EXPECT_EQ(r.left, std::vector<float>(128, 0.0f));
        EXPECT_EQ(r.pre_left, std::vector<float>(128, 0.0f));
        if (model != 3.0) {  // model 3 clears both channels' own stages
            EXPECT_EQ(r.right, ref.right);
        }
        EXPECT_TRUE(all_finite(r.right));
        const auto next = render_mono(strip, clean, p);
        EXPECT_TRUE(all_finite(next.left));
        EXPECT_TRUE(all_finite(next.right));
        EXPECT_NE(next.left, std::vector<float>(128, 0.0f));
    }
}

TEST(ChannelStrip, nan_stays_visible_through_the_hard_limit) {
    // Model 0 with the equaliser flat and no filter: a NaN in the last sample must still be
    // caught, not turned into +-8 by the limiter.
    ChannelStrip strip(test::rate);
    auto in = test::constant(128, 0.5f);
    in.back() = fnan;
    const auto r = render_mono(strip, in, unity_knobs(0));
    EXPECT_EQ(r.left, std::vector<float>(128, 0.0f));
}

TEST(ChannelStrip, empty_block_changes_nothing) {
    const auto in = testsupport::noise(128 * 14, 47, 0.5);
    params::StripParams p = unity_knobs(1);
    p.filterMode = 1;
    p.eqHi = 0.2;
    ChannelStrip strip(test::rate), control(test::rate);
    params::StripParams other = p;
    other.eqHi = 1.0;
    other.fader = 0.1;
    const StereoIn none_in{};
    const StereoOut none_out{};
    // An empty first block must not fix the smoothing coefficient or the starting gains.
    EXPECT_FALSE(strip.process(&none_in, none_out, &none_out, other).has_value());
    const auto a = render_mono(strip, in, p);
    const auto b = render_mono(control, in, p);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.pre_left, b.pre_left);
    ASSERT_EQ(a.meters.size(), b.meters.size());
    EXPECT_EQ(strip.smoothed().v, control.smoothed().v);
}

TEST(ChannelStrip, absent_input_gives_silence_and_changes_nothing) {
    const auto in = testsupport::noise(128 * 14, 48, 0.5);
    const params::StripParams p = unity_knobs(0);
    ChannelStrip strip(test::rate), control(test::rate);
    (void)render_mono(strip, std::span<const float>(in).first(128), p);
    (void)render_mono(control, std::span<const float>(in).first(128), p);
    std::vector<float> l(128, 1.0f), r(128, 1.0f), pl(128, 1.0f), pr(128, 1.0f);
    const StereoOut post{l, r}, pre{pl, pr};
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(strip.process(nullptr, post, &pre, p).has_value());
    }
    EXPECT_EQ(l, std::vector<float>(128, 0.0f));
    EXPECT_EQ(pr, std::vector<float>(128, 0.0f));
    const auto rest = std::span<const float>(in).subspan(128);
    const auto a = render_mono(strip, rest, p);
    const auto b = render_mono(control, rest, p);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.meters.size(), b.meters.size());
}

TEST(ChannelStrip, slices_of_unequal_length_use_the_common_part) {
    ChannelStrip strip(test::rate);
    const auto in = test::constant(64, 0.5f);
    std::vector<float> l(128, 1.0f), r(128, 1.0f);
    const StereoIn input{in, in};
    (void)strip.process(&input, StereoOut{l, r}, nullptr, unity_knobs(0));
    EXPECT_NEAR(l[63], 0.5f, 1e-6);
    EXPECT_EQ(l[64], 0.0f);
    EXPECT_EQ(r[127], 0.0f);
}

struct SplitCase {
    const char* name;
    void (*set)(params::StripParams&);
};

const SplitCase split_cases[] = {
    {"model 0: compressor, equaliser, filter crossfade, cue crossfade",
     [](params::StripParams& p) {
         p.model = 0;
         p.comp = 0.6;
         p.eqLo = 0.2;
         p.eqMidHi = 0.9;
         p.filterMode = 2;
         p.filterRes = 0.4;
         p.cuePre = 1.0;
     }},
    {"model 1: crunch filter at twice the rate",
     [](params::StripParams& p) {
         p.model = 1;
         p.filterMode = 3;
         p.crunch = 0.7;
         p.filterRes = 0.8;
         p.pFreq = 0.3;
         p.eqMidLo = 0.8;
         p.fader = 0.8;
     }},
    {"model 2: isolator",
     [](params::StripParams& p) {
         p.model = 2;
         p.eqIso = 1.0;
         p.eqLo = 0.1;
         p.eqHi = 0.9;
         p.comp = 0.3;
     }},
    {"model 2: colour effect fading in before the cue tap",
     [](params::StripParams& p) {
         p.model = 2;
         p.colorOn = 1.0;
         p.colorType = 3;
         p.color = 0.8;
         p.colorParam = 0.3;
     }},
    {"model 3: channel path with drive, filters, sculpt and multi-filter",
     [](params::StripParams& p) {
         p.model = 3;
         p.drive = 0.6;
         p.lpf = 0.6;
         p.hpf = 0.3;
         p.sculptGain = 0.2;
         p.filterMode = 1;
         p.mfOn = 1.0;
         p.mfLpf = 0.5;
         p.mfHpf = 0.4;
         p.mfRes = 0.7;
     }},
    {"model 3: return path with low cut",
     [](params::StripParams& p) {
         p.model = 3;
         p.ret = 1.0;
         p.lowCut = 1.0;
         p.trim = 0.9;
     }},
    {"model 7: model 0's chain without its filter, equaliser and compressor",
     [](params::StripParams& p) {
         p.model = 7;
         p.comp = 0.5;
         p.eqLo = 0.7;
         p.eqMidLo = 0.1;
         p.eqHi = 0.2;
         p.cuePre = 1.0;
     }},
    {"model 4: isolator glide and filter fade",
     [](params::StripParams& p) {
         p.model = 4;
         p.eqLo = 0.8;
         p.eqHi = 0.1;
         p.fOn = 1.0;
         p.fType = 0.5;
         p.filterFreq = 0.7;
         p.filterRes = 0.5;
     }},
};

TEST(ChannelStrip, uneven_blocks_give_the_same_output) {
    const auto left = testsupport::noise(85, 49, 0.9);
    const auto right = testsupport::noise(85, 50, 0.6);
    for (const SplitCase& c : split_cases) {
        SCOPED_TRACE(c.name);
        params::StripParams p = unity_knobs(0);
        c.set(p);
        ChannelStrip whole(test::rate), split(test::rate);
        const auto a = render(whole, left, right, p, {85});
        const auto b = render(split, left, right, p, {1, 7, 64, 13});
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.right, b.right);
        EXPECT_EQ(a.pre_left, b.pre_left);
        EXPECT_EQ(a.pre_right, b.pre_right);
    }
}

// The channels share knobs and nothing else: each channel of a stereo run is what a run with
// that channel's signal on both sides gives, bit for bit (the two channels may run side by side).
TEST(ChannelStrip, each_channel_is_its_own_mono_run) {
    const auto left = testsupport::noise(700, 51, 0.9);
    const auto right = testsupport::sine(700, 1300.0, test::rate, 0.7);
    for (const SplitCase& c : split_cases) {
        SCOPED_TRACE(c.name);
        params::StripParams p = unity_knobs(0);
        c.set(p);
        ChannelStrip stereo(test::rate), mono_left(test::rate), mono_right(test::rate);
        const auto s = render(stereo, left, right, p, {128, 60});
        const auto l = render_mono(mono_left, left, p, {128, 60});
        const auto r = render_mono(mono_right, right, p, {128, 60});
        EXPECT_EQ(s.left, l.left);
        EXPECT_EQ(s.pre_left, l.pre_left);
        EXPECT_EQ(s.right, r.right);
        EXPECT_EQ(s.pre_right, r.pre_right);
    }
}

// Channels run side by side give what they give one after the other, also when a NaN on one
// side clears state mid-block (model 3 then runs the right channel again from the cleared state).
TEST(ChannelStrip, paired_channels_match_channels_one_at_a_time) {
    // Long enough for two meter reports, the right side louder in the first and the left in the
    // second (the meters must take both sides); a NaN on each side in turn.
    auto right = testsupport::noise(3400, 54, 0.9);
    auto left = testsupport::noise(3400, 55, 0.3);
    for (std::size_t i = 1700; i < left.size(); ++i) {
        left[i] *= 3.0f;
        right[i] *= 0.3f;
    }
    left[300] = fnan;
    right[2100] = fnan;
    for (const SplitCase& c : split_cases) {
        for (const double comp : {0.0, 0.4}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(comp);
            params::StripParams p = unity_knobs(0);
            c.set(p);
            if (comp > 0.0) {
                p.comp = comp;
            }
            ChannelStrip paired(test::rate), single(test::rate);
            single.set_pairing(false);
            const auto a = render(paired, left, right, p, {128, 60, 128, 1});
            const auto b = render(single, left, right, p, {128, 60, 128, 1});
            EXPECT_EQ(a.left, b.left);
            EXPECT_EQ(a.right, b.right);
            EXPECT_EQ(a.pre_left, b.pre_left);
            EXPECT_EQ(a.pre_right, b.pre_right);
            ASSERT_EQ(a.meters.size(), 2u);
            ASSERT_EQ(b.meters.size(), 2u);
            for (std::size_t k = 0; k < a.meters.size(); ++k) {
                EXPECT_EQ(a.meters[k].first, b.meters[k].first);
                EXPECT_EQ(a.meters[k].second.peak, b.meters[k].second.peak);
                EXPECT_EQ(a.meters[k].second.bite, b.meters[k].second.bite);
            }
        }
    }
}

// An input may be an output of the other channel: the left channel is written first and the
// right one reads what it wrote.
TEST(ChannelStrip, right_input_may_be_the_left_output) {
    const auto left = testsupport::noise(128, 52, 0.8);
    const auto right = testsupport::noise(128, 53, 0.5);
    for (const SplitCase& c : split_cases) {
        SCOPED_TRACE(c.name);
        params::StripParams p = unity_knobs(0);
        c.set(p);
        ChannelStrip apart(test::rate), shared(test::rate);
        std::vector<float> out_l(128), out_r(128), pre_l(128), pre_r(128);
        const StereoIn in{left, right};
        const StereoOut post{out_l, out_r}, pre{pre_l, pre_r};
        (void)apart.process(&in, post, &pre, p);
        // Reference: the right channel fed with the left output.
        const std::vector<float> want_left = out_l, want_pre_left = pre_l;
        const StereoIn fed{left, want_left};
        (void)ChannelStrip(test::rate).process(&fed, post, &pre, p);
        const std::vector<float> want_right = out_r;

        std::vector<float> io_l = right, io_r(128), io_pre_l(128), io_pre_r(128);
        const StereoIn crossed{left, io_l};
        const StereoOut crossed_post{io_l, io_r}, crossed_pre{io_pre_l, io_pre_r};
        (void)shared.process(&crossed, crossed_post, &crossed_pre, p);
        EXPECT_EQ(io_l, want_left);
        EXPECT_EQ(io_pre_l, want_pre_left);
        EXPECT_EQ(io_r, want_right);
    }
}

// A strip that ran loud noise and one that ran silence, both reset, give the same outputs and
// meters from then on in every model: whatever the signal left (filters, envelopes, the colour
// effects' tails, the meter's peaks) is gone, and what the knobs set is alike in both. Without
// the reset the noise still sounds.
TEST(ChannelStrip, reset_forgets_the_signal_in_every_model) {
    struct Case {
        const char* name;
        params::StripParams knobs;
    };
    const auto with = [](double model, auto&& set) {
        params::StripParams p = unity_knobs(model);
        set(p);
        return p;
    };
    const Case cases[] = {
        {"model 0 filter and compressor", with(0, [](auto& p) { p.filterMode = 1; p.filterRes = 0.6; p.comp = 0.8; p.eqLo = 0.8; })},
        {"model 1 crunch", with(1, [](auto& p) { p.filterMode = 1; p.crunch = 0.7; p.comp = 0.5; p.eqHi = 0.2; })},
        {"model 2 echo colour", with(2, [](auto& p) { p.colorType = 1; p.color = 0.8; p.eqHi = 0.8; })},
        {"model 2 isolator", with(2, [](auto& p) { p.eqIso = 1; p.eqLo = 0.2; p.eqHi = 0.9; })},
        {"model 3", with(3, [](auto& p) { p.drive = 0.7; p.lpf = 0.6; p.mfOn = 1; p.lowCut = 1; })},
        {"model 4 filter", with(4, [](auto& p) { p.fOn = 1; p.fType = 0.3; p.eqLo = 0.2; })},
    };
    const auto loud = testsupport::noise(128 * 40, 71, 0.9);
    const auto quiet = test::constant(loud.size(), 0.0f);
    const auto after = testsupport::noise(128 * 40, 72, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelStrip driven(test::rate), rested(test::rate), kept(test::rate);
        (void)render_mono(driven, loud, c.knobs);
        (void)render_mono(kept, loud, c.knobs);
        (void)render_mono(rested, quiet, c.knobs);
        driven.reset();
        rested.reset();
        const auto a = render(driven, after, loud, c.knobs);
        const auto b = render(rested, after, loud, c.knobs);
        const auto k = render(kept, after, loud, c.knobs);
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.right, b.right);
        EXPECT_EQ(a.pre_left, b.pre_left);
        EXPECT_EQ(a.pre_right, b.pre_right);
        ASSERT_EQ(a.meters.size(), b.meters.size());
        for (std::size_t m = 0; m < a.meters.size(); ++m) {
            EXPECT_EQ(a.meters[m].first, b.meters[m].first);
            EXPECT_EQ(a.meters[m].second.peak, b.meters[m].second.peak);
            EXPECT_EQ(a.meters[m].second.bite, b.meters[m].second.bite);
            EXPECT_EQ(a.meters[m].second.fade, b.meters[m].second.fade);
        }
        EXPECT_NE(a.left, k.left);
    }
}

TEST(ChannelStrip, process_and_reset_never_allocate) {
    ChannelStrip strip(test::rate);
    const auto left = testsupport::noise(128, 51, 0.9);
    auto bad = left;
    bad[3] = fnan;
    std::vector<float> l(128), r(128), pl(128), pr(128);
    const StereoIn in{left, left};
    const StereoIn bad_in{bad, left};
    const StereoOut post{l, r}, pre{pl, pr};
    std::vector<params::StripParams> knobs;
    for (const SplitCase& c : split_cases) {
        params::StripParams p = unity_knobs(0);
        c.set(p);
        knobs.push_back(p);
    }
    knobs.push_back(unity_knobs(9));
    testsupport::AllocGuard guard;
    // Every model's first block (where model 3 and 4 states are brought up), switches between
    // them, NaN recovery, absent input and a reset between rounds.
    for (int round = 0; round < 2; ++round) {
        strip.reset();
        for (const params::StripParams& p : knobs) {
            for (int b = 0; b < 3; ++b) {
                (void)strip.process(&in, post, &pre, p);
            }
            (void)strip.process(&bad_in, post, &pre, p);
            (void)strip.process(&in, post, nullptr, p);
            (void)strip.process(nullptr, post, &pre, p);
        }
    }
    EXPECT_EQ(guard.allocations(), 0u);
}

// --- Idle strips -------------------------------------------------------------------------------

// A performance in segments: each segment is a signal and the knobs it plays with.
enum class Sig { tone, silence, negative_zeros, late_click };
struct Segment {
    Sig sig;
    std::size_t blocks;
    params::StripParams knobs;
};

std::vector<float> segment_signal(Sig sig, std::size_t frames, std::size_t offset) {
    std::vector<float> v(frames, 0.0f);
    for (std::size_t i = 0; i < frames; ++i) {
        switch (sig) {
        case Sig::tone:
            v[i] = static_cast<float>(0.6 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(offset + i) / test::rate));
            break;
        case Sig::silence: break;
        case Sig::negative_zeros: v[i] = -0.0f; break;
        case Sig::late_click: v[i] = i == 37 ? 1e-30f : 0.0f; break;  // the first non-zero sample mid-block
        }
    }
    return v;
}

// Runs the segments through a strip that may skip idle blocks and through one that never
// does; every block's outputs must match bit for bit, and so must every meter report.
std::uint64_t expect_skipping_is_invisible(const std::vector<Segment>& script, bool with_pre = true) {
    ChannelStrip skipping(test::rate), running(test::rate);
    running.set_idle_skip(false);
    constexpr std::size_t n = 128;
    std::vector<float> out[2][4];
    for (auto& o : out) {
        for (auto& plane : o) {
            plane.assign(n, 0.0f);
        }
    }
    std::size_t offset = 0, block = 0;
    for (const Segment& seg : script) {
        for (std::size_t k = 0; k < seg.blocks; ++k, ++block, offset += n) {
            const auto left = segment_signal(seg.sig, n, offset);
            const auto right = segment_signal(seg.sig, n, offset + 11);
            const StereoIn in{left, right};
            std::optional<StripMeter> meters[2];
            ChannelStrip* strips[2] = {&skipping, &running};
            for (int s = 0; s < 2; ++s) {
                const StereoOut post{out[s][0], out[s][1]};
                const StereoOut pre{out[s][2], out[s][3]};
                meters[s] = strips[s]->process(&in, post, with_pre ? &pre : nullptr, seg.knobs);
            }
            for (int plane = 0; plane < 4; ++plane) {
                const std::size_t at = testsupport::first_bit_difference(out[0][plane], out[1][plane]);
                if (at != static_cast<std::size_t>(-1)) {
                    ADD_FAILURE() << "block " << block << " plane " << plane << " sample " << at << ": "
                                  << out[0][plane][at] << " vs " << out[1][plane][at];
                    return skipping.skipped_blocks();
                }
            }
            EXPECT_EQ(meters[0].has_value(), meters[1].has_value()) << "block " << block;
            if (meters[0] && meters[1]) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(meters[0]->peak), std::bit_cast<std::uint64_t>(meters[1]->peak))
                    << "block " << block;
                EXPECT_EQ(meters[0]->fade, meters[1]->fade) << "block " << block;
                EXPECT_EQ(meters[0]->bite, meters[1]->bite) << "block " << block;
            }
        }
    }
    EXPECT_EQ(running.skipped_blocks(), 0u);
    return skipping.skipped_blocks();
}

TEST(ChannelStripIdle, skipped_blocks_equal_running_them_bit_for_bit) {
    struct Case {
        const char* name;
        double model;
        bool colour;  // a model-2 block first brings the colour section in
        // Blocks the strip should skip. A compressor envelope decaying in double precision takes
        // far longer than this run to reach an exact fixed point, so with the compressor on these
        // strips sleep only while fresh (the test below sleeps again after a tone); model 2
        // brings the colour section in, and the colour section keeps the strip awake.
        std::uint64_t min_skipped, max_skipped;
    };
    constexpr std::uint64_t any = ~std::uint64_t{0};
    const Case cases[] = {
        {"model 0", 0, false, 1, any}, {"model 1", 1, false, 1, any},        {"model 2", 2, false, 0, 0},
        {"model 3", 3, false, 1, any},    {"model 4", 4, false, 0, any},        {"model 0, colour", 0, true, 0, 0},
        {"model 2, colour", 2, true, 0, 0}, {"model 3, colour", 3, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params::StripParams k = unity_knobs(c.model);
        // Knobs that give every stage state to settle: compressor, eq boosts, filter, crunch.
        k.comp = 0.7;
        k.eqLo = 0.8;
        k.eqHi = 0.3;
        k.filterMode = 1;
        k.filterFreq = 0.4;
        k.filterRes = 0.3;
        k.crunch = 0.5;
        k.fader = 0.8;
        if (!c.colour) {
            k.colorOn = 0.0;
        } else {
            k.colorType = 1;
        }
        params::StripParams colour_start = k;
        colour_start.model = 2;
        params::StripParams moved = k;  // a knob turned while silent: the smoother glides
        moved.eqLo = 0.2;
        moved.trim = 0.7;
        params::StripParams mode_change = moved;  // filter mode crossfade during silence
        mode_change.filterMode = 2;
        params::StripParams cue_pre = mode_change;  // cue crossfade during silence
        cue_pre.cuePre = 1.0;

        std::vector<Segment> script;
        if (c.colour) {
            script.push_back({Sig::tone, 3, colour_start});
        }
        script.insert(script.end(), {
            {Sig::silence, 40, k},             // fresh
            {Sig::tone, 30, k},                // a tone, then silence through its tail and settled
            {Sig::silence, 400, k},
            {Sig::late_click, 1, k},           // wakes on the first non-zero sample
            {Sig::silence, 300, k},
            {Sig::negative_zeros, 20, k},      // -0 is not the silence the skip copies
            {Sig::silence, 200, moved},        // a ramp starting in silence
            {Sig::silence, 200, mode_change},
            {Sig::silence, 200, cue_pre},
            {Sig::tone, 20, cue_pre},
            {Sig::silence, 400, cue_pre},
        });
        const std::uint64_t skipped = expect_skipping_is_invisible(script);
        EXPECT_GE(skipped, c.min_skipped);
        EXPECT_LE(skipped, c.max_skipped);
    }
}

TEST(ChannelStripIdle, skipping_without_a_cue_output_matches_too) {
    params::StripParams k = unity_knobs(0);
    k.fader = 0.0;  // the mixer's defaults: fader down, and the strip still meters its input
    const std::uint64_t skipped = expect_skipping_is_invisible(
        {{Sig::silence, 50, k}, {Sig::tone, 40, k}, {Sig::silence, 400, k}, {Sig::late_click, 1, k}}, false);
    EXPECT_GT(skipped, 300u);
}

TEST(ChannelStripIdle, watching_and_skipping_allocate_nothing) {
    ChannelStrip strip(test::rate);
    const std::vector<float> silence(128, 0.0f);
    const auto tone = testsupport::noise(128, 52, 0.5);
    std::vector<float> l(128), r(128), pl(128), pr(128);
    const StereoIn quiet{silence, silence};
    const StereoIn loud{tone, tone};
    const StereoOut post{l, r}, pre{pl, pr};
    const params::StripParams p = unity_knobs(0);
    testsupport::AllocGuard guard;
    for (int round = 0; round < 3; ++round) {
        (void)strip.process(&loud, post, &pre, p);
        for (int b = 0; b < 200; ++b) {
            (void)strip.process(&quiet, post, &pre, p);
        }
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_GT(strip.skipped_blocks(), 0u);
}

}  // namespace
}  // namespace auralith::strip
