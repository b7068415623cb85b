/*
 * Tests the direct rendering path of a deck. Synthetic records (noise, ramps and sines) are played
 * through render() in quanta by play(), and the output samples and "ended" reports are checked
 * against values worked out from frame arithmetic. In a ramp record each output sample equals the
 * record frame that was read, so wraps and reverse play can be checked exactly. One test runs
 * render_direct_plain and render_direct_per_frame on two decks set up alike and demands identical
 * bits and de-click state. The last test checks that render() never allocates.
 */
#include "deck/direct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "deck/render.h"
#include "deck/test_records.h"
#include "deck/transport.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"

namespace auralith::deck {
namespace {

using Ended = deck::DeckReport::Ended;

// A deck report tagged with the t0 of the quantum that raised it, so tests can check which quantum
// an "ended" came from.
struct Timed {
    double t0;
    deck::DeckReport report;
};

// The output of a run, joined quantum after quantum and cut back to the requested length, with
// every report it raised.
struct Rendered {
    std::vector<float> left, right;
    std::vector<Timed> events;
};

// Renders `frames` frames in 128-frame quanta starting at engine frame `start`.
Rendered play(Deck& deck, const Record& record, double sr, std::size_t frames,
         std::uint64_t start = 0) {
    Rendered run;
    dsp::Stereo out(quantum_frames);
    DeckEvents events;
    // The loop always renders whole quanta. For example, 1000 frames renders 8 quanta (1024
    // frames), and the resize calls below trim the extra.
    for (std::size_t done = 0; done < frames; done += quantum_frames) {
        // t0 is taken from the integer engine frame each time instead of being summed, so every
        // quantum starts at exactly frame / sr with no drift.
        const double t0 = static_cast<double>(start + done) / sr;
        render(deck, &record, t0, sr, out, events);
        run.left.insert(run.left.end(), out.left.begin(), out.left.end());
        run.right.insert(run.right.end(), out.right.begin(), out.right.end());
        for (const deck::DeckReport& r : events.span()) { run.events.push_back({t0, r}); }
        // Events are cleared after each quantum, so each report is tagged with the t0 of the
        // quantum that produced it.
        events.clear();
    }
    run.left.resize(frames);
    run.right.resize(frames);
    return run;
}

using testing::whole_record;

// Noise of seed `seed` on the left and of seed + 1 on the right.
Record noise_record(std::uint64_t frames, double rate, std::uint32_t seed) {
    // The seeds differ, so the two channels carry different signals and a swapped or duplicated
    // channel shows up.
    return whole_record(testsupport::noise(frames, seed), testsupport::noise(frames, seed + 1), rate);
}

// Sample i holds the value i on the left and -i on the right: a position reads as its frame.
Record ramp_record(std::uint64_t frames, double rate) {
    // Whole numbers up to 2^24 are exact in float, so a sample compares exactly with the frame
    // index it was read from.
    return whole_record(frames, rate, [](std::uint64_t i, float& left, float& right) {
        left = static_cast<float>(i);
        right = -static_cast<float>(i);
    });
}

Record sine_record(double hz, double seconds, double rate) {
    // The frame count is rounded from the duration. For example, 0.5 s at 44.1 kHz gives 22050
    // frames at amplitude 0.5.
    const auto frames = static_cast<std::uint64_t>(std::llround(seconds * rate));
    const testsupport::Mono s = testsupport::sine(frames, hz, rate, 0.5);
    return whole_record(s, s, rate);
}

// Keeps only the Ended reports. When `times` is given, it gets each one's quantum t0 in the same
// order.
std::vector<Ended> ended_events(const Rendered& run, std::vector<double>* times = nullptr) {
    std::vector<Ended> out;
    for (const Timed& e : run.events) {
        if (const auto* ended = std::get_if<Ended>(&e.report.event)) {
            out.push_back(*ended);
            if (times != nullptr) { times->push_back(e.t0); }
        }
    }
    return out;
}

// Places the deck at record position anchor_pos (seconds) at engine time anchor_time, moving at
// `rate`, and sets it playing.
void start(Deck& deck, double anchor_pos, double anchor_time, double rate) {
    deck.anchor_pos = anchor_pos;
    deck.anchor_time = anchor_time;
    deck.rate = rate;
    deck.playing = true;
}

TEST(ReadSample, interpolates_quadratics_exactly_and_clamps_at_the_edges) {
    // Catmull-Rom reproduces any quadratic between its samples; a fault in one term shows.
    std::vector<float> plane(16);
    for (std::size_t i = 0; i < plane.size(); ++i) {
        const double x = static_cast<double>(i);
        // f(x) = 0.25x² - 2x + 1. Any exact mismatch at the fractional positions points to a wrong
        // interpolation term.
        plane[i] = static_cast<float>(0.25 * x * x - 2.0 * x + 1.0);
    }
    for (const double f : {1.0, 1.25, 3.5, 7.75, 12.999}) {
        SCOPED_TRACE(f);
        EXPECT_NEAR(read_sample(plane, 16, f), 0.25 * f * f - 2.0 * f + 1.0, 1e-9);
    }
    // Where the four points do not fit: the nearest stored sample, no interpolation.
    EXPECT_EQ(read_sample(plane, 16, 0.6), plane[0]);
    // Positions in the last two frames read the sample at their floor frame, just as 0.6 reads
    // plane[0] and not plane[1].
    EXPECT_EQ(read_sample(plane, 16, 14.5), plane[14]);
    EXPECT_EQ(read_sample(plane, 16, 15.9), plane[15]);
    // Outside the record, or not a number: silence.
    EXPECT_EQ(read_sample(plane, 16, -0.5), 0.0);
    EXPECT_EQ(read_sample(plane, 16, 16.0), 0.0);
    EXPECT_EQ(read_sample(plane, 16, std::nan("")), 0.0);
    // The plane holds 16 samples, but frames = 12 makes 13.0 lie past the end.
    EXPECT_EQ(read_sample(plane, 12, 13.0), 0.0);  // the record's frame count bounds it
    // An empty plane reads 0 even though frames claims 16.
    EXPECT_EQ(read_sample({}, 16, 3.0), 0.0);
    // A stored NaN at an edge reads as 0.
    plane[0] = std::nanf("");
    EXPECT_EQ(read_sample(plane, 16, 0.0), 0.0);
}

struct SliceCase {
    const char* name;
    double sr;
    std::uint64_t first;         // record frame the deck starts at
    std::uint64_t anchor_frame;  // engine frame of the anchor
    std::uint64_t start_frame;   // engine frame of the first quantum rendered
};

const SliceCase slice_cases[] = {
    {"48 kHz from the start", 48000.0, 0, 0, 0},
    {"44.1 kHz at a record offset", 44100.0, 100, 0, 0},
    {"future anchor starts exactly at its frame", 48000.0, 100, 333, 0},
    {"an hour into the engine's life", 48000.0, 700, 48000ULL * 3600 + 5, 48000ULL * 3600},
    {"96 kHz anchored mid-quantum", 96000.0, 1, 77, 0},
};

TEST(DirectPath, rate_one_at_the_record_rate_plays_the_stored_samples_exactly) {
    for (const SliceCase& c : slice_cases) {
        SCOPED_TRACE(c.name);
        const Record record = noise_record(4000, c.sr, 7);
        Deck deck = make_deck(c.sr);
        start(deck, static_cast<double>(c.first) / c.sr, static_cast<double>(c.anchor_frame) / c.sr,
              1.0);
        const std::size_t frames = 2048;
        const Rendered run = play(deck, record, c.sr, frames, c.start_frame);
        // Lead frames are silent, and output frame i after them is record frame first + i - lead.
        // In the row with a future anchor, output 333 is record frame 100.
        const std::uint64_t lead = c.anchor_frame - c.start_frame;
        int wrong = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const float want_l = i < lead ? 0.0f : record.planes[0][c.first + i - lead];
            const float want_r = i < lead ? 0.0f : record.planes[1][c.first + i - lead];
            if (run.left[i] != want_l || run.right[i] != want_r) {
                if (++wrong < 4) { ADD_FAILURE() << "frame " << i; }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

struct SpeedCase {
    const char* name;
    double record_rate;
    double rate;
    double want_hz;
    // end_s is the record's 0.5 s divided by the rate. At rate 2 it is 0.25 s, or 12000 engine
    // frames at 48 kHz.
    double end_s;  // engine time the deck runs out of record
};

const SpeedCase speed_cases[] = {
    {"44.1 kHz record keeps its pitch at 48 kHz", 44100.0, 1.0, 1000.0, 0.5},
    {"rate 2 doubles the pitch and halves the time", 44100.0, 2.0, 2000.0, 0.25},
    {"slow rate lowers the pitch", 48000.0, 0.75, 750.0, 0.5 / 0.75},
};

TEST(DirectPath, speed_sets_pitch_and_the_end_stops_the_deck_with_its_event) {
    const double sr = 48000.0;
    for (const SpeedCase& c : speed_cases) {
        SCOPED_TRACE(c.name);
        const Record record = sine_record(1000.0, 0.5, c.record_rate);
        Deck deck = make_deck(sr);
        start(deck, 0.0, 0.0, c.rate);
        const Rendered run = play(deck, record, sr, 40000);
        // end_frame is 24000 for 0.5 s at 48 kHz, and 32000 for 0.5 / 0.75 s.
        const auto end_frame = static_cast<std::size_t>(std::llround(c.end_s * sr));
        // The pitch is measured only on frames short of the end, leaving out the final frames next
        // to the record's end.
        const std::vector<float> sounding(run.left.begin(), run.left.begin() + end_frame - 2);
        EXPECT_NEAR(testsupport::frequency(sounding, sr), c.want_hz, c.want_hz * 0.001);
        // Silent from the end on.
        for (std::size_t i = end_frame + 1; i < run.left.size(); ++i) {
            ASSERT_EQ(run.left[i], 0.0f) << "frame " << i;
        }
        std::vector<double> times;
        const std::vector<Ended> ended = ended_events(run, &times);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_DOUBLE_EQ(ended[0].pos, 0.5);
        // Raised by the first quantum that starts at or after the end.
        EXPECT_DOUBLE_EQ(times[0], std::ceil(c.end_s * sr / 128.0 - 1e-9) * 128.0 / sr);
        EXPECT_DOUBLE_EQ(ended[0].ctxTime, times[0]);
        EXPECT_FALSE(deck.playing);
        EXPECT_TRUE(deck.ended);
        // A stopped deck is parked at the end it reached, the record's 0.5 s.
        EXPECT_EQ(deck.anchor_pos, 0.5);
    }
}

TEST(DirectPath, reverse_plays_backwards_and_ends_at_zero) {
    const double sr = 48000.0;
    const Record record = ramp_record(2000, sr);
    Deck deck = make_deck(sr);
    // Starting at frame 1000 at rate -1, output i reads frame 1000 - i, reaching frame 0 at output
    // 1000.
    start(deck, 1000.0 / sr, 0.0, -1.0);
    const Rendered run = play(deck, record, sr, 1536);
    for (std::size_t i = 0; i <= 1000; ++i) {
        ASSERT_EQ(run.left[i], static_cast<float>(1000 - i)) << "frame " << i;
        ASSERT_EQ(run.right[i], -static_cast<float>(1000 - i)) << "frame " << i;
    }
    // Past frame 0 the rest of the quantum is silent while the deck is still nominally playing.
    for (std::size_t i = 1001; i < run.left.size(); ++i) { ASSERT_EQ(run.left[i], 0.0f); }
    std::vector<double> times;
    const std::vector<Ended> ended = ended_events(run, &times);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].pos, 0.0);
    // Output 1000 is the last frame inside the record. The quantum starting at 1024 is the first
    // to begin past it, so it raises the event.
    EXPECT_DOUBLE_EQ(times[0], 1024.0 / sr);
    EXPECT_EQ(deck.anchor_pos, 0.0);
    EXPECT_FALSE(deck.playing);
}

TEST(DirectPath, loops_wrap_at_the_exact_frame_both_ways_and_never_end) {
    const double sr = 48000.0;
    const Record record = ramp_record(1200, sr);
    struct Case {
        const char* name;
        double loop_start_frame, loop_end_frame, from_frame, rate;
        std::size_t frames;
        std::size_t (*want)(std::size_t i);  // the record frame heard at output frame i
        std::size_t checked;                 // how many output frames are compared
        std::size_t ends;                    // "ended" events
    };
    const Case cases[] = {
        {"forward through frames 480..960, past the record's end", 480, 960, 0, 1.0, 4000,
         [](std::size_t i) -> std::size_t { return i < 960 ? i : 480 + (i - 960) % 480; }, 4000, 0},
        {"reverse from frame 700 wraps from the start to the end", 480, 960, 700, -1.0, 3000,
         [](std::size_t i) -> std::size_t { return i <= 220 ? 700 - i : 959 - (i - 221) % 480; }, 3000, 0},
        {"a loop that ends before it starts is no loop: the record ends", 960, 480, 0, 1.0, 1536,
         [](std::size_t i) { return i; }, 1200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deck deck = make_deck(sr);
        deck.looping = true;
        deck.loop_start = c.loop_start_frame / sr;
        deck.loop_end = c.loop_end_frame / sr;
        start(deck, c.from_frame / sr, 0.0, c.rate);
        const Rendered run = play(deck, record, sr, c.frames);
        for (std::size_t i = 0; i < c.checked; ++i) {
            ASSERT_EQ(run.left[i], static_cast<float>(c.want(i))) << "frame " << i;
        }
        EXPECT_EQ(ended_events(run).size(), c.ends);
    }
}

TEST(DirectPath, gain_trim_and_a_one_plane_record) {
    const double sr = 48000.0;
    Record record = ramp_record(1000, sr);
    // Dropping the second plane leaves a one-plane record, so the right output must equal the
    // left.
    record.planes.pop_back();
    Deck deck = make_deck(sr);
    deck.gain = 0.5;
    deck.trim = 2.0;
    start(deck, 0.0, 0.0, 1.0);
    const Rendered run = play(deck, record, sr, 256);
    for (std::size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(run.left[i], static_cast<float>(i));  // frame 2i at half gain
        ASSERT_EQ(run.right[i], run.left[i]);
    }
}

TEST(DirectPath, stopped_or_recordless_decks_are_silent_and_a_jump_fades_out) {
    const double sr = 48000.0;
    const Record record = ramp_record(5000, sr);
    Deck deck = make_deck(sr);
    start(deck, 500.0 / sr, 0.0, 1.0);
    (void)play(deck, record, sr, 128);
    // A discontinuity marked by the engine (a lost-time jump) starts from the last output and
    // fades into the new place with a 1.5 ms (72-frame) time constant, down to exactly 0.
    const float last = deck.last_out[0];
    deck.anchor_pos = 100.0 / sr;
    deck.anchor_time = 128.0 / sr;
    // This jumps back to frame 100 at the start of the next quantum, marked as a discontinuity.
    deck.path_changed = true;
    const Rendered jumped = play(deck, record, sr, 2048, 128);
    // The de-click begins at `last` and decays toward the new material, which reads 100 + i. For
    // example, 627 - 100 = 527 of offset, shrinking to 527 / e by output 72.
    const double offset = last - 100.0;
    EXPECT_EQ(jumped.left[0], last);
    EXPECT_NEAR(jumped.left[72] - 172.0, offset / std::numbers::e, offset * 0.01);
    // By output 2047 the fade has fully gone, so the sample is exactly frame 100 + 2047.
    EXPECT_EQ(jumped.left[2047], 2147.0f);
    EXPECT_FALSE(deck.path_changed);

    deck.playing = false;
    const Rendered stopped = play(deck, record, sr, 256, 2176);
    for (const float s : stopped.left) { ASSERT_EQ(s, 0.0f); }
    EXPECT_EQ(deck.path, 0);

    dsp::Stereo out(quantum_frames);
    // The buffer is filled with 1.0 first, so a render that left it untouched would fail the zero
    // check.
    out.left.assign(quantum_frames, 1.0f);
    DeckEvents events;
    deck.playing = true;
    // A null record with a playing deck must still write silence.
    render(deck, nullptr, 1.0, sr, out, events);
    for (const float s : out.left) { ASSERT_EQ(s, 0.0f); }
}

// The plain block loops against the frame-by-frame path, at the places where a block stops
// qualifying for them. Each row renders its blocks on two decks set up alike, one through
// render_direct_plain (falling back as render_direct does) and one frame by frame; every
// sample and the de-click state must match bit for bit. `first` is whether the first block
// takes the plain loops, so a row that stops exercising them shows.
TEST(DirectPath, plain_blocks_match_the_per_frame_path_bit_for_bit) {
    // `either` is for rows where rounding decides whether the first block qualifies.
    enum class First { plain, general, either };
    struct Case {
        const char* name;
        double engine_rate, record_rate;
        std::uint64_t record_frames;
        bool one_plane;
        // The anchor position may be fractional, which is how rows place positions a hair off
        // whole frames.
        double anchor_frame;         // record frame at anchor_time (record rate)
        double anchor_time_frames;   // engine frames
        double rate, trim, gain;
        double loop_start_frame, loop_end_frame;  // record frames; equal: no loop
        std::uint64_t start_frame;   // engine frame of the first block
        int blocks;
        bool path_changed;
        First first;
    };
    const Case cases[] = {
        // The anchor puts engine frame e at record frame 256 + e; the loop starts at 256.
        {"loop end exactly at the block's end", 48000, 48000, 4000, false, 256, 0, 1.0, 1.0, 1.0,
         256, 256 + 256, 128, 6, false, First::plain},
        // The first frame lands on the end within rounding: whichever side it falls, the
        // next blocks are plain.
        {"loop end at the block's first frame", 48000, 48000, 4000, false, 256, 0, 1.0, 1.0, 1.0,
         256, 256 + 1024, 1024, 6, false, First::either},
        {"loop end one frame into the block", 48000, 48000, 4000, false, 256, 0, 1.0, 1.0, 1.0,
         256, 256 + 1025, 1024, 6, false, First::general},
        {"loop end one frame before the block's end", 48000, 48000, 4000, false, 256, 0, 1.0, 1.0,
         1.0, 256, 256 + 1151, 1024, 6, false, First::general},
        // At 32768 Hz every frame time is an exact double, so these land on the boundaries.
        {"forward exactly onto the loop's start after a pass", 32768, 32768, 4000, false, 256, 0,
         1.0, 1.0, 1.0, 256, 512, 256, 6, false, First::plain},
        {"reverse exactly onto the loop's start after a pass", 32768, 32768, 4000, false, 128,
         0, -1.0, 1.0, 1.0, 256, 512, 128, 6, false, First::plain},
        {"forward a rounding short of the loop's end, at the block's last frame", 32768, 32768,
         4000, false, 256 - 1e-6, 0, 1.0, 1.0, 1.0, 256, 512, 385, 6, false, First::plain},
        {"positions a hair past whole frames read the stored samples", 48000, 48000, 4000, false,
         300.0000005, 0, 1.0, 1.0, 1.0, 0, 0, 0, 3, false, First::plain},
        {"record start: the first frame reads without the window", 48000, 48000, 4000, false, 0,
         0, 1.0, 1.0, 1.0, 0, 0, 0, 3, false, First::general},
        {"reverse into the record's start", 48000, 48000, 4000, false, 127, 0, -1.0, 1.0, 1.0, 0,
         0, 0, 2, false, First::general},
        {"record end: the last frame with its window", 48000, 48000, 300, false, 170, 0, 1.0, 1.0,
         1.0, 0, 0, 0, 1, false, First::plain},
        {"record end: one frame further", 48000, 48000, 300, false, 171, 0, 1.0, 1.0, 1.0, 0, 0,
         0, 1, false, First::general},
        {"reverse inside the loop", 48000, 48000, 4000, false, 1000, 0, -1.0, 1.0, 1.0, 256, 1200,
         0, 6, false, First::plain},
        {"reverse wrap at the block's first frame", 48000, 48000, 4000, false, 383, 0, -1.0, 1.0,
         1.0, 256, 512, 128, 6, false, First::plain},
        {"reverse wrap one frame into the block", 48000, 48000, 4000, false, 385, 0, -1.0, 1.0,
         1.0, 256, 512, 128, 6, false, First::general},
        {"a scheduled start inside the block", 48000, 48000, 4000, false, 500, 64, 1.0, 1.0, 1.0,
         0, 0, 0, 3, false, First::general},
        {"many passes of a loop no double holds exactly, 44.1 kHz at 1.03", 48000, 44100,
         20000, false, 4410, 0, 1.03, 1.0, 1.0, 4410, 4410 + 9876.54321, 240000, 40, false,
         First::either},
        {"many passes in reverse, 0.97", 48000, 44100, 20000, false, 12000, 0, -0.97, 1.0, 1.0,
         4410, 4410 + 6543.21, 240000, 40, false, First::either},
        {"an hour in, a 9.5 s loop at 1.5 and a trim", 48000, 48000, 480000, false, 0, 0, 1.5,
         1.02, 1.0, 0, 456000, 48000ULL * 3600, 8, false, First::plain},
        {"one plane and a gain", 44100, 48000, 4000, true, 100, 0, 0.97, 1.0, 0.7, 0, 0, 0, 6,
         false, First::plain},
        {"a pending de-click", 48000, 48000, 4000, false, 1000, 0, 1.0, 1.0, 1.0, 0, 0, 0, 6,
         true, First::plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record = noise_record(c.record_frames, c.record_rate, 11);
        if (c.one_plane) { record.planes.pop_back(); }
        Deck plain = make_deck(c.engine_rate);
        Deck general = make_deck(c.engine_rate);
        for (Deck* deck : {&plain, &general}) {
            start(*deck, c.anchor_frame / c.record_rate, c.anchor_time_frames / c.engine_rate,
                  c.rate);
            deck->trim = c.trim;
            deck->gain = c.gain;
            deck->looping = c.loop_start_frame != c.loop_end_frame;
            deck->loop_start = c.loop_start_frame / c.record_rate;
            deck->loop_end = c.loop_end_frame / c.record_rate;
            deck->path_changed = c.path_changed;
            // A non-zero last output gives the de-click something to fade, so its state is
            // compared under both paths.
            deck->last_out = {0.5f, -0.25f};
        }
        int plain_blocks = 0;
        for (int b = 0; b < c.blocks; ++b) {
            SCOPED_TRACE(b);
            const double t0 = static_cast<double>(c.start_frame + static_cast<std::uint64_t>(b) *
                                                                      quantum_frames) /
                              c.engine_rate;
            dsp::Stereo a(quantum_frames);
            dsp::Stereo want(quantum_frames);
            // This mirrors the fallback in render_direct. render_direct_plain changes nothing when
            // it declines, so the per-frame call starts from the same state the general deck has.
            const bool took_plain = render_direct_plain(plain, record, t0, c.engine_rate,
                                                        a.left.data(), a.right.data(),
                                                        quantum_frames);
            if (!took_plain) {
                render_direct_per_frame(plain, record, t0, c.engine_rate, a.left.data(),
                                        a.right.data(), quantum_frames);
            }
            render_direct_per_frame(general, record, t0, c.engine_rate, want.left.data(),
                                    want.right.data(), quantum_frames);
            // Only the first block has an expected path. Later blocks may go either way and are
            // only counted.
            if (b == 0 && c.first != First::either) {
                EXPECT_EQ(took_plain, c.first == First::plain);
            }
            plain_blocks += took_plain ? 1 : 0;
            // first_bit_difference returning size_t(-1) means the two channels match bit for bit.
            EXPECT_EQ(testsupport::first_bit_difference(a.left, want.left), std::size_t(-1));
            EXPECT_EQ(testsupport::first_bit_difference(a.right, want.right), std::size_t(-1));
            EXPECT_EQ(plain.last_out, general.last_out);
            EXPECT_EQ(plain.declick, general.declick);
            EXPECT_EQ(plain.path_changed, general.path_changed);
        }
        // A row whose first block is general still reaches plain blocks when it has more.
        if (c.blocks > 2) { EXPECT_GT(plain_blocks, 0); }
    }
}

TEST(DirectPath, render_never_allocates) {
    const double sr = 44100.0;
    const Record record = sine_record(440.0, 0.1, 48000.0);
    Deck deck = make_deck(sr);
    deck.looping = true;
    deck.loop_start = 0.01;
    deck.loop_end = 0.03;
    start(deck, 0.0, 0.0, 1.3);
    dsp::Stereo out(quantum_frames);
    DeckEvents events;
    // The guard is created after all setup, so only the render calls below are watched.
    testsupport::AllocGuard guard;
    for (int q = 0; q < 200; ++q) {
        // The record lasts 0.1 s. From inside the 0.01 to 0.03 s loop at rate 1.3, it runs out
        // about 19 quanta later, well before the 200th, so the ended event and the idle quanta
        // after it are both covered.
        if (q == 100) { deck.looping = false; }  // runs off the end: ended event, then idle
        render(deck, &record, q * 128.0 / sr, sr, out, events);
        events.clear();
    }
    EXPECT_TRUE(deck.ended);
}

}  // namespace
}  // namespace auralith::deck
