// The colour section inside the strip: when it exists, where its effects sit in each model, and
// how the frame clears it.
#include "strip/colour_section.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "strip/strip.h"
#include "strip/strip_test_support.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::strip {
namespace {

using test::render_mono;
using test::unity_knobs;

params::StripParams coloured(double type, double amount) {
    params::StripParams p = unity_knobs(2);
    p.colorOn = 1.0;
    p.colorType = type;
    p.color = amount;
    return p;
}

using testsupport::peak;

TEST(StripColour, section_comes_with_the_first_model2_block_and_stays) {
    ChannelStrip strip(test::rate);
    const auto block = testsupport::noise(128, 61, 0.3);
    (void)render_mono(strip, block, coloured(2, 0.8));  // the same knobs, but model 0
    params::StripParams m0 = coloured(2, 0.8);
    m0.model = 0;
    ChannelStrip other(test::rate);
    (void)render_mono(other, block, m0);
    EXPECT_FALSE(other.colour().present());
    EXPECT_TRUE(strip.colour().present());
    (void)render_mono(strip, block, unity_knobs(0));
    EXPECT_TRUE(strip.colour().present());
}

TEST(StripColour, knob_at_centre_keeps_the_effect_closed) {
    const auto in = testsupport::noise(128 * 8, 62, 0.3);
    ChannelStrip plain(test::rate), centred(test::rate), turned(test::rate);
    const auto a = render_mono(plain, in, coloured(-1, 0.5));
    const auto b = render_mono(centred, in, coloured(2, 0.5));
    const auto c = render_mono(turned, in, coloured(2, 0.8));
    EXPECT_EQ(a.left, b.left);
    EXPECT_NE(a.left, c.left);
    // The crusher sits before the cue tap in model 2: the pre output carries it too.
    EXPECT_NE(a.pre_left, c.pre_left);
}

TEST(StripColour, echo_tail_rings_on_after_leaving_model2) {
    const auto burst = testsupport::noise(128 * 100, 63, 0.5);  // long enough for the echo to sound
    const auto silence = test::constant(128 * 80, 0.0f);  // longer than the longest echo time
    ChannelStrip strip(test::rate);
    (void)render_mono(strip, burst, coloured(1, 0.8));
    const auto tail = render_mono(strip, silence, unity_knobs(0));
    EXPECT_GT(peak(tail.left), 1e-3);
    // The echo sits after the fader: the cue tap before it hears only the equaliser's last
    // ringing.
    EXPECT_LT(peak(tail.pre_left), 1e-9);

    ChannelStrip control(test::rate);
    (void)render_mono(control, burst, coloured(-1, 0.8));
    EXPECT_LT(peak(render_mono(control, silence, unity_knobs(0)).left), 1e-9);
}

TEST(StripColour, nan_and_model4_clear_the_section) {
    const auto burst = testsupport::noise(128 * 100, 64, 0.5);
    const auto silence = test::constant(128 * 80, 0.0f);  // longer than the longest echo time
    {
        ChannelStrip strip(test::rate);
        (void)render_mono(strip, burst, coloured(1, 0.8));
        (void)render_mono(strip, test::constant(128, 0.0f), unity_knobs(4));
        EXPECT_LT(peak(render_mono(strip, silence, unity_knobs(0)).left), 1e-9);
    }
    {
        ChannelStrip strip(test::rate);
        (void)render_mono(strip, burst, coloured(1, 0.8));
        auto bad = test::constant(128, 0.0f);
        bad[7] = std::numeric_limits<float>::quiet_NaN();
        (void)render_mono(strip, bad, coloured(1, 0.8));
        EXPECT_LT(peak(render_mono(strip, silence, unity_knobs(0)).left), 1e-9);
    }
}

TEST(StripColour, every_type_and_switch_runs_without_allocating) {
    ChannelStrip strip(test::rate);
    const auto left = testsupport::noise(128, 65, 0.5);
    std::vector<float> l(128), r(128), pl(128), pr(128);
    const StereoIn in{left, left};
    const StereoOut post{l, r}, pre{pl, pr};
    testsupport::AllocGuard guard;
    for (int round = 0; round < 2; ++round) {
        for (double type : {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, -1.0}) {
            for (double amount : {0.2, 0.5, 0.9}) {
                (void)strip.process(&in, post, &pre, coloured(type, amount));
                (void)strip.process(&in, post, &pre, coloured(type, amount));
            }
        }
        for (double model : {0.0, 1.0, 3.0, 4.0}) {
            (void)strip.process(&in, post, &pre, unity_knobs(model));
        }
    }
    EXPECT_EQ(guard.allocations(), 0u);
}

}  // namespace
}  // namespace auralith::strip
