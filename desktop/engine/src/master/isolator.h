#pragma once
// The stereo processor on the master bus, between the master mix and the master limiter. The
// `model` knob picks one of two machines:
//   model >= 3.5        crossover isolator: three bands split by fourth-order crossovers at the
//                       knob-set points xLo (80..640 Hz) and xHi (1..8 kHz), the low band passed
//                       through an allpass at the high split so the three bands sum flat; each
//                       band from full kill to +10 dB.
//   2.5 <= model < 3.5  fixed split at 300 Hz and 4 kHz with linear band gains up to +9 dB, then
//                       a three-band equaliser (320 Hz shelf, 1 kHz peak, 8.9 kHz shelf), then
//                       the sweep filter.
//   model < 2.5         fixed split and sweep filter.
// The sweep filter (filterMode 1 low-pass, 2 high-pass) fades in and out over 8 ms so that
// switching it never clicks. With the band gains at unity the band section is bypassed exactly.
//
// Built on the control thread; process() and reset() run on the rendering thread only. Nothing
// allocates.

#include <array>
#include <cstddef>

#include "dsp/dsp.h"
#include "params/params.h"

namespace auralith::master {

class MasterIso {
public:
    explicit MasterIso(double sample_rate_hz) noexcept;

    // Audio thread. A null in_l or in_r means no input: both outputs are zeroed. in == out is
    // allowed.
    void process(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t frames,
                 const params::IsoParams& knobs) noexcept;

    // Forgets the signal history of every section; the designs and the smoothed knobs stay.
    void reset() noexcept { clear_all_histories(); }

    [[nodiscard]] double sample_rate() const noexcept { return sample_rate_; }
    // Share of the crossover isolator's bands in the last block's output (0 to 1): 0 when the
    // fixed split ran, and while the crossover's band gains sit at unity.
    [[nodiscard]] double crossover_mix() const noexcept { return xo_active_ ? xo_.mix : 0.0; }

private:
    // Crossover isolator state, made on its first block.
    struct Crossover {
        // Per channel: low-pass at the low split twice, high-pass there twice, low-pass at the
        // high split twice, high-pass there twice, allpass at the high split.
        std::array<std::array<dsp::Biquad, 9>, 2> sections{};
        std::array<double, 3> gain{1.0, 1.0, 1.0};  // smoothed band gains (low, mid, high)
        double mix = 0.0;                          // smoothed dry-to-processed mix
        std::array<double, 2> pos{0.5, 0.5};       // smoothed (xLo, xHi)
        std::array<double, 2> freqs{-1.0, -1.0};   // split frequencies the sections hold
    };

    void run_crossover(const float* in_l, const float* in_r, float* out_l, float* out_r,
                       std::size_t frames, const params::IsoParams& knobs) noexcept;
    void run_fixed_split(const float* in_l, const float* in_r, float* out_l, float* out_r,
                         std::size_t frames, const params::IsoParams& knobs) noexcept;
    // The steps of run_fixed_split.
    double design_sweep_filter(const params::IsoParams& knobs) noexcept;
    bool design_fixed_eq(const params::IsoParams& knobs) noexcept;
    void clear_if_not_finite(int c, float* out, std::size_t frames) noexcept;
    void design_crossover(double f_lo, double f_hi) noexcept;
    void clear_all_histories() noexcept;

    double sample_rate_;
    bool eq_pos_set_ = false;
    std::array<double, 3> eq_pos_{0.5, 0.5, 0.5};  // smoothed eqLf, eqMf, eqHf
    bool xo_made_ = false;
    Crossover xo_;
    // Per channel: low-pass 300 Hz twice, high-pass 300 Hz twice, low-pass 4 kHz twice,
    // high-pass 4 kHz twice.
    std::array<std::array<dsp::Biquad, 8>, 2> split_{};
    std::array<dsp::Biquad, 2> filter_{};               // the sweep filter, per channel
    double filter_pos_ = 0.5;                           // smoothed `filter`
    double filter_fade_ = 0.0;                          // share of the filtered signal
    double filter_step_;                                // fade step per sample (8 ms)
    std::array<std::array<dsp::Biquad, 3>, 2> eq_{};    // low shelf, peak, high shelf
    std::array<double, 3> band_gain_{1.0, 1.0, 1.0};    // smoothed fixed-split gains
    double band_mix_ = 0.0;                             // smoothed fixed-split mix
    double gain_coef_;                                  // 5 ms per-sample smoothing
    double mix_coef_;                                   // 10 ms per-sample smoothing
    bool filter_running_ = false;
    bool xo_active_ = false;  // the previous block ran the crossover isolator
};

}  // namespace auralith::master
