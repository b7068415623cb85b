// Cost of one 128-frame block of the whole mix graph at 48 kHz: four playing decks into the
// device buffer, with the mixer at its defaults and with every effect and path running.
// Run: build/release/bench/graph_bench
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "graph/mixer.h"

namespace {

using auralith::graph::Mixer;
using auralith::graph::MixReport;

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;

void set_gain(Mixer& m, const std::string& node, double v) { m.params.resolve_gain(node)->assign(v, 0.0); }
void set_knob(Mixer& m, const std::string& node, const char* name, double v) {
    m.params.resolve(node, name)->assign(v, 0.0);
}

// Every strip open and coloured, every send and sub mix on, the beat effect engaged, both send
// effects running (plate reverb and delay), the isolator on and the splits in use.
void all_effects_on(Mixer& m) {
    for (int s = 0; s < 6; ++s) {
        const std::string i = std::to_string(s);
        const std::string strip = "strip" + i;
        set_knob(m, strip, "fader", 0.8);
        set_knob(m, strip, "model", static_cast<double>(s % 5));
        set_knob(m, strip, "colorType", static_cast<double>(s % 4));
        set_knob(m, strip, "color", 0.7);
        set_knob(m, strip, "comp", 0.5);
        set_knob(m, strip, "eqHi", 0.7);
        set_knob(m, strip, "filterFreq", 0.3);
        set_gain(m, "fxSend" + i, 0.5);
        set_gain(m, "sendGain" + i, 0.5);
        set_gain(m, "send2Gain" + i, 0.5);
        set_gain(m, "cue" + i, 0.5);
        set_gain(m, "sendPre" + i, 0.3);
    }
    for (const char* g : {"mcSub0", "mcSub1", "mcSubSend", "mcMainSend", "mcLtThru", "mcSbThru", "mcPhonesPre",
                          "mcSplitCue", "mcSplitMain", "mcSplitMon", "masterCue", "masterFxSend", "returnCue0",
                          "returnCue1"}) {
        set_gain(m, g, 0.3);
    }
    set_knob(m, "fx", "on", 1.0);
    set_knob(m, "fx", "fx", 0.0);
    set_knob(m, "fx", "depth", 0.8);
    set_knob(m, "sendFx", "type", 3.0);
    set_knob(m, "sendFx2", "type", 1.0);
    set_knob(m, "iso", "on", 1.0);
    set_knob(m, "iso", "lo", 0.3);
    set_knob(m, "linetime", "type", 2.0);
    set_knob(m, "skybig", "type", 2.0);
    set_knob(m, "linetime", "mix", 0.0);
    set_knob(m, "skybig", "mix", 0.0);
    m.beat.set_grid(0.0, 0.0, 2.0);
}

// Argument: 0 defaults; 1 all effects, plain sends, two-channel layout; 2 all effects, pedal
// mode, four-channel layout with voices; 3 all effects, chained pedals, four-channel layout.
void mixer_block(benchmark::State& state) {
    Mixer m(rate);
    const int mode = static_cast<int>(state.range(0));
    std::uint64_t channels = 2;
    if (mode > 0) all_effects_on(m);
    if (mode >= 2) {
        m.route.out_channels = 4;
        m.route.voices_main = true;
        m.route.voices_both = true;
        m.route.pedals = mode == 2;
        m.route.a9 = mode == 3;
        channels = 4;
    }
    std::array<auralith::dsp::Stereo, 4> decks{auralith::dsp::Stereo(block), auralith::dsp::Stereo(block),
                                               auralith::dsp::Stereo(block), auralith::dsp::Stereo(block)};
    for (std::size_t d = 0; d < auralith::dsp::deck_count; ++d) {
        for (std::size_t i = 0; i < block; ++i) {
            const double x = static_cast<double>(i) * (0.02 + 0.01 * static_cast<double>(d));
            decks[d].left[i] = static_cast<float>(0.4 * std::sin(x));
            decks[d].right[i] = static_cast<float>(0.4 * std::cos(x));
        }
    }
    for (std::size_t i = 0; i < block; ++i) m.voices_in.left[i] = m.voices_in.right[i] = 0.05f;
    std::vector<float> out(block * channels);
    double t = 0.0;
    MixReport report{MixReport::Dip{}};
    for (auto _ : state) {
        m.process(decks, out, channels, t);
        while (m.pop_report(report)) {
        }
        benchmark::DoNotOptimize(out.data());
        t += static_cast<double>(block) / rate;
    }
    static const char* const names[] = {"defaults", "all effects, plain sends, 2 ch",
                                        "all effects, pedal mode, 4 ch", "all effects, chained pedals, 4 ch"};
    state.SetLabel(names[mode]);
}
BENCHMARK(mixer_block)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
