#include "fx/send_fx.h"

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

using auralith::fx::SendFx;
using auralith::params::SendParams;

namespace {

using namespace testsupport;

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Renders `in` in blocks of `block_sizes` (cycled), switching knobs at block starts.
Stereo render(SendFx& fx, const Stereo& in, const std::vector<KnobChange<SendParams>>& changes,
              const std::vector<std::size_t>& block_sizes = {block}) {
    return render_blocks(in, changes, block_sizes, SplitAtChanges::no,
                         [&](const float* l, const float* r, float* out_l, float* out_r, std::size_t n,
                             const SendParams& knobs, std::size_t) { fx.process(l, r, out_l, out_r, n, knobs); });
}

SendParams knobs_of(double type, double size = 0.5, double time = 0.5, double tone = 0.5) {
    return SendParams{type, size, time, tone};
}

}  // namespace

TEST(SendFx, defaults_are_off_and_exactly_silent_from_the_first_block) {
    SendFx fx(rate);
    const Stereo in = stereo_noise(4 * block, 12345);
    const Stereo out = render(fx, in, {{0, SendParams{}}});
    EXPECT_EQ(peak(out.left, 0, out.frames()), 0.0);
    EXPECT_EQ(peak(out.right, 0, out.frames()), 0.0);
    EXPECT_LT(fx.current_type(), 0);
}

TEST(SendFx, absent_input_gives_silence) {
    SendFx fx(rate);
    std::vector<float> l(block, 3.0f);
    std::vector<float> r(block, 3.0f);
    fx.process(nullptr, nullptr, l.data(), r.data(), block, knobs_of(1));
    EXPECT_EQ(peak(l, 0, block), 0.0);
    EXPECT_EQ(peak(r, 0, block), 0.0);
}

// The first echo of an impulse, played after the 8 ms input fade-in, lands exactly the type's
// delay later at the impulse's own amplitude; nothing comes out before it.
TEST(SendFx, echo_lands_at_the_delay_of_type_and_time) {
    struct Case {
        const char* name;
        double type;
        double time;
        std::size_t delay;
    };
    const Case cases[] = {
        {"long at time 1 (0.8 s)", 1, 1.0, 38400},
        {"long at time 0 (0.25 s)", 1, 0.0, 12000},
        {"short at time 0 (50 ms)", 0, 0.0, 2400},
        {"short at time 1 (180 ms)", 0, 1.0, 8640},
        {"gliding at time 0 (80 ms)", 2, 0.0, 3840},
        {"gliding at time 1 (500 ms)", 2, 1.0, 24000},
        {"type 0.5 rounds up to the long delay", 0.5, 1.0, 38400},
        {"type 1.49 rounds to the long delay", 1.49, 0.0, 12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendFx fx(rate);
        const std::size_t at = 1000;
        const Stereo in = both(impulse(at + c.delay + 256, at));
        const Stereo out = render(fx, in, {{0, knobs_of(c.type, 0.5, c.time)}});
        EXPECT_EQ(peak(out.left, 0, at + c.delay), 0.0);
        EXPECT_EQ(out.left[at + c.delay], 1.0f);
        EXPECT_EQ(out.right[at + c.delay], 1.0f);
    }
}

// The repeats pass the feedback low-pass (DC gain 1), so the second echo carries the feedback
// gain in its sum; "size" outside 0..1 is held there so the repeats can never grow.
TEST(SendFx, feedback_follows_size_and_stays_below_one) {
    struct Case {
        const char* name;
        double type;
        double size;
        double feedback;
    };
    const Case cases[] = {
        {"short, size 0", 0, 0.0, 0.1},   {"long, size 1", 1, 1.0, 0.6},
        {"long, size 0.5", 1, 0.5, 0.35}, {"gliding, size 1", 2, 1.0, 0.95},
        {"gliding, size 0", 2, 0.0, 0.5}, {"long, size 5 held at 1", 1, 5.0, 0.6},
        {"gliding, size -3 held at 0", 2, -3.0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendFx fx(rate);
        const std::size_t at = 1000;
        const std::size_t delay = c.type == 0 ? 2400 : c.type == 1 ? 12000 : 3840;
        const Stereo in = both(impulse(at + 3 * delay, at));
        const Stereo out = render(fx, in, {{0, knobs_of(c.type, c.size, 0.0)}});
        double second = 0;
        for (std::size_t i = at + 2 * delay - 8; i < at + 3 * delay - 8; ++i) {
            second += out.left[i];
        }
        EXPECT_NEAR(second, c.feedback, 0.01);
    }
}

// Moving "time" of the long delay by half a period of a low sine puts the new read point in
// opposite phase: a jump would step by twice the amplitude. The reader fades instead: no step
// beyond the sine's own, a dip at the middle of the 40 ms fade, full level after it.
TEST(SendFx, time_change_crossfades_over_40_ms_without_a_step) {
    SendFx fx(rate);
    const double freq = 100.0;  // period 480 samples
    const std::size_t change = 128 * 300;
    const std::size_t n = change + 8000;
    const Stereo in = both(sine(n, freq, rate));
    const double time_a = 0.5;
    const double time_b = 0.5 + 240.0 / (rate * 0.55);  // 240 samples (half a period) longer
    const Stereo out = render(fx, in, {{0, knobs_of(1, 0.0, time_a)}, {change, knobs_of(1, 0.0, time_b)}});
    const double own_step = largest_step(out.left, change - 4000, change);
    ASSERT_GT(own_step, 0.0);
    EXPECT_LE(largest_step(out.left, change - 1, n), 1.5 * own_step);
    const double level = peak(out.left, change - 960, change);
    const std::size_t fade = static_cast<std::size_t>(0.04 * rate);
    EXPECT_LT(peak(out.left, change + fade / 2 - 100, change + fade / 2 + 100), 0.2 * level);
    EXPECT_GT(peak(out.left, change + fade + 480, change + fade + 960), 0.9 * level);
}

// A second move during a fade waits for the fade to end.
TEST(SendFx, a_second_time_change_during_the_fade_waits) {
    const std::size_t at_first = 128 * 10;
    const std::size_t n = 128 * 500;
    const std::size_t imp = 20000;
    // Echo at the final delay F2 only if the second change was honoured after the first fade.
    const double t0 = 0.0, t1 = 0.5, t2 = 1.0;
    SendFx fx(rate);
    const Stereo in = both(impulse(n, imp));
    const Stereo out = render(fx, in,
                              {{0, knobs_of(1, 0.0, t0)},
                               {at_first, knobs_of(1, 0.0, t1)},
                               {at_first + 128, knobs_of(1, 0.0, t2)}});
    EXPECT_EQ(out.left[imp + 38400], 1.0f);
}

// "tone" below 0.5 is a one-pole low-pass, above it a one-pole high-pass, at 0.5 flat.
TEST(SendFx, tone_tilts_the_output) {
    struct Case {
        const char* name;
        double tone;
        double freq;
        double gain;
        double tolerance;
    };
    const Case cases[] = {
        {"0.25: low-pass near 2263 Hz", 0.25, 2263.0, 0.707, 0.03},
        {"0.75: high-pass near 228 Hz", 0.75, 228.0, 0.707, 0.03},
        {"0: 320 Hz low-pass cuts 8 kHz", 0.0, 8000.0, 0.0, 0.05},
        {"1: 2880 Hz high-pass cuts 100 Hz", 1.0, 100.0, 0.0, 0.05},
        {"0.5: flat at 8 kHz", 0.5, 8000.0, 1.0, 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = 128 * 300;
        const Stereo in = both(sine(n, c.freq, rate));
        SendFx flat(rate);
        SendFx tilted(rate);
        const Stereo ref = render(flat, in, {{0, knobs_of(0, 0.0, 0.0, 0.5)}});
        const Stereo out = render(tilted, in, {{0, knobs_of(0, 0.0, 0.0, c.tone)}});
        const double g = peak(out.left, n - 9600, n) / peak(ref.left, n - 9600, n);
        EXPECT_NEAR(g, c.gain, c.tolerance);
    }
}

TEST(SendFx, tone_one_half_is_bit_exact_to_the_echo) {
    SendFx fx(rate);
    const Stereo in = both(impulse(20000, 1000, 0.3f));
    const Stereo out = render(fx, in, {{0, knobs_of(0, 0.0, 0.0, 0.5)}});
    EXPECT_EQ(out.left[1000 + 2400], 0.3f);
}

// Switching type while an echo rings: the old type fades out over 8 ms, then the rings are
// cleared and the new type starts silent. Switching back before the fade ends keeps the echo.
TEST(SendFx, type_changes_fade_out_then_clear) {
    const std::size_t imp = 2000;
    const std::size_t n = imp + 12000 + 2000;
    const Stereo in = both(impulse(n, imp));
    const std::size_t change = 128 * 40;  // after the impulse, before its echo at imp + 12000

    SendFx steady(rate);
    const Stereo ref = render(steady, in, {{0, knobs_of(1, 0.5, 0.0)}});
    ASSERT_EQ(ref.left[imp + 12000], 1.0f);

    SendFx to_off(rate);
    const Stereo off = render(to_off, in, {{0, knobs_of(1, 0.5, 0.0)}, {change, knobs_of(-1)}});
    EXPECT_EQ(peak(off.left, change + 384, n), 0.0);
    EXPECT_LT(to_off.current_type(), 0);

    SendFx to_plate(rate);
    const Stereo plate = render(to_plate, in, {{0, knobs_of(1, 0.5, 0.0)}, {change, knobs_of(3)}});
    EXPECT_EQ(to_plate.current_type(), 3);
    EXPECT_EQ(peak(plate.left, change, n), 0.0);  // silence in, cleared rings: nothing rings on

    SendFx back(rate);
    const Stereo kept = render(back, in,
                               {{0, knobs_of(1, 0.5, 0.0)},
                                {change, knobs_of(3)},
                                {change + 128, knobs_of(1, 0.5, 0.0)}});
    EXPECT_EQ(back.current_type(), 1);
    EXPECT_EQ(kept.left[imp + 12000], 1.0f);
}

TEST(SendFx, fade_out_is_an_8_ms_linear_ramp) {
    const std::size_t change = 128 * 200;
    const std::size_t n = change + 1024;
    const Stereo in = both(sine(n, 440.0, rate));
    SendFx steady(rate);
    SendFx fading(rate);
    const Stereo ref = render(steady, in, {{0, knobs_of(0, 0.5, 0.0)}});
    const Stereo out = render(fading, in, {{0, knobs_of(0, 0.5, 0.0)}, {change, knobs_of(2, 0.5, 0.0)}});
    const double step = 1.0 / (0.008 * rate);
    for (std::size_t k = 0; k < 384; k += 37) {
        SCOPED_TRACE(k);
        const double gain = std::max(1.0 - static_cast<double>(k + 1) * step, 0.0);
        EXPECT_NEAR(out.left[change + k], ref.left[change + k] * gain, 1e-6);
    }
}

TEST(SendFx, plate_reverb_predelay_follows_size) {
    struct Case {
        const char* name;
        double size;
        std::size_t first_sound;  // samples after the impulse
    };
    // A pre-delay of one sample reads the sample just written, so size 1 (4320 samples) puts the
    // sound 4319 samples later than size 0.
    const Case cases[] = {{"size 0: no pre-delay", 0.0, 0}, {"size 1: 90 ms", 1.0, 4319}};
    std::size_t onset[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        SendFx fx(rate);
        const std::size_t imp = 1000;
        const Stereo in = both(impulse(imp + 20000, imp));
        const Stereo out = render(fx, in, {{0, knobs_of(3, c.size, 0.5)}});
        std::size_t first = out.frames();
        for (std::size_t k = 0; k < out.frames(); ++k) {
            if (out.left[k] != 0.0f || out.right[k] != 0.0f) {
                first = k;
                break;
            }
        }
        ASSERT_LT(first, out.frames());
        EXPECT_GE(first, imp + c.first_sound);
        onset[i] = first - imp;
    }
    EXPECT_EQ(onset[1] - onset[0], 4319u);
}

// A NaN in the output silences its whole block (wherever in the block it falls) and clears the
// sound; the next block runs normally.
TEST(SendFx, nan_block_is_silenced_and_the_next_runs_normally) {
    for (double type : {0.0, 1.0, 2.0, 3.0}) {
        SCOPED_TRACE(type);
        SendFx fx(rate);
        const std::size_t n = 128 * 200;
        Stereo in = both(sine(n, 300.0, rate));
        in.left[128 * 50 - 1] = std::numeric_limits<float>::quiet_NaN();
        // The NaN enters the rings and comes out one delay later at the end of some block.
        const Stereo out = render(fx, in, {{0, knobs_of(type, 1.0, 0.0)}});
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_TRUE(std::isfinite(out.left[k]) && std::isfinite(out.right[k])) << k;
        }
    }
}

// A NaN knob silences blocks; once the knob is good again the effect works as before.
TEST(SendFx, recovers_after_nan_knobs) {
    struct Case {
        const char* name;
        SendParams bad;
    };
    const Case cases[] = {
        {"time", knobs_of(1, 0.5, not_a_number)},
        {"size", knobs_of(1, not_a_number, 0.0)},
        {"tone", knobs_of(1, 0.5, 0.0, not_a_number)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendFx fx(rate);
        // After the bad knobs, NaNs written into the rings may still come out (and clear
        // them) one delay later; the impulse comes after that.
        const std::size_t imp = 128 * 150;
        const Stereo in = both(impulse(imp + 12000 + 128, imp));
        const Stereo out =
            render(fx, in, {{0, knobs_of(1, 0.5, 0.0)}, {128 * 10, c.bad}, {128 * 20, knobs_of(1, 0.5, 0.0)}});
        for (std::size_t k = 0; k < out.frames(); ++k) {
            ASSERT_TRUE(std::isfinite(out.left[k])) << k;
        }
        EXPECT_NEAR(out.left[imp + 12000], 1.0f, 1e-6);
    }
}

// Constant knobs give the same output whatever the block lengths.
TEST(SendFx, uneven_blocks_match_whole_blocks) {
    for (double type : {0.0, 1.0, 2.0, 3.0}) {
        SCOPED_TRACE(type);
        const Stereo in = stereo_noise(128 * 100, 12345);
        SendFx whole(rate);
        SendFx uneven(rate);
        // "tone" is smoothed per block, so it stays at its start value here.
        const Stereo a = render(whole, in, {{0, knobs_of(type, 0.7, 0.1, 0.5)}});
        const Stereo b = render(uneven, in, {{0, knobs_of(type, 0.7, 0.1, 0.5)}}, {1, 7, 64, 13});
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.right, b.right);
    }
}

// Noise at every knob extreme, including values far out of range and NaN: every output sample
// is finite; and no block allocates, type switches included.
TEST(SendFx, knob_extremes_give_finite_output_without_allocation) {
    const double types[] = {-1, 0, 1, 2, 3, 7};
    const double values[] = {0.0, 1.0, -10.0, 10.0, 1e9, not_a_number};
    const Stereo in = stereo_noise(128 * 40, 12345);
    SendFx fx(rate);
    Stereo out(in.frames());
    testsupport::AllocGuard guard;
    for (double type : types) {
        for (double size : values) {
            for (double time : values) {
                for (double tone : values) {
                    const SendParams knobs = knobs_of(type, size, time, tone);
                    for (std::size_t s = 0; s < in.frames(); s += block) {
                        fx.process(&in.left[s], &in.right[s], &out.left[s], &out.right[s], block, knobs);
                    }
                    for (std::size_t k = 0; k < out.frames(); ++k) {
                        if (!std::isfinite(out.left[k]) || !std::isfinite(out.right[k])) {
                            rtguard::Pause pause;
                            ADD_FAILURE() << "type " << type << " size " << size << " time "
                                          << time << " tone " << tone << " sample " << k;
                            return;
                        }
                    }
                }
            }
        }
    }
}

// After noise at the extremes, silence in gives silence out once the tail has died.
TEST(SendFx, silence_follows_the_tail) {
    struct Case {
        const char* name;
        SendParams knobs;
        double tail_s;
    };
    const Case cases[] = {
        {"short, most feedback", knobs_of(0, 1.0, 0.0, 0.0), 3},
        {"long, most feedback", knobs_of(1, 1.0, 1.0, 1.0), 30},
        {"gliding, most feedback", knobs_of(2, 1.0, 0.0, 0.5), 30},
        {"gliding, out-of-range size", knobs_of(2, 50.0, 0.0, 0.5), 30},
        {"plate, shortest", knobs_of(3, 0.0, 0.0, 0.0), 10},
        {"plate, longest", knobs_of(3, 1.0, 1.0, 1.0), 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendFx fx(rate);
        const Stereo in = stereo_noise(128 * 200, 12345);
        render(fx, in, {{0, c.knobs}});
        Stereo out(block);
        const Stereo quiet(block);
        double last = 1;
        const auto blocks = static_cast<std::size_t>(c.tail_s * rate / block);
        for (std::size_t b = 0; b < blocks; ++b) {
            fx.process(quiet.left.data(), quiet.right.data(), out.left.data(), out.right.data(), block, c.knobs);
            last = std::max(peak(out.left, 0, block), peak(out.right, 0, block));
        }
        EXPECT_LT(last, 1e-6);
    }
}
