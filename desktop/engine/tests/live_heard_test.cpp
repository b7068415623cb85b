// When the engine says a frame is heard, against the moment that frame leaves the device: a pipe
// sink on a private PulseAudio server, drained at exactly 48000 frames a second, with 16 KiB and
// 64 KiB of sound queued in its FIFO in front of the drain (about 43 and 171 ms). The engine's
// "pos" lines pair an engine frame with its heard time on the engine clock; "time" replies tie
// that clock to the test's; the tap stream says which engine frame carried the marker. The 2 ms
// bound holds with AURALITH_REALTIME_TESTS=1 (a machine that keeps audio threads fed); the
// default suite allows a loaded machine's late sink. The main output's holes over a minute run
// only with that switch.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <csignal>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine_harness.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"
#include "testsupport/signals.h"

using auralith::harness::Engine;
using testsupport::PulseServer;
using namespace std::chrono_literals;

namespace {

constexpr double rate = 48000.0;
constexpr std::size_t frame_bytes = 8;  // float32 stereo
constexpr float marker_level = 1e-3f;

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The engine clock's origin on CLOCK_MONOTONIC (what steady_clock reads on Linux): a "time" reply
// says the engine clock's now, read between the request's sending and the reply's arrival. The
// tightest of many round trips bounds it.
struct Origin {
    std::int64_t ns = 0;
    std::int64_t spread_ns = 0;  // width of the bound
};

std::optional<Origin> engine_origin(Engine& engine, int tries) {
    std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < tries; ++i) {
        const std::int64_t sent = steady_ns(std::chrono::steady_clock::now());
        engine.send(R"({"t":"time","id":)" + std::to_string(1000 + i) + "}");
        std::optional<auralith::harness::Event> reply;
        while ((reply = engine.wait_for("time", 5s)) && reply->json.value("id", 0) != 1000 + i) {}
        if (!reply) { return std::nullopt; }
        const auto host_ns = static_cast<std::int64_t>(reply->json.value("host_ns", std::uint64_t{0}));
        lo = std::max(lo, sent - host_ns);
        hi = std::min(hi, steady_ns(reply->seen) - host_ns);
    }
    if (hi < lo) { return std::nullopt; }
    return Origin{lo + (hi - lo) / 2, hi - lo};
}

std::optional<std::size_t> first_loud(const float* interleaved, std::size_t frames, std::size_t stride, std::size_t at) {
    for (std::size_t f = 0; f < frames; ++f) {
        if (std::fabs(interleaved[f * stride + at]) > marker_level) { return f; }
    }
    return std::nullopt;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::nan("") : v[v.size() / 2];
}

struct PipeCase {
    const char* name;
    std::size_t pipe_bytes;
};

class LiveHeard : public ::testing::TestWithParam<PipeCase> {};

TEST_P(LiveHeard, pos_dates_a_frame_when_it_leaves_the_sink_and_outputs_says_the_sinks_latency) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    const PipeCase c = GetParam();
    PulseServer server(PulseServer::Options{});
    ASSERT_GE(server.add_pipe_sink({"desk", "Desk", "float32le", 48000, 2, ""}), 0);
    ASSERT_EQ(server.pactl({"set-default-sink", "desk"}).exit_code, 0);
    testsupport::PipeDrain drain(server.pipe_of("desk"), rate, frame_bytes,
                                 testsupport::PipeDrain::Options{c.pipe_bytes, 48000 * 30});
    const double pipe_ms = static_cast<double>(c.pipe_bytes) / frame_bytes / rate * 1000.0;

    // A machine that stalls the sink's thread shortens the queue in front of the drain by as much.
    const testsupport::StallWatch stalls;
    Engine engine({"--device", "Desk"}, server.env());
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");
    const std::optional<Origin> origin = engine_origin(engine, 60);
    ASSERT_TRUE(origin.has_value());

    // On a quiet machine the sink refills its FIFO as soon as a page is free; on a loaded one it
    // may be late, which shortens the queue in front of the drain for a moment.
    const bool strict = std::getenv("AURALITH_REALTIME_TESTS") != nullptr;
    const double page_ms = 4096.0 / frame_bytes / rate * 1000.0;

    // "outputs": the sink's latency is what its FIFO holds, between a full pipe and a full pipe
    // less the one page the sink writes at a time.
    engine.send(R"({"t":"outputs"})");
    const auto outputs = engine.wait_for("outputs", 10s);
    ASSERT_TRUE(outputs.has_value());
    ASSERT_EQ(outputs->json["list"].size(), 1u) << outputs->line;
    const double listed_ms = outputs->json["list"][0].value("latency_ms", 0.0);
    EXPECT_GE(listed_ms, pipe_ms - page_ms - (strict ? 1.0 : 20.0)) << outputs->line;
    EXPECT_LE(listed_ms, pipe_ms + 1.0) << outputs->line;

    // The marker: a deck of noise starts after silence; its first loud frame is found in the tap
    // (engine frames) and in what the drain took (device frames).
    engine.send(R"({"t":"alloc","deck":0,"id":7,"frames":144000,"rate":48000})");
    ASSERT_TRUE(engine.wait_for("loaded", 10s).has_value());
    engine.send(R"({"t":"param","node":"strip0","name":"fader","op":"value","value":1})");
    const testsupport::Mono noise = testsupport::noise(144000, 7, 0.5);
    ASSERT_TRUE(engine.patch(0, 7, 0, {noise, noise}));
    // The patch has been read once a later "time" line is answered; a loaded machine may take a
    // moment more to apply it, and a deck that plays past audio not yet there stays silent.
    ASSERT_TRUE(engine.engine_frame(10s).has_value());
    engine.read_for(300ms);
    engine.send(R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true,"immediate":true})");
    const std::uint64_t tap_from = engine.tap_frames();
    std::optional<std::size_t> engine_frame;
    std::uint64_t scanned = tap_from;
    ASSERT_TRUE(engine.read_until(
        [&] {
            if (!engine_frame && engine.tap_frames() > scanned) {
                const auto at = first_loud(engine.tap().data() + scanned * 4, engine.tap_frames() - scanned, 4, 2);
                if (at) { engine_frame = scanned + *at - tap_from; }
                scanned = engine.tap_frames();
            }
            return engine_frame.has_value() && engine.tap_frames() > tap_from + *engine_frame + 24000;
        },
        20s));
    ASSERT_TRUE(engine.tap_continuous());
    const std::uint64_t marked = tap_from + *engine_frame;

    // Heard time of the marked frame by every "pos" line within half a second of it.
    std::vector<double> heard_ns;
    for (const auto& pos : engine.events_of("pos")) {
        const double frame = pos.json.value("frame", 0.0);
        if (std::fabs(frame - static_cast<double>(marked)) > rate / 2) { continue; }
        heard_ns.push_back(pos.json.value("host_ns", 0.0) + (static_cast<double>(marked) - frame) / rate * 1e9);
    }
    ASSERT_GE(heard_ns.size(), 10u);

    const auto until = std::chrono::steady_clock::now() + 10s;
    std::optional<std::size_t> device_frame;
    std::vector<char> kept;
    while (!device_frame && std::chrono::steady_clock::now() < until) {
        engine.read_for(50ms);
        kept = drain.kept();
        device_frame = first_loud(reinterpret_cast<const float*>(kept.data()), kept.size() / frame_bytes, 2, 0);
    }
    ASSERT_TRUE(device_frame.has_value());
    // The same sound: the frames after the marker match the tap's.
    const auto* dev = reinterpret_cast<const float*>(kept.data());
    const std::size_t compare = std::min<std::size_t>(256, kept.size() / frame_bytes - *device_frame);
    for (std::size_t k = 0; k < compare; ++k) {
        ASSERT_EQ(dev[(*device_frame + k) * 2], engine.tap()[(marked + k) * 4 + 2]) << "frame " << k;
    }

    const double left_ns = static_cast<double>(drain.start_ns()) + static_cast<double>(*device_frame) / rate * 1e9;
    const double said_ns = static_cast<double>(origin->ns) + median(heard_ns);
    const double error_ms = (said_ns - left_ns) / 1e6;
    std::printf("pipe %s (%.1f ms): outputs latency_ms %.3f; marker heard per pos %.3f ms from when it left; "
                "origin known within %.3f ms; pos lines %zu; drain worst behind %.3f ms; worst stall %.1f ms; load %s\n",
                c.name, pipe_ms, listed_ms, error_ms, static_cast<double>(origin->spread_ns) / 1e6, heard_ns.size(),
                static_cast<double>(drain.worst_behind_ns()) / 1e6, stalls.worst_ms(), testsupport::load_average().c_str());
    // Within 2 ms, beyond the uncertainty of the tie between the two clocks. Where the machine may
    // be loaded, 6 ms and the worst stall seen: a sink that refills late shortens the queue after
    // the frame was dated.
    const double bound_ms = (strict ? 2.0 : 6.0 + stalls.worst_ms()) + static_cast<double>(origin->spread_ns) / 2e6;
    EXPECT_NEAR(error_ms, 0.0, bound_ms) << "the engine said the frame is heard " << error_ms << " ms from when it left the sink";
    EXPECT_EQ(engine.finish().exit_code, 0);
}

// The heard time across a stall of 200 ms, longer than the 16 KiB FIFO in front of the drain, so
// that the device plays a hole and every later frame leaves later: the sound server stopped, or
// the engine (its stream runs dry while the sink goes on). The engine plays noise (each pair of
// sample values its own, so a frame that leaves the sink names the engine frame it was), and
// every "pos" line's heard time is compared with when its frame left. Lines just after the stall
// are printed, not judged: the frames the server held across its stop were dated before it (half
// a second), and the first buffer after the engine's own stop is dated before the server has
// said how long the stream ran dry (a second, for a loaded machine's slower recovery).
struct StallCase {
    const char* name;
    bool server;         // stop the sound server (else the engine)
    double skip_s;       // lines dated this long after the stall are not judged
};

class LiveHeardStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(LiveHeardStall, pos_dates_frames_when_they_leave_after_a_stall) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    const StallCase c = GetParam();
    PulseServer server(PulseServer::Options{});
    ASSERT_GE(server.add_pipe_sink({"desk", "Desk", "float32le", 48000, 2, ""}), 0);
    ASSERT_EQ(server.pactl({"set-default-sink", "desk"}).exit_code, 0);
    testsupport::PipeDrain drain(server.pipe_of("desk"), rate, frame_bytes,
                                 testsupport::PipeDrain::Options{16384, 48000 * 30});
    const testsupport::StallWatch stalls;
    Engine engine({"--device", "Desk"}, server.env());
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");
    const std::optional<Origin> origin = engine_origin(engine, 60);
    ASSERT_TRUE(origin.has_value());
    constexpr std::size_t clip = 48000 * 15;
    engine.send(R"({"t":"alloc","deck":0,"id":7,"frames":)" + std::to_string(clip) + R"(,"rate":48000})");
    ASSERT_TRUE(engine.wait_for("loaded", 10s).has_value());
    engine.send(R"({"t":"param","node":"strip0","name":"fader","op":"value","value":1})");
    const testsupport::Mono noise = testsupport::noise(clip, 11, 0.5);
    ASSERT_TRUE(engine.patch(0, 7, 0, {noise, noise}));
    ASSERT_TRUE(engine.engine_frame(10s).has_value());
    engine.read_for(300ms);
    const std::uint64_t tap_from = engine.tap_frames();
    engine.send(R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true,"immediate":true})");
    engine.read_for(3s);
    const std::int64_t stall_ns = steady_ns(std::chrono::steady_clock::now());
    if (c.server) {
        server.stall_for(200ms);
    } else {
        engine.child().signal(SIGSTOP);
        std::this_thread::sleep_for(200ms);
        engine.child().signal(SIGCONT);
    }
    engine.read_for(6s);

    // Engine frame of each pair of consecutive samples of the mains' left channel (one value
    // alone repeats a few hundred times in 15 s of noise), then of device frames.
    const auto key = [](float a, float b) {
        std::uint32_t x;
        std::uint32_t y;
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        return static_cast<std::uint64_t>(x) << 32 | y;
    };
    std::unordered_map<std::uint64_t, std::uint64_t> engine_frame_of;
    for (std::uint64_t f = tap_from; f + 1 < engine.tap_frames(); ++f) {
        const float v = engine.tap()[f * 4 + 2];
        if (std::fabs(v) < 1e-6f) { continue; }
        engine_frame_of.emplace(key(v, engine.tap()[(f + 1) * 4 + 2]), f);
    }
    const std::vector<char> kept = drain.kept();
    const auto* dev = reinterpret_cast<const float*>(kept.data());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // (engine frame, device frame)
    for (std::size_t k = 0; k + 1 < kept.size() / frame_bytes; k += 48) {
        const auto it = engine_frame_of.find(key(dev[2 * k], dev[2 * k + 2]));
        if (it != engine_frame_of.end()) { pairs.emplace_back(it->second, k); }
    }
    ASSERT_GT(pairs.size(), 5000u);
    std::sort(pairs.begin(), pairs.end());

    // The error of each "pos" line whose frame left the sink, by its time from the stall.
    // 2 ms, or the machine's worst stall where that was longer (a sink refilled late), with
    // AURALITH_REALTIME_TESTS=1; where the machine may be loaded, 6 ms and the worst stall.
    const bool strict = std::getenv("AURALITH_REALTIME_TESTS") != nullptr;
    const double bound_ms =
        (strict ? std::max(2.0, stalls.worst_ms()) : 6.0 + stalls.worst_ms()) + static_cast<double>(origin->spread_ns) / 2e6;
    std::string series;
    std::size_t judged = 0;
    std::size_t beyond = 0;  // judged lines past the bound
    double worst_ms = 0.0;
    int n = 0;
    for (const auto& pos : engine.events_of("pos")) {
        const auto f = pos.json.value("frame", std::uint64_t{0});
        const auto it = std::lower_bound(pairs.begin(), pairs.end(), std::make_pair(f, std::uint64_t{0}));
        if (it == pairs.end() || it->first - f > 96) { continue; }
        const double device_frame = static_cast<double>(it->second) - static_cast<double>(it->first - f);
        const double left_ns = static_cast<double>(drain.start_ns()) + device_frame / rate * 1e9;
        const double said_ns = static_cast<double>(origin->ns) + pos.json.value("host_ns", 0.0);
        const double from_stall_s = (said_ns - static_cast<double>(stall_ns)) / 1e9;
        const double error_ms = (said_ns - left_ns) / 1e6;
        if (n++ % 12 == 0 || std::fabs(error_ms) > 5.0) {  // every line that is off, and a sample
            char b[48];
            std::snprintf(b, sizeof b, "%+.1f:%+.1f ", from_stall_s, error_ms);
            series += b;
        }
        if (from_stall_s < 0.0 || from_stall_s > c.skip_s) {
            ++judged;
            worst_ms = std::max(worst_ms, std::fabs(error_ms));
            if (std::fabs(error_ms) > bound_ms) { ++beyond; }
        }
    }
    const std::vector<testsupport::PipeDrain::LateTake> late_takes = drain.late_takes();
    std::string late;
    for (const auto& t : late_takes) {
        late += std::to_string((static_cast<std::int64_t>(t.at_ns) - stall_ns) / 1'000'000) + ":" + std::to_string(t.frames) + " ";
    }
    std::printf("%s stalled; heard error (s from the stall: ms) %s\nframes the sink gave late (ms from the stall: frames) %s\n"
                "worst %.2f ms of %zu lines (%zu beyond %.1f ms); worst stall %.1f ms; load %s\n",
                c.name, series.c_str(), late.c_str(), worst_ms, judged, beyond, bound_ms, stalls.worst_ms(), testsupport::load_average().c_str());
    // A stopped server made a hole: the sink had nothing to give for a while after it. (A
    // stopped engine leaves the sink playing silence.)
    if (c.server) {
        EXPECT_TRUE(std::any_of(late_takes.begin(), late_takes.end(),
                                [&](const auto& t) { return static_cast<std::int64_t>(t.at_ns) > stall_ns; }));
    }
    EXPECT_GT(judged, 200u);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // The sanitizer builds render several times slower and keep the device short for seconds
    // after the hole, so their heard times wander by several ms there: printed only.
    // Where the machine may be loaded, it may also let the stream run dry on its own later on,
    // and the next few lines are dated early (up to 32 ms, for 0.1 s, beside a full test run):
    // at most 5% of the lines there; a heard time that settled wrong is off in all of them.
    if (strict) {
        EXPECT_EQ(beyond, 0u) << "lines dated more than " << bound_ms << " ms from when their frames left the sink";
    } else {
        EXPECT_LE(static_cast<double>(beyond), 0.05 * static_cast<double>(judged))
            << beyond << " lines dated more than " << bound_ms << " ms from when their frames left the sink";
    }
#endif
    EXPECT_EQ(engine.finish().exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, LiveHeardStall,
                         ::testing::Values(StallCase{"sound_server", true, 0.5}, StallCase{"engine", false, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Hole {
    std::int64_t left_ns;  // when its first silent frame left the sink
    double ms;
};

// Runs of at least 8 silent frames inside a looping 1 kHz sine (which never has two).
std::vector<Hole> holes_in(const std::vector<char>& kept, std::size_t from, std::uint64_t start_ns) {
    const auto* x = reinterpret_cast<const float*>(kept.data());
    const std::size_t frames = kept.size() / frame_bytes;
    std::vector<Hole> out;
    std::size_t run = 0;
    for (std::size_t f = from; f <= frames; ++f) {
        if (f < frames && std::fabs(x[2 * f]) < 1e-4f) {
            ++run;
            continue;
        }
        if (run >= 8) {
            out.push_back({static_cast<std::int64_t>(start_ns) + static_cast<std::int64_t>(static_cast<double>(f - run) / rate * 1e9),
                           static_cast<double>(run) / rate * 1000.0});
        }
        run = 0;
    }
    return out;
}

// The main output at the default block for `seconds` on a 16 KiB pipe, with `busy` spinning
// processes beside it: every hole in what left the sink, and every stall of the machine.
struct MainRun {
    std::vector<Hole> holes;
    std::vector<testsupport::StallWatch::Stall> stalls;
    std::string last_pos;
    std::string stream;  // the engine's playback stream as the server lists it, mid-run
};

MainRun run_main_output(int seconds, int busy) {
    MainRun r;
    PulseServer server(PulseServer::Options{});
    EXPECT_GE(server.add_pipe_sink({"desk", "Desk", "float32le", 48000, 2, ""}), 0);
    EXPECT_EQ(server.pactl({"set-default-sink", "desk"}).exit_code, 0);
    testsupport::PipeDrain drain(server.pipe_of("desk"), rate, frame_bytes,
                                 testsupport::PipeDrain::Options{16384, static_cast<std::size_t>(48000 * (seconds + 10))});
    Engine engine({"--device", "Desk"}, server.env());
    EXPECT_EQ(engine.hello().json.value("device", ""), "Desk");
    engine.send(R"({"t":"alloc","deck":0,"id":7,"frames":48000,"rate":48000})");
    EXPECT_TRUE(engine.wait_for("loaded", 10s).has_value());
    engine.send(R"({"t":"param","node":"strip0","name":"fader","op":"value","value":1})");
    const testsupport::Mono tone = testsupport::sine(48000, 1000.0, rate, 0.5);
    EXPECT_TRUE(engine.patch(0, 7, 0, {tone, tone}));
    engine.send(R"({"t":"loop","deck":0,"active":true,"startSec":0,"endSec":1})");
    engine.send(R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true,"immediate":true})");
    // From the first loud frame on.
    std::optional<std::size_t> from;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!from && std::chrono::steady_clock::now() < until) {
        engine.read_for(50ms);
        const std::vector<char> kept = drain.kept();
        from = first_loud(reinterpret_cast<const float*>(kept.data()), kept.size() / frame_bytes, 2, 0);
    }
    EXPECT_TRUE(from.has_value());
    if (!from) { return r; }
    std::vector<std::unique_ptr<testsupport::Child>> spinners;
    for (int i = 0; i < busy; ++i) {
        spinners.push_back(std::make_unique<testsupport::Child>(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"}));
    }
    {
        testsupport::StallWatch log(5.0);
        const std::uint64_t end_frame = *from + static_cast<std::uint64_t>(seconds) * 48000;
        while (drain.frames() < end_frame) {
            engine.read_for(100ms);
            if (r.stream.empty() && drain.frames() > *from + 48000 * 5) {
                const std::string all = server.pactl({"list", "sink-inputs"}).out;
                for (const char* key : {"Buffer Latency", "Sink Latency"}) {
                    const auto at = all.find(key);
                    if (at != std::string::npos) { r.stream += all.substr(at, all.find('\n', at) - at) + "; "; }
                }
            }
        }
        r.stalls = log.stalls();
    }
    spinners.clear();
    std::vector<char> kept = drain.kept();
    kept.resize(std::min(kept.size(), (*from + static_cast<std::size_t>(seconds) * 48000) * frame_bytes));
    r.holes = holes_in(kept, *from, drain.start_ns());
    const auto pos = engine.events_of("pos");
    if (!pos.empty()) { r.last_pos = pos.back().line; }
    EXPECT_EQ(engine.finish().exit_code, 0);
    return r;
}

void print_run(const char* what, const MainRun& r) {
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf("%s: %zu holes, %zu stalls over 5 ms, load average %.2f %.2f %.2f\n", what, r.holes.size(), r.stalls.size(),
                load[0], load[1], load[2]);
    for (const Hole& h : r.holes) { std::printf("  hole of %.1f ms leaving at %.3f s\n", h.ms, static_cast<double>(h.left_ns) / 1e9); }
    for (const auto& s : r.stalls) {
        if (s.ms > 10.0) { std::printf("  stall of %.1f ms ending at %.3f s\n", s.ms, static_cast<double>(s.end_ns) / 1e9); }
    }
    std::printf("  stream: %s\n  last pos: %s\n", r.stream.c_str(), r.last_pos.c_str());
}

// Holes that no stall longer than `over_ms` came within a second before.
std::size_t unexplained(const MainRun& r, double over_ms) {
    std::size_t n = 0;
    for (const Hole& h : r.holes) {
        if (!testsupport::StallWatch::stalled_before(r.stalls, h.left_ns, 1'000'000'000, over_ms)) { ++n; }
    }
    return n;
}

TEST(LiveMainOutput, plays_a_minute_at_the_default_block_without_a_hole) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    if (std::getenv("AURALITH_REALTIME_TESTS") == nullptr) { GTEST_SKIP() << "set AURALITH_REALTIME_TESTS=1 to run"; }
    const int seconds = std::getenv("HOLE_SECONDS") != nullptr ? std::atoi(std::getenv("HOLE_SECONDS")) : 60;
    const MainRun quiet = run_main_output(seconds, 0);
    print_run("alone", quiet);
    EXPECT_EQ(unexplained(quiet, 20.0), 0u) << "a hole with no stall of the machine beside it";
    const MainRun busy = run_main_output(seconds, 4);
    print_run("beside four busy processes", busy);
    EXPECT_EQ(unexplained(busy, 20.0), 0u) << "a hole with no stall of the machine beside it";
}

// The latency "outputs" and "cueup" say for a device against what a frame meets there once a
// stream plays: a pipe sink holds between a page (4 KiB) short of its FIFO and its whole FIFO,
// depending on when it is asked, and the frames it writes wait in front of the drain for what
// the FIFO held on average (the drain's own measure). The heard times count that same wait (the
// sink's latency in the server's timing reports); the test above holds them to when the frames
// leave. The main plays on one sink, the cue on another of the same FIFO; "cueup" adds its own
// 64-frame block to the device's figure.
class LiveLatency : public ::testing::TestWithParam<PipeCase> {};

TEST_P(LiveLatency, outputs_and_cueup_say_the_latency_a_playing_stream_meets) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    const PipeCase c = GetParam();
    PulseServer server(PulseServer::Options{});
    ASSERT_GE(server.add_pipe_sink({"desk", "Desk", "float32le", 48000, 2, ""}), 0);
    ASSERT_GE(server.add_pipe_sink({"phones", "Phones", "float32le", 48000, 2, ""}), 0);
    ASSERT_EQ(server.pactl({"set-default-sink", "desk"}).exit_code, 0);
    testsupport::PipeDrain desk(server.pipe_of("desk"), rate, frame_bytes, testsupport::PipeDrain::Options{c.pipe_bytes, 0});
    testsupport::PipeDrain phones(server.pipe_of("phones"), rate, frame_bytes,
                                  testsupport::PipeDrain::Options{c.pipe_bytes, 0});
    const testsupport::StallWatch stalls;
    Engine engine({"--device", "Desk"}, server.env());
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");
    ASSERT_TRUE(engine.engine_frame(10s).has_value());
    engine.read_for(1s);

    // What "outputs" says for each sink, and what their FIFOs held on average over the second
    // from the request on, in ms.
    struct Listing {
        double desk_said = std::nan(""), phones_said = std::nan(""), desk_held, phones_held;
    };
    const auto list = [&] {
        Listing l;
        const auto desk_from = desk.held();
        const auto phones_from = phones.held();
        const auto until = std::chrono::steady_clock::now() + 1s;
        engine.send(R"({"t":"outputs"})");
        if (const auto outputs = engine.wait_for("outputs", 10s)) {
            for (const auto& d : outputs->json["list"]) {
                (d.value("name", "") == "Desk" ? l.desk_said : l.phones_said) = d.value("latency_ms", std::nan(""));
            }
        }
        engine.read_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
        l.desk_held = testsupport::PipeDrain::held_ms(desk_from, desk.held(), rate, frame_bytes);
        l.phones_held = testsupport::PipeDrain::held_ms(phones_from, phones.held(), rate, frame_bytes);
        return l;
    };

    const Listing main_only = list();

    engine.send(R"({"t":"cueout","device":"Phones","pair":0})");
    const auto cueup = engine.wait_for("cueup", 10s);
    ASSERT_TRUE(cueup.has_value());
    const auto phones_from = phones.held();
    engine.read_for(1s);
    const double phones_ms = testsupport::PipeDrain::held_ms(phones_from, phones.held(), rate, frame_bytes);
    const double block_ms = 64.0 / rate * 1000.0;
    const double cue_said_ms = cueup->json.value("latency_ms", 0.0) - block_ms;
    const Listing both = list();

    const bool strict = std::getenv("AURALITH_REALTIME_TESTS") != nullptr;
    const double bound_ms = strict ? 2.0 : 6.0 + stalls.worst_ms();
    std::printf("pipe %s: main alone: Desk holds %.3f ms, outputs says %.3f; Phones (idle) holds %.3f, says %.3f; "
                "cueup says %.3f + its block, Phones holds %.3f; both playing: Desk holds %.3f, says %.3f; Phones "
                "holds %.3f, says %.3f; worst stall %.1f ms\n",
                c.name, main_only.desk_held, main_only.desk_said, main_only.phones_held, main_only.phones_said, cue_said_ms,
                phones_ms, both.desk_held, both.desk_said, both.phones_held, both.phones_said, stalls.worst_ms());
    EXPECT_NEAR(main_only.desk_said, main_only.desk_held, bound_ms) << "outputs, main playing";
    EXPECT_NEAR(cue_said_ms, phones_ms, bound_ms) << cueup->line;
    EXPECT_NEAR(both.desk_said, both.desk_held, bound_ms) << "outputs, main and cue playing";
    EXPECT_NEAR(both.phones_said, both.phones_held, bound_ms) << "outputs, cue playing";
    EXPECT_EQ(engine.finish().exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Pipes, LiveLatency,
                         ::testing::Values(PipeCase{"16k", 16384}, PipeCase{"64k", 65536}),
                         [](const auto& info) { return std::string("pipe_") + info.param.name; });

INSTANTIATE_TEST_SUITE_P(Pipes, LiveHeard,
                         ::testing::Values(PipeCase{"16k", 16384}, PipeCase{"64k", 65536}),
                         [](const auto& info) { return std::string("pipe_") + info.param.name; });

}  // namespace
