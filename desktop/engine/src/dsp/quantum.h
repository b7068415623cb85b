#pragma once
// The engine's shape, shared by every part that renders: the deck, the mixer, the engine, the
// offline and single-processor modes.

#include <cstddef>

namespace auralith::dsp {

// Frames of one quantum: the engine renders in blocks of exactly this length, and every unit
// is prepared for it.
inline constexpr std::size_t quantum_frames = 128;

// Decks the engine plays; the mixer has one input for each.
inline constexpr std::size_t deck_count = 4;

}  // namespace auralith::dsp
