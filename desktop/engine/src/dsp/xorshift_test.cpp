#include "dsp/xorshift.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "dsp/lfo.h"

using namespace auralith::dsp;

TEST(Xorshift32, known_sequence_and_draws) {
    Xorshift32 rng(1);
    EXPECT_EQ(rng.next(), 270369u);
    // Against the shifts written out on 64-bit integers, masked to 32 bits.
    std::uint64_t x = 270369u;
    for (int i = 0; i < 1000; ++i) {
        x ^= (x << 13) & 0xffffffffu;
        x ^= x >> 17;
        x ^= (x << 5) & 0xffffffffu;
        ASSERT_EQ(rng.next(), x) << i;
    }
    Xorshift32 a(0xF784D4B1u), b(0xF784D4B1u);
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t raw = b.next();
        const double u = a.uniform();
        EXPECT_EQ(u, raw / 4294967296.0);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
    Xorshift32 c(0xE6253A28u), d(0xE6253A28u);
    EXPECT_EQ(c.bipolar(), 2.0 * d.uniform() - 1.0);
}

TEST(Lfo, sine_and_random) {
    SineLfo sine{0.0, 0.0, 48000.0};
    sine.set_rate(12000.0);  // a quarter turn per sample
    EXPECT_NEAR(sine.tick(), 1.0, 1e-15);
    EXPECT_NEAR(sine.tick(), 0.0, 1e-15);
    EXPECT_NEAR(sine.tick(), -1.0, 1e-15);
    EXPECT_NEAR(sine.tick(), 0.0, 1e-15);
    EXPECT_LT(sine.phase, 1.0);

    RandomLfo lfo(48000.0, 0xF784D4B1u);
    lfo.set_rate(4800.0);  // a new target every 10 samples
    Xorshift32 shadow(0xF784D4B1u);
    const double first = shadow.bipolar();
    // The first step draws and glides from 0.
    const double v = lfo.tick();
    EXPECT_EQ(lfo.next_value, first);
    EXPECT_NEAR(v, first * (0.5 - 0.5 * std::cos(3.141592653589793 * 0.1)), 1e-12);
    lfo.reset();
    (void)lfo.tick();
    EXPECT_EQ(lfo.next_value, shadow.bipolar());  // reset does not reseed
}
