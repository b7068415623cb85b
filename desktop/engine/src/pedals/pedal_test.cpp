#include "pedals/pedal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "testsupport/alloc_guard.h"

namespace auralith::pedals {
namespace {

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;
const double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double pi = 3.141592653589793;

// What a fake machine does and saw; shared with the test after the pedal takes the machine.
struct Probe {
    double value = 0.0;  // rendered on both channels
    int prepares = 0;
    int renders = 0;
    int resets = 0;
    double reset_time = -1.0;
    float last_in = -7.0f;
    MachineParams prepared{};  // the settings of the latest apply_knobs
};

class FakeDelay final : public core::DelayMachine {
public:
    explicit FakeDelay(Probe& probe) : p_(probe) {}
    void apply_knobs(const MachineParams& params) noexcept override {
        ++p_.prepares;
        p_.prepared = params;
    }
    void process(const float* in_l, const float*, float* out_l, float* out_r, std::size_t n) noexcept override {
        ++p_.renders;
        p_.last_in = n > 0 ? in_l[n - 1] : 0.0f;
        for (std::size_t i = 0; i < n; ++i) out_l[i] = out_r[i] = static_cast<float>(p_.value);
    }
    void reset(const MachineParams& params) noexcept override {
        ++p_.resets;
        p_.reset_time = params.time;
    }

private:
    Probe& p_;
};

class FakeReverb final : public core::ReverbMachine {
public:
    explicit FakeReverb(Probe& probe) : p_(probe) {}
    void apply_knobs(const MachineParams&) noexcept override { ++p_.prepares; }
    void process(const MachineParams&, const float*, const float*, float* out_l, float* out_r,
                std::size_t n) noexcept override {
        ++p_.renders;
        for (std::size_t i = 0; i < n; ++i) out_l[i] = out_r[i] = static_cast<float>(p_.value);
    }
    void reset() noexcept override { ++p_.resets; }

private:
    Probe& p_;
};

// A delay pedal whose twelve machines are fakes reporting to probes[i].
struct Rig {
    std::array<Probe, 12> probes;
    std::unique_ptr<Pedal> pedal;
    params::PedalKnobs knobs = params::PedalKnobs::starting(true);
    std::vector<float> in_l = std::vector<float>(Pedal::max_frames, 0.0f);
    std::vector<float> in_r = std::vector<float>(Pedal::max_frames, 0.0f);
    std::vector<float> out_l = std::vector<float>(Pedal::max_frames, 0.0f);
    std::vector<float> out_r = std::vector<float>(Pedal::max_frames, 0.0f);
    std::size_t frame = 0;

    explicit Rig(double sample_rate = rate) {
        Pedal::DelayMachines m;
        for (std::size_t i = 0; i < 12; ++i) m[i] = std::make_unique<FakeDelay>(probes[i]);
        pedal = std::make_unique<Pedal>(sample_rate, std::move(m));
        knobs.mix = 1.0;
    }
    void input(float v) {
        std::fill(in_l.begin(), in_l.end(), v);
        std::fill(in_r.begin(), in_r.end(), v);
    }
    // One block at the running frame; returns the reports it queued.
    std::vector<PedalReport> run(std::size_t n = block) {
        pedal->process(in_l.data(), in_r.data(), out_l.data(), out_r.data(), n, knobs,
                       static_cast<double>(frame) / pedal->sample_rate());
        frame += n;
        std::vector<PedalReport> reports;
        PedalReport r{PedalReport::Guard{}};
        while (pedal->pop_report(r)) reports.push_back(r);
        return reports;
    }
};

template <class T>
int count_of(const std::vector<PedalReport>& reports) {
    int n = 0;
    for (const PedalReport& r : reports) n += std::holds_alternative<T>(r.event) ? 1 : 0;
    return n;
}

TEST(Pedal, constants_follow_the_rate) {
    const Pedal p48(true, 48000.0);
    EXPECT_EQ(p48.fade_len(), 1440);
    EXPECT_EQ(p48.sleep_after(), 144000.0);
    EXPECT_NEAR(p48.gate_coef(), 0.0034662010296309, 1e-16);
    const Pedal p44(false, 44100.0);
    EXPECT_EQ(p44.fade_len(), 1323);
    EXPECT_EQ(p44.sleep_after(), 132300.0);
    EXPECT_NEAR(p44.gate_coef(), 0.0037721569671603, 1e-16);
    EXPECT_EQ(Pedal(true, 1.0).fade_len(), 1);
    EXPECT_EQ(p48.tempo.bps, 2.0);
}

TEST(Pedal, mix_law) {
    EXPECT_NEAR(Pedal::wet_gain(0.75), 0.5, 1e-15);
    const double cases[][2] = {{1, 1}, {2, 1}, {0, 0}, {-1, 0}, {nan, 0}, {0.5, std::pow(0.5, 2.409420839653209)}};
    for (const auto& c : cases) EXPECT_EQ(Pedal::wet_gain(c[0]), c[1]) << c[0];
}

TEST(Pedal, no_machine_gives_silence_and_no_report_then_a_type_starts_one) {
    Rig rig;
    rig.input(0.5f);
    rig.knobs.type = -1;
    rig.knobs.bypass = 2;  // no gate work without a machine
    EXPECT_TRUE(rig.run().empty());
    for (float x : rig.out_l) EXPECT_EQ(x, 0.0f);
    rig.knobs.bypass = 0;
    rig.knobs.type = 2.5;  // rounds half up to 3
    rig.knobs.mix = 0;
    EXPECT_TRUE(rig.run().empty());
    EXPECT_EQ(rig.pedal->active(), 3);
    EXPECT_EQ(rig.pedal->fading(), -1);
    EXPECT_EQ(rig.probes[3].resets, 1);
    EXPECT_EQ(rig.probes[3].renders, 1);
    EXPECT_EQ(rig.out_l[0], 0.5f);
    // The delay machine is reset with the block's settings.
    EXPECT_NEAR(rig.probes[3].reset_time, 60.0 * std::pow(2500.0 / 60.0, 0.4) * 48.0, 1e-9);
}

TEST(Pedal, type_two_with_mix_zero_passes_the_input_bit_for_bit_in_place_too) {
    Pedal pedal(true, rate);
    params::PedalKnobs k = params::PedalKnobs::starting(true);
    k.type = 2;
    k.mix = 0;
    std::vector<float> l(block), r(block), ol(block, 9.0f), or_(block, 9.0f);
    for (std::size_t i = 0; i < block; ++i) {
        l[i] = 0.001f * static_cast<float>(i);
        r[i] = -0.003f * static_cast<float>(i);
    }
    pedal.process(l.data(), r.data(), ol.data(), or_.data(), block, k, 0.0);
    EXPECT_EQ(ol, l);
    EXPECT_EQ(or_, r);
    const std::vector<float> l0 = l;
    pedal.process(l.data(), r.data(), l.data(), r.data(), block, k, 0.0);
    EXPECT_EQ(l, l0);
}

// Machines 2, 5 and 7 give 0.25, 0.5 and -0.125; machine 2 runs.
void constant_machines(Rig& rig) {
    rig.probes[2].value = 0.25;
    rig.probes[5].value = 0.5;
    rig.probes[7].value = -0.125;
    rig.knobs.type = 2;
    rig.run();
}

// The left output of the next `blocks` blocks.
std::vector<float> left_of_blocks(Rig& rig, int blocks) {
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b) {
        rig.run();
        out.insert(out.end(), rig.out_l.begin(), rig.out_l.begin() + block);
    }
    return out;
}

TEST(Pedal, a_change_crossfades_by_the_equal_power_law) {
    Rig rig;
    constant_machines(rig);
    rig.knobs.type = 5;
    const int resets2 = rig.probes[2].resets;
    const std::vector<float> wet = left_of_blocks(rig, 12);
    for (std::size_t j = 0; j < wet.size(); ++j) {
        const double th = std::min<double>(static_cast<double>(j), 1440.0) * pi / 2880.0;
        const double want = j < 1440 ? 0.5 * std::sin(th) + 0.25 * std::cos(th) : 0.5;
        ASSERT_NEAR(wet[j], want, 2e-7) << j;
    }
    EXPECT_EQ(rig.pedal->fading(), -1);
    EXPECT_EQ(rig.probes[2].resets, resets2 + 1);  // reset when its fade ended
    const int renders2 = rig.probes[2].renders;
    rig.run();
    EXPECT_EQ(rig.probes[2].renders, renders2);  // and no longer runs
}

// A further change during a crossfade cuts the fading machine out at once; the machine that was
// fading in then fades out for the full length.
TEST(Pedal, a_change_during_the_fade_cuts_the_fading_machine) {
    Rig rig;
    constant_machines(rig);
    rig.knobs.type = 5;
    rig.run();
    rig.run();
    const int resets2 = rig.probes[2].resets;
    rig.knobs.type = 7;
    const std::vector<float> wet = left_of_blocks(rig, 12);
    EXPECT_EQ(rig.probes[2].resets, resets2 + 1);
    for (std::size_t j = 0; j < wet.size(); ++j) {
        const double th = std::min<double>(static_cast<double>(j), 1440.0) * pi / 2880.0;
        const double want = j < 1440 ? -0.125 * std::sin(th) + 0.5 * std::cos(th) : -0.125;
        ASSERT_NEAR(wet[j], want, 2e-7) << j;
    }
    // A type outside 0..11 fades the machine out, then the pedal is silent.
    rig.knobs.type = 12;
    for (int b = 0; b < 12; ++b) rig.run();
    EXPECT_EQ(rig.pedal->active(), -1);
    EXPECT_EQ(rig.pedal->fading(), -1);
    rig.input(0.5f);
    rig.run();
    for (float x : rig.out_l) EXPECT_EQ(x, 0.0f);
}

// The machine fading out keeps the settings it ran with for its whole fade, its own d-knob
// defaults and time included, even when other knobs change with the type; the new machine gets
// the new settings with its own defaults.
TEST(Pedal, the_fading_machine_keeps_the_settings_it_ran_with) {
    Rig rig;
    constant_machines(rig);  // machine 2 runs, every d-knob at -1
    const MachineParams before = rig.probes[2].prepared;
    rig.knobs.type = 7;
    rig.knobs.repeats = 0.9;
    rig.knobs.time = 0.8;
    for (int b = 0; b < 12; ++b) {
        const int prepares = rig.probes[2].prepares;
        rig.run();
        if (rig.probes[2].prepares == prepares) break;  // the fade has ended
        EXPECT_EQ(rig.probes[2].prepared.d, before.d) << b;
        EXPECT_EQ(rig.probes[2].prepared.time, before.time) << b;
        EXPECT_EQ(rig.probes[2].prepared.repeats, before.repeats) << b;
    }
    EXPECT_EQ(rig.pedal->fading(), -1);
    EXPECT_EQ(rig.probes[2].reset_time, before.time);  // reset at the end of its fade, as it ran
    const MachineParams& now = rig.probes[7].prepared;
    EXPECT_EQ(now.repeats, 0.9);
    EXPECT_NE(now.d, before.d) << "machines 2 and 7 have different defaults";
    EXPECT_NE(now.time, before.time);
}

// bypass 1 with mix 0: the output is the input times the gate falling by its 6 ms law; once it
// is within 1e-4 of 0 (after the block holding frame 2652) it snaps and the output is exact zeros.
TEST(Pedal, bypass_fades_the_dry_signal_out_too) {
    Rig rig;
    rig.knobs.type = 2;
    rig.knobs.mix = 0;
    rig.input(0.5f);
    rig.run();
    rig.knobs.bypass = 1;
    double gate = 1.0;
    bool snapped = false;
    for (std::size_t b = 0; b < 30; ++b) {
        rig.run();
        for (std::size_t i = 0; i < block; ++i) {
            const std::size_t k = b * block + i;
            if (snapped) {
                ASSERT_EQ(rig.out_l[i], 0.0f) << k;
                ASSERT_GE(k, 2688u);
            } else {
                gate += (0.0 - gate) * rig.pedal->gate_coef();
                ASSERT_EQ(rig.out_l[i], static_cast<float>(0.5 * gate)) << k;
                ASSERT_EQ(rig.out_r[i], static_cast<float>(0.5 * gate)) << k;
            }
        }
        if (std::fabs(gate) < 1e-4) snapped = true;
    }
    EXPECT_TRUE(snapped);
    EXPECT_EQ(rig.pedal->gate(), 0.0);
}

TEST(Pedal, armed_engages_on_the_next_beat) {
    Rig rig;
    rig.knobs.type = 2;
    rig.knobs.bypass = 1;
    rig.pedal->tempo = {2.0, 0.25, 0.1};
    std::vector<std::size_t> engaged;
    while (rig.frame < 61440) rig.run();
    rig.knobs.bypass = 2;
    const std::vector<PedalReport> first = rig.run();
    ASSERT_EQ(first.size(), 1u);
    const auto& armed = std::get<PedalReport::Armed>(first[0].event);
    EXPECT_NEAR(armed.at, 1.475, 1e-12);
    EXPECT_EQ(armed.now, 1.28);
    EXPECT_EQ(armed.bps, 2.0);
    EXPECT_EQ(armed.phase, 0.25);
    EXPECT_EQ(armed.anchor, 0.1);
    while (rig.frame < 72000) {
        const std::size_t at = rig.frame;
        const std::vector<PedalReport> r = rig.run();
        EXPECT_EQ(count_of<PedalReport::Armed>(r), 0);
        if (count_of<PedalReport::Engaged>(r) == 1) {
            engaged.push_back(at);
            EXPECT_NEAR(std::get<PedalReport::Engaged>(r[0].event).at, 1.475, 1e-12);
        }
    }
    EXPECT_EQ(engaged, (std::vector<std::size_t>{70784, 70912}));
}

TEST(Pedal, arming_edge_cases) {
    struct Case {
        const char* what;
        double bps, phase, anchor, now_frames;
        double want_at_s;  // -1: now
        double want_bps;
    };
    const Case cases[] = {
        {"beat position 3.4 engages now", 2, 0, 0, 1.7 * 48000, -1, 2},
        {"beat position 3.7 waits for beat 4", 2, 0, 0, 1.85 * 48000, 2.0, 2},
        {"bps 0 counts as 2", 0, 0, 0, 1.85 * 48000, 2.0, 2},
        {"bps NaN counts as 2", nan, 0, 0, 1.85 * 48000, 2.0, 2},
        {"a clock too fast for a finite time engages now", 1e308, 0.7, 0, 1.85 * 48000, -1, 1e308},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.knobs.type = 2;
        rig.knobs.bypass = 1;
        for (int b = 0; b < 30; ++b) rig.run();  // bypassed: gate 0
        rig.frame = static_cast<std::size_t>(c.now_frames);
        rig.pedal->tempo = {c.bps, c.phase, c.anchor};
        rig.knobs.bypass = 2;
        const double now = static_cast<double>(rig.frame) / rate;
        const std::vector<PedalReport> r = rig.run();
        ASSERT_GE(r.size(), 1u) << c.what;
        const auto& armed = std::get<PedalReport::Armed>(r[0].event);
        EXPECT_NEAR(armed.at, c.want_at_s < 0 ? now : c.want_at_s, 1e-12) << c.what;
        EXPECT_EQ(armed.bps, c.want_bps) << c.what;
        EXPECT_EQ(count_of<PedalReport::Engaged>(r), c.want_at_s < 0 ? 1 : 0) << c.what;
    }
}

// An engaged pedal armed before a beat falls towards 0 until the beat, then rises again; each
// new bypass value schedules afresh.
TEST(Pedal, armed_from_engaged_gates_down_until_the_beat_and_rearms_on_a_new_value) {
    Rig rig;
    rig.knobs.type = 2;
    rig.knobs.mix = 0;
    rig.input(1.0f);
    rig.run();
    rig.frame = static_cast<std::size_t>(1.5 * 48000);  // beat 3.0 exactly: engage now
    rig.knobs.bypass = 2;
    EXPECT_EQ(count_of<PedalReport::Armed>(rig.run()), 1);
    EXPECT_EQ(rig.pedal->gate(), 1.0);
    rig.knobs.bypass = 1.9;  // a different armed value: a fresh schedule
    rig.frame = static_cast<std::size_t>(1.85 * 48000);
    EXPECT_EQ(count_of<PedalReport::Armed>(rig.run()), 1);
    EXPECT_LT(rig.pedal->gate(), 1.0);
    EXPECT_LT(rig.out_l[block - 1], rig.out_l[0]);
}

// After 3 s of silence in and out the machine is no longer run; an input at or above 1e-12
// (here 2e-12) runs it again. 1e-12f is just below 1e-12 and counts as silence.
TEST(Pedal, sleeps_after_three_seconds_of_silence) {
    Rig rig;
    rig.knobs.type = 2;
    rig.input(1e-12f);
    for (int b = 0; b < 1200; ++b) rig.run();
    EXPECT_EQ(rig.probes[2].renders, 1126);
    EXPECT_EQ(rig.probes[2].prepares, 1126);
    rig.input(2e-12f);
    rig.run();
    EXPECT_EQ(rig.probes[2].renders, 1127);
    rig.input(nan);  // NaN counts as loud
    rig.run();
    EXPECT_EQ(rig.probes[2].renders, 1128);
}

TEST(Pedal, loud_wet_output_keeps_it_awake) {
    Rig rig;
    rig.knobs.type = 2;
    rig.probes[2].value = 1e-6;
    for (int b = 0; b < 1200; ++b) rig.run();
    EXPECT_EQ(rig.probes[2].renders, 1200);
}

TEST(Pedal, runaway_guard) {
    struct Case {
        double value;
        bool guard;
    };
    const Case cases[] = {{1e6, true}, {-1e6, true}, {nan, true}, {std::numeric_limits<double>::infinity(), true},
                          {999999.9375, false}};
    for (const Case& c : cases) {
        Rig rig;
        rig.knobs.type = 2;
        rig.input(0.5f);
        rig.run();
        rig.probes[2].value = c.value;
        const int resets = rig.probes[2].resets;
        const std::vector<PedalReport> r = rig.run();
        EXPECT_EQ(count_of<PedalReport::Guard>(r), c.guard ? 1 : 0) << c.value;
        EXPECT_EQ(rig.probes[2].resets, resets + (c.guard ? 1 : 0)) << c.value;
        if (c.guard) {
            for (float x : rig.out_l) ASSERT_EQ(x, 0.0f) << c.value;  // mix 1: only the silenced wet
        } else {
            EXPECT_EQ(rig.out_l[0], static_cast<float>(c.value));
        }
    }
}

// The fading machine is reset too, and keeps its place in the crossfade.
TEST(Pedal, guard_during_a_crossfade_resets_both) {
    Rig rig;
    rig.knobs.type = 2;
    rig.run();
    rig.knobs.type = 5;
    rig.probes[2].value = nan;
    const int r2 = rig.probes[2].resets;
    const int r5 = rig.probes[5].resets;
    EXPECT_EQ(count_of<PedalReport::Guard>(rig.run()), 1);
    EXPECT_EQ(rig.probes[2].resets, r2 + 1);
    EXPECT_EQ(rig.probes[5].resets, r5 + 2);  // made active, then guarded
    EXPECT_EQ(rig.pedal->fading(), 2);
}

// Without input the machines get silence, so their tails ring on.
TEST(Pedal, no_input_feeds_silence_to_the_machine) {
    Rig rig;
    rig.knobs.type = 2;
    rig.probes[2].value = 0.25;
    rig.input(0.75f);
    rig.run();
    EXPECT_EQ(rig.probes[2].last_in, 0.75f);
    rig.pedal->process(nullptr, nullptr, rig.out_l.data(), rig.out_r.data(), block, rig.knobs, 1.0);
    EXPECT_EQ(rig.probes[2].last_in, 0.0f);
    EXPECT_EQ(rig.out_l[5], 0.25f);
}

TEST(Pedal, reverb_family_runs_its_machines_with_params) {
    std::array<Probe, 12> probes;
    Pedal::ReverbMachines m;
    for (std::size_t i = 0; i < 12; ++i) m[i] = std::make_unique<FakeReverb>(probes[i]);
    Pedal pedal(rate, std::move(m));
    EXPECT_FALSE(pedal.is_delay());
    params::PedalKnobs k = params::PedalKnobs::starting(false);
    k.type = 9;
    k.src = 2;
    k.div = 5;
    probes[9].value = 0.5;
    std::vector<float> l(block, 0.0f), r(block, 0.0f);
    pedal.process(l.data(), r.data(), l.data(), r.data(), block, k, 0.0);
    EXPECT_EQ(probes[9].resets, 1);
    EXPECT_EQ(probes[9].renders, 1);
    EXPECT_EQ(l[3], 0.5f);
    EXPECT_NEAR(pedal.params().decay, 0.4547567414076121, 1e-15);
}

// Switching, arming, the guard and sleep allocate nothing, in both families with their real
// machines and with fakes.
TEST(Pedal, allocates_nothing_while_running) {
    Rig rig;
    Pedal delay(true, rate);
    Pedal reverb(false, 44100.0);
    std::vector<float> l(256, 0.1f), r(256, -0.1f);
    testsupport::AllocGuard guard;
    for (int b = 0; b < 1300; ++b) {
        rig.knobs.type = static_cast<double>((b / 40) % 14) - 1.0;
        rig.knobs.bypass = b % 300 < 150 ? 2.0 : 1.0;
        rig.probes[3].value = b % 50 == 0 ? nan : 0.1;
        rig.input(b > 400 ? 0.0f : 0.2f);
        (void)rig.pedal->process(rig.in_l.data(), rig.in_r.data(), rig.out_l.data(), rig.out_r.data(), block,
                                 rig.knobs, static_cast<double>(b) * 0.00267);
        PedalReport rep{PedalReport::Guard{}};
        while (rig.pedal->pop_report(rep)) {
        }
        for (Pedal* p : {&delay, &reverb}) {
            p->process(l.data(), r.data(), l.data(), r.data(), 256, rig.knobs, static_cast<double>(b) * 0.005);
            while (p->pop_report(rep)) {
            }
        }
    }
    EXPECT_EQ(guard.allocations(), 0u);
}

}  // namespace
}  // namespace auralith::pedals
