// Real-time factor of every unit of the single-processor mode, at its starting knobs and at a
// busy setting: seconds of 48 kHz stereo audio rendered per second of wall time (the
// "x_realtime" counter), in the 128-frame blocks the engine uses.
//
//   build/release/bench/processor_bench

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "processor/processor_units.h"
#include "testsupport/signals.h"

namespace {

using auralith::main::Block;
using auralith::main::ProcessorKind;
using auralith::main::ReportSink;
using auralith::main::Rig;

// Sample rate for the rig and for converting the rendered frame count into each block's time
// stamp.
constexpr double rate = 48000.0;
constexpr std::size_t block = 128;
// The input loops every 48000 frames. That is exactly 375 blocks of 128, so the read position
// wraps back to 0 and a block never straddles the end.
constexpr std::size_t frames = 48000;  // one second of input, looped

// A sink that only counts reports, so handling reports adds just an increment to the timed work.
class DropReports final : public ReportSink {
public:
    void report(const auralith::graph::MixReport&) noexcept override { ++count; }
    std::size_t count = 0;
};

struct Setting {
    std::string_view processor;
    std::string_view label;
    std::vector<std::pair<std::string_view, double>> knobs;
};

// The function-local static is built once. The registered lambdas keep references to its elements,
// which stay valid for the whole run.
const std::vector<Setting>& settings() {
    static const std::vector<Setting> all = {
        {"channel-strip", "defaults", {}},
        {"channel-strip", "busy", {{"model", 1}, {"comp", 0.7}, {"eqHi", 0.8}, {"eqLo", 0.2}, {"eqMidLo", 0.3},
                                   {"filterMode", 1}, {"filterFreq", 0.3}, {"filterRes", 0.5}, {"crunch", 0.6},
                                   {"fader", 0.8}, {"pFreq", 0.4}}},
        {"send-fx", "defaults", {}},
        {"send-fx", "busy", {{"type", 1}, {"size", 0.8}, {"time", 0.7}}},
        {"beat-fx", "defaults", {}},
        {"beat-fx", "busy", {{"on", 1}, {"fx", 3}, {"depth", 0.8}}},
        {"linetime", "defaults", {}},
        {"linetime", "busy", {{"type", 0}, {"mix", 0.5}, {"repeats", 0.7}, {"grit", 0.5}}},
        {"skybig", "defaults", {}},
        {"skybig", "busy", {{"type", 0}, {"mix", 0.5}, {"decay", 0.9}}},
        {"master-iso", "defaults", {}},
        {"master-iso", "busy crossover", {{"on", 1}, {"model", 4}, {"lo", 0.2}, {"mid", 0.7}, {"hi", 0.9}}},
        {"master-iso", "busy split, equaliser, filter",
         {{"on", 1}, {"model", 3}, {"lo", 0.3}, {"hi", 0.8}, {"eqOn", 1}, {"eqLf", 0.7}, {"eqMf", 0.3}, {"eqHf", 0.9},
          {"filterMode", 1}, {"filter", 0.3}, {"filterRes", 0.4}}},
        {"master-limiter", "defaults", {}},
        {"master-limiter", "busy clipper", {{"model", 1}}},
        {"master-limiter", "busy simple law", {{"model", 1}, {"law", 1}}},
    };
    return all;
}

void run_setting(benchmark::State& state, const Setting& setting) {
    const ProcessorKind* kind = auralith::main::find_processor(setting.processor);
    auto rig = std::make_unique<Rig>(rate);
    for (const auto& [name, value] : setting.knobs) {
        // A knob name this processor lacks gives null and is skipped. Values pass through float
        // first, so 0.7 is stored as 0.699999988…, the nearest float value.
        if (double* slot = kind->knob(*rig, name)) { *slot = static_cast<double>(static_cast<float>(value)); }
    }
    rig->set_grid({2.0, 0.0, 0.0});
    // Loud noise with slow swells, so the limiter and the dynamics have work to do.
    testsupport::Stereo noise = testsupport::stereo_noise(frames, 42);
    std::vector<float>& left = noise.left;
    std::vector<float>& right = noise.right;
    for (std::size_t i = 0; i < frames; ++i) {
        // Integer division gives a gain that alternates every 4800 frames (0.1 s). Frames 0–4799
        // are scaled by 0.3 and frames 4800–9599 by 2.0, so one looped second holds ten segments.
        const float swell = 0.3f + 1.7f * static_cast<float>((i / 4800) % 2);
        left[i] *= swell;
        right[i] *= swell;
    }
    // Output and pre buffers are allocated once and overwritten by every block.
    std::vector<float> out_l(block), out_r(block), pre_l(block), pre_r(block);
    DropReports reports;
    std::size_t pos = 0;
    std::size_t rendered = 0;
    for (auto _ : state) {
        // The time stamp keeps growing while the input loops. After 375 iterations, pos is back at
        // 0 but the block starts at 48000/48000 = 1.0 s.
        const Block b{left.data() + pos, right.data() + pos, out_l.data(), out_r.data(), pre_l.data(), pre_r.data(),
                      block, static_cast<double>(rendered) / rate};
        kind->run(*rig, b, reports);
        benchmark::DoNotOptimize(out_l.data());
        benchmark::DoNotOptimize(pre_l.data());
        pos = (pos + block) % frames;
        rendered += block;
    }
    // Counts seconds of audio rendered, which kIsRate divides by elapsed time. For example, 375000
    // iterations taking 2 s gives 1000 s / 2 s = 500.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block / rate, benchmark::Counter::kIsRate);
}

// Runs during static initialisation, before BENCHMARK_MAIN, registering one benchmark per setting
// named "processor/label".
const bool registered = [] {
    for (const Setting& s : settings()) {
        benchmark::RegisterBenchmark((std::string(s.processor) + "/" + std::string(s.label)).c_str(),
                                     [&s](benchmark::State& state) { run_setting(state, s); });
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
