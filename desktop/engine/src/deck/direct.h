#pragma once
// The direct rendering path of a deck: the record read at the transport position with
// Catmull-Rom interpolation, at any rate and any record rate.

#include <cstddef>
#include <cstdint>
#include <span>

#include "deck/deck.h"

namespace auralith::deck {

// One sample of `plane` at fractional frame position f, interpolated in double precision.
// Positions outside [0, frames) and NaN read 0; where the four-point window does not fit in
// the plane (the first frame and the last two) the nearest stored sample is used.
[[nodiscard]] double read_sample(std::span<const float> plane, std::uint64_t frames,
                                 double f) noexcept;

// Both channels of `record` at record position `pos` (s) times the deck's gain; 0, 0 outside
// [0, duration). A one-plane record sounds on both sides.
void read_pair(const Deck& deck, const Record& record, double pos, float& l, float& r) noexcept;

// End of record, checked at the start of a block for a deck that plays untouched: one that has
// run off an end of its record in its direction (and has no loop that wraps) stops at that
// end, raises `ended` and returns true; the caller renders the block silent.
bool reach_end(Deck& deck, const Record& record, double t0, DeckEvents& events) noexcept;

// Renders `frames` samples of the direct path into left/right from engine time t0 for a deck
// that is neither touched nor settling: silence before a future anchor and outside the record,
// positions wrapped per sample by the loop. Every sample goes through the de-click. A block
// that stays inside the record and meets the loop's end at most before its first frame runs as
// plain loops over the block; any other block runs render_direct_per_frame. Both give the same
// bits.
void render_direct(Deck& deck, const Record& record, double t0, double engine_rate, float* left,
                   float* right, std::size_t frames) noexcept;

// The plain loops alone: renders the block and returns true when it qualifies (a playing deck,
// at most 128 frames, every frame past a scheduled start, inside the record's four-point window
// and on the same side of the loop's end as the first); otherwise returns false having changed
// nothing.
bool render_direct_plain(Deck& deck, const Record& record, double t0, double engine_rate,
                         float* left, float* right, std::size_t frames) noexcept;

// The same block one frame at a time, each position through wrapped() and read_pair(): the
// general path of render_direct, and the reference its plain loops must match.
void render_direct_per_frame(Deck& deck, const Record& record, double t0, double engine_rate,
                             float* left, float* right, std::size_t frames) noexcept;

// A silent block through the de-click (what was playing fades out instead of stopping dead).
void render_silence(Deck& deck, float* left, float* right, std::size_t frames) noexcept;

}  // namespace auralith::deck
