// A cue output on a device whose clock runs 200 ppm slower than the main output's, through live
// mode on a private PulseAudio server. It runs for over a minute of wall time and needs a machine
// that does not stall: a stall underruns the devices, every underrun steps a device's timeline,
// and each step moves the drift reading by hundreds of ppm for 10 to 20 s. So it runs only when
// asked for: AURALITH_REALTIME_TESTS=1 ctest -L realtime.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine_harness.h"
#include "testsupport/pulse_server.h"

using auralith::harness::Engine;
using testsupport::PulseServer;
using namespace std::chrono_literals;

TEST(LiveCueDrift, a_device_200_ppm_slow_is_followed_within_60_ppm_after_a_minute) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    if (std::getenv("AURALITH_REALTIME_TESTS") == nullptr) { GTEST_SKIP() << "set AURALITH_REALTIME_TESTS=1 to run"; }
    // Both devices are pipe sinks with their clocks in the test's hands: the main one drained at
    // exactly its rate, the cue one 200 ppm slower. Their FIFOs hold 64 KiB and 16 KiB, sizes
    // whose latency the sound server reports truly (the heard-time test checks them); behind a
    // 4 KiB FIFO the cue stream's reported latency slid by 35 ms over a minute and fell to nothing
    // at times, and the road, which follows what the device says, followed it.
    PulseServer server(PulseServer::Options{});
    ASSERT_GE(server.add_pipe_sink({"desk", "Desk", "float32le", 48000, 2, ""}), 0);
    ASSERT_GE(server.add_pipe_sink({"cuepipe", "Cue Pipe", "float32le", 44100, 2, ""}), 0);
    ASSERT_EQ(server.pactl({"set-default-sink", "desk"}).exit_code, 0);
    testsupport::PipeDrain main_drain(server.pipe_of("desk"), 48000.0, 8, testsupport::PipeDrain::Options{65536, 0});
    testsupport::PipeDrain drain(server.pipe_of("cuepipe"), 44100.0 * (1.0 - 200e-6), 8,
                                 testsupport::PipeDrain::Options{16384, 0});

    testsupport::Env env = server.env();
    // A main buffer of 1024 frames rides out a busy machine; the cue device keeps its 64.
    env.emplace_back("AURALITH_BLOCK", "1024");
    Engine engine({"--device", "Desk"}, env);
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");
    engine.send(R"({"t":"cueout","device":"Cue Pipe","pair":0})");
    const auto up = engine.wait_for("cueup", 10s);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->json.value("rate", 0), 44100);
    EXPECT_EQ(up->json.value("road", ""), "pulse");
    const auto started = std::chrono::steady_clock::now();

    // "cuestat" every 5 s: the underruns from 30 s on, the drift from a minute on.
    std::optional<std::uint64_t> underruns_at_30;
    std::uint64_t underruns = 0;
    std::vector<double> settled_ppm;
    while (std::chrono::steady_clock::now() - started < 66s) {
        const auto stat = engine.wait_for("cuestat", 10s);
        ASSERT_TRUE(stat.has_value());
        const double s = std::chrono::duration<double>(stat->seen - started).count();
        underruns = stat->json.value("underruns", std::uint64_t{0});
        if (s >= 30.0 && !underruns_at_30) { underruns_at_30 = underruns; }
        if (s >= 60.0) { settled_ppm.push_back(stat->json.value("ppm", 0.0)); }
        std::printf("%5.1f s: %s\n", s, stat->line.c_str());
    }
    EXPECT_TRUE(engine.events_of("cuelost").empty());
    ASSERT_TRUE(underruns_at_30.has_value());
    ASSERT_FALSE(settled_ppm.empty());
    for (const double ppm : settled_ppm) { EXPECT_NEAR(ppm, 200.0, 60.0); }
    EXPECT_LE(underruns - *underruns_at_30, 1u);
    EXPECT_GT(drain.frames(), 44100u * 60);
    EXPECT_EQ(engine.finish().exit_code, 0);
}
