// The whole engine at work: 60 s rendered at 48 kHz with four decks playing through the direct
// path (no key lock) and the mixer graph at its starting values, one 128-frame quantum after
// the other, the way the render callback drives it. Reports the time per quantum and how many
// times faster than real time the engine renders.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "deck/record.h"
#include "engine/back.h"
#include "engine/engine.h"
#include "pipe/cmd.h"
#include "thread/thread.h"

namespace {

using namespace auralith;

constexpr double rate = 48000.0;
constexpr std::uint64_t channels = 2;
constexpr std::uint64_t quanta_per_run = 60 * 48000 / 128;  // 60 s

// Reports and retired objects are dropped on the spot, as a full report ring would.
void discard(void*, engine::Back&&) noexcept {}

// Ten seconds of two planes: a few partials and a little noise, different per deck.
deck::RecordBox make_record(std::uint64_t id) {
    auto record = std::make_unique<deck::Record>();
    const std::size_t frames = 10 * 48000;
    record->planes.assign(2, deck::Plane(frames));
    std::uint32_t noise = 12345u * static_cast<std::uint32_t>(id);
    for (std::size_t k = 0; k < frames; ++k) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(k) / 44100.0;
        const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.05;
        record->planes[0][k] = static_cast<float>(0.3 * std::sin(2 * M_PI * 110.0 * id * t) + n);
        record->planes[1][k] = static_cast<float>(0.3 * std::sin(2 * M_PI * 165.0 * id * t) - n);
    }
    record->filled.push_back({0, frames});
    record->id = id;
    record->frames = frames;
    record->rate = 44100.0;
    return record;
}

void engine_60s(benchmark::State& state) {
    platform::thread::flush_denormals();  // as every render thread
    std::unique_ptr<engine::Engine> e = engine::make_engine(rate);
    const engine::BackSink sink(nullptr, &discard);
    // Four decks at four speeds (the direct path resamples at each), every one looping its record.
    const double speeds[4] = {1.0, 1.03, 0.97, 1.5};
    for (std::uint64_t d = 0; d < 4; ++d) {
        engine::command(*e, pipe::Cmd{pipe::Cmd::Install{d, make_record(d + 1)}}, sink, 0.0);
        engine::command(*e, pipe::Cmd{pipe::Cmd::Deck{d, deck::DeckOp{deck::DeckOp::Loop{true, 0.0, 9.5, std::nullopt}}}},
                        sink, 0.0);
        engine::command(*e,
                        pipe::Cmd{pipe::Cmd::Deck{d, deck::DeckOp{deck::DeckOp::Transport{0.0, speeds[d], true, 0.0, false,
                                                                                          false, false, false}}}},
                        sink, 0.0);
    }
    std::vector<float> out(128 * channels);
    std::uint64_t frame = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t q = 0; q < quanta_per_run; ++q) {
            engine::quantum(*e, out, channels, frame, sink, static_cast<double>(frame) / rate * 1000.0);
            frame += 128;
        }
        benchmark::DoNotOptimize(out.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double quanta = static_cast<double>(quanta_per_run) * static_cast<double>(state.iterations());
    state.counters["ns_per_quantum"] = seconds * 1e9 / quanta;
    state.counters["x_realtime"] = quanta * 128.0 / rate / seconds;
}

}  // namespace

BENCHMARK(engine_60s)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_MAIN();
