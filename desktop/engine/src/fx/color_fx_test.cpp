#include "fx/color_fx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "testsupport/alloc_guard.h"

using auralith::fx::ColorFx;

namespace {

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;

struct Stereo {
    std::vector<double> left, right;
};

// Runs an effect the way the colour section does: one apply_knobs per 128-frame block, then the
// block's left samples, then its right samples. The input function gives sample n of channel c.
Stereo run(ColorFx& fx, std::int64_t type, bool open, double color, double param, std::size_t frames,
           const std::function<double(int, std::size_t)>& input) {
    Stereo out;
    out.left.reserve(frames);
    out.right.reserve(frames);
    for (std::size_t start = 0; start < frames; start += block) {
        const std::size_t n = std::min(block, frames - start);
        fx.apply_knobs(type, open, color, param);
        for (std::size_t i = 0; i < n; ++i) { out.left.push_back(fx.tick(0, input(0, start + i))); }
        for (std::size_t i = 0; i < n; ++i) { out.right.push_back(fx.tick(1, input(1, start + i))); }
    }
    return out;
}

auto sine(double freq_hz, double amplitude = 1.0) {
    return [=](int, std::size_t n) { return amplitude * std::sin(2.0 * std::numbers::pi * freq_hz * n / rate); };
}

double rms(const std::vector<double>& v, std::size_t from) {
    double sum = 0.0;
    for (std::size_t i = from; i < v.size(); ++i) { sum += v[i] * v[i]; }
    return std::sqrt(sum / static_cast<double>(v.size() - from));
}

// Gain of a sine through the effect, measured after it has settled.
double sine_gain(std::int64_t type, double color, double param, double freq_hz) {
    ColorFx fx(rate);
    const Stereo out = run(fx, type, true, color, param, 24000, sine(freq_hz));
    return rms(out.left, 12000) / (1.0 / std::sqrt(2.0));
}

TEST(ColorFx, every_type_gives_finite_bounded_output_over_a_table_of_knobs) {
    const double colors[] = {0.0, 0.2, 0.499, 0.501, 0.8, 1.0};
    const double params[] = {0.0, 0.5, 1.0, -0.5, 1.5, 3.0};
    for (std::int64_t type = -1; type <= 6; ++type) {
        for (double color : colors) {
            for (double param : params) {
                SCOPED_TRACE(testing::Message() << "type " << type << " color " << color << " param " << param);
                ColorFx fx(rate);
                std::uint32_t seed = 12345;
                auto noise = [&](int, std::size_t n) {
                    seed = seed * 1664525u + 1013904223u;
                    const double v = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
                    return n < 9600 ? 0.9 * v : 0.0;  // 0.2 s of noise, then silence
                };
                const Stereo out = run(fx, type, true, color, param, 14400, noise);
                double peak = 0.0;
                for (std::size_t i = 0; i < out.left.size(); ++i) {
                    ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
                    peak = std::max({peak, std::fabs(out.left[i]), std::fabs(out.right[i])});
                }
                EXPECT_LT(peak, 8.0);
            }
        }
    }
}

// Type 3: a resonant filter at 80·125^param Hz, band-pass of unity peak gain above the centre,
// notch below it.
TEST(ColorFx, resonant_type_has_its_band_pass_and_notch_at_the_set_centre) {
    struct Case { const char* name; double color, param, freq_hz, min_gain, max_gain; };
    const double centre = 80.0 * std::sqrt(125.0);  // param 0.5: 894.4 Hz
    const Case cases[] = {
        {"band-pass peak", 1.0, 0.5, centre, 0.97, 1.03},
        {"band-pass two octaves below", 1.0, 0.5, centre / 4.0, 0.0, 0.05},
        {"band-pass two octaves above", 1.0, 0.5, centre * 4.0, 0.0, 0.05},
        {"band-pass low centre", 1.0, 0.0, 80.0, 0.95, 1.05},
        {"band-pass high centre", 1.0, 1.0, 10000.0, 0.95, 1.05},
        {"band-pass high centre rejects 1 kHz", 1.0, 1.0, 1000.0, 0.0, 0.05},
        {"notch centre", 0.0, 0.5, centre, 0.0, 0.02},
        {"notch far below", 0.0, 0.5, centre / 16.0, 0.95, 1.01},
        {"notch far above", 0.0, 0.5, centre * 16.0, 0.9, 1.01},
        {"slightly open mixes mostly dry", 0.55, 0.5, centre * 4.0, 0.25, 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double g = sine_gain(3, c.color, c.param, c.freq_hz);
        EXPECT_GE(g, c.min_gain);
        EXPECT_LE(g, c.max_gain);
    }
    ColorFx fx(rate);
    fx.apply_knobs(3, true, 1.0, 0.5);
    EXPECT_NEAR(fx.res_q(), 8.0, 1e-12);
    EXPECT_EQ(fx.res_mix(), 1.0);
    fx.apply_knobs(3, true, 0.0, 0.5);
    EXPECT_NEAR(fx.res_q(), 0.35, 1e-12);
    fx.apply_knobs(3, true, 0.55, 0.5);
    EXPECT_NEAR(fx.res_mix(), 0.8, 1e-12);
}

// Type 5: transparent just off the centre, a 20 Hz low-pass at colour 0 and a 20 kHz high-pass
// at colour 1.
TEST(ColorFx, swept_type_runs_from_transparent_to_closed_on_each_side) {
    struct Case { const char* name; double color, freq_hz, min_gain, max_gain, cutoff_hz; };
    const Case cases[] = {
        {"just below centre", 0.499, 1000.0, 0.99, 1.01, 20000.0 * std::pow(0.001, 0.002)},
        {"just above centre", 0.501, 1000.0, 0.99, 1.01, 20.0 * std::pow(1000.0, 0.002)},
        {"colour 0", 0.0, 1000.0, 0.0, 0.01, 20.0},
        {"colour 1", 1.0, 1000.0, 0.0, 0.01, 20000.0},
        {"quarter: 632 Hz low-pass", 0.25, 200.0, 0.95, 1.05, 20000.0 * std::pow(0.001, 0.5)},
        {"quarter: 632 Hz low-pass cuts 5 kHz", 0.25, 5000.0, 0.0, 0.03, 20000.0 * std::pow(0.001, 0.5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double g = sine_gain(5, c.color, 0.0, c.freq_hz);
        EXPECT_GE(g, c.min_gain);
        EXPECT_LE(g, c.max_gain);
        ColorFx fx(rate);
        fx.apply_knobs(5, true, c.color, 0.0);
        EXPECT_NEAR(fx.svf(0).cut, c.cutoff_hz, 1e-6 * c.cutoff_hz);
    }
    ColorFx fx(rate);
    fx.apply_knobs(5, true, 1.0, 1.0);
    EXPECT_NEAR(fx.svf(1).q, 1.543 + 0.707, 1e-12);
    // A negative parameter has no real power: the quality stays at its floor of 0.707.
    fx.apply_knobs(5, true, 1.0, -0.5);
    EXPECT_EQ(fx.svf(1).q, 0.707);
}

// Type 2: steps of 2^-(15 - bits), each value held for hold + 1 samples.
TEST(ColorFx, crusher_quantises_and_holds_by_amount_and_parameter) {
    struct Case { const char* name; double color, param; int bits; int held_for; };
    const Case cases[] = {
        {"full: 10 bits, 41 samples", 0.0, 1.0, 10, 41},
        {"full, parameter 0: 3 bits, 9 samples", 0.0, 0.0, 3, 9},
        {"half: 2 bits, 5 samples", 0.25, 0.0, 2, 5},
        {"half, parameter 1: 5 bits, 21 samples", 0.25, 1.0, 5, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColorFx fx(rate);
        // A sawtooth steep enough that every new hold takes a new value.
        const Stereo out = run(fx, 2, true, c.color, c.param, 4096,
                               [](int, std::size_t n) { return -0.9 + 1.8 * (n % 1024) / 1024.0; });
        const double scale = std::exp2(15 - c.bits);
        for (std::size_t i = 0; i < out.left.size(); ++i) {
            const double units = out.left[i] * scale;
            ASSERT_EQ(units, std::round(units)) << i;
        }
        // Runs of equal values: every complete run has the hold length.
        std::size_t run_start = 0;
        int complete = 0;
        for (std::size_t i = 1; i < out.left.size(); ++i) {
            if (out.left[i] != out.left[i - 1]) {
                if (run_start > 0) {
                    EXPECT_EQ(static_cast<int>(i - run_start), c.held_for) << i;
                    ++complete;
                }
                run_start = i;
            }
        }
        EXPECT_GT(complete, 10);
    }
    // Above the centre the held signal is high-passed: a constant input dies away.
    ColorFx fx(rate);
    const Stereo out = run(fx, 2, true, 1.0, 1.0, 9600, [](int, std::size_t) { return 0.5; });
    EXPECT_LT(std::fabs(out.left.back()), 1e-3);
}

// Type 1: the echo's first repeat comes after the echo time; with feedback 0.98 the loop gain
// falls once the echo passes 0.5, so a loud steady input settles instead of growing.
TEST(ColorFx, echo_delay_follows_the_amount_and_its_feedback_is_limited) {
    struct Case { const char* name; double color; std::size_t delay; };
    const Case cases[] = {
        {"above, full: 150 ms", 1.0, 7200},
        {"below, full: 190 ms", 0.0, 9120},
        {"above, half: 102.5 ms", 0.75, 4920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColorFx fx(rate);
        fx.apply_knobs(1, true, c.color, 0.5);  // the first apply_knobs of a type only selects it
        const Stereo out = run(fx, 1, true, c.color, 0.5, c.delay + 256,
                               [](int, std::size_t n) { return n == 0 ? 1.0 : 0.0; });
        EXPECT_EQ(fx.echo_target(), static_cast<double>(c.delay));
        for (std::size_t i = 1; i < c.delay; ++i) { ASSERT_EQ(out.left[i], 0.0) << i; }
        EXPECT_NE(out.left[c.delay], 0.0);
        EXPECT_NE(out.right[c.delay], 0.0);
    }

    // Full feedback, a loud tone inside the echo's band for four seconds.
    ColorFx fx(rate);
    EXPECT_FALSE(fx.apply_knobs(1, true, 0.0, 1.0));  // a type change resets: nothing sounds yet
    EXPECT_NEAR(fx.echo_feedback(), 0.98, 1e-12);
    const Stereo out = run(fx, 1, true, 0.0, 1.0, 4 * 48000, sine(800.0));
    double late_peak = 0.0;
    for (std::size_t i = 3 * 48000; i < out.left.size(); ++i) {
        late_peak = std::max(late_peak, std::fabs(out.left[i]));
    }
    EXPECT_LT(fx.echo_peak(0), 2.0);
    EXPECT_LT(fx.echo_peak(1), 2.0);
    EXPECT_LT(late_peak, 1.0 + 0.9 * 2.0);
    EXPECT_GT(fx.echo_peak(0), 0.5);  // the limiter is what holds it

    // Closed, the echo keeps ringing (apply_knobs says so) until both peak followers fall to 1e-4.
    int blocks = 0;
    bool sounding = true;
    while (sounding && blocks < 48000 * 30 / 128) {
        sounding = fx.apply_knobs(1, false, 0.0, 0.0);
        for (std::size_t i = 0; i < block; ++i) { fx.tick(0, 0.0); }
        for (std::size_t i = 0; i < block; ++i) { fx.tick(1, 0.0); }
        ++blocks;
    }
    EXPECT_FALSE(sounding);
    EXPECT_GT(blocks, 10);
    EXPECT_LE(std::max(fx.echo_peak(0), fx.echo_peak(1)), 1e-4);
}

// Type 4: one xorshift step per call whatever the channel, from 0x2f6e2b1; a reset does not
// restart the sequence. Below the centre the noise is dark, above it bright.
TEST(ColorFx, noise_type_draws_one_value_per_call_and_is_shaped_by_side) {
    ColorFx fx(rate);
    fx.apply_knobs(4, true, 1.0, 1.0);
    EXPECT_EQ(fx.noise_state(), 0x2f6e2b1u);
    fx.tick(0, 0.0);
    EXPECT_EQ(fx.noise_state(), 0xab511c1u);
    fx.tick(1, 0.0);
    EXPECT_EQ(fx.noise_state(), 0xb921d567u);
    fx.reset();
    fx.tick(0, 0.0);
    EXPECT_EQ(fx.noise_state(), 0xf223e081u);

    // Roughness: mean squared sample-to-sample difference over mean square.
    auto roughness = [](const std::vector<double>& v) {
        double d = 0.0, e = 0.0;
        for (std::size_t i = 1; i < v.size(); ++i) {
            d += (v[i] - v[i - 1]) * (v[i] - v[i - 1]);
            e += v[i] * v[i];
        }
        return d / e;
    };
    ColorFx dark(rate);
    ColorFx bright(rate);
    const auto silence = [](int, std::size_t) { return 0.0; };
    const Stereo low = run(dark, 4, true, 0.0, 1.0, 9600, silence);
    const Stereo high = run(bright, 4, true, 1.0, 1.0, 9600, silence);
    EXPECT_GT(rms(low.left, 1000), 0.0);
    EXPECT_GT(rms(high.left, 1000), 0.0);
    EXPECT_LT(roughness(low.left), 0.01);   // 60 Hz low-pass
    EXPECT_GT(roughness(high.left), 1.0);   // 20 kHz high-pass
    // Level follows the parameter: none at 0.
    ColorFx off(rate);
    const Stereo none = run(off, 4, true, 1.0, 0.0, 2048, silence);
    EXPECT_EQ(rms(none.left, 0), 0.0);
}

// Type 0: nothing is added at the centre; opened it adds reverb, band-limited below the centre
// and high-passed above; closed its level decays by a 29 ms law per block until it stops.
TEST(ColorFx, plate_type_adds_reverb_and_its_tail_stops_after_the_decay) {
    {
        ColorFx fx(rate);
        const Stereo out = run(fx, 0, true, 0.5, 0.5, 4800, sine(440.0));
        for (std::size_t i = 0; i < out.left.size(); ++i) {
            ASSERT_EQ(out.left[i], std::sin(2.0 * std::numbers::pi * 440.0 * i / rate)) << i;
        }
        EXPECT_EQ(fx.plate_in(), 0.0);
    }
    struct InCase { double color; double plate_in; };
    for (const InCase& c : {InCase{0.6, 0.0}, InCase{0.2, std::sqrt(0.5)}, InCase{1.0, 1.0}}) {
        ColorFx fx(rate);
        fx.apply_knobs(0, true, c.color, 0.5);
        EXPECT_NEAR(fx.plate_in(), c.plate_in, 1e-12);
    }

    // Zero crossings of the added part, a rough measure of its brightness.
    auto crossings = [](const Stereo& out, const std::vector<double>& dry) {
        int count = 0;
        for (std::size_t i = 1; i < dry.size(); ++i) {
            const double a = out.left[i - 1] - dry[i - 1];
            const double b = out.left[i] - dry[i];
            if ((a < 0.0) != (b < 0.0)) { ++count; }
        }
        return count;
    };
    std::vector<double> dry;
    std::uint32_t seed = 99;
    for (int i = 0; i < 24000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        dry.push_back(i < 4800 ? static_cast<double>(seed >> 8) / 8388608.0 - 1.0 : 0.0);
    }
    const auto input = [&](int, std::size_t n) { return dry[n]; };
    ColorFx dark(rate);
    ColorFx bright(rate);
    const Stereo low = run(dark, 0, true, 0.0, 0.5, dry.size(), input);
    const Stereo high = run(bright, 0, true, 1.0, 0.5, dry.size(), input);
    const int low_crossings = crossings(low, dry);
    const int high_crossings = crossings(high, dry);
    EXPECT_GT(low_crossings, 100);
    EXPECT_GT(high_crossings, 4 * low_crossings);

    // Closed: 100 more blocks sound, the 101st apply_knobs reports silence.
    for (int b = 1; b <= 100; ++b) { ASSERT_TRUE(bright.apply_knobs(0, false, 0.5, 0.5)) << b; }
    EXPECT_FALSE(bright.apply_knobs(0, false, 0.5, 0.5));
    EXPECT_EQ(bright.tail(), 0.0);
}

TEST(ColorFx, type_change_resets_and_reset_keeps_the_settings) {
    ColorFx fx(rate);
    run(fx, 1, true, 0.0, 0.5, 48000, sine(800.0));
    EXPECT_TRUE(fx.apply_knobs(1, true, 0.0, 0.5));
    const double target = fx.echo_target();
    fx.reset();
    EXPECT_EQ(fx.type(), 1);
    EXPECT_EQ(fx.echo_target(), target);
    EXPECT_EQ(fx.echo_time(), -1.0);
    EXPECT_EQ(fx.echo_peak(0), 0.0);
    EXPECT_FALSE(fx.apply_knobs(1, false, 0.0, 0.5));
    // A silent input now gives silence: the rings were cleared.
    for (int i = 0; i < 20000; ++i) { ASSERT_EQ(fx.tick(0, 0.0), 0.0) << i; }

    run(fx, 0, true, 1.0, 0.5, 9600, sine(300.0));
    EXPECT_FALSE(fx.plate(0).fresh());
    fx.apply_knobs(3, true, 1.0, 0.5);  // a new type resets the reverbs too
    EXPECT_TRUE(fx.plate(0).fresh());
    EXPECT_EQ(fx.tail(), 0.0);
}

TEST(ColorFx, applying_knobs_and_ticking_every_type_never_allocates) {
    ColorFx fx(rate);
    testsupport::AllocGuard guard;
    for (std::int64_t type : {0, 1, 2, 3, 4, 5, -1, 0, 3}) {
        for (int b = 0; b < 4; ++b) {
            fx.apply_knobs(type, true, b % 2 == 0 ? 0.1 : 0.9, 0.7);
            for (std::size_t i = 0; i < block; ++i) { fx.tick(0, std::sin(i * 0.1)); }
            for (std::size_t i = 0; i < block; ++i) { fx.tick(1, std::sin(i * 0.1)); }
        }
        fx.reset();
    }
    EXPECT_EQ(guard.allocations(), 0u);
}

}  // namespace
