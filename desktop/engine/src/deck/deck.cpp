#include "deck/deck.h"

#include <algorithm>
#include <cmath>

namespace auralith::deck {

namespace {

// To nearest, halves away from zero, as the stretcher's int arguments want.
int round_int(double x) noexcept { return static_cast<int>(std::lround(x)); }

// 120 ms blocks, 30 ms interval, computation split: the vocoder runs behind the blocks and the
// output latency includes the interval.
stretch::Config stretcher_config(double sr, stretch::VocoderThread vocoder_thread) noexcept {
    return stretch::Config{.channels = 2,
                           .block_frames = round_int(0.12 * sr),
                           .interval_frames = round_int(0.03 * sr),
                           .split = true,
                           .vocoder_thread = vocoder_thread};
}

// The stretcher's tonality limit, 8 kHz as a share of the rate (checked, not used, by this
// vocoder).
float tonality_limit(double sr) noexcept { return static_cast<float>(8000.0 / sr); }

}  // namespace

Deck make_deck(double engine_rate, stretch::VocoderThread vocoder_thread) {
    Deck deck;
    const double sr = engine_rate;

    deck.stretcher = std::make_unique<stretch::Stretcher>();
    stretch::Stretcher& s = *deck.stretcher;
    if (s.configure(stretcher_config(sr, vocoder_thread)) == stretch::Error::none) {
        (void)s.reset();
        (void)s.set_transpose_semitones(0.0f, tonality_limit(sr));
    }
    deck.stretch_rate = sr;
    // A stretcher that could not be configured for this rate has no latency; the deck then keeps
    // empty seek planes and the studio has nothing to seek.
    deck.input_latency = s.input_latency();
    deck.output_latency = s.output_latency();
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

StretcherBox make_stretcher(double engine_rate, std::int32_t semis, stretch::VocoderThread vocoder_thread) {
    const double sr = engine_rate;
    if (!(sr > 0.0) || !std::isfinite(sr)) { return {}; }
    auto box = std::make_unique<stretch::Stretcher>();
    if (box->configure(stretcher_config(sr, vocoder_thread)) != stretch::Error::none ||
        box->set_transpose_semitones(static_cast<float>(semis), tonality_limit(sr)) != stretch::Error::none ||
        box->reset() != stretch::Error::none) {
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
