#include <gtest/gtest.h>

#include <cmath>

#include "pedals/delay/machine_test_kit.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t trem = 9;

// The impulse restarts the tremolo at frame 0; at 4 cycles per 12000-frame period the echo at
// 12000 meets phase 1/3000 of the chosen shape, at depth 0.7.
TEST(Trem, the_echo_meets_the_restarted_cycle) {
    const struct {
        float d0;
        double gain;
    } cases[] = {{0.0f, 0.300467}, {0.25f, 1.0}, {0.5f, 0.3000008}, {0.75f, 0.300233}, {1.0f, 0.999767}};
    for (const auto& c : cases) {
        core::MachineParams p = standard(trem);
        p.d[0] = c.d0;
        const auto out = run_fresh(trem, p, testsupport::both(testsupport::impulse(20000, 0, 0.5f)));
        const auto h = hits(out.left);
        ASSERT_EQ(h.size(), 1u) << c.d0;
        EXPECT_EQ(h[0].at, 12000u);
        EXPECT_NEAR(h[0].value / 0.5, c.gain, 1e-6) << c.d0;
    }
}

// A second attack 50 ms after a restart is ignored; one 150 ms after it restarts the cycle. The
// echo at 12000 shows from where the phase counts.
TEST(Trem, restarts_keep_a_hundred_millisecond_gap) {
    const auto triangle_gain = [](double frames) {
        const double p = frames / 3000.0 - std::floor(frames / 3000.0);
        return 1.0 - (1.0 - (1.0 - std::fabs(2.0 * p - 1.0))) * 0.7;
    };
    const struct {
        std::size_t second;
        double phase_frames;
    } cases[] = {{2400, 12001}, {7200, 12001 - 7200}};
    for (const auto& c : cases) {
        core::MachineParams p = standard(trem);
        p.d[0] = 0.0f;
        testsupport::Stereo in(20000);
        in.left[0] = in.right[0] = 0.5f;
        in.left[c.second] = in.right[c.second] = 0.5f;
        const auto out = run_fresh(trem, p, in);
        EXPECT_NEAR(out.left[12000] / 0.5, triangle_gain(c.phase_frames), 1e-6) << c.second;
    }
}

}  // namespace
}  // namespace auralith::pedals::delay
