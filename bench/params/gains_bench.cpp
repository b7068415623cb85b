// Evaluating the mixer's 84 gain parameters for one 128-frame block, as the mix graph does:
// one fill() per gain into a 32-bit scratch row, then the pruning that follows every block.
//
//   build/release/bench/params_bench

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>

#include "params/params.h"

namespace {

using auralith::params::Param;
using auralith::params::ParamBank;

constexpr double rate = 48000.0;
// One engine block; each gain fills a row of this many samples.
constexpr std::size_t frames = 128;

// Selects the events every gain receives before timing starts.
enum class Schedule { flat, one_set_pending, ramping, target };

void schedule(ParamBank& bank, Schedule kind) {
    std::size_t i = 0;
    // The same schedule is applied to each gain. i counts gains so that the target case can
    // alternate between them.
    for (Param& p : bank.gains()) {
        switch (kind) {
            case Schedule::flat:
                break;
            case Schedule::one_set_pending:
                p.set_value_at(0.5, 1e6);  // far ahead: every block stays on the constant path
                break;
            case Schedule::ramping:
                p.set_value_at(0.0, 0.0);
                p.linear_ramp_to(1.0, 1e6);  // in progress for the whole run
                break;
            case Schedule::target:
                // Even-numbered gains head toward 0 and odd-numbered gains toward 1, both starting
                // at time 0.
                p.set_target_at(static_cast<double>(i % 2), 0.0, 1e5);
                break;
        }
        ++i;
    }
}

void run(benchmark::State& state, Schedule kind, bool prune) {
    ParamBank bank;
    schedule(bank, kind);
    // 84 rows of 128 floats, about 42 KiB. It is static, so it stays off the stack and is reused
    // across runs.
    static std::array<std::array<float, frames>, ParamBank::gain_count> scratch;
    std::size_t block = 0;
    for (auto _ : state) {
        // Start time of the current block, advancing 128 frames per iteration. Block 3 starts at
        // 384 / 48000 = 0.008 s.
        const double t0 = static_cast<double>(block * frames) / rate;
        std::size_t g = 0;
        for (Param& p : bank.gains()) {
            // Rows are taken in the order bank.gains() yields them, one row per gain.
            p.fill(scratch[g++], t0, rate);
        }
        // Pruning runs after all fills, at the block's start time. The no-prune variant measures
        // fills alone with events kept.
        if (prune) {
            bank.prune(t0);
        }
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
        ++block;
    }
    // Items count gain evaluations. samples/s multiplies by 128 frames per evaluation.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ParamBank::gain_count));
    state.counters["samples/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * ParamBank::gain_count * frames,
        benchmark::Counter::kIsRate);
}

void BM_84_gains_no_events(benchmark::State& state) { run(state, Schedule::flat, true); }
void BM_84_gains_future_set(benchmark::State& state) { run(state, Schedule::one_set_pending, true); }
void BM_84_gains_ramping(benchmark::State& state) { run(state, Schedule::ramping, true); }
void BM_84_gains_approaching(benchmark::State& state) { run(state, Schedule::target, true); }
void BM_84_gains_ramping_no_prune(benchmark::State& state) { run(state, Schedule::ramping, false); }

BENCHMARK(BM_84_gains_no_events);
BENCHMARK(BM_84_gains_future_set);
BENCHMARK(BM_84_gains_ramping);
BENCHMARK(BM_84_gains_approaching);
BENCHMARK(BM_84_gains_ramping_no_prune);

}  // namespace

BENCHMARK_MAIN();
