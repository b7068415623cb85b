/*
 * Table-driven gtest checks of machine_params. The tests cover the delay time in samples, the
 * d-knob defaults and clamps, the reverb predelay and synced decay, and the pass-through of all
 * other knobs. Each table row sets only the knobs under test on a starting() record and compares
 * one result field against a worked value.
 */
#include "pedals/machine_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace auralith::pedals {
namespace {

// Sample rate for all cases; wanted ms values are turned into samples with it.
constexpr double rate = 48000.0;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Delay time in ms that read_params gives for a knob record of the delay pedal.
TEST(MachineParams, delay_time_free_tapped_and_synced) {
    struct Case {
        const char* what;
        std::int64_t type;
        double d0, src, time, tap_ms, div, bps;
        double want_ms;
    };
    // Row fields in order: name, type, d0, src, time, tap ms, div, bps, wanted ms. Worked reading:
    // "synced bps 0" uses the 500 ms fallback beat, so row 5 gives the 500 ms shown; "LoFi tap 1
    // ignored" fails tapMs > 1 and falls back to free time 0, the low end of that machine's range.
    const Case cases[] = {
        {"DTape default d0, time 0", 0, -1, 0, 0, 0, 2, 2, 60},
        {"DTape time 1", 0, -1, 0, 1, 0, 2, 2, 2500},
        {"DTape fast, time 0", 0, 0.5, 0, 0, 0, 2, 2, 30},
        {"DTape fast, time 1", 0, 0.5, 0, 1, 0, 2, 2, 1250},
        {"DTape time 0.5", 0, -1, 0, 0.5, 0, 2, 2, 60 * std::sqrt(2500.0 / 60)},
        {"DBucket default d0 1", 1, -1, 0, 0, 0, 2, 2, 80},
        {"DBucket d0 0", 1, 0, 0, 1, 0, 2, 2, 400},
        {"time beyond 1 held", 2, -1, 0, 7, 0, 2, 2, 2500},
        {"time NaN gives the minimum", 2, -1, 0, nan, 0, 2, 2, 60},
        {"LoFi tap 1 ignored", 11, -1, 1, 0, 1, 2, 2, 2},
        {"LoFi tap 5000 held", 11, -1, 1, 0, 5000, 2, 2, 2500},
        {"tap 300", 2, -1, 1, 0, 300, 2, 2, 300},
        {"tap NaN is free", 2, -1, 1, 0, nan, 2, 2, 60},
        {"tap inf held", 2, -1, 1, 0, inf, 2, 2, 2500},
        {"synced div 2", 2, -1, 2, 0, 0, 2, 2, 250},
        {"synced div 9: 1/2", 2, -1, 2, 0, 0, 9, 2, 250},
        {"synced div 6.5 rounds up to 7", 2, -1, 2, 0, 0, 6.5, 1, 2000},
        {"synced bps 0: 500 ms beat", 2, -1, 2, 0, 0, 5, 0, 500},
        {"synced bps NaN: 500 ms beat", 2, -1, 2, 0, 0, 5, nan, 500},
        {"synced src 1.5 rounds up", 2, -1, 1.5, 0, 0, 0, 2, 125},
        {"synced, held to the range", 2, -1, 2, 0, 0, 0, 100, 60},
        {"no machine: 60..2500", -1, -1, 0, 1, 0, 2, 2, 2500},
    };
    for (const Case& c : cases) {
        // A fresh delay record per row, so knobs set by an earlier row never leak into the next.
        params::PedalKnobs k = params::PedalKnobs::starting(true);
        k.d0 = c.d0;
        k.src = c.src;
        k.time = c.time;
        k.tapMs = c.tap_ms;
        k.div = c.div;
        const core::MachineParams p = machine_params(k, true, c.type, c.bps, rate);
        // p.time is in samples, so the wanted ms go through the same rate·ms/1000 conversion; 1e-9
        // samples leaves room only for rounding.
        EXPECT_NEAR(p.time, rate * c.want_ms / 1000.0, 1e-9) << c.what;
    }
}

TEST(MachineParams, d_knobs_take_defaults_clamp_and_nan) {
    struct Case {
        bool is_delay;
        std::int64_t type;
        std::size_t slot;
        double knob;
        float want;
    };
    // Row fields: family, type, slot, knob, wanted float. Negative knobs expect the machine's
    // table default, types -1 and 12 lie outside 0..11 and expect 0, NaN expects 0, and anything
    // above 1 (inf included) expects 1.
    const Case cases[] = {
        {true, 3, 0, -1, static_cast<float>(9.0 / 26.0)}, {true, 3, 4, -0.2, 1.0f}, {true, 10, 3, -1, static_cast<float>(5.0 / 11.0)},
        {true, 3, 0, 1.7, 1.0f},  {true, 3, 0, 0.25, 0.25f}, {true, 3, 0, nan, 0.0f},  {true, 3, 0, inf, 1.0f},
        {true, 3, 0, -inf, static_cast<float>(9.0 / 26.0)},  {true, -1, 1, -1, 0.0f}, {true, 12, 1, -1, 0.0f},
        {true, 0, 7, -1, 0.0f},   {false, 8, 1, -1, 0.5f},   {false, 10, 3, -1, 0.5f}, {false, 0, 0, -0.2, 0.5f},
        {false, -1, 0, -1, 0.0f}, {false, 9, 1, 2, 1.0f},
    };
    for (const Case& c : cases) {
        params::PedalKnobs k = params::PedalKnobs::starting(c.is_delay);
        // d(slot) yields a writable reference into the record, so one slot can be set by index.
        k.d(c.slot) = c.knob;
        const core::MachineParams p = machine_params(k, c.is_delay, c.type, 2.0, rate);
        // Exact equality holds because both sides are the same double narrowed to float.
        EXPECT_EQ(p.d[c.slot], c.want) << c.is_delay << " type " << c.type << " d" << c.slot << " = " << c.knob;
    }
}

TEST(MachineParams, reverb_predelay_and_synced_decay) {
    struct Case {
        const char* what;
        std::int64_t type;
        double predelay, src, div, bps, decay;
        double want_predelay_ms, want_decay;
    };
    // Worked rows: predelay 0.04·1500 = 60 ms; knob 2 gives 3000 ms because predelay is not held;
    // src 1 is treated as free by the reverb path, so knob 0.1 gives 150 ms; Magneto keeps its
    // free 150 ms predelay because its synced time goes to decay instead.
    const Case cases[] = {
        {"free 0.04", 0, 0.04, 0, 0, 2, 0.75, 60, 0.75},
        {"free beyond 1 is not held", 0, 2, 0, 0, 2, 0.75, 3000, 0.75},
        {"free NaN gives 0", 0, nan, 0, 0, 2, 0.75, 0, 0.75},
        {"decay passes unchanged", 0, 0, 0, 0, 2, 7.5, 0, 7.5},
        {"Room synced 4000 ms held to 1500", 0, 0, 2, 7, 0.5, 0.75, 1500, 0.75},
        {"synced div 9: 1/4 beat", 2, 0, 2, 9, 2, 0.75, 125, 0.75},
        {"src 1 is free for the reverb", 2, 0.1, 1, 2, 2, 0.75, 150, 0.75},
        {"Magneto synced 0.5 s", 9, 0.1, 2, 5, 2, 0.75, 150, 0.4547567414076121},
        {"Magneto synced below 0.2 s", 9, 0, 2, 0, 8, 0.75, 0, 0},
        {"Magneto synced above 1.5 s", 9, 0, 2, 7, 0.5, 0.75, 0, 1},
        {"Nonlinear synced 0.5 s", 10, 0, 2, 5, 2, 0.75, 0, std::log(10.0) / std::log(40.0)},
    };
    for (const Case& c : cases) {
        params::PedalKnobs k = params::PedalKnobs::starting(false);
        k.predelay = c.predelay;
        k.src = c.src;
        k.div = c.div;
        k.decay = c.decay;
        const core::MachineParams p = machine_params(k, false, c.type, c.bps, rate);
        EXPECT_NEAR(p.predelay, rate * c.want_predelay_ms / 1000.0, 1e-9) << c.what;
        // The tight 1e-15 bound works because the wanted decay comes from the same log-ratio
        // formula.
        EXPECT_NEAR(p.decay, c.want_decay, 1e-15) << c.what;
    }
}

// NaN, negative, huge and above-1 values all come back bit for bit, showing that only the d-knobs
// and time knobs are conditioned.
TEST(MachineParams, other_knobs_are_copied_unchanged) {
    params::PedalKnobs k = params::PedalKnobs::starting(true);
    k.repeats = 1.7;
    k.mix = -3;
    k.filter = nan;
    k.grit = 2;
    k.speed = 9;
    k.depth = -1;
    core::MachineParams p = machine_params(k, true, 2, 2.0, rate);
    EXPECT_EQ(p.repeats, 1.7);
    EXPECT_EQ(p.mix, -3);
    EXPECT_TRUE(std::isnan(p.filter));
    EXPECT_EQ(p.grit, 2);
    EXPECT_EQ(p.speed, 9);
    EXPECT_EQ(p.depth, -1);

    k = params::PedalKnobs::starting(false);
    k.tone = 3;
    k.mod = -2;
    k.param1 = 1e30;
    k.param2 = nan;
    p = machine_params(k, false, 4, 2.0, rate);
    EXPECT_EQ(p.tone, 3);
    EXPECT_EQ(p.mod, -2);
    EXPECT_EQ(p.param1, 1e30);
    EXPECT_TRUE(std::isnan(p.param2));
    // Untouched knobs carry the starting(false) values straight through.
    EXPECT_EQ(p.decay, 0.75);
    EXPECT_EQ(p.mix, 1);
}

}  // namespace
}  // namespace auralith::pedals
