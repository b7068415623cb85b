#include "deck/splice.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "deck/search.h"
#include "deck/source.h"
#include "deck/test_ops.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"
#include "testsupport/alloc_guard.h"

namespace auralith::deck {
namespace {

using testsupport::frequency;
using testsupport::largest_step;
using testsupport::sine;

constexpr double rate = 48000.0;

Source mono(const std::vector<float>& plane, double record_rate = rate) {
    return Source{plane.data(), plane.data(), plane.size(), record_rate};
}

TEST(Reading, integer_positions_are_exact_and_outside_reads_silence) {
    const std::vector<float> left = {0.1f, -0.4f, 0.9f, 0.25f, -0.7f, 0.3f};
    const std::vector<float> right = {1, 2, 3, 4, 5, 6};
    const Source s{left.data(), right.data(), left.size(), rate};
    for (std::size_t i = 0; i < left.size(); ++i) {
        double l = 0;
        double r = 0;
        read_frame(s, double(i), l, r);
        EXPECT_EQ(l, double(left[i]));
        EXPECT_EQ(r, double(right[i]));
    }
    struct Case { const char* name; double f; double want_left; };
    const Case cases[] = {
        {"before the record", -0.001, 0.0},
        {"at the frame count", 6.0, 0.0},
        {"not a number", NAN, 0.0},
        {"first frame has no left neighbour: nearest", 0.6, 0.1},
        {"last two frames: nearest", 4.5, -0.7},
        {"inside: Catmull-Rom of -0.4 0.9 0.25 -0.7 at 0.5",
         2.5, 0.5 * (2 * 0.9 + (0.25 + 0.4) * 0.5 + (2 * -0.4 - 5 * 0.9 + 4 * 0.25 + 0.7) * 0.25 +
                     (3 * 0.9 + 0.4 - 3 * 0.25 - 0.7) * 0.125)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double l = 1;
        double r = 1;
        read_frame(s, c.f, l, r);
        EXPECT_NEAR(l, c.want_left, 1e-7);
    }
    // A NaN stored at the edge reads as silence, not as NaN.
    const std::vector<float> bad = {NAN, 0.5f, 0.5f, 0.5f};
    double l = 1;
    double r = 1;
    read_frame(mono(bad), 0.3, l, r);
    EXPECT_EQ(l, 0.0);
}

TEST(Reading, a_record_with_one_plane_plays_it_on_both_sides) {
    Record record;
    record.planes = {{0.25f, 0.5f, 0.75f}};
    record.frames = 3;
    record.rate = 44100.0;
    const Source s = source_of(&record);
    EXPECT_EQ(s.left, s.right);
    EXPECT_EQ(s.frames, 3u);
    EXPECT_TRUE(source_of(nullptr).empty());
}

// Runs the splicer over `frames` output frames while the wanted position moves at `speed`
// and the head reads at `pitch`; returns the left output.
std::vector<float> run(Splicer& splicer, const Source& s, double speed, double pitch,
                       std::size_t frames, double start = 0.5) {
    std::vector<float> out(frames);
    const double mismatch = std::fabs(speed - pitch);
    testsupport::AllocGuard guard;
    for (std::size_t i = 0; i < frames; ++i) {
        double l = 0;
        double r = 0;
        splicer.sample(s, start + double(i) * speed / rate, pitch, mismatch, rate, l, r);
        out[i] = static_cast<float>(l);
    }
    return out;
}

TEST(Splicer, keeps_the_pitch_ratio_while_following_the_speed_without_clicks) {
    struct Case { const char* name; double speed, pitch; };
    const Case cases[] = {
        {"an octave up at normal speed", 1.0, 2.0},
        {"key lock at 1.05", 1.05, 1.0},
        {"key lock at 0.8", 0.8, 1.0},
        {"five semitones down", 1.0, 0.7491535384383408},
        {"key lock just past the engage threshold", 1.006, 1.0},
    };
    constexpr double hz = 441.0;
    constexpr double amplitude = 0.5;
    const std::vector<float> plane = sine(std::size_t(6 * rate), hz, rate, amplitude);
    const Source s = mono(plane);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Splicer splicer;
        const std::size_t frames = std::size_t(3 * rate);
        const std::vector<float> out = run(splicer, s, c.speed, c.pitch, frames);
        EXPECT_NEAR(frequency(out, rate), hz * c.pitch, hz * c.pitch * 0.005);
        // The head never strays from the wanted position by more than the forced splice
        // distance plus the drift of one cross-fade.
        const double wanted = 0.5 + double(frames) * c.speed / rate;
        const double fade_s = double(splice_fade_frames(std::fabs(c.speed - c.pitch), rate)) / rate;
        EXPECT_LT(std::fabs(splicer.head() - wanted - c.pitch / rate),
                  splice_force_s + fade_s * std::fabs(c.speed - c.pitch) + 0.008);
        EXPECT_GT(splicer.splices(), 0u);
        // A sine read at the pitch ratio steps at most 2 pi f p / sr x A per sample; a
        // raised-cosine fade between two copies of it adds at most pi / L x A. A click is a
        // step of the order of the amplitude.
        const double fade_frames = double(splice_fade_frames(std::fabs(c.speed - c.pitch), rate));
        const double bound = (2.0 * std::numbers::pi * hz * c.pitch / rate + std::numbers::pi / fade_frames) *
                             amplitude * 1.05;
        EXPECT_LT(largest_step(out), bound);
    }
}

TEST(Splicer, at_matching_speed_and_pitch_it_reads_straight_through) {
    const std::vector<float> plane = sine(std::size_t(rate), 300.0, rate);
    Splicer splicer;
    const std::vector<float> out = run(splicer, mono(plane), 1.0, 1.0, 4800, 0.1);
    EXPECT_EQ(splicer.splices(), 0u);
    for (std::size_t i = 0; i < out.size(); ++i) { ASSERT_NEAR(out[i], plane[4800 + i], 1e-6); }
}

TEST(Splicer, a_jump_of_the_wanted_position_restarts_the_head_once) {
    const std::vector<float> plane = sine(std::size_t(2 * rate), 300.0, rate);
    const Source s = mono(plane);
    Splicer splicer;
    double l = 0;
    double r = 0;
    EXPECT_FALSE(splicer.sample(s, 0.2, 1.0, 0.0, rate, l, r)) << "the first head is no restart";
    EXPECT_FALSE(splicer.sample(s, 0.2 + 0.04, 1.0, 0.0, rate, l, r)) << "40 ms is followed by splicing";
    EXPECT_TRUE(splicer.sample(s, 0.9, 1.0, 0.0, rate, l, r));
    EXPECT_NEAR(splicer.head(), 0.9 + 1.0 / rate, 1e-12);
    EXPECT_FALSE(splicer.sample(s, 0.9 + 2.0 / rate, 1.0, 0.0, rate, l, r));
    splicer.reset();
    EXPECT_FALSE(splicer.sample(s, 0.3, 1.0, 0.0, rate, l, r)) << "after a reset the head is new";
    // A position that is not a number reads silence and leaves the head where it was.
    EXPECT_FALSE(splicer.sample(s, NAN, 1.0, 0.0, rate, l, r));
    EXPECT_EQ(l, 0.0);
    EXPECT_TRUE(std::isfinite(splicer.head()));
    splicer.sample(s, 0.3 + 2.0 / rate, 1.0, 0.0, rate, l, r);
    EXPECT_NEAR(l, plane[std::size_t(0.3 * rate) + 1], 1e-6) << "the head reads on from where it was";
}

// Silence, then a loud tone from `onset_frame` on.
std::vector<float> burst(std::size_t frames, std::size_t onset_frame) {
    std::vector<float> v = sine(frames, 200.0, rate, 0.8);
    for (std::size_t i = 0; i < onset_frame && i < frames; ++i) { v[i] *= 0.001f; }
    return v;
}

TEST(Splicer, onsets_are_found_only_within_the_16_ms_ahead) {
    const std::size_t onset = 24000;
    const std::vector<float> plane = burst(48000, onset);
    const Source s = mono(plane);
    struct Case { const char* name; std::int64_t head; bool want; };
    const Case cases[] = {
        {"5 ms ahead", std::int64_t(onset) - 240, true},
        {"14 ms ahead", std::int64_t(onset) - 672, true},
        {"30 ms ahead", std::int64_t(onset) - 1440, false},
        {"already inside the tone", std::int64_t(onset) + 2400, false},
        {"near the end: blocks do not fit", 48000 - 100, false},
        {"before the record", -5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onset_ahead(s, c.head), c.want);
    }
}

TEST(Splicer, a_splice_waits_for_an_onset_ahead_until_the_drift_forces_it) {
    // The head reads slower than the wanted position (key lock at 1.2): the drift reaches the
    // 7 ms slack 35 ms after the start, when the attack lies 10 ms ahead of the head. The
    // splice waits until the head has read into the attack (about 9.5 ms of drift).
    const std::size_t onset = 24000;
    const std::vector<float> plane = burst(96000, onset);
    const Source s = mono(plane);
    Splicer splicer;
    const double start = (double(onset) - 0.045 * rate) / rate;
    double l = 0;
    double r = 0;
    double drift_at_first_splice = -1;
    for (int i = 0; i < 9600 && drift_at_first_splice < 0; ++i) {
        const double x = start + double(i) * 1.2 / rate;
        const double before = splicer.has_head() ? x - splicer.head() : 0.0;
        splicer.sample(s, x, 1.0, 0.2, rate, l, r);
        if (splicer.splices() > 0) { drift_at_first_splice = before; }
    }
    // Without an onset the splice comes at 7 ms of drift; here the onset holds it back.
    EXPECT_GT(drift_at_first_splice, 0.0085);
    EXPECT_LE(drift_at_first_splice, splice_force_s + 1e-3);
}

TEST(Splicer, splice_search_lands_on_a_whole_period_near_the_centre) {
    // A 480-frame period: any multiple of 480 matches exactly; the pull toward the centre picks
    // the multiple nearest to it.
    const std::vector<float> plane = sine(std::size_t(rate), 100.0, rate);
    const Source s = mono(plane);
    struct Case { double centre, want; };
    const Case cases[] = {{500.0, 480.0}, {-700.3, -480.0}, {1000.0, 960.0}, {30.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.centre);
        EXPECT_EQ(splice_offset(s, 0.5, c.centre), c.want);
    }
    // No room for the search window at the start of the record: the exact centre.
    EXPECT_EQ(splice_offset(s, 0.001, -300.5), -300.5);
    // Silence has no match above 0: the exact centre.
    const std::vector<float> quiet(48000, 0.0f);
    EXPECT_EQ(splice_offset(mono(quiet), 0.5, 123.25), 123.25);
}

// The search keeps several correlations going at once; each must come out exactly as it does
// alone.
TEST(Splicer, batched_correlations_match_single_ones_bit_for_bit) {
    std::vector<float> plane(20000);
    std::uint32_t noise = 99u;
    for (std::size_t i = 0; i < plane.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        plane[i] = static_cast<float>(0.4 * std::sin(0.031 * double(i)) + (double(noise >> 8) / 16777216.0 - 0.5) * 0.2);
    }
    for (int i = 0; i < 64; ++i) { plane[9000 + i] = 0.0f; }  // a silent stretch: energies at their floor
    for (const std::int64_t stride : {1, 3, 8}) {
        for (int count = 1; count <= search_batch; ++count) {
            for (const std::int64_t a : {std::int64_t{500}, std::int64_t{8990}}) {
                double batch[search_batch];
                correlations(plane.data(), a, 9000, stride, count, 353, batch);
                for (int j = 0; j < count; ++j) {
                    double alone = 0.0;
                    correlations(plane.data(), a, 9000 + j * stride, 1, 1, 353, &alone);
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(batch[j]), std::bit_cast<std::uint64_t>(alone))
                        << "stride " << stride << " count " << count << " a " << a << " j " << j;
                }
            }
        }
    }
}

// Coarse to fine: every 8th offset, then the 7 either side of the best of those; the first of
// equal scores wins and a NaN never does. Scores come in batches of at most search_batch.
TEST(Splicer, the_offset_search_goes_coarse_to_fine_and_keeps_the_first_best) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::int64_t lo, hi;
        double (*score)(std::int64_t);
        std::int64_t want;
        double want_score;
    };
    const Case cases[] = {
        // Coarse 33 and 41 tie (the first is kept), and the fine pass finds 37.
        {"one peak", -551, 551, [](std::int64_t k) { return 1.0 - std::fabs(double(k) - 37.0) / 600.0; }, 37, 1.0},
        {"ties: the first wins", -40, 61, [](std::int64_t k) { return k % 16 == 0 ? 1.0 : 0.5; }, -32, 1.0},
        {"nan never wins", -30, 30,
         [](std::int64_t k) { return k % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : -std::fabs(double(k) - 4.0); },
         4, 0.0},
        {"all nan", 0, 20, [](std::int64_t) { return std::numeric_limits<double>::quiet_NaN(); }, 0, -inf},
        // The window is not a multiple of 8 wide: the fine pass reaches its last offset.
        {"peak at the edge", 10, 87, [](std::int64_t k) { return double(k); }, 87, 87.0},
        {"one offset", 7, 7, [](std::int64_t k) { return double(k); }, 7, 7.0},
    };
    for (const Case& c : cases) {
        const BestOffset got = best_offset_batched(c.lo, c.hi, [&](std::int64_t k0, std::int64_t stride, int count, double* out) {
            ASSERT_GE(count, 1);
            ASSERT_LE(count, search_batch);
            for (int j = 0; j < count; ++j) { out[j] = c.score(k0 + j * stride); }
        });
        EXPECT_EQ(got.offset, c.want) << c.name;
        EXPECT_EQ(got.score, c.want_score) << c.name;
    }
}

TEST(Splicer, fade_length_follows_the_mismatch) {
    struct Case { double mismatch; std::uint64_t want; };
    const Case cases[] = {
        {0.0, 384},     // 8 ms floor
        {0.1, 1097},    // growing with the mismatch: 0.1 / 0.035 x 8 ms
        {0.2, 1344},    // limited by the slack refill: 0.8 x 7 ms / 0.2
        {1.0, 384},     // an octave: back to the floor
        {NAN, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mismatch);
        EXPECT_EQ(splice_fade_frames(c.mismatch, rate), c.want);
    }
}

}  // namespace
}  // namespace auralith::deck
