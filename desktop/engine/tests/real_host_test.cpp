// auralith --pipe under the load a real host puts on it: a long record patched while another deck
// plays, a flood of future parameter events on one knob, and a host that stops reading standard
// output for a while.
//
// Each test checks what the host meets (the record's samples, the sound going on, the mute taking
// effect, the memory the engine holds) and what holds on a loaded machine (render thread CPU,
// strict build aborting on an allocation on the rendering thread). The figures that need a quiet
// machine (the render thread's lateness against the clock, the mute within 50 ms, thirty
// minutes of record, a minute unread) are checked only with AURALITH_REALTIME_TESTS=1 and logged
// otherwise, beside the worst stall of the test's own clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"
#include "testsupport/signals.h"

namespace auralith::harness {
namespace {

bool realtime() { return std::getenv("AURALITH_REALTIME_TESTS") != nullptr; }

constexpr double rate = 48000.0;

using testsupport::load_average;
using testsupport::StallWatch;

// The worst lateness of the render thread said by the pos lines from index `from` on (pipe
// mode: each line says the worst since the one before).
double worst_lateness_ms(const Engine& e, std::size_t from) {
    double worst = 0.0;
    const std::vector<Event> pos = e.events_of("pos");
    for (std::size_t i = from; i < pos.size(); ++i) { worst = std::max(worst, pos[i].json.at("gap_worst_ms").get<double>()); }
    return worst;
}

double render_cpu_s(Engine& e) {
    const auto cpu = testsupport::thread_cpu_by_name(e.child().pid());
    const auto it = cpu.find("render");
    return it == cpu.end() ? 0.0 : it->second;
}

// Deck 0 plays a 440 Hz tone of `seconds`, looped, at unity, and has played for a second of
// engine time: past the engine's start, whose blocks the render thread renders back to back
// once it has built the engine (late by as long as the building took).
void play_tone(Engine& e, double seconds) {
    const auto frames = static_cast<std::uint64_t>(seconds * rate);
    e.send_json(Json{{"t", "param"}, {"node", "deckGain0"}, {"name", "gain"}, {"op", "value"}, {"value", 1.0}});
    e.send_json(Json{{"t", "param"}, {"node", "strip0"}, {"name", "fader"}, {"op", "value"}, {"value", 1.0}});
    e.send_json(Json{{"t", "alloc"}, {"deck", 0}, {"id", 1}, {"frames", frames}, {"rate", 48000}});
    ASSERT_TRUE(e.wait_for("loaded"));
    const std::vector<float> s = testsupport::sine(frames, 440.0, rate, 0.5);
    ASSERT_TRUE(e.patch(0, 1, 0, {s, s}));
    e.send_json(Json{{"t", "loop"}, {"deck", 0}, {"active", true}, {"startSec", 0.0}, {"endSec", seconds}});
    e.send_json(Json{{"t", "transport"}, {"deck", 0}, {"pos", 0.0}, {"rate", 1.0}, {"playing", true}});
    ASSERT_TRUE(e.wait_engine_frame(48000));
    e.read_for(300ms);
}

// Silent 10 ms windows of the master tap among frames [begin, end) that arrived (frames of
// dropped blocks are NaN and are skipped).
std::uint64_t silent_windows(const Engine& e, std::uint64_t begin, std::uint64_t end) {
    end = std::min(end, e.tap_frames());
    if (end <= begin) { return 0; }
    const std::span<const float> tap(e.tap().data() + 4 * begin, 4 * (end - begin));
    return testsupport::quiet_windows(tap, 4, 2, 480, 1e-3f).size();
}

// One channel of the master tap over [begin, end).
std::vector<float> tap_channel(const Engine& e, std::uint64_t begin, std::uint64_t end, std::size_t channel) {
    std::vector<float> out;
    for (std::uint64_t f = begin; f < end && f < e.tap_frames(); ++f) { out.push_back(e.tap()[4 * f + channel]); }
    return out;
}

enum class Road { standard_input, bulk_lane };

struct PatchCase {
    const char* name;
    Road road;
};
const PatchCase patch_cases[] = {
    {"over standard input", Road::standard_input},
    {"over the bulk lane", Road::bulk_lane},
};

// Sends a patch's bytes by one road, reading the engine's output meanwhile as a host does (the
// harness reads while the engine's input is full).
bool send_payload(Engine& e, Road road, const std::string& payload) {
    if (road == Road::standard_input) { return e.send_raw(payload); }
    BulkLane lane(static_cast<std::uint16_t>(e.hello().json.at("bulk_port").get<std::uint64_t>()));
    if (!lane.connected()) { return false; }
    std::atomic<bool> written{false};
    bool sent = false;
    std::thread writer([&] {
        sent = lane.send_raw(payload);
        written.store(true);
    });
    while (!written.load()) { e.read_for(20ms); }
    writer.join();
    return sent;
}

// Deck 0 plays while a long stereo record (left 1000 Hz, right 1500 Hz) is allocated and patched
// on deck 1 in one patch. The engine holds the record and little more (never the payload beside
// it), deck 0 plays on, and the record's end plays back as sent on both sides. Five minutes by
// default (its payload alone is past the 64 MiB allowed beside the record); thirty with
// AURALITH_REALTIME_TESTS=1, where the render thread's lateness is held to 5 ms.
TEST(RealHost, a_long_record_patched_while_a_deck_plays) {
    const double minutes = realtime() ? 30.0 : 5.0;
    const auto frames = static_cast<std::uint64_t>(minutes * 60.0 * rate);
    const std::uint64_t record_bytes = frames * 2 * sizeof(float);
    const Planes planes = {testsupport::sine(frames, 1000.0, rate, 0.5), testsupport::sine(frames, 1500.0, rate, 0.5)};
    const std::string payload = patch_bytes(1, 9, 0, planes);
    for (const PatchCase& c : patch_cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        play_tone(e, 4.0);
        e.send_json(Json{{"t", "alloc"}, {"deck", 1}, {"id", 9}, {"frames", frames}, {"rate", 48000}});
        ASSERT_TRUE(e.wait_for("loaded"));
        e.read_for(300ms);
        const std::uint64_t before = e.resident_bytes();
        const std::size_t pos_before = e.events_of("pos").size();
        const double cpu_before = render_cpu_s(e);
        const std::uint64_t frame_before = e.engine_frame().value_or(0);

        StallWatch stalls;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_payload(e, c.road, payload));
        // The patch has landed once a command sent after it is answered with the record's end in
        // place: the end is played and heard below.
        const std::optional<std::uint64_t> sent = e.engine_frame(60s);
        ASSERT_TRUE(sent);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        e.read_for(500ms);
        const std::uint64_t peak = e.peak_resident_bytes();
        const double lateness = worst_lateness_ms(e, pos_before);
        const double cpu = render_cpu_s(e) - cpu_before;
        std::printf("[ %s ] %.0f min of record in %.2f s: worst render lateness %.1f ms, render CPU %.2f s, "
                    "peak memory %.0f MiB over %.0f MiB before (record %.0f MiB); worst stall of the test's clock "
                    "%.1f ms, load %s\n",
                    c.name, minutes, seconds, lateness, cpu, static_cast<double>(peak) / mib,
                    static_cast<double>(before) / mib, static_cast<double>(record_bytes) / mib, stalls.worst_ms(),
                    load_average().c_str());
        if (memory_figures) {
            EXPECT_LE(peak, before + record_bytes + 64 * mib) << "the payload was held beside its record";
        }
        if (realtime()) { EXPECT_LE(lateness, 5.0) << "the frame clock fell behind the engine clock"; }
        // Deck 0 played throughout: no silent 10 ms window in what the tap carried.
        ASSERT_TRUE(e.wait_tap_frames(*sent));
        EXPECT_EQ(silent_windows(e, frame_before, *sent), 0u);

        // The record's last two seconds, on deck 1 alone.
        e.send_json(Json{{"t", "transport"}, {"deck", 0}, {"pos", 0.0}, {"rate", 1.0}, {"playing", false}});
        e.send_json(Json{{"t", "param"}, {"node", "deckGain1"}, {"name", "gain"}, {"op", "value"}, {"value", 1.0}});
        e.send_json(Json{{"t", "param"}, {"node", "strip1"}, {"name", "fader"}, {"op", "value"}, {"value", 1.0}});
        const std::optional<std::uint64_t> now = e.engine_frame();
        ASSERT_TRUE(now);
        const std::uint64_t start = *now + 4800;
        e.send_json(Json{{"t", "transport"}, {"deck", 1}, {"pos", minutes * 60.0 - 2.0}, {"rate", 1.0},
                         {"playing", true}, {"at", static_cast<double>(start) / rate}});
        ASSERT_TRUE(e.wait_tap_frames(start + 48000));
        const std::vector<float> left = tap_channel(e, start + 4800, start + 43200, 0);
        const std::vector<float> right = tap_channel(e, start + 4800, start + 43200, 1);
        EXPECT_NEAR(testsupport::frequency(left, rate), 1000.0, 2.0);
        EXPECT_NEAR(testsupport::frequency(right, rate), 1500.0, 2.0);
        EXPECT_EQ(e.finish().exit_code, 0);
    }
}

// The same patch with the engine on a sound device: a pipe sink on a private PulseAudio server,
// drained at exactly its rate, so that what left the device is what a listener heard. While the
// record lands, deck 0's tone has no silent 10 ms window there and the engine reports no lost
// time; memory holds the record and little more. Two minutes of record by default (thirty with
// AURALITH_REALTIME_TESTS=1, where no hole at all is allowed); on a loaded machine a hole is
// allowed only within a second after a stall of the machine longer than 20 ms.
TEST(RealHost, a_long_record_patched_while_a_deck_plays_on_a_device) {
    if (!testsupport::PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    const double minutes = realtime() ? 30.0 : 2.0;
    const auto frames = static_cast<std::uint64_t>(minutes * 60.0 * rate);
    const std::uint64_t record_bytes = frames * 2 * sizeof(float);
    const Planes planes = {testsupport::sine(frames, 1000.0, rate, 0.5), testsupport::sine(frames, 1500.0, rate, 0.5)};
    const std::string payload = patch_bytes(1, 9, 0, planes);
    for (const PatchCase& c : patch_cases) {
        SCOPED_TRACE(c.name);
        testsupport::PulseServer server(testsupport::PulseServer::Options{});
        ASSERT_GE(server.add_pipe_sink({"desk", "Desk", "float32le", 48000, 2, ""}), 0);
        ASSERT_EQ(server.pactl({"set-default-sink", "desk"}).exit_code, 0);
        testsupport::PipeDrain drain(server.pipe_of("desk"), rate, 8,
                                     testsupport::PipeDrain::Options{16384, static_cast<std::size_t>(rate * 240)});
        Engine e({"--device", "Desk"}, server.env());
        ASSERT_EQ(e.hello().json.value("device", ""), "Desk");
        play_tone(e, 4.0);
        e.send_json(Json{{"t", "alloc"}, {"deck", 1}, {"id", 9}, {"frames", frames}, {"rate", 48000}});
        ASSERT_TRUE(e.wait_for("loaded"));
        e.read_for(300ms);
        const std::uint64_t before = e.resident_bytes();
        const std::size_t lost_before = e.events_of("lost").size();
        const std::uint64_t left_before = drain.frames();

        StallWatch stalls(5.0);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_payload(e, c.road, payload));
        ASSERT_TRUE(e.engine_frame(60s).has_value());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Past the sink's queue: what was rendered by now has left the device.
        e.read_for(500ms);
        const std::uint64_t left_after = drain.frames();
        const std::uint64_t peak = e.peak_resident_bytes();
        const std::size_t lost = e.events_of("lost").size() - lost_before;

        const std::vector<char> kept = drain.kept();
        const std::size_t end = std::min<std::size_t>(left_after, kept.size() / 8);
        ASSERT_GT(end, left_before) << "the drain kept what left the device while the record landed";
        const std::span<const float> heard(reinterpret_cast<const float*>(kept.data()) + 2 * left_before,
                                           2 * (end - left_before));
        const std::vector<std::size_t> holes = testsupport::quiet_windows(heard, 2, 2, 480, 1e-3f);
        const std::vector<StallWatch::Stall> stalled = stalls.stalls();
        std::size_t unexplained = 0;
        for (const std::size_t w : holes) {
            const auto left_ns = static_cast<std::int64_t>(static_cast<double>(drain.start_ns()) +
                                                           static_cast<double>(left_before + w) / rate * 1e9);
            unexplained += StallWatch::stalled_before(stalled, left_ns, 1'000'000'000, 20.0) ? 0 : 1;
        }
        std::printf("[ %s, on a device ] %.0f min of record in %.2f s: %zu silent 10 ms windows left the sink "
                    "(%zu with no stall over 20 ms before them), %zu \"lost\" events, peak memory %.0f MiB over "
                    "%.0f MiB before (record %.0f MiB); worst stall of the test's clock %.1f ms, load %s\n",
                    c.name, minutes, seconds, holes.size(), unexplained, lost, static_cast<double>(peak) / mib,
                    static_cast<double>(before) / mib, static_cast<double>(record_bytes) / mib, stalls.worst_ms(),
                    load_average().c_str());
        if (memory_figures) {
            EXPECT_LE(peak, before + record_bytes + 64 * mib) << "the payload was held beside its record";
        }
        if (realtime()) {
            EXPECT_TRUE(holes.empty()) << "deck 0 went silent while the record landed";
            EXPECT_EQ(lost, 0u) << "the device's clock ran on without the engine";
        } else {
            EXPECT_EQ(unexplained, 0u) << "deck 0 went silent while the record landed, with no stall of the machine";
        }
        EXPECT_EQ(e.finish().exit_code, 0);
    }
}

struct FloodCase {
    const char* name;
    bool ascending;
};
const FloodCase flood_cases[] = {
    {"ascending times", true},
    {"descending times", false},
};

// 100,000 "param" events on one knob, all in the future, in one burst while deck 0 plays. The
// events hold the knob where it is, so the sound must not change. The rendering thread's work
// stays bounded: it allocates nothing (the strict build would end), its CPU over the flood stays
// small, the tone plays on without a silent 10 ms window, and the events past what one knob
// holds are refused with one line per quantum rather than stalling the sound.
TEST(RealHost, a_flood_of_future_param_events_keeps_the_sound) {
    constexpr int events = 100000;
    for (const FloodCase& c : flood_cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        play_tone(e, 4.0);
        const std::optional<std::uint64_t> first = e.engine_frame();
        ASSERT_TRUE(first);
        // The rendering thread's own pace of CPU while it plays the tone, over a second.
        const double cpu_idle0 = render_cpu_s(e);
        const auto idle0 = std::chrono::steady_clock::now();
        e.read_for(1000ms);
        const double playing_rate = (render_cpu_s(e) - cpu_idle0) /
                                    std::chrono::duration<double>(std::chrono::steady_clock::now() - idle0).count();
        const std::size_t pos_before = e.events_of("pos").size();
        const double cpu_before = render_cpu_s(e);
        const auto flood0 = std::chrono::steady_clock::now();
        const double base = static_cast<double>(*first) / rate + 30.0;
        std::string burst;
        for (int i = 0; i < events; ++i) {
            const int k = c.ascending ? i : events - 1 - i;
            burst += R"({"t":"param","node":"strip0","name":"fader","op":"set","value":1,"at":)" +
                     std::to_string(base + 1e-4 * k) + "}\n";
        }
        StallWatch stalls;
        // One thread writes and reads: the harness reads the engine's output while its input is
        // full, as a host does.
        EXPECT_TRUE(e.send_raw(burst));
        e.read_for(1500ms);
        // The sanitizer builds read the 100,000 lines several times slower, beside other tests.
        const std::optional<std::uint64_t> after = e.engine_frame(testsupport::real_time_build ? 30s : 120s);
        ASSERT_TRUE(after);
        e.read_for(300ms);
        // What the flood cost the rendering thread beyond playing on at its own pace for as long.
        const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood0).count();
        const double cpu = render_cpu_s(e) - cpu_before - playing_rate * flood_s;
        const double lateness = worst_lateness_ms(e, pos_before);
        std::printf("[ %s ] %d events: render CPU %.2f s beyond playing (%.2f s a second while playing, %.1f s of "
                    "flood), worst render lateness %.1f ms; worst stall of the test's clock %.1f ms, load %s\n",
                    c.name, events, cpu, playing_rate, flood_s, lateness, stalls.worst_ms(), load_average().c_str());
        // The sanitizer builds render everything a few times slower; the unbounded work this
        // guards against costs far more in either.
        const double cpu_bound = testsupport::real_time_build ? 1.0 : 5.0;
        EXPECT_LT(cpu, cpu_bound) << "the rendering thread's work grew with the events queued";
        if (realtime()) { EXPECT_LE(lateness, 5.0); }
        ASSERT_TRUE(e.wait_tap_frames(*after));
        EXPECT_EQ(silent_windows(e, *first, *after), 0u);
        bool refused = false;
        for (const Event& ev : e.events_of("error")) {
            refused = refused || ev.line.find(R"("param strip0 fader: )") != std::string::npos;
        }
        EXPECT_TRUE(refused) << "events past what one knob holds are refused with a line";
        const testsupport::ProcessResult r = e.finish();
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

// The host stops reading standard output (default 8 s, 60 s with AURALITH_REALTIME_TESTS=1) and,
// a third of the way in, asks the time and sends "mute": the control loop never waits on
// standard output, so the mute takes effect at once (within 500 ms here, 50 ms on a quiet
// machine), memory stays flat, and once the host reads again one note line says what it lost.
TEST(RealHost, a_host_that_stops_reading_keeps_control) {
    // Past the pipe and the engine's queue (about five seconds of the tap), so that the engine
    // drops and tells.
    const auto unread = realtime() ? 60s : 8s;
    // Frames: 50 ms on a quiet machine, 500 ms on a busy one, 2 s in the slower sanitizer builds.
    const std::uint64_t heard_within = realtime() ? 2400 : testsupport::real_time_build ? 24000 : 96000;
    Engine e;
    play_tone(e, 4.0);
    e.read_for(300ms);
    const std::optional<std::uint64_t> f0 = e.engine_frame();
    ASSERT_TRUE(f0);
    const auto w0 = std::chrono::steady_clock::now();
    const std::uint64_t before = e.resident_bytes();

    StallWatch stalls;
    std::this_thread::sleep_for(unread / 3);
    const auto w_mute = std::chrono::steady_clock::now();
    ASSERT_TRUE(e.send(R"({"t":"time","id":7})"));
    ASSERT_TRUE(e.send(R"({"t":"mute","on":true})"));
    std::this_thread::sleep_for(unread - unread / 3);
    const std::uint64_t during = e.resident_bytes();

    // The engine frame at which the mute was sent: the engine renders at the clock's pace, so
    // it was at most this far (it can only have fallen behind).
    const auto sent_at = *f0 + static_cast<std::uint64_t>(std::chrono::duration<double>(w_mute - w0).count() * rate);
    e.read_for(2s);
    const std::optional<std::uint64_t> end = e.engine_frame();
    ASSERT_TRUE(end);
    ASSERT_TRUE(e.wait_tap_frames(*end));
    std::uint64_t arrived_after = 0;
    std::uint64_t loud_after = 0;
    std::uint64_t first_loud = 0;
    for (std::uint64_t f = sent_at + heard_within; f < *end; ++f) {
        // The mains columns: what goes to the device, which the mute silences.
        const float l = e.tap()[4 * f + 2];
        if (std::isnan(l)) { continue; }
        ++arrived_after;
        if (std::fabs(l) > 1e-3f || std::fabs(e.tap()[4 * f + 3]) > 1e-3f) {
            if (loud_after++ == 0) { first_loud = f; }
        }
    }
    std::printf("mute sent at frame %llu after %.0f s unread; loud frames after it: %llu (first at +%.1f ms); "
                "memory %.0f MiB before, %.0f MiB unread; worst stall of the test's clock %.1f ms, load %s\n",
                static_cast<unsigned long long>(sent_at), std::chrono::duration<double>(unread / 3).count(),
                static_cast<unsigned long long>(loud_after),
                loud_after != 0 ? static_cast<double>(first_loud - sent_at) / 48.0 : 0.0,
                static_cast<double>(before) / mib, static_cast<double>(during) / mib, stalls.worst_ms(),
                load_average().c_str());
    EXPECT_GE(arrived_after, 24000u) << "half a second of the tap after the mute arrived";
    EXPECT_EQ(loud_after, 0u) << "the mute was not heard in time";
    if (memory_figures) { EXPECT_LT(during, before + slack); }
    EXPECT_EQ(e.finish().exit_code, 0);
    bool noted = false;
    for (const Event& ev : e.events_of("note")) {
        noted = noted || ev.line.find("standard output was not read: ") != std::string::npos;
    }
    EXPECT_TRUE(noted) << "the host is told what it lost";
}

}  // namespace
}  // namespace auralith::harness
