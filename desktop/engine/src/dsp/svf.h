#pragma once
// Trapezoidal (zero-delay-feedback) state-variable filters.
//
// StripSvf is the mixer's filter: it caches its design inputs and designs again only when the
// cutoff, quality or rate changes; its integrator states pass the 1e-24 flush. Svf is the pedal
// machines' filter: tuned with a cutoff and k = 1/Q directly, states flushed with 1e-18.
// Both share the same linear step:
//   d = u - ic2; band = a1*ic1 + a2*d; low = ic2 + a2*ic1 + a3*d;
//   ic1 := 2*band - ic1; ic2 := 2*low - ic2 (flushed); high = u - k*band - low.

namespace auralith::dsp {

struct StripSvf {
    bool designed = false;
    double rate = 0.0;     // the rate it was designed for
    double ic1 = 0.0;
    double ic2 = 0.0;
    double g = 0.0;
    double k = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double a3 = 0.0;
    double cut = -1.0;     // cached design inputs; -1 so that the first use designs
    double q = -1.0;
    double lp = 0.0;       // outputs of the latest step
    double bp = 0.0;
    double hp = 0.0;

    // Designs for cutoff f (clamped to [5, 0.49 * rate]) and quality q, unless f, q and rate
    // equal the cached inputs of an earlier design. k = 1 / max(q, 0.025). A new design clears
    // lp, bp and hp; the integrator states stay.
    void design(double f_hz, double quality, double rate_hz) noexcept;
    // The same with the cutoff clamped to [lo_hz, hi_hz] instead.
    void design_clamped(double f_hz, double quality, double rate_hz, double lo_hz,
                        double hi_hz) noexcept;
    // Forgets the integrator states and outputs; the design stays.
    void clear() noexcept { ic1 = ic2 = lp = bp = hp = 0.0; }
    // Back to undesigned with cleared states.
    void reset() noexcept { *this = StripSvf{}; }

    // One linear step on u; sets lp, bp, hp. Audio thread.
    void step(double u) noexcept {
        const double d = u - ic2;
        const double band = a1 * ic1 + a2 * d;
        const double low = ic2 + a2 * ic1 + a3 * d;
        ic1 = (2.0 * band - ic1 + 1e-24) - 1e-24;
        ic2 = (2.0 * low - ic2 + 1e-24) - 1e-24;
        lp = low;
        bp = band;
        hp = u - k * band - low;
    }
};

struct Svf {
    double ic1 = 0.0;
    double ic2 = 0.0;
    double g = 0.0;
    double k = 1.4142135623730951;
    double a1 = 0.0;
    double a2 = 0.0;
    double a3 = 0.0;
    double low = 0.0;
    double band = 0.0;
    double high = 0.0;
    double sr = 48000.0;

    Svf() = default;
    explicit Svf(double sample_rate) noexcept : sr(sample_rate) {}

    // Cutoff held to [10, 0.45 * sr]; g = tan(pi*f/sr); a1 = 1/(1 + g*(g + k)); a2 = g*a1;
    // a3 = g*a2.
    void tune(double f_hz, double k_damping) noexcept;
    // Zeroes the states and the outputs; the tuning stays.
    void clear() noexcept { ic1 = ic2 = low = band = high = 0.0; }

    // One step on x; sets low, band, high. Audio thread.
    void step(double x) noexcept {
        const double d = x - ic2;
        const double b = a1 * ic1 + a2 * d;
        const double l = ic2 + a2 * ic1 + a3 * d;
        ic1 = (2.0 * b - ic1 + 1e-18) - 1e-18;
        ic2 = (2.0 * l - ic2 + 1e-18) - 1e-18;
        low = l;
        band = b;
        high = x - k * b - l;
    }
};

}  // namespace auralith::dsp
