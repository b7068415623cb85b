#pragma once
// Stereo pitch shifter: the classic two-tap rotating delay. The input is written into a ring;
// two taps half a period apart sweep their delay between 0 and a window length, each faded by a
// half-sine window that is zero where its delay jumps back. A ratio above 1 raises the pitch.
//
// Owners write `ratio` and with it `step` = (1 - ratio) / window, `window_target`, and `window`
// itself when the window should jump instead of glide (25 ms smoother). They keep window + 1
// below ring_len; the read distances are held to [1, ring_len - 2] whatever arrives.
//
// Threads: built on the control thread (allocates); tick and reset on the thread that renders.

#include <cstddef>
#include <vector>

namespace auralith::pedals::core {

struct PitchShifter {
    std::vector<float> ring_l;
    std::vector<float> ring_r;
    std::size_t ring_len;        // ceil(seconds*sr) + 8
    std::size_t pos = 0;         // next slot to write, shared by both rings
    double phase = 0.0;          // sweep phase of the first tap, [0, 1)
    double step = 0.0;           // (1 - ratio) / window per sample
    double window = 2048.0;      // current window, samples (smoothed)
    double window_target = 2048.0;
    double ratio = 1.0;
    double window_coef;          // 1 - exp(-1/(0.025*sr))
    double out_l = 0.0;
    double out_r = 0.0;

    // Rings of ceil(seconds*sr) + 8 slots (a negative or NaN product counts as 0).
    PitchShifter(double seconds, double sample_rate_hz);

    // One stereo sample in; the shifted sample is left in out_l and out_r.
    void tick(double l, double r) noexcept;
    // Silences the rings; pos 0, phase 0, window := window_target.
    void reset() noexcept;
};

}  // namespace auralith::pedals::core
