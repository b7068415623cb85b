#include "fx/beat_fx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "common/rtguard/rtguard.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/blocks.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

using auralith::fx::BeatFx;
using auralith::fx::BeatType;
using auralith::params::BeatParams;

namespace {

using namespace testsupport;

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Renders `in` in blocks of `block_sizes` (cycled) with the block time t0 = start / rate,
// switching knobs at block starts; a block also ends at each change.
Stereo render(BeatFx& fx, const Stereo& in, const std::vector<KnobChange<BeatParams>>& changes,
              const std::vector<std::size_t>& block_sizes = {block}) {
    return render_blocks(in, changes, block_sizes, SplitAtChanges::yes,
                         [&](const float* l, const float* r, float* out_l, float* out_r, std::size_t n,
                             const BeatParams& knobs, std::size_t start) {
                             fx.process(l, r, out_l, out_r, n, knobs, static_cast<double>(start) / rate);
                         });
}

BeatParams beat(double fx, double on = 1.0, double depth = 0.5, double beats = 1.0,
                double time_mul = 0.5) {
    BeatParams p;
    p.fx = fx;
    p.on = on;
    p.depth = depth;
    p.beats = beats;
    p.timeMul = time_mul;
    return p;
}

bool bits_equal(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(BeatFx, absent_input_gives_silence) {
    BeatFx fx(rate);
    std::vector<float> l(block, 2.0f);
    std::vector<float> r(block, 2.0f);
    fx.process(nullptr, nullptr, l.data(), r.data(), block, beat(1), 0.0);
    EXPECT_EQ(peak(l, 0, block), 0.0);
    EXPECT_EQ(peak(r, 0, block), 0.0);
}

// Echo of an impulse played once the on envelope has settled (100 ms in): the first repeat
// lands exactly one effect time later at "depth" times its level. At the default 2 beats per
// second one beat is 500 ms, 24000 samples.
TEST(BeatFx, echo_lands_one_effect_time_later) {
    struct Case {
        const char* name;
        BeatParams knobs;
        double bps;
        std::size_t left;
        std::size_t right;
    };
    BeatParams ping_pong_desk = beat(2, 1, 0.5, 0.001);
    ping_pong_desk.desk = 2;
    const Case cases[] = {
        {"type 1, one beat at 2 bps", beat(1), 2.0, 24000, 24000},
        {"type 0, one beat", beat(0), 2.0, 24000, 24000},
        {"type 3, one beat", beat(3), 2.0, 24000, 24000},
        {"type 2: right echo at 1.5 times", beat(2), 2.0, 24000, 36000},
        {"timeMul 0 halves", beat(1, 1, 0.5, 1, 0.0), 2.0, 12000, 12000},
        {"timeMul 1 doubles", beat(1, 1, 0.5, 1, 1.0), 2.0, 48000, 48000},
        {"beats -1 as 1", beat(0, 1, 0.5, -1), 2.0, 24000, 24000},
        {"half a beat at 1 bps", beat(1, 1, 0.5, 0.5), 1.0, 24000, 24000},
        {"16 beats cut at 4 s", beat(0, 1, 0.5, 16), 2.0, 192000, 192000},
        {"tiny time floored at 1 ms", beat(0, 1, 0.5, 0.0001), 2.0, 48, 48},
        {"type 3 floored at 10 ms", beat(3, 1, 0.5, 0.0001), 2.0, 480, 480},
        {"type 2 desk floored at 10 ms", ping_pong_desk, 2.0, 480, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeatFx fx(rate);
        fx.set_grid(0.0, 0.0, c.bps);
        const std::size_t at = 4800;
        const std::size_t n = at + std::max(c.left, c.right) + 256;
        const Stereo in = both(impulse(n, at));
        const Stereo out = render(fx, in, {{0, c.knobs}});
        EXPECT_NEAR(out.left[at], 1.0, 1e-6);  // the dry impulse
        EXPECT_EQ(peak(out.left, at + 1, at + c.left), 0.0);
        EXPECT_NEAR(out.left[at + c.left], 0.5, 1e-6);
        EXPECT_EQ(peak(out.right, at + 1, at + c.right), 0.0);
        // Type 2's right echo is the left one fed back: depth times the feedback (0.55 here).
        EXPECT_NEAR(out.right[at + c.right], c.knobs.fx == 2 ? 0.5 * 0.55 : 0.5, 1e-6);
    }
}

// Repeats decay by the feedback of the type: the n-th echo of type 0 carries depth·g^(n-1).
TEST(BeatFx, echo_feedback_follows_depth_and_stays_below_one) {
    struct Case {
        const char* name;
        double depth;
        double desk;
        double feedback;
    };
    const Case cases[] = {
        {"depth 1: 0.75", 1.0, 0, 0.75},
        {"depth 0.5: 0.5", 0.5, 0, 0.5},
        {"desk: a single echo", 0.5, 2, 0.0},
        {"depth 4 held at 1", 4.0, 0, 0.75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeatFx fx(rate);
        BeatParams knobs = beat(0, 1, c.depth, 0.02);  // 10 ms = 480 samples at 2 bps
        knobs.desk = c.desk;
        const std::size_t at = 4800;
        const Stereo out = render(fx, both(impulse(at + 2000, at)), {{0, knobs}});
        EXPECT_NEAR(out.left[at + 480], c.depth, 1e-6);
        EXPECT_NEAR(out.left[at + 960], c.depth * c.feedback, 1e-6);
        EXPECT_NEAR(out.left[at + 1440], c.depth * c.feedback * c.feedback, 1e-6);
    }
}

// "on" 0 leaves the signal bit for bit as it came, for every type and for types outside
// 0..16 (which pass through also while on).
TEST(BeatFx, off_is_bit_exact_and_unknown_types_pass_through) {
    const Stereo in = stereo_noise(128 * 60, 987654321);
    for (int type = -2; type <= 18; ++type) {
        for (double on : {0.0, 1.0}) {
            if (on == 1.0 && type >= 0 && type <= 16) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "type " << type << " on " << on);
            BeatFx fx(rate);
            BeatParams knobs = beat(type, on, 1.0);
            const Stereo out = render(fx, in, {{0, knobs}});
            EXPECT_TRUE(bits_equal(out.left, in.left));
            EXPECT_TRUE(bits_equal(out.right, in.right));
        }
    }
}

TEST(BeatFx, type_is_truncated_towards_zero) {
    struct Case {
        const char* name;
        double fx;
        bool passes;
    };
    // -0.5 and NaN select type 0 (an echo); -1 and 17 pass through.
    const Case cases[] = {{"-0.5", -0.5, false}, {"NaN", not_a_number, false}, {"0.99", 0.99, false},
                          {"-1", -1.0, true},   {"17", 17.0, true},          {"1e300", 1e300, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeatFx fx(rate);
        const Stereo in = both(impulse(4800 + 24000 + 10, 4800));
        const Stereo out = render(fx, in, {{0, beat(c.fx)}});
        EXPECT_EQ(out.left[4800 + 24000], c.passes ? 0.0f : 0.5f);
    }
}

// A band switch off: that band passes by the effect; with the effect passing through, the sum
// of the bands is the input up to rounding.
TEST(BeatFx, band_split_sums_back_to_the_input) {
    const Stereo in = stereo_noise(128 * 40, 987654321);
    for (int mask = 0; mask < 7; ++mask) {
        SCOPED_TRACE(mask);
        BeatFx fx(rate);
        BeatParams knobs = beat(-1, 1);
        knobs.fLow = (mask & 1) ? 1 : 0;
        knobs.fMid = (mask & 2) ? 1 : 0;
        knobs.fHi = (mask & 4) ? 1 : 0;
        const Stereo out = render(fx, in, {{0, knobs}});
        for (std::size_t k = 0; k < in.frames(); ++k) {
            ASSERT_NEAR(out.left[k], in.left[k], 1e-6) << k;
        }
    }
}

TEST(BeatFx, band_switches_keep_the_low_band_out_of_the_echo) {
    // A 60 Hz tone with only the high band through the echo: the echo carries almost none of it.
    BeatFx fx(rate);
    BeatParams knobs = beat(0, 1, 1.0, 0.02);
    knobs.fLow = 0;
    knobs.fMid = 0;
    const std::size_t n = 48000;
    const Stereo in = both(sine(n, 60.0, rate));
    const Stereo out = render(fx, in, {{0, knobs}});
    // The output is the bypassed tone plus its faint echo: close to the input itself.
    const double dry = magnitude_at(in.left, 60.0, rate, n / 2, n);
    EXPECT_NEAR(magnitude_at(out.left, 60.0, rate, n / 2, n), dry, 0.02 * dry);
}

// Engage waits for the beat: with "on" 1.5 and a grid, an engage 0.2 beat after a beat reaches
// back 4800 samples and the beat roll's loop starts on that beat; right after the engage the
// roll plays the sample just captured, and 19200 samples later it jumps back to the beat.
TEST(BeatFx, quantised_engage_starts_the_loop_on_the_last_beat) {
    struct Case {
        const char* name;
        double on;
        std::size_t engage;  // frame of the engage; beats fall every 24000 frames
        bool grid;
        std::uint64_t back;
    };
    const Case cases[] = {
        {"0.2 beat after a beat", 1.5, 24000 + 4800, true, 4800},
        {"on 1: no reaching back", 1.0, 24000 + 4800, true, 0},
        {"second half of a beat", 1.5, 24000 + 14400, true, 0},
        {"no grid yet", 1.5, 24000 + 4800, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeatFx fx(rate);
        if (c.grid) {
            fx.set_grid(0.0, 0.0, 2.0);
        }
        const std::size_t n = c.engage + 30000;
        Stereo in(n);
        for (std::size_t i = 0; i < n; ++i) {  // a ramp tells where each sample came from
            in.left[i] = static_cast<float>(i) / static_cast<float>(n);
            in.right[i] = -in.left[i];
        }
        const Stereo out =
            render(fx, in, {{0, beat(11, 0.0, 1.0)}, {c.engage, beat(11, c.on, 1.0)}});
        EXPECT_EQ(fx.engage_back(), c.back);
        const std::size_t jump = c.engage + (24000 - c.back);
        // The loop start was captured `back` samples before the engage.
        for (std::size_t j : {std::size_t{0}, std::size_t{1}, std::size_t{500}}) {
            SCOPED_TRACE(j);
            EXPECT_NEAR(out.left[jump + j], in.left[c.engage - c.back + j], 1e-6);
            EXPECT_NEAR(out.right[jump + j], in.right[c.engage - c.back + j], 1e-6);
        }
        // Just after the engage the roll plays what is just captured: no audible change.
        EXPECT_NEAR(out.left[c.engage + 10], in.left[c.engage + 10], 1e-6);
    }
}

TEST(BeatFx, triplet_roll_loops_two_thirds_of_a_beat) {
    BeatFx fx(rate);
    fx.set_grid(0.0, 0.0, 2.0);
    const std::size_t engage = 1280;
    const std::size_t n = engage + 40000;
    Stereo in(n);
    for (std::size_t i = 0; i < n; ++i) {
        in.left[i] = in.right[i] = static_cast<float>(i) / static_cast<float>(n);
    }
    const Stereo out = render(fx, in, {{0, beat(15, 0.0, 1.0)}, {engage, beat(15, 1.0, 1.0)}});
    EXPECT_NEAR(out.left[engage + 16000 + 3], in.left[engage + 3], 1e-6);
    EXPECT_NEAR(out.left[engage + 32000 + 3], in.left[engage + 3], 1e-6);
}

// Type 4: each pass of the stutter loop plays a whole tone faster, up to four times.
TEST(BeatFx, stutter_speeds_up_by_a_whole_tone_each_pass) {
    BeatFx fx(rate);
    const double beats = 0.02;  // 10 ms = 480 samples
    const std::size_t engage = 1280;
    // A 1 kHz tone: each pass raises it by 2^(1/6).
    const std::size_t n = engage + 48000;
    const Stereo in = both(sine(n, 1000.0, rate));
    Stereo frozen = in;
    for (std::size_t i = engage + 480; i < n; ++i) {
        frozen.left[i] = frozen.right[i] = 0.0f;  // only the captured pass remains
    }
    const Stereo out = render(fx, frozen, {{0, beat(4, 0.0, 1.0, beats)}, {engage, beat(4, 1.0, 1.0, beats)}});
    // Far into the loop the speed is 4: the 1 kHz capture plays at 4 kHz.
    const std::size_t from = n - 9600;
    EXPECT_GT(magnitude_at(out.left, 4000.0, rate, from, n), 5.0 * magnitude_at(out.left, 1000.0, rate, from, n));
    // Depth below 0.03 drops the loop until the next engage.
    BeatFx dropped(rate);
    const Stereo quiet = render(dropped, frozen,
                                {{0, beat(4, 0.0, 1.0, beats)},
                                 {engage, beat(4, 1.0, 1.0, beats)},
                                 {engage + 2560, beat(4, 1.0, 0.01, beats)},
                                 {engage + 5120, beat(4, 1.0, 1.0, beats)}});
    EXPECT_EQ(peak(quiet.left, engage + 5120, n), 0.0);
}

// Type 12: the shift in semitones is (timeMul·150 − 50)·0.12 rounded half up.
TEST(BeatFx, pitch_shift_follows_time_mul) {
    struct Case {
        const char* name;
        double time_mul;
        int semitones;
    };
    const Case cases[] = {{"0: -6", 0.0, -6}, {"0.25: -1.5 rounds to -1", 0.25, -1},
                          {"0.5: +3", 0.5, 3}, {"1: +12", 1.0, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BeatFx fx(rate);
        const std::size_t n = 48000;
        const Stereo in = both(sine(n, 440.0, rate));
        const Stereo out = render(fx, in, {{0, beat(12, 1.0, 1.0, 1.0, c.time_mul)}});
        const double shifted = 440.0 * std::pow(2.0, c.semitones / 12.0);
        // The heads restart with a new phase at every turn of the window, so the levels are
        // taken over short stretches and summed.
        double at_shift = 0;
        double at_source = 0;
        int stretches = 0;
        for (std::size_t from = n / 2; from + 2048 <= n; from += 2048, ++stretches) {
            // 440 Hz and a semitone away lie about one bin apart in 2048 frames: only a plain
            // DFT bin tells them apart.
            at_shift += magnitude_at(out.left, shifted, rate, from, from + 2048, Window::rectangular);
            at_source += magnitude_at(out.left, 440.0, rate, from, from + 2048, Window::rectangular);
        }
        EXPECT_GT(at_shift / stretches, 0.3);  // the input's amplitude is 0.5
        EXPECT_GT(at_shift, 8.0 * at_source);
    }
}

// Type 13: the speed falls to 0 within the effect time; after the stop the output is silent.
TEST(BeatFx, tape_brake_stops_within_the_effect_time) {
    BeatFx fx(rate);
    fx.set_grid(0.0, 0.0, 1.0);  // one beat = 1000 ms = 48000 samples
    const std::size_t engage = 12800;
    const std::size_t n = engage + 60000;
    const Stereo in = both(sine(n, 300.0, rate));
    const Stereo out = render(fx, in, {{0, beat(13, 0.0)}, {engage, beat(13, 1.0)}});
    EXPECT_GT(peak(out.left, engage + 20000, engage + 21000), 0.1);
    EXPECT_LT(peak(out.left, engage + 48000, n), 1e-9);
    // The last 2.5 % (1200 samples) fade to silence.
    EXPECT_LT(peak(out.left, engage + 47800, engage + 48000), 0.1);
}

// Type 10 at depth 1: the second half of every period is silent after a 2 ms edge.
TEST(BeatFx, gate_cuts_the_second_half_of_each_period) {
    BeatFx fx(rate);
    fx.set_grid(0.0, 0.0, 2.0);
    const std::size_t n = 48000 * 2;
    Stereo in(n);
    std::fill(in.left.begin(), in.left.end(), 0.5f);
    std::fill(in.right.begin(), in.right.end(), 0.5f);
    const Stereo out = render(fx, in, {{0, beat(10, 1.0, 1.0)}});
    // Beats at 0, 24000, 48000...; the gate closes from 12000 + 2 ms edge on.
    EXPECT_NEAR(out.left[48000 + 6000], 0.5, 1e-6);
    EXPECT_LT(std::fabs(out.left[48000 + 12000 + 960]), 1e-3);
    EXPECT_NEAR(out.left[48000 + 24000 + 960], 0.5, 1e-3);
}

// Desk-mode filter sweep at depth 0 leaves the signal dry, bit for bit.
TEST(BeatFx, desk_sweep_at_depth_zero_is_dry) {
    for (double type : {9.0, 14.0}) {
        SCOPED_TRACE(type);
        BeatFx fx(rate);
        BeatParams knobs = beat(type, 1.0, 0.0);
        knobs.desk = 2;
        const Stereo in = stereo_noise(128 * 20, 987654321);
        const Stereo out = render(fx, in, {{0, knobs}});
        EXPECT_TRUE(bits_equal(out.left, in.left));
    }
}

// The reverbs take their input through the on envelope: after "on" drops the tail rings out.
TEST(BeatFx, reverb_tails_ring_out_after_off) {
    for (double type : {5.0, 6.0}) {
        SCOPED_TRACE(type);
        BeatFx fx(rate);
        const std::size_t off = 48000;
        const std::size_t n = off + 24000;
        Stereo in = stereo_noise(n, 987654321);
        for (std::size_t i = off; i < n; ++i) {
            in.left[i] = in.right[i] = 0.0f;
        }
        const Stereo out = render(fx, in, {{0, beat(type, 1.0, 1.0)}, {off, beat(type, 0.0, 1.0)}});
        EXPECT_GT(peak(out.left, off + 4800, off + 9600), 1e-3);
    }
}

// The endless riser sounds on silence while on, and its tone falls silent after "on" drops.
TEST(BeatFx, riser_sounds_while_on) {
    BeatFx fx(rate);
    const std::size_t n = 48000 * 2;
    const Stereo in(n);
    const Stereo out = render(fx, in, {{0, beat(16, 1.0, 1.0)}, {48000, beat(16, 0.0, 1.0)}});
    EXPECT_GT(peak(out.left, 24000, 48000), 0.01);
    EXPECT_LT(peak(out.left, 48000 + 24000, n), 1e-20);
}

// A time change of more than 96 samples becomes a 30 ms crossfade, not a jump.
TEST(BeatFx, delay_time_change_crossfades) {
    BeatFx fx(rate);
    const std::size_t change = 128 * 400;
    const std::size_t n = change + 4800;
    const Stereo in = both(sine(n, 100.0, rate));
    // 0.02 beat = 480 samples; 0.025 beat = 600: 120 samples apart.
    const Stereo out = render(fx, in, {{0, beat(0, 1.0, 1.0, 0.02)}, {change, beat(0, 1.0, 1.0, 0.025)}});
    double own = 0;
    for (std::size_t i = change - 2000; i < change; ++i) {
        own = std::max(own, std::fabs(static_cast<double>(out.left[i]) - out.left[i - 1]));
    }
    double during = 0;
    for (std::size_t i = change; i < n; ++i) {
        during = std::max(during, std::fabs(static_cast<double>(out.left[i]) - out.left[i - 1]));
    }
    EXPECT_LE(during, 1.5 * own);
}

// Changing the type clears the rings at once: an echo in flight does not come out.
TEST(BeatFx, type_change_clears_the_echo) {
    BeatFx fx(rate);
    const std::size_t at = 4800;
    const Stereo in = both(impulse(at + 24000 + 128, at));
    const Stereo out = render(fx, in, {{0, beat(0)}, {at + 1280, beat(1)}});
    EXPECT_EQ(out.left[at + 24000], 0.0f);
}

// A NaN in the output silences the block and clears the sound; later blocks run normally.
TEST(BeatFx, nan_block_is_silenced_and_the_next_runs_normally) {
    for (int type = 0; type <= 16; ++type) {
        SCOPED_TRACE(type);
        BeatFx fx(rate);
        const std::size_t n = 128 * 120;
        Stereo in = stereo_noise(n, 987654321);
        in.left[128 * 20 + 50] = std::numeric_limits<float>::quiet_NaN();
        const Stereo out = render(fx, in, {{0, beat(type, 1.0, 1.0, 0.05)}});
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_TRUE(std::isfinite(out.left[k]) && std::isfinite(out.right[k])) << k;
        }
        EXPECT_EQ(peak(out.left, 128 * 20, 128 * 21), 0.0);
        EXPECT_GT(peak(out.left, n - 128, n), 0.0);
    }
}

// Constant knobs and a steady grid give the same output whatever the block lengths (up to the
// rounding of the block start times).
TEST(BeatFx, uneven_blocks_match_whole_blocks) {
    const Stereo in = stereo_noise(128 * 80, 987654321);
    for (int type = 0; type <= 16; ++type) {
        SCOPED_TRACE(type);
        BeatFx whole(rate);
        BeatFx uneven(rate);
        // A period that puts no gate edge exactly on a sample, where the rounding of the block
        // start times could tip it either way.
        const BeatParams knobs = beat(type, 1.0, 0.8, 0.1037);
        const Stereo a = render(whole, in, {{0, knobs}});
        const Stereo b = render(uneven, in, {{0, knobs}}, {1, 7, 64, 13});
        for (std::size_t k = 0; k < in.frames(); ++k) {
            ASSERT_NEAR(a.left[k], b.left[k], 1e-4) << k;
            ASSERT_NEAR(a.right[k], b.right[k], 1e-4) << k;
        }
    }
}

namespace {

// Knob corners for the robustness checks: in range, at the ends, and far outside.
std::vector<BeatParams> knob_corners(int type) {
    std::vector<BeatParams> corners;
    const double depths[] = {0.0, 1.0, 25.0, -3.0};
    const double time_muls[] = {0.0, 1.0, -40.0, 40.0};
    const double beats[] = {0.0, 0.001, 1.0, -16.0, 1e12};
    for (double depth : depths) {
        for (double time_mul : time_muls) {
            for (double b : beats) {
                for (double desk : {0.0, 2.0}) {
                    BeatParams p = beat(type, 1.5, depth, b, time_mul);
                    p.desk = desk;
                    p.pad = desk == 2 ? 1.0 : -5.0;
                    p.fLow = b > 0 ? 1 : 0;
                    corners.push_back(p);
                }
            }
        }
    }
    BeatParams nan_knobs = beat(type, 1.0, not_a_number, not_a_number, not_a_number);
    nan_knobs.pad = not_a_number;
    corners.push_back(nan_knobs);
    return corners;
}

}  // namespace

// Noise at every knob corner, for every type: every output sample is finite and no block
// allocates (type changes, engages and NaN recovery included).
TEST(BeatFx, knob_extremes_give_finite_output_without_allocation) {
    const Stereo in = stereo_noise(128 * 24, 987654321);
    BeatFx fx(rate);
    fx.set_grid(0.3, 0.25, 2.5);
    std::vector<std::vector<BeatParams>> corners;
    for (int type = 0; type <= 16; ++type) {
        corners.push_back(knob_corners(type));
    }
    Stereo out(in.frames());
    double t = 0;
    testsupport::AllocGuard guard;
    for (int type = 0; type <= 16; ++type) {
        for (const BeatParams& knobs : corners[type]) {
            BeatParams off = knobs;
            off.on = 0;
            for (std::size_t s = 0; s < in.frames(); s += block) {
                // Engage in the second block, release in the last two.
                const BeatParams& now = (s == 0 || s + 2 * block >= in.frames()) ? off : knobs;
                fx.process(&in.left[s], &in.right[s], &out.left[s], &out.right[s], block, now, t);
                t += static_cast<double>(block) / rate;
            }
            for (std::size_t k = 0; k < out.frames(); ++k) {
                if (!std::isfinite(out.left[k]) || !std::isfinite(out.right[k])) {
                    rtguard::Pause pause;
                    ADD_FAILURE() << "type " << type << " depth " << knobs.depth << " timeMul "
                                  << knobs.timeMul << " beats " << knobs.beats << " desk "
                                  << knobs.desk << " sample " << k;
                    return;
                }
            }
        }
    }
}

// After noise at the extremes of depth, timeMul, desk and pad, silence in gives silence out
// once the tail has died: after "on" drops, and with "on" kept for every type but the loops
// (which replay their capture while on) and the riser (a generator).
TEST(BeatFx, silence_follows_the_tail) {
    struct Corner {
        double depth;
        double time_mul;
        double desk;
        double pad;
    };
    const Corner corners[] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 2, 1}, {1, 0, 2, 0}};
    for (int type = 0; type <= 16; ++type) {
        for (const Corner& c : corners) {
            for (bool keep_on : {true, false}) {
                // The echoes take their input through the on envelope, so with silence in they
                // behave alike either way; the loops replay their capture while on, and the
                // riser is a generator.
                const auto kind = static_cast<BeatType>(type);
                const bool echo = kind == BeatType::echo || kind == BeatType::damped_echo ||
                                  kind == BeatType::ping_pong_echo || kind == BeatType::bright_echo;
                const bool loop = kind == BeatType::rising_stutter || kind == BeatType::beat_roll ||
                                  kind == BeatType::triplet_roll;
                if (keep_on && (echo || loop || kind == BeatType::endless_riser)) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << "type " << type << " depth " << c.depth
                                                << " timeMul " << c.time_mul << " desk "
                                                << c.desk << " on kept " << keep_on);
                BeatFx fx(rate);
                fx.set_grid(0.0, 0.0, 2.0);
                // 0.02 beat: the shortest times, so that the longest feedback dies quickly.
                BeatParams knobs = beat(type, 1.0, c.depth, 0.02, c.time_mul);
                knobs.desk = c.desk;
                knobs.pad = c.pad;
                const Stereo in = stereo_noise(24000, 987654321);
                render(fx, in, {{0, knobs}});
                BeatParams tail = knobs;
                tail.on = keep_on ? 1.0 : 0.0;
                const Stereo quiet(block);
                Stereo out(block);
                double t = 0.5;
                double last = 1;
                for (std::size_t b = 0; b < 48000 * 40 / block && last >= 1e-6; ++b) {
                    // Look at whole 0.1 s stretches: a loop may pass through zero for a while.
                    last = 0;
                    for (int i = 0; i < 38; ++i) {
                        fx.process(quiet.left.data(), quiet.right.data(), out.left.data(), out.right.data(),
                                   block, tail, t);
                        t += static_cast<double>(block) / rate;
                        last = std::max({last, peak(out.left, 0, block), peak(out.right, 0, block)});
                    }
                }
                EXPECT_LT(last, 1e-6);
            }
        }
    }
}
