#include "deck/deck.h"

#include <algorithm>
#include <cmath>

namespace auralith::deck {

namespace {

// To nearest, halves away from zero, as the stretcher's int arguments want.
int round_int(double x) noexcept { return static_cast<int>(std::lround(x)); }

}  // namespace

Deck make_deck(double engine_rate) {
    Deck deck;
    const double sr = engine_rate;

    deck.stretcher = StretcherBox(ss_new());
    SsStretcher* h = deck.stretcher.get();
    // 120 ms blocks, 30 ms interval, computation split: the vocoder runs behind the blocks (on a
    // worker in live mode) and the output latency includes the interval.
    if (ss_configure(h, 2, round_int(0.12 * sr), round_int(0.03 * sr), 1) == SS_OK) {
        (void)ss_reset(h);
        (void)ss_set_transpose_semitones(h, 0.0f, static_cast<float>(8000.0 / sr));
    }
    deck.stretch_rate = sr;
    // A stretcher that could not be configured for this rate reports an error in place of a
    // latency; the deck then keeps empty seek planes and the studio has nothing to seek.
    deck.input_latency = std::max(ss_input_latency(h), 0);
    deck.output_latency = std::max(ss_output_latency(h), 0);
    deck.latency_sum = deck.input_latency + deck.output_latency;
    deck.transpose_given = 0;

    const auto seek = static_cast<std::size_t>(deck.latency_sum);
    for (std::size_t c = 0; c < 2; ++c) {
        deck.studio_planes[c].assign(quantum_frames, 0.0f);
        deck.seek_planes[c].assign(seek, 0.0f);
        deck.work_out[c].assign(work_frames, 0.0f);
    }
    deck.work_zero.assign(work_frames, 0.0f);

    deck.declick_coef = std::exp(-1.0 / (0.0015 * sr));
    deck.jog_window = std::llround(0.015 * sr);
    deck.grains.prepare(sr);
    deck.preview_interval = std::max<std::int64_t>(std::llround(0.1736 * sr), 1);
    return deck;
}

StretcherBox make_stretcher(double engine_rate, std::int32_t semis) {
    const double sr = engine_rate;
    if (!(sr > 0.0) || !std::isfinite(sr)) { return {}; }
    StretcherBox box(ss_new());
    SsStretcher* h = box.get();
    if (ss_configure(h, 2, round_int(0.12 * sr), round_int(0.03 * sr), 1) != SS_OK ||
        ss_set_transpose_semitones(h, static_cast<float>(semis), static_cast<float>(8000.0 / sr)) != SS_OK ||
        ss_reset(h) != SS_OK) {
        return {};
    }
    return box;
}

double duration(const Record* record) noexcept {
    if (record == nullptr || !(record->rate > 0.0) || !std::isfinite(record->rate)) {
        return 0.0;
    }
    return static_cast<double>(record->frames) / record->rate;
}

}  // namespace auralith::deck
