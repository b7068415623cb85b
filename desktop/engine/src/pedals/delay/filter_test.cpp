#include <gtest/gtest.h>

#include "pedals/delay/machine_test_kit.h"
#include "testsupport/measures.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t filter = 10;

// At the centre cutoff (filter 0.5: 200*40^0.5 = 1264.91 Hz) with no sweep, the low-pass passes
// a sine Q times: the steady echo is 0.1*Q, after the delay and before it alike.
TEST(Filter, steady_echo_at_the_cutoff_is_q_times_the_input) {
    const struct {
        float d3;
        double q;
    } cases[] = {{0.0f, 0.5}, {5.0f / 11.0f, 2.0}, {1.0f, 10.0}};
    const auto in = testsupport::both(testsupport::sine(96000, 1264.9110640673518, rate, 0.1));
    for (float d4 : {1.0f, 0.0f}) {
        for (const auto& c : cases) {
            core::MachineParams p = standard(filter);
            p.filter = 0.5;
            p.d[2] = 0.0f;
            p.d[3] = c.d3;
            p.d[4] = d4;
            const auto out = run_fresh(filter, p, in);
            EXPECT_NEAR(testsupport::amplitude(out.left, 60000), 0.1 * c.q, 0.01 * 0.1 * c.q) << c.d3 << " " << d4;
        }
    }
}

// A sweep moves the cutoff: the level of a steady tone above the centre changes over a cycle.
TEST(Filter, the_sweep_moves_the_level_of_a_tone) {
    core::MachineParams p = standard(filter);
    p.filter = 0.5;
    const auto in = testsupport::both(testsupport::sine(96000, 3000.0, rate, 0.1));
    const auto out = run_fresh(filter, p, in);
    double lo = 1.0, hi = 0.0;
    for (std::size_t at = 24000; at + 600 < 96000; at += 600) {
        const double a = testsupport::peak(out.left, at, at + 600);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    EXPECT_GT(hi, 3.0 * lo);
}

}  // namespace
}  // namespace auralith::pedals::delay
