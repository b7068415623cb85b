// Model 4's chain: crossover isolator with gliding band gains, and the filter that fades between
// kinds.
#include "strip/model4.h"

#include <gtest/gtest.h>

#include <cmath>

#include "strip/strip_test_support.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::strip {
namespace {

using test::render_mono;
using testsupport::response_db;
using test::unity_knobs;

// The inputs differ per side, and one exceeds full scale. `EXPECT_EQ` demands bit-identical
// outputs, both after the chain and at the pre taps.
TEST(StripModel4, unity_is_exactly_transparent) {
    ChannelStrip strip(test::rate);
    const auto left = testsupport::noise(4096, 31, 1.5);
    const auto right = testsupport::noise(4096, 32, 0.7);
    const auto r = test::render(strip, left, right, unity_knobs(4));
    EXPECT_EQ(r.left, left);
    EXPECT_EQ(r.right, right);
    EXPECT_EQ(r.pre_left, left);
    EXPECT_EQ(r.pre_right, right);
}

// A centred-off knob makes target amount 1, while `band_target` gives only about 1.2e-6 dB of
// gain. The response therefore shows the crossover's band sum itself, which must be flat within
// 0.01 dB.
TEST(StripModel4, crossover_bands_sum_flat) {
    params::StripParams p = unity_knobs(4);
    p.eqLo = 0.5000001;  // engages the isolator with every band gain a hair from 1
    // 100 blocks let the isolator amount settle at 1 before the impulse.
    const auto h = test::impulse_response(p, 16384, 100);
    for (double f : {30.0, 50.0, 100.0, 150.0, 300.0, 1000.0, 3000.0, 6000.0, 10000.0, 15000.0, 20000.0}) {
        SCOPED_TRACE(f);
        EXPECT_NEAR(response_db(h, f, test::rate), 0.0, 0.01);
    }
}

// Knob 0 makes `band_target` return 0, muting the low band entirely.
TEST(StripModel4, low_band_off_removes_the_lows) {
    params::StripParams p = unity_knobs(4);
    p.eqLo = 0.0;
    const auto h = test::impulse_response(p, 16384, 100);
    EXPECT_LT(response_db(h, 30.0, test::rate), -25.0);
    EXPECT_NEAR(response_db(h, 1000.0, test::rate), 0.0, 0.5);
}

// With every knob centred and amount 0, `isolator_active` is false, so not even one glide step
// runs. After `eqHi` moves, amount follows a one-pole toward 1: after b blocks of 128 it is 1 - (1
// - c)^(128 * b).
TEST(StripModel4, isolator_fades_in_when_a_band_knob_moves) {
    ChannelStrip strip(test::rate);
    params::StripParams p = unity_knobs(4);
    const auto block = testsupport::noise(128, 33, 0.5);
    (void)render_mono(strip, block, p);
    EXPECT_EQ(strip.model4_parts().amount[0], 0.0);  // skipped: no glide at all
    p.eqHi = 0.6;
    const double c = strip.model4_parts().coef_slow;
    for (int b = 1; b <= 4; ++b) {
        (void)render_mono(strip, block, p);
        SCOPED_TRACE(b);
        EXPECT_NEAR(strip.model4_parts().amount[0], 1.0 - std::pow(1.0 - c, 128.0 * b), 1e-9);
        EXPECT_EQ(strip.model4_parts().amount[1], strip.model4_parts().amount[0]);
    }
}

// `fType` 0.5 selects the bipolar mode and `fOn` 1 switches the filter on. Each `run` renders
// fresh 128-sample blocks of the same noise.
class Model4Filter : public ::testing::Test {
protected:
    ChannelStrip strip{test::rate};
    params::StripParams knobs = unity_knobs(4);
    std::vector<float> block = testsupport::noise(128, 34, 0.3);

    Model4Filter() {
        knobs.fOn = 1.0;
        knobs.fType = 0.5;
    }
    const McParts& parts() const { return strip.model4_parts(); }
    void run(std::size_t blocks) {
        for (std::size_t b = 0; b < blocks; ++b) {
            (void)render_mono(strip, block, knobs);
        }
    }
};

// 0.3 lies below 0.45, so the low-pass is chosen at about 1.86 kHz. Sixty blocks let the knob
// glide and the fade finish.
TEST_F(Model4Filter, bipolar_knob_fades_low_pass_out_and_high_pass_in) {
    knobs.filterFreq = 0.3;
    run(60);
    EXPECT_EQ(parts().filter_kind[0], FilterKind::low_pass);
    EXPECT_EQ(parts().filter_pos[0], 1.0);
    EXPECT_DOUBLE_EQ(parts().low_a[0].cut, 20.0 * std::pow(900.0, 0.3 / 0.45));

    // Centre: the low-pass fades out at the cutoff it had, then no filter sounds.
    knobs.filterFreq = 0.5;
    double held_cut = -1.0;
    int fading_blocks = 0;
    for (int b = 0; b < 60; ++b) {
        run(1);
        if (parts().filter_kind[0] == FilterKind::low_pass && parts().filter_pos[0] < 1.0 &&
            parts().filter_pos[0] > 0.0) {
            if (held_cut < 0.0) {
                held_cut = parts().low_a[0].cut;
            }
            EXPECT_EQ(parts().low_a[0].cut, held_cut);
            ++fading_blocks;
        }
    }
    // The fade takes 480 samples, and 480 / 128 = 3.75 blocks. Depending on where the fade begins,
    // three or four block ends fall strictly inside it.
    EXPECT_GE(fading_blocks, 3);  // 480 samples: parts of four blocks
    EXPECT_LE(fading_blocks, 4);
    EXPECT_EQ(parts().filter_pos[0], 0.0);

    knobs.filterFreq = 0.8;
    run(60);
    EXPECT_EQ(parts().filter_kind[0], FilterKind::high_pass);
    EXPECT_EQ(parts().filter_pos[0], 1.0);
    // 0.8 maps to 35 * 571.43^(0.25 / 0.45), about 1.19 kHz.
    EXPECT_DOUBLE_EQ(parts().high_a[0].cut, 35.0 * std::pow(571.4285714285714, 0.25 / 0.45));
}

TEST_F(Model4Filter, switching_off_fades_out_over_10_ms) {
    knobs.filterFreq = 0.2;
    run(20);
    ASSERT_EQ(parts().filter_pos[0], 1.0);
    knobs.fOn = 0.0;
    run(1);
    // After one block of 128 samples at a step of 1/480, the position is about 0.733. Three more
    // blocks take 384 more samples, past 480, so it clamps at 0.
    EXPECT_NEAR(parts().filter_pos[0], 1.0 - 128.0 / 480.0, 1e-12);
    run(3);
    EXPECT_EQ(parts().filter_pos[0], 0.0);
    // No filter now: the chain is transparent again.
    const auto r = render_mono(strip, block, knobs);
    EXPECT_EQ(r.left, block);
}

// The control strip shows that model 1 at these settings leaves a tail above 1e-6. The second
// strip passes one silent model 4 block between the same loud input and the silence, and its
// output must then be exactly 0.
TEST(StripModel4, entering_clears_the_other_models_states) {
    const auto loud = testsupport::noise(128 * 20, 35, 0.8);
    const auto silence = test::constant(256, 0.0f);
    params::StripParams m1 = unity_knobs(1);
    m1.filterMode = 1;
    m1.crunch = 0.5;
    m1.eqLo = 0.9;
    m1.filterRes = 1.0;

    // Without a model 4 block in between, model 1 rings on after the signal stops.
    ChannelStrip control(test::rate);
    (void)render_mono(control, loud, m1);
    const auto tail = render_mono(control, silence, m1);
    double tail_peak = 0.0;
    for (float v : tail.left) {
        tail_peak = std::max(tail_peak, static_cast<double>(std::fabs(v)));
    }
    ASSERT_GT(tail_peak, 1e-6);

    ChannelStrip strip(test::rate);
    (void)render_mono(strip, loud, m1);
    (void)render_mono(strip, test::constant(128, 0.0f), unity_knobs(4));
    const auto back = render_mono(strip, silence, m1);
    for (float v : back.left) {
        ASSERT_EQ(v, 0.0f);
    }
}

}  // namespace
}  // namespace auralith::strip
