#include <gtest/gtest.h>

#include <cmath>

#include "pedals/delay/machine_test_kit.h"
#include "testsupport/measures.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t dtape = 0;

// The input is driven and clipped on its way in: clip(1.6a)/1.6 at grit 0, clip(4a)/4 * 0.7 at
// grit 1, times what the DC blocker passes of a step (1 - c).
TEST(DTape, single_echo_carries_the_input_drive) {
    const struct {
        double grit;
        float echo;
    } cases[] = {{0.0, 0.0989884f}, {1.0, 0.0666747f}};
    for (const auto& c : cases) {
        core::MachineParams p = standard(dtape);
        p.grit = c.grit;
        const auto out = run_fresh(dtape, p, testsupport::both(testsupport::impulse(20000, 0, 0.1f)));
        // The DC blocker sits before the write here, so the echo trails its small negative tail.
        const auto h = hits(out.left);
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(h[0].at, 12000u);
        EXPECT_NEAR(h[0].value, c.echo, 5e-8) << c.grit;
        EXPECT_LT(testsupport::peak(out.left, 12001), 0.003 * c.echo) << c.grit;
        EXPECT_EQ(out.left, out.right);
    }
}

TEST(DTape, wow_and_flutter_move_the_echo_and_speed_adds_dropouts) {
    core::MachineParams p = standard(dtape);
    const auto in = testsupport::both(testsupport::sine(96000, 1000.0, rate, 0.3));
    const auto still = run_fresh(dtape, p, in);
    p.depth = 1.0;
    const auto wobbly = run_fresh(dtape, p, in);
    // Pitch moves: the frequency of the echo drifts away from 1 kHz in some stretch.
    double worst = 0.0;
    for (std::size_t at = 20000; at + 2400 < 96000; at += 2400) {
        worst = std::max(worst, std::fabs(testsupport::frequency(wobbly.left, rate, at, at + 2400) - 1000.0));
    }
    EXPECT_GT(worst, 2.0);
    EXPECT_NEAR(testsupport::frequency(still.left, rate, 20000, 90000), 1000.0, 0.5);
    // Full speed: dropouts dip the level (up to 70%).
    p.depth = 0.0;
    p.speed = 1.0;
    const auto dropping = run_fresh(dtape, p, in);
    double lowest = 1.0;
    for (std::size_t at = 20000; at + 480 < 96000; at += 480) {
        lowest = std::min(lowest, testsupport::peak(dropping.left, at, at + 480));
    }
    EXPECT_LT(lowest, 0.8 * testsupport::peak(still.left, 20000));
}

}  // namespace
}  // namespace auralith::pedals::delay
