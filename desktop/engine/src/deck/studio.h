#pragma once
// Studio key lock: while a key-locked deck plays at a steady tempo away from normal speed, its
// time-domain rendering cross-fades to a phase-vocoder rendering, which keeps the pitch with
// fewer artefacts than splicing. The stretcher is re-positioned by a seek every block instead
// of being streamed, so a transport jump, a loop wrap or a platter movement never leaves stale
// audio in it.

#include <cstddef>

#include "deck/deck.h"
#include "deck/source.h"

namespace auralith::deck {

// Steady time before the studio switches on after a rate change, and the least driving time
// that fills the stretcher first (engine seconds).
inline constexpr double studio_settle_s = 0.7;
inline constexpr double studio_warm_s = 0.15;
// Cross-fade time constant of the studio weight.
inline constexpr double studio_fade_s = 0.04;
// A seek that lands this far from where the velocity model expects is reported.
inline constexpr double studio_step_s = 0.01;

// Rendering thread, after the block's path samples (in left/right, n frames) and before the
// starvation guard: studio decision, weight, seek, step check, drive or drain, and the mix.
// `physics` is the platter state of the block.
void studio_block(Deck& deck, const Source& source, double t0, bool physics, float* left,
                  float* right, std::size_t n, DeckEvents& events) noexcept;

// Rendering thread, in an idle block: the studio goes off (with its event when it was on),
// the weight drops to 0 and the stretcher drains.
void studio_stop(Deck& deck, std::size_t n, DeckEvents& events) noexcept;

// Record seconds the stretcher reads ahead of the block's end while the studio weight is
// above 0 (the starvation guard must cover them): max(|rate|, 0.5) x latencies x trim.
[[nodiscard]] double studio_reach(const Deck& deck) noexcept;

}  // namespace auralith::deck
