#pragma once
// PlateVerb: the mixer's plate reverberator, a figure-of-eight tank after Dattorro's 1997 plate.
// One mono sample in, one stereo sample out per tick. Every length is given at the reference rate
// of 29761 Hz and scaled to the running sample rate. tick is its per-sample call; it has no
// block call (its owners run it sample by sample inside their own process).
//
// Threads: construction allocates the rings and belongs on the control thread (or wherever the
// owner is built). reset, apply_knobs and tick run on the rendering thread and never allocate.
// The object is movable (the rings move with it) and not copyable.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/dsp.h"

namespace auralith::fx {

// exact: every length is the scaled fractional value and every read interpolates linearly.
// rounded: lengths and taps are rounded half up to whole samples and the modulated allpasses
// read with a four-point cubic.
enum class PlateMode : std::uint8_t { exact = 0, rounded = 1 };

// Names of the twelve lines, for inspection.
enum class PlateLineId : std::uint8_t {
    diffuser1, diffuser2, diffuser3, diffuser4,
    mod_ap_left, mod_ap_right,
    delay_a_left, delay_a_right,
    ap_b_left, ap_b_right,
    delay_b_left, delay_b_right,
};
inline constexpr std::size_t plate_line_count = 12;

struct PlateOut {
    double left = 0.0;
    double right = 0.0;
};

// One output tap: distance in samples at size 1, the line it reads and its weight.
// line: 0 left delay_a, 1 right delay_a, 2 left ap_b, 3 right ap_b, 4 left delay_b, other right
// delay_b.
struct PlateTap {
    double offset = 0.0;
    std::uint8_t line = 0;
    double gain = 0.0;
};

class PlateVerb {
public:
    static constexpr double reference_rate_hz = 29761.0;
    // The tank rings hold the delays at size 1; below this the modulated allpasses would read
    // ahead of their own writes at low sample rates, so smaller (or non-positive) sizes are
    // raised to it. The users pass sizes from 0.12 to 1.
    static constexpr double min_size = 0.05;

    PlateVerb(PlateMode mode, double sample_rate_hz);
    static PlateVerb new_with(PlateMode mode, double sample_rate_hz) {
        return PlateVerb(mode, sample_rate_hz);
    }

    PlateVerb(PlateVerb&&) noexcept = default;
    PlateVerb& operator=(PlateVerb&&) noexcept = default;
    PlateVerb(const PlateVerb&) = delete;
    PlateVerb& operator=(const PlateVerb&) = delete;

    // Rendering thread. Stores decay, damping and bandwidth and aims the size at `size`. On a
    // new or reset reverb the size applies at once instead of gliding. Every value is kept in
    // the range where the tank stays stable: decay, damping and bandwidth in [0, 1] and size in
    // [min_size, 1]; a NaN leaves that control as it was.
    void apply_knobs(double decay, double damping, double bandwidth, double size) noexcept;

    // Rendering thread. One input sample; returns (and keeps in out_left/out_right) the outputs.
    PlateOut tick(double x) noexcept;

    // Rendering thread. Clears the sound: rings, filter states, tank outputs, modulation phase
    // and last outputs. Write positions, sizes and controls stay; the next apply_knobs applies
    // its size at once.
    void reset() noexcept;

    // Inspection.
    [[nodiscard]] std::size_t line_length(PlateLineId id) const noexcept;
    [[nodiscard]] double line_delay(PlateLineId id) const noexcept;
    [[nodiscard]] const std::array<PlateTap, 7>& taps_left() const noexcept { return taps_l_; }
    [[nodiscard]] const std::array<PlateTap, 7>& taps_right() const noexcept { return taps_r_; }
    [[nodiscard]] double excursion() const noexcept { return excursion_; }
    [[nodiscard]] double size() const noexcept { return size_; }
    [[nodiscard]] double size_slewed() const noexcept { return size_slewed_; }
    [[nodiscard]] double size_target() const noexcept { return size_target_; }
    [[nodiscard]] double decay() const noexcept { return decay_; }
    [[nodiscard]] double damping() const noexcept { return damping_; }
    [[nodiscard]] double bandwidth() const noexcept { return bandwidth_; }
    [[nodiscard]] bool fresh() const noexcept { return fresh_; }
    [[nodiscard]] PlateMode mode() const noexcept { return cubic_ ? PlateMode::rounded : PlateMode::exact; }
    [[nodiscard]] double out_left() const noexcept { return out_l_; }
    [[nodiscard]] double out_right() const noexcept { return out_r_; }

private:
    // A ring of 32-bit samples with its nominal delay.
    struct Line {
        dsp::Ring ring;
        double delay = 0.0;
    };

    const Line& line(PlateLineId id) const noexcept;
    const Line& tap_line(std::uint8_t selector) const noexcept;

    std::array<Line, 4> diffusers_;
    std::array<double, 4> diffuser_gain_{};
    std::array<Line, 2> mod_ap_;
    std::array<Line, 2> delay_a_;
    std::array<Line, 2> ap_b_;
    std::array<Line, 2> delay_b_;
    std::array<double, 2> damp_state_{};
    double bw_state_ = 0.0;
    std::array<double, 2> tank_out_{};
    double lfo_phase_ = 0.0;
    std::array<PlateTap, 7> taps_l_{};
    std::array<PlateTap, 7> taps_r_{};
    double decay_ = 0.7;
    double damping_ = 0.4;
    double bandwidth_ = 0.7;
    double excursion_ = 0.0;
    double lfo_step_ = 0.0;
    double size_ = 1.0;
    double size_target_ = 1.0;
    double size_slewed_ = 1.0;
    double size_step_ = 0.0;
    double size_coef_ = 0.0;
    double out_l_ = 0.0;
    double out_r_ = 0.0;
    bool cubic_ = false;
    bool fresh_ = true;
};

}  // namespace auralith::fx
