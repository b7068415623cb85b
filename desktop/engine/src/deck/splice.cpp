/*
 * Implements the key-lock splicer. Its read head advances at pitch while the target position moves
 * at speed. When they drift apart by more than the slack, the head jumps by an offset chosen by
 * normalized correlation, so the new read point matches the waveform at the head, and it
 * cross-fades from the old head with a raised-cosine gain. onset_ahead holds a splice back while
 * an attack is just ahead, unless the drift exceeds splice_force_s. splice_offset searches ±12.5
 * ms around the wanted jump through best_offset_batched, and correlations scores eight candidates
 * per pass. splice_fade_frames sizes the fade from the mismatch.
 */
#include "deck/splice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "deck/search.h"

namespace auralith::deck {

namespace {

std::int64_t round_frames(double seconds, double rate) noexcept {
    return static_cast<std::int64_t>(std::lround(seconds * rate));
}

// Callers pass a count of at least 16 and keep the block inside the plane.
double block_rms(const float* plane, std::int64_t first, std::int64_t count) noexcept {
    double sum = 0.0;
    for (std::int64_t i = 0; i < count; ++i) {
        const double v = plane[first + i];
        sum += v * v;
    }
    return std::sqrt(sum / double(count));
}

// N candidates in one pass, with their sums in registers (N is a constant, so the loop over the
// candidates unrolls): each sum is a chain of dependent additions, and one alone leaves the
// processor waiting on it.
template <int N>
void correlate(const float* plane, std::int64_t a, std::int64_t b0, std::int64_t stride, std::int64_t length,
               double* out) noexcept {
    // Energies start at 1e-9, so two silent windows score 0 / sqrt(1e-18) = 0 instead of NaN.
    double cross[N] = {};
    double energy_b[N];
    for (int j = 0; j < N; ++j) { energy_b[j] = 1e-9; }
    double energy_a = 1e-9;
    for (std::int64_t i = 0; i < length; ++i) {
        const double x = plane[a + i];
        energy_a += x * x;
        for (int j = 0; j < N; ++j) {
            const double y = plane[b0 + j * stride + i];
            cross[j] += x * y;
            energy_b[j] += y * y;
        }
    }
    // Normalized cross-correlation: 1 for the same shape, -1 for the inverted shape.
    for (int j = 0; j < N; ++j) { out[j] = cross[j] / std::sqrt(energy_a * energy_b[j]); }
}

}  // namespace

void correlations(const float* plane, std::int64_t a, std::int64_t b0, std::int64_t stride, int count,
                  std::int64_t length, double* out) noexcept {
    // A full batch takes the unrolled pass. A shorter one is scored one candidate at a time.
    count = std::clamp(count, 0, search_batch);
    if (count == search_batch) {
        correlate<search_batch>(plane, a, b0, stride, length, out);
        return;
    }
    for (int j = 0; j < count; ++j) { correlate<1>(plane, a, b0 + j * stride, stride, length, out + j); }
}

bool onset_ahead(const Source& s, std::int64_t head_frame) noexcept {
    if (s.empty() || s.rate <= 0.0) { return false; }
    // Example at 48 kHz: a block is 120 frames, and floor(0.016 · 48000 / 120) = 6 blocks, kept
    // within 2..16.
    const std::int64_t block = std::max<std::int64_t>(round_frames(0.0025, s.rate), 16);
    const std::int64_t blocks = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor(0.016 * s.rate / double(block))), 2, 16);
    const auto frames = static_cast<std::int64_t>(s.frames);
    // Every examined block must lie wholly inside the record, with two frames to spare.
    if (head_frame < 0 || head_frame + blocks * block + 2 > frames) { return false; }
    // The block just behind the head, when there is one, judges the first block ahead: the
    // head may sit right on an attack.
    double previous = head_frame >= block ? block_rms(s.left, head_frame - block, block) : -1.0;
    for (std::int64_t k = 0; k < blocks; ++k) {
        const double r = block_rms(s.left, head_frame + k * block, block);
        // An onset is a block with more than 3.2 times the RMS of the block before it, and louder
        // than 0.02 RMS.
        if (previous >= 0.0 && r > 3.2 * previous && r > 0.02) { return true; }
        previous = r;
    }
    return false;
}

// head is in seconds. centre and the result are frame offsets from the head, and the fallback is
// always centre.
double splice_offset(const Source& s, double head, double centre) noexcept {
    if (s.empty() || s.rate <= 0.0 || !std::isfinite(head) || !std::isfinite(centre)) { return centre; }
    // At 48 kHz this is a 384-frame reference window and a search reach of 600 frames on each
    // side.
    const std::int64_t reference = round_frames(0.008, s.rate);
    const std::int64_t reach = round_frames(0.0125, s.rate);
    const auto frames = static_cast<std::int64_t>(s.frames);
    const double head_frame_f = std::round(head * s.rate);
    if (head_frame_f < 0.0 || head_frame_f > double(frames)) { return centre; }
    const auto head_frame = static_cast<std::int64_t>(head_frame_f);
    // Example: centre 1000 at 48 kHz searches offsets 400..1600.
    const auto lo = static_cast<std::int64_t>(std::round(centre - double(reach)));
    const auto hi = static_cast<std::int64_t>(std::round(centre + double(reach)));
    // If the reference window or any candidate window would leave the record, the jump stays at
    // centre.
    if (reference <= 0 || head_frame + reference + 2 > frames || head_frame + lo < 0 ||
        head_frame + hi + reference + 2 > frames) {
        return centre;
    }
    // A rate low enough to round the reach to 0 would otherwise divide by zero.
    const double reach_d = reach == 0 ? 1.0 : double(reach);
    auto scores = [&](std::int64_t k0, std::int64_t stride, int count, double* out) {
        correlations(s.left, head_frame, head_frame + k0, stride, count, reference, out);
        for (int j = 0; j < count; ++j) {
            // Candidates are penalized by up to 0.02 at the edge of the reach, so near-equal
            // matches favour the wanted offset.
            out[j] -= 0.02 * std::fabs(double(k0 + j * stride) - centre) / reach_d;
        }
    };
    const auto [best, best_score] = best_offset_batched(lo, hi, scores);
    // Only a positive correlation is taken; otherwise the jump is exactly centre.
    return best_score > 0.0 ? double(best) : centre;
}

std::uint64_t splice_fade_frames(double mismatch, double engine_rate) noexcept {
    // grow is 8 ms up to a mismatch of 0.035, then rises in proportion: 16 ms at 0.07. refill
    // bounds the fade to the time that mismatch takes to rebuild 0.8 of the slack.
    const double grow = std::max(mismatch / 0.035, 1.0) * 0.008;
    const double refill = 0.8 * splice_slack_s / std::max(mismatch, 0.005);
    const double shorter = grow < refill ? grow : refill;  // a NaN takes the refill bound
    // A speed that is not a number has no mismatch to follow: the shortest fade.
    const double seconds = std::isnan(shorter) ? 0.008 : std::clamp(shorter, 0.008, 0.032);
    // The fade is at least one engine frame long.
    return static_cast<std::uint64_t>(std::max<long>(std::lround(seconds * engine_rate), 1));
}

bool Splicer::sample(const Source& s, double x, double pitch, double mismatch, double engine_rate,
                     double& left, double& right) noexcept {
    if (!std::isfinite(x)) {  // no place to read: silence, and the head waits for a real one
        left = 0.0;
        right = 0.0;
        return false;
    }
    bool restarted = false;
    // The head restarts when there is none yet, when it is not finite, or when the target jumped
    // by more than splice_restart_s since the last call.
    if (!has_head_ || !std::isfinite(head_) || (has_target_ && std::fabs(x - last_target_) > splice_restart_s)) {
        // The very first head does not count as a restart. Only replacing an existing one does.
        restarted = has_head_;
        head_ = x;
        has_head_ = true;
        // A restart drops any fade in progress.
        fade_left_ = 0;
    }
    last_target_ = x;
    has_target_ = true;

    const double drift = x - head_;
    const double size = std::fabs(drift);
    // A new splice starts only once the previous fade has finished.
    if (fade_left_ == 0 && size > splice_slack_s) {
        // Up to splice_force_s of drift, an attack just ahead postpones the splice. Beyond that it
        // splices anyway.
        const bool wait = size <= splice_force_s &&
                          onset_ahead(s, static_cast<std::int64_t>(std::floor(head_ * s.rate)));
        if (!wait) {
            // Overshoot by the slack so that the next splice is as far away as it can be.
            const double centre = (drift + std::copysign(splice_slack_s, drift)) * s.rate;
            const double jump = splice_offset(s, head_, centre);
            old_head_ = head_;
            // The jump is in frames, and the head is in seconds.
            head_ += jump / s.rate;
            fade_frames_ = splice_fade_frames(mismatch, engine_rate);
            fade_left_ = fade_frames_;
            ++splices_;
        }
    }

    read_frame(s, head_ * s.rate, left, right);
    // Each engine frame advances the head by pitch / engine_rate seconds of the record.
    const double step = pitch / engine_rate;
    if (fade_left_ > 0) {
        double old_left = 0.0;
        double old_right = 0.0;
        read_frame(s, old_head_ * s.rate, old_left, old_right);
        const double length = double(fade_frames_);
        // Example with a 4-frame fade: as fade_left_ counts 4, 3, 2, 1, g takes the values 0,
        // 0.146, 0.5, 0.854.
        const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * (length - double(fade_left_)) / length);
        left = (1.0 - g) * old_left + g * left;
        right = (1.0 - g) * old_right + g * right;
        // The old head keeps moving at pitch, so the fade blends two playing streams.
        old_head_ += step;
        --fade_left_;
    }
    // The new head advances after it is read, so the next call reads one step on.
    head_ += step;
    return restarted;
}

}  // namespace auralith::deck
