// The reverb machines, each against its figures at 48 kHz with the skybig starting record, and
// the family as a whole: allocation-free under switching and moving knobs, finite under wild knobs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "dsp/dsp.h"
#include "pedals/core/tables.h"
#include "pedals/machine_params.h"
#include "pedals/pedal.h"
#include "pedals/reverb/bloom.h"
#include "pedals/reverb/chorale.h"
#include "pedals/reverb/cloud.h"
#include "pedals/reverb/hall.h"
#include "pedals/reverb/magneto.h"
#include "pedals/reverb/nonlinear.h"
#include "pedals/reverb/machines.h"
#include "pedals/reverb/plate.h"
#include "pedals/reverb/reflections.h"
#include "pedals/reverb/room.h"
#include "pedals/reverb/rswell.h"
#include "pedals/reverb/shimmer.h"
#include "pedals/reverb/spring.h"
#include "pedals/reverb/setup.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::pedals::reverb {
namespace {

// Every machine and every machine_params call here uses 48 kHz, which is why frame counts such as
// 48000 read as seconds.
constexpr double rate = 48000.0;
// run hands apply_knobs and process at most this many frames at a time.
constexpr std::size_t block = 128;
constexpr std::size_t at_frame = 48000;  // where the impulses land: 1 s into the run

// The starting record of the reverb pedal for `type`, with `change` applied to the knobs first.
template <typename F>
core::MachineParams params_of(std::int64_t type, F change) {
    // The type is stored before `change` runs, so a lambda may still move it. The same type is
    // then passed to machine_params beside the knobs.
    params::PedalKnobs k = params::PedalKnobs::starting(false);
    k.type = static_cast<double>(type);
    change(k);
    return machine_params(k, false, type, 2.0, rate);
}
// Gives the pedal's starting record for `type` unchanged.
core::MachineParams params_of(std::int64_t type) {
    return params_of(type, [](params::PedalKnobs&) {});
}

// Resets the machine and renders `in` through it block by block, as the pedal does.
testsupport::Stereo run(core::ReverbMachine& m, const core::MachineParams& p, const testsupport::Stereo& in) {
    testsupport::Stereo out;
    out.left.assign(in.frames(), 0.0f);
    out.right.assign(in.frames(), 0.0f);
    // Resetting first lets one machine be reused across runs, as the Hall, Chorale and Shimmer
    // tests do. Each run then starts from silence whatever the previous run left behind.
    m.reset();
    for (std::size_t at = 0; at < in.frames(); at += block) {
        // The last block may be short. For example, 78000 frames make 609 full blocks of 128
        // (77952 frames) and a final block of 48.
        const std::size_t n = std::min(block, in.frames() - at);
        // Knobs are reapplied before every block, so values that glide between apply_knobs calls
        // advance once per block, as in the pedal.
        m.apply_knobs(p);
        m.process(p, in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, n);
    }
    return out;
}

std::size_t first_nonzero(const testsupport::Mono& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != 0.0f) return i;
    }
    // An all-zero signal returns its length. An EXPECT_EQ against a frame index then fails plainly
    // rather than matching a real frame.
    return v.size();
}

testsupport::Stereo impulse_at(std::size_t frames, std::size_t at) {
    // The same unit impulse goes into both channels, so differences between the outputs come from
    // the machine alone.
    return testsupport::both(testsupport::impulse(frames, at, 1.0f));
}

// RMS of the second half of each output's left channel, a over b.
double tail_ratio(const testsupport::Stereo& a, const testsupport::Stereo& b) {
    // Only the second half is measured, which skips the onset. For a 2 s input at 48 kHz, the RMS
    // starts at frame 48000.
    const std::size_t from = a.frames() / 2;
    return testsupport::rms(a.left, from) / testsupport::rms(b.left, from);
}

TEST(ReverbSetup, knob_index_rounds_half_up_and_holds_wild_values) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double scaled;
        std::size_t index;
    };
    // Half rounds up (0.5 gives 1, 21.5 gives 22). Anything above the top index is held at 22,
    // including 1e39 and infinity. Negative values, negative infinity and NaN all give 0.
    const Case cases[] = {{0.0, 0},   {0.49, 0},   {0.5, 1},        {15.4, 15},          {21.5, 22},
                          {22.4, 22}, {1e39, 22},  {inf, 22},       {-inf, 0},           {-3.0, 0},
                          {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const Case& c : cases) EXPECT_EQ(knob_index(c.scaled, 22), c.index) << c.scaled;
}

TEST(ReverbSetup, decay_laws_follow_the_range_table) {
    EXPECT_NEAR(decay_seconds(0, 0.75), 6.324555320336759, 1e-12);
    // Hall's range runs from 0.5 s to 20 s, and a knob of 0.5 gives 3.1623 s. That is the square
    // root of 0.5 times 20, the geometric midpoint an exponential law between the two ends would
    // give.
    EXPECT_NEAR(decay_seconds(1, 0.5), 3.1622776601683795, 1e-12);
    // Cloud's range tops out at 50 s with the knob at 1.
    EXPECT_NEAR(decay_seconds(6, 1.0), 50.0, 1e-12);
    // A knob of -4 must still give a finite 0.5 s here.
    EXPECT_NEAR(decay_seconds(2, -4.0), 0.5, 1e-12);
}

TEST(Room, starting_record_sets_the_tank) {
    Room m(rate);
    m.apply_knobs(params_of(0));
    // This is the figure decay_seconds(0, 0.75) gives above, so the starting record puts Room's
    // decay at 0.75 of range 0.
    EXPECT_NEAR(m.base.tank.decay_time, 6.3246, 1e-4);
    EXPECT_NEAR(m.base.tank.size, 0.37, 1e-12);
    EXPECT_NEAR(m.base.tank.ap_a1.gain, 0.56625, 1e-12);
    EXPECT_NEAR(m.base.tank.ap_a2.gain, 0.4077, 1e-12);
    EXPECT_NEAR(m.base.tank.decay_gain, 0.884777, 1e-6);
    EXPECT_NEAR(m.base.tank.in_ap[0].gain, 0.58125, 1e-12);
    EXPECT_NEAR(m.base.tank.in_ap[3].gain, 0.484375, 1e-12);
}

TEST(Room, the_first_block_after_a_reset_starts_at_the_predelay) {
    Room m(rate);
    const core::MachineParams p = params_of(0);
    const testsupport::Stereo out = run(m, p, impulse_at(8192, 0));
    // The impulse enters at frame 0. Nothing may come out before frame 3622, and something must
    // come out there, so the predelay holds its set length from the very first block after the
    // reset.
    EXPECT_EQ(first_nonzero(out.left), 3622u);
}

// Hall's mid band at 1200 Hz: d0 1 lifts the wet signal to 1.8 times, d0 0 cuts it to 0.2.
TEST(Hall, mid_band_scales_the_wet_signal_at_1200_hz) {
    Hall m(rate);
    // The comma expression applies the starting knobs and then reads the tank's decay gain for
    // Hall.
    EXPECT_NEAR((m.apply_knobs(params_of(1)), m.base.tank.decay_gain), 0.848626, 1e-6);
    // Two seconds of a sine at the band's 1200 Hz centre, where the band's lift or cut is largest.
    const testsupport::Stereo in = testsupport::both(testsupport::sine(rate * 2, 1200.0, rate));
    const auto with_d0 = [&](double d0) {
        return run(m, params_of(1, [d0](params::PedalKnobs& k) {
                       // With no decay and no modulation, the second half of the output is a
                       // steady tone. Its RMS then measures only the band's effect.
                       k.decay = 0;
                       k.mod = 0;
                       k.d0 = d0;
                   }),
                   in);
    };
    // d0 0.5 gives u 0, so the band is off. This is the flat reference for both ratios, each
    // checked to 1%.
    const testsupport::Stereo flat = with_d0(0.5);
    // d0 1 gives a gain of 0.8 (1 plus 0.8 at the centre). d0 0 gives -0.8, which leaves 0.2.
    EXPECT_NEAR(tail_ratio(with_d0(1.0), flat), 1.8, 0.018);
    EXPECT_NEAR(tail_ratio(with_d0(0.0), flat), 0.2, 0.002);
}

TEST(Plate, starting_record_sets_the_tank_and_the_sine_pair) {
    Plate m(rate);
    m.apply_knobs(params_of(2));
    EXPECT_NEAR(m.base.tank.low_cut_hz, 82.246, 1e-3);
    EXPECT_NEAR(m.base.sine_depth, 3.5328, 1e-9);
    // A step times the rate is the LFO frequency in Hz: 0.265 Hz and 0.385 Hz for the starting
    // record.
    EXPECT_NEAR(m.base.lfo_a.step * rate, 0.265, 1e-12);
    EXPECT_NEAR(m.base.lfo_b.step * rate, 0.385, 1e-12);
    EXPECT_NEAR(m.base.tank.decay_gain, 0.866055, 1e-6);
}

TEST(Bloom, stages_and_their_chain) {
    Bloom m(rate);
    // The first of the eight stages delays by 1493 samples and the last by 8213 at 48 kHz.
    EXPECT_EQ(m.bloom.stages.front().delay, 1493u);
    EXPECT_EQ(m.bloom.stages.back().delay, 8213u);
    m.apply_knobs(params_of(5));
    EXPECT_NEAR(1.0 - m.shrink, 0.79, 1e-12);
    EXPECT_NEAR(m.base.tank.decay_gain, 0.842518, 1e-6);

    // Without recirculation and movement the eight stages are an allpass: the impulse response
    // keeps the impulse's energy.
    m.reset();
    // The machine is reset before the knobs are applied, so bloom_step starts from empty stages.
    m.apply_knobs(params_of(5, [](params::PedalKnobs& k) {
        k.mod = 0;
        k.param1 = 1;
        k.param2 = 0;
    }));
    double energy = 0.0;
    // Twenty seconds (960000 samples) is long enough for the tail's remaining energy to fit inside
    // the 1e-4 tolerance.
    for (std::size_t i = 0; i < 20 * 48000; ++i) {
        const double b = m.bloom_step(i == 0 ? 1.0 : 0.0);
        energy += b * b;
    }
    EXPECT_NEAR(energy, 1.0, 1e-4);
}

TEST(Cloud, diffusers_are_a_pure_delay_without_density) {
    Cloud m(rate);
    const core::MachineParams p = params_of(6, [](params::PedalKnobs& k) {
        k.param1 = 0;
        k.mod = 0;
        k.predelay = 0;
    });
    m.apply_knobs(p);
    double delayed = 0.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 30000; ++i) {
        double x = i == 0 ? 1.0 : 0.0;
        // The diffusers are ticked directly with no movement (second argument 0), bypassing the
        // tank.
        x = m.cloud_a.tick(x, 0.0);
        x = m.cloud_b.tick(x, 0.0);
        x = m.cloud_c.tick(x, 0.0);
        // A pure delay yields exactly one non-zero sample. The loop keeps the last one found, and
        // it must be the untouched 1.0 at the chain's total length.
        if (x != 0.0) {
            delayed = x;
            at = i;
        }
    }
    // 23596 samples in all, about 0.49 s at 48 kHz. That is well inside the 30000-sample loop.
    EXPECT_EQ(at, 23596u);
    EXPECT_EQ(delayed, 1.0);

    const testsupport::Stereo out = run(m, p, impulse_at(at_frame + 30000, at_frame));
    // With predelay at 0, the tank adds 2009 samples on the left after the diffusers' 23596.
    EXPECT_EQ(first_nonzero(out.left), at_frame + 25605);
    // The right channel's first output comes 234 samples later than the left's, at 2243 after the
    // diffusers.
    EXPECT_EQ(first_nonzero(out.right), at_frame + 25839);

    m.apply_knobs(params_of(6, [](params::PedalKnobs& k) { k.mod = 1; }));
    // Full mod speeds the two LFOs to 2.55 Hz and 3.3405 Hz.
    EXPECT_NEAR(m.base.lfo_a.step * rate, 2.55, 1e-9);
    EXPECT_NEAR(m.base.lfo_b.step * rate, 3.3405, 1e-9);
    // The diffusers' sweep depth reaches 43.2 samples at full mod.
    EXPECT_NEAR(m.cloud_depth, 43.2, 1e-9);
}

// The swell after the tank: a tone from frame F fires the detector at once, so the ratio of a
// 1 s swell to an 0.08 s one (finished after 3840 samples) is the 1 s ramp squared.
TEST(RSwell, the_swell_follows_the_square_of_the_ramp) {
    RSwell m(rate);
    // The tone starts at frame 48000, after a full second of silence from the reset.
    testsupport::Mono tone(at_frame + 30000, 0.0f);
    for (std::size_t i = at_frame; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(0.5 * std::cos(dsp::two_pi * 440.0 * static_cast<double>(i - at_frame) / rate));
    }
    const testsupport::Stereo in = testsupport::both(tone);
    const auto with_param1 = [&](double p1) {
        return run(m, params_of(4, [p1](params::PedalKnobs& k) {
                       k.param1 = p1;
                       k.param2 = 0;
                       k.tone = 1;
                   }),
                   in);
    };
    const testsupport::Stereo slow = with_param1(0.7);
    const testsupport::Stereo fast = with_param1(0.0);
    int checked = 0;
    // Checks start at k 3839, the last sample of the 3840-sample fast swell, and then every 97th
    // sample. That gives about 270 candidates.
    for (std::size_t k = 3839; k < 30000; k += 97) {
        const double f = fast.left[at_frame + k];
        // Near-zero crossings of the fast output are skipped, so the ratio never divides by a tiny
        // value.
        if (std::fabs(f) < 1e-4) continue;
        // (k + 1) / rate is the time since the tone began, so the expected ratio is the square of
        // the 1 s ramp's position.
        const double expected = std::pow((static_cast<double>(k) + 1.0) / rate, 2.0);
        EXPECT_NEAR(slow.left[at_frame + k] / f, expected, 1e-4 + 1e-4 * expected) << k;
        ++checked;
    }
    // More than 100 usable points must survive the near-zero skip, so a mostly silent output
    // cannot pass.
    EXPECT_GT(checked, 100);
    // At k 23999, (24000 / 48000) squared is 0.25: halfway up the 1 s ramp.
    EXPECT_NEAR(slow.left[at_frame + 23999] / fast.left[at_frame + 23999], 0.25, 1e-4);
}

// Chorale's formants at 730 Hz: row 1 (A held) passes the sine through its first formant, row 5
// (U held) far off it.
TEST(Chorale, vowel_rows_shape_the_input) {
    Chorale m(rate);
    // A 730 Hz sine sits on the first formant of row 1.
    const testsupport::Stereo in = testsupport::both(testsupport::sine(rate * 2, 730.0, rate));
    const auto with_param1 = [&](double p1) {
        return run(m, params_of(7, [p1](params::PedalKnobs& k) {
                       k.decay = 0;
                       k.mod = 0;
                       // param2 is held at 0.5 so that only param1 differs between the two runs.
                       k.param2 = 0.5;
                       k.param1 = p1;
                   }),
                   in);
    };
    const testsupport::Stereo a = with_param1(0.1);
    const testsupport::Stereo u = with_param1(0.85);
    // The A row leaves about 4.39 times the RMS of the U row (about 12.9 dB), checked to 1%.
    EXPECT_NEAR(tail_ratio(a, u), 4.3927, 0.044);

    // Three vowels: A towards O below the midpoint, A towards U above it.
    m.apply_knobs(params_of(7, [](params::PedalKnobs& k) {
        k.param1 = 1;
        k.mod = 0;
    }));
    // param1 at 1 selects the three-vowel mode.
    EXPECT_TRUE(m.three_vowel);
    EXPECT_NEAR(m.formants(0.4999, 1.0)[0], 650.0, 0.1);
    // The first formant jumps from 650 Hz to 515 Hz exactly at the midpoint, showing where the
    // A-to-O blend hands over to A-to-U.
    EXPECT_NEAR(m.formants(0.5, 1.0)[0], 515.0, 0.1);
}

TEST(Shimmer, intervals_windows_and_the_shifted_voice) {
    Shimmer m(rate);
    // The two voices' windows are 2880 and 3600 samples (60 ms and 75 ms at 48 kHz), and both
    // share a 5768-sample ring.
    EXPECT_EQ(m.shift_a.window, 2880.0);
    EXPECT_EQ(m.shift_b.window, 3600.0);
    EXPECT_EQ(m.shift_a.ring_len, 5768u);
    EXPECT_EQ(m.shift_b.ring_len, 5768u);
    struct Case {
        double param1;
        double ratio;
    };
    // param1 0 gives an octave down (0.5), 0.5 gives one semitone up (two to the power 1/12), and
    // 1 gives two octaves up (4).
    for (const Case& c : {Case{0, 0.5}, Case{0.5, 1.0594631}, Case{1, 4}}) {
        m.apply_knobs(params_of(8, [&c](params::PedalKnobs& k) { k.param1 = c.param1; }));
        EXPECT_NEAR(m.shift_a.ratio, c.ratio, 1e-7) << c.param1;
    }

    // An octave up from the dry input: what the voice adds sits at 600 Hz, not at 300 Hz.
    const testsupport::Stereo in = testsupport::both(testsupport::sine(rate * 2, 300.0, rate));
    const auto with_param2 = [&](double p2) {
        return run(m, params_of(8, [p2](params::PedalKnobs& k) {
                       k.d1 = 0;
                       k.param1 = 25.0 / 27.0;
                       k.decay = 0;
                       k.tone = 1;
                       k.param2 = p2;
                   }),
                   in);
    };
    const testsupport::Stereo on = with_param2(1);
    const testsupport::Stereo off = with_param2(0);
    testsupport::Mono diff(on.frames());
    // Subtracting the run with param2 at 0 leaves only what the shifted voice adds.
    for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = on.left[i] - off.left[i];
    const auto strongest = [&](double centre) {
        double s = 0.0;
        // Each peak search takes the strongest of 17 bins spaced 5 Hz apart over ±40 Hz around the
        // centre. It measures the second half of the difference signal.
        for (double hz = centre - 40.0; hz <= centre + 40.0; hz += 5.0) {
            s = std::max(s, testsupport::magnitude_at(diff, hz, rate, diff.size() / 2));
        }
        return s;
    };
    // The octave must stand at least 30 dB above anything left at the input's 300 Hz.
    EXPECT_GT(testsupport::db(strongest(600.0) / strongest(300.0)), 30.0);
}

TEST(Spring, defaults_and_one_spring) {
    Spring m(rate);
    m.apply_knobs(params_of(3));
    // The starting record gives three coils whose feedback falls from the first to the third, with
    // two of them in use.
    EXPECT_NEAR(m.coils[0].feedback, 0.942583, 1e-6);
    EXPECT_NEAR(m.coils[1].feedback, 0.934416, 1e-6);
    EXPECT_NEAR(m.coils[2].feedback, 0.925238, 1e-6);
    EXPECT_EQ(m.in_drive, 4.5);
    EXPECT_EQ(m.coil_count, 2u);

    const testsupport::Stereo out = run(m,
                                        params_of(3, [](params::PedalKnobs& k) {
                                            k.param1 = 0;
                                            k.param2 = 0;
                                            k.predelay = 0;
                                            k.mod = 0;
                                            k.tone = 1;
                                        }),
                                        testsupport::both(testsupport::impulse(at_frame + 4000, at_frame, 0.1f)));
    // With one spring the two channels must be sample-identical.
    EXPECT_EQ(out.left, out.right);
    // The 0.1 impulse first emerges 1776 samples (37 ms) later, with the predelay at 0.
    EXPECT_EQ(first_nonzero(out.left), at_frame + 1776);
    EXPECT_FLOAT_EQ(out.left[at_frame + 1776], 0.0890633f);
}

// Four even heads over a 0.2 s span, no feedback: each head repeats the impulse once, exactly.
TEST(Magneto, four_heads_repeat_an_impulse_once_each) {
    Magneto m(rate);
    const testsupport::Stereo out = run(m,
                                        params_of(9, [](params::PedalKnobs& k) {
                                            k.decay = 0;
                                            k.param1 = 0.5;
                                            k.d0 = 0;
                                            k.predelay = 0;
                                            k.param2 = 0;
                                            k.mod = 0;
                                            k.tone = 1;
                                        }),
                                        impulse_at(at_frame + 12000, at_frame));
    struct Echo {
        std::size_t at;
        float l, r;
    };
    // The heads fall every 2400 samples (0.05 s), with left and right gains trading places and the
    // last head centred.
    const Echo echoes[] = {{2400, 0.4f, 0.1f}, {4800, 0.1f, 0.4f}, {7200, 0.4f, 0.1f}, {9600, 0.25f, 0.25f}};
    // Every frame is compared exactly, so any extra echo, smear or rounding fails at its own
    // frame.
    for (std::size_t i = 0; i < out.frames(); ++i) {
        float l = 0.0f, r = 0.0f;
        for (const Echo& e : echoes) {
            if (i == at_frame + e.at) {
                l = e.l;
                r = e.r;
            }
        }
        ASSERT_EQ(out.left[i], l) << i;
        ASSERT_EQ(out.right[i], r) << i;
    }
}

// Shape 3 (a gate): 24 equal taps over 0.05 s, odd taps left, even right, no tank and no
// recirculation.
TEST(Nonlinear, a_gate_of_24_taps) {
    Nonlinear m(rate);
    const core::MachineParams p = params_of(10, [](params::PedalKnobs& k) {
        k.decay = 0;
        k.param1 = 0.6;
        k.param2 = 0;
        k.d1 = 0;
        k.mod = 0;
        k.predelay = 0;
        k.tone = 1;
    });
    const testsupport::Stereo out = run(m, p, impulse_at(at_frame + 4000, at_frame));
    // The right channel's first tap lands at 100 samples and the left's at 137.
    EXPECT_EQ(first_nonzero(out.right), at_frame + 100);
    EXPECT_EQ(first_nonzero(out.left), at_frame + 137);
    EXPECT_FLOAT_EQ(out.right[at_frame + 100], 0.2245366f);
    EXPECT_NEAR(out.left[at_frame + 137], 0.0898133, 1e-7);
    double sum_l = 0.0, sum_r = 0.0;
    for (std::size_t i = 0; i < out.frames(); ++i) {
        sum_l += out.left[i];
        sum_r += out.right[i];
        // Nothing may remain past frame 2369 after the impulse, about 0.049 s, which is inside the
        // 0.05 s span.
        if (i > at_frame + 2369) {
            ASSERT_EQ(out.left[i], 0.0f) << i;
            ASSERT_EQ(out.right[i], 0.0f) << i;
        }
    }
    EXPECT_NEAR(sum_l, 2.6944386, 1e-5);
    // Both channels' tap sums must come out equal, to 1e-5.
    EXPECT_NEAR(sum_r, 2.6944386, 1e-5);
    double energy = 0.0;
    for (float w : m.tap_weight) energy += double(w) * w;
    // The tap weights' root-sum-square is 1.1.
    EXPECT_NEAR(std::sqrt(energy), 1.1, 1e-6);
}

TEST(Reflections, the_smallest_room) {
    Reflections m(rate);
    const core::MachineParams p = params_of(11, [](params::PedalKnobs& k) {
        k.decay = 0;
        k.param1 = 0;
        k.param2 = 0;
        k.d0 = 0;
        k.d1 = 1;
        k.tone = 1;
        k.mod = 0;
        k.predelay = 0;
    });
    m.apply_knobs(p);
    // The loudest source, first in src_order, sits 212.22 samples out with gain 0.127839.
    EXPECT_NEAR(m.src_delay[m.src_order[0]], 212.22, 0.01);
    EXPECT_NEAR(m.src_gain[m.src_order[0]], 0.127839, 1e-6);
    double energy = 0.0;
    // The energy sums the squared left and right reflection gains over every active reflection.
    for (std::size_t t = 0; t < m.refl_count; ++t) energy += double(m.refl_gain_l[t]) * m.refl_gain_l[t] + double(m.refl_gain_r[t]) * m.refl_gain_r[t];
    EXPECT_NEAR(energy, 0.81, 1e-5);
    for (std::size_t t = 1; t < Reflections::source_count; ++t) {
        const auto a = m.src_order[t - 1], b = m.src_order[t];
        // src_order must run from loudest to quietest, with equal gains ordered by source index.
        ASSERT_TRUE(m.src_gain[a] > m.src_gain[b] || (m.src_gain[a] == m.src_gain[b] && a < b)) << t;
    }

    // The same knobs, or a change of less than half a 1/400 step, keep the taps.
    m.refl_gain_l[0] = 7.0f;
    m.apply_knobs(p);
    m.apply_knobs(params_of(11, [](params::PedalKnobs& k) {
        // A decay of 0.001 is less than half a 1/400 step (0.00125), so it must count as no
        // change.
        k.decay = 0.001;
        k.param1 = 0;
        k.param2 = 0;
        k.d0 = 0;
    }));
    EXPECT_EQ(m.refl_gain_l[0], 7.0f);
    // The key compares the four values, not a packed sum of them.
    m.apply_knobs(params_of(11, [](params::PedalKnobs& k) {
        k.decay = 0;
        // One full 1/400 step of param1 together with a new param2 must recompute the taps.
        k.param1 = 0.0025;
        k.param2 = 0.5;
        k.d0 = 0;
    }));
    const float moved = m.refl_gain_l[0];
    m.apply_knobs(params_of(11, [](params::PedalKnobs& k) {
        k.decay = 0;
        k.param1 = 0;
        k.param2 = 3;
        k.d0 = 0;
    }));
    // room_key holds the knob values apart, and its second entry must not read 1 after this
    // change.
    EXPECT_NE(m.room_key[1], 1);
    EXPECT_NE(moved, 7.0f);

    const testsupport::Stereo out = run(m, p, impulse_at(at_frame + 30000, at_frame));
    EXPECT_EQ(first_nonzero(out.left), at_frame + 211);
    EXPECT_FLOAT_EQ(out.left[at_frame + 211], 0.4924451f);
    EXPECT_FLOAT_EQ(out.right[at_frame + 234], 0.1911860f);
}

// A tiny rate keeps every tap inside the early ring.
TEST(Reflections, taps_stay_inside_the_ring_at_one_hertz) {
    // The machine is built for a 1 Hz rate, while params_of still builds the knobs at 48 kHz.
    Reflections m(1.0);
    EXPECT_GE(m.early.size(), 8u);
    const testsupport::Stereo out = run(m, params_of(11), impulse_at(64, 3));
    for (std::size_t t = 0; t < m.refl_count; ++t) {
        EXPECT_GE(m.refl_delay_l[t], 1.0f);
        // Each left tap delay must be at least 1 sample and at most the ring length minus 4.
        EXPECT_LE(m.refl_delay_l[t], static_cast<float>(m.early.size() - 4));
    }
    for (float v : out.left) EXPECT_TRUE(std::isfinite(v));
}

// State that stood still while unused starts from silence when it is used again: a spring back
// in use, Shimmer's second voice switched on, Hall's mid band leaving 0 (and Hall's reset).
TEST(ReverbMachines, idle_state_is_cleared_before_it_runs_again) {
    const testsupport::Stereo noise = testsupport::stereo_noise(16384, 3, 0.5);
    const auto all_zero = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
    };
    {
        Spring m(rate);
        (void)run(m, params_of(3, [](params::PedalKnobs& k) { k.param2 = 1; }), noise);
        m.apply_knobs(params_of(3, [](params::PedalKnobs& k) { k.param2 = 0; }));
        // Turning param2 down leaves the idle coil's line as it was.
        EXPECT_FALSE(all_zero(std::vector<float>(m.coils[2].line.data(), m.coils[2].line.data() + m.coils[2].line.size())));
        m.apply_knobs(params_of(3, [](params::PedalKnobs& k) { k.param2 = 1; }));
        // Bringing the coil back clears its line and its damping state before it runs.
        EXPECT_TRUE(all_zero(std::vector<float>(m.coils[2].line.data(), m.coils[2].line.data() + m.coils[2].line.size())));
        EXPECT_EQ(m.coils[2].damp.state, 0.0);
    }
    {
        Shimmer m(rate);
        (void)run(m, params_of(8, [](params::PedalKnobs& k) { k.d0 = 1; }), noise);
        m.apply_knobs(params_of(8, [](params::PedalKnobs& k) { k.d0 = 0; }));
        // The second voice's ring keeps its contents while d0 is 0, and switching it back on
        // clears them.
        EXPECT_FALSE(all_zero(m.shift_b.ring_l));
        m.apply_knobs(params_of(8, [](params::PedalKnobs& k) { k.d0 = 1; }));
        EXPECT_TRUE(all_zero(m.shift_b.ring_l));
    }
    {
        Hall m(rate);
        (void)run(m, params_of(1, [](params::PedalKnobs& k) { k.d0 = 1; }), noise);
        EXPECT_NE(m.mid_l.ic1, 0.0);
        // d0 0.5 turns the band off without clearing it. Only the step from a zero gain to d0 0 (a
        // gain of -0.8) resets the filters.
        m.apply_knobs(params_of(1, [](params::PedalKnobs& k) { k.d0 = 0.5; }));
        m.apply_knobs(params_of(1, [](params::PedalKnobs& k) { k.d0 = 0; }));
        EXPECT_EQ(m.mid_l.ic1, 0.0);
        (void)run(m, params_of(1, [](params::PedalKnobs& k) { k.d0 = 1; }), noise);
        m.reset();
        // A reset must clear the right filter as well, even with the band active.
        EXPECT_EQ(m.mid_r.ic2, 0.0);
    }
}

// After a reset the first apply_knobs places Magneto's heads and Nonlinear's taps and span at once.
TEST(ReverbMachines, heads_and_taps_start_at_their_places_after_a_reset) {
    Magneto magneto(rate);
    magneto.apply_knobs(params_of(9, [](params::PedalKnobs& k) { k.decay = 0; }));
    magneto.reset();
    magneto.apply_knobs(params_of(9, [](params::PedalKnobs& k) { k.decay = 1; }));
    // The first apply_knobs after a reset puts the heads at their target at once instead of
    // gliding there.
    EXPECT_EQ(magneto.head_delay, magneto.head_target);
    Nonlinear nonlinear(rate);
    nonlinear.apply_knobs(params_of(10, [](params::PedalKnobs& k) { k.decay = 0; }));
    nonlinear.reset();
    nonlinear.apply_knobs(params_of(10, [](params::PedalKnobs& k) { k.decay = 1; }));
    EXPECT_EQ(nonlinear.tap_delay, nonlinear.tap_target);
    EXPECT_EQ(nonlinear.span, nonlinear.span_target);
    // Later changes glide.
    nonlinear.apply_knobs(params_of(10, [](params::PedalKnobs& k) { k.decay = 0.5; }));
    // Without a reset in between, the span only starts moving towards its new target.
    EXPECT_NE(nonlinear.span, nonlinear.span_target);
}

// The 500 Hz band of the impulse response decays (-5 to -25 dB) within 30% of the set time.
TEST(ReverbMachines, the_500_hz_band_decays_with_the_set_time) {
    struct Case {
        std::int64_t type;
        double decay;
        double seconds;
    };
    // Room at decay 0.5 should give 2 s. Hall at 0.5 should give 3.162 s, as decay_seconds(1, 0.5)
    // does. Plate at 0.25 should give 1.257 s.
    const Case cases[] = {{0, 0.5, 2.0}, {1, 0.5, 3.162}, {2, 0.25, 1.257}};
    for (const Case& c : cases) {
        auto m = make_machine(static_cast<std::size_t>(c.type), rate);
        const core::MachineParams p = params_of(c.type, [&c](params::PedalKnobs& k) {
            k.decay = c.decay;
            k.mod = 0;
        });
        // Each case records 12 s of impulse response with modulation off.
        const testsupport::Stereo out = run(*m, p, impulse_at(12 * 48000, 0));
        dsp::PedalSvf band(rate);
        // The band filter is centred on 500 Hz with a factor of 0.5 (the figure tune takes
        // alongside the centre frequency), and its bp output is kept.
        band.tune(500.0, 0.5);
        testsupport::Mono banded(out.left.size());
        for (std::size_t i = 0; i < banded.size(); ++i) {
            band.tick(out.left[i]);
            banded[i] = static_cast<float>(band.bp);
        }
        // The decay time is read between -5 and -25 dB of the band's Schroeder curve and accepted
        // within 30% of the set time.
        EXPECT_NEAR(testsupport::schroeder_rt60(banded, rate, -5.0, -25.0), c.seconds, 0.3 * c.seconds) << c.type;
    }
}

// Every type, switched every few blocks, with every knob moving each block.
TEST(ReverbMachines, allocate_nothing_while_switching_and_moving_knobs) {
    Pedal pedal(false, rate);
    params::PedalKnobs k = params::PedalKnobs::starting(false);
    std::vector<float> l(block), r(block);
    PedalReport rep{PedalReport::Guard{}};
    testsupport::AllocGuard guard;
    // 288 blocks, with the type moving every 6 blocks, so each of the 12 types is entered twice.
    for (int b = 0; b < 12 * 24; ++b) {
        k.type = static_cast<double>((b / 6) % 12);
        // w swings between 0 and 1 from block to block, so every moved knob changes each block.
        const double w = 0.5 + 0.5 * std::sin(0.37 * b);
        for (std::size_t i = 0; i < params::PedalKnobs::count; ++i) {
            if (i == 8 || i == 9 || i == 10 || i == 11 || i == 12 || i == 19) continue;  // type..div, tapMs
            k.slot(i) = w;
        }
        for (std::size_t i = 0; i < block; ++i) l[i] = r[i] = static_cast<float>(0.3 * std::sin(0.05 * (b * 128.0 + i)));
        pedal.process(l.data(), r.data(), l.data(), r.data(), block, k, b * 128.0 / rate);
        // Reports are drained every block so their queue never has to grow.
        while (pedal.pop_report(rep)) {
        }
    }
    // Any allocation on any path, from switching, knob setup or processing, shows up in this
    // count.
    EXPECT_EQ(guard.allocations(), 0u);
}

// Knobs far outside their range at odd rates: the output stays finite (or the guard speaks).
TEST(ReverbMachines, wild_knobs_at_odd_rates_stay_finite) {
    // The rates include a 1 Hz and a 7 Hz extreme along with 768 kHz, and each is paired with
    // huge, infinite and NaN knobs.
    for (const double sr : {1.0, 7.0, 768000.0}) {
        for (const double wild : {1e39, -1e39, std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
            Pedal pedal(false, sr);
            params::PedalKnobs k = params::PedalKnobs::starting(false);
            for (std::size_t i = 0; i < params::PedalKnobs::count; ++i) {
                // Slots 8 to 10 are left alone, and the type is set per pass below.
                if (i != 8 && i != 9 && i != 10) k.slot(i) = wild;
            }
            k.bypass = 0;
            // Bypass off and full mix send every machine's wet output straight to the checked
            // buffers.
            k.mix = 1;
            std::vector<float> l(block), r(block);
            for (int t = 0; t < 12; ++t) {
                k.type = t;
                bool finite = true;
                bool guard = false;
                for (int b = 0; b < 8; ++b) {
                    // Each block starts with a unit impulse, and the output overwrites the same
                    // buffers.
                    for (std::size_t i = 0; i < block; ++i) l[i] = r[i] = i == 0 ? 1.0f : 0.0f;
                    pedal.process(l.data(), r.data(), l.data(), r.data(), block, k, b * 0.01);
                    PedalReport rep{PedalReport::Guard{}};
                    while (pedal.pop_report(rep)) guard = guard || std::holds_alternative<PedalReport::Guard>(rep.event);
                    for (std::size_t i = 0; i < block; ++i) finite = finite && std::isfinite(l[i]) && std::isfinite(r[i]);
                }
                // Each type passes either with finite output or with a Guard report from the
                // pedal.
                EXPECT_TRUE(finite || guard) << "rate " << sr << " knobs " << wild << " type " << t;
            }
        }
    }
}

}  // namespace
}  // namespace auralith::pedals::reverb
