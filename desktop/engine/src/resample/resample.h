#pragma once
// Band-limited reading of a stream of interleaved stereo frames at fractional positions: the
// history ring that keeps the newest 131072 frames, and a 96-tap Kaiser-windowed sinc table of
// 257 phases with linear interpolation between phases.
//
// Thread: a Hist and its table belong to one thread (the cue device's callback). Construction
// allocates; push, the drain, renderable and interpolate never allocate, lock or call the system.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace auralith::resample {

inline constexpr std::uint64_t hist_frames = 131072;
inline constexpr std::uint64_t hist_mask = hist_frames - 1;
inline constexpr int taps = 96;
inline constexpr int half_taps = 48;
inline constexpr int phases = 256;  // rows 0 .. 256: the last one closes the interpolation

class Hist {
public:
    Hist() : samples_(2 * hist_frames, 0.0f) {}

    // Appends count / 2 whole frames; older frames are overwritten without notice.
    void push(const float* stereo, std::size_t count) noexcept;
    // The free run from the write position to the end of the buffer (whole frames), for a
    // caller that copies straight in; advance then adds what was written.
    [[nodiscard]] std::span<float> run() noexcept;
    void advance(std::uint64_t frames) noexcept { pos_ += frames; }

    // Frames ever pushed.
    [[nodiscard]] std::uint64_t pos() const noexcept { return pos_; }
    // The oldest frame still held.
    [[nodiscard]] std::uint64_t oldest() const noexcept { return pos_ > hist_frames ? pos_ - hist_frames : 0; }
    [[nodiscard]] const float* frame(std::uint64_t f) const noexcept { return &samples_[2 * (f & hist_mask)]; }

private:
    std::vector<float> samples_;
    std::uint64_t pos_ = 0;
};

// The filter bank for one rate pair: cut-off 0.97 of the lower Nyquist frequency.
class SincTable {
public:
    // engine_rate: the rate of the frames in the history; device_rate: the rate read out.
    SincTable(double engine_rate, double device_rate);

    [[nodiscard]] double cutoff() const noexcept { return fc_; }
    [[nodiscard]] const float* row(int p) const noexcept { return &table_[static_cast<std::size_t>(p) * taps]; }

private:
    double fc_;
    std::vector<float> table_;  // (phases + 1) x taps
};

// The modified Bessel function of order 0 by its power series.
double bessel_i0(double z) noexcept;

// Whether a frame can be read at position (whole window held, nothing unwritten).
[[nodiscard]] inline bool renderable(const Hist& h, double position) noexcept {
    return position - half_taps >= static_cast<double>(h.oldest()) && static_cast<double>(h.pos()) > position + 49.0;
}

// The stereo frame at a fractional position; the caller checks renderable first.
void interpolate(const Hist& h, const SincTable& t, double position, float out[2]) noexcept;

}  // namespace auralith::resample
