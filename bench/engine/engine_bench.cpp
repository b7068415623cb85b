// The whole engine at work: 60 s rendered at 48 kHz with four decks playing through the direct
// path (no key lock) and the mixer graph at its starting values, one 128-frame quantum after
// the other, the way the render callback drives it. Reports the time per quantum and how many
// times faster than real time the engine renders.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/back.h"
#include "engine/engine.h"
#include "scene.h"
#include "platform/thread/thread.h"

namespace {

using namespace auralith;

constexpr double rate = 48000.0;
constexpr std::uint64_t channels = 2;
constexpr std::uint64_t quanta_per_run = 60 * 48000 / 128;  // 60 s

// Reports and retired objects are dropped on the spot, as a full report ring would.
void discard(void*, engine::Back&&) noexcept {}

void engine_60s(benchmark::State& state) {
    platform::thread::flush_denormals();  // as every render thread
    std::unique_ptr<engine::Engine> e = engine::make_engine(rate);
    const engine::BackSink sink(nullptr, &discard);
    // Four decks at four speeds (the direct path resamples at each), every one looping its record.
    if (!bench::set_up(*e, bench::defaults_lines(), sink)) {
        state.SkipWithError("scene lines refused");
        return;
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
