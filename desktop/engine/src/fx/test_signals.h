#pragma once
// Test signals shared by the effect tests: a stereo buffer and impulses, noise and sines in it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace auralith::fx::testing {

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

struct Stereo {
    std::vector<float> l;
    std::vector<float> r;
    explicit Stereo(std::size_t n = 0) : l(n, 0.0f), r(n, 0.0f) {}
    [[nodiscard]] std::size_t size() const { return l.size(); }
};

inline Stereo impulse(std::size_t n, std::size_t at, float value = 1.0f) {
    Stereo s(n);
    s.l[at] = value;
    s.r[at] = value;
    return s;
}

// Uniform noise in [-1, 1), different on each side, the same for the same seed.
inline Stereo noise(std::size_t n, std::uint32_t seed = 12345) {
    Stereo s(n);
    std::uint32_t x = seed;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<float>(x * (1.0 / 4294967296.0) * 2.0 - 1.0);
    };
    for (std::size_t i = 0; i < n; ++i) {
        s.l[i] = next();
        s.r[i] = next();
    }
    return s;
}

inline Stereo sine(std::size_t n, double freq_hz, double amplitude = 0.5) {
    Stereo s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate));
        s.l[i] = v;
        s.r[i] = v;
    }
    return s;
}

}  // namespace auralith::fx::testing
