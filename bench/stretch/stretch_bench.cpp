// Cost of one deck block through the stretcher: a seek with the look-ahead window and one
// 128-frame stereo output block at 48 kHz, transposed +3 semitones, at steady speed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "deck/stretch/stretch.h"
#include "dsp/quantum.h"

namespace {

using auralith::deck::stretch::Stretcher;

void BM_StretchBlock(benchmark::State& state) {
    constexpr int block = static_cast<int>(auralith::dsp::quantum_frames);
    const double speed = static_cast<double>(state.range(0)) / 100.0;
    Stretcher s;
    (void)s.configure({.channels = 2, .block_frames = 5760, .interval_frames = 1440, .split = true});
    (void)s.reset();
    (void)s.set_transpose_semitones(3.0f, 8000.0f / 48000.0f);
    const int window = s.input_latency() + s.output_latency();
    // Ten seconds of source; the window is copied out of it (the deck's own reading of its record
    // is not part of the stretcher's cost).
    const int length = 480000;
    std::vector<float> src_l(length), src_r(length);
    for (int i = 0; i < length; ++i) {
        src_l[i] = static_cast<float>(0.4 * std::sin(0.0654 * i) + 0.1 * std::sin(0.71 * i));
        src_r[i] = static_cast<float>(0.4 * std::sin(0.0611 * i));
    }
    std::vector<float> out_l(block), out_r(block);
    float* outs[2] = {out_l.data(), out_r.data()};
    double pos = window;
    for (auto _ : state) {
        if (pos + window * (speed + 1.0) + 2 * block >= length) pos = window;  // a jump, as a loop would make
        const int end = static_cast<int>(pos + window * speed);
        const float* planes[2] = {src_l.data() + end - window, src_r.data() + end - window};
        (void)s.seek(planes, window, speed);
        (void)s.process(planes, 0, outs, block);
        benchmark::DoNotOptimize(out_l.data());
        pos += block * speed;
    }
}

}  // namespace

BENCHMARK(BM_StretchBlock)->Arg(100)->Arg(106)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
