// Cost of one 128-frame stereo block of each delay machine alone at 48 kHz, at the machine's
// defaults and busy (feedback, modulation, filter, grit, every d-knob half way so diffusion and
// low cut are on, and the delay time changing every block so a crossfade or glide always runs),
// and the cost of a reset (the block a machine switch starts with: the lines are cleared).
// Run: build/release/bench/delay_machines_bench
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <memory>
#include <vector>

#include "pedals/core/machine.h"
#include "pedals/core/tables.h"
#include "pedals/delay/machines.h"
#include "testsupport/signals.h"

namespace {

using auralith::pedals::core::MachineParams;

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;
const char* const names[] = {"DTape", "DBucket", "Digital", "Dual", "Pattern", "Reverse",
                             "Ice",   "Duck",    "Swell",   "Trem", "Filter",  "LoFi"};

MachineParams params(std::size_t type, bool busy) {
    MachineParams p;
    for (std::size_t i = 0; i < 8; ++i) {
        p.d[i] = static_cast<float>(busy ? 0.5 : auralith::pedals::core::delay_defaults[type][i]);
    }
    p.time = 12000.0;
    p.repeats = busy ? 0.6 : 0.35;
    p.filter = busy ? 0.4 : 0.0;
    p.grit = busy ? 0.3 : 0.0;
    p.speed = busy ? 0.5 : 0.3;
    p.depth = busy ? 0.5 : 0.2;
    p.mix = 1.0;
    return p;
}

// range(0): type; range(1): 0 defaults, 1 busy.
void delay_machine_block(benchmark::State& state) {
    const auto type = static_cast<std::size_t>(state.range(0));
    const bool busy = state.range(1) != 0;
    const auto machine = auralith::pedals::delay::make_machine(type, rate);
    MachineParams p = params(type, busy);
    const testsupport::Stereo in = testsupport::stereo_noise(block, 7, 0.5);
    std::vector<float> out_l(block), out_r(block);
    machine->reset(p);
    bool flip = false;
    for (auto _ : state) {
        if (busy) {
            flip = !flip;
            p.time = flip ? 12000.0 : 11000.0;
        }
        machine->apply_knobs(p);
        machine->process(in.left.data(), in.right.data(), out_l.data(), out_r.data(), block);
        benchmark::DoNotOptimize(out_l.data());
    }
    state.SetLabel(std::string(names[type]) + (busy ? " busy" : " defaults"));
}
BENCHMARK(delay_machine_block)->ArgsProduct({benchmark::CreateDenseRange(0, 11, 1), {0, 1}});

// reset alone: clears the lines (3 s stereo; Reverse 5.2 s; Dual four lines).
void delay_machine_reset(benchmark::State& state) {
    const auto type = static_cast<std::size_t>(state.range(0));
    const auto machine = auralith::pedals::delay::make_machine(type, rate);
    const MachineParams p = params(type, false);
    for (auto _ : state) {
        machine->reset(p);
        benchmark::ClobberMemory();
    }
    state.SetLabel(names[type]);
}
BENCHMARK(delay_machine_reset)->DenseRange(0, 11);

}  // namespace

BENCHMARK_MAIN();
