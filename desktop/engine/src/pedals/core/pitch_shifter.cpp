/*
 * Shifts pitch with two read taps that sweep through a stereo ring. Each sample is written first,
 * then the window glides toward its target, then the shared phase advances and wraps. The second
 * tap runs half a period behind the first. Each tap's delay is phase*window + 1, faded by
 * sin(pi*phase).
 */
#include "pedals/core/pitch_shifter.h"

#include <cmath>

#include "dsp/dsp.h"

namespace auralith::pedals::core {

PitchShifter::PitchShifter(double seconds, double sr)
    : ring_len(static_cast<std::size_t>(std::ceil(dsp::max_of(seconds * sr, 0.0))) + 8),
      window_coef(1.0 - std::exp(-1.0 / (0.025 * sr))) {
    ring_l.assign(ring_len, 0.0f);
    ring_r.assign(ring_len, 0.0f);
}

void PitchShifter::tick(double l, double r) noexcept {
    // The write comes before the reads, so a distance of 1 reads this very sample and the phase-0
    // tap has no delay.
    ring_l[pos] = static_cast<float>(l);
    ring_r[pos] = static_cast<float>(r);
    if (++pos >= ring_len) pos = 0;

    if (window != window_target) {
        const double w = window + (window_target - window) * window_coef;
        // The window snaps once it is within half a sample. step is rebuilt from the current
        // window so the sweep keeps giving the same ratio while the window moves.
        window = std::fabs(window_target - w) < 0.5 ? window_target : w;
        step = (1.0 - ratio) / window;
    }
    // A ratio above 1 makes step negative, so the phase falls and the delay shortens, which raises
    // the pitch. The phase wraps by one period in either direction.
    phase += step;
    if (phase >= 1.0) {
        phase -= 1.0;
    } else if (phase < 0.0) {
        phase += 1.0;
    }
    double q = phase + 0.5;
    if (q >= 1.0) q -= 1.0;
    const double w1 = std::sin(dsp::pi * phase);
    const double w2 = std::sin(dsp::pi * q);

    const double hi = static_cast<double>(ring_len - 2);
    // The distance is held to [1, ring_len - 2] so the interpolated read and its neighbour stay
    // inside the ring even for a huge or infinite window.
    const double p1 = dsp::behind(static_cast<double>(pos), dsp::clamp(phase * window + 1.0, 1.0, hi), ring_len);
    const double p2 = dsp::behind(static_cast<double>(pos), dsp::clamp(q * window + 1.0, 1.0, hi), ring_len);
    out_l = dsp::lerp_at(ring_l.data(), ring_len, p1) * w1 + dsp::lerp_at(ring_l.data(), ring_len, p2) * w2;
    out_r = dsp::lerp_at(ring_r.data(), ring_len, p1) * w1 + dsp::lerp_at(ring_r.data(), ring_len, p2) * w2;
}

void PitchShifter::reset() noexcept {
    for (float& s : ring_l) s = 0.0f;
    for (float& s : ring_r) s = 0.0f;
    pos = 0;
    phase = 0.0;
    // The window takes its target at once instead of gliding.
    window = window_target;
}

}  // namespace auralith::pedals::core
