#pragma once
// What the strip's stages take from the shared DSP primitives, with the strip's own rules on
// top: every section frequency is capped at 0.49 x rate, and the clamps that sit in front of
// the block-end NaN check let NaN through.

#include <cmath>

#include "dsp/dsp.h"

namespace auralith::strip {

using dsp::Biquad;
using dsp::StripSvf;
using Coefs = dsp::BiquadCoefs;

[[nodiscard]] inline double flush(double v) noexcept { return dsp::flush24(v); }

// Clamp that lets NaN through. The engine's general policy (dsp::clamp) turns NaN into the
// lower bound; the strip's output limit and its saturating filter must not, because a NaN that
// became a finite but wrong value would escape the end-of-block check that silences the channel
// and clears its state.
[[nodiscard]] inline double clamp_keep_nan(double v, double lo, double hi) noexcept {
    return v < lo ? lo : (v > hi ? hi : v);
}

[[nodiscard]] inline double log_cosh(double u) noexcept { return dsp::ln_cosh(u); }

// Cookbook sections at a capped frequency; alpha = sin(w) / alpha_div.
[[nodiscard]] inline double capped_omega(double freq_hz, double rate_hz) noexcept {
    return dsp::design::omega(dsp::design::cap_hz(freq_hz, rate_hz), rate_hz);
}
[[nodiscard]] inline Coefs rbj_peak(double freq_hz, double rate_hz, double gain_db, double alpha_div) noexcept {
    const double w = capped_omega(freq_hz, rate_hz);
    return dsp::design::peak(w, std::sin(w) / alpha_div, dsp::design::gain_a(gain_db));
}
// Shelves with slope 1.
[[nodiscard]] inline Coefs rbj_low_shelf(double freq_hz, double rate_hz, double gain_db) noexcept {
    const double w = capped_omega(freq_hz, rate_hz);
    const double a = dsp::design::gain_a(gain_db);
    return dsp::design::low_shelf(w, dsp::design::shelf_alpha(w, a, 1.0), a);
}
[[nodiscard]] inline Coefs rbj_high_shelf(double freq_hz, double rate_hz, double gain_db) noexcept {
    const double w = capped_omega(freq_hz, rate_hz);
    const double a = dsp::design::gain_a(gain_db);
    return dsp::design::high_shelf(w, dsp::design::shelf_alpha(w, a, 1.0), a);
}
[[nodiscard]] inline Coefs rbj_lowpass(double freq_hz, double rate_hz, double alpha_div) noexcept {
    return dsp::design::lowpass_hz(dsp::design::cap_hz(freq_hz, rate_hz), rate_hz, alpha_div);
}
[[nodiscard]] inline Coefs rbj_highpass(double freq_hz, double rate_hz, double alpha_div) noexcept {
    return dsp::design::highpass_hz(dsp::design::cap_hz(freq_hz, rate_hz), rate_hz, alpha_div);
}
// tan(pi f / rate) at a capped frequency, for the bilinear designs.
[[nodiscard]] inline double capped_prewarp(double freq_hz, double rate_hz) noexcept {
    return dsp::design::prewarp(dsp::design::cap_hz(freq_hz, rate_hz), rate_hz);
}

}  // namespace auralith::strip
