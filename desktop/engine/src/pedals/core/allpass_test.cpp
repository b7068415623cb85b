#include "pedals/core/allpass.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace auralith::pedals::core {
namespace {

TEST(AllPass, impulse_response_of_delay_3_gain_half) {
    const std::vector<double> want{0.5, 0, 0, 0.75, 0, 0, -0.375, 0, 0, 0.1875};
    for (bool modulated : {false, true}) {
        AllPass ap(3.0, 0.5);
        for (std::size_t i = 0; i < want.size(); ++i) {
            const double x = i == 0 ? 1.0 : 0.0;
            EXPECT_EQ(modulated ? ap.tick_mod(x, 0.0) : ap.tick(x), want[i]) << i << " modulated " << modulated;
        }
    }
}

TEST(AllPass, lengths_round_half_up_to_at_least_two) {
    const double cases[][2] = {{0.4, 2}, {1, 2}, {2.5, 3}, {2.49, 2}, {229.5, 230}, {-3, 2},
                               {std::numeric_limits<double>::quiet_NaN(), 2}};
    for (const auto& c : cases) {
        const AllPass ap(c[0], 0.5);
        EXPECT_EQ(ap.delay, static_cast<std::size_t>(c[1])) << c[0];
        EXPECT_EQ(ap.len, ap.delay + 128);
        EXPECT_EQ(ap.buf.size(), ap.len);
    }
}

// The modulated distance is held to [1, len - 2] whatever m says; a NaN reads at 1.
TEST(AllPass, modulation_is_held_inside_the_ring) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double cases[][2] = {// m, distance read
                               {9.0, 1}, {1e30, 1}, {nan, 1}, {-200.0, 128}, {-1e30, 128}, {-std::numeric_limits<double>::infinity(), 128}};
    for (const auto& c : cases) {
        AllPass ap(2.0, 0.0);  // gain 0: the output is the delayed input
        // Feed a ramp so the value read names its distance.
        for (int i = 1; i <= 200; ++i) (void)ap.tick(i);
        // The next read at distance d returns the value written d samples ago: 201 - d.
        EXPECT_EQ(ap.tick_mod(0.0, c[0]), 201.0 - c[1]) << c[0];
    }
}

TEST(Diffuser, weights_lengths_and_empty_chain) {
    const std::array<double, 8> lengths{0.4, 1, 2.5, 10, 10, 10, 10, 10};
    Diffuser d(lengths, 0.3);
    const std::array<double, 8> weights{0.6, 0.8472, 0.6944, 0.9416, 0.7888, 0.636, 0.8832, 0.7304};
    ASSERT_EQ(d.weights.size(), 8u);
    for (std::size_t j = 0; j < 8; ++j) EXPECT_NEAR(d.weights[j], weights[j], 1e-12) << j;
    EXPECT_EQ(d.stages[0].delay, 2u);
    EXPECT_EQ(d.stages[1].delay, 2u);
    EXPECT_EQ(d.stages[2].delay, 3u);
    for (const AllPass& s : d.stages) EXPECT_EQ(s.gain, 0.3);
    d.set_gain(0.6);
    EXPECT_EQ(d.gain, 0.6);
    for (const AllPass& s : d.stages) EXPECT_EQ(s.gain, 0.6);

    Diffuser empty(std::span<const double>{}, 0.5);
    EXPECT_EQ(empty.tick(0.25, 0.0), 0.25);
    EXPECT_EQ(empty.tick(0.25, 3.0), 0.25);
}

// m = 0 takes the whole-sample step of every stage: the same as running the stages by hand.
TEST(Diffuser, unmodulated_is_the_plain_chain_and_clear_silences) {
    const std::array<double, 3> lengths{3.3, 7.6, 11.2};
    Diffuser d(lengths, 0.6);
    std::array<AllPass, 3> chain{AllPass(3.3, 0.6), AllPass(7.6, 0.6), AllPass(11.2, 0.6)};
    for (int i = 0; i < 300; ++i) {
        const double x = std::sin(0.1 * i);
        double y = x;
        for (AllPass& ap : chain) y = ap.tick(y);
        ASSERT_EQ(d.tick(x, 0.0), y) << i;
    }
    d.reset();
    for (const AllPass& s : d.stages) EXPECT_EQ(s.pos, 0u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(d.tick(0.0, 0.0), 0.0);
}

}  // namespace
}  // namespace auralith::pedals::core
