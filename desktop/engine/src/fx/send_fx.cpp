#include "fx/send_fx.h"

#include <algorithm>
#include <cmath>

#include "dsp/dsp.h"

namespace auralith::fx {

namespace {

// Delay types: the span of "time" in seconds, the feedback law and the feedback low-pass.
struct DelayShape {
    double lo_s;
    double hi_s;
    double fb_base;
    double fb_per_size;
    double fb_cutoff_hz;
};
constexpr DelayShape delay_shapes[3] = {
    {0.05, 0.18, 0.1, 0.5, 6500.0},  // 0: short
    {0.25, 0.8, 0.1, 0.5, 6500.0},   // 1: long
    {0.08, 0.5, 0.5, 0.45, 2200.0},  // 2: gliding
};

void zero(float* out_l, float* out_r, std::size_t frames) noexcept {
    std::fill_n(out_l, frames, 0.0f);
    std::fill_n(out_r, frames, 0.0f);
}

}  // namespace

SendFx::SendFx(double sample_rate_hz)
    : plate_(PlateMode::rounded, sample_rate_hz),
      sample_rate_(sample_rate_hz),
      coef_40ms_(dsp::smoothing_coef(0.04, sample_rate_hz)),
      coef_10ms_(dsp::smoothing_coef(0.01, sample_rate_hz)),
      ramp_step_(1.0 / (0.008 * sample_rate_hz)),
      jr_step_(1.0 / (0.04 * sample_rate_hz)) {
    const std::size_t len = std::max<std::size_t>(
        static_cast<std::size_t>(std::ceil(ring_seconds * sample_rate_hz)), 2);
    ring_l_.prepare(len);
    ring_r_.prepare(len);
}

void SendFx::reset() noexcept {
    // Only the samples are cleared; the write index keeps its place (nothing depends on it).
    std::fill_n(ring_l_.data(), ring_l_.size(), 0.0f);
    std::fill_n(ring_r_.data(), ring_r_.size(), 0.0f);
    for (int c = 0; c < 2; ++c) {
        fb_lp_[c] = 0;
        tone_lp_[c] = 0;
        tone_hs_[c] = 0;
    }
    plate_.reset();
}

void SendFx::switch_to(std::int64_t type) noexcept {
    cur_type_ = type;
    reset();
    out_gain_ = 1;
    in_gain_ = 0;  // the new type fades its input in over 8 ms
    glide_pos_ = -1;
    glide_goal_ = -1;
    fb_now_ = -1;
    jr_delay_ = -1;
    jr_prog_ = 1;
}

void SendFx::write(double left, double right) noexcept {
    ring_l_.push(left);
    ring_r_.push(right);
}

void SendFx::process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                     std::size_t frames, const params::SendParams& knobs) noexcept {
    if (frames == 0) {
        return;
    }
    const std::int64_t type = dsp::round_half_up_i64(knobs.type);
    bool fading = false;
    if (type != cur_type_) {
        if (cur_type_ >= 0 && out_gain_ != 0) {
            fading = true;  // the old type plays on and fades out; the switch waits for silence
        } else {
            switch_to(type);
        }
    }
    if (cur_type_ < 0 || in_l == nullptr || in_r == nullptr) {
        zero(out_l, out_r, frames);
        return;
    }
    if (cur_type_ >= 3) {
        run_plate(in_l, in_r, out_l, out_r, frames, knobs);
    } else {
        run_delay(in_l, in_r, out_l, out_r, frames, knobs);
    }
    tone_filter(out_l, out_r, frames, knobs.tone);
    fade_out(out_l, out_r, frames, fading);
    // The check covers the whole block, not only its last sample: a NaN read from a ring in
    // mid-block would otherwise reach the mix.
    if (!dsp::all_finite(out_l, out_r, frames)) {
        // One bad block must not reach the mix nor poison the next: silence it, forget all
        // sound and let the readers and smoothers start afresh from the next block's knobs.
        zero(out_l, out_r, frames);
        reset();
        glide_pos_ = -1;
        glide_goal_ = -1;
        fb_now_ = -1;
        jr_delay_ = -1;
        jr_prog_ = 1;
    }
}

void SendFx::run_plate(const float* in_l, const float* in_r, float* out_l, float* out_r,
                       std::size_t frames, const params::SendParams& knobs) noexcept {
    const double time = knobs.time;
    const double reverb_s = 2.5 * std::pow(8.4, time);  // 2.5 s at 0, 21 s at 1
    const double decay = std::pow(10.0, -0.5440593394039178 / reverb_s);
    plate_.apply_knobs(decay, 1.0, 0.7, 1.0);
    // A pre-delay of one sample reads the sample just written: no pre-delay at all.
    const double pre_delay = dsp::max_of(sample_rate_ * knobs.size * 0.09, 1.0);
    const double gain = (1.35 - (time * 0.39 + 0.6) * 0.6) * 0.67095;
    for (std::size_t i = 0; i < frames; ++i) {
        if (in_gain_ < 1) {
            in_gain_ = dsp::min_of(in_gain_ + ramp_step_, 1.0);
        }
        write(in_gain_ * in_l[i], in_gain_ * in_r[i]);
        jump_read(pre_delay);
        const PlateOut wet = plate_.tick(0.5 * (jr_l_ + jr_r_));
        out_l[i] = static_cast<float>(wet.left * gain);
        out_r[i] = static_cast<float>(wet.right * gain);
    }
}

void SendFx::run_delay(const float* in_l, const float* in_r, float* out_l, float* out_r,
                       std::size_t frames, const params::SendParams& knobs) noexcept {
    const DelayShape& shape = delay_shapes[cur_type_];
    const bool gliding = cur_type_ == 2;
    // "size" beyond 0..1 would lift the feedback to 1 or past it and the echoes would grow
    // without bound; hold it inside its range (a NaN counts as 0).
    const double size = dsp::clamp(knobs.size, 0.0, 1.0);
    const double target = sample_rate_ * (shape.lo_s + knobs.time * (shape.hi_s - shape.lo_s));
    const double feedback = shape.fb_base + shape.fb_per_size * size;
    const double fb_coef = dsp::one_pole_coef(shape.fb_cutoff_hz, sample_rate_);
    // "Unset" is negative; a NaN left by a bad knob counts as unset too, so that the next
    // good block starts afresh instead of carrying the NaN for ever.
    if (!(glide_pos_ >= 0)) {
        glide_pos_ = target;
        glide_goal_ = target;
    }
    if (!(fb_now_ >= 0)) {
        fb_now_ = feedback;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        double dl;
        double dr;
        if (gliding) {
            glide_goal_ += (target - glide_goal_) * coef_40ms_;
            // The read point moves at most half a sample per sample: a pitch bend, no jump.
            glide_pos_ += 0.5 * std::tanh(2.0 * coef_40ms_ * (glide_goal_ - glide_pos_));
            dl = ring_l_.read_linear(glide_pos_);
            dr = ring_r_.read_linear(glide_pos_);
        } else {
            jump_read(target);
            dl = jr_l_;
            dr = jr_r_;
        }
        if (in_gain_ < 1) {
            in_gain_ = dsp::min_of(in_gain_ + ramp_step_, 1.0);
        }
        fb_now_ += (feedback - fb_now_) * coef_10ms_;
        fb_lp_[0] = dsp::one_pole_step(fb_lp_[0], fb_coef, dl);
        fb_lp_[1] = dsp::one_pole_step(fb_lp_[1], fb_coef, dr);
        write(fb_lp_[0] * fb_now_ + in_gain_ * in_l[i], fb_lp_[1] * fb_now_ + in_gain_ * in_r[i]);
        out_l[i] = static_cast<float>(dl);
        out_r[i] = static_cast<float>(dr);
    }
    if (std::fabs(target - glide_goal_) < 1e-6 && std::fabs(target - glide_pos_) < 1e-6) {
        glide_goal_ = target;
        glide_pos_ = target;
    }
    if (std::fabs(feedback - fb_now_) < 1e-6) {
        fb_now_ = feedback;
    }
}

void SendFx::jump_read(double delay) noexcept {
    if (!(jr_delay_ >= 0)) {
        jr_delay_ = delay;
    }
    if (jr_prog_ >= 1) {
        if (std::fabs(delay - jr_delay_) <= 0.5) {
            jr_delay_ = delay;
            jr_l_ = ring_l_.read_linear(delay);
            jr_r_ = ring_r_.read_linear(delay);
            return;
        }
        // A move beyond half a sample: fade between the two read points. Further moves wait
        // until this fade has ended.
        jr_next_ = delay;
        jr_prog_ = 0;
    }
    jr_prog_ = dsp::min_of(jr_prog_ + jr_step_, 1.0);
    const double s = std::sin(0.5 * dsp::pi * jr_prog_);
    const double c = std::cos(0.5 * dsp::pi * jr_prog_);
    jr_l_ = s * ring_l_.read_linear(jr_next_) + c * ring_l_.read_linear(jr_delay_);
    jr_r_ = s * ring_r_.read_linear(jr_next_) + c * ring_r_.read_linear(jr_delay_);
    if (jr_prog_ >= 1) {
        jr_delay_ = jr_next_;
    }
}

void SendFx::tone_filter(float* out_l, float* out_r, std::size_t frames, double tone) noexcept {
    if (std::isnan(tone_now_)) {
        tone_now_ = tone;  // recover from a NaN knob as soon as the knob is good again
    }
    tone_now_ = dsp::smooth_toward(tone_now_, tone, 0.25);
    const double b = tone_now_;
    // Low-pass 320 Hz at 0 to 16 kHz at 0.5; high-pass 18 Hz at 0.5 to 2880 Hz at 1.
    const double c_lp =
        dsp::one_pole_coef(320.0 * std::pow(50.0, 2.0 * dsp::min_of(b, 0.5)), sample_rate_);
    const double c_hp =
        dsp::one_pole_coef(18.0 * std::pow(160.0, 2.0 * dsp::max_of(b - 0.5, 0.0)), sample_rate_);
    float* outs[2] = {out_l, out_r};
    for (int c = 0; c < 2; ++c) {
        float* out = outs[c];
        double lp = tone_lp_[c];
        double hs = tone_hs_[c];
        for (std::size_t i = 0; i < frames; ++i) {
            const double y = out[i];
            lp = dsp::one_pole_step(lp, c_lp, y);
            hs = dsp::one_pole_step(hs, c_hp, y);
            if (b < 0.5) {
                out[i] = static_cast<float>(lp);
            } else if (b > 0.5) {
                out[i] = static_cast<float>(y - hs);
            }
        }
        tone_lp_[c] = lp;
        tone_hs_[c] = hs;
    }
}

void SendFx::fade_out(float* out_l, float* out_r, std::size_t frames, bool fading) noexcept {
    const double target = fading ? 0.0 : 1.0;
    if (out_gain_ == target) {
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        out_gain_ = dsp::step_toward(out_gain_, target, ramp_step_);
        out_l[i] = static_cast<float>(out_l[i] * out_gain_);
        out_r[i] = static_cast<float>(out_r[i] * out_gain_);
    }
}

}  // namespace auralith::fx
