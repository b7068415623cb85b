#pragma once
// One-pole filters and per-sample / per-block smoothers.

#include <cmath>

#include "dsp/numeric.h"

namespace auralith::dsp {

// 1 - exp(-2*pi*f / rate): the coefficient of a one-pole low-pass with cutoff f.
[[nodiscard]] inline double one_pole_coef(double f_hz, double rate_hz) noexcept {
    return 1.0 - std::exp(-two_pi * f_hz / rate_hz);
}

// 1 - exp(-steps / (seconds * rate)): the coefficient with which a smoother that moves once
// every `steps` samples reaches 1 - 1/e of a jump in `seconds`.
[[nodiscard]] inline double smoothing_coef(double seconds, double rate_hz,
                                           double steps = 1.0) noexcept {
    return 1.0 - std::exp(-steps / (seconds * rate_hz));
}

// The mixer's flushed one-pole: y + flush24(c*(x - y)). Flushing the increment, not the state,
// turns increments too small to matter into 0, so a settled state stops moving.
[[nodiscard]] inline double one_pole_step(double y, double c, double x) noexcept {
    return y + ((c * (x - y) + 1e-24) - 1e-24);
}

// The pedal machines' one-pole: state, coefficient and its own sample rate. Step:
// state := flush18(state + c*(x - state)); the state is the low-pass output and x minus it the
// high-pass output.
struct OnePole {
    double state = 0.0;
    double c = 0.5;
    double sr = 48000.0;

    OnePole() = default;
    explicit OnePole(double sample_rate, double coefficient = 0.5) noexcept
        : c(coefficient), sr(sample_rate) {}

    // Cutoff held to [10, 0.45 * sr] (NaN gives 10 Hz); c = 1 - exp(-2*pi*f/sr).
    void set_cutoff(double f_hz) noexcept { c = one_pole_coef(clamp(f_hz, 10.0, 0.45 * sr), sr); }
    void reset() noexcept { state = 0.0; }

    [[nodiscard]] double lowpass(double x) noexcept {
        state = flush18(state + c * (x - state));
        return state;
    }
    [[nodiscard]] double highpass(double x) noexcept { return x - lowpass(x); }
};

// Per-sample exponential smoother toward a target: value += (target - value) * coef.
struct Smoother {
    double value = 0.0;
    double coef = 1.0;

    void jump(double v) noexcept { value = v; }
    [[nodiscard]] double tick(double target) noexcept {
        value += (target - value) * coef;
        return value;
    }
};

// Once-per-block knob smoothing: s := s + (t - s) * coef, then s := t once within snap of t,
// so that a glide lands exactly on its target.
[[nodiscard]] inline double smooth_toward(double s, double target, double coef,
                                          double snap = 1e-4) noexcept {
    s = s + (target - s) * coef;
    if (std::fabs(s - target) < snap) {
        s = target;
    }
    return s;
}

// Moves pos toward target by step, never past it (crossfade positions).
[[nodiscard]] inline double step_toward(double pos, double target, double step) noexcept {
    if (pos < target) {
        pos += step;
        return pos > target ? target : pos;
    }
    if (pos > target) {
        pos -= step;
        return pos < target ? target : pos;
    }
    return pos;
}

}  // namespace auralith::dsp
