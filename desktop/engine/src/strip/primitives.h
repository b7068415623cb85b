#pragma once
// Filter records shared by every stage of the channel strip: a direct-form-I second-order
// section and a trapezoidal state-variable filter with a cached design. All state is 64-bit;
// recursive state is stored through a tiny add-and-subtract so that decaying tails fall to zero
// instead of lingering as denormals.

#include <cmath>

namespace auralith::strip {

// (v + 1e-24) - 1e-24: exact for ordinary values, zero for denormal-sized ones.
[[nodiscard]] inline double flush(double v) noexcept { return (v + 1e-24) - 1e-24; }

// Clamp that lets NaN through, so a later NaN check still sees it.
[[nodiscard]] inline double clamp_keep_nan(double v, double lo, double hi) noexcept {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Normalised coefficients of a second-order section (a0 = 1).
struct Coefs {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    // One step; the stored output history is flushed, the returned value is not.
    double step(double x) noexcept {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = flush(y);
        return y;
    }
    void set(const Coefs& c) noexcept {
        b0 = c.b0;
        b1 = c.b1;
        b2 = c.b2;
        a1 = c.a1;
        a2 = c.a2;
    }
    void set_identity() noexcept { set(Coefs{}); }
    void clear() noexcept { x1 = x2 = y1 = y2 = 0.0; }
};

// Trapezoidal (zero-delay-feedback) state-variable filter. The design is cached on its inputs
// (cutoff, quality, rate) and recomputed only when one of them changes.
struct StripSvf {
    bool designed = false;
    double rate = 0.0;
    double ic1 = 0.0, ic2 = 0.0;
    double g = 0.0, k = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    double cut = -1.0, q = -1.0;
    double lp = 0.0, bp = 0.0, hp = 0.0;

    // Cutoff clamped to [5 Hz, 0.49 * rate]; quality floored at 0.025 so k stays finite.
    void design(double cutoff_hz, double quality, double rate_hz) noexcept {
        if (designed && cutoff_hz == cut && quality == q && rate_hz == rate) {
            return;
        }
        cut = cutoff_hz;
        q = quality;
        rate = rate_hz;
        designed = true;
        const double fc = clamp_keep_nan(cutoff_hz, 5.0, 0.49 * rate_hz);
        g = std::tan(M_PI * fc / rate_hz);
        k = 1.0 / (quality > 0.025 ? quality : 0.025);
        a1 = 1.0 / (1.0 + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
        lp = bp = hp = 0.0;
    }

    // Linear step; leaves the three outputs in lp, bp, hp.
    void step(double u) noexcept {
        const double d = u - ic2;
        const double band = a1 * ic1 + a2 * d;
        const double low = ic2 + a2 * ic1 + a3 * d;
        ic1 = flush(2.0 * band - ic1);
        ic2 = flush(2.0 * low - ic2);
        lp = low;
        bp = band;
        hp = u - k * band - low;
    }

    // Forgets the signal history (integrators and outputs); the design stays.
    void clear() noexcept { ic1 = ic2 = lp = bp = hp = 0.0; }
};

// Cookbook sections (bilinear transforms with the cutoff prewarped). Every frequency is capped
// at 0.49 * rate first; alpha = sin(w) / alpha_div.
[[nodiscard]] Coefs rbj_peak(double freq_hz, double rate_hz, double gain_db, double alpha_div) noexcept;
[[nodiscard]] Coefs rbj_low_shelf(double freq_hz, double rate_hz, double gain_db) noexcept;   // slope 1
[[nodiscard]] Coefs rbj_high_shelf(double freq_hz, double rate_hz, double gain_db) noexcept;  // slope 1
[[nodiscard]] Coefs rbj_lowpass(double freq_hz, double rate_hz, double alpha_div) noexcept;
[[nodiscard]] Coefs rbj_highpass(double freq_hz, double rate_hz, double alpha_div) noexcept;

// ln cosh u, written so that it stays finite for large |u|: |u| + ln(1 + e^(-2|u|)) - ln 2.
[[nodiscard]] inline double log_cosh(double u) noexcept {
    const double a = std::fabs(u);
    return a + std::log1p(std::exp(-2.0 * a)) - 0.69314718055994530942;
}

}  // namespace auralith::strip
