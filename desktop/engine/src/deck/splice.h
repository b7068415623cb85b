#pragma once
// Time-domain key lock: a read head moves through the record at the pitch the deck must sound
// at while the wanted position moves at the deck's speed; whenever the two drift apart the head
// jumps (a splice) to a place whose waveform matches where it is, and the old head fades out
// under the new one along a raised cosine. Splices wait for a transient ahead to pass, so that
// drum attacks are neither doubled nor lost.

#include <cstdint>

#include "deck/source.h"

namespace auralith::deck {

// Drift the head may have from the wanted position before a splice is considered, the drift
// beyond which it splices even into a transient, and the jump of the wanted position that
// restarts the head (seconds).
inline constexpr double splice_slack_s = 0.007;
inline constexpr double splice_force_s = 0.022;
inline constexpr double splice_restart_s = 0.05;

// True when a transient starts within the 16 ms ahead of `head_frame` on the left plane:
// a block of max(round(2.5 ms), 16) frames whose RMS is above 0.02 and 3.2 times the RMS of
// the block before it. False also when the blocks do not fit inside the plane.
[[nodiscard]] bool onset_ahead(const Source& s, std::int64_t head_frame) noexcept;

// Normalised correlations of `length` frames of `plane` from `a` with the spans from b0,
// b0 + stride, ... (count of them, 1..search_batch) into out. Each is summed in the same order
// as it would be alone, so the batch gives exactly the values of count single calls.
void correlations(const float* plane, std::int64_t a, std::int64_t b0, std::int64_t stride, int count,
                  std::int64_t length, double* out) noexcept;

// Offset in frames (around `centre`, within +-round(12.5 ms)) at which the 8 ms from
// `head_frame` repeat best, scored by normalised correlation minus a small pull toward the
// centre. Falls back to the exact (fractional) centre when the best score is not above 0 or
// the search does not fit inside the plane.
[[nodiscard]] double splice_offset(const Source& s, double head, double centre) noexcept;

// The cross-fade length in engine frames for a speed-pitch mismatch m: 8 ms at small
// mismatches, shorter than the time the drift takes to refill the slack at large ones, always
// within 8..32 ms.
[[nodiscard]] std::uint64_t splice_fade_frames(double mismatch, double engine_rate) noexcept;

class Splicer {
public:
    // Forgets the heads (the next sample starts the head at the wanted position).
    void reset() noexcept {
        has_head_ = false;
        has_target_ = false;
        fade_left_ = 0;
    }

    // Rendering thread. One output frame for wanted position x (seconds), pitch ratio p and
    // mismatch m; advances the head by p / engine rate. Returns true when the head restarted
    // from a known place (a discontinuity the caller de-clicks).
    bool sample(const Source& s, double x, double pitch, double mismatch, double engine_rate,
                double& left, double& right) noexcept;

    [[nodiscard]] bool has_head() const noexcept { return has_head_; }
    [[nodiscard]] double head() const noexcept { return head_; }
    [[nodiscard]] bool fading() const noexcept { return fade_left_ > 0; }
    [[nodiscard]] std::uint64_t splices() const noexcept { return splices_; }

private:
    double head_ = 0.0;        // read position (s)
    double old_head_ = 0.0;    // the faded-out head during a cross-fade
    double last_target_ = 0.0;
    bool has_head_ = false;
    bool has_target_ = false;
    std::uint64_t fade_frames_ = 0;
    std::uint64_t fade_left_ = 0;
    std::uint64_t splices_ = 0;  // every splice made since construction, for tests and figures
};

}  // namespace auralith::deck
