#pragma once
// Saturators shared by the mixer's units and the pedals.

#include <cmath>

#include "dsp/numeric.h"

namespace auralith::dsp {

// Soft knee: |y| up to knee passes unchanged; above it
// sign(y) * (knee + width * tanh((|y| - knee) / width)), which approaches knee + width.
// The strip's output safety is soft_knee(y, 2.4, 1.6).
[[nodiscard]] inline double soft_knee(double y, double knee, double width) noexcept {
    const double m = std::fabs(y);
    if (!(m > knee)) {
        return y;
    }
    const double v = knee + width * std::tanh((m - knee) / width);
    return y < 0.0 ? -v : v;
}

// Rational saturation x*(x^2 + 27)/(9*x^2 + 27) on x clamped to [-3, 3]: tanh-like, reaching
// exactly +-1 with zero slope at +-3 and staying there beyond. By the engine's NaN policy a NaN
// input clamps to -3 and gives -1, so NaN never circulates in a feedback path that uses it.
[[nodiscard]] inline double rational_clip(double x) noexcept {
    const double s = clamp(x, -3.0, 3.0);
    return s * (s * s + 27.0) / (9.0 * (s * s) + 27.0);
}

// rational_clip for a feedback loop whose output a runaway guard watches: a NaN stays NaN (so
// the guard sees it and resets the loop) instead of turning into a steady -1.
[[nodiscard]] inline double rational_clip_keep_nan(double x) noexcept {
    return std::isnan(x) ? x : rational_clip(x);
}

// ln(cosh u) written as |u| + ln(1 + e^(-2|u|)) - ln 2, which does not overflow for large |u|:
// the antiderivative of tanh used by anti-aliased saturators.
[[nodiscard]] inline double ln_cosh(double u) noexcept {
    constexpr double ln2 = 0.6931471805599453;
    const double m = std::fabs(u);
    return m + std::log(1.0 + std::exp(-2.0 * m)) - ln2;
}

// Hard limit to [-limit, limit] (NaN gives -limit, by the engine's NaN policy).
[[nodiscard]] inline double hard_clip(double x, double limit) noexcept {
    return clamp(x, -limit, limit);
}

}  // namespace auralith::dsp
