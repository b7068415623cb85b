// Cost of one deck's 128-frame quantum on each rendering path: direct, the key-lock splicer,
// the studio (phase vocoder) path and the jog key-lock grains, on a 30 s record of music-like
// material.
//
//   ./build/release/bench/keylock_bench --benchmark_min_time=2
//
// Time is per quantum (128 frames at 48 kHz, 2.67 ms of audio).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

#include "deck/deck.h"
#include "deck/render.h"
#include "deck/test_records.h"
#include "dsp/dsp.h"
#include "testsupport/signals.h"

namespace {

using namespace auralith;

constexpr double rate = 48000.0;

// Chords and a kick every half second over a little noise: transients for the onset check and
// tones for the correlation search.
deck::RecordBox music(double seconds) {
    const auto frames = static_cast<std::uint64_t>(seconds * rate);
    const testsupport::Stereo hiss = testsupport::stereo_noise(frames, 7, 0.02);
    return deck::testing::whole_record_box(frames, rate, [&](std::uint64_t i, float& left, float& right) {
        const double t = double(i) / rate;
        const double beat = std::fmod(t, 0.5);
        const double kick = std::exp(-beat * 30.0) * std::sin(2.0 * std::numbers::pi * 55.0 * beat);
        const double chord = 0.15 * (std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                                     std::sin(2.0 * std::numbers::pi * 277.2 * t) +
                                     std::sin(2.0 * std::numbers::pi * 329.6 * t));
        left = static_cast<float>(0.5 * kick + chord) + hiss.left[i];
        right = static_cast<float>(0.5 * kick + 0.9 * chord) + hiss.right[i];
    });
}

enum class Path { direct, splicer, studio, grains };

void render_path(benchmark::State& state, Path path) {
    deck::Deck deck = deck::make_deck(rate);
    const deck::RecordBox record = music(30.0);
    deck::DeckEvents events;
    dsp::Stereo out(deck::quantum_frames);
    deck.playing = true;
    deck.rate = path == Path::direct ? 1.0 : 1.05;
    deck.rate_since = -10.0;
    deck.mt = path != Path::direct;
    deck.studio_allowed = path == Path::studio;
    if (path == Path::grains) {
        // Held by the platter in bend mode: the jog key-lock grains.
        deck.rate = 1.0;
        deck.jog = true;
        deck.held_pos = 1.0;
        deck.omega = 1.0;
        deck.hand = 0.0;
    }
    std::uint64_t frame = 0;
    auto block = [&] {
        const double t0 = double(frame) / rate;
        deck::render(deck, record.get(), t0, rate, out, events);
        events.clear();
        frame += deck::quantum_frames;
        // Near the end, start over from 1 s as a transport command would.
        if (deck.jog && deck.held_pos > 25.0) { deck.held_pos = 1.0; }
        if (deck.anchor_pos + (t0 - deck.anchor_time) * deck.rate > 25.0) {
            deck.anchor_pos = 1.0;
            deck.anchor_time = double(frame) / rate;
            deck.jump = true;
        }
    };
    // Long enough for the studio to switch on and its weight to reach 1.
    for (int i = 0; i < 600; ++i) { block(); }
    if (path == Path::studio && deck.w < 1.0) { state.SkipWithError("the studio did not switch on"); }
    for (auto _ : state) {
        block();
        benchmark::DoNotOptimize(out.left.data());
    }
}

void BM_direct(benchmark::State& state) { render_path(state, Path::direct); }
void BM_splicer(benchmark::State& state) { render_path(state, Path::splicer); }
void BM_studio(benchmark::State& state) { render_path(state, Path::studio); }
void BM_grains(benchmark::State& state) { render_path(state, Path::grains); }

BENCHMARK(BM_direct)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_splicer)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_studio)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_grains)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
