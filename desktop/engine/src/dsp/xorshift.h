#pragma once
// Marsaglia's xorshift32: the noise and random source of the pedal machines. Each user seeds
// its own generator with a fixed non-zero value (zero would stay zero forever) and never reseeds.

#include <cstdint>

namespace auralith::dsp {

struct Xorshift32 {
    std::uint32_t state = 0x12345678u;

    Xorshift32() = default;
    explicit constexpr Xorshift32(std::uint32_t seed) noexcept : state(seed) {}

    // Steps the state (x ^= x << 13; x ^= x >> 17; x ^= x << 5) and returns it.
    constexpr std::uint32_t next() noexcept {
        std::uint32_t x = state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        state = x;
        return x;
    }
    // A draw in [0, 1): the new state times 2^-32.
    constexpr double uniform() noexcept { return static_cast<double>(next()) * 0x1p-32; }
    // A bipolar draw in [-1, 1): 2u - 1.
    constexpr double bipolar() noexcept { return 2.0 * uniform() - 1.0; }
};

}  // namespace auralith::dsp
