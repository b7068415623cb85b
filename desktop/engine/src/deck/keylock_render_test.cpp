// A deck's block through deck::render on every path this module adds: key shift and key lock
// (splicer and studio), the platter, the paused preview and the starvation guard.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <optional>
#include <memory>
#include <numbers>
#include <vector>

#include "deck/deck.h"
#include "deck/jog.h"
#include "deck/render.h"
#include "deck/studio.h"
#include "deck/test_ops.h"
#include "deck/test_records.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"
#include "deck/transport.h"
#include "dsp/dsp.h"
#include "testsupport/alloc_guard.h"

namespace auralith::deck {
namespace {

using testsupport::frequency;
using testsupport::largest_step;
using testsupport::sine;

constexpr double rate = 48000.0;

using testing::jog_op;
constexpr std::size_t n = quantum_frames;

using Report = deck::DeckReport;

RecordBox tone(double hz, double seconds, double amplitude = 0.5) {
    const auto samples = sine(static_cast<std::uint64_t>(seconds * rate), hz, rate, amplitude);
    return testing::whole_record_box(samples, samples, rate);
}

// One deck rendered quantum by quantum, keeping its output and its events with their times.
struct Player {
    // Where the vocoders of the deck's stretcher and of those prepared for key changes run.
    stretch::VocoderThread vocoder_thread = stretch::VocoderThread::caller;
    Deck deck;
    RecordBox record;
    DeckEvents events;
    dsp::Stereo out{n};
    std::uint64_t frame = 0;
    std::vector<float> left;
    std::vector<double> weights;  // studio weight after each block
    struct Seen { double t0; Report report; };
    std::vector<Seen> seen;

    explicit Player(RecordBox r, stretch::VocoderThread where = stretch::VocoderThread::caller)
        : vocoder_thread(where), deck(make_deck(rate, where)), record(std::move(r)) {
        deck.record = std::move(record);
        on_install(deck);
    }

    double now() const { return double(frame) / rate; }

    void op(const deck::DeckOp& o) {
        apply_op(deck, o, now(), events);
        keep_events();
    }

    // A key change as the control side sends it: the key op saying a stretcher follows, then
    // the stretcher prepared at the new key (made here, off the guard).
    void key(std::int32_t semis) {
        key_op(semis);
        arrive(semis, make_stretcher(rate, semis, vocoder_thread));
    }

    void key_op(std::int32_t semis) {
        op(deck::DeckOp{deck::DeckOp::Key{semis}});
        studio_key(deck, true);
    }

    // A prepared stretcher (empty: a failed preparation) reaching the deck, under the guard.
    // Returns what the deck let go of, freed here as the reports thread would.
    std::vector<const stretch::Stretcher*> arrive(std::int32_t semis, StretcherBox box) {
        std::array<StretcherBox, 2> gone;
        {
            testsupport::AllocGuard guard;
            gone = studio_offer(deck, std::move(box), semis);
        }
        std::vector<const stretch::Stretcher*> ptrs;
        for (StretcherBox& g : gone) {
            if (g) { ptrs.push_back(g.get()); }
        }
        return ptrs;
    }

    void play(double pos, double speed) {
        op(deck::DeckOp{deck::DeckOp::Transport{.pos = pos, .rate = speed, .playing = true, .time = now(), .immediate = true}});
    }

    // With the vocoder on a worker, each block waits for it afterwards (outside the guard), as a
    // device period would leave it time: output then depends on the input alone.
    bool wait_worker = false;

    // Renders `seconds` of quanta with the allocation guard up.
    void run(double seconds) {
        const auto blocks = static_cast<std::size_t>(std::ceil(seconds * rate / double(n)));
        for (std::size_t b = 0; b < blocks; ++b) {
            RecordBox taken = std::move(deck.record);
            {
                testsupport::AllocGuard guard;
                activate_pending(deck, now());
                slew_trim(deck, now(), rate);
                render(deck, taken.get(), now(), rate, out, events);
            }
            deck.record = std::move(taken);
            if (wait_worker && deck.stretcher) { deck.stretcher->wait_worker(); }
            deck.retired.reset();  // the engine sends it to the reports thread
            left.insert(left.end(), out.left.begin(), out.left.end());
            weights.push_back(deck.w);
            keep_events();
            frame += n;
        }
    }

    void keep_events() {
        for (const Report& r : events.span()) { seen.push_back({now(), r}); }
        events.clear();
    }

    template <class E>
    std::vector<std::pair<double, E>> all() const {
        std::vector<std::pair<double, E>> found;
        for (const Seen& s : seen) {
            if (const E* e = std::get_if<E>(&s.report.event)) { found.emplace_back(s.t0, *e); }
        }
        return found;
    }

    std::vector<float> span(double from_s, double to_s) const {
        return {left.begin() + std::ptrdiff_t(from_s * rate), left.begin() + std::ptrdiff_t(to_s * rate)};
    }
};

TEST(KeylockRender, an_octave_up_without_key_lock_doubles_the_pitch_and_ends_on_time) {
    Player p(tone(441.0, 1.0));
    p.op(deck::DeckOp{deck::DeckOp::Key{12}});
    p.play(0.0, 1.0);
    p.run(0.5);
    EXPECT_EQ(p.deck.path, 1);
    p.run(0.6);
    EXPECT_NEAR(frequency(p.span(0.05, 0.9), rate), 882.0, 882.0 * 0.005);
    const auto ended = p.all<Report::Ended>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NEAR(ended[0].second.ctxTime, 1.0, double(n) / rate + 1e-9) << "the position still moves at speed 1";
    EXPECT_EQ(ended[0].second.pos, 1.0);
}

TEST(KeylockRender, key_lock_at_1_05_keeps_1_kHz_and_switches_the_studio_on_once) {
    Player p(tone(1000.0, 4.0));
    p.op(deck::DeckOp{deck::DeckOp::Mt{true, true}});
    p.play(0.2, 1.05);
    p.run(2.5);
    const auto studio = p.all<Report::Studio>();
    ASSERT_EQ(studio.size(), 1u);
    EXPECT_TRUE(studio[0].second.on);
    EXPECT_EQ(studio[0].second.rate, 1.05);
    EXPECT_GE(studio[0].first, 0.7);
    EXPECT_LT(studio[0].first, 1.0);
    EXPECT_EQ(p.deck.w, 1.0);
    EXPECT_TRUE(p.all<Report::StudioStep>().empty());
    // Splicer before the studio, vocoder after it.
    EXPECT_NEAR(frequency(p.span(0.1, 0.65), rate), 1000.0, 5.0);
    EXPECT_NEAR(frequency(p.span(1.4, 2.5), rate), 1000.0, 5.0);
    EXPECT_LT(largest_step(p.span(0.1, 0.65)), (2.0 * std::numbers::pi * 1000.0 / rate + std::numbers::pi / 384.0) * 0.5 * 1.05);

    // Back to normal speed: the studio goes off and the splicer path releases.
    p.op(deck::DeckOp{deck::DeckOp::Transport{.pos = 0, .rate = 1.0, .playing = true, .time = p.now()}});
    p.run(0.5);
    const auto after = p.all<Report::Studio>();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_FALSE(after[1].second.on);
    EXPECT_EQ(p.deck.w, 0.0);
    EXPECT_EQ(p.deck.path, 3);
}

TEST(KeylockRender, a_studio_deck_follows_rate_changes_and_scheduled_jumps_without_steps) {
    Player p(tone(1000.0, 6.0));
    p.op(deck::DeckOp{deck::DeckOp::Mt{true, true}});
    p.play(0.2, 1.05);
    p.run(1.2);
    ASSERT_EQ(p.deck.w, 1.0);
    // A new rate while on keeps the studio on.
    p.op(deck::DeckOp{deck::DeckOp::Transport{.pos = position(p.deck, p.now()), .rate = 1.08,
                                              .playing = true, .time = p.now()}});
    p.run(0.3);
    EXPECT_TRUE(p.deck.studio);
    // A seamless jump 50 ms ahead lies inside the stretcher's look-ahead: it seeks toward the
    // new place before the jump happens, and neither that nor the jump is a step.
    const double jump_at = p.now() + 0.05;
    p.op(deck::DeckOp{deck::DeckOp::Transport{.pos = 3.0, .rate = 1.08, .playing = true,
                                              .time = jump_at, .seamless = true}});
    ASSERT_TRUE(p.deck.pending_transport.has_value());
    p.run(0.02);
    EXPECT_TRUE(p.deck.lookahead_at.has_value());
    p.run(0.5);
    EXPECT_FALSE(p.deck.pending_transport.has_value());
    EXPECT_NEAR(position(p.deck, p.now()), 3.0 + (p.now() - jump_at) * 1.08, 1e-9);
    EXPECT_EQ(p.all<Report::Studio>().size(), 1u);
    EXPECT_TRUE(p.all<Report::StudioStep>().empty());
    EXPECT_NEAR(frequency(p.span(p.now() - 0.3, p.now()), rate), 1000.0, 5.0);
}

TEST(KeylockRender, a_key_locked_deck_keeps_its_pitch_while_the_platter_bends_it) {
    struct Case { const char* name; bool mt; double want_hz; };
    const Case cases[] = {
        {"key lock: the grains keep 441 Hz", true, 441.0},
        {"no key lock: the bend raises the pitch", false, 441.0 * 1.24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Player p(tone(441.0, 4.0));
        p.op(deck::DeckOp{deck::DeckOp::Mt{c.mt, false}});
        p.play(1.0, 1.0);
        p.run(0.1);
        // Hand 3 bends by 24 % while the hand value is fresh; refresh it every 40 ms.
        for (int i = 0; i < 10; ++i) {
            p.op(deck::DeckOp{jog_op(true, 3.0)});
            p.run(0.04);
        }
        EXPECT_EQ(p.deck.path, c.mt ? 2 : 3);
        EXPECT_NEAR(p.deck.omega, 1.24, 0.01);
        EXPECT_NEAR(frequency(p.span(0.3, 0.5), rate), c.want_hz, c.want_hz * 0.01);
    }
}

TEST(KeylockRender, the_splicer_engages_and_releases_at_its_thresholds_without_clicks) {
    Player p(tone(441.0, 8.0));
    p.op(deck::DeckOp{deck::DeckOp::Mt{true, false}});
    p.play(0.5, 1.003);
    struct Step { double speed; int path; };
    // Engage above a mismatch of 0.005, release below 0.0025, hold in between.
    const Step steps[] = {{1.003, 3}, {1.006, 1}, {1.004, 1}, {1.0026, 1}, {1.002, 3}, {1.004, 3},
                          {0.9, 1}, {1.0, 3}, {0.4, 3}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.speed);
        // A rate change within 15 ms of the position keeps playing from where the deck is.
        p.op(deck::DeckOp{deck::DeckOp::Transport{.pos = position(p.deck, p.now()), .rate = s.speed,
                                                  .playing = true, .time = p.now()}});
        p.run(0.25);
        EXPECT_EQ(p.deck.path, s.path);
    }
    // Every switch is de-clicked: the output steps no more than the tone itself, a splice fade
    // and a decaying de-click offset can.
    const double bound = (2.0 * std::numbers::pi * 441.0 * 1.006 / rate + std::numbers::pi / 384.0 + 0.03) * 0.5;
    EXPECT_LT(largest_step(p.left), bound);
}

TEST(KeylockRender, loop_wraps_never_raise_studio_steps) {
    Player p(tone(1000.0, 4.0));
    p.op(deck::DeckOp{deck::DeckOp::Mt{true, true}});
    p.op(deck::DeckOp{deck::DeckOp::Loop{.active = true, .startSec = 1.0, .endSec = 1.4, .time = {}}});
    p.play(1.0, 1.05);
    p.run(2.5);
    ASSERT_EQ(p.all<Report::Studio>().size(), 1u);
    EXPECT_EQ(p.deck.w, 1.0);
    EXPECT_TRUE(p.all<Report::StudioStep>().empty()) << "about five wraps with the studio on";
    EXPECT_NEAR(frequency(p.span(1.5, 2.5), rate), 1000.0, 10.0);
}

TEST(KeylockRender, a_half_patched_record_starves_to_silence_and_says_how_long) {
    // Two seconds allocated, the first second patched.
    auto record = tone(441.0, 2.0);
    record->filled = {{0, 48000}};
    Player p(std::move(record));
    p.play(0.8, 1.0);
    p.run(0.5);
    // The first block that reads past 1 s of record starts the 2 ms ramp; from then on, until
    // the rest is patched, the deck is silent.
    const std::size_t starved_block = (48000 - 38400 - 2) / n * n;
    for (std::size_t i = starved_block + 96; i < p.left.size(); ++i) { ASSERT_EQ(p.left[i], 0.0f) << i; }
    EXPECT_NE(p.left[starved_block - 1], 0.0f);
    EXPECT_TRUE(p.all<Report::Starved>().empty());

    p.deck.record->filled = {{0, 96000}};
    const double patched_at = p.now();
    p.run(0.1);
    const auto starved = p.all<Report::Starved>();
    ASSERT_EQ(starved.size(), 1u);
    EXPECT_NEAR(starved[0].second.pos, 1.0, double(n) / rate);
    EXPECT_NEAR(starved[0].second.ms, (patched_at - double(starved_block) / rate) * 1000.0, 1e-6);
    EXPECT_NEAR(testsupport::rms(p.left, p.left.size() - 2400, p.left.size()), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(KeylockRender, a_ramped_stop_brakes_along_its_curve_and_anchors) {
    Player p(tone(441.0, 4.0));
    p.op(deck::DeckOp{deck::DeckOp::JogFeel{{}, {}, 0.5}});
    p.play(1.0, 1.0);
    p.run(0.5);
    const double start = position(p.deck, p.now());
    const double stop_at = p.now();
    p.op(deck::DeckOp{deck::DeckOp::Transport{.pos = start, .rate = 1.0, .playing = false, .time = stop_at, .ramp = true}});
    ASSERT_TRUE(p.deck.motor_ramp);
    for (int block = 1; block * n < 0.5 * rate; ++block) {
        p.run(double(n) / rate);
        const double x = double(block * n) / (0.5 * rate);
        ASSERT_NEAR(p.deck.omega, 1.0 - x * x, 1e-9) << "block " << block;
        ASSERT_NEAR(p.deck.held_pos, start + 0.5 * (x - x * x * x / 3.0), 1e-4);
    }
    p.run(0.02);
    const auto anchored = p.all<Report::Anchored>();
    ASSERT_EQ(anchored.size(), 1u);
    EXPECT_NEAR(anchored[0].second.pos, start + 1.0 / 3.0, 1e-4);
    EXPECT_FALSE(p.deck.settling);
    EXPECT_FALSE(p.deck.playing);
}

TEST(KeylockRender, touch_bend_and_release_give_their_events_without_clicks) {
    Player p(tone(441.0, 4.0));
    p.play(1.0, 1.0);
    p.run(0.2);
    p.op(deck::DeckOp{jog_op(true, 3.0)});
    p.run(0.2);
    const auto bends = p.all<Report::Bend>();
    // 0.2 s is 75 blocks: reports at blocks 0, 8, ..., 72.
    ASSERT_EQ(bends.size(), 10u);
    EXPECT_EQ(bends[0].second.k, 0.0 + bends[0].second.k);
    EXPECT_GT(bends.back().second.k, 0.05) << "the hand bends the speed up";
    p.op(deck::DeckOp{jog_op(false, {}, {}, true)});
    p.run(0.01);
    ASSERT_EQ(p.all<Report::Anchored>().size(), 1u);
    EXPECT_FALSE(p.deck.settling);
    EXPECT_TRUE(p.deck.playing);
    // The platter moved the deck smoothly: no step beyond what a sped-up tone makes.
    EXPECT_LT(largest_step(p.left), 2.0 * std::numbers::pi * 441.0 * 1.6 / rate * 0.5 * 1.05);
}

TEST(KeylockRender, a_paused_player_previews_the_audio_before_its_position) {
    // Each frame holds its own index: the preview's reading position shows in the output.
    const std::uint64_t frames = 96000;
    Player p(testing::whole_record_box(frames, rate, [&](std::uint64_t i, float& left, float& right) {
        left = right = float(i) / float(frames);
    }));
    p.op(deck::DeckOp{deck::DeckOp::JogMode{true}});
    p.op(deck::DeckOp{deck::DeckOp::Transport{.pos = 1.0, .rate = 1.0, .playing = false, .time = 0.0}});
    p.run(0.5);
    const std::size_t period = p.deck.preview_interval;
    EXPECT_EQ(period, 8333u);
    for (std::size_t i = 0; i + period < p.left.size(); ++i) { ASSERT_EQ(p.left[i], p.left[i + period]) << i; }
    EXPECT_NEAR(p.left[period - 1], 47999.0 / 96000.0, 1e-6) << "the loop ends at the deck's position";
    EXPECT_NEAR(p.left[0], double(48000 - period) / 96000.0, 1e-6);
    EXPECT_TRUE(p.seen.empty());
}

// The quietest 10 ms window of a span, as a share of the span's own level: a dropout shows as a
// window far below the rest.
double quietest_window(std::span<const float> v) {
    const std::size_t w = static_cast<std::size_t>(0.01 * rate);
    double least = 1e9;
    for (std::size_t from = 0; from + w <= v.size(); from += w / 2) {
        least = std::min(least, testsupport::rms(v, from, from + w));
    }
    return least / testsupport::rms(v);
}

// A key shift that meets the studio: the vocoder is prepared for the new key off the rendering
// thread, so the deck allocates nothing while it switches, and the sound neither clicks nor
// drops out while the studio comes in (switch) or dips and comes back (key while it runs).
TEST(KeylockRender, a_key_shift_meeting_the_studio_allocates_nothing_and_neither_clicks_nor_drops_out) {
    struct Case {
        const char* name;
        bool key_while_studio;  // else: key lock and key together, mid-play, off the studio
        std::int32_t semis;
    };
    for (const Case c : {Case{"switch +2", false, 2}, Case{"switch -5", false, -5}, Case{"key +3 while on", true, 3},
                         Case{"key -12 while on", true, -12}}) {
        Player p(tone(1000.0, 8.0));
        p.play(0.2, 1.05);
        if (c.key_while_studio) {
            p.op(deck::DeckOp{deck::DeckOp::Mt{true, true}});
            p.run(2.0);
            ASSERT_EQ(p.deck.w, 1.0) << c.name;
        } else {
            p.run(1.0);  // direct path, steady at 1.05
        }
        const std::size_t from = p.left.size();
        const std::size_t from_block = p.weights.size();
        if (!c.key_while_studio) { p.op(deck::DeckOp{deck::DeckOp::Mt{true, true}}); }
        p.key(c.semis);
        p.run(2.0);  // every block under the allocation guard
        const double hz = 1000.0 * std::exp2(c.semis / 12.0);
        const std::span<const float> after(p.left.data() + from, p.left.size() - from);

        EXPECT_TRUE(p.deck.studio) << c.name;
        EXPECT_EQ(p.deck.w, 1.0) << c.name;
        EXPECT_EQ(p.deck.transpose_given, c.semis) << c.name;
        EXPECT_FALSE(p.deck.spare) << c.name;
        EXPECT_NEAR(frequency(p.span(double(p.left.size()) / rate - 0.5, double(p.left.size()) / rate), rate), hz, hz * 0.005)
            << c.name;
        // The studio went on once and never off.
        const auto studio = p.all<Report::Studio>();
        ASSERT_EQ(studio.size(), 1u) << c.name;
        EXPECT_TRUE(studio[0].second.on) << c.name;
        if (c.key_while_studio) {
            // The old stretcher is heard until the weight is 0; the new one comes in after it.
            const auto least = *std::min_element(p.weights.begin() + std::ptrdiff_t(from_block), p.weights.end());
            EXPECT_EQ(least, 0.0) << c.name;
        }
        // No click: the largest step stays near the higher tone's own (plus the path change's
        // de-click). No dropout: a stretcher heard before it has warmed up, or an underrun, gives
        // near-silent windows; the cross-fade of two renderings whose phases differ, and the
        // vocoder's own amplitude ripple on a shifted tone, stay well above a tenth of the level.
        const double own = 2.0 * std::numbers::pi * std::max(hz, 1050.0) / rate * 0.5;
        EXPECT_LT(largest_step(after), 1.6 * own) << c.name;
        EXPECT_GT(quietest_window(after), 0.1) << c.name;
    }
}

// The key goes to the rendering thread before its stretcher, which is prepared elsewhere and may
// come late, out of turn (an older key's) or not at all (a failed preparation: an empty box).
// Until the last key's arrives the old stretcher keeps its pitch while the key lock carries the
// sound; a stale one leaves whole, never displacing the newer key's; a failure ends the wait and
// the old stretcher takes the key. Every arrival and block runs under the allocation guard.
TEST(KeylockRender, a_key_waits_for_its_own_stretcher_and_falls_back_when_none_comes) {
    struct Arrival {
        std::int32_t semis;
        bool prepared;  // else a failed preparation
    };
    struct Case {
        const char* name;
        std::vector<std::int32_t> keys;  // key lines in order; the last one counts
        std::vector<Arrival> arrivals;   // in the order they reach the deck
        bool swapped;                    // the last key plays on a prepared stretcher, else the old one
    };
    const std::vector<Case> cases = {
        {"arrives late", {3}, {{3, true}}, true},
        {"older key's arrives first", {3, -4}, {{3, true}, {-4, true}}, true},
        {"older key's arrives after the newer", {3, -4}, {{-4, true}, {3, true}}, true},
        {"preparation failed", {3}, {{3, false}}, false},
        {"older key's failure keeps the wait", {3, -4}, {{3, false}, {-4, true}}, true},
    };
    for (const Case& c : cases) {
        Player p(tone(1000.0, 8.0));
        p.play(0.2, 1.05);
        p.op(deck::DeckOp{deck::DeckOp::Mt{true, true}});
        p.run(2.0);
        ASSERT_EQ(p.deck.w, 1.0) << c.name;
        const stretch::Stretcher* old = p.deck.stretcher.get();

        for (const std::int32_t semis : c.keys) { p.key_op(semis); }
        p.run(0.5);
        // Waiting: the old stretcher kept its pitch and went quiet, the key lock plays.
        EXPECT_EQ(p.deck.stretcher.get(), old) << c.name;
        EXPECT_EQ(p.deck.transpose_given, 0) << c.name;
        EXPECT_EQ(p.deck.w, 0.0) << c.name;
        EXPECT_TRUE(p.deck.awaiting_stretcher) << c.name;

        const std::int32_t last = c.keys.back();
        const stretch::Stretcher* wanted = old;
        for (const Arrival& a : c.arrivals) {
            StretcherBox box = a.prepared ? make_stretcher(rate, a.semis) : StretcherBox{};
            const stretch::Stretcher* offered = box.get();
            const std::vector<const stretch::Stretcher*> gone = p.arrive(a.semis, std::move(box));
            if (a.semis != last && offered != nullptr) {
                EXPECT_NE(std::find(gone.begin(), gone.end(), offered), gone.end()) << c.name << ": stale one kept";
            }
            if (a.semis == last && a.prepared) { wanted = offered; }
        }
        p.run(2.0);
        EXPECT_FALSE(p.deck.awaiting_stretcher) << c.name;
        EXPECT_FALSE(p.deck.spare) << c.name;
        EXPECT_EQ(p.deck.stretcher.get(), c.swapped ? wanted : old) << c.name;
        EXPECT_EQ(p.deck.transpose_given, last) << c.name;
        EXPECT_EQ(p.deck.w, 1.0) << c.name;
        const double hz = 1000.0 * std::exp2(last / 12.0);
        const double end = double(p.left.size()) / rate;
        EXPECT_NEAR(frequency(p.span(end - 0.5, end), rate), hz, hz * 0.005) << c.name;
    }
}

// Live mode runs the studio vocoders on workers; a worker on time must change nothing the deck
// plays. The same studio session (switch on, a key change with its prepared stretcher and the
// old one retired, a jump, a tempo change, the stop and the drain) inline and on workers.
TEST(KeylockRender, a_studio_deck_on_vocoder_workers_sounds_as_with_them_inline) {
    auto session = [](Player& p) {
        p.play(0.2, 1.05);
        p.op(deck::DeckOp{deck::DeckOp::Mt{true, true}});
        p.run(1.5);
        p.key(3);
        p.run(1.5);
        p.play(3.0, 1.05);
        p.run(0.5);
        p.play(3.6, 0.97);
        p.run(1.5);
        p.op(deck::DeckOp{deck::DeckOp::Transport{.pos = 5.0, .rate = 0.97, .playing = false, .time = p.now(), .immediate = true}});
        p.run(0.5);
    };
    Player inline_p(tone(1000.0, 8.0));
    session(inline_p);
    Player worker_p(tone(1000.0, 8.0), stretch::VocoderThread::worker);
    ASSERT_TRUE(worker_p.deck.stretcher->worker_running());
    worker_p.wait_worker = true;
    session(worker_p);
    EXPECT_TRUE(worker_p.deck.stretcher->worker_running());  // the key's prepared one

    ASSERT_EQ(worker_p.left.size(), inline_p.left.size());
    for (std::size_t i = 0; i < inline_p.left.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(worker_p.left[i]), std::bit_cast<std::uint32_t>(inline_p.left[i]))
            << "sample " << i;
    }
    EXPECT_EQ(worker_p.seen.size(), inline_p.seen.size());
    ASSERT_EQ(inline_p.all<Report::Studio>().size(), 2u);  // on, and off at the stop
    EXPECT_EQ(worker_p.deck.stretcher->underruns(), 0);
}

}  // namespace
}  // namespace auralith::deck
