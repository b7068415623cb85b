/*
 * Checks MasterLimiter through run_limiter, which feeds both channels in blocks whose sizes cycle
 * through a list and records each report with the frame count after its block. Tests cover
 * bit-exact passage of quiet and subnormal signals, the hold law's timing, the report pace at two
 * rates, output ceilings on extreme inputs, per-knob levels, NaN handling, block-size
 * independence, null input, reset behaviour and the absence of allocation.
 */
#include "master/limiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::master {
namespace {

using params::LimiterParams;

constexpr double rate = 48000.0;

struct Rendered {
    std::vector<float> left, right;
    // Reports keep the block-end frame so tests can check when a period closed as well as its
    // value.
    std::vector<std::pair<std::size_t, double>> reports;  // (frame after the block, gain)
};

// Runs the limiter over both channels in blocks of the given sizes (repeated).
Rendered run_limiter(MasterLimiter& lim, const std::vector<float>& in_l, const std::vector<float>& in_r,
                const LimiterParams& knobs, const std::vector<std::size_t>& block_sizes = {128}) {
    Rendered out;
    // Prefilled with -7, a value no test signal here produces, so any sample the limiter failed to
    // write would show.
    out.left.assign(in_l.size(), -7.0f);
    out.right.assign(in_r.size(), -7.0f);
    std::size_t pos = 0;
    std::size_t k = 0;
    while (pos < in_l.size()) {
        // k walks the size list cyclically; the final block is shortened to what remains.
        const std::size_t n = std::min(block_sizes[k++ % block_sizes.size()], in_l.size() - pos);
        const auto gain = lim.process(in_l.data() + pos, in_r.data() + pos, out.left.data() + pos,
                                      out.right.data() + pos, n, knobs);
        pos += n;
        if (gain) { out.reports.emplace_back(pos, *gain); }
    }
    return out;
}

// Shorthand for a fresh limiter at 48 kHz when the test needs no access to its state afterwards.
Rendered run_limiter(const std::vector<float>& in_l, const std::vector<float>& in_r, const LimiterParams& knobs,
                const std::vector<std::size_t>& block_sizes = {128}) {
    MasterLimiter lim(rate);
    return run_limiter(lim, in_l, in_r, knobs, block_sizes);
}

using testsupport::peak;

TEST(MasterLimiter, quiet_signal_passes_unchanged_and_reports_unity) {
    // 9600 frames at 48 kHz make exactly three periods of 3200; at 0.5 the gain stays at exactly
    // 1, so output equals input bit for bit.
    const auto in = testsupport::sine(9600, 440.0, rate, 0.5);
    const Rendered out = run_limiter(in, in, LimiterParams{});
    EXPECT_EQ(out.left, in);
    EXPECT_EQ(out.right, in);
    ASSERT_EQ(out.reports.size(), 3u);
    for (const auto& [frame, gain] : out.reports) { EXPECT_EQ(gain, 1.0); }
}

TEST(MasterLimiter, single_over_hold_law) {
    // One sample of 1.96: the gain drops to 0.5 at once, holds 25 ms, then rises with 50 ms.
    std::vector<float> in(19200, 0.0f);
    in[100] = 1.96f;
    // The right channel holds 0.5 so the applied gain can be read off it: 0.5 gain shows as 0.25.
    std::vector<float> ones(19200, 0.5f);
    ones[100] = 1.96f;
    MasterLimiter lim(rate);
    const Rendered out = run_limiter(lim, in, ones, LimiterParams{});
    EXPECT_NEAR(out.left[100], 0.98f, 1e-6);
    EXPECT_NEAR(out.right[100], 0.98f, 1e-6);
    ASSERT_FALSE(out.reports.empty());
    EXPECT_NEAR(out.reports[0].second, 0.5, 1e-6);
    // Held: 24 ms later the right channel still carries half gain.
    EXPECT_NEAR(out.right[100 + 1152], 0.25f, 1e-4);
    // 25 ms hold, then 50 ms of rise: 1 - 0.5 / e.
    const double after_rise = 0.5 * (1.0 - 0.5 * std::exp(-1.0));
    // The hold counts down for 1200 frames after the over at frame 100, so frame 100 + 1201 is the
    // first one rising; 2400 more frames is one 50 ms time constant. A single burst is no repeat,
    // so the slow envelope stays at 1.
    EXPECT_NEAR(out.right[100 + 1201 + 2400], after_rise, 2e-3);
    // The next report periods climb back toward unity.
    EXPECT_GT(out.reports.back().second, 0.99);
}

TEST(MasterLimiter, reports_fall_due_every_fifteenth_of_a_second) {
    struct Case { const char* name; double rate_hz; std::size_t frames; std::vector<std::size_t> report_frames; };
    const Case cases[] = {
        {"48 kHz: every 25 blocks", 48000.0, 12800, {3200, 6400, 9600, 12800}},
        // 44100/15 = 2940: the first block end at or past it is 2944, and the count restarts.
        {"44.1 kHz", 44100.0, 6000, {2944, 5888}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MasterLimiter lim(c.rate_hz);
        std::vector<float> in(c.frames, 0.1f);
        const Rendered out = run_limiter(lim, in, in, LimiterParams{});
        std::vector<std::size_t> frames;
        for (const auto& r : out.reports) { frames.push_back(r.first); }
        EXPECT_EQ(frames, c.report_frames);
    }
}

TEST(MasterLimiter, ceilings_on_hard_material) {
    // Full-scale square, loud noise, lone spikes and an infinity: the hold law keeps 0.98, the
    // simple law relies on the knee and stays at or below 1, both with and without the clipper.
    const std::size_t frames = 24000;
    const std::vector<float> loud = testsupport::noise(frames, 8392829, 4.0);
    std::vector<float> square(frames), spikes(frames, 0.1f), wild(frames, 0.3f);
    // Full-scale square wave switching sign every 48 frames.
    for (std::size_t i = 0; i < frames; ++i) { square[i] = (i / 48) % 2 == 0 ? 1.0f : -1.0f; }
    // Spikes every 997 frames alternate with the index's parity between 30 and -1.96.
    for (std::size_t i = 0; i < frames; i += 997) { spikes[i] = (i % 2 == 0) ? 30.0f : -1.96f; }
    wild[500] = std::numeric_limits<float>::infinity();
    wild[9000] = -std::numeric_limits<float>::infinity();
    wild[12000] = 1e30f;
    struct Signal { const char* name; const std::vector<float>* samples; };
    const Signal signals[] = {{"square", &square}, {"noise", &loud}, {"spikes", &spikes}, {"infinities", &wild}};
    // Knob triples read as on, model, law; the hold law is held to 0.98 plus float rounding, while
    // the simple law and the off setting rely on the knee's limit of 1.
    struct Setting { const char* name; LimiterParams knobs; float ceiling; };
    const Setting settings[] = {
        {"hold law", {1, 0, 0}, 0.98f + 1e-6f},
        {"hold law with clipper", {1, 1, 0}, 0.98f + 1e-6f},
        {"simple law", {1, 0, 1}, 1.0f},
        {"simple law with clipper", {1, 1, 1}, 1.0f},
        {"off", {0, 0, 0}, 1.0f},
    };
    for (const Setting& s : settings) {
        for (const Signal& sig : signals) {
            SCOPED_TRACE(std::string(s.name) + " / " + sig.name);
            // Odd block sizes, including single frames, make the laws cross block boundaries at
            // many different points.
            const Rendered out = run_limiter(*sig.samples, *sig.samples, s.knobs, {128, 7, 64, 1, 13});
            EXPECT_LE(peak(out.left), s.ceiling);
            EXPECT_LE(peak(out.right), s.ceiling);
            for (float x : out.left) { ASSERT_FALSE(std::isnan(x)); }
        }
    }
}

TEST(MasterLimiter, nan_becomes_zero_and_cannot_hide_an_over_on_the_other_side) {
    std::vector<float> left(256, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> right(256, 1.5f);
    // The right channel's 1.5 is the only valid peak, so it sets the gain for both; the left NaN
    // is zeroed by the knee.
    const Rendered out = run_limiter(left, right, LimiterParams{});
    for (std::size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(out.left[i], 0.0f);
        EXPECT_LE(std::fabs(out.right[i]), 0.98f + 1e-6f);
    }
}

TEST(MasterLimiter, knob_cases) {
    struct Case {
        const char* name;
        LimiterParams knobs;
        float input;
        float want_out;     // output at the first sample
        double want_report; // first report
    };
    const Case cases[] = {
        // 0.98 + 0.02 tanh(26) rounds to 1.
        {"off: only the knee", {0, 0, 0}, 1.5f, 1.0f, 1.0},
        // 4.0 clips to 2.4 + 1.6 tanh(1) = 3.6186, ratio 0.9046, trimmed to 2.5617: knee gives 1.
        {"clipper, off", {0, 1, 0}, 4.0f, 1.0f, (2.4 + 1.6 * std::tanh(1.0)) / 4.0},
        {"hold law", {1, 0, 0}, 1.5f, 0.98f, 0.98 / 1.5},
        {"clipper, hold law", {1, 1, 0}, 4.0f, 0.98f, 0.98 / ((2.4 + 1.6 * std::tanh(1.0)) * 0.7079457843841379)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 3200 frames at 48 kHz is one report period, so exactly one report is expected.
        std::vector<float> in(3200, c.input);
        const Rendered out = run_limiter(in, in, c.knobs);
        EXPECT_NEAR(out.left[0], c.want_out, 1e-6);
        ASSERT_EQ(out.reports.size(), 1u);
        EXPECT_NEAR(out.reports[0].second, c.want_report, 1e-4);
    }
}

TEST(MasterLimiter, simple_law_attacks_in_under_a_millisecond) {
    std::vector<float> in(4800, 0.5f);
    // A step from 0.5 to 2.0 at frame 480; the frame before it must be untouched.
    std::fill(in.begin() + 480, in.end(), 2.0f);
    MasterLimiter lim(rate);
    const Rendered out = run_limiter(lim, in, in, LimiterParams{1, 0, 1});
    EXPECT_EQ(out.left[479], 0.5f);
    for (float x : out.left) { EXPECT_LE(x, 1.0f); }
    // 0.8 ms time constant: after 10 ms the gain sits on 0.49.
    EXPECT_NEAR(lim.applied_gain(), 0.49, 1e-3);
    EXPECT_NEAR(out.left.back(), 0.98f, 1e-3);
}

TEST(MasterLimiter, dense_bursts_hold_the_gain_down_a_lone_burst_recovers) {
    const std::size_t frames = 48000;
    std::vector<float> lone(frames, 0.0f), dense(frames, 0.0f);
    for (std::size_t i = 0; i < 96; ++i) { lone[4800 + i] = 1.96f; }
    // Six 2 ms bursts 100 ms apart all fall inside W = 28800 frames, so every burst after the
    // first is a repeat and pulls the slow envelope down; the lone burst never does, leaving only
    // the fast envelope to recover.
    for (std::size_t start = 0; start < 28800; start += 4800) {  // every 100 ms for 0.6 s
        for (std::size_t i = 0; i < 96; ++i) { dense[start + i] = 1.96f; }
    }
    MasterLimiter a(rate), b(rate);
    // 400 ms after the last burst of each.
    run_limiter(a, std::vector<float>(lone.begin(), lone.begin() + 4800 + 96 + 19200),
                std::vector<float>(lone.begin(), lone.begin() + 4800 + 96 + 19200), LimiterParams{});
    run_limiter(b, std::vector<float>(dense.begin(), dense.begin() + 24000 + 96 + 19200),
                std::vector<float>(dense.begin(), dense.begin() + 24000 + 96 + 19200), LimiterParams{});
    EXPECT_GT(a.applied_gain(), 0.999);
    EXPECT_LT(b.applied_gain(), 0.95);
}

TEST(MasterLimiter, uneven_blocks_give_the_same_audio) {
    const std::vector<float> l = testsupport::noise(20000, 1234, 2.0);
    const std::vector<float> r = testsupport::noise(20000, 1235, 1.0);
    // Every state change happens per frame and the per-block constants depend only on the rate, so
    // the block sizes must not change a single bit.
    for (const LimiterParams knobs : {LimiterParams{1, 0, 0}, LimiterParams{1, 1, 1}}) {
        const Rendered whole = run_limiter(l, r, knobs, {128});
        const Rendered split = run_limiter(l, r, knobs, {1, 7, 64, 13});
        EXPECT_EQ(whole.left, split.left);
        EXPECT_EQ(whole.right, split.right);
    }
}

TEST(MasterLimiter, no_input_gives_silence_and_no_report) {
    MasterLimiter lim(rate);
    std::vector<float> l(4000, 1.0f), r(4000, 1.0f);
    // The empty optional converts to false: no report for a block without input.
    EXPECT_FALSE(lim.process(nullptr, nullptr, l.data(), r.data(), l.size(), LimiterParams{}));
    EXPECT_EQ(peak(l), 0.0f);
    EXPECT_EQ(peak(r), 0.0f);
}

TEST(MasterLimiter, subnormals_pass_at_unity_gain) {
    // Three times the smallest subnormal is far below the ceiling, so unity gain must pass it
    // unchanged rather than flush it.
    std::vector<float> in(128, std::numeric_limits<float>::denorm_min() * 3.0f);
    const Rendered out = run_limiter(in, in, LimiterParams{});
    EXPECT_EQ(out.left, in);
}

// A limiter driven hard and one that heard silence, both reset, give the same samples and the
// same reports from then on, for every law; without the reset the driven one is still holding
// its gain down. The report clock runs on through the reset.
TEST(MasterLimiter, reset_forgets_the_signal_and_keeps_the_report_pace) {
    // All four combinations of clipper and law, each with limiting on.
    const LimiterParams settings[] = {{1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
    const auto loud = testsupport::sine(4800, 200.0, rate, 3.0);
    const std::vector<float> quiet(loud.size(), 0.0f);
    const auto after = testsupport::sine(9600, 440.0, rate, 0.9);
    for (const LimiterParams& knobs : settings) {
        SCOPED_TRACE(testing::Message() << "model " << knobs.model << " law " << knobs.law);
        MasterLimiter driven(rate), rested(rate), kept(rate);
        (void)run_limiter(driven, loud, loud, knobs);
        (void)run_limiter(kept, loud, loud, knobs);
        (void)run_limiter(rested, quiet, quiet, knobs);
        driven.reset();
        rested.reset();
        EXPECT_EQ(driven.applied_gain(), 1.0);
        // Uneven blocks after the reset also check that the reset state is block-size independent.
        const Rendered a = run_limiter(driven, after, after, knobs, {1, 7, 64, 13});
        const Rendered b = run_limiter(rested, after, after, knobs, {1, 7, 64, 13});
        const Rendered c = run_limiter(kept, after, after, knobs, {1, 7, 64, 13});
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.right, b.right);
        EXPECT_EQ(a.reports, b.reports);
        EXPECT_FALSE(a.reports.empty());
        EXPECT_NE(a.left, c.left);
    }
}

TEST(MasterLimiter, process_and_reset_do_not_allocate) {
    MasterLimiter lim(rate);
    std::vector<float> in(128, 1.5f), l(128), r(128);
    testsupport::AllocGuard guard;
    for (int k = 0; k < 100; ++k) {
        (void)lim.process(in.data(), in.data(), l.data(), r.data(), 128, LimiterParams{1, 1, 0});
        // Resets every 25 blocks put reset() inside the guarded span as well.
        if (k % 25 == 24) { lim.reset(); }
    }
}

}  // namespace
}  // namespace auralith::master
