#pragma once
// One deck's share of a quantum: from its transport and record to a stereo block.

#include "deck/deck.h"
#include "dsp/dsp.h"

namespace auralith::deck {

// Rendering thread. Renders out.frames() frames starting at engine time t0 (after the trim
// slew): platter modes and settle, path choice and rendering, studio, starvation guard and the
// bend event. `record` is the deck's record, taken out of the deck for the block (null for
// none). Events go to `events`. Never allocates.
void render(Deck& deck, const Record* record, double t0, double engine_rate, dsp::Stereo& out,
            DeckEvents& events) noexcept;

}  // namespace auralith::deck
