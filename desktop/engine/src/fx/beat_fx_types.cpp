// The seventeen beat effect types: their block set-up, and their samples, run inside the frame of
// beat_fx.cpp. Each sample takes the effect input e (already written into the main rings at
// write_pos()) and the on envelope w, and returns the effect's output y.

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

void BeatFx::set_up_type(Block& blk, const params::BeatParams& knobs, bool engage) noexcept {
    if (!blk.type) {
        return;
    }
    switch (*blk.type) {
    case BeatType::echo:
    case BeatType::damped_echo:
    case BeatType::ping_pong_echo:
    case BeatType::bright_echo:
        set_up_echo(blk);
        return;
    case BeatType::rising_stutter:
        set_up_stutter(blk, engage);
        return;
    case BeatType::plate_reverb:
        set_up_plate(blk, knobs);
        return;
    case BeatType::shimmer_reverb:
        set_up_shimmer(blk, knobs);
        return;
    case BeatType::gate:
        set_up_gate(blk);
        return;
    case BeatType::beat_roll:
        set_up_roll(blk, engage);
        return;
    case BeatType::triplet_roll:
        if (blk.on) {
            set_up_roll(blk, engage);
        }
        return;
    case BeatType::pitch_shifter:
        set_up_pitch(blk, knobs);
        return;
    case BeatType::tape_brake:
        set_up_brake(engage);
        return;
    case BeatType::flanger:
    case BeatType::phaser:
    case BeatType::low_pass_sweep:
    case BeatType::triplet_sweep:
    case BeatType::endless_riser:
        return;  // nothing per block
    }
}

// Depth beyond 0..1 would lift the echo feedback (and the stutter's overdub) to 1 or past it,
// and the loop would grow without bound: the feedback laws use it held in range.
namespace {
double feedback_depth(double depth) noexcept { return dsp::clamp(depth, 0.0, 1.0); }
}  // namespace

void BeatFx::set_up_echo(Block& blk) const noexcept {
    const double fb_depth = feedback_depth(blk.depth);
    switch (*blk.type) {
    case BeatType::echo:
        blk.feedback = blk.desk ? 0.0 : 0.25 + fb_depth / 2.0;
        break;
    case BeatType::damped_echo:
        blk.feedback = blk.desk ? 0.6 : 0.3 + 0.55 * fb_depth;
        break;
    case BeatType::ping_pong_echo:
        blk.feedback = blk.desk ? 0.55 : 0.3 + fb_depth / 2.0;
        break;
    default:  // bright echo
        blk.feedback = 0.7 + 0.28 * fb_depth;
        break;
    }
}

void BeatFx::set_up_stutter(Block& blk, bool engage) noexcept {
    blk.feedback = feedback_depth(blk.depth);  // the desk stutter's overdub share
    if (engage) {
        const auto u = static_cast<std::int64_t>(blk.loop_frames);
        stutter_.len = static_cast<std::uint64_t>(u);
        const std::int64_t back = start_capture(u - 1);
        stutter_.captured = static_cast<std::uint64_t>(back);
        stutter_.pos = blk.desk ? static_cast<double>(back) : 0.0;
        stutter_.speed = 1;
    }
}

void BeatFx::set_up_plate(Block& blk, const params::BeatParams& knobs) noexcept {
    // "timeMul" is the type's parameter 1..100; beyond it the plate's size would exceed the tank
    // it was built for.
    const double o = dsp::clamp(1.0 + 99.0 * knobs.timeMul, 1.0, 100.0);
    if (o != plate_.key) {
        const double x = (o - 1.0) / 99.0;
        const double size = 0.88 * x + 0.12;
        const double reverb_s = 4.42 * std::pow(x, 1.18) + 0.15;
        plate_.key = o;
        plate_.size = size;
        plate_.decay = std::pow(10.0, -0.5440593394039178 * size / reverb_s);
    }
    const double u = blk.pad - 0.5;
    blk.pad_on = blk.desk && std::fabs(u) > 0.04;
    blk.pad_low = u < 0;
    blk.pad_cut = u >= 0 ? 20.0 * std::pow(100.0, 2.0 * u)
                         : 20000.0 * std::pow(0.01, 2.0 * std::fabs(u));
}

void BeatFx::set_up_shimmer(Block& blk, const params::BeatParams& knobs) noexcept {
    // Beyond 1..100 the comb feedback would reach 1 and the reverb would grow for ever.
    const double o = dsp::clamp(1.0 + 99.0 * knobs.timeMul, 1.0, 100.0);
    blk.shifted_feedback = 0.4 + 0.002 * o;
    blk.comb_feedback = 0.65 + 0.002 * o;
    blk.shimmer_out = (1.0 - blk.comb_feedback) * 4.0;
}

void BeatFx::set_up_gate(Block& blk) noexcept {
    blk.open_share = blk.desk ? 1.0 - blk.depth / 2.0 : 0.5;
}

// The roll length follows the knobs while on; the capture starts on the engage.
void BeatFx::set_up_roll(const Block& blk, bool engage) noexcept {
    const auto longest = static_cast<std::int64_t>(ring_len_) - 8;
    const double wanted = blk.type == BeatType::triplet_roll ? blk.delay * 2.0 / 3.0 : blk.delay;
    const std::int64_t a = std::max<std::int64_t>(
        std::min<std::int64_t>(dsp::round_half_up_i64(wanted), longest), 64);
    if (engage) {
        const std::int64_t back = start_capture(a - 1);
        roll_.captured = static_cast<std::uint64_t>(back);
        roll_.counter = static_cast<std::uint64_t>(back);
    }
    if (blk.on) {
        roll_.len = static_cast<std::uint64_t>(a);
    }
}

void BeatFx::set_up_pitch(Block& blk, const params::BeatParams& knobs) noexcept {
    const double o = dsp::clamp(-50.0 + 150.0 * knobs.timeMul, -50.0, 100.0);
    blk.semitones = dsp::round_half_up_i64(o * 0.12);
    blk.ratio = std::pow(2.0, static_cast<double>(blk.semitones) / 12.0);
}

void BeatFx::set_up_brake(bool engage) noexcept {
    if (engage) {
        brake_.speed = 1;
        brake_.offset = 0;
    }
}

BeatFx::Pair BeatFx::run_type(const Block& blk, BeatType type, Pair e, double w, double beat) noexcept {
    switch (type) {
    case BeatType::echo:
    case BeatType::damped_echo:
    case BeatType::ping_pong_echo:
    case BeatType::bright_echo:
        return run_echo(blk, type, e, w);
    case BeatType::rising_stutter:
        return run_stutter(blk, e, w);
    case BeatType::plate_reverb:
        return run_plate(blk, e, w);
    case BeatType::shimmer_reverb:
        return run_shimmer(blk, e, w);
    case BeatType::flanger:
        return run_flanger(blk, e, w, fraction(beat / blk.period_beats));
    case BeatType::phaser:
        return run_phaser(blk, e, w, fraction(beat / blk.period_beats));
    case BeatType::low_pass_sweep:
        return run_sweep(blk, e, w, fraction(beat / blk.period_beats));
    case BeatType::gate:
        return run_gate(blk, e, w, fraction(beat / blk.period_beats));
    case BeatType::beat_roll:
    case BeatType::triplet_roll:
        return run_roll(blk, e, w);
    case BeatType::pitch_shifter:
        return run_pitch(blk, e, w);
    case BeatType::tape_brake:
        return run_brake(blk, e, w);
    case BeatType::triplet_sweep:
        return run_sweep(blk, e, w, fraction(beat / (blk.period_beats * 2.0 / 3.0)));
    case BeatType::endless_riser:
        return run_riser(blk, e, w, beat);
    }
    return e;
}

// The four echoes: the repeats enter through the feedback, the input through the on envelope,
// so after "on" drops the echoes ring out.
BeatFx::Pair BeatFx::run_echo(const Block& blk, BeatType type, Pair e, double w) noexcept {
    const double g = blk.feedback;
    const double dl = rd_d(0, 1.0);
    const double dr = rd_d(1, type == BeatType::ping_pong_echo ? 0.5 : 1.0);
    double into_l = 0;
    double into_r = 0;
    switch (type) {
    case BeatType::damped_echo: {  // the repeats pass a strong low-pass
        double (&lp)[2] = damped_.lp;
        lp[0] = dsp::one_pole_step(lp[0], 0.35, dl);
        lp[1] = dsp::one_pole_step(lp[1], 0.35, dr);
        into_l = g * lp[0] + w * e.l;
        into_r = g * lp[1] + w * e.r;
        break;
    }
    case BeatType::ping_pong_echo:  // the mono sum enters left, each left echo moves to the right ring
        into_l = g * dr + w * (e.l + e.r) / 2.0;
        into_r = g * dl;
        break;
    case BeatType::bright_echo: {  // the repeats lose their lows
        double (&lp)[2] = bright_.lp;
        lp[0] = dsp::one_pole_step(lp[0], 0.03, dl);
        lp[1] = dsp::one_pole_step(lp[1], 0.03, dr);
        into_l = g * (dl - lp[0]) + w * e.l;
        into_r = g * (dr - lp[1]) + w * e.r;
        break;
    }
    default:  // the plain echo
        into_l = g * dl + w * e.l;
        into_r = g * dr + w * e.r;
        break;
    }
    main_[0].write(into_l);
    main_[1].write(into_r);
    return {e.l + blk.depth * dl, e.r + blk.depth * dr};
}

// Beat roll and triplet roll: whole samples from the captured beat, in phase with the engage.
BeatFx::Pair BeatFx::run_roll(const Block& blk, Pair e, double w) noexcept {
    Roll& roll = roll_;
    if (roll.len == 0) {
        return e;
    }
    if (roll.captured < ring_len_ - 8) {
        capture_.put(roll.captured, e);
        ++roll.captured;
    }
    const std::uint64_t k = roll.counter % roll.len;
    ++roll.counter;
    if (k >= roll.captured) {
        return e;
    }
    const Pair c = capture_.read(k);
    const double y = w * blk.depth;
    return {y * c.l + (1.0 - y) * e.l, y * c.r + (1.0 - y) * e.r};
}

// Rising stutter: each pass a whole tone higher and shorter, up to four times the speed; in
// desk mode an overdubbing loop replayed at the rate that fits it into the current time.
BeatFx::Pair BeatFx::run_stutter(const Block& blk, Pair e, double w) noexcept {
    RisingStutter& st = stutter_;
    if (st.len == 0) {
        return e;
    }
    const std::uint64_t len = st.len;
    const double len_f = static_cast<double>(len);
    if (st.captured < len) {
        capture_.put(st.captured, e);
        ++st.captured;
    }
    // Between the loop's samples k and k + 1 (the first again after the last).
    const auto between = [](Pair a, Pair b, double f) noexcept -> Pair {
        return {a.l * (1.0 - f) + b.l * f, a.r * (1.0 - f) + b.r * f};
    };
    const double y = w * blk.depth;
    if (!blk.desk) {
        if (blk.depth < 0.03) {
            st.len = 0;  // dropped until the next engage
            return e;
        }
        const auto k = static_cast<std::uint64_t>(st.pos);
        const Pair loop = between(capture_.read(k), capture_.read((k + 1) % len), st.pos - static_cast<double>(k));
        st.pos += st.speed;
        if (st.pos >= len_f) {
            st.pos = std::fmod(st.pos, len_f);
            st.speed = dsp::min_of(st.speed * 1.122462, 4.0);
        }
        return {y * loop.l + (1.0 - 0.4 * y) * e.l, y * loop.r + (1.0 - 0.4 * y) * e.r};
    }
    Pair out = e;
    const auto k = static_cast<std::uint64_t>(st.pos);
    if (k < st.captured) {
        const Pair a = capture_.read(k);
        const Pair b = capture_.read((k + 1) % len);
        if (st.captured >= len) {
            // Overdub; the share is held in 0..1 so that the loop cannot grow.
            const double keep = blk.feedback;
            capture_.put(k, {(1.0 - keep) * e.l + keep * a.l, (1.0 - keep) * e.r + keep * a.r});
        }
        const Pair loop = between(a, b, st.pos - static_cast<double>(k));
        out = {y * loop.l + (1.0 - y) * e.l, y * loop.r + (1.0 - y) * e.r};
    }
    st.pos += len_f / blk.loop_frames;
    if (st.pos >= len_f) {
        st.pos = std::fmod(st.pos, len_f);
    }
    return out;
}

// Pitch shifter: two heads sweep a 3072-sample window of the main rings, crossfaded by a
// triangle that is zero where a head jumps.
BeatFx::Pair BeatFx::run_pitch(const Block& blk, Pair e, double w) noexcept {
    if (blk.semitones == 0 || w <= 0.001) {
        return e;
    }
    pitch_.pos += 1.0 - blk.ratio;
    if (pitch_.pos >= pitch_window) {
        pitch_.pos -= pitch_window;
    } else if (pitch_.pos < 0) {
        pitch_.pos += pitch_window;
    }
    double other = pitch_.pos + pitch_window / 2.0;
    if (other >= pitch_window) {
        other = pitch_.pos - pitch_window / 2.0;
    }
    const double fade = 1.0 - std::fabs(2.0 * pitch_.pos / pitch_window - 1.0);
    const double y = w * blk.depth;
    Pair out{};
    double* outs[2] = {&out.l, &out.r};
    const double ins[2] = {e.l, e.r};
    for (int ch = 0; ch < 2; ++ch) {
        const double head1 = read_main(ch, pitch_.pos + 1.0);
        const double head2 = read_main(ch, other + 1.0);
        *outs[ch] = y * (head2 * (1.0 - fade) + head1 * fade) + (1.0 - y) * ins[ch];
    }
    return out;
}

// Tape brake: the speed falls linearly to 0 within the effect time; the last 2.5 % fade to
// silence.
BeatFx::Pair BeatFx::run_brake(const Block& blk, Pair e, double w) noexcept {
    if (!blk.on) {
        brake_.speed = 1;
        brake_.offset = 0;
        return e;
    }
    const double longest = static_cast<double>(ring_len_ - 8);
    brake_.speed = dsp::max_of(brake_.speed - 1.0 / blk.delay, 0.0);
    brake_.offset += 1.0 - brake_.speed;
    if (!(brake_.offset <= longest)) {
        brake_.offset = longest;  // also catches a NaN
    }
    const double g = dsp::min_of(40.0 * brake_.speed, 1.0);
    double b_l = 0;
    double b_r = 0;
    if (g > 0) {
        b_l = g * read_main(0, brake_.offset);
        b_r = g * read_main(1, brake_.offset);
    }
    return {(1.0 - w) * e.l + w * b_l, (1.0 - w) * e.r + w * b_r};
}

// Plate reverb: "timeMul" sets size and time; in desk mode "pad" filters the reverb.
BeatFx::Pair BeatFx::run_plate(const Block& blk, Pair e, double w) noexcept {
    plate_.verb.apply_knobs(plate_.decay, 0.4, 0.65, plate_.size);
    const PlateOut rev = plate_.verb.tick(w * (e.l + e.r) / 2.0);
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
    const double wet = 0.9 * (1.35 - 0.6 * plate_.decay) * d;
    const double dry = 1.0 - 0.55 * w * d;
    return {wet * rev_l + dry * e.l, wet * rev_r + dry * e.r};
}

// Shimmer reverb: combs and all-passes per channel whose soft-limited output, shifted an
// octave up, feeds back into their input.
BeatFx::Pair BeatFx::run_shimmer(const Block& blk, Pair e, double w) noexcept {
    ShimmerReverb& sr = shimmer_;
    const double kf = blk.shifted_feedback;
    const double kc = blk.comb_feedback;
    const double ko = blk.shimmer_out;
    sr.grain_ctr = (sr.grain_ctr + 1) % grain_len;
    const std::size_t c = sr.grain_ctr;
    // Heads at distances grain_len - c and grain_len - (c + half) from the write index: both
    // move two samples per sample, the octave up.
    const std::size_t back1 = grain_len - c;
    const std::size_t back2 = grain_len - (c + grain_len / 2) % grain_len;
    const double fade = 1.0 - std::fabs(2.0 * static_cast<double>(c) / grain_len - 1.0);
    const double ins[2] = {e.l, e.r};
    double wet[2];
    double shifted[2];
    for (int ch = 0; ch < 2; ++ch) {
        double sh = static_cast<double>(sr.grain[ch].read_whole(back2)) * (1.0 - fade) +
                    static_cast<double>(sr.grain[ch].read_whole(back1)) * fade;
        sr.grain_dc[ch] = dsp::one_pole_step(sr.grain_dc[ch], 0.0156, sh);
        sh -= sr.grain_dc[ch];
        shifted[ch] = sh;
        const double u = w * ins[ch] + kf * sh;
        double sum = 0;
        for (Comb& comb : sr.combs[ch]) {
            const double o = comb.ring.at(comb.ring.pos());
            comb.lp = dsp::one_pole_step(comb.lp, 0.45, o);
            comb.ring.push(kc * comb.lp + u);
            sum += o;
        }
        double s = sum / 4.0;
        for (dsp::Ring& ap : sr.allpasses[ch]) {
            const double v = ap.at(ap.pos());
            const double stored = s + 0.5 * v;
            ap.push(stored);
            s = v - 0.5 * stored;
        }
        wet[ch] = s;
    }
    sr.grain[0].push(std::tanh(wet[0]));
    sr.grain[1].push(std::tanh(wet[1]));
    const double d = blk.depth;
    const double dry = 1.0 - w * d / 2.0;
    return {(wet[0] + 0.5 * shifted[0]) * ko * d * 2.2 + dry * e.l,
            (wet[1] + 0.5 * shifted[1]) * ko * d * 2.2 + dry * e.r};
}

// Flanger: 0.8 ms on the beat to 4.3 ms in the middle of each period.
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

// Phaser: four first-order all-passes swept from 200 Hz to 4 kHz and back each period.
BeatFx::Pair BeatFx::run_phaser(const Block& blk, Pair e, double w, double z) noexcept {
    const double f = 200.0 * std::pow(20.0, 0.5 - 0.5 * std::cos(2.0 * pi * z));
    const double phi = pi * f / sample_rate_;
    const double a = (1.0 - phi) / (1.0 + phi);
    const double ins[2] = {e.l, e.r};
    double outs[2];
    for (int ch = 0; ch < 2; ++ch) {
        double u = ins[ch] + 0.2 * phaser_.feedback[ch];
        for (auto& stage : phaser_.stages[ch]) {
            const double out = stage[0] - a * u + a * stage[1];
            stage[0] = static_cast<float>(u);
            stage[1] = static_cast<float>(dsp::flush24(out));
            u = out;
        }
        phaser_.feedback[ch] = u;
        outs[ch] = ins[ch] + w * blk.depth * u;
    }
    return {outs[0], outs[1]};
}

// Resonant low-pass sweeps, over the period (the triplet sweep: over two thirds of it): 120 Hz
// on the beat to 7920 Hz in the middle.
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

// Gate: the first part of every period open, the rest cut by the wet share, 2 ms edges.
BeatFx::Pair BeatFx::run_gate(const Block& blk, Pair e, double w, double z) noexcept {
    const double target = z < blk.open_share ? 1.0 : 0.0;
    gate_.level = dsp::one_pole_step(gate_.level, gate_coef_, target);
    const double gain = 1.0 - (1.0 - gate_.level) * w * blk.depth;
    return {e.l * gain, e.r * gain};
}

// Endless riser: six oscillators an octave apart glide up (or down) one octave per period
// under a raised-cosine window over the six octaves: a tone that seems to rise for ever.
BeatFx::Pair BeatFx::run_riser(const Block& blk, Pair e, double w, double beat) noexcept {
    EndlessRiser& rs = riser_;
    double (&osc_phase)[6] = rs.osc_phase;
    const double v = fraction(beat / blk.period_beats * blk.beats_sign);
    if (rs.last >= 0) {
        if (v - rs.last < -0.5) {
            // A new octave began upwards: each oscillator takes its lower neighbour's phase.
            const double top = osc_phase[5];
            for (int k = 5; k > 0; --k) {
                osc_phase[k] = osc_phase[k - 1];
            }
            osc_phase[0] = top;
        } else if (v - rs.last > 0.5) {
            const double bottom = osc_phase[0];
            for (int k = 0; k < 5; ++k) {
                osc_phase[k] = osc_phase[k + 1];
            }
            osc_phase[5] = bottom;
        }
    }
    rs.last = v;
    double sum = 0;
    for (int k = 0; k < 6; ++k) {
        const double u = std::fmod(v + k, 6.0) / 6.0;
        const double amplitude = 0.5 - 0.5 * std::cos(2.0 * pi * u);
        const double freq_hz = 55.0 * std::pow(2.0, 6.0 * u);
        double& phase = osc_phase[k];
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
    rs.lp_hi = dsp::one_pole_step(rs.lp_hi, riser_hi_coef_, sum);
    rs.lp_lo = dsp::one_pole_step(rs.lp_lo, riser_lo_coef_, rs.lp_hi);
    const double tone = w * blk.depth * 0.16 * (rs.lp_hi - rs.lp_lo);
    return {e.l + tone, e.r + tone};
}

}  // namespace auralith::fx
