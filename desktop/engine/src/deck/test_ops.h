#pragma once
// Deck commands as the deck tests write them.

#include <optional>

#include "deck/ops.h"

namespace auralith::deck::testing {

// A jog command; fields left out are absent as on the command line.
inline deck::DeckOp::Jog jog_op(bool active, std::optional<double> hand = {}, std::optional<bool> scratch = {},
                                bool dead_stop = false) {
    deck::DeckOp::Jog op;
    op.active = active;
    op.hand = hand;
    op.scratch = scratch;
    op.deadStop = dead_stop;
    return op;
}

}  // namespace auralith::deck::testing
