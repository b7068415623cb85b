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

}  // namespace auralith::dsp
