#pragma once
// Paused preview: a stopped player (cdj mode) and a deck in frame-step jog repeat the last
// 0.1736 s before their position, like a player's stutter when paused, so the performer hears
// where the cue sits.

#include <cstddef>
#include <cstdint>

#include "deck/deck.h"

namespace auralith::deck {

// Rendering thread. Writes sample `index` of both output planes: the record (planes `left` and
// `right`, F frames at R Hz) read `preview_interval` frames behind base position `base`
// (seconds), stepping at the deck's rate, and restarting at the base whenever the preview
// count leaves [0, preview_interval). Multiplied by the deck's gain; 0 outside the record.
void frame_sample(Deck& deck, const float* left, const float* right, std::uint64_t frames,
                  double record_rate, double base, double engine_rate, float* out_left,
                  float* out_right, std::size_t index) noexcept;

}  // namespace auralith::deck
