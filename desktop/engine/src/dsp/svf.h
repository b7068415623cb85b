#pragma once
// Trapezoidal (zero-delay-feedback) state-variable filter: one filter, two flavours that differ
// only in the flush their integrator states pass through ((x + flush) - flush), so that a state
// far below it becomes exactly 0 instead of a denormal:
//
//   StripSvf (flush 1e-24): the mixer's (strip, colour and beat effects), usually set with design,
//              which caches its inputs and designs again only when the cutoff, quality or rate
//              changes.
//   PedalSvf (flush 1e-18): the pedal machines', set with tune (a cutoff and k = 1/Q directly) at
//              the rate it was built for.
//
// The step:
//   d = u - ic2; band = a1*ic1 + a2*d; low = ic2 + a2*ic1 + a3*d;
//   ic1 := 2*band - ic1; ic2 := 2*low - ic2 (both flushed); hp = u - k*band - low.
//
// A per-sample helper: tick is its per-sample call (it has no block call). design, tune and reset
// never allocate; every call may run on the rendering thread.

namespace auralith::dsp {

// The flush of each flavour, as a type (a floating-point template argument is not yet taken by
// every compiler we build with).
struct StripFlush {
    static constexpr double value = 1e-24;
};
struct PedalFlush {
    static constexpr double value = 1e-18;
};

template <class Flush>
struct Svf {
    static constexpr double flush = Flush::value;

    bool designed = false;
    double rate = 48000.0;  // the rate tune uses and design was last designed for
    double ic1 = 0.0;
    double ic2 = 0.0;
    double g = 0.0;
    double k = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double a3 = 0.0;
    double cut = -1.0;     // cached design inputs; -1 so that the first design designs
    double q = -1.0;
    double lp = 0.0;       // outputs of the latest step
    double bp = 0.0;
    double hp = 0.0;

    Svf() = default;
    explicit Svf(double rate_hz) noexcept : rate(rate_hz) {}

    // Designs for cutoff f (clamped to [5, 0.49 * rate]) and quality q, unless f, q and rate
    // equal the cached inputs of an earlier design. k = 1 / max(q, 0.025). A new design clears
    // lp, bp and hp; the integrator states stay.
    void design(double f_hz, double quality, double rate_hz) noexcept;
    // The same with the cutoff clamped to [lo_hz, hi_hz] instead.
    void design_clamped(double f_hz, double quality, double rate_hz, double lo_hz, double hi_hz) noexcept;

    // Cutoff held to [10, 0.45 * rate]; g = tan(pi*f/rate); a1 = 1/(1 + g*(g + k)); a2 = g*a1;
    // a3 = g*a2. Outputs and states stay.
    void tune(double f_hz, double k_damping) noexcept;

    // Forgets the integrator states and outputs; the design or tuning stays.
    void reset() noexcept { ic1 = ic2 = lp = bp = hp = 0.0; }

    // One step on u; sets lp, bp, hp.
    void tick(double u) noexcept {
        const double d = u - ic2;
        const double band = a1 * ic1 + a2 * d;
        const double low = ic2 + a2 * ic1 + a3 * d;
        ic1 = (2.0 * band - ic1 + flush) - flush;
        ic2 = (2.0 * low - ic2 + flush) - flush;
        lp = low;
        bp = band;
        hp = u - k * band - low;
    }
};

// The two flavours are built once, in svf.cpp.
extern template struct Svf<StripFlush>;
extern template struct Svf<PedalFlush>;
using StripSvf = Svf<StripFlush>;
using PedalSvf = Svf<PedalFlush>;

}  // namespace auralith::dsp
