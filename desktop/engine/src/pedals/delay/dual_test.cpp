#include <gtest/gtest.h>

#include "pedals/delay/machine_test_kit.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t dual = 3;

TEST(Dual, parallel_hears_head_a_left_and_head_b_right) {
    testsupport::Stereo in(20000);
    in.left[0] = 0.5f;
    const auto out = run_fresh(dual, standard(dual), in);
    const auto l = hits(out.left), r = hits(out.right);
    ASSERT_EQ(l.size(), 1u);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(l[0].at, 12000u);
    EXPECT_EQ(l[0].value, 0.25f);
    EXPECT_EQ(r[0].at, 9000u);  // 3/4 of the delay
    EXPECT_EQ(r[0].value, 0.25f);
}

TEST(Dual, series_delays_head_a_again_through_head_b) {
    core::MachineParams p = standard(dual);
    p.d[4] = 0.0f;
    testsupport::Stereo in(30000);
    in.left[0] = 0.5f;
    const auto out = run_fresh(dual, p, in);
    const auto l = hits(out.left);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].at, 12000u);
    EXPECT_EQ(l[0].value, 0.5f);
    EXPECT_EQ(l[1].at, 21000u);
    EXPECT_EQ(l[1].value, 0.5f);
    EXPECT_TRUE(hits(out.right).empty());
}

// The ratio knob and head B's own level; a ratio other than 3/4 crossfades in from 3/4 after
// reset, so the first echo of head B lands on its ratio once the 40 ms are over.
TEST(Dual, ratio_and_level_of_head_b) {
    const struct {
        float d0;
        float d2;
        std::size_t at;
        float value;
    } cases[] = {{0.5f, 0.0f, 12000, 0.25f}, {0.0f, 0.03f, 1500, 0.25f * 0.03f}, {9.0f / 26, 0.01f, 9000, 0.25f}};
    for (const auto& c : cases) {
        core::MachineParams p = standard(dual);
        p.d[0] = c.d0;
        p.d[2] = c.d2;
        testsupport::Stereo in(20000);
        in.left[5000] = 0.5f;
        const auto out = run_fresh(dual, p, in);
        const auto r = hits(out.right);
        ASSERT_EQ(r.size(), 1u) << c.d0;
        EXPECT_EQ(r[0].at, 5000 + c.at) << c.d0;
        EXPECT_FLOAT_EQ(r[0].value, c.value) << c.d0;
    }
}

}  // namespace
}  // namespace auralith::pedals::delay
