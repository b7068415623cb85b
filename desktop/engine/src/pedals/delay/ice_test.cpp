#include <gtest/gtest.h>

#include <span>

#include "pedals/delay/machine_test_kit.h"
#include "testsupport/measures.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t ice = 6;

// The strongest component of the fully shifted echo of a 480 Hz sine: an octave up by default,
// an octave down at d0 0, two octaves up at d0 1.
TEST(Ice, the_echo_is_shifted_by_the_interval) {
    const struct {
        float d0;
        double hz;
    } cases[] = {{27.0f / 29.0f, 960.0}, {0.0f, 240.0}, {1.0f, 1920.0}};
    const auto in = testsupport::both(testsupport::sine(60000, 480.0, rate, 0.3));
    for (const auto& c : cases) {
        core::MachineParams p = standard(ice);
        p.d[0] = c.d0;
        p.d[2] = 1.0f;
        const auto out = run_fresh(ice, p, in);
        const std::span<const float> echo(out.left);
        double best_hz = 0.0, best = 0.0;
        for (double hz = 100.0; hz < 4000.0; hz += 2.0) {
            const double mag = testsupport::magnitude_at(echo, hz, rate, 24000, 60000);
            if (mag > best) {
                best = mag;
                best_hz = hz;
            }
        }
        EXPECT_NEAR(best_hz, c.hz, 6.0) << c.d0;
    }
}

// Blend 0: the shifter runs but only the plain echo is heard.
TEST(Ice, blend_zero_is_a_plain_echo) {
    core::MachineParams p = standard(ice);
    p.d[2] = 0.0f;
    const auto out = run_fresh(ice, p, testsupport::both(testsupport::impulse(20000, 0, 0.5f)));
    const auto h = hits(out.left);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].at, 12000u);
    EXPECT_EQ(h[0].value, 0.5f);
}

}  // namespace
}  // namespace auralith::pedals::delay
