#include "deck/render.h"

#include "deck/direct.h"

namespace auralith::deck {

namespace {

// A deck that does not move forgets how it was rendering, so its next start begins clean.
void reset_rendering(Deck& deck) noexcept {
    deck.path = 0;
    deck.path_changed = false;
    deck.last_out = {0.0f, 0.0f};
    deck.declick = {0.0f, 0.0f};
    deck.head = -1.0;
    deck.last_target = -1.0;
    deck.xfade_left = 0;
    deck.preview_count = -1;
}

void choose_path(Deck& deck, std::uint8_t path) noexcept {
    if (deck.path != 0 && deck.path != path) { deck.path_changed = true; }
    deck.path = path;
}

}  // namespace

void render(Deck& deck, const Record* record, double t0, double engine_rate, dsp::Stereo& out,
            DeckEvents& events) noexcept {
    const std::size_t n = out.frames();
    const bool physics = deck.jog || deck.settling;
    if (record == nullptr || (!deck.playing && !physics)) {
        out.clear();
        reset_rendering(deck);
        return;
    }
    if (physics) {
        // The platter moves the deck: rendered with the platter physics.
        out.clear();
        return;
    }
    if (reach_end(deck, *record, t0, events)) {
        render_silence(deck, out.left.data(), out.right.data(), n);
        return;
    }
    choose_path(deck, 3);
    render_direct(deck, *record, t0, engine_rate, out.left.data(), out.right.data(), n);
}

}  // namespace auralith::deck
