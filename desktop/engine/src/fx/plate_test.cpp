/*
 * Checks PlateVerb against hand-worked numbers and expected behaviour. It covers ring lengths,
 * delays, taps and excursion at several rates in both modes. It checks when an impulse's first
 * echo reaches each output and how the linear read weighs it, and that impulse energy decays or
 * stays bounded. It also covers exact silence after reset, the two-stage size glide, clamping of
 * controls, closeness of cubic and linear modulated reads, moving an instance, and the absence of
 * allocation on the rendering-thread calls. Each test builds its own plates, so the tests share no
 * state.
 */
#include "fx/plate.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "testsupport/alloc_guard.h"

using auralith::fx::PlateLineId;
using auralith::fx::PlateMode;
using auralith::fx::PlateVerb;

namespace {

// Listed in the enum's order, which is also the order of the twelve entries in each LengthCase
// array.
constexpr std::array<PlateLineId, 12> all_lines = {
    PlateLineId::diffuser1,    PlateLineId::diffuser2,     PlateLineId::diffuser3,
    PlateLineId::diffuser4,    PlateLineId::mod_ap_left,   PlateLineId::mod_ap_right,
    PlateLineId::delay_a_left, PlateLineId::delay_a_right, PlateLineId::ap_b_left,
    PlateLineId::ap_b_right,   PlateLineId::delay_b_left,  PlateLineId::delay_b_right,
};

// Expected values for one sample rate. The rings are the same in both modes, and the delays differ
// only by rounding.
struct LengthCase {
    const char* name;
    double rate_hz;
    std::array<std::size_t, 12> rings;
    std::array<double, 12> exact_delays;   // mode 0, to 4 decimals
    std::array<double, 12> rounded_delays; // mode 1
    // The excursion is 6·t: at 48000 Hz, 6 × 1.61285 = 9.6771; at 500 Hz, 6 × 0.0168 = 0.1008.
    double excursion;
};

// Worked out by hand from the reference lengths (142 107 379 277 | 672 908 | 4453 4217 | 1800
// 2656 | 3720 3163 at 29761 Hz): ring = ceil(R·t) (at least 4), +64 for the modulated allpasses.
const LengthCase length_cases[] = {
    {"reference rate", 29761.0,
     {142, 107, 379, 277, 736, 972, 4453, 4217, 1800, 2656, 3720, 3163},
     {142, 107, 379, 277, 672, 908, 4453, 4217, 1800, 2656, 3720, 3163},
     {142, 107, 379, 277, 672, 908, 4453, 4217, 1800, 2656, 3720, 3163},
     6.0},
    {"48 kHz", 48000.0,
     {230, 173, 612, 447, 1148, 1529, 7183, 6802, 2904, 4284, 6000, 5102},
     {229.0246, 172.5748, 611.2698, 446.7592, 1083.8345, 1464.4669, 7182.0167, 6801.3844,
      2903.1283, 4283.7270, 5999.7984, 5101.4415},
     {229, 173, 611, 447, 1084, 1464, 7182, 6801, 2903, 4284, 6000, 5101},
     9.6771},
    {"44.1 kHz", 44100.0,
     {211, 159, 562, 411, 1060, 1410, 6599, 6249, 2668, 3936, 5513, 4687},
     {210.4163, 158.5531, 561.6041, 410.4600, 995.7730, 1345.4790, 6598.4779, 6248.7719,
      2667.2491, 3935.6742, 5512.3148, 4686.9494},
     {210, 159, 562, 410, 996, 1345, 6598, 6249, 2667, 3936, 5512, 4687},
     8.8908},
    {"500 Hz: the shortest rings are held at 4", 500.0,
     {4, 4, 7, 5, 76, 80, 75, 71, 31, 45, 63, 54},
     {2.3857, 1.7977, 6.3674, 4.6537, 11.2899, 15.2549, 74.8127, 70.8478, 30.2409, 44.6222,
      62.4979, 53.1400},
     {2, 2, 6, 5, 11, 15, 75, 71, 30, 45, 62, 53},
     0.1008},
};

// Both modes must report the same rings, because rings come from the exact length. Exact delays
// are checked to within 5e-5 and rounded delays must match exactly.
TEST(PlateVerb, ring_lengths_and_delays_follow_the_reference_lengths) {
    for (const LengthCase& c : length_cases) {
        SCOPED_TRACE(c.name);
        const PlateVerb exact(PlateMode::exact, c.rate_hz);
        const PlateVerb rounded(PlateMode::rounded, c.rate_hz);
        for (std::size_t k = 0; k < all_lines.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(exact.line_length(all_lines[k]), c.rings[k]);
            EXPECT_EQ(rounded.line_length(all_lines[k]), c.rings[k]);
            EXPECT_NEAR(exact.line_delay(all_lines[k]), c.exact_delays[k], 5e-5);
            EXPECT_EQ(rounded.line_delay(all_lines[k]), c.rounded_delays[k]);
        }
        EXPECT_NEAR(exact.excursion(), c.excursion, 5e-5);
        EXPECT_EQ(exact.mode(), PlateMode::exact);
        EXPECT_EQ(rounded.mode(), PlateMode::rounded);
    }
}

TEST(PlateVerb, taps_are_scaled_like_the_delays) {
    const PlateVerb exact(PlateMode::exact, 48000.0);
    const PlateVerb rounded(PlateMode::rounded, 48000.0);
    // Left tap 1: 266 on the right first delay; right tap 7: 121 on the right second delay.
    EXPECT_NEAR(exact.taps_left()[0].offset, 429.0178, 5e-5);
    // 429.0178 rounds half up to 429. The line selector and the gain pass through unchanged.
    EXPECT_EQ(rounded.taps_left()[0].offset, 429.0);
    EXPECT_EQ(rounded.taps_left()[0].line, 1);
    EXPECT_EQ(rounded.taps_left()[0].gain, 0.6);
    // 121 × 1.61285 = 195.1547, which rounds to 195.
    EXPECT_NEAR(exact.taps_right()[6].offset, 195.1547, 5e-5);
    EXPECT_EQ(rounded.taps_right()[6].offset, 195.0);
    EXPECT_EQ(rounded.taps_right()[6].line, 5);
    EXPECT_EQ(rounded.taps_right()[6].gain, -0.6);
    const PlateVerb reference(PlateMode::exact, 29761.0);
    // At the reference rate t is exactly 1, so offsets equal the table values.
    EXPECT_EQ(reference.taps_right()[1].offset, 3627.0);
    EXPECT_EQ(reference.taps_left()[2].line, 3);
}

TEST(PlateVerb, excursion_reaches_its_cap_only_at_ten_times_the_reference_rate) {
    // At 0.99 of the cap rate t is 9.9, and 6 × 9.9 = 59.4 is still below 60. At and above the cap
    // rate the value stays at 60.
    EXPECT_NEAR(PlateVerb(PlateMode::exact, 297610.0 * 0.99).excursion(), 59.4, 1e-9);
    EXPECT_EQ(PlateVerb(PlateMode::exact, 297610.0).excursion(), 60.0);
    EXPECT_EQ(PlateVerb(PlateMode::exact, 400000.0).excursion(), 60.0);
}

// The first echo of an impulse reaches the left output through the first tap (266 reference
// samples on the right first delay) and the right output through 353 on the left first delay.
// In rounded mode that tap reads the impulse's sample whole; in exact mode the linear read weighs
// it by 1 − frac(offset), so the ratio of the two first outputs shows the fractional read.
TEST(PlateVerb, first_echo_arrives_at_the_tap_distance_with_a_linear_fraction) {
    // For each rate: the expected first nonzero tick on each side, and the exact-over-rounded
    // ratio at that tick.
    struct Case { const char* name; double rate_hz; int left_tick; int right_tick;
                  double left_ratio; double right_ratio; };
    // At 48000 Hz the left tap lies at 429.0178, so its echo first appears at tick 428 with ratio
    // 1 − 0.0178421. The right tap lies at 353 × t = 569.3357, giving tick 568 and ratio 1 −
    // 0.3357078. At the reference rate the offsets are whole and both ratios are 1.
    const Case cases[] = {
        {"reference rate", 29761.0, 265, 352, 1.0, 1.0},
        {"48 kHz", 48000.0, 428, 568, 1.0 - 0.0178421, 1.0 - 0.3357078},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::vector<double>, 2> left, right;
        const PlateMode modes[] = {PlateMode::exact, PlateMode::rounded};
        for (int m = 0; m < 2; ++m) {
            PlateVerb plate(modes[m], c.rate_hz);
            // Size 1 on a fresh plate applies at once, so the tap distances are unscaled from the
            // first tick.
            plate.apply_knobs(0.5, 0.4, 0.7, 1.0);
            // 600 ticks cover the latest expected first echo, which arrives at tick 568.
            for (int n = 0; n < 600; ++n) {
                const auto out = plate.tick(n == 0 ? 1.0 : 0.0);
                left[m].push_back(out.left);
                right[m].push_back(out.right);
            }
        }
        for (int m = 0; m < 2; ++m) {
            // Every earlier output must be exactly zero, which also shows that no other tap
            // reaches the outputs sooner.
            for (int n = 0; n < c.left_tick; ++n) { ASSERT_EQ(left[m][n], 0.0) << n; }
            for (int n = 0; n < c.right_tick; ++n) { ASSERT_EQ(right[m][n], 0.0) << n; }
            EXPECT_NE(left[m][c.left_tick], 0.0);
            EXPECT_NE(right[m][c.right_tick], 0.0);
        }
        // Taking the ratio cancels the gains shared along the path, leaving only the weight of the
        // linear read.
        EXPECT_NEAR(left[0][c.left_tick] / left[1][c.left_tick], c.left_ratio, 1e-6);
        EXPECT_NEAR(right[0][c.right_tick] / right[1][c.right_tick], c.right_ratio, 1e-6);
    }
}

// Sum of the squared left and right samples over the half-open range [from, to).
double energy(const std::vector<double>& l, const std::vector<double>& r, std::size_t from,
              std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) { sum += l[i] * l[i] + r[i] * r[i]; }
    return sum;
}

// At the largest size and the longest decays that the users ask for, an impulse's energy falls
// window by window once the tank has filled. A decay asked above 1 is held at 1: the tank then
// sustains (its lowest frequencies circulate at unit gain) but never grows.
TEST(PlateVerb, impulse_energy_decays_at_the_largest_size) {
    struct Case { const char* name; PlateMode mode; double rate_hz; double decay; double damping;
                  double bandwidth; bool decays; };
    // A decay of 3 is clamped to 1, so those cases only need to stay bounded, not to fall.
    const Case cases[] = {
        {"exact, colour longest", PlateMode::exact, 48000.0, 0.95, 0.4, 0.65, true},
        {"rounded, send longest", PlateMode::rounded, 48000.0, 0.9420, 1.0, 0.7, true},
        {"exact, beat longest", PlateMode::exact, 44100.0, 0.760, 0.4, 0.65, true},
        {"rounded, reference rate", PlateMode::rounded, 29761.0, 0.95, 1.0, 1.0, true},
        {"exact, decay beyond 1 sustains", PlateMode::exact, 48000.0, 3.0, 0.4, 0.7, false},
        {"rounded, decay beyond 1 undamped", PlateMode::rounded, 48000.0, 3.0, 1.0, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlateVerb plate(c.mode, c.rate_hz);
        plate.apply_knobs(c.decay, c.damping, c.bandwidth, 1.0);
        // At 48000 Hz a quarter-second window is 12000 samples.
        const std::size_t window = static_cast<std::size_t>(0.25 * c.rate_hz);
        const std::size_t windows = 24;  // six seconds
        std::vector<double> l, r;
        l.reserve(window * windows);
        r.reserve(window * windows);
        for (std::size_t n = 0; n < window * windows; ++n) {
            const auto out = plate.tick(n == 0 ? 1.0 : 0.0);
            // Stops at the first non-finite sample, because the energy checks would mean nothing
            // after it.
            ASSERT_TRUE(std::isfinite(out.left) && std::isfinite(out.right)) << n;
            l.push_back(out.left);
            r.push_back(out.right);
        }
        // The first half second holds the build-up of the echo density.
        double previous = energy(l, r, 2 * window, 3 * window);
        const double first = previous;
        // The reference window must hold sound, or every comparison below would pass trivially.
        EXPECT_GT(first, 0.0);
        for (std::size_t w = 3; w < windows; ++w) {
            const double e = energy(l, r, w * window, (w + 1) * window);
            if (c.decays) {
                // Each window may exceed the one before it by at most 2 percent.
                EXPECT_LE(e, previous * 1.02) << "window " << w;
            } else {
                // Sustaining cases are held only to 1.1 times the reference window. A flat tail
                // passes, but a growing one fails.
                EXPECT_LE(e, first * 1.1) << "window " << w;
            }
            previous = e;
        }
        // Across windows 3 to 23 the energy must fall below half of the reference window's energy.
        if (c.decays) { EXPECT_LT(previous, first * 0.5); }
    }
}

TEST(PlateVerb, zero_input_after_reset_gives_exact_zeros) {
    for (PlateMode mode : {PlateMode::exact, PlateMode::rounded}) {
        PlateVerb plate(mode, 48000.0);
        plate.apply_knobs(0.9, 0.4, 0.7, 0.7);
        // The sine input fills every ring with nonzero samples before the reset.
        for (int n = 0; n < 5000; ++n) { plate.tick(std::sin(n * 0.05)); }
        EXPECT_NE(plate.out_left(), 0.0);
        plate.reset();
        EXPECT_TRUE(plate.fresh());
        EXPECT_EQ(plate.out_left(), 0.0);
        EXPECT_EQ(plate.out_right(), 0.0);
        // The size applies at once here because reset set fresh.
        plate.apply_knobs(0.9, 0.4, 0.7, 0.7);
        // 20000 ticks is more than twice the longest ring at 48000 Hz (7183 samples), so any
        // sample left behind would surface.
        for (int n = 0; n < 20000; ++n) {
            const auto out = plate.tick(0.0);
            ASSERT_EQ(out.left, 0.0) << n;
            ASSERT_EQ(out.right, 0.0) << n;
        }
    }
}

TEST(PlateVerb, size_glides_with_slew_then_smoothing_and_applies_at_once_when_fresh) {
    const double rate = 48000.0;
    PlateVerb plate(PlateMode::exact, rate);
    EXPECT_TRUE(plate.fresh());
    plate.apply_knobs(0.7, 0.4, 0.7, 1.0);
    EXPECT_FALSE(plate.fresh());
    // The first call on a fresh plate snaps the size to the target.
    EXPECT_EQ(plate.size(), 1.0);
    plate.apply_knobs(0.7, 0.4, 0.7, 0.5);
    EXPECT_EQ(plate.size_target(), 0.5);
    EXPECT_EQ(plate.size(), 1.0);  // no jump once the reverb has started
    // 0.175 s for half the range: just before it the slewed size is still above 0.5.
    const int half_range = static_cast<int>(0.175 * rate);
    double last = plate.size();
    for (int n = 0; n < half_range - 10; ++n) {
        plate.tick(0.0);
        // Both the slew and the smoothing move toward the lower target, so the size never rises.
        ASSERT_LE(plate.size(), last);
        last = plate.size();
    }
    // After 8390 ticks the slewed size is 1 − 8390/16800, about 0.5006.
    EXPECT_GT(plate.size_slewed(), 0.5);
    for (int n = 0; n < 20; ++n) { plate.tick(0.0); }
    // After 8410 ticks the clamp has already landed the slewed size exactly on 0.5.
    EXPECT_NEAR(plate.size_slewed(), 0.5, 1e-9);
    // The smoothed size lags by about 20 ms: still clearly above the target here...
    EXPECT_GT(plate.size(), 0.5 + 0.01);
    // ...and within 1e-6 after fifteen more time constants.
    for (int n = 0; n < static_cast<int>(0.3 * rate); ++n) { plate.tick(0.0); }
    EXPECT_NEAR(plate.size(), 0.5, 1e-6);

    // After a reset the first apply_knobs applies the size at once.
    plate.reset();
    plate.apply_knobs(0.7, 0.4, 0.7, 0.8);
    // After a reset, the first apply_knobs sets both stages straight to 0.8.
    EXPECT_EQ(plate.size(), 0.8);
    EXPECT_EQ(plate.size_slewed(), 0.8);
}

TEST(PlateVerb, controls_outside_their_range_are_held_in_the_stable_range) {
    struct Case { const char* name; double decay, damping, bandwidth, size;
                  double want_decay, want_damping, want_bandwidth, want_size; };
    // apply_knobs skips NaN, so that case expects the header defaults 0.7, 0.4, 0.7 and 1.0.
    const double nan = std::nan("");
    const Case cases[] = {
        {"in range", 0.8, 0.3, 0.6, 0.4, 0.8, 0.3, 0.6, 0.4},
        {"size zero", 0.8, 0.3, 0.6, 0.0, 0.8, 0.3, 0.6, PlateVerb::min_size},
        {"size negative", 0.8, 0.3, 0.6, -2.0, 0.8, 0.3, 0.6, PlateVerb::min_size},
        {"size above one", 0.8, 0.3, 0.6, 3.0, 0.8, 0.3, 0.6, 1.0},
        {"decay above one", 1.5, 0.3, 0.6, 1.0, 1.0, 0.3, 0.6, 1.0},
        {"negative coefficients", -1.0, -0.5, -0.5, 1.0, 0.0, 0.0, 0.0, 1.0},
        {"coefficients above one", 0.5, 2.0, 3.0, 1.0, 0.5, 1.0, 1.0, 1.0},
        {"NaN keeps the previous values", nan, nan, nan, nan, 0.7, 0.4, 0.7, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh plate, so the first apply_knobs snaps the size and size() equals
        // the clamped target.
        PlateVerb plate(PlateMode::rounded, 48000.0);
        plate.apply_knobs(c.decay, c.damping, c.bandwidth, c.size);
        EXPECT_EQ(plate.decay(), c.want_decay);
        EXPECT_EQ(plate.damping(), c.want_damping);
        EXPECT_EQ(plate.bandwidth(), c.want_bandwidth);
        EXPECT_EQ(plate.size(), c.want_size);
        EXPECT_EQ(plate.size_target(), c.want_size);
        // A second of full-scale noise-like input stays bounded.
        double peak = 0.0;
        for (int n = 0; n < 48000; ++n) {
            // n × 7919 mod 2003 lies in [0, 2002], so each input sample lies in [−1, about 0.999].
            const auto out = plate.tick((n * 7919 % 2003) / 1001.5 - 1.0);
            peak = std::max({peak, std::fabs(out.left), std::fabs(out.right)});
        }
        EXPECT_TRUE(std::isfinite(peak));
        EXPECT_LT(peak, 50.0);
    }
}

// Both modes agree at the reference rate, where all lengths are whole: only the modulated
// allpasses' interpolation differs (cubic against linear), which must stay a small difference.
TEST(PlateVerb, cubic_and_linear_modulated_reads_agree_closely_at_whole_lengths) {
    // At 29761 Hz t is 1, so all lengths and taps are whole in both modes and only the modulated
    // allpass reads can differ.
    PlateVerb exact(PlateMode::exact, 29761.0);
    PlateVerb rounded(PlateMode::rounded, 29761.0);
    exact.apply_knobs(0.8, 0.4, 0.7, 1.0);
    rounded.apply_knobs(0.8, 0.4, 0.7, 1.0);
    double diff = 0.0;
    double total = 0.0;
    bool differs = false;
    for (int n = 0; n < 30000; ++n) {
        // A modulated sine burst of 3000 samples followed by silence, so the tails are compared as
        // well.
        const double x = n < 3000 ? std::sin(n * 0.031) * std::sin(n * 0.0017) : 0.0;
        const auto a = exact.tick(x);
        const auto b = rounded.tick(x);
        differs = differs || a.left != b.left;
        diff += (a.left - b.left) * (a.left - b.left) + (a.right - b.right) * (a.right - b.right);
        total += b.left * b.left + b.right * b.right;
    }
    // A nonzero difference shows that the rounded plate really took the cubic path.
    EXPECT_TRUE(differs);
    // The RMS difference relative to the rounded output must stay below 5 percent.
    EXPECT_LT(std::sqrt(diff / total), 0.05);
}

TEST(PlateVerb, moved_reverb_keeps_its_sound) {
    PlateVerb a(PlateMode::exact, 48000.0);
    PlateVerb b(PlateMode::exact, 48000.0);
    a.apply_knobs(0.8, 0.4, 0.7, 1.0);
    b.apply_knobs(0.8, 0.4, 0.7, 1.0);
    // Both plates receive the same impulse over the same 1000 ticks, so their states match before
    // the move.
    for (int n = 0; n < 1000; ++n) {
        a.tick(n == 0 ? 1.0 : 0.0);
        b.tick(n == 0 ? 1.0 : 0.0);
    }
    // The moved plate must match its untouched twin sample for sample, so its rings, positions and
    // filter states must carry over intact.
    PlateVerb moved(std::move(a));
    for (int n = 0; n < 8000; ++n) {
        const auto x = moved.tick(0.0);
        const auto y = b.tick(0.0);
        ASSERT_EQ(x.left, y.left) << n;
        ASSERT_EQ(x.right, y.right) << n;
    }
}

TEST(PlateVerb, ticking_resetting_and_setting_controls_never_allocate) {
    PlateVerb plate(PlateMode::rounded, 48000.0);
    // The guard is created after the constructor, so the ring allocation falls outside the counted
    // span.
    testsupport::AllocGuard guard;
    plate.apply_knobs(0.9, 0.4, 0.7, 1.0);
    for (int n = 0; n < 4096; ++n) {
        // A mid-run size change exercises the glide, and the reset at tick 3000 exercises ring
        // clearing.
        if (n == 1000) { plate.apply_knobs(0.9, 0.4, 0.7, 0.3); }
        if (n == 3000) { plate.reset(); }
        // An impulse every 64 ticks keeps the tank busy throughout.
        plate.tick(n % 64 == 0 ? 1.0 : 0.0);
    }
    EXPECT_EQ(guard.allocations(), 0u);
}

}  // namespace
