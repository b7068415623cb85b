#pragma once
// De-click: every rendering path writes its samples through here. When a discontinuity is
// pending (a path switch, a restarted read head, a lost-time jump) the jump between the last
// written sample and the new one becomes an offset that fades out with a 1.5 ms time constant.

#include <cmath>

#include "deck/deck.h"

namespace auralith::deck {

// Rendering thread. Writes the sample pair (l, r) (0, 0 for a silent sample) to out_l/out_r.
inline void declick_write(Deck& deck, float l, float r, float& out_l, float& out_r) noexcept {
    if (deck.path_changed) {
        deck.declick[0] = deck.last_out[0] - l;
        deck.declick[1] = deck.last_out[1] - r;
        deck.path_changed = false;
    }
    if (deck.declick[0] != 0.0f || deck.declick[1] != 0.0f) {
        l += deck.declick[0];
        r += deck.declick[1];
        for (float& offset : deck.declick) {
            offset = static_cast<float>(offset * deck.declick_coef);
            if (std::abs(offset) < 1e-6f) { offset = 0.0f; }
        }
    }
    out_l = l;
    out_r = r;
    deck.last_out[0] = l;
    deck.last_out[1] = r;
}

}  // namespace auralith::deck
