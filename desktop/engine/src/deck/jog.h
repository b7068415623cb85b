#pragma once
// Jog and scratch physics: a deck held and moved by a platter, and coasting after release or
// during a motor ramp. While touched (`jog`) or coasting (`settling`) the deck's position is
// `held_pos`, integrated sample by sample from the platter velocity `omega`, which follows the
// hand (platter mode), a pitch bend (bend mode), a brake or a motor ramp. Velocities are record
// seconds per engine second.

#include <cstdint>

#include "deck/deck.h"
#include "deck/ops.h"

namespace auralith::deck {

// Rendering thread, between quanta. A touch captures the position into held_pos; a release
// lets the platter coast (or, with deadStop or in frame-step mode, sets it to the transport
// speed at once and snaps to the 1/150 s grid).
void jog_command(Deck& deck, const deck::DeckOp::Jog& op, double now) noexcept;

// Rendering thread, between quanta. Takes each value that lies in its range and ignores the
// others: mass in (0.05, 20), touch in (0, 20), brake in [0, 60) seconds.
void jogfeel_command(Deck& deck, const deck::DeckOp::JogFeel& op) noexcept;

// Constants of one quantum that do not depend on the sample.
struct PlatterStep {
    double dt = 0.0;          // 1 / engine rate
    double hand_bend = 0.0;   // exp(-dt / 0.1): hand decay in bend mode
    double hand_drag = 0.0;   // exp(-dt / 0.06): hand decay in platter mode
    double bend_follow = 0.0; // 1 - exp(-dt / (0.02 mass))
    double drag_follow = 0.0; // 1 - exp(-dt / (0.0035 mass))
    double settle_follow = 0.0;  // 1 - exp(-dt / tau) of the settle
    double bend_decay = 0.0;  // exp(-dt / (0.12 mass))
    double duration = 0.0;    // record seconds; 0 without a record
};

// Start of a quantum, before the deck renders: frame-step mode and settle convergence (which
// raises anchored). Returns whether physics runs for the block (`jog` or `settling`).
bool platter_modes(Deck& deck, const Record* record, double t0, DeckEvents& events) noexcept;

// The constants for this block (mass, brake and the play state do not change inside it).
[[nodiscard]] PlatterStep platter_step_for(const Deck& deck, const Record* record,
                                           double engine_rate) noexcept;

// One sample of physics: sanitise, follow the hand or bend or brake or ramp, integrate
// held_pos and hold it inside the record unless looping.
void platter_sample(Deck& deck, const PlatterStep& step) noexcept;

// The frame-step position of a paused player: held_pos on the 1/150 s grid from grid_origin,
// inside [0, duration].
[[nodiscard]] double grid_snapped(const Deck& deck, double duration) noexcept;

// After the block: every eighth block while a playing deck is moved in bend mode, the bend
// event with k = omega / v - 1; the first such block reports at once.
void bend_report(Deck& deck, bool physics, DeckEvents& events) noexcept;

}  // namespace auralith::deck
