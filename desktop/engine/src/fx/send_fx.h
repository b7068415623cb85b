#pragma once
// The effect on a send bus: one block of the bus in, one block of wet return out, as a short,
// long or gliding delay or a plate reverb, with click-free switching between them.

#include <cstddef>
#include <cstdint>

#include "dsp/dsp.h"
#include "fx/plate.h"
#include "params/params.h"

namespace auralith::fx {

// Built on the control thread (it allocates its rings and its reverb); process() then runs on
// the rendering thread and never allocates, frees or locks.
class SendFx {
public:
    // Delay rings of ceil(2 s): the longest echo (0.8 s) plus the longest pre-delay (90 ms).
    static constexpr double ring_seconds = 2.0;

    explicit SendFx(double sample_rate_hz);

    // Audio thread. in_l/in_r may both be null (an absent input: the output is silence). All
    // four slices hold `frames` >= 1 samples; in == out is allowed.
    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                 std::size_t frames, const params::SendParams& knobs) noexcept;

    // Type in use: negative is off.
    [[nodiscard]] std::int64_t current_type() const noexcept { return cur_type_; }

private:
    void switch_to(std::int64_t type) noexcept;
    void reset() noexcept;
    void run_plate(const float* in_l, const float* in_r, float* out_l, float* out_r,
                   std::size_t frames, const params::SendParams& knobs) noexcept;
    void run_delay(const float* in_l, const float* in_r, float* out_l, float* out_r,
                   std::size_t frames, const params::SendParams& knobs) noexcept;
    // Reads both rings at `delay` into jr_l_/jr_r_; a move of more than half a sample becomes a
    // 40 ms equal-power crossfade between the old and the new read point.
    void jump_read(double delay) noexcept;
    void tone_filter(float* out_l, float* out_r, std::size_t frames, double tone) noexcept;
    void fade_out(float* out_l, float* out_r, std::size_t frames, bool fading) noexcept;
    // Stores one sample into each ring and advances both.
    void write(double left, double right) noexcept;

    // Both rings advance together, so their write index is always the same; a read at delay d
    // (d = 1 the sample written last) is the linear interpolation of the two nearest slots.
    dsp::Ring ring_l_;
    dsp::Ring ring_r_;
    PlateVerb plate_;
    double sample_rate_;
    double fb_lp_[2] = {0, 0};
    double tone_lp_[2] = {0, 0};
    double tone_hs_[2] = {0, 0};
    std::int64_t cur_type_ = -2;  // never a real type: the first block always clears
    double glide_pos_ = -1;       // type 2 read delay, samples (-1 = unset)
    double glide_goal_ = -1;      // type 2 smoothed target delay (-1 = unset)
    double fb_now_ = -1;          // smoothed feedback gain (-1 = unset)
    double tone_now_ = 0.5;
    double out_gain_ = 1;
    double in_gain_ = 1;
    double coef_40ms_;
    double coef_10ms_;
    double ramp_step_;  // one 8 ms ramp
    double jr_delay_ = -1;
    double jr_next_ = 0;
    double jr_prog_ = 1;  // 1 = idle
    double jr_step_;
    double jr_l_ = 0;
    double jr_r_ = 0;
};

}  // namespace auralith::fx
