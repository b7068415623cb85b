// Cost of one 128-frame stereo block of the pedal host (no machine, a silent stand-in, and a
// crossfade between two machines running all the time), of the shared blocks the machines run
// per sample (the plate tank and the stereo pitch shifter) and of each reverb machine, at 48 kHz.
// Run: build/release/bench/pedals_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "params/params.h"
#include "pedals/core/pitch_shifter.h"
#include "pedals/core/tank.h"
#include "pedals/pedal.h"
#include "testsupport/signals.h"

namespace {

using auralith::pedals::Pedal;

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;

// Half-scale noise on both channels.
testsupport::Stereo input() {
    return testsupport::stereo_noise(block, 7, 0.5);
}

// Runs the pedal one block per iteration; `before` may change the knobs before each block.
template <typename Before>
void run_blocks(benchmark::State& state, Pedal& pedal, auralith::params::PedalKnobs& knobs, Before before) {
    const testsupport::Stereo in = input();
    std::vector<float> out_l(block);
    std::vector<float> out_r(block);
    double now = 0.0;
    auralith::pedals::PedalReport report{auralith::pedals::PedalReport::Guard{}};
    for (auto _ : state) {
        before();
        pedal.process(in.left.data(), in.right.data(), out_l.data(), out_r.data(), block, knobs, now);
        while (pedal.pop_report(report)) {
        }
        benchmark::DoNotOptimize(out_l.data());
        now += static_cast<double>(block) / rate;
    }
}

// 0: type -1 (no machine); 1: type 2 (a stand-in), engaged, mix 0.5; 2: the type alternates
// between 2 and 3 every block, so a crossfade always runs.
void pedal_host_block(benchmark::State& state) {
    Pedal pedal(true, rate);
    auralith::params::PedalKnobs knobs = auralith::params::PedalKnobs::starting(true);
    knobs.mix = 0.5;
    const int mode = static_cast<int>(state.range(0));
    knobs.type = mode == 0 ? -1.0 : 2.0;
    run_blocks(state, pedal, knobs, [&] {
        if (mode == 2) knobs.type = knobs.type == 2.0 ? 3.0 : 2.0;
    });
    static const char* const names[] = {"no machine", "stand-in", "crossfading"};
    state.SetLabel(names[mode]);
}
BENCHMARK(pedal_host_block)->DenseRange(0, 2);

// The tank at a 2 s decay with both loop allpasses modulated and the predelay swept.
void tank_block(benchmark::State& state) {
    auralith::pedals::core::Tank tank(rate);
    tank.set_damping(6000.0);
    tank.set_low_cut(0.5);
    tank.refresh_decay();
    tank.set_predelay(2400.0);
    const testsupport::Stereo in = input();
    double phase = 0.0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < block; ++i) {
            phase += 1e-4;
            const double m = 8.0 * std::sin(phase);
            tank.tick(in.left[i], in.right[i], m, -m, 4.0 + m);
        }
        benchmark::DoNotOptimize(tank.out_l);
    }
}
BENCHMARK(tank_block);

// One stereo shifter a fifth up, with the window gliding.
void pitch_shifter_block(benchmark::State& state) {
    auralith::pedals::core::PitchShifter shifter(0.12, rate);
    shifter.ratio = 1.5;
    shifter.window = 2880.0;
    shifter.step = (1.0 - shifter.ratio) / shifter.window;
    const testsupport::Stereo in = input();
    double sum = 0.0;
    for (auto _ : state) {
        shifter.window_target = shifter.window_target == 2880.0 ? 3600.0 : 2880.0;
        for (std::size_t i = 0; i < block; ++i) {
            shifter.tick(in.left[i], in.right[i]);
            sum += shifter.out_l + shifter.out_r;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(pitch_shifter_block);

// One 128-frame block of the reverb pedal running reverb machine `type` (0..11) at its starting
// record, wet only; and (range 12) a block during a switch: the type alternates between
// Nonlinear and Bloom (the two dearest) every block, so both run under the crossfade all the time.
void reverb_machine_block(benchmark::State& state) {
    Pedal pedal(false, rate);
    auralith::params::PedalKnobs knobs = auralith::params::PedalKnobs::starting(false);
    const auto type = static_cast<int>(state.range(0));
    const bool switching = type == 12;
    knobs.type = switching ? 10.0 : static_cast<double>(type);
    run_blocks(state, pedal, knobs, [&] {
        if (switching) knobs.type = knobs.type == 10.0 ? 5.0 : 10.0;
    });
    static const char* const names[] = {"Room",   "Hall",    "Plate",   "Spring",    "RSwell",
                                        "Bloom",  "Cloud",   "Chorale", "Shimmer",   "Magneto",
                                        "Nonlinear", "Reflections", "switching Nonlinear/Bloom"};
    state.SetLabel(names[type]);
}
BENCHMARK(reverb_machine_block)->DenseRange(0, 12);

}  // namespace

BENCHMARK_MAIN();
