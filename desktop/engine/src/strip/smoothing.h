#pragma once
// The strip knobs that glide: smoothed once per block toward the block's knob values.

#include <array>
#include <cstddef>

#include "params/params.h"

namespace auralith::strip {

enum class Smooth : std::size_t {
    eqHi, eqMidHi, eqMidLo, eqLo, filterFreq, filterRes, pFreq, crunch, color, colorParam,
    drive, lpf, hpf, sculptFreq, sculptGain, mfLpf, mfHpf, mfRes, count
};

// Current values of the smoothed knobs.
struct SmoothedKnobs {
    std::array<double, static_cast<std::size_t>(Smooth::count)> v{};
    [[nodiscard]] double operator[](Smooth k) const noexcept { return v[static_cast<std::size_t>(k)]; }
    [[nodiscard]] double& operator[](Smooth k) noexcept { return v[static_cast<std::size_t>(k)]; }
};

// The block's targets, in the order of Smooth.
[[nodiscard]] inline SmoothedKnobs smoothing_targets(const params::StripParams& p) noexcept {
    SmoothedKnobs t;
    t.v = {p.eqHi, p.eqMidHi, p.eqMidLo, p.eqLo, p.filterFreq, p.filterRes, p.pFreq, p.crunch,
           p.color, p.colorParam, p.drive, p.lpf, p.hpf, p.sculptFreq, p.sculptGain, p.mfLpf,
           p.mfHpf, p.mfRes};
    return t;
}

}  // namespace auralith::strip
