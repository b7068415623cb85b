// Cost of one 128-frame block of the plate reverb, of each colour effect type and of the colour
// bank, at 48 kHz. Run: build/release/bench/colour_bench
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "fx/color_bank.h"
#include "fx/color_fx.h"
#include "fx/plate.h"

namespace {

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;

std::array<double, block> test_block() {
    std::array<double, block> x{};
    for (std::size_t i = 0; i < block; ++i) { x[i] = 0.5 * std::sin(0.05 * static_cast<double>(i)); }
    return x;
}

void plate_block(benchmark::State& state) {
    const auto mode = static_cast<auralith::fx::PlateMode>(state.range(0));
    auralith::fx::PlateVerb plate(mode, rate);
    const auto x = test_block();
    for (auto _ : state) {
        plate.apply_knobs(0.9, 0.4, 0.7, 1.0);
        double sum = 0.0;
        for (std::size_t i = 0; i < block; ++i) {
            const auto out = plate.tick(x[i]);
            sum += out.left + out.right;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(mode == auralith::fx::PlateMode::exact ? "exact lengths" : "rounded lengths");
}
BENCHMARK(plate_block)->Arg(0)->Arg(1);

// One stereo block of one effect type: apply_knobs, then the left and the right samples.
void color_fx_block(benchmark::State& state) {
    const auto type = static_cast<std::int64_t>(state.range(0));
    auralith::fx::ColorFx fx(rate);
    const auto x = test_block();
    bool side = false;
    for (auto _ : state) {
        side = !side;  // both sides of the knob, so both designs are exercised
        fx.apply_knobs(type, true, side ? 0.2 : 0.8, 0.6);
        double sum = 0.0;
        for (int ch = 0; ch < 2; ++ch) {
            for (std::size_t i = 0; i < block; ++i) { sum += fx.tick(ch, x[i]); }
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(color_fx_block)->DenseRange(0, 5);

// The whole colour section for one stereo block, steady on one type, or switching between two
// types every block (two effects always fading).
void color_bank_block(benchmark::State& state) {
    const bool switching = state.range(0) != 0;
    auralith::fx::ColorBank bank(rate);
    const auto x = test_block();
    std::uint64_t n = 0;
    for (auto _ : state) {
        const double type = switching ? static_cast<double>(2 + (n++ % 2)) : 3.0;
        bank.apply_knobs(2, type, 1.0, 0.8, 0.5);
        double sum = 0.0;
        for (int ch = 0; ch < 2; ++ch) {
            for (std::size_t i = 0; i < block; ++i) {
                double y = x[i];
                if (bank.uses(auralith::fx::ColorPoint::after_compressor)) { y = bank.tick(auralith::fx::ColorPoint::after_compressor, ch, i, y); }
                if (bank.uses(auralith::fx::ColorPoint::after_eq)) { y = bank.tick(auralith::fx::ColorPoint::after_eq, ch, i, y); }
                if (bank.uses(auralith::fx::ColorPoint::after_fader)) { y = bank.tick(auralith::fx::ColorPoint::after_fader, ch, i, y); }
                sum += y;
            }
        }
        bank.end_block(block);
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(switching ? "switching 2<->3 every block" : "steady type 3");
}
BENCHMARK(color_bank_block)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
