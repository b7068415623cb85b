#include <gtest/gtest.h>

#include <cmath>

#include "pedals/delay/machine_test_kit.h"
#include "testsupport/measures.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t reverse = 5;

// The second head meets the impulse three frames before the window ends, at full weight; the
// first head passes it at weight ~3e-7 a window later.
TEST(Reverse, an_impulse_comes_back_once_at_the_end_of_the_window) {
    const auto out = run_fresh(reverse, standard(reverse), testsupport::both(testsupport::impulse(30000, 0, 0.1f)));
    const auto h = hits(out.left, 1e-6);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].at, 11997u);
    EXPECT_NEAR(h[0].value, 0.09999997, 1e-8);
    EXPECT_EQ(out.left, out.right);
}

// A note late in a window dips the output to exact silence at the middle of a 254-frame dip and
// restarts the windows; a note within 7200 frames of the last onset is ignored.
TEST(Reverse, a_late_onset_dips_and_realigns) {
    // A tone with gaps at 15000..19000 and 21000..22000: onsets at 0, ~19000 and (ignored) ~22000.
    testsupport::Stereo in = testsupport::both(testsupport::sine(40000, 300.0, rate, 0.2));
    for (std::size_t i = 0; i < in.frames(); ++i) {
        if ((i >= 15000 && i < 19000) || (i >= 21000 && i < 22000)) in.left[i] = in.right[i] = 0.0f;
    }
    const auto out = run_fresh(reverse, standard(reverse), in);
    const auto dips = [&](std::size_t from) {
        std::size_t n = 0;
        for (std::size_t i = from; i < from + 400; ++i) {
            n += out.left[i] == 0.0f && out.left[i - 1] != 0.0f && out.left[i + 1] != 0.0f ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(dips(19000), 1u);
    EXPECT_EQ(dips(22000), 0u);
    // Around the bottom of the dip the output is far below the level before it.
    std::size_t bottom = 19000;
    while (bottom < 19400 && !(out.left[bottom] == 0.0f && out.left[bottom - 1] != 0.0f)) ++bottom;
    EXPECT_LT(testsupport::peak(out.left, bottom - 3, bottom + 4),
              0.05 * testsupport::peak(out.left, bottom - 400, bottom - 200));
}

}  // namespace
}  // namespace auralith::pedals::delay
