/*
 * Works out the state-variable filter's coefficients from a cutoff and damping. design sets a
 * fixed 5 Hz to 0.49 × rate range and passes to design_clamped, which returns early when the
 * inputs match the cached ones. tune recomputes g and the a terms at the stored rate from a given
 * k, and sets no cache. Both flavours are built here.
 */
#include "dsp/svf.h"

#include <cmath>

#include "dsp/numeric.h"

namespace auralith::dsp {

template <class Flush>
void Svf<Flush>::design(double f_hz, double quality, double rate_hz) noexcept {
    design_clamped(f_hz, quality, rate_hz, 5.0, 0.49 * rate_hz);
}

template <class Flush>
void Svf<Flush>::design_clamped(double f_hz, double quality, double rate_hz, double lo_hz,
                                       double hi_hz) noexcept {
    // Written so that a NaN input never matches the cache (NaN != anything).
    if (designed && f_hz == cut && quality == q && rate_hz == rate) {
        return;
    }
    cut = f_hz;
    q = quality;
    rate = rate_hz;
    designed = true;
    const double fc = clamp(f_hz, lo_hz, hi_hz);
    // Pre-warped gain: 1000 Hz at 48000 gives tan(π/48) ≈ 0.0655.
    g = std::tan(pi * fc / rate_hz);
    k = 1.0 / max_of(quality, 0.025);
    a1 = 1.0 / (1.0 + g * (g + k));
    a2 = g * a1;
    a3 = g * a2;
    lp = bp = hp = 0.0;
}

template <class Flush>
void Svf<Flush>::tune(double f_hz, double k_damping) noexcept {
    // tune uses the rate from construction or the latest design, and its own 10 Hz to 0.45 × rate
    // range.
    const double f = clamp(f_hz, 10.0, 0.45 * rate);
    k = k_damping;
    g = std::tan(pi * f / rate);
    a1 = 1.0 / (1.0 + g * (g + k));
    a2 = g * a1;
    a3 = g * a2;
}

template struct Svf<StripFlush>;
template struct Svf<PedalFlush>;

}  // namespace auralith::dsp
