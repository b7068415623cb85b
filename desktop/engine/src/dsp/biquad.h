#pragma once
// Second-order section in direct form I, and the section designs the mixer's units share.
//
// One step: y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2 (evaluated left to right); then x2 := x1,
// x1 := x, y2 := y1, y1 := flush24(y). The stored output history passes the denormal flush; the
// returned y does not. Coefficients are normalised (a0 = 1). All 64-bit; a Biquad is mono, a
// stereo stage holds one per channel with the same coefficients.

#include <cstddef>

namespace auralith::dsp {

struct BiquadCoefs {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    friend bool operator==(const BiquadCoefs&, const BiquadCoefs&) = default;
};

struct Biquad {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;

    // Sets the coefficients; the history stays.
    void set(const BiquadCoefs& c) noexcept {
        b0 = c.b0;
        b1 = c.b1;
        b2 = c.b2;
        a1 = c.a1;
        a2 = c.a2;
    }
    [[nodiscard]] BiquadCoefs coefs() const noexcept { return {b0, b1, b2, a1, a2}; }
    // b0 = 1, the rest 0; the history stays.
    void set_identity() noexcept { set(BiquadCoefs{}); }
    // Forgets the history; the coefficients stay.
    void reset() noexcept { x1 = x2 = y1 = y2 = 0.0; }

    // Audio thread.
    [[nodiscard]] double tick(double x) noexcept {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = (y + 1e-24) - 1e-24;
        return y;
    }

    // Audio thread; in == out is allowed. Samples pass as 32-bit floats.
    void process(const float* in, float* out, std::size_t frames) noexcept {
        for (std::size_t i = 0; i < frames; ++i) {
            out[i] = static_cast<float>(tick(static_cast<double>(in[i])));
        }
    }
};

// Designs. w is the angular frequency 2*pi*f/rate (use omega()); alpha the bandwidth term of
// the cookbook sections, usually sin(w)/d for the divisor d a unit states (d = 2Q). Frequencies
// are used as given: callers cap them (typically at 0.49 x rate, see cap_hz) first.
namespace design {

// Butterworth damping as an alpha divisor: d = 2Q = sqrt(2), Q = 1/sqrt(2), flat to the corner
// and -3 dB there.
inline constexpr double butterworth_divisor = 1.4142135623730951;
// The same rounded to four places, as the fixed isolator splits (strip and master) were tuned
// with. The two are different doubles: using one for the other moves those units' output.
inline constexpr double butterworth_divisor_rounded = 1.4142;

// 2*pi*f / rate.
[[nodiscard]] double omega(double f_hz, double rate_hz) noexcept;
// tan(pi*f / rate), the pre-warped frequency of bilinear designs.
[[nodiscard]] double prewarp(double f_hz, double rate_hz) noexcept;
// min(f, 0.49 * rate).
[[nodiscard]] double cap_hz(double f_hz, double rate_hz) noexcept;

// Second-order low-pass: b = ((1-cos w)/2, 1-cos w, (1-cos w)/2), a = (1+alpha, -2 cos w,
// 1-alpha), all divided by 1+alpha.
[[nodiscard]] BiquadCoefs lowpass(double w, double alpha) noexcept;
// Second-order high-pass: b = ((1+cos w)/2, -(1+cos w), (1+cos w)/2), a as the low-pass.
[[nodiscard]] BiquadCoefs highpass(double w, double alpha) noexcept;
// Shorthands with alpha = sin(w) / alpha_divisor at frequency f.
[[nodiscard]] BiquadCoefs lowpass_hz(double f_hz, double rate_hz, double alpha_divisor) noexcept;
[[nodiscard]] BiquadCoefs highpass_hz(double f_hz, double rate_hz, double alpha_divisor) noexcept;

// Peaking section, A = 10^(dB/40): b0 = (1 + alpha*A)/a0, b1 = a1 = -2 cos w/a0,
// b2 = (1 - alpha*A)/a0, a2 = (1 - alpha/A)/a0, with a0 = 1 + alpha/A.
[[nodiscard]] BiquadCoefs peak(double w, double alpha, double a) noexcept;

// Cookbook shelves with gain A = 10^(dB/40). shelf_alpha gives their alpha for shelf slope S:
// sin(w)/2 * sqrt((A + 1/A)(1/S - 1) + 2) (sin(w)/2 * sqrt 2 at S = 1).
[[nodiscard]] double shelf_alpha(double w, double a, double slope) noexcept;
[[nodiscard]] BiquadCoefs low_shelf(double w, double alpha, double a) noexcept;
[[nodiscard]] BiquadCoefs high_shelf(double w, double alpha, double a) noexcept;

// First-order shelves from t = prewarp(f): low shelf with DC gain g: b0 = (g t + 1)/(t + 1),
// b1 = (g t - 1)/(t + 1), a1 = (t - 1)/(t + 1); high shelf with top gain g: b0 = (t + g)/(t + 1),
// b1 = (t - g)/(t + 1), same a1. b2 = a2 = 0.
[[nodiscard]] BiquadCoefs first_order_low_shelf(double t, double g) noexcept;
[[nodiscard]] BiquadCoefs first_order_high_shelf(double t, double g) noexcept;

// Second-order allpass with Butterworth damping, from k = prewarp(f): d = 1 + sqrt2 k + k^2,
// b0 = a2 = (1 - sqrt2 k + k^2)/d, b1 = a1 = 2(k^2 - 1)/d, b2 = 1.
[[nodiscard]] BiquadCoefs allpass_butterworth(double k) noexcept;

// 10^(dB/40), the amplitude term of the peaking and shelf sections.
[[nodiscard]] double gain_a(double db) noexcept;

}  // namespace design

}  // namespace auralith::dsp
