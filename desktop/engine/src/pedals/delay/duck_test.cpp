#include <gtest/gtest.h>

#include "pedals/delay/machine_test_kit.h"
#include "testsupport/measures.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t duck = 7;

// A steady loud input keeps the envelope above the threshold: the heard echo is exactly
// (1 - amount) times the input of one delay before.
TEST(Duck, a_loud_input_ducks_the_echo_by_the_sensitivity) {
    const struct {
        float d0;
        double gain;
    } cases[] = {{0.5f, 0.325}, {1.0f, 0.05}, {0.0f, 0.6}};
    const auto in = testsupport::both(testsupport::sine(36000, 1000.0, rate, 0.5));
    for (const auto& c : cases) {
        core::MachineParams p = standard(duck);
        p.d[0] = c.d0;
        const auto out = run_fresh(duck, p, in);
        const double g = 1.0 - (0.4 + 0.55 * static_cast<double>(c.d0));
        EXPECT_NEAR(g, c.gain, 1e-12);
        for (std::size_t i = 14000; i < 36000; ++i) {
            ASSERT_EQ(out.left[i], static_cast<float>(g * static_cast<double>(in.left[i - 12000]))) << c.d0 << " " << i;
        }
    }
}

// When the input stops the echoes come back at full level (the lines were never ducked); with
// d2 the feedback is ducked as well, so a loud input writes nothing but itself.
TEST(Duck, echoes_return_when_the_input_stops) {
    core::MachineParams p = standard(duck);
    p.d[1] = 0.0f;  // 10 ms release: time constant 2.5 ms
    testsupport::Stereo in = testsupport::both(testsupport::sine(36000, 1000.0, rate, 0.5));
    for (std::size_t i = 14000; i < in.frames(); ++i) in.left[i] = in.right[i] = 0.0f;
    const auto out = run_fresh(duck, p, in);
    // Frames 12000..26000 echo the tone: ducked while the input plays, full once it stopped at 14000.
    EXPECT_NEAR(testsupport::peak(out.left, 16000, 18000), 0.5, 1e-3);
    EXPECT_LT(testsupport::peak(out.left, 12500, 14000), 0.5 * 0.33);
}

}  // namespace
}  // namespace auralith::pedals::delay
