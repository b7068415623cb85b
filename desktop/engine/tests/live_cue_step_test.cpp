// The cue output in step with the main output, judged by what leaves both devices: two pipe
// sinks on a private PulseAudio server, the main one drained at exactly 48000 frames a second,
// the cue one (44.1 kHz) with its clock 0, 200 ppm fast or 200 ppm slow. A deck of noise plays
// into both (the four-channel layout puts the master into the phones mix); every 0.5 s, 0.25 s of
// what left the main device is found in what left the cue device, both dated by when each frame
// left (the cue's frames are read at the main's frame times). Each case reports the share of
// windows within 1 ms, the offset's slope, every break of the cue's sound from the main's beside
// the machine's stalls, and "cuestat" against what was measured.
//
// It needs a machine that keeps audio threads fed (every stall of the machine underruns a
// device), so it runs only with AURALITH_REALTIME_TESTS=1; the figures print with the load
// average and the stalls beside them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"
#include "testsupport/signals.h"

using auralith::harness::Engine;
using testsupport::PipeDrain;
using testsupport::PulseServer;
using testsupport::StallWatch;
using namespace std::chrono_literals;

namespace {

constexpr double main_rate = 48000.0;
constexpr double cue_rate = 44100.0;
constexpr std::size_t frame_bytes = 8;  // float32 stereo on both sinks
// From "cueup" until the measured run: the road waits a second for the cue stream's timing to
// settle, locks, and its drift loop (about 0.1 Hz) takes the rest to take up the error it
// locked with.
constexpr double settle_s = 20.0;
// The slope is a drift: judged over a minute. The heard clocks wander by some 0.05 ms over tens
// of seconds, which over 20 s alone reads as up to 5 ppm either way.
constexpr double run_s = 60.0;
constexpr double window_s = 0.25;
constexpr double every_s = 0.5;
constexpr double max_lag_s = 0.2;       // well beyond the lead's 60 ms cap
constexpr double stall_ms = 5.0;        // a stall: an ordinary thread's 1 ms sleep that took 6 ms or more
constexpr double deck_s = 10.0;
constexpr double main_page_ms = 4096.0 / 8.0 / 48000.0 * 1000.0;
// A window whose best match scores below this found nothing: unrelated noise scores about 0.04
// over 0.25 s. White noise decorrelates within a sample, so a cue that slides by a few samples
// within the window (a drift left uncorrected: 1000 ppm is 12 samples) scores about 0.1 where
// one in step scores about 0.9.
constexpr double min_score = 0.07;

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What one device let out: its frames (left and right apart) and when each left.
struct Drained {
    testsupport::Stereo sound;
    std::vector<PipeDrain::LateTake> late;
    const PipeDrain* drain = nullptr;
    [[nodiscard]] double left_ns(double frame) const { return drain->left_ns(frame, late); }
    [[nodiscard]] double frame_at(double t_ns) const { return drain->frame_at(t_ns, late); }
};

Drained take(const PipeDrain& drain) {
    Drained d;
    d.late = drain.late_takes();
    const std::vector<char> bytes = drain.kept();
    d.sound = testsupport::deinterleave(std::span<const float>(reinterpret_cast<const float*>(bytes.data()), bytes.size() / 4));
    d.drain = &drain;
    return d;
}

struct Window {
    double t_s;        // centre, seconds from the run's start
    double offset_ms;  // how much later the cue let the same sound out; positive: the cue is behind
    double score;
    double cue_rms;    // of the cue's sound over the window: tells silence from other sound
};

struct ClockCase {
    const char* name;
    double ppm;  // the cue device's clock against its nominal 44100 Hz
};

class LiveCueStep : public ::testing::TestWithParam<ClockCase> {};

TEST_P(LiveCueStep, the_cue_device_lets_the_sound_out_with_the_main_device) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    if (std::getenv("AURALITH_REALTIME_TESTS") == nullptr) { GTEST_SKIP() << "set AURALITH_REALTIME_TESTS=1 to run"; }
    const ClockCase c = GetParam();
    StallWatch stalls(2.0);

    PulseServer server(PulseServer::Options{});
    ASSERT_GE(server.add_pipe_sink({"desk", "Desk", "float32le", 48000, 2, ""}), 0);
    ASSERT_GE(server.add_pipe_sink({"cuepipe", "Cue Pipe", "float32le", 44100, 2, ""}), 0);
    ASSERT_EQ(server.pactl({"set-default-sink", "desk"}).exit_code, 0);
    // The main device holds 64 KiB (171 ms) in its FIFO, the cue device 16 KiB (46 ms): the main
    // output is heard later than the cue device needs its frames, so the cue can play in step
    // rather than a lead behind (it would then say that lead in "late_ms"). These are the FIFO
    // sizes whose heard times the heard-time test checks; with an 8 KiB FIFO the cue's sound left
    // a steady 40 ms later than Pulse's latency said.
    const double keep_s = settle_s + run_s + 30.0;
    PipeDrain main_drain(server.pipe_of("desk"), main_rate, frame_bytes,
                         PipeDrain::Options{65536, static_cast<std::size_t>(main_rate * keep_s)});
    PipeDrain cue_drain(server.pipe_of("cuepipe"), cue_rate * (1.0 + c.ppm * 1e-6), frame_bytes,
                        PipeDrain::Options{16384, static_cast<std::size_t>(cue_rate * keep_s)});

    Engine engine({"--device", "Desk"}, server.env());
    ASSERT_EQ(engine.hello().json.value("device", ""), "Desk");
    // Four channels: the main mix on the main device, the phones (the master at its blend) on the
    // cue device. Left: white noise, whose correlation peak is sharp; right: noise below 3 kHz,
    // which a copy must follow sample for sample (a break shows in it).
    engine.send(R"({"t":"route","deckChannel":[0,1,2,3],"outChannels":4})");
    engine.send(R"({"t":"param","node":"strip0","name":"fader","op":"value","value":1})");
    const auto deck_frames = static_cast<std::size_t>(deck_s * main_rate);
    engine.send(R"({"t":"alloc","deck":0,"id":7,"frames":)" + std::to_string(deck_frames) + R"(,"rate":48000})");
    ASSERT_TRUE(engine.wait_for("loaded", 10s).has_value());
    ASSERT_TRUE(engine.patch(0, 7, 0,
                             {testsupport::noise(deck_frames, 21, 0.25),
                              testsupport::lowpassed_noise(deck_frames, 3000.0, main_rate, 22, 0.3)}));
    ASSERT_TRUE(engine.engine_frame(10s).has_value());
    engine.send(R"({"t":"loop","deck":0,"active":true,"startSec":0,"endSec":10})");
    engine.send(R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true,"immediate":true})");
    engine.send(R"({"t":"cueout","device":"Cue Pipe","pair":0})");
    const auto up = engine.wait_for("cueup", 10s);
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(up->json.value("rate", 0), 44100);

    engine.read_for(std::chrono::milliseconds(static_cast<int>(settle_s * 1000)));
    const std::int64_t run_from = steady_ns(std::chrono::steady_clock::now());
    const std::int64_t run_to = run_from + static_cast<std::int64_t>(run_s * 1e9);
    // Past the run by the largest lag and the FIFOs, so every frame of the run has left.
    engine.read_for(std::chrono::milliseconds(static_cast<int>(run_s * 1000) + 500));
    const Drained main_out = take(main_drain);
    const Drained cue_out = take(cue_drain);
    const std::vector<StallWatch::Stall> stall_log = stalls.stalls();
    const std::string load = testsupport::load_average();
    EXPECT_TRUE(engine.events_of("cuelost").empty());

    // Offsets, window by window.
    const auto n = static_cast<std::size_t>(window_s * main_rate);
    const auto max_lag = static_cast<std::size_t>(max_lag_s * main_rate);
    std::vector<Window> windows;
    for (double t = window_s / 2 + max_lag_s; t + window_s / 2 + max_lag_s <= run_s; t += every_s) {
        const double centre_ns = static_cast<double>(run_from) + t * 1e9;
        const auto k0 = static_cast<std::int64_t>(std::llround(main_out.frame_at(centre_ns - window_s / 2 * 1e9)));
        ASSERT_GE(k0, static_cast<std::int64_t>(max_lag));
        ASSERT_LE(static_cast<std::size_t>(k0) + n + max_lag, main_out.sound.frames());
        const std::span<const float> ref(main_out.sound.left.data() + k0, n);
        std::vector<float> sig(n + 2 * max_lag);
        for (std::size_t j = 0; j < sig.size(); ++j) {
            const double at_ns = main_out.left_ns(static_cast<double>(k0 - static_cast<std::int64_t>(max_lag) + static_cast<std::int64_t>(j)));
            sig[j] = static_cast<float>(testsupport::value_at(cue_out.sound.left, cue_out.frame_at(at_ns)));
        }
        const testsupport::Lag lag = testsupport::find_lag(ref, sig, max_lag);
        windows.push_back({t, lag.lag / main_rate * 1000.0, lag.score,
                           testsupport::rms(sig, max_lag, max_lag + n) / testsupport::rms(ref)});
    }
    ASSERT_FALSE(windows.empty());
    std::vector<double> xs, ys;
    std::size_t within = 0;
    for (const Window& w : windows) {
        if (w.score < min_score) { continue; }
        xs.push_back(w.t_s);
        ys.push_back(w.offset_ms);
        if (std::fabs(w.offset_ms) <= 1.0) { ++within; }
    }
    const double share = static_cast<double>(within) / static_cast<double>(windows.size());
    const double slope_ppm = testsupport::slope(xs, ys) * 1000.0;  // ms per s
    // The offset between the two nearest windows, linearly: a cue that slides (a drift being
    // corrected) is followed smoothly, where taking the nearest window's offset would step by the
    // slide between two windows in the middle of a block and show a break that is not there. A
    // real jump still breaks its block, whose frames then match neither side.
    const auto offset_at = [&](double t_s) {
        if (xs.empty()) { return 0.0; }
        const auto after = std::lower_bound(xs.begin(), xs.end(), t_s);
        if (after == xs.begin()) { return ys.front(); }
        if (after == xs.end()) { return ys.back(); }
        const std::size_t i = static_cast<std::size_t>(after - xs.begin());
        const double a = (t_s - xs[i - 1]) / (xs[i] - xs[i - 1]);
        return ys[i - 1] + (ys[i] - ys[i - 1]) * a;
    };

    // Breaks: the cue's right channel against the main's, block by block (23 ms): each block is
    // found in the main's sound within 30 ms of the nearest window's offset, and each of its frames is compared with
    // the main's sound at the moment the matching frame left less that offset. What does not
    // follow (a hole, a jump, a skip) is a break. A hole in the main's own sound (the main device
    // ran dry) is the main's, not the cue's.
    constexpr std::size_t block = 1024;
    constexpr std::size_t block_lag = 1323;  // 30 ms of cue frames either side
    const auto j0 = static_cast<std::size_t>(cue_out.frame_at(static_cast<double>(run_from) + max_lag_s * 1e9));
    const auto j1 = static_cast<std::size_t>(cue_out.frame_at(static_cast<double>(run_to) - max_lag_s * 1e9));
    ASSERT_LT(j1 + block_lag, cue_out.sound.frames());
    ASSERT_GT(j0, block_lag);
    const std::size_t blocks = (j1 - j0) / block;
    std::vector<float> cue_part(cue_out.sound.right.begin() + static_cast<std::ptrdiff_t>(j0),
                                cue_out.sound.right.begin() + static_cast<std::ptrdiff_t>(j0 + blocks * block));
    std::vector<float> main_part(cue_part.size());
    const auto main_when = [&](double cue_frame) {
        const double at_ns = cue_out.left_ns(cue_frame);
        return main_out.frame_at(at_ns - offset_at((at_ns - static_cast<double>(run_from)) / 1e9) * 1e6);
    };
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t jb = j0 + b * block;
        std::vector<float> sig(block + 2 * block_lag);
        for (std::size_t k = 0; k < sig.size(); ++k) {
            sig[k] = static_cast<float>(testsupport::value_at(main_out.sound.right, main_when(static_cast<double>(jb + k - block_lag))));
        }
        const testsupport::Lag local =
            testsupport::find_lag(std::span<const float>(cue_part.data() + b * block, block), sig, block_lag);
        for (std::size_t i = 0; i < block; ++i) {
            main_part[b * block + i] = static_cast<float>(
                testsupport::value_at(main_out.sound.right, main_when(static_cast<double>(jb + i) + local.lag)));
        }
    }
    const auto main_holes = testsupport::quiet_runs(main_out.sound.right, 8);
    std::size_t clicks = 0, unexplained = 0;
    std::string click_lines;
    for (const testsupport::Break& b : testsupport::breaks_from(cue_part, main_part, 64, 0.5)) {
        const double at_ns = cue_out.left_ns(static_cast<double>(j0 + b.at));
        const double main_at_ns = at_ns - offset_at((at_ns - static_cast<double>(run_from)) / 1e9) * 1e6;
        const bool in_main = std::any_of(main_holes.begin(), main_holes.end(), [&](const auto& h) {
            const double h_ns = main_out.left_ns(static_cast<double>(h.first));
            return h_ns > main_at_ns - 50e6 && h_ns < main_at_ns + 50e6;
        });
        if (in_main) { continue; }
        ++clicks;
        const bool stalled = StallWatch::stalled_before(stall_log, static_cast<std::int64_t>(at_ns), 300'000'000, stall_ms);
        if (!stalled) { ++unexplained; }
        char line[160];
        std::snprintf(line, sizeof line, "    click at %.3f s, %.1f ms long, residual %.2f of the sound, %s\n",
                      (at_ns - static_cast<double>(run_from)) / 1e9, static_cast<double>(b.length) / cue_rate * 1000.0,
                      b.worst, stalled ? "within 0.3 s after a stall" : "NO STALL BEFORE IT");
        click_lines += line;
    }

    // "cuestat" during the run against the device's true drift and the measured offset.
    const double true_ppm = (1.0 / (1.0 + c.ppm * 1e-6) - 1.0) * 1e6;
    std::string stat_lines;
    std::size_t calm = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> before;  // underruns, jumps
    for (const auto& stat : engine.events_of("cuestat")) {
        const auto underruns = stat.json.value("underruns", std::uint64_t{0});
        const auto jumps = stat.json.value("jumps", std::uint64_t{0});
        const bool steady = before && before->first == underruns && before->second == jumps;
        before = {underruns, jumps};
        const std::int64_t seen = steady_ns(stat.seen);
        if (seen < run_from) {
            // While the loops settle: shown, not judged.
            stat_lines += "    settling: " + stat.line + "\n";
            continue;
        }
        if (seen > run_to + 500'000'000) { continue; }
        const double t_s = static_cast<double>(seen - run_from) / 1e9;
        const double ppm = stat.json.value("ppm", 0.0);
        const double late_ms = stat.json.value("late_ms", 0.0);
        const double measured = offset_at(t_s);
        // Against a window that found the cue's sound within a second of the report.
        const bool near = std::any_of(xs.begin(), xs.end(), [&](double x) { return std::fabs(x - t_s) <= 1.0; });
        const bool quiet = !StallWatch::stalled_before(stall_log, seen, 5'000'000'000, stall_ms);
        // The main device is asked for a page of its FIFO (4 KiB, 10.7 ms) at a time, so its
        // callbacks come that far apart when nothing is wrong.
        const bool is_calm = steady && quiet && stat.json.value("main_gap_ms", 0.0) <= stall_ms + main_page_ms &&
                             stat.json.value("outage_ms", 0.0) == 0.0;
        if (is_calm) {
            ++calm;
            EXPECT_NEAR(ppm, true_ppm, 20.0) << stat.line;
        }
        EXPECT_TRUE(near) << "no window within a second of " << stat.line;
        if (near) { EXPECT_NEAR(late_ms, measured, 1.0) << stat.line; }
        char line[240];
        std::snprintf(line, sizeof line, "    %5.1f s (%s): measured offset %s%+.3f ms; %s\n", t_s, is_calm ? "calm" : "not calm",
                      near ? "" : "(none near; nearest) ", measured, stat.line.c_str());
        stat_lines += line;
    }

    std::size_t stalls_over = 0;
    double worst_stall = 0.0;
    for (const auto& s : stall_log) {
        if (s.end_ns < run_from || s.end_ns > run_to) { continue; }
        if (s.ms > stall_ms) { ++stalls_over; }
        worst_stall = std::max(worst_stall, s.ms);
    }
    double lo = 1e9, hi = -1e9;
    for (const double y : ys) {
        lo = std::min(lo, y);
        hi = std::max(hi, y);
    }
    std::printf("cue clock %+.0f ppm, %.0f s run, load average %s, %zu stalls over %.0f ms in the run (worst %.1f ms):\n"
                "  windows within +-1 ms: %zu of %zu (%.1f%%); offsets %+.3f .. %+.3f ms; slope %+.2f ppm; "
                "unmatched windows %zu\n"
                "  clicks: %zu, %zu with no stall within 0.3 s before; main drain late %zu times, cue drain %zu times\n%s"
                "  cuestat (true drift %+.1f ppm), %zu calm:\n%s",
                c.ppm, run_s, load.c_str(), stalls_over, stall_ms, worst_stall, within, windows.size(), share * 100.0, lo, hi,
                slope_ppm, windows.size() - xs.size(), clicks, unexplained, main_out.late.size(), cue_out.late.size(),
                click_lines.c_str(), true_ppm, calm, stat_lines.c_str());
    for (const Window& w : windows) {
        if (w.score < min_score || std::fabs(w.offset_ms) > 1.0) {
            std::printf("    window at %.2f s: offset %+.3f ms, score %.2f, cue level %.2f of the main's\n", w.t_s, w.offset_ms,
                        w.score, w.cue_rms);
        }
    }

    EXPECT_GE(share, 0.95);
    EXPECT_NEAR(slope_ppm, 0.0, 5.0);
    EXPECT_EQ(unexplained, 0u) << "clicks in the cue's sound with no stall of the machine before them";
    EXPECT_EQ(engine.finish().exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, LiveCueStep,
                         ::testing::Values(ClockCase{"exact", 0.0}, ClockCase{"fast_200ppm", 200.0},
                                           ClockCase{"slow_200ppm", -200.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
