// The echo canceller's "delay" against a known echo path, through the program: the engine plays
// noise into a pipe sink on a private PulseAudio server, drained at exactly 48000 frames a second
// as a device would play it; what leaves the sink comes back N ms later as the microphone (a fed
// microphone, "micin", written when each frame is due: the frame that left at t arrives at t + N).
// That is a room whose loudspeaker is the sink and whose path to the microphone is N ms. The
// sink's own latency (its FIFO and buffers, some 50 ms) lies between the engine's rendering and
// the loudspeaker; the engine knows it and leaves it out of the path, so "delay" reads N.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "testsupport/pulse_server.h"
#include "testsupport/signals.h"

using auralith::harness::Engine;
using testsupport::PulseServer;
using namespace std::chrono_literals;

namespace {

constexpr double rate = 48000.0;
constexpr std::size_t frame_bytes = 8;  // float32 stereo, as "micin" takes it
// Three of the canceller's 4 ms steps: it hands its reference over in whole 10 ms frames and
// keeps its own alignment of the two streams, which wanders by a step or two as the machine's
// timing does (the readings here lie 0 to 8 ms over the path).
constexpr double tolerance_ms = 12.0;
// The sanitizer builds run the engine and the canceller several times slower, and on a busy
// machine they fall behind real time: there the figures are printed and only the behaviour is
// checked (the canceller finds a delay and cancels).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto run_for = 30s;
constexpr bool timing_figures = false;
#else
constexpr auto run_for = 16s;
constexpr bool timing_figures = true;
#endif
constexpr double settle_s = 10.0;

std::uint64_t monotonic_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

struct PathCase {
    int path_ms;
};

class LiveEchoPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(LiveEchoPath, micstat_delay_follows_the_path_from_the_sink_to_the_microphone) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    const int path_ms = GetParam().path_ms;
    PulseServer server(PulseServer::Options{});
    ASSERT_GE(server.add_pipe_sink({"desk", "Desk", "float32le", 48000, 2, ""}), 0);
    ASSERT_EQ(server.pactl({"set-default-sink", "desk"}).exit_code, 0);
    testsupport::PipeDrain drain(server.pipe_of("desk"), rate, frame_bytes,
                                 testsupport::PipeDrain::Options{16384, 48000 * 60});

    Engine engine({"--device", "Desk"}, server.env());
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");
    constexpr std::uint64_t clip = 48000 * 12;
    engine.send(R"({"t":"alloc","deck":0,"id":7,"frames":)" + std::to_string(clip) + R"(,"rate":48000})");
    ASSERT_TRUE(engine.wait_for("loaded", 10s).has_value());
    engine.send(R"({"t":"param","node":"strip0","name":"fader","op":"value","value":1})");
    const testsupport::Mono far = testsupport::speechlike_noise(clip, rate, 4242, 0.4);
    ASSERT_TRUE(engine.patch(0, 7, 0, {far, far}));
    ASSERT_TRUE(engine.engine_frame(30s).has_value());
    engine.read_for(300ms);
    engine.send(R"({"t":"loop","deck":0,"active":true,"startSec":0,"endSec":12})");
    engine.send(R"({"t":"mic","on":true,"fed":true,"rate":48000,"ns":"off"})");
    ASSERT_TRUE(engine.wait_for("micup", 10s).has_value());
    engine.send(R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true,"immediate":true})");

    // Frame k of the sink leaves at start + k / rate and reaches the microphone path_ms later.
    const auto due = [&](std::uint64_t now) -> std::uint64_t {
        const std::uint64_t at = drain.start_ns() + static_cast<std::uint64_t>(path_ms) * 1'000'000u;
        return now <= at ? 0 : static_cast<std::uint64_t>(static_cast<double>(now - at) / 1e9 * rate);
    };
    const auto mic_on = std::chrono::steady_clock::now();
    std::uint64_t fed = due(monotonic_ns());
    std::uint64_t late_frames = 0;  // due but not yet drained when due: the sink fell behind
    while (std::chrono::steady_clock::now() - mic_on < run_for) {
        engine.read_for(2ms);
        const std::uint64_t want = due(monotonic_ns());
        if (want <= fed) { continue; }
        const std::vector<char> left = drain.kept_from(static_cast<std::size_t>(fed) * frame_bytes);
        const std::uint64_t n = std::min<std::uint64_t>({want - fed, left.size() / frame_bytes, 65536});
        late_frames = std::max(late_frames, want - fed - n);
        if (n == 0) { continue; }
        std::string message = R"({"t":"micin","frames":)" + std::to_string(n) + "}\n";
        message.append(left.data(), static_cast<std::size_t>(n) * frame_bytes);
        ASSERT_TRUE(engine.send_raw(message));
        fed += n;
    }

    // Each "micstat" with its time from the microphone's start; settled from the first one after
    // which every "delay" is within the tolerance.
    std::vector<std::pair<double, double>> delays;  // (s since mic on, delay ms)
    std::string seen;
    for (const auto& e : engine.events_of("micstat")) {
        const double at = std::chrono::duration<double>(e.seen - mic_on).count();
        if (at < 0.0) { continue; }
        delays.emplace_back(at, e.json.value("delay", 0.0));
        seen += std::to_string(static_cast<int>(e.json.value("delay", 0.0))) + "/" +
                std::to_string(static_cast<int>(e.json.value("erle", 0.0))) + " ";
    }
    ASSERT_GE(delays.size(), 10u);
    std::optional<double> settled;
    for (std::size_t i = delays.size(); i-- > 0;) {
        if (std::fabs(delays[i].second - path_ms) > tolerance_ms) { break; }
        settled = delays[i].first;
    }
    const auto last = engine.events_of("micstat").back();
    std::printf("echo path %d ms: micstat delay/erle %s(ms/dB, once a second); settled %.1f s after the mic opened; "
                "last %s; most frames late from the sink %llu\n",
                path_ms, seen.c_str(), settled.value_or(-1.0), last.line.c_str(),
                static_cast<unsigned long long>(late_frames));
    // The output's own timeline: a sound server that fell behind (a busy machine) played a hole,
    // and every frame after it leaves later than the engine first said. The echo then comes that
    // much later against the reference, and the canceller takes a while to find it again, so
    // the delay's timing is judged only where the output kept its timeline.
    double least_ms = 0.0;
    double most_ms = 0.0;
    bool first = true;
    for (const auto& e : engine.events_of("pos")) {
        if (e.seen < mic_on) { continue; }
        const double at_ms = e.json.value("host_ns", 0.0) / 1e6 - e.json.value("frame", 0.0) / rate * 1000.0;
        least_ms = first ? at_ms : std::min(least_ms, at_ms);
        most_ms = first ? at_ms : std::max(most_ms, at_ms);
        first = false;
    }
    const bool output_held = most_ms - least_ms < 5.0;
    std::printf("the output's timeline moved by %.1f ms while the mic was on\n", most_ms - least_ms);
    if (timing_figures && output_held) {
        ASSERT_TRUE(settled.has_value()) << "the last delay read " << delays.back().second << " ms: " << seen;
        EXPECT_LE(*settled, settle_s) << "settled late: " << seen;
    } else {
        EXPECT_TRUE(std::any_of(delays.begin(), delays.end(), [](const auto& d) { return d.second > 0.0; })) << seen;
    }
    // What leaves the canceller is well below what came in. Its own "erle" is printed above but
    // not judged: it is an instant reading that the canceller gives only in seconds it takes for
    // steady echo, and it can read 0 for a whole run that cancels 20 dB.
    EXPECT_GT(last.json.value("raw_db", 0.0) - last.json.value("out_db", 0.0), 6.0)
        << "the echo is cancelled: " << last.line;
    EXPECT_EQ(last.json.value("mic_dropped", 1), 0) << last.line;
    EXPECT_EQ(engine.finish().exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, LiveEchoPath, ::testing::Values(PathCase{20}, PathCase{40}, PathCase{80}),
                         [](const auto& info) { return std::to_string(info.param.path_ms) + "ms"; });

}  // namespace
