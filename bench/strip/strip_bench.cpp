// Cost of one channel strip per 128-frame block (stereo, with the pre output), in each mixer
// model, with settings that run the model's whole chain.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "strip/strip.h"

namespace {

using auralith::params::StripParams;
using auralith::strip::ChannelStrip;
using auralith::strip::StereoIn;
using auralith::strip::StereoOut;

constexpr double rate = 48000.0;
constexpr std::size_t frames = 128;

// Every model shares the fader, compressor and four EQ settings; the switch then adds each model's
// own stages. Any model above 3 takes the default case.
StripParams knobs_for(int model) {
    StripParams p;
    p.model = model;
    p.fader = 0.8;
    p.comp = 0.4;
    p.eqLo = 0.6;
    p.eqMidLo = 0.4;
    p.eqMidHi = 0.7;
    p.eqHi = 0.3;
    switch (model) {
    case 0:
        p.filterMode = 1;
        p.filterFreq = 0.6;
        break;
    case 1:
        p.filterMode = 1;
        p.crunch = 0.5;
        p.pFreq = 0.4;
        break;
    case 2:
        p.eqIso = 1.0;
        break;
    case 3:
        p.drive = 0.5;
        p.lpf = 0.7;
        p.hpf = 0.2;
        p.sculptGain = 0.7;
        p.filterMode = 1;
        p.mfOn = 1.0;
        p.mfLpf = 0.8;
        p.mfHpf = 0.1;
        break;
    default:
        p.fOn = 1.0;
        p.fType = 0.5;
        p.filterFreq = 0.3;
        break;
    }
    return p;
}

void strip_block(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    ChannelStrip strip(rate);
    // Inputs l and r, post outputs ol and orr, and pre outputs pl and pr, each one block long.
    std::vector<float> l(frames), r(frames), ol(frames), orr(frames), pl(frames), pr(frames);
    // Different sine frequencies and levels per channel, so the two channels carry distinct
    // signals.
    for (std::size_t i = 0; i < frames; ++i) {
        l[i] = static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i)));
        r[i] = static_cast<float>(0.4 * std::sin(0.031 * static_cast<double>(i)));
    }
    const StereoIn in{l, r};
    const StereoOut post{ol, orr}, pre{pl, pr};
    const StripParams p = knobs_for(model);
    // Sixty-four untimed blocks (8192 frames) of the same input run first, so timing starts from a
    // strip that has already processed audio.
    for (int i = 0; i < 64; ++i) {
        (void)strip.process(&in, post, &pre, p);
    }
    for (auto _ : state) {
        // The returned value and the post output are both kept alive so the work is not discarded.
        auto m = strip.process(&in, post, &pre, p);
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(ol.data());
    }
    state.SetLabel("model " + std::to_string(model));
}

// Models 0 through 4, five runs, with model 4 taking the default branch of knobs_for.
BENCHMARK(strip_block)->DenseRange(0, 4)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
