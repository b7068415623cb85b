// The cue device's fill: one 256-frame stereo buffer at 44.1 kHz from engine frames at 48 kHz,
// locked and tracking, and the same during a crossfade (two reads per frame).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "cuedev/fill.h"

using namespace auralith;

namespace {

constexpr double engine_rate = 48000.0;
constexpr double device_rate = 44100.0;
constexpr std::uint64_t engine_block = 256;
constexpr std::size_t device_frames = 256;

// An engine pushing 256-frame blocks on time and a cue device asking for 256 frames, both on a
// simulated clock, so every fill finds a fresh snapshot and history.
struct Rig {
    Rig() {
        auto ends = pipe::make_sample_ring(cue::cue_ring_samples);
        writer = std::make_unique<cue::Writer>(engine_rate, 0, std::move(ends.producer), link);
        state = std::make_unique<cuedev::RoadState>(engine_rate, device_rate, 0.0, std::move(ends.consumer), link);
        for (std::uint64_t i = 0; i < engine_block; ++i) {
            staged[2 * i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
            staged[2 * i + 1] = static_cast<float>(std::cos(0.05 * static_cast<double>(i)));
        }
        for (int i = 0; i < 2000; ++i) { step(); }
    }

    void step() {
        const double device_ns = static_cast<double>(device_frames) / device_rate * 1e9;
        const double engine_ns = static_cast<double>(engine_block) / engine_rate * 1e9;
        while (engine_t <= device_t) {
            writer->push(staged.data(), engine_block, static_cast<std::uint64_t>(engine_t), engine_ns);
            engine_t += engine_ns;
        }
        cuedev::fill(*state, out, 2, 0, scratch, device_rate, static_cast<std::uint64_t>(device_t),
                     static_cast<std::uint64_t>(device_ns));
        device_t += device_ns;
    }

    std::shared_ptr<cue::Link> link = std::make_shared<cue::Link>();
    std::unique_ptr<cue::Writer> writer;
    std::unique_ptr<cuedev::RoadState> state;
    std::vector<float> staged = std::vector<float>(2 * engine_block);
    std::vector<float> out = std::vector<float>(2 * device_frames);
    std::vector<float> scratch = std::vector<float>(cuedev::fill_scratch_samples);
    double engine_t = 1e9;
    double device_t = 1e9;
};

void BM_cue_fill_256_frames(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        rig.step();
        benchmark::DoNotOptimize(rig.out.data());
    }
    state.counters["locked"] = rig.state->locked ? 1 : 0;
}
BENCHMARK(BM_cue_fill_256_frames);

void BM_cue_fill_256_frames_crossfading(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        // Every buffer a fresh 256-frame crossfade from a position 300 frames back.
        rig.state->old = rig.state->position - 300.0;
        rig.state->crossfade = 256;
        rig.step();
        benchmark::DoNotOptimize(rig.out.data());
    }
}
BENCHMARK(BM_cue_fill_256_frames_crossfading);

}  // namespace

BENCHMARK_MAIN();
