#include "fx/beat_fx.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "dsp/dsp.h"

namespace auralith::fx {

namespace {

// Limits of the effect time in ms by type number; for the plate and shimmer reverbs and the pitch
// shifter the same row is the range of the parameter that "timeMul" sets.
struct TimeRow {
    double lo_ms;
    double hi_ms;
};
constexpr TimeRow time_rows[beat_type_count] = {
    {1, 4000},   {1, 4000},   {1, 4000},  {10, 4000},  {10, 4000},   {1, 100},
    {1, 100},    {10, 32000}, {10, 32000}, {10, 32000}, {10, 16000}, {10, 4000},
    {-50, 100},  {10, 16000}, {10, 32000}, {10, 4000},  {10, 32000},
};

constexpr double comb_ms[4] = {29.7, 37.1, 41.1, 43.7};
constexpr double comb_right_extra_ms = 0.9;
constexpr double allpass_ms[2] = {5.0, 1.7};

bool is_echo(std::optional<BeatType> type) noexcept {
    return type == BeatType::echo || type == BeatType::damped_echo || type == BeatType::ping_pong_echo ||
           type == BeatType::bright_echo;
}

bool plus_zero(double v) noexcept { return std::bit_cast<std::uint64_t>(v) == 0; }
bool same_bits(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

std::size_t samples_for(double ms, double sample_rate_hz) noexcept {
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(dsp::round_half_up_u64(ms / 1000.0 * sample_rate_hz), 1));
}

}  // namespace

BeatFx::BeatFx(double sample_rate_hz)
    : sample_rate_(sample_rate_hz),
      ring_len_(static_cast<std::size_t>(std::ceil(ring_seconds * sample_rate_hz)) + 8),
      plate_{PlateVerb(PlateMode::exact, sample_rate_hz)},
      quiet_slots_(ring_len_),
      xfade_step_(1.0 / (0.03 * sample_rate_hz)),
      on_coef_(dsp::smoothing_coef(0.005, sample_rate_hz)),
      gate_coef_(dsp::smoothing_coef(0.002, sample_rate_hz)),
      glide_coef_(dsp::smoothing_coef(0.15, sample_rate_hz)),
      riser_hi_coef_(dsp::one_pole_coef(5000.0, sample_rate_hz)),
      riser_lo_coef_(dsp::one_pole_coef(40.0, sample_rate_hz)) {
    for (int ch = 0; ch < 2; ++ch) {
        main_[ch].prepare(ring_len_);
        capture_.rings[ch].assign(ring_len_, 0.0f);
    }
    shimmer_.prepare(sample_rate_hz);
    // The split depends on the sample rate only (so it is designed once); its history starts
    // clear. Second-order low-passes at 250 Hz and 3500 Hz, alpha = sin(w) / 1.414.
    const dsp::BiquadCoefs low =
        dsp::design::lowpass_hz(dsp::design::cap_hz(250.0, sample_rate_hz), sample_rate_hz, 1.414);
    const dsp::BiquadCoefs high =
        dsp::design::lowpass_hz(dsp::design::cap_hz(3500.0, sample_rate_hz), sample_rate_hz, 1.414);
    split_[0].set(low);
    split_[1].set(low);
    split_[2].set(high);
    split_[3].set(high);
}

void BeatFx::ShimmerReverb::prepare(double sample_rate_hz) {
    for (int ch = 0; ch < 2; ++ch) {
        grain[ch].prepare(grain_len);
        for (int i = 0; i < 4; ++i) {
            const double ms = comb_ms[i] + comb_right_extra_ms * ch;
            combs[ch][i].ring.prepare(samples_for(ms, sample_rate_hz));
        }
        for (int i = 0; i < 2; ++i) {
            allpasses[ch][i].prepare(samples_for(allpass_ms[i], sample_rate_hz));
        }
    }
}

void BeatFx::ShimmerReverb::reset() noexcept {
    for (int ch = 0; ch < 2; ++ch) {
        // The grain rings start over.
        grain[ch].reset();
        grain_dc[ch] = 0;
        for (Comb& comb : combs[ch]) {
            std::fill_n(comb.ring.data(), comb.ring.size(), 0.0f);
            comb.lp = 0;
        }
        for (dsp::Ring& ap : allpasses[ch]) {
            std::fill_n(ap.data(), ap.size(), 0.0f);
        }
    }
    grain_ctr = 0;
}

void BeatFx::set_grid(double anchor_s, double phase_beats, double beats_per_second) noexcept {
    anchor_ = anchor_s;
    phase_ = phase_beats;
    bps_ = dsp::max_of(beats_per_second, 0.2);  // a NaN counts as 0.2
    grid_valid_ = true;
}

void BeatFx::reset() noexcept {
    for (int ch = 0; ch < 2; ++ch) {
        // The main rings keep their write index.
        std::fill_n(main_[ch].data(), main_[ch].size(), 0.0f);
        svf_[ch].reset();
    }
    quiet_slots_ = ring_len_;
    engage_back_ = 0;
    delay_.reset();
    damped_ = {};
    bright_ = {};
    stutter_ = {};
    roll_ = {};
    plate_.verb.reset();
    shimmer_.reset();
    phaser_ = {};
    pitch_ = {};
    brake_.speed = 1;
    riser_ = {};
}

double BeatFx::read_main(int ch, double distance) const noexcept {
    return main_[ch].read_linear(distance);
}

double BeatFx::rd_d(int ch, double m) const noexcept {
    const double now = read_main(ch, delay_.cur * m);
    if (delay_.xfade < 1) {
        const double prev = read_main(ch, delay_.prev * m);
        return prev + delay_.xfade * (now - prev);  // 30 ms linear crossfade
    }
    return now;
}

void BeatFx::follow_delay(const Block& blk) noexcept {
    DelayReader& d = delay_;
    const double target = blk.delay;
    if (!(d.cur >= 0)) {
        d.cur = target;
    }
    const double diff = target - d.cur;
    if (blk.type == BeatType::bright_echo && blk.desk) {
        d.cur += diff * glide_coef_;  // 150 ms glide: the repeats bend in pitch
    } else if (std::fabs(diff) > 96) {
        d.prev = d.cur;
        d.cur = target;
        d.xfade = dsp::min_of(xfade_step_, 1.0);
        return;
    } else if (diff != 0) {
        d.cur += 0.0015 * diff;
    }
    if (d.xfade < 1) {
        d.xfade = dsp::min_of(d.xfade + xfade_step_, 1.0);
    }
}

void BeatFx::copy_to_capture(std::int64_t count) noexcept {
    for (std::int64_t i = 0; i < count; ++i) {
        const std::size_t at = (capture_.start + static_cast<std::size_t>(i)) % ring_len_;
        capture_.rings[0][at] = main_[0].at(at);
        capture_.rings[1][at] = main_[1].at(at);
    }
}

std::int64_t BeatFx::start_capture(std::int64_t back_limit) noexcept {
    const std::int64_t b = std::min(static_cast<std::int64_t>(engage_back_), back_limit);
    const std::int64_t back = std::max<std::int64_t>(b, 0);
    capture_.start = (ring_len_ + write_pos() - static_cast<std::size_t>(back)) % ring_len_;
    copy_to_capture(b);
    return back;
}

void BeatFx::process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                     std::size_t frames, const params::BeatParams& knobs, double t0_s) noexcept {
    if (frames == 0) {
        return;
    }
    if (in_l == nullptr || in_r == nullptr) {
        std::fill_n(out_l, frames, 0.0f);
        std::fill_n(out_r, frames, 0.0f);
        return;
    }
    Block blk = read_knobs(knobs);
    const bool engage = blk.on && !was_on_;
    if (engage) {
        engage_back_ = samples_since_beat(knobs.on, t0_s);
    }
    switch_type(blk.number);
    set_time(blk, knobs);
    set_up_type(blk, knobs, engage);
    was_on_ = blk.on;

    const Bands bands{knobs.fLow >= 0.5 && knobs.fMid >= 0.5 && knobs.fHi >= 0.5,
                      {knobs.fLow >= 0.5, knobs.fMid >= 0.5, knobs.fHi >= 0.5}};
    if (idle_skip_ && echo_at_rest(blk, bands.all, in_l, in_r, frames)) {
        rest_block(in_l, in_r, out_l, out_r, frames);
        return;
    }
    run_samples(blk, bands, in_l, in_r, out_l, out_r, frames, t0_s);
    if (!drop_bad_block(out_l, out_r, frames)) {
        count_quiet_slots(frames);
    }
}

BeatFx::Block BeatFx::read_knobs(const params::BeatParams& knobs) noexcept {
    Block blk{};
    // A number outside 0..16 (-1 included) passes the signal through.
    blk.number = dsp::trunc_to_i64(knobs.fx);
    blk.type = beat_type_of(blk.number);
    blk.on = knobs.on >= 0.5;
    blk.desk = dsp::trunc_to_i64(knobs.desk) == 2;
    blk.depth = knobs.depth;
    blk.pad = knobs.pad;
    blk.beats_sign = knobs.beats < 0 ? -1.0 : 1.0;
    return blk;
}

// With "on" at 1.5 or above and a known grid, the capture of an engage reaches back to the last
// beat when the engage falls in the first half of a beat.
std::uint64_t BeatFx::samples_since_beat(double on_knob, double t0_s) const noexcept {
    if (on_knob >= 1.5 && grid_valid_ && bps_ > 0) {
        const double beat = (t0_s - anchor_) * bps_ + phase_;
        const double p = beat - std::floor(beat);
        if (p <= 0.5) {
            return static_cast<std::uint64_t>(
                std::max<std::int64_t>(dsp::round_half_up_i64(p / bps_ * sample_rate_), 0));
        }
    }
    return 0;
}

void BeatFx::switch_type(std::int64_t number) noexcept {
    if (!type_known_ || number != cur_type_) {
        type_known_ = true;
        cur_type_ = number;
        reset();
    }
}

// Time from the grid: "beats" (scaled by "timeMul") at the tempo, within the type's limits.
void BeatFx::set_time(Block& blk, const params::BeatParams& knobs) const noexcept {
    const double r = sample_rate_;
    const TimeRow row = time_rows[blk.type ? blk.number : 0];
    const double mult = std::pow(2.0, 2.0 * (knobs.timeMul - 0.5));
    const double floor_ms =
        (blk.type == BeatType::ping_pong_echo && blk.desk) ? 10.0 : dsp::max_of(row.lo_ms, 1.0);
    const double time_ms = dsp::min_of(
        row.hi_ms, dsp::max_of(floor_ms, mult * std::fabs(knobs.beats) / bps_ * 1000.0));
    blk.delay = dsp::min_of(time_ms / 1000.0, ring_seconds) * r;
    blk.delay_frames = dsp::round_half_up(blk.delay);
    blk.period_beats = dsp::max_of(time_ms * bps_ / 1000.0, 0.05);
    const double longest = static_cast<double>(ring_len_ - 8);
    blk.loop_frames = dsp::max_of(dsp::min_of(blk.delay_frames, longest), 64.0);
}

void BeatFx::run_samples(const Block& blk, const Bands& bands, const float* in_l, const float* in_r,
                         float* out_l, float* out_r, std::size_t frames, double t0_s) noexcept {
    const double r = sample_rate_;
    const double target_on = blk.on ? 1.0 : 0.0;
    for (std::size_t k = 0; k < frames; ++k) {
        on_env_ = dsp::one_pole_step(on_env_, on_coef_, target_on);
        const double w = on_env_;
        follow_delay(blk);
        const double x[2] = {in_l[k], in_r[k]};
        double e[2] = {x[0], x[1]};
        double bypass[2] = {0.0, 0.0};
        if (!bands.all) {
            for (int ch = 0; ch < 2; ++ch) {
                const double low = split_[ch].tick(x[ch]);
                const double mid = split_[2 + ch].tick(x[ch] - low);
                const double band[3] = {low, mid, x[ch] - low - mid};
                e[ch] = 0.0;
                for (int b = 0; b < 3; ++b) {
                    (bands.on[b] ? e[ch] : bypass[ch]) += band[b];
                }
            }
        }
        main_[0].write(e[0]);
        main_[1].write(e[1]);
        Pair y{e[0], e[1]};
        if (blk.type) {
            const double beat =
                (t0_s + static_cast<double>(k) / r - anchor_) * bps_ + phase_;
            y = run_type(blk, *blk.type, y, w, beat);
        }
        main_[0].advance();
        main_[1].advance();
        out_l[k] = static_cast<float>(bypass[0] + y.l);
        out_r[k] = static_cast<float>(bypass[1] + y.r);
    }
}

bool BeatFx::drop_bad_block(float* out_l, float* out_r, std::size_t frames) noexcept {
    // The check covers the whole block, not only its last sample: a NaN passed through (or read
    // from a ring) in mid-block would otherwise reach the mix.
    if (dsp::all_finite(out_l, out_r, frames)) {
        return false;
    }
    // One bad block must not poison the next: silence it and forget the sound.
    std::fill_n(out_l, frames, 0.0f);
    std::fill_n(out_r, frames, 0.0f);
    reset();
    for (dsp::Biquad& section : split_) {
        section.reset();
    }
    on_env_ = 0;
    return true;
}

bool BeatFx::echo_at_rest(const Block& blk, bool all_bands, const float* in_l, const float* in_r,
                          std::size_t frames) noexcept {
    // Off for this block and the last (no engage), all bands through the effect (the band split
    // filters the input), one of the echoes, and finite constants: then each sample reads the
    // rings, adds feedback × read + envelope × input and outputs input + depth × read.
    if (blk.on || !all_bands || !is_echo(blk.type) || !std::isfinite(blk.depth) ||
        !std::isfinite(blk.feedback) || !(blk.feedback >= 0.0)) {
        return false;
    }
    // The damping filters step toward a read of +0: from +0 they stay +0.
    for (int ch = 0; ch < 2; ++ch) {
        if (!plus_zero(damped_.lp[ch]) || !plus_zero(bright_.lp[ch])) {
            return false;
        }
    }
    // The envelope and the delay glide must be where one more step leaves them; neither reads
    // anything but its own state and the block's constants, so then every step does.
    if (!(on_env_ >= 0.0) || !same_bits(dsp::one_pole_step(on_env_, on_coef_, 0.0), on_env_)) {
        return false;
    }
    const DelayReader before = delay_;
    follow_delay(blk);
    const bool glide_still = same_bits(before.cur, delay_.cur) && same_bits(before.prev, delay_.prev) &&
                             same_bits(before.xfade, delay_.xfade);
    delay_ = before;
    // A crossfade still running reads a second point; it ends at exactly 1. Below two samples
    // the ping-pong's right read would reach the slot this sample writes.
    if (!glide_still || !(delay_.xfade >= 1.0) || !std::isfinite(delay_.cur) || !(delay_.cur >= 2.0)) {
        return false;
    }
    // Every read lies within floor(delay) + 1 slots behind the write index.
    const double reach = std::floor(delay_.cur) + 2.0;
    if (quiet_slots_ < ring_len_ && static_cast<double>(quiet_slots_) < reach) {
        return false;
    }
    // envelope × input must be ±0 for the rings to get +0 (+0 + -0 is +0): an envelope of +0,
    // or an input of zeros of either sign. An infinite or NaN input gives a NaN block, which
    // runs.
    if (!plus_zero(on_env_)) {
        std::uint32_t magnitude_bits = 0;
        for (std::size_t k = 0; k < frames; ++k) {
            magnitude_bits |= (std::bit_cast<std::uint32_t>(in_l[k]) | std::bit_cast<std::uint32_t>(in_r[k])) << 1;
        }
        if (magnitude_bits != 0) {
            return false;
        }
    }
    return dsp::all_finite(in_l, in_r, frames);
}

void BeatFx::rest_block(const float* in_l, const float* in_r, float* out_l, float* out_r,
                        std::size_t frames) noexcept {
    // input + depth × (+0) is the input for a non-zero sample and ±0 for a zero one; the
    // bypass share (+0) added in front makes every zero +0, as x + 0.0f does.
    for (std::size_t k = 0; k < frames; ++k) {
        out_l[k] = in_l[k] + 0.0f;
        out_r[k] = in_r[k] + 0.0f;
    }
    for (dsp::Ring& ring : main_) {
        for (std::size_t k = 0; k < frames; ++k) {
            ring.push(0.0);
        }
    }
    quiet_slots_ = std::min(quiet_slots_ + frames, ring_len_);
    ++skipped_blocks_;
}

void BeatFx::count_quiet_slots(std::size_t frames) noexcept {
    const std::size_t len = ring_len_;
    const std::size_t pos = write_pos();
    const std::size_t written = std::min(frames, len);
    std::size_t newest = 0;
    while (newest < written) {
        const std::size_t at = (pos + len - 1 - newest) % len;
        if (std::bit_cast<std::uint32_t>(main_[0].at(at)) != 0 || std::bit_cast<std::uint32_t>(main_[1].at(at)) != 0) {
            break;
        }
        ++newest;
    }
    quiet_slots_ = newest == written ? std::min(quiet_slots_ + written, len) : newest;
}

}  // namespace auralith::fx
