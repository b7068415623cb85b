#include "fx/beat_fx.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "dsp/dsp.h"

namespace auralith::fx {

namespace {

// Limits of the effect time in ms by type; for types 5, 6 and 12 the same row is the range of
// the parameter that "timeMul" sets.
struct TimeRow {
    double lo_ms;
    double hi_ms;
};
constexpr TimeRow time_rows[BeatFx::type_count] = {
    {1, 4000},   {1, 4000},   {1, 4000},  {10, 4000},  {10, 4000},   {1, 100},
    {1, 100},    {10, 32000}, {10, 32000}, {10, 32000}, {10, 16000}, {10, 4000},
    {-50, 100},  {10, 16000}, {10, 32000}, {10, 4000},  {10, 32000},
};

constexpr double comb_ms[4] = {29.7, 37.1, 41.1, 43.7};
constexpr double comb_right_extra_ms = 0.9;
constexpr double allpass_ms[2] = {5.0, 1.7};

bool plus_zero(double v) noexcept { return std::bit_cast<std::uint64_t>(v) == 0; }
bool same_bits(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

std::size_t samples_for(double ms, double sample_rate_hz) noexcept {
    return static_cast<std::size_t>(
        std::max<std::uint64_t>(dsp::round_half_up_u64(ms / 1000.0 * sample_rate_hz), 1));
}

}  // namespace

BeatFx::BeatFx(double sample_rate_hz)
    : plate_(PlateMode::exact, sample_rate_hz),
      sample_rate_(sample_rate_hz),
      ring_len_(static_cast<std::size_t>(std::ceil(ring_seconds * sample_rate_hz)) + 8),
      xfade_step_(1.0 / (0.03 * sample_rate_hz)),
      quiet_slots_(ring_len_),
      on_coef_(dsp::smoothing_coef(0.005, sample_rate_hz)),
      gate_coef_(dsp::smoothing_coef(0.002, sample_rate_hz)),
      glide_coef_(dsp::smoothing_coef(0.15, sample_rate_hz)),
      riser_hi_coef_(dsp::one_pole_coef(5000.0, sample_rate_hz)),
      riser_lo_coef_(dsp::one_pole_coef(40.0, sample_rate_hz)) {
    for (int ch = 0; ch < 2; ++ch) {
        main_[ch].prepare(ring_len_);
        capture_[ch].assign(ring_len_, 0.0f);
        grain_[ch].prepare(grain_len);
        for (int i = 0; i < 4; ++i) {
            const double ms = comb_ms[i] + comb_right_extra_ms * ch;
            combs_[ch][i].ring.prepare(samples_for(ms, sample_rate_hz));
        }
        for (int i = 0; i < 2; ++i) {
            allpasses_[ch][i].prepare(samples_for(allpass_ms[i], sample_rate_hz));
        }
    }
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

void BeatFx::set_grid(double anchor_s, double phase_beats, double beats_per_second) noexcept {
    anchor_ = anchor_s;
    phase_ = phase_beats;
    bps_ = dsp::max_of(beats_per_second, 0.2);  // a NaN counts as 0.2
    grid_valid_ = true;
}

void BeatFx::reset() noexcept {
    for (int ch = 0; ch < 2; ++ch) {
        // The main rings keep their write index; the grain rings start over.
        std::fill_n(main_[ch].data(), main_[ch].size(), 0.0f);
        grain_[ch].reset();
        svf_[ch].reset();
        t1_lp_[ch] = 0;
        t3_lp_[ch] = 0;
        ph_fb_[ch] = 0;
        grain_dc_[ch] = 0;
        for (auto& stage : ph_state_[ch]) {
            stage[0] = 0.0f;
            stage[1] = 0.0f;
        }
        // Comb and all-pass rings keep their positions.
        for (Comb& comb : combs_[ch]) {
            std::fill_n(comb.ring.data(), comb.ring.size(), 0.0f);
            comb.lp = 0;
        }
        for (dsp::Ring& ap : allpasses_[ch]) {
            std::fill_n(ap.data(), ap.size(), 0.0f);
        }
    }
    plate_.reset();
    quiet_slots_ = ring_len_;
    t4_len_ = 0;
    loop_len_ = 0;
    roll_ctr_ = 0;
    cap_count_ = 0;
    t4_count_ = 0;
    t4_pos_ = 0;
    std::fill(std::begin(osc_phase_), std::end(osc_phase_), 0.0);
    t16_lp_hi_ = 0;
    t16_lp_lo_ = 0;
    grain_ctr_ = 0;
    pitch_pos_ = 0;
    engage_back_ = 0;
    t4_speed_ = 1;
    t13_speed_ = 1;
    t16_last_ = -1;
    cur_delay_ = -1;
    xfade_ = 1;
}

double BeatFx::read_main(int ch, double distance) const noexcept {
    return main_[ch].read_linear(distance);
}

double BeatFx::rd_d(int ch, double m) const noexcept {
    const double now = read_main(ch, cur_delay_ * m);
    if (xfade_ < 1) {
        const double prev = read_main(ch, prev_delay_ * m);
        return prev + xfade_ * (now - prev);  // 30 ms linear crossfade
    }
    return now;
}

void BeatFx::follow_delay(const Block& blk) noexcept {
    const double target = blk.delay;
    if (!(cur_delay_ >= 0)) {
        cur_delay_ = target;
    }
    const double diff = target - cur_delay_;
    if (blk.type == 3 && blk.desk) {
        cur_delay_ += diff * glide_coef_;  // 150 ms glide: the repeats bend in pitch
    } else if (std::fabs(diff) > 96) {
        prev_delay_ = cur_delay_;
        cur_delay_ = target;
        xfade_ = dsp::min_of(xfade_step_, 1.0);
        return;
    } else if (diff != 0) {
        cur_delay_ += 0.0015 * diff;
    }
    if (xfade_ < 1) {
        xfade_ = dsp::min_of(xfade_ + xfade_step_, 1.0);
    }
}

void BeatFx::copy_to_capture(std::int64_t count) noexcept {
    for (std::int64_t i = 0; i < count; ++i) {
        const std::size_t at = (cap_start_ + static_cast<std::size_t>(i)) % ring_len_;
        capture_[0][at] = main_[0].at(at);
        capture_[1][at] = main_[1].at(at);
    }
}

void BeatFx::set_up_capture(const Block& blk, bool engage) noexcept {
    const auto longest = static_cast<std::int64_t>(ring_len_) - 8;
    if (blk.type == 11 || (blk.type == 15 && blk.on)) {
        const double wanted = blk.type == 15 ? blk.delay * 2.0 / 3.0 : blk.delay;
        const std::int64_t a = std::max<std::int64_t>(
            std::min<std::int64_t>(dsp::round_half_up_i64(wanted), longest), 64);
        if (engage) {
            const std::int64_t b = std::min(static_cast<std::int64_t>(engage_back_), a - 1);
            const std::int64_t back = std::max<std::int64_t>(b, 0);
            cap_start_ = (ring_len_ + write_pos() - static_cast<std::size_t>(back)) % ring_len_;
            copy_to_capture(b);
            cap_count_ = static_cast<std::uint64_t>(back);
            roll_ctr_ = static_cast<std::uint64_t>(back);
        }
        if (blk.on) {
            loop_len_ = static_cast<std::uint64_t>(a);  // the roll length follows the knobs
        }
    }
    if (blk.type == 4 && engage) {
        const auto u = static_cast<std::int64_t>(blk.loop_frames);
        t4_len_ = static_cast<std::uint64_t>(u);
        const std::int64_t b = std::min(u - 1, static_cast<std::int64_t>(engage_back_));
        const std::int64_t back = std::max<std::int64_t>(b, 0);
        cap_start_ = (ring_len_ + write_pos() - static_cast<std::size_t>(back)) % ring_len_;
        copy_to_capture(b);
        t4_count_ = static_cast<std::uint64_t>(back);
        t4_pos_ = blk.desk ? static_cast<double>(back) : 0.0;
        t4_speed_ = 1;
    }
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
    const double r = sample_rate_;
    Block blk{};
    // A type outside 0..16 (-1 included) passes the signal through.
    blk.type = dsp::trunc_to_i64(knobs.fx);
    const bool known_type = blk.type >= 0 && blk.type < type_count;
    const TimeRow row = time_rows[known_type ? blk.type : 0];
    blk.on = knobs.on >= 0.5;
    blk.desk = dsp::trunc_to_i64(knobs.desk) == 2;
    blk.depth = knobs.depth;
    blk.pad = knobs.pad;
    blk.beats_sign = knobs.beats < 0 ? -1.0 : 1.0;
    blk.t0_s = t0_s;

    // Engage: with "on" at 1.5 or above and a known grid, the capture reaches back to the last
    // beat when the engage falls in the first half of a beat.
    const bool engage = blk.on && !was_on_;
    if (engage) {
        engage_back_ = 0;
        if (knobs.on >= 1.5 && grid_valid_ && bps_ > 0) {
            const double beat = (t0_s - anchor_) * bps_ + phase_;
            const double p = beat - std::floor(beat);
            if (p <= 0.5) {
                engage_back_ = static_cast<std::uint64_t>(
                    std::max<std::int64_t>(dsp::round_half_up_i64(p / bps_ * r), 0));
            }
        }
    }
    if (!type_known_ || blk.type != cur_type_) {
        type_known_ = true;
        cur_type_ = blk.type;
        reset();
    }

    // Time from the grid: "beats" (scaled by "timeMul") at the tempo, within the type's limits.
    const double mult = std::pow(2.0, 2.0 * (knobs.timeMul - 0.5));
    const double floor_ms = (blk.type == 2 && blk.desk) ? 10.0 : dsp::max_of(row.lo_ms, 1.0);
    const double time_ms = dsp::min_of(
        row.hi_ms, dsp::max_of(floor_ms, mult * std::fabs(knobs.beats) / bps_ * 1000.0));
    blk.delay = dsp::min_of(time_ms / 1000.0, ring_seconds) * r;
    blk.delay_frames = dsp::round_half_up(blk.delay);
    blk.period_beats = dsp::max_of(time_ms * bps_ / 1000.0, 0.05);
    const double longest = static_cast<double>(ring_len_ - 8);
    blk.loop_frames = dsp::max_of(dsp::min_of(blk.delay_frames, longest), 64.0);

    set_up_capture(blk, engage);
    if (blk.type == 13 && engage) {
        t13_speed_ = 1;
        t13_offset_ = 0;
    }
    was_on_ = blk.on;
    set_up_block(blk, knobs);

    const bool all_bands = knobs.fLow >= 0.5 && knobs.fMid >= 0.5 && knobs.fHi >= 0.5;
    const bool band_on[3] = {knobs.fLow >= 0.5, knobs.fMid >= 0.5, knobs.fHi >= 0.5};
    if (idle_skip_ && echo_at_rest(blk, all_bands, in_l, in_r, frames)) {
        rest_block(in_l, in_r, out_l, out_r, frames);
        return;
    }
    const double target_on = blk.on ? 1.0 : 0.0;
    for (std::size_t k = 0; k < frames; ++k) {
        on_env_ = dsp::one_pole_step(on_env_, on_coef_, target_on);
        const double w = on_env_;
        follow_delay(blk);
        const double x[2] = {in_l[k], in_r[k]};
        double e[2] = {x[0], x[1]};
        double bypass[2] = {0.0, 0.0};
        if (!all_bands) {
            for (int ch = 0; ch < 2; ++ch) {
                const double low = split_[ch].tick(x[ch]);
                const double mid = split_[2 + ch].tick(x[ch] - low);
                const double bands[3] = {low, mid, x[ch] - low - mid};
                e[ch] = 0.0;
                for (int b = 0; b < 3; ++b) {
                    (band_on[b] ? e[ch] : bypass[ch]) += bands[b];
                }
            }
        }
        main_[0].write(e[0]);
        main_[1].write(e[1]);
        Pair y{e[0], e[1]};
        if (known_type) {
            const double beat =
                (t0_s + static_cast<double>(k) / r - anchor_) * bps_ + phase_;
            y = run_type(blk, y, w, beat);
        }
        main_[0].advance();
        main_[1].advance();
        out_l[k] = static_cast<float>(bypass[0] + y.l);
        out_r[k] = static_cast<float>(bypass[1] + y.r);
    }

    // The check covers the whole block, not only its last sample: a NaN passed through (or read
    // from a ring) in mid-block would otherwise reach the mix.
    if (!dsp::all_finite(out_l, out_r, frames)) {
        // One bad block must not poison the next: silence it and forget the sound.
        std::fill_n(out_l, frames, 0.0f);
        std::fill_n(out_r, frames, 0.0f);
        reset();
        for (dsp::Biquad& section : split_) {
            section.reset();
        }
        on_env_ = 0;
        return;
    }
    count_quiet_slots(frames);
}

bool BeatFx::echo_at_rest(const Block& blk, bool all_bands, const float* in_l, const float* in_r,
                          std::size_t frames) noexcept {
    // Off for this block and the last (no engage), all bands through the effect (the band split
    // filters the input), one of the echoes, and finite constants: then each sample reads the
    // rings, adds feedback × read + envelope × input and outputs input + depth × read.
    if (blk.on || !all_bands || blk.type < 0 || blk.type > 3 || !std::isfinite(blk.depth) ||
        !std::isfinite(blk.feedback) || !(blk.feedback >= 0.0)) {
        return false;
    }
    // The damping filters step toward a read of +0: from +0 they stay +0.
    for (int ch = 0; ch < 2; ++ch) {
        if (!plus_zero(t1_lp_[ch]) || !plus_zero(t3_lp_[ch])) {
            return false;
        }
    }
    // The envelope and the delay glide must be where one more step leaves them; neither reads
    // anything but its own state and the block's constants, so then every step does.
    if (!(on_env_ >= 0.0) || !same_bits(dsp::one_pole_step(on_env_, on_coef_, 0.0), on_env_)) {
        return false;
    }
    const double cur = cur_delay_;
    const double prev = prev_delay_;
    const double fade = xfade_;
    follow_delay(blk);
    const bool glide_still = same_bits(cur, cur_delay_) && same_bits(prev, prev_delay_) && same_bits(fade, xfade_);
    cur_delay_ = cur;
    prev_delay_ = prev;
    xfade_ = fade;
    // A crossfade still running reads a second point; it ends at exactly 1. Below two samples
    // the ping-pong's right read would reach the slot this sample writes.
    if (!glide_still || !(xfade_ >= 1.0) || !std::isfinite(cur_delay_) || !(cur_delay_ >= 2.0)) {
        return false;
    }
    // Every read lies within floor(delay) + 1 slots behind the write index.
    const double reach = std::floor(cur_delay_) + 2.0;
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
