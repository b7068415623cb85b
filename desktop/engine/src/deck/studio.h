#pragma once
// Studio key lock: while a key-locked deck plays at a steady tempo away from normal speed, its
// time-domain rendering cross-fades to a phase-vocoder rendering, which keeps the pitch with
// fewer artefacts than splicing. The stretcher is re-positioned by a seek every block instead
// of being streamed, so a transport jump, a loop wrap or a platter movement never leaves stale
// audio in it.

#include <array>
#include <cstddef>
#include <cstdint>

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

// Rendering thread, after a key op: with stretcher_follows the deck waits for a stretcher
// prepared at its new key (studio_offer) and meanwhile treats the key change as if it already
// had one waiting (weight falls, the current stretcher keeps its transposition); without, the
// current stretcher takes the key.
void studio_key(Deck& deck, bool stretcher_follows) noexcept;

// Rendering thread, after a key op set deck.semis: takes a stretcher the control side prepared
// at `semis` (make_stretcher). A deck whose stretcher is idle swaps it in at once; one that is
// driving its stretcher keeps it until the studio weight has fallen to 0 (the time-domain key
// lock carries the sound meanwhile), then swaps, warms the new one up and lets the weight rise
// again. One prepared for another key than deck.semis (overtaken by a newer key) is returned
// whole; an empty one (a failed preparation) ends the wait and the current stretcher takes the
// key. Returns what the deck let go of now (null boxes when nothing): the caller sends them
// off the rendering thread to be freed.
[[nodiscard]] std::array<StretcherBox, 2> studio_offer(Deck& deck, StretcherBox prepared, std::int32_t semis) noexcept;

// Record seconds the stretcher reads ahead of the block's end while the studio weight is
// above 0 (the starvation guard must cover them): max(|rate|, 0.5) x latencies x trim.
[[nodiscard]] double studio_reach(const Deck& deck) noexcept;

}  // namespace auralith::deck
