#include <gtest/gtest.h>

#include "pedals/delay/machine_test_kit.h"

namespace auralith::pedals::delay {
namespace {

using namespace testkit;
constexpr std::size_t lofi = 11;

// 4 bits: 8 steps per unit, halves rounded up (-0.5 steps goes to 0).
TEST(LoFi, four_bits_quantise_the_echo) {
    const struct {
        float a;
        float echo;
    } cases[] = {{0.07f, 0.125f}, {0.06f, 0.0f}, {-0.0625f, 0.0f}, {0.3f, 0.25f}};
    for (const auto& c : cases) {
        core::MachineParams p = standard(lofi);
        p.d[0] = 1.0f;
        p.d[1] = 0.0f;
        const auto out = run_fresh(lofi, p, testsupport::both(testsupport::impulse(20000, 0, c.a)));
        EXPECT_EQ(out.left[12000], c.echo) << c.a;
        EXPECT_EQ(out.right[12000], c.echo) << c.a;
    }
}

// 750 Hz: the hold takes a new value every 64 frames, at frames 63 + 64k.
TEST(LoFi, the_hold_runs_at_the_reduced_rate) {
    core::MachineParams p = standard(lofi);
    p.d[0] = 0.0f;
    p.d[1] = 1.0f;  // 32 bits: no quantisation
    const auto in = testsupport::both(testsupport::ramp(20000, 0.0, 1e-5));
    const auto out = run_fresh(lofi, p, in);
    std::vector<std::size_t> changes;
    for (std::size_t i = 12001; i < 13000; ++i) {
        if (out.left[i] != out.left[i - 1]) changes.push_back(i);
    }
    ASSERT_FALSE(changes.empty());
    for (std::size_t at : changes) EXPECT_EQ(at % 64, 63u) << at;
    EXPECT_EQ(changes.size(), 16u);
}

}  // namespace
}  // namespace auralith::pedals::delay
