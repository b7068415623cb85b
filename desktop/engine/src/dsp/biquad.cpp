/*
 * Computes the biquad section designs as pure functions with no shared state. Helpers map a
 * frequency to its angle, pre-warped tangent or capped value, and a dB figure to the shelf and
 * peak amplitude term. Their results feed the cookbook low-pass, high-pass, peaking and shelf
 * sections, the first-order shelves and a Butterworth allpass. Each design returns coefficients
 * already divided by a0, so Biquad::tick can use them with a0 = 1.
 */
#include "dsp/biquad.h"

#include <cmath>

#include "dsp/numeric.h"

namespace auralith::dsp::design {

// 1000 Hz at 48000 Hz gives 2*pi/48, about 0.1309 rad.
double omega(double f_hz, double rate_hz) noexcept {
    return two_pi * f_hz / rate_hz;
}

// Half the angle of omega under tan; it grows without bound as f approaches rate/2, which is why
// callers cap first. 1000 Hz at 48000 Hz gives about 0.06554.
double prewarp(double f_hz, double rate_hz) noexcept {
    return std::tan(pi * f_hz / rate_hz);
}

// At 48000 Hz the cap is 23520 Hz, keeping tan and the sections away from Nyquist.
double cap_hz(double f_hz, double rate_hz) noexcept {
    return min_of(f_hz, 0.49 * rate_hz);
}

// Divides by 40, not 20, because A is the square root of the amplitude gain. 6 dB gives about
// 1.4125.
double gain_a(double db) noexcept {
    return std::pow(10.0, db / 40.0);
}

// Every term is divided by a0 = 1 + alpha, so the stored a0 is 1; b2 mirrors b0.
BiquadCoefs lowpass(double w, double alpha) noexcept {
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    BiquadCoefs r;
    r.b0 = (1.0 - c) / 2.0 / a0;
    r.b1 = (1.0 - c) / a0;
    r.b2 = r.b0;
    r.a1 = -2.0 * c / a0;
    r.a2 = (1.0 - alpha) / a0;
    return r;
}

BiquadCoefs highpass(double w, double alpha) noexcept {
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    BiquadCoefs r;
    r.b0 = (1.0 + c) / 2.0 / a0;
    r.b1 = -(1.0 + c) / a0;
    r.b2 = r.b0;
    r.a1 = -2.0 * c / a0;
    r.a2 = (1.0 - alpha) / a0;
    return r;
}

BiquadCoefs lowpass_hz(double f_hz, double rate_hz, double alpha_divisor) noexcept {
    const double w = omega(f_hz, rate_hz);
    return lowpass(w, std::sin(w) / alpha_divisor);
}

BiquadCoefs highpass_hz(double f_hz, double rate_hz, double alpha_divisor) noexcept {
    const double w = omega(f_hz, rate_hz);
    return highpass(w, std::sin(w) / alpha_divisor);
}

// At A = 1 (0 dB), b0 = 1 and b2 = a2, so the section passes its input unchanged.
BiquadCoefs peak(double w, double alpha, double a) noexcept {
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha / a;
    BiquadCoefs r;
    r.b0 = (1.0 + alpha * a) / a0;
    r.b1 = -2.0 * c / a0;
    r.b2 = (1.0 - alpha * a) / a0;
    r.a1 = r.b1;
    r.a2 = (1.0 - alpha / a) / a0;
    return r;
}

double shelf_alpha(double w, double a, double slope) noexcept {
    return std::sin(w) / 2.0 * std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
}

BiquadCoefs low_shelf(double w, double alpha, double a) noexcept {
    const double c = std::cos(w);
    const double root = 2.0 * std::sqrt(a) * alpha;
    const double a0 = (a + 1.0) + (a - 1.0) * c + root;
    BiquadCoefs r;
    r.b0 = a * ((a + 1.0) - (a - 1.0) * c + root) / a0;
    r.b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * c) / a0;
    r.b2 = a * ((a + 1.0) - (a - 1.0) * c - root) / a0;
    r.a1 = -2.0 * ((a - 1.0) + (a + 1.0) * c) / a0;
    r.a2 = ((a + 1.0) + (a - 1.0) * c - root) / a0;
    return r;
}

BiquadCoefs high_shelf(double w, double alpha, double a) noexcept {
    const double c = std::cos(w);
    const double root = 2.0 * std::sqrt(a) * alpha;
    const double a0 = (a + 1.0) - (a - 1.0) * c + root;
    BiquadCoefs r;
    r.b0 = a * ((a + 1.0) + (a - 1.0) * c + root) / a0;
    r.b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * c) / a0;
    r.b2 = a * ((a + 1.0) + (a - 1.0) * c - root) / a0;
    r.a1 = 2.0 * ((a - 1.0) - (a + 1.0) * c) / a0;
    r.a2 = ((a + 1.0) - (a - 1.0) * c - root) / a0;
    return r;
}

// b2 and a2 keep their default 0. With g = 1, b0 = 1 and b1 = a1, which gives the identity.
BiquadCoefs first_order_low_shelf(double t, double g) noexcept {
    BiquadCoefs r;
    r.b0 = (g * t + 1.0) / (t + 1.0);
    r.b1 = (g * t - 1.0) / (t + 1.0);
    r.a1 = (t - 1.0) / (t + 1.0);
    return r;
}

BiquadCoefs first_order_high_shelf(double t, double g) noexcept {
    BiquadCoefs r;
    r.b0 = (t + g) / (t + 1.0);
    r.b1 = (t - g) / (t + 1.0);
    r.a1 = (t - 1.0) / (t + 1.0);
    return r;
}

// The numerator is the denominator reversed (b2 = 1, b1 = a1, b0 = a2), which is what keeps the
// gain at 1 at every frequency.
BiquadCoefs allpass_butterworth(double k) noexcept {
    constexpr double sqrt2 = 1.4142135623730951;
    const double d = 1.0 + sqrt2 * k + k * k;
    BiquadCoefs r;
    r.b0 = (1.0 - sqrt2 * k + k * k) / d;
    r.b1 = 2.0 * (k * k - 1.0) / d;
    r.b2 = 1.0;
    r.a1 = r.b1;
    r.a2 = r.b0;
    return r;
}

}  // namespace auralith::dsp::design
