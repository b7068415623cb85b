#pragma once
// Whole-block checks for the units' NaN guards.

#include <cstddef>

namespace auralith::dsp {

// True when every sample of both channels is finite (no NaN, no infinity). Audio thread. One
// branch-free pass: x * 0 is 0 for every finite x and NaN otherwise.
[[nodiscard]] inline bool all_finite(const float* left, const float* right,
                                     std::size_t frames) noexcept {
    float sum = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        sum += left[i] * 0.0f + right[i] * 0.0f;
    }
    return sum == 0.0f;
}

// True when every sample of one channel is finite. Audio thread.
[[nodiscard]] inline bool all_finite(const float* x, std::size_t frames) noexcept {
    float sum = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        sum += x[i] * 0.0f;
    }
    return sum == 0.0f;
}

// Makes every sample of a device-bound buffer finite and within [-1, 1]: a NaN or an infinity
// becomes 0, anything past full scale is clamped. Audio thread. Selects only, so the loop
// vectorises and costs the same for every input.
inline void scrub_to_full_scale(float* x, std::size_t samples) noexcept {
    for (std::size_t i = 0; i < samples; ++i) {
        const float v = x[i];
        const float finite = (v - v) == 0.0f ? v : 0.0f;  // NaN and infinities give NaN - NaN
        x[i] = finite > 1.0f ? 1.0f : (finite < -1.0f ? -1.0f : finite);
    }
}

}  // namespace auralith::dsp
