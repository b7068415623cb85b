// The seventeen beat effect types, run per sample inside the frame of beat_fx.cpp. Each takes
// the effect input e (already written into the main rings at write_pos()) and the on envelope w,
// and returns the effect's output y.

#include <algorithm>
#include <cmath>

#include "fx/beat_fx.h"

namespace auralith::fx {

namespace {

constexpr double pi = dsp::pi;

// The fractional part of x in [0, 1), also for negative x.
double fraction(double x) noexcept {
    const double f = x - std::floor(x);
    return f >= 1.0 ? 0.0 : f;
}

constexpr double pitch_window = 3072.0;

}  // namespace

void BeatFx::set_up_block(Block& blk, const params::BeatParams& knobs) noexcept {
    // Depth beyond 0..1 would lift the echo feedback (and the stutter's overdub) to 1 or past
    // it, and the loop would grow without bound: the feedback laws use it held in range.
    const double fb_depth = dsp::clamp(blk.depth, 0.0, 1.0);
    switch (blk.type) {
    case 0:
        blk.feedback = blk.desk ? 0.0 : 0.25 + fb_depth / 2.0;
        break;
    case 1:
        blk.feedback = blk.desk ? 0.6 : 0.3 + 0.55 * fb_depth;
        break;
    case 2:
        blk.feedback = blk.desk ? 0.55 : 0.3 + fb_depth / 2.0;
        break;
    case 3:
        blk.feedback = 0.7 + 0.28 * fb_depth;
        break;
    case 4:
        blk.feedback = fb_depth;  // the desk stutter's overdub share
        break;
    case 5: {
        // "timeMul" is the type's parameter 1..100; beyond it the plate's size would exceed
        // the tank it was built for.
        const double o = dsp::clamp(1.0 + 99.0 * knobs.timeMul, 1.0, 100.0);
        if (o != t5_key_) {
            const double x = (o - 1.0) / 99.0;
            const double size = 0.88 * x + 0.12;
            const double reverb_s = 4.42 * std::pow(x, 1.18) + 0.15;
            t5_key_ = o;
            t5_size_ = size;
            t5_decay_ = std::pow(10.0, -0.5440593394039178 * size / reverb_s);
        }
        const double u = blk.pad - 0.5;
        blk.pad_on = blk.desk && std::fabs(u) > 0.04;
        blk.pad_low = u < 0;
        blk.pad_cut = u >= 0 ? 20.0 * std::pow(100.0, 2.0 * u)
                             : 20000.0 * std::pow(0.01, 2.0 * std::fabs(u));
        break;
    }
    case 6: {
        // Beyond 1..100 the comb feedback would reach 1 and the reverb would grow for ever.
        const double o = dsp::clamp(1.0 + 99.0 * knobs.timeMul, 1.0, 100.0);
        blk.a = 0.4 + 0.002 * o;   // feedback of the shifted sound
        blk.b = 0.65 + 0.002 * o;  // comb feedback
        blk.c = (1.0 - blk.b) * 4.0;
        break;
    }
    case 10:
        blk.a = blk.desk ? 1.0 - blk.depth / 2.0 : 0.5;  // open share of each period
        break;
    case 12: {
        const double o = dsp::clamp(-50.0 + 150.0 * knobs.timeMul, -50.0, 100.0);
        blk.semitones = dsp::round_half_up_i64(o * 0.12);
        blk.ratio = std::pow(2.0, static_cast<double>(blk.semitones) / 12.0);
        break;
    }
    default:
        break;
    }
}

BeatFx::Pair BeatFx::run_type(const Block& blk, Pair e, double w, double beat) noexcept {
    switch (blk.type) {
    case 0:
    case 1:
    case 2:
    case 3:
        return run_echo(blk, e, w);
    case 4:
        return run_stutter(blk, e, w);
    case 5:
        return run_plate(blk, e, w);
    case 6:
        return run_shimmer(blk, e, w);
    case 7:
        return run_flanger(blk, e, w, fraction(beat / blk.period_beats));
    case 8:
        return run_phaser(blk, e, w, fraction(beat / blk.period_beats));
    case 9:
        return run_sweep(blk, e, w, fraction(beat / blk.period_beats));
    case 10:
        return run_gate(blk, e, w, fraction(beat / blk.period_beats));
    case 11:
    case 15:
        return run_roll(blk, e, w);
    case 12:
        return run_pitch(blk, e, w);
    case 13:
        return run_brake(blk, e, w);
    case 14:
        return run_sweep(blk, e, w, fraction(beat / (blk.period_beats * 2.0 / 3.0)));
    case 16:
        return run_riser(blk, e, w, beat);
    default:
        return e;
    }
}

// Echoes 0 to 3: the repeats enter through the feedback, the input through the on envelope, so
// after "on" drops the echoes ring out.
BeatFx::Pair BeatFx::run_echo(const Block& blk, Pair e, double w) noexcept {
    const double g = blk.feedback;
    const double dl = rd_d(0, 1.0);
    const double dr = rd_d(1, blk.type == 2 ? 0.5 : 1.0);
    double into_l = 0;
    double into_r = 0;
    switch (blk.type) {
    case 0:
        into_l = g * dl + w * e.l;
        into_r = g * dr + w * e.r;
        break;
    case 1:  // damped: the repeats pass a strong low-pass
        t1_lp_[0] = dsp::one_pole_step(t1_lp_[0], 0.35, dl);
        t1_lp_[1] = dsp::one_pole_step(t1_lp_[1], 0.35, dr);
        into_l = g * t1_lp_[0] + w * e.l;
        into_r = g * t1_lp_[1] + w * e.r;
        break;
    case 2:  // ping-pong: the mono sum enters left, each left echo moves to the right ring
        into_l = g * dr + w * (e.l + e.r) / 2.0;
        into_r = g * dl;
        break;
    default:  // 3, bright: the repeats lose their lows
        t3_lp_[0] = dsp::one_pole_step(t3_lp_[0], 0.03, dl);
        t3_lp_[1] = dsp::one_pole_step(t3_lp_[1], 0.03, dr);
        into_l = g * (dl - t3_lp_[0]) + w * e.l;
        into_r = g * (dr - t3_lp_[1]) + w * e.r;
        break;
    }
    main_[0].write(into_l);
    main_[1].write(into_r);
    return {e.l + blk.depth * dl, e.r + blk.depth * dr};
}

// Beat roll (11) and triplet roll (15): whole samples from the captured beat, in phase with the
// engage.
BeatFx::Pair BeatFx::run_roll(const Block& blk, Pair e, double w) noexcept {
    if (loop_len_ == 0) {
        return e;
    }
    if (cap_count_ < ring_len_ - 8) {
        const std::size_t at = (cap_start_ + cap_count_) % ring_len_;
        capture_[0][at] = static_cast<float>(e.l);
        capture_[1][at] = static_cast<float>(e.r);
        ++cap_count_;
    }
    const std::uint64_t k = roll_ctr_ % loop_len_;
    ++roll_ctr_;
    if (k >= cap_count_) {
        return e;
    }
    const std::size_t at = (cap_start_ + k) % ring_len_;
    const double y = w * blk.depth;
    return {y * capture_[0][at] + (1.0 - y) * e.l, y * capture_[1][at] + (1.0 - y) * e.r};
}

// Rising stutter (4): each pass a whole tone higher and shorter, up to four times the speed; in
// desk mode an overdubbing loop replayed at the rate that fits it into the current time.
BeatFx::Pair BeatFx::run_stutter(const Block& blk, Pair e, double w) noexcept {
    if (t4_len_ == 0) {
        return e;
    }
    const std::uint64_t len = t4_len_;
    const double len_f = static_cast<double>(len);
    if (t4_count_ < len) {
        const std::size_t at = (cap_start_ + t4_count_) % ring_len_;
        capture_[0][at] = static_cast<float>(e.l);
        capture_[1][at] = static_cast<float>(e.r);
        ++t4_count_;
    }
    const double y = w * blk.depth;
    if (!blk.desk) {
        if (blk.depth < 0.03) {
            t4_len_ = 0;  // dropped until the next engage
            return e;
        }
        const auto k = static_cast<std::uint64_t>(t4_pos_);
        const double f = t4_pos_ - static_cast<double>(k);
        const std::size_t i1 = (cap_start_ + k) % ring_len_;
        const std::size_t i2 = (cap_start_ + (k + 1) % len) % ring_len_;
        const double loop_l = capture_[0][i1] * (1.0 - f) + capture_[0][i2] * f;
        const double loop_r = capture_[1][i1] * (1.0 - f) + capture_[1][i2] * f;
        t4_pos_ += t4_speed_;
        if (t4_pos_ >= len_f) {
            t4_pos_ = std::fmod(t4_pos_, len_f);
            t4_speed_ = dsp::min_of(t4_speed_ * 1.122462, 4.0);
        }
        return {y * loop_l + (1.0 - 0.4 * y) * e.l, y * loop_r + (1.0 - 0.4 * y) * e.r};
    }
    Pair out = e;
    const auto k = static_cast<std::uint64_t>(t4_pos_);
    if (k < t4_count_) {
        const double f = t4_pos_ - static_cast<double>(k);
        const std::size_t i1 = (cap_start_ + k) % ring_len_;
        const std::size_t i2 = (cap_start_ + (k + 1) % len) % ring_len_;
        const double a_l = capture_[0][i1];
        const double a_r = capture_[1][i1];
        const double b_l = capture_[0][i2];
        const double b_r = capture_[1][i2];
        if (t4_count_ >= len) {
            // Overdub; the share is held in 0..1 so that the loop cannot grow.
            const double keep = blk.feedback;
            capture_[0][i1] = static_cast<float>((1.0 - keep) * e.l + keep * a_l);
            capture_[1][i1] = static_cast<float>((1.0 - keep) * e.r + keep * a_r);
        }
        const double loop_l = a_l * (1.0 - f) + b_l * f;
        const double loop_r = a_r * (1.0 - f) + b_r * f;
        out = {y * loop_l + (1.0 - y) * e.l, y * loop_r + (1.0 - y) * e.r};
    }
    t4_pos_ += len_f / blk.loop_frames;
    if (t4_pos_ >= len_f) {
        t4_pos_ = std::fmod(t4_pos_, len_f);
    }
    return out;
}

// Pitch shifter (12): two heads sweep a 3072-sample window of the main rings, crossfaded by a
// triangle that is zero where a head jumps.
BeatFx::Pair BeatFx::run_pitch(const Block& blk, Pair e, double w) noexcept {
    if (blk.semitones == 0 || w <= 0.001) {
        return e;
    }
    pitch_pos_ += 1.0 - blk.ratio;
    if (pitch_pos_ >= pitch_window) {
        pitch_pos_ -= pitch_window;
    } else if (pitch_pos_ < 0) {
        pitch_pos_ += pitch_window;
    }
    double other = pitch_pos_ + pitch_window / 2.0;
    if (other >= pitch_window) {
        other = pitch_pos_ - pitch_window / 2.0;
    }
    const double fade = 1.0 - std::fabs(2.0 * pitch_pos_ / pitch_window - 1.0);
    const double y = w * blk.depth;
    Pair out{};
    double* outs[2] = {&out.l, &out.r};
    const double ins[2] = {e.l, e.r};
    for (int ch = 0; ch < 2; ++ch) {
        const double head1 = read_main(ch, pitch_pos_ + 1.0);
        const double head2 = read_main(ch, other + 1.0);
        *outs[ch] = y * (head2 * (1.0 - fade) + head1 * fade) + (1.0 - y) * ins[ch];
    }
    return out;
}

// Tape brake (13): the speed falls linearly to 0 within the effect time; the last 2.5 % fade to
// silence.
BeatFx::Pair BeatFx::run_brake(const Block& blk, Pair e, double w) noexcept {
    if (!blk.on) {
        t13_speed_ = 1;
        t13_offset_ = 0;
        return e;
    }
    const double longest = static_cast<double>(ring_len_ - 8);
    t13_speed_ = dsp::max_of(t13_speed_ - 1.0 / blk.delay, 0.0);
    t13_offset_ += 1.0 - t13_speed_;
    if (!(t13_offset_ <= longest)) {
        t13_offset_ = longest;  // also catches a NaN
    }
    const double g = dsp::min_of(40.0 * t13_speed_, 1.0);
    double b_l = 0;
    double b_r = 0;
    if (g > 0) {
        b_l = g * read_main(0, t13_offset_);
        b_r = g * read_main(1, t13_offset_);
    }
    return {(1.0 - w) * e.l + w * b_l, (1.0 - w) * e.r + w * b_r};
}

// Plate reverb (5): "timeMul" sets size and time; in desk mode "pad" filters the reverb.
BeatFx::Pair BeatFx::run_plate(const Block& blk, Pair e, double w) noexcept {
    plate_.apply_knobs(t5_decay_, 0.4, 0.65, t5_size_);
    const PlateOut rev = plate_.tick(w * (e.l + e.r) / 2.0);
    double rev_l = rev.left;
    double rev_r = rev.right;
    if (blk.pad_on) {
        double* revs[2] = {&rev_l, &rev_r};
        for (int ch = 0; ch < 2; ++ch) {
            dsp::StripSvf& svf = svf_[ch];
            svf.design(blk.pad_cut, 0.707, sample_rate_);
            svf.tick(*revs[ch]);
            *revs[ch] = blk.pad_low ? svf.lp : svf.hp;
        }
    }
    const double d = blk.depth;
    const double wet = 0.9 * (1.35 - 0.6 * t5_decay_) * d;
    const double dry = 1.0 - 0.55 * w * d;
    return {wet * rev_l + dry * e.l, wet * rev_r + dry * e.r};
}

// Shimmer reverb (6): combs and all-passes per channel whose soft-limited output, shifted an
// octave up, feeds back into their input.
BeatFx::Pair BeatFx::run_shimmer(const Block& blk, Pair e, double w) noexcept {
    const double kf = blk.a;
    const double kc = blk.b;
    const double ko = blk.c;
    grain_ctr_ = (grain_ctr_ + 1) % grain_len;
    const std::size_t c = grain_ctr_;
    // Heads at distances grain_len - c and grain_len - (c + half) from the write index: both
    // move two samples per sample, the octave up.
    const std::size_t back1 = grain_len - c;
    const std::size_t back2 = grain_len - (c + grain_len / 2) % grain_len;
    const double fade = 1.0 - std::fabs(2.0 * static_cast<double>(c) / grain_len - 1.0);
    const double ins[2] = {e.l, e.r};
    double wet[2];
    double shifted[2];
    for (int ch = 0; ch < 2; ++ch) {
        double sh = static_cast<double>(grain_[ch].read_whole(back2)) * (1.0 - fade) +
                    static_cast<double>(grain_[ch].read_whole(back1)) * fade;
        grain_dc_[ch] = dsp::one_pole_step(grain_dc_[ch], 0.0156, sh);
        sh -= grain_dc_[ch];
        shifted[ch] = sh;
        const double u = w * ins[ch] + kf * sh;
        double sum = 0;
        for (Comb& comb : combs_[ch]) {
            const double o = comb.ring.at(comb.ring.pos());
            comb.lp = dsp::one_pole_step(comb.lp, 0.45, o);
            comb.ring.push(kc * comb.lp + u);
            sum += o;
        }
        double s = sum / 4.0;
        for (dsp::Ring& ap : allpasses_[ch]) {
            const double v = ap.at(ap.pos());
            const double stored = s + 0.5 * v;
            ap.push(stored);
            s = v - 0.5 * stored;
        }
        wet[ch] = s;
    }
    grain_[0].push(std::tanh(wet[0]));
    grain_[1].push(std::tanh(wet[1]));
    const double d = blk.depth;
    const double dry = 1.0 - w * d / 2.0;
    return {(wet[0] + 0.5 * shifted[0]) * ko * d * 2.2 + dry * e.l,
            (wet[1] + 0.5 * shifted[1]) * ko * d * 2.2 + dry * e.r};
}

// Flanger (7): 0.8 ms on the beat to 4.3 ms in the middle of each period.
BeatFx::Pair BeatFx::run_flanger(const Block& blk, Pair e, double w, double z) noexcept {
    const double c = std::cos(2.0 * pi * z);
    const double distance = ((0.5 - 0.5 * c) * 0.0035 + 0.0008) * sample_rate_;
    const double read_l = read_main(0, distance);
    const double read_r = read_main(1, distance);
    main_[0].write(0.45 * read_l + e.l);
    main_[1].write(e.r + 0.45 * read_r);
    const double wet = w * blk.depth;
    return {e.l + wet * read_l, e.r + wet * read_r};
}

// Phaser (8): four first-order all-passes swept from 200 Hz to 4 kHz and back each period.
BeatFx::Pair BeatFx::run_phaser(const Block& blk, Pair e, double w, double z) noexcept {
    const double f = 200.0 * std::pow(20.0, 0.5 - 0.5 * std::cos(2.0 * pi * z));
    const double phi = pi * f / sample_rate_;
    const double a = (1.0 - phi) / (1.0 + phi);
    const double ins[2] = {e.l, e.r};
    double outs[2];
    for (int ch = 0; ch < 2; ++ch) {
        double u = ins[ch] + 0.2 * ph_fb_[ch];
        for (auto& stage : ph_state_[ch]) {
            const double out = stage[0] - a * u + a * stage[1];
            stage[0] = static_cast<float>(u);
            stage[1] = static_cast<float>(dsp::flush24(out));
            u = out;
        }
        ph_fb_[ch] = u;
        outs[ch] = ins[ch] + w * blk.depth * u;
    }
    return {outs[0], outs[1]};
}

// Resonant low-pass sweeps (9 over the period, 14 over two thirds of it): 120 Hz on the beat
// to 7920 Hz in the middle.
BeatFx::Pair BeatFx::run_sweep(const Block& blk, Pair e, double w, double z) noexcept {
    const double f = 120.0 * std::pow(66.0, 0.5 - 0.5 * std::cos(2.0 * pi * z));
    const double q = blk.desk ? 2.7 : 4.0 * blk.depth + 0.7;
    const double wet = blk.desk ? w * blk.depth : w;
    svf_[0].design(f, q, sample_rate_);
    svf_[1].design(f, q, sample_rate_);
    svf_[0].tick(e.l);
    svf_[1].tick(e.r);
    return {wet * svf_[0].lp + (1.0 - wet) * e.l, wet * svf_[1].lp + (1.0 - wet) * e.r};
}

// Gate (10): the first part of every period open, the rest cut by the wet share, 2 ms edges.
BeatFx::Pair BeatFx::run_gate(const Block& blk, Pair e, double w, double z) noexcept {
    const double target = z < blk.a ? 1.0 : 0.0;
    gate_ = dsp::one_pole_step(gate_, gate_coef_, target);
    const double gain = 1.0 - (1.0 - gate_) * w * blk.depth;
    return {e.l * gain, e.r * gain};
}

// Endless riser (16): six oscillators an octave apart glide up (or down) one octave per period
// under a raised-cosine window over the six octaves: a tone that seems to rise for ever.
BeatFx::Pair BeatFx::run_riser(const Block& blk, Pair e, double w, double beat) noexcept {
    const double v = fraction(beat / blk.period_beats * blk.beats_sign);
    if (t16_last_ >= 0) {
        if (v - t16_last_ < -0.5) {
            // A new octave began upwards: each oscillator takes its lower neighbour's phase.
            const double top = osc_phase_[5];
            for (int k = 5; k > 0; --k) {
                osc_phase_[k] = osc_phase_[k - 1];
            }
            osc_phase_[0] = top;
        } else if (v - t16_last_ > 0.5) {
            const double bottom = osc_phase_[0];
            for (int k = 0; k < 5; ++k) {
                osc_phase_[k] = osc_phase_[k + 1];
            }
            osc_phase_[5] = bottom;
        }
    }
    t16_last_ = v;
    double sum = 0;
    for (int k = 0; k < 6; ++k) {
        const double u = std::fmod(v + k, 6.0) / 6.0;
        const double amplitude = 0.5 - 0.5 * std::cos(2.0 * pi * u);
        const double freq_hz = 55.0 * std::pow(2.0, 6.0 * u);
        double& phase = osc_phase_[k];
        phase += freq_hz / sample_rate_;
        if (phase >= 1.0) {
            phase -= 1.0;
        }
        double wave;
        if (blk.pad < 1.0 / 3.0) {
            wave = phase < 0.5 ? 1.0 : -1.0;
        } else if (blk.pad <= 2.0 / 3.0) {
            wave = 2.0 * phase - 1.0;
        } else {
            wave = 1.0 - 4.0 * std::fabs(phase - 0.5);
        }
        sum += amplitude * wave;
    }
    t16_lp_hi_ = dsp::one_pole_step(t16_lp_hi_, riser_hi_coef_, sum);
    t16_lp_lo_ = dsp::one_pole_step(t16_lp_lo_, riser_lo_coef_, t16_lp_hi_);
    const double tone = w * blk.depth * 0.16 * (t16_lp_hi_ - t16_lp_lo_);
    return {e.l + tone, e.r + tone};
}

}  // namespace auralith::fx
