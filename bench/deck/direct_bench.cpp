// Cost of one deck quantum on the direct path: 128 stereo frames read from a record with
// Catmull-Rom interpolation, at the engine's rate and across rates, at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "deck/deck.h"
#include "deck/render.h"
#include "deck/test_records.h"
#include "dsp/dsp.h"

namespace {

using namespace auralith;

void BM_DirectQuantum(benchmark::State& state) {
    const double sr = 48000.0;
    const double record_rate = static_cast<double>(state.range(0));
    const double rate = static_cast<double>(state.range(1)) / 1000.0;
    // Sixty seconds of source, looped over its whole length so the deck never ends.
    const auto frames = static_cast<std::uint64_t>(60.0 * record_rate);
    const deck::Record record =
        deck::testing::whole_record(frames, record_rate, [](std::uint64_t i, float& left, float& right) {
            left = static_cast<float>(0.4 * std::sin(0.0654 * static_cast<double>(i)));
            right = static_cast<float>(0.4 * std::sin(0.0611 * static_cast<double>(i)));
        });
    deck::Deck deck = deck::make_deck(sr);
    deck.playing = true;
    deck.rate = rate;
    deck.looping = true;
    deck.loop_start = 0.0;
    deck.loop_end = 60.0;
    dsp::Stereo out(deck::quantum_frames);
    deck::DeckEvents events;
    std::uint64_t frame = 0;
    for (auto _ : state) {
        deck::render(deck, &record, static_cast<double>(frame) / sr, sr, out, events);
        benchmark::DoNotOptimize(out.left.data());
        benchmark::DoNotOptimize(out.right.data());
        events.clear();
        frame += deck::quantum_frames;
    }
    state.counters["rt_factor"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * deck::quantum_frames / sr,
        benchmark::Counter::kIsRate);
}

}  // namespace

// Record rate, deck rate x 1000: matching rates at speed 1, a 44.1 kHz record, a pitched deck,
// and reverse.
BENCHMARK(BM_DirectQuantum)
    ->Args({48000, 1000})
    ->Args({44100, 1000})
    ->Args({44100, 1060})
    ->Args({48000, -1000})
    ->Unit(benchmark::kNanosecond);
BENCHMARK_MAIN();
