#include <gtest/gtest.h>

#include <cmath>

#include "dsp/dsp.h"
#include "pedals/delay/machine_test_kit.h"
#include "testsupport/measures.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t digital = 2;

// 1 - exp(-2*pi*20/48000): the DC blocker's coefficient; a repeat loses (1 - c) through it.
const double dc_pass = std::exp(-2.0 * 3.141592653589793 * 20.0 / 48000.0);

TEST(Digital, clean_echo_then_clipped_repeats) {
    core::MachineParams p = standard(digital);
    p.repeats = 0.5;
    const auto out = run_fresh(digital, p, testsupport::both(testsupport::impulse(30000, 0, 0.5f)));
    EXPECT_EQ(out.left[12000], 0.5f);
    EXPECT_NEAR(out.left[24000], 0.2729459, 1e-7);
    EXPECT_EQ(out.left, out.right);
    for (std::size_t i : {11999u, 12001u, 23999u}) EXPECT_EQ(out.left[i], 0.0f) << i;

    // A small signal passes the clip almost linearly: each repeat is 1.12 * r * (1 - c).
    const auto small = run_fresh(digital, p, testsupport::both(testsupport::impulse(40000, 0, 1e-4f)));
    EXPECT_NEAR(small.left[24000] / small.left[12000], 0.55853, 1e-5);
    EXPECT_NEAR(small.left[36000] / small.left[24000], 0.55853, 1e-5);
    EXPECT_NEAR(1.12 * 0.5 * dc_pass, 0.55853, 1e-5);
}

// The low cut acts on what is heard only: the output equals the uncut output through the same
// 900 Hz one-pole high-pass, repeats included.
TEST(Digital, output_low_cut_does_not_reach_the_repeats) {
    core::MachineParams p = standard(digital);
    p.repeats = 0.5;
    const auto in = testsupport::both(testsupport::impulse(30000, 0, 0.5f));
    const auto open = run_fresh(digital, p, in);
    p.d[1] = 1.0f;
    const auto cut = run_fresh(digital, p, in);
    dsp::OnePole hp(rate);
    hp.set_cutoff(900.0);
    for (std::size_t i = 0; i < open.frames(); ++i) {
        ASSERT_EQ(cut.left[i], static_cast<float>(hp.highpass(open.left[i]))) << i;
    }
}

TEST(Digital, limiter_holds_loud_feedback_at_55_percent) {
    core::MachineParams p = standard(digital);
    p.repeats = 0.5;
    p.d[2] = 1.0f;
    // A loud steady input keeps the envelope above 0.3: the steady state is in/(1 - 0.55*1.12*0.5*dc)
    // only roughly (the clip), so compare against the unlimited run: it must be lower.
    const auto in = testsupport::both(testsupport::sine(96000, 220.0, rate, 0.3));
    const auto limited = run_fresh(digital, p, in);
    p.d[2] = 0.0f;
    const auto open = run_fresh(digital, p, in);
    EXPECT_LT(testsupport::rms(limited.left, 72000), 0.8 * testsupport::rms(open.left, 72000));
}

TEST(Digital, diffusion_smears_the_echo_and_every_repeat) {
    core::MachineParams p = standard(digital);
    p.repeats = 0.5;
    p.d[0] = 0.8f;
    const auto out = run_fresh(digital, p, testsupport::both(testsupport::impulse(40000, 0, 0.5f)));
    EXPECT_LT(std::fabs(out.left[12000]), 0.5f);
    EXPECT_GT(testsupport::rms(out.left, 12000, 13000), 0.0);
    // The repeat passed the diffusers twice: spread wider than the first echo.
    const auto width = [&](std::size_t from) {
        std::size_t last = from;
        for (std::size_t i = from; i < from + 11000; ++i) {
            if (std::fabs(out.left[i]) > 1e-4f) last = i;
        }
        return last - from;
    };
    EXPECT_GT(width(24000), width(12000));
}

}  // namespace
}  // namespace auralith::pedals::delay
