/*
 * Two per-sample filter records, a biquad and a state-variable filter, each holding its own
 * coefficients and history; set the design, call step once per sample, and clear wipes history but
 * keeps the design.
 */
#pragma once
// Stand-in until the shared filter records are on main. Not to be landed.
#include <cmath>
#include <numbers>

namespace auralith::fx::pending {

// Adding then subtracting 1e-24 rounds values far below it, such as denormals, to exactly zero,
// while values much larger come through unchanged.
inline double flush(double v) noexcept { return (v + 1e-24) - 1e-24; }

struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    double step(double x) noexcept {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = flush(y);
        return y;
    }
    void clear() noexcept { x1 = x2 = y1 = y2 = 0.0; }
};

struct StripSvf {
    bool designed = false;
    double rate = 0.0;
    double ic1 = 0.0, ic2 = 0.0;
    double g = 0.0, k = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    double cut = -1.0, q = -1.0;
    double lp = 0.0, bp = 0.0, hp = 0.0;
    void design(double cutoff_hz, double quality, double rate_hz) noexcept {
        // Identical settings return early, so designing every block costs nothing; a real change
        // resets lp, bp and hp but keeps ic1 and ic2.
        if (designed && cutoff_hz == cut && quality == q && rate_hz == rate) { return; }
        cut = cutoff_hz;
        q = quality;
        rate = rate_hz;
        designed = true;
        // Clamping to 5 Hz to 0.49 times the rate (23520 Hz at 48 kHz) keeps tan finite; the
        // quality floor of 0.025 caps k at 40.
        double fc = cutoff_hz < 5.0 ? 5.0 : cutoff_hz;
        if (fc > 0.49 * rate_hz) { fc = 0.49 * rate_hz; }
        g = std::tan(std::numbers::pi * fc / rate_hz);
        k = 1.0 / (quality > 0.025 ? quality : 0.025);
        a1 = 1.0 / (1.0 + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
        lp = bp = hp = 0.0;
    }
    void step(double u) noexcept {
        const double d = u - ic2;
        const double band = a1 * ic1 + a2 * d;
        const double low = ic2 + a2 * ic1 + a3 * d;
        ic1 = flush(2.0 * band - ic1);
        ic2 = flush(2.0 * low - ic2);
        lp = low;
        bp = band;
        // The high-pass output comes from the input minus the damped band and the low outputs.
        hp = u - k * band - low;
    }
    void clear() noexcept { ic1 = ic2 = 0.0; }
};

}  // namespace auralith::fx::pending
