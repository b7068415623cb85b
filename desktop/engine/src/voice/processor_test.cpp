// The voice processor: the speech processor's set-up, the turns, the thread and the echo
// canceller on a synthetic room.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "testsupport/measures.h"
#include "testsupport/signals.h"
#include "voice/processor.h"
#include "voice/speech.h"
#include "voice/voice.h"

using namespace auralith;
using namespace std::chrono_literals;

namespace {

// The ring ends and shared blocks around one voice processor.
struct Path {
    std::shared_ptr<voice::VoiceStats> stats = std::make_shared<voice::VoiceStats>();
    std::shared_ptr<voice::TapSlot> tap = std::make_shared<voice::TapSlot>();
    rt::SampleProducer tap_in;
    rt::SampleProducer capture_in;
    rt::SampleConsumer capture_out;
    rt::SampleProducer voice_in;
    rt::SampleConsumer voice_out;

    explicit Path(std::uint32_t engine_rate = 48000, std::uint32_t capture_rate = 48000, std::size_t voice_room = 96000) {
        auto t = rt::make_sample_ring(static_cast<std::size_t>(engine_rate) * 4);
        tap_in = std::move(t.producer);
        tap->ring = std::move(t.consumer);
        auto c = rt::make_sample_ring(static_cast<std::size_t>(capture_rate) * 2);
        capture_in = std::move(c.producer);
        capture_out = std::move(c.consumer);
        auto v = rt::make_sample_ring(voice_room);
        voice_in = std::move(v.producer);
        voice_out = std::move(v.consumer);
    }

    voice::VoiceTurns turns(std::uint8_t level, std::uint32_t engine_rate = 48000, std::uint32_t capture_rate = 48000) {
        auto made = voice::Speech::create(level);
        EXPECT_TRUE(made.speech) << made.error;
        return voice::VoiceTurns(std::move(made.speech), capture_rate, std::move(capture_out), engine_rate, tap,
                                 std::move(voice_in), stats);
    }

    std::vector<float> voice() {
        std::vector<float> out(voice_out.available());
        out.resize(voice_out.pop(out.data(), out.size()));
        return out;
    }
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) { return false; }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(Speech, the_level_sets_the_noise_suppressor_and_4_turns_it_off) {
    for (std::uint8_t level = 0; level <= 4; ++level) {
        SCOPED_TRACE(static_cast<int>(level));
        auto made = voice::Speech::create(level);
        ASSERT_TRUE(made.speech) << made.error;
        EXPECT_EQ(made.speech->noise_suppression_on(), level != 4);
        EXPECT_EQ(made.speech->noise_suppression_level(), level == 4 ? 0 : level);
    }
}

TEST(Speech, error_codes_read_as_their_kind) {
    EXPECT_EQ(voice::speech_error_kind(-5), "Null pointer");
    EXPECT_EQ(voice::speech_error_kind(-7), "Bad sample rate");
    EXPECT_EQ(voice::speech_error_kind(-11), "Stream parameter not set");
    EXPECT_EQ(voice::speech_error_kind(-1), "Unspecified error");
    EXPECT_EQ(voice::speech_error_kind(-13), "Unspecified error");
}

TEST(VoiceTurns, silence_measures_minus_120_and_a_quiet_period_keeps_the_levels) {
    Path p;
    auto turns = p.turns(2);
    const std::vector<float> silence(4800, 0.0f);
    p.capture_in.push(silence.data(), silence.size());
    turns.turn(0);
    EXPECT_EQ(p.voice().size(), 4800u);
    EXPECT_EQ(p.stats->frames_out.load(), 4800u);
    turns.publish_figures();
    EXPECT_EQ(p.stats->raw_centi_db.load(), -12000);
    EXPECT_EQ(p.stats->out_centi_db.load(), -12000);

    const auto tone = testsupport::sine(4800, 1000.0, 48000.0, 0.5);
    p.capture_in.push(tone.data(), tone.size());
    turns.turn(0);
    turns.publish_figures();
    EXPECT_EQ(p.stats->raw_centi_db.load(), -903) << "a 0.5 sine: 10·log10(0.125) dB";
    const auto out_db = p.stats->out_centi_db.load();
    turns.turn(0);  // nothing captured
    turns.publish_figures();
    EXPECT_EQ(p.stats->raw_centi_db.load(), -903);
    EXPECT_EQ(p.stats->out_centi_db.load(), out_db);
}

TEST(VoiceTurns, takes_whole_reference_pairs_resamples_and_counts_a_full_voice_ring) {
    Path p(44100, 32000, 1000);
    auto turns = p.turns(4, 44100, 32000);
    const auto pairs = testsupport::noise(2 * 4410 + 1, 7, 0.1);  // ten frames of reference and a stray sample
    p.tap_in.push(pairs.data(), pairs.size());
    const auto mic = testsupport::noise(3201, 9, 0.1);  // a little over 100 ms at 32000 Hz
    p.capture_in.push(mic.data(), mic.size());
    turns.turn(0);
    EXPECT_EQ(p.stats->ref_frames.load(), 4410u);
    EXPECT_EQ(p.tap->ring.available(), 1u) << "the odd sample waits for its partner";
    // 3201 samples at 32000 Hz read at steps of 2/3 give 4800 samples (the last waits): ten frames.
    EXPECT_EQ(p.stats->frames_out.load(), 4800u);
    EXPECT_EQ(p.voice().size(), 1000u);
    EXPECT_EQ(p.stats->mic_dropped.load(), 3800u) << "what the full voice ring refused";
}

TEST(VoiceProcessor, a_stop_raised_before_the_start_processes_nothing) {
    Path p;
    const std::vector<float> mic(4800, 0.25f);
    p.capture_in.push(mic.data(), mic.size());
    auto stop = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> raised{false};
    const auto failed = voice::spawn_processor(48000, std::move(p.capture_out), stop, 48000, p.tap,
                                               std::move(p.voice_in), p.stats, 2, rt::ThreadClass::normal,
                                               [&](int) { raised = true; });
    ASSERT_FALSE(failed.has_value()) << *failed;
    ASSERT_TRUE(wait_until([&] { return raised.load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p.stats->running.load(), 0u);
    EXPECT_EQ(p.stats->frames_out.load(), 0u);
    EXPECT_EQ(p.capture_in.free(), p.capture_in.capacity() - mic.size()) << "the capture was never read";
    EXPECT_EQ(p.voice_out.available(), 0u);
}

TEST(VoiceProcessor, running_counts_processors_so_a_late_ending_one_leaves_the_next_running) {
    Path a, b;
    b.stats = a.stats;
    auto stop_a = std::make_shared<std::atomic<bool>>(false);
    auto stop_b = std::make_shared<std::atomic<bool>>(false);
    ASSERT_FALSE(voice::spawn_processor(48000, std::move(a.capture_out), stop_a, 48000, a.tap, std::move(a.voice_in),
                                        a.stats, 2));
    ASSERT_TRUE(wait_until([&] { return a.stats->running.load() == 1; }));
    ASSERT_FALSE(voice::spawn_processor(48000, std::move(b.capture_out), stop_b, 48000, b.tap, std::move(b.voice_in),
                                        b.stats, 2));
    ASSERT_TRUE(wait_until([&] { return a.stats->running.load() == 2; }));
    stop_a->store(true);
    ASSERT_TRUE(wait_until([&] { return a.stats->running.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(a.stats->running.load(), 1u) << "the new processor still counts";
    stop_b->store(true);
    EXPECT_TRUE(wait_until([&] { return a.stats->running.load() == 0; }));
}

// The far end plays through a room into the microphone: 40 ms away at half level, with three
// reflections 8 samples apart, and no one speaking. Fed in real time, 10 ms at a time, to two
// processors at once (noise suppressor off and high).
TEST(VoiceProcessor, cancels_a_rooms_echo_of_the_far_end) {
    constexpr std::uint32_t rate = 48000;
    constexpr std::size_t seconds = 10;
    const auto far = testsupport::speechlike_noise(seconds * rate, rate, 4242, 0.4);
    const auto mic = testsupport::echo_of(far, rate * 40 / 1000, {0.5f, -0.3f, 0.15f, -0.08f}, 8);
    std::vector<float> pairs(2 * far.size());
    for (std::size_t i = 0; i < far.size(); ++i) { pairs[2 * i] = pairs[2 * i + 1] = far[i]; }

    struct Run {
        std::uint8_t level;
        double min_drop_db;
        Path path;
        std::vector<double> drops_db;
        bool had_erle = false;
        double erle_db = 0.0;
    };
    Run runs[] = {{4, 15.0, Path(), {}, false, 0.0}, {2, 30.0, Path(), {}, false, 0.0}};
    const std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    for (Run& r : runs) {
        ASSERT_FALSE(voice::spawn_processor(rate, std::move(r.path.capture_out), stop, rate, r.path.tap,
                                            std::move(r.path.voice_in), r.path.stats, r.level));
    }
    const auto begin = std::chrono::steady_clock::now();
    auto next_look = begin + 5s;
    for (std::size_t at = 0; at < far.size(); at += 480) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(at * 1000000 / rate));
        for (Run& r : runs) {
            r.path.tap_in.push(pairs.data() + 2 * at, 2 * 480);
            r.path.capture_in.push(mic.data() + at, 480);
            r.path.voice();  // the host takes the voice as it comes
        }
        if (std::chrono::steady_clock::now() >= next_look) {
            next_look += 500ms;
            for (Run& r : runs) {
                const auto& s = *r.path.stats;
                r.drops_db.push_back(static_cast<double>(s.raw_centi_db.load() - s.out_centi_db.load()) / 100.0);
                r.had_erle = s.has_erle.load();
                r.erle_db = static_cast<double>(s.erle_milli.load()) / 1000.0;
            }
        }
    }
    stop->store(true);
    for (Run& r : runs) {
        SCOPED_TRACE(static_cast<int>(r.level));
        ASSERT_GE(r.drops_db.size(), 8u);
        double mean = 0.0;
        for (const double d : r.drops_db) { mean += d / static_cast<double>(r.drops_db.size()); }
        std::string seen;
        for (const double d : r.drops_db) { seen += std::to_string(d) + " "; }
        EXPECT_GE(mean, r.min_drop_db) << "raw - out over seconds 5 to 10: " << seen;
        EXPECT_TRUE(r.had_erle);
        EXPECT_GT(r.erle_db, 10.0);
        EXPECT_EQ(r.path.stats->mic_dropped.load(), 0u);
    }
    for (Run& r : runs) { EXPECT_TRUE(wait_until([&] { return r.path.stats->running.load() == 0; })); }
}

// The render tap is filled a device latency (here 100 ms) before the output is heard; the room
// adds its own path. Played out on a clock of the test's own: the render callback pushes 1024
// frames at a time and says when the last is heard; the microphone delivers 2 ms at a time, as
// the room hears it; the processor turns every 2 to 4 ms, waking late by a varying amount. The
// canceller must find the room's path, not the device latency with it: 100 ms more would put
// every path here beyond its reach.
struct EchoPathCase {
    std::uint64_t path_ms;
};

class VoiceTurnsEchoPath : public ::testing::TestWithParam<EchoPathCase> {};

TEST_P(VoiceTurnsEchoPath, delay_is_the_path_from_the_heard_reference_to_the_capture) {
    constexpr std::uint64_t rate = 48000;
    constexpr std::uint64_t latency_ms = 100;
    constexpr std::uint64_t block = 1024;      // frames a render callback pushes
    constexpr std::uint64_t mic_chunk = 96;    // samples a capture callback delivers
    constexpr std::uint64_t tick_ns = 250'000;
    constexpr std::uint64_t seconds = 12;
    constexpr std::uint64_t t0 = 1'000'000'000;
    const std::uint64_t path_ms = GetParam().path_ms;
    const auto far = testsupport::speechlike_noise(seconds * rate, rate, 4242, 0.4);
    // Far frame f is heard at t0 + f / rate + latency; its echo reaches the microphone path_ms
    // later, as capture sample f + (latency + path) · rate, which arrives at t0 + that / rate.
    const auto mic = testsupport::echo_of(far, (latency_ms + path_ms) * rate / 1000, {0.5f}, 1);
    const auto at_ns = [](std::uint64_t frames) { return t0 + frames * 1'000'000'000 / rate; };

    Path p;
    auto turns = p.turns(4);
    std::vector<std::uint64_t> delays;
    std::vector<float> pairs(2 * block);
    std::uint64_t pushed = 0;    // far frames in the render tap
    std::uint64_t captured = 0;  // capture samples delivered
    std::uint64_t next_turn = t0;
    std::uint64_t next_figures = t0 + 500'000'000;
    std::uint32_t lateness = 1;
    for (std::uint64_t now = t0; pushed + block <= far.size(); now += tick_ns) {
        // A block is rendered the device latency before it is heard.
        while (pushed + block <= far.size() && at_ns(pushed) <= now) {
            for (std::uint64_t k = 0; k < block; ++k) { pairs[2 * k] = pairs[2 * k + 1] = far[pushed + k]; }
            ASSERT_EQ(p.tap_in.push(pairs.data(), pairs.size()), pairs.size());
            pushed += block;
            p.stats->reference_heard.publish(at_ns(pushed - 1) + latency_ms * 1'000'000, pushed);
        }
        while (captured + mic_chunk <= mic.size() && at_ns(captured + mic_chunk) <= now) {
            p.capture_in.push(mic.data() + captured, mic_chunk);
            captured += mic_chunk;
        }
        if (now >= next_turn) {
            turns.turn(now);
            p.voice();
            lateness = lateness * 1103515245u + 12345u;
            next_turn = now + 2'000'000 + (lateness >> 16) % 2'000'000;
        }
        if (now >= next_figures) {
            next_figures += 500'000'000;
            turns.publish_figures();
            if (now >= t0 + 6'000'000'000) { delays.push_back(p.stats->delay_ms.load()); }
        }
    }
    ASSERT_FALSE(delays.empty());
    std::string seen;
    for (const std::uint64_t d : delays) { seen += std::to_string(d) + " "; }
    for (const std::uint64_t d : delays) {
        // The canceller estimates in 4 ms steps.
        EXPECT_NEAR(static_cast<double>(d), static_cast<double>(path_ms), 4.0) << "delay over seconds 6 to 12: " << seen;
    }
    EXPECT_GT(p.stats->erle_milli.load(), 10'000) << "the echo is cancelled";
}

INSTANTIATE_TEST_SUITE_P(Paths, VoiceTurnsEchoPath, ::testing::Values(EchoPathCase{20}, EchoPathCase{40}, EchoPathCase{80}),
                         [](const auto& info) { return std::to_string(info.param.path_ms) + "ms"; });
