// Cost of the live render callback per device buffer, beside render_block alone: what the
// callback adds (timing, tap ring, render tap, cue push, silencing) on top of the engine.
//
//   build/release/bench/live_bench

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "cue/writer.h"
#include "engine/engine.h"
#include "engine/frame.h"
#include "live/render_callback.h"
#include "render_rig.h"

using namespace auralith;

namespace {

constexpr double rate = 48000.0;

// The callback with, when `extras`, the microphone's tap on and a cue writer in its slot.
struct Rig : bench::RenderRig {
    explicit Rig(bool extras) : RenderRig(rate, extras) {
        if (extras) {
            auto link = std::make_shared<cue::Link>();
            state->engine().cue_writer =
                cue::box_writer(std::make_unique<cue::Writer>(rate, 0, std::move(cue.producer), link));
        }
    }
    // The readers keep up, as the writer threads do.
    void drain() {
        drain_taps();
        cue.consumer.discard();
    }

    rt::SampleEnds cue = rt::make_sample_ring(cue::cue_ring_samples);
};

void callback(benchmark::State& st) {
    Rig rig(st.range(1) != 0);
    std::vector<float> out(2 * static_cast<std::size_t>(st.range(0)));
    for (auto _ : st) {
        rig.state->render(out, 0);
        benchmark::DoNotOptimize(out.data());
        st.PauseTiming();
        rig.drain();
        engine::Back b;
        while (rig.reports.reader.try_pop(b)) {}
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}

void render_block_alone(benchmark::State& st) {
    auto e = engine::make_engine(rate);
    engine::Carry carry(2);
    auto commands = command::make_cmd_ring();
    auto reports = engine::make_report_ring();
    engine::PositionSnapshot snap;
    std::vector<float> out(2 * static_cast<std::size_t>(st.range(0)));
    std::uint64_t frame = 0;
    for (auto _ : st) {
        engine::render_block(*e, carry, commands.consumer, reports.writer, snap, out, 0.0, 2, frame);
        frame += static_cast<std::uint64_t>(st.range(0));
        benchmark::DoNotOptimize(out.data());
        st.PauseTiming();
        engine::Back b;
        while (reports.reader.try_pop(b)) {}
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * st.range(0));
}

}  // namespace

// Arguments: device buffer frames; 1 = with a cue writer and a running microphone.
BENCHMARK(callback)->Args({256, 0})->Args({256, 1})->Args({1024, 1});
BENCHMARK(render_block_alone)->Arg(256)->Arg(1024);

BENCHMARK_MAIN();
