#include <gtest/gtest.h>

#include "pedals/delay/machine_test_kit.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t swell = 8;

// The onset at frame 0 restarts the ramp; the input enters at the squared ramp, so the echo of a
// constant rises as 0.5*((k + 1)/n)^2 over n frames (the delay, or the table time).
TEST(Swell, a_note_fades_in_quadratically) {
    const struct {
        float d0;
        double frames;
    } cases[] = {{0.0f, 12000.0}, {1.0f / 28.0f, 4800.0}};
    const auto in = testsupport::both(testsupport::Mono(30000, 0.5f));
    for (const auto& c : cases) {
        core::MachineParams p = standard(swell);
        p.d[0] = c.d0;
        const auto out = run_fresh(swell, p, in);
        for (std::size_t k = 0; k < 12000; k += 1000) {
            const double ramp = std::min(1.0, (static_cast<double>(k) + 1.0) / c.frames);
            EXPECT_NEAR(out.left[12000 + k], 0.5 * ramp * ramp, 1e-6) << c.d0 << " " << k;
        }
    }
    const auto out = run_fresh(swell, standard(swell), in);
    EXPECT_EQ(out.left[12000 + 2999], 0.03125f);
    EXPECT_EQ(out.left[12000 + 11999], 0.5f);
    EXPECT_EQ(out.left[29999], 0.5f);
    core::MachineParams p = standard(swell);
    p.d[0] = 1.0f / 28.0f;
    EXPECT_EQ(run_fresh(swell, p, in).left[12000 + 2999], 0.1953125f);
}

// A sustained note never restarts the swell; a new attack after a gap does.
TEST(Swell, only_new_attacks_restart_the_ramp) {
    core::MachineParams p = standard(swell);
    testsupport::Stereo in = testsupport::both(testsupport::Mono(60000, 0.5f));
    for (std::size_t i = 20000; i < 30000; ++i) in.left[i] = in.right[i] = 0.0f;
    const auto out = run_fresh(swell, p, in);
    EXPECT_EQ(out.left[12000 + 15000], 0.5f);              // still the first note, full level
    // The attack at 30000 is detected within a few dozen frames and fades in again from 0.
    EXPECT_EQ(out.left[12000 + 30000], 0.5f);
    EXPECT_LT(out.left[12000 + 30200], 1e-4f);
    EXPECT_GT(out.left[12000 + 30200], 0.0f);
}

}  // namespace
}  // namespace auralith::pedals::delay
