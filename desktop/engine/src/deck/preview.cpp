/*
 * Renders one sample of a paused deck's stutter preview, advancing the deck's counter so
 * successive calls replay the stretch just behind base.
 */
#include "deck/preview.h"

#include <cmath>

#include "deck/source.h"

namespace auralith::deck {

void frame_sample(Deck& deck, const float* left, const float* right, std::uint64_t frames,
                  double record_rate, double base, double engine_rate, float* out_left,
                  float* out_right, std::size_t index) noexcept {
    // A zero or non-finite rate falls back to 1 so the window keeps its length.
    const double rate = std::isfinite(deck.rate) && deck.rate != 0.0 ? deck.rate : 1.0;
    const double interval = double(deck.preview_interval);
    if (deck.preview_count < 0 || deck.preview_count >= deck.preview_interval) {
        // E.g. interval 4800, rate 1, engine 48000 Hz restarts 0.1 s before base.
        deck.preview_base = base - interval * rate / engine_rate;
        deck.preview_count = 0;
    }
    // Seconds times record_rate gives the fractional record frame to read.
    const double f = (deck.preview_base + double(deck.preview_count) * rate / engine_rate) * record_rate;
    ++deck.preview_count;
    double l = 0.0;
    double r = 0.0;
    read_frame(Source{left, right, frames, record_rate}, f, l, r);
    out_left[index] = static_cast<float>(l * deck.gain);
    out_right[index] = static_cast<float>(r * deck.gain);
}

}  // namespace auralith::deck
