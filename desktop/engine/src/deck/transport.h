#pragma once
// The transport of a deck: where it is, deck commands, pending activation, trim slew.
//
// Every function here runs on the rendering thread between or at the start of quanta and never
// allocates. `now` is the engine time a command applies at (the start of the next quantum);
// `t0` is the start time of the quantum being rendered.

#include "deck/deck.h"
#include "deck/ops.h"

namespace auralith::deck {

// Times and positions reach the deck through a few roundings (frames to seconds, the host's
// seconds); two that differ by less than this are the same instant or place. It is far below
// one frame at any rate, so it only keeps a boundary that falls on a frame on that frame.
inline constexpr double slack_s = 1e-9;

// Unwrapped position at engine time t: held_pos while touched or settling, the anchor formula
// while playing, else the anchor position.
[[nodiscard]] double position(const Deck& deck, double t) noexcept;

// A position read through the loop: with an active loop whose start lies below its end, a
// position at or past the end wraps forward into the loop, and one before the start wraps
// backward while the deck plays in reverse; the result lies in [start, end). Any other
// position is returned as it is. Boundaries are met within slack_s.
[[nodiscard]] double wrapped(const Deck& deck, double p) noexcept;

// Applies one deck command at engine time `now`; events it raises (launch) go to `events`.
void apply_op(Deck& deck, const deck::DeckOp& op, double now, DeckEvents& events) noexcept;

// Transport resets when a record is installed (position 0, stopped, nothing pending; rate,
// trim, loop bounds and platter stay) and when it is unloaded (nothing pending).
void on_install(Deck& deck) noexcept;
void on_unload(Deck& deck) noexcept;

// Start of a quantum: the pending loop, then the pending transport, when t0 reached their time.
void activate_pending(Deck& deck, double t0) noexcept;

// Once per quantum: moves trim toward trim_target (re-anchoring first so the position does not
// jump), by at least 0.00025 per second and half the distance in about 0.35 s.
void slew_trim(Deck& deck, double t0, double engine_rate) noexcept;

}  // namespace auralith::deck
