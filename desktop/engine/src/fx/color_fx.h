#pragma once
// ColorFx: one colour effect of a channel strip, a per-sample stereo effect of six types driven
// from the centre of the strip's colour knob (darker or lower below 0.5, brighter or higher
// above it):
//
//   0 plate reverb added to the signal     3 resonant notch / band-pass mixed with the dry signal
//   1 echo with a limited feedback loop    4 filtered noise added to the signal
//   2 bit and sample-rate crusher (wet)    5 swept low-pass / high-pass (wet)
//
// Any other type (-1 for none) passes the signal through.
//
// Shape: a per-sample unit driven by its ColorBank. apply_knobs takes the block's knobs, tick
// runs one sample of one channel, reset clears the sound. It has no block call: the bank calls
// tick at the effect's insertion point in the strip's chain.
//
// Threads: construction allocates the echo rings and the effect's two plate reverbs, so it
// belongs on the control thread (the strip builds its bank when it is built). reset,
// apply_knobs and tick run on the rendering thread and never allocate. Movable, not copyable.

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/dsp.h"
#include "fx/plate.h"

namespace auralith::fx {

class ColorFx {
public:
    explicit ColorFx(double sample_rate_hz);

    ColorFx(ColorFx&&) noexcept = default;
    ColorFx& operator=(ColorFx&&) noexcept = default;
    ColorFx(const ColorFx&) = delete;
    ColorFx& operator=(const ColorFx&) = delete;

    // Once per block before the samples. Selects `type` (resetting the effect when it changes),
    // derives the block's settings from the colour amount `color` (0.5 neutral) and the
    // parameter knob, and returns whether the effect still sounds on its own (a reverb or echo
    // tail). Types 2 to 5 always return false: their owner keeps them running while open.
    bool apply_knobs(std::int64_t type, bool open, double color, double color_param) noexcept;

    // One sample of one channel (0 left, 1 right). A block calls it for all left samples, then
    // all right samples, after one apply_knobs.
    double tick(int channel, double x) noexcept;

    // Clears the sound (rings, filter histories, reverbs, tails); keeps type, designs, settings,
    // echo write positions and the noise generator.
    void reset() noexcept;

    // The owner marks an effect it takes back as unused.
    void set_none() noexcept { type_ = -1; }

    [[nodiscard]] std::int64_t type() const noexcept { return type_; }
    [[nodiscard]] bool is_open() const noexcept { return open_; }
    [[nodiscard]] double tail() const noexcept { return tail_; }
    [[nodiscard]] double sample_rate() const noexcept { return sample_rate_; }
    [[nodiscard]] double amount() const noexcept { return amount_; }
    // The colour of the last open apply_knobs (the settings a closing fade keeps).
    [[nodiscard]] double color() const noexcept { return color_; }
    [[nodiscard]] double param() const noexcept { return param_; }
    [[nodiscard]] bool low_side() const noexcept { return low_side_; }

    // Inspection of the derived settings.
    [[nodiscard]] std::size_t line_length() const noexcept { return line_len_; }
    [[nodiscard]] double echo_target() const noexcept { return echo_target_; }
    [[nodiscard]] double echo_time() const noexcept { return echo_time_; }
    [[nodiscard]] double echo_feedback() const noexcept { return echo_fb_; }
    [[nodiscard]] double echo_peak(int channel) const noexcept { return peak_[channel & 1]; }
    [[nodiscard]] double res_q() const noexcept { return res_q_; }
    [[nodiscard]] double res_mix() const noexcept { return res_mix_; }
    [[nodiscard]] double plate_in() const noexcept { return plate_in_; }
    [[nodiscard]] std::uint32_t noise_state() const noexcept { return noise_.state; }
    [[nodiscard]] std::int64_t hold_left(int channel) const noexcept { return hold_left_[channel & 1]; }
    [[nodiscard]] const PlateVerb& plate(int channel) const noexcept { return plates_[channel & 1]; }
    [[nodiscard]] const dsp::StripSvf& svf(int channel) const noexcept { return svf_[channel & 1]; }

private:
    void plate_setup(double a, double p) noexcept;

    std::array<dsp::StripSvf, 2> svf_{};
    std::array<dsp::Ring, 2> lines_;
    std::array<PlateVerb, 2> plates_;
    double sample_rate_ = 48000.0;
    std::array<dsp::Biquad, 2> bq_a_{};
    std::array<dsp::Biquad, 2> bq_b_{};
    std::size_t line_len_ = 0;
    std::array<double, 2> held_{};
    std::array<std::int64_t, 2> hold_left_{};
    std::array<double, 2> peak_{};
    std::int64_t type_ = -1;
    double tail_ = 0.0;
    double amount_ = 0.0;
    double color_ = 0.5;
    double param_ = 0.5;
    double echo_target_ = 0.0;
    double echo_time_ = -1.0;
    double echo_fb_ = 0.0;
    double echo_coef_ = 0.0015;
    double peak_decay_ = 0.0;
    double res_q_ = 1.0;
    double res_mix_ = 0.0;
    double plate_in_ = 0.0;
    dsp::Xorshift32 noise_{0x2f6e2b1u};
    bool low_side_ = false;
    bool open_ = false;
    // Whether the echo rings or the reverbs may hold sound; reset skips clearing them otherwise
    // (they are most of the effect's memory, and a type switch resets on the rendering thread).
    bool lines_used_ = false;
    bool plates_used_ = false;
};

}  // namespace auralith::fx
