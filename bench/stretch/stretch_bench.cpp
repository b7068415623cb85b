// Cost of one deck block through the stretcher: a seek with the look-ahead window and one
// 128-frame stereo output block at 48 kHz, transposed +3 semitones, at steady speed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "stretch_shim.h"

namespace {

void BM_StretchBlock(benchmark::State& state) {
    const double speed = static_cast<double>(state.range(0)) / 100.0;
    SsStretcher* h = ss_new();
    ss_configure(h, 2, 5760, 1440, 1);
    ss_reset(h);
    ss_set_transpose_semitones(h, 3.0f, 8000.0f / 48000.0f);
    const int window = ss_input_latency(h) + ss_output_latency(h);
    std::vector<float> left(window), right(window), out_l(128), out_r(128);
    float* planes[2] = {left.data(), right.data()};
    float* outs[2] = {out_l.data(), out_r.data()};
    double pos = 0.0;
    for (auto _ : state) {
        const double s = pos + window * speed;
        for (int j = 0; j < window; ++j) {
            const double p = s - (window - j);
            left[j] = static_cast<float>(0.4 * std::sin(0.0654 * p) + 0.1 * std::sin(0.71 * p));
            right[j] = static_cast<float>(0.4 * std::sin(0.0611 * p));
        }
        ss_seek(h, planes, window, speed);
        ss_process(h, planes, 0, outs, 128);
        benchmark::DoNotOptimize(out_l.data());
        pos += 128 * speed;
    }
    ss_free(h);
}

}  // namespace

BENCHMARK(BM_StretchBlock)->Arg(100)->Arg(106)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
