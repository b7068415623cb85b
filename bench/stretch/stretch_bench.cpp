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
    // Ten seconds of source; the window is copied out of it (the deck's own reading of its record
    // is not part of the stretcher's cost).
    const int length = 480000;
    std::vector<float> src_l(length), src_r(length);
    for (int i = 0; i < length; ++i) {
        src_l[i] = static_cast<float>(0.4 * std::sin(0.0654 * i) + 0.1 * std::sin(0.71 * i));
        src_r[i] = static_cast<float>(0.4 * std::sin(0.0611 * i));
    }
    std::vector<float> out_l(128), out_r(128);
    float* outs[2] = {out_l.data(), out_r.data()};
    double pos = window;
    for (auto _ : state) {
        if (pos + window * (speed + 1.0) + 256 >= length) pos = window;  // a jump, as a loop would make
        const int end = static_cast<int>(pos + window * speed);
        const float* planes[2] = {src_l.data() + end - window, src_r.data() + end - window};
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
