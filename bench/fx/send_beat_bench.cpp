// Cost of one 128-frame stereo block of the send effect (each type, the plate reverb included)
// and of the beat effect (each of its 17 types, engaged; the default echo off, resting or
// made to run), at 48 kHz.
// Run: build/release/bench/send_beat_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "fx/beat_fx.h"
#include "fx/send_fx.h"

namespace {

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;

struct Input {
    std::vector<float> l = std::vector<float>(block);
    std::vector<float> r = std::vector<float>(block);
    Input() {
        for (std::size_t i = 0; i < block; ++i) {
            l[i] = static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i)));
            r[i] = static_cast<float>(0.5 * std::cos(0.031 * static_cast<double>(i)));
        }
    }
};

// Send effect type 0 (short), 1 (long), 2 (gliding delay) or 3 (plate reverb).
void send_fx_block(benchmark::State& state) {
    auralith::fx::SendFx fx(rate);
    auralith::params::SendParams knobs;
    knobs.type = static_cast<double>(state.range(0));
    knobs.tone = 0.3;  // the tone filter runs as well
    const Input in;
    std::vector<float> out_l(block);
    std::vector<float> out_r(block);
    for (auto _ : state) {
        fx.process(in.l.data(), in.r.data(), out_l.data(), out_r.data(), block, knobs);
        benchmark::DoNotOptimize(out_l.data());
        benchmark::DoNotOptimize(out_r.data());
    }
    static const char* const names[] = {"short delay", "long delay", "gliding delay", "plate reverb"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(send_fx_block)->DenseRange(0, 3);

// Beat effect of one type, engaged, at 120 BPM with every band through the effect; the block
// time advances as in the mixer.
void beat_fx_block(benchmark::State& state) {
    auralith::fx::BeatFx fx(rate);
    fx.set_grid(0.0, 0.0, 2.0);
    auralith::params::BeatParams knobs;
    knobs.fx = static_cast<double>(state.range(0));
    knobs.on = 1.0;
    knobs.depth = 0.8;
    const Input in;
    std::vector<float> out_l(block);
    std::vector<float> out_r(block);
    double t = 0.0;
    for (auto _ : state) {
        fx.process(in.l.data(), in.r.data(), out_l.data(), out_r.data(), block, knobs, t);
        t += static_cast<double>(block) / rate;
        benchmark::DoNotOptimize(out_l.data());
        benchmark::DoNotOptimize(out_r.data());
    }
}
BENCHMARK(beat_fx_block)->DenseRange(0, 16);

// The default beat effect (damped echo) off with music through it, as in a fresh session: with
// the idle skip (1) the block is a copy; without it (0) the echo runs every sample.
void beat_fx_block_off(benchmark::State& state) {
    auralith::fx::BeatFx fx(rate);
    fx.set_grid(0.0, 0.0, 2.0);
    fx.set_idle_skip(state.range(0) != 0);
    const auralith::params::BeatParams knobs;
    const Input in;
    std::vector<float> out_l(block);
    std::vector<float> out_r(block);
    double t = 0.0;
    for (auto _ : state) {
        fx.process(in.l.data(), in.r.data(), out_l.data(), out_r.data(), block, knobs, t);
        t += static_cast<double>(block) / rate;
        benchmark::DoNotOptimize(out_l.data());
        benchmark::DoNotOptimize(out_r.data());
    }
    state.SetLabel(state.range(0) != 0 ? "resting" : "running");
}
BENCHMARK(beat_fx_block_off)->Arg(0)->Arg(1);

// The band split adds two biquads per channel when a band switch is off.
void beat_fx_block_band_split(benchmark::State& state) {
    auralith::fx::BeatFx fx(rate);
    auralith::params::BeatParams knobs;
    knobs.fx = static_cast<double>(state.range(0));
    knobs.on = 1.0;
    knobs.fLow = 0.0;
    const Input in;
    std::vector<float> out_l(block);
    std::vector<float> out_r(block);
    double t = 0.0;
    for (auto _ : state) {
        fx.process(in.l.data(), in.r.data(), out_l.data(), out_r.data(), block, knobs, t);
        t += static_cast<double>(block) / rate;
        benchmark::DoNotOptimize(out_l.data());
    }
}
BENCHMARK(beat_fx_block_band_split)->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
