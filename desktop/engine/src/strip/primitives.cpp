/*
 * Computes biquad coefficients for a peak, low and high shelves, a low-pass and a high-pass from
 * the well-known RBJ formulas. Each caps its frequency at 0.49 of the rate and divides by a0.
 * Callers such as `McParts::create` load the returned Coefs into Biquad sections.
 */
#include "strip/primitives.h"

#include <algorithm>
#include <cmath>

namespace auralith::strip {

namespace {

// At 48 kHz the cap is 23520 Hz, which keeps w below pi.
double capped(double freq_hz, double rate_hz) noexcept { return std::min(freq_hz, 0.49 * rate_hz); }

// Returns b0, b1, b2, a1, a2 divided by a0, so a0 is 1 from then on.
Coefs normalised(double b0, double b1, double b2, double a0, double a1, double a2) noexcept {
    return Coefs{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace

// `alpha_div` divides sin(w) directly, so it plays the role of 2Q. A gain of 0 dB gives a = 1,
// which makes the numerator equal the denominator and the section unity.
Coefs rbj_peak(double freq_hz, double rate_hz, double gain_db, double alpha_div) noexcept {
    const double w = 2.0 * M_PI * capped(freq_hz, rate_hz) / rate_hz;
    const double alpha = std::sin(w) / alpha_div;
    const double a = std::pow(10.0, gain_db / 40.0);
    const double cw = std::cos(w);
    return normalised(1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw,
                      1.0 - alpha / a);
}

Coefs rbj_low_shelf(double freq_hz, double rate_hz, double gain_db) noexcept {
    const double w = 2.0 * M_PI * capped(freq_hz, rate_hz) / rate_hz;
    const double a = std::pow(10.0, gain_db / 40.0);
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / 2.0 * std::sqrt(2.0);  // shelf slope 1
    const double sa = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) - (a - 1.0) * cw + sa), 2.0 * a * ((a - 1.0) - (a + 1.0) * cw),
                      a * ((a + 1.0) - (a - 1.0) * cw - sa), (a + 1.0) + (a - 1.0) * cw + sa,
                      -2.0 * ((a - 1.0) + (a + 1.0) * cw), (a + 1.0) + (a - 1.0) * cw - sa);
}

// Mirrors the low shelf with the cosine terms' signs flipped. At 0 dB, a = 1 and the section is
// flat.
Coefs rbj_high_shelf(double freq_hz, double rate_hz, double gain_db) noexcept {
    const double w = 2.0 * M_PI * capped(freq_hz, rate_hz) / rate_hz;
    const double a = std::pow(10.0, gain_db / 40.0);
    const double cw = std::cos(w);
    const double alpha = std::sin(w) / 2.0 * std::sqrt(2.0);
    const double sa = 2.0 * std::sqrt(a) * alpha;
    return normalised(a * ((a + 1.0) + (a - 1.0) * cw + sa), -2.0 * a * ((a - 1.0) + (a + 1.0) * cw),
                      a * ((a + 1.0) + (a - 1.0) * cw - sa), (a + 1.0) - (a - 1.0) * cw + sa,
                      2.0 * ((a - 1.0) - (a + 1.0) * cw), (a + 1.0) - (a - 1.0) * cw - sa);
}

// With `alpha_div` 1, as `McParts::create` passes, alpha = sin(w), the 2Q = 1 case. At DC the
// numerator sum 2(1 - cw) equals the denominator sum, so the gain there is 1.
Coefs rbj_lowpass(double freq_hz, double rate_hz, double alpha_div) noexcept {
    const double w = 2.0 * M_PI * capped(freq_hz, rate_hz) / rate_hz;
    const double alpha = std::sin(w) / alpha_div;
    const double cw = std::cos(w);
    return normalised((1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

// At w = pi the numerator's alternating sum and the denominator's sum are both 2(1 - cw), so the
// gain at Nyquist is 1.
Coefs rbj_highpass(double freq_hz, double rate_hz, double alpha_div) noexcept {
    const double w = 2.0 * M_PI * capped(freq_hz, rate_hz) / rate_hz;
    const double alpha = std::sin(w) / alpha_div;
    const double cw = std::cos(w);
    return normalised((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

}  // namespace auralith::strip
