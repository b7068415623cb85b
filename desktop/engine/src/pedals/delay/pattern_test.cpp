#include "pedals/delay/pattern.h"

#include <gtest/gtest.h>

#include "pedals/delay/machine_test_kit.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t pattern = 4;

TEST(Pattern, gain_normalisation_of_every_rhythm) {
    const double expected[16] = {1,      0.7843, 1,      0.7843, 0.6667, 0.8889, 0.7843, 1,
                                 0.5333, 0.4444, 0.6349, 0.7843, 0.5333, 0.4762, 0.6667, 0.2492};
    for (std::size_t n = 0; n < 16; ++n) EXPECT_NEAR(rhythm_scale(rhythms[n]), expected[n], 5e-5) << n;
}

TEST(Pattern, rhythm_four_alternates_quarter_taps) {
    core::MachineParams p = standard(pattern);
    p.d[0] = 4.0f / 15.0f;
    const auto out = run_fresh(pattern, p, testsupport::both(testsupport::impulse(20000, 0, 0.5f)));
    const auto l = hits(out.left), r = hits(out.right);
    ASSERT_EQ(l.size(), 2u);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(l[0].at, 3000u);
    EXPECT_EQ(l[1].at, 9000u);
    EXPECT_EQ(r[0].at, 6000u);
    EXPECT_EQ(r[1].at, 12000u);
    for (const auto& h : {l[0], l[1], r[0], r[1]}) EXPECT_NEAR(h.value, 0.3333333, 1e-7);
}

// The line carries the mid; the loop tap is the tap at 1, so with repeats the whole rhythm comes
// back every delay period; d0 between rows picks the nearest (0.5 rounds up to row 8).
TEST(Pattern, the_rhythm_repeats_every_period_from_the_mid) {
    core::MachineParams p = standard(pattern);
    p.d[0] = 0.5f;
    p.repeats = 0.5;
    testsupport::Stereo in(40000);
    in.left[0] = 2e-3f;  // mid 1e-3: small, so the clip stays linear
    const auto out = run_fresh(pattern, p, in);
    const double e = rhythm_scale(rhythms[8]);
    EXPECT_NEAR(out.left[2400], 1e-3 * e, 1e-9);                        // 0.2: 1, 0
    EXPECT_NEAR(out.right[4800], 1e-3 * 0.3f * e, 1e-9);                // 0.4: 0.7, 0.3
    EXPECT_NEAR(out.right[12000], 1e-3 * e, 1e-9);                      // 1: 0, 1
    EXPECT_NEAR(out.left[12000 + 2400] / out.left[2400], 0.55853, 1e-5);  // one loop later
}

}  // namespace
}  // namespace auralith::pedals::delay
