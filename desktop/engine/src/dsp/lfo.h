#pragma once
// The pedal machines' modulation sources.

#include <cmath>

#include "dsp/numeric.h"
#include "dsp/xorshift.h"

namespace auralith::dsp {

// Sine LFO: phase += step, minus 1 when it reaches 1; value sin(2*pi*phase). A rate of f Hz is
// step = f / sr (the LFO's own sr).
struct SineLfo {
    double phase = 0.0;
    double step = 0.0;
    double sr = 48000.0;

    void set_rate(double f_hz) noexcept { step = f_hz / sr; }
    [[nodiscard]] double tick() noexcept {
        phase += step;
        if (phase >= 1.0) phase -= 1.0;
        return std::sin(two_pi * phase);
    }
};

// Smoothed random LFO: a raised-cosine glide from one random target in [-1, 1) to the next.
// phase += step; when it reaches 1: prev = next, next = a bipolar draw, phase -= 1. The value is
// prev + (next - prev) * (0.5 - 0.5*cos(pi*phase)). Built (and reset) with phase 1, so the first
// step draws a target and glides from prev. The generator is never reseeded.
struct RandomLfo {
    double prev = 0.0;
    double next_value = 0.0;
    double phase = 1.0;
    double step = 0.0;
    double sr = 48000.0;
    Xorshift32 rng;

    RandomLfo() = default;
    RandomLfo(double sample_rate, std::uint32_t seed) noexcept : sr(sample_rate), rng(seed) {}

    void set_rate(double f_hz) noexcept { step = f_hz / sr; }
    void reset() noexcept {
        prev = 0.0;
        next_value = 0.0;
        phase = 1.0;
    }
    [[nodiscard]] double tick() noexcept {
        phase += step;
        if (phase >= 1.0) {
            prev = next_value;
            next_value = rng.bipolar();
            phase -= 1.0;
        }
        return prev + (next_value - prev) * (0.5 - 0.5 * std::cos(pi * phase));
    }
};

}  // namespace auralith::dsp
