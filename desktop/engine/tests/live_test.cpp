// Live mode end to end: the auralith program on a private PulseAudio server.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "testsupport/lines.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"

using testsupport::Child;
using testsupport::PulseServer;

namespace {

using namespace std::chrono_literals;

// A live engine: event lines in order, with the raw sample blocks after "tap" and "mic"
// headers read and set aside.
class Live {
public:
    Live(const PulseServer& server, std::vector<std::string> args, testsupport::Env env = {})
        : child_(argv(std::move(args)), merged(server.env(), std::move(env))) {}

    // The next event line; none at the end of output or after the time-out.
    std::optional<std::string> event(std::chrono::milliseconds timeout = 10s) {
        for (;;) {
            auto line = child_.read_line(timeout);
            if (!line) { return std::nullopt; }
            const bool tap = line->rfind(R"({"t":"tap",)", 0) == 0;
            const bool mic = line->rfind(R"({"t":"mic",)", 0) == 0;
            if (!tap && !mic) { return line; }
            // A block's samples follow its header at once: wait for them whatever the line's wait.
            const std::uint64_t frames = number(*line, "frames");
            if (!child_.read_bytes(frames * (tap ? 16 : 4), 10s)) { return std::nullopt; }
        }
    }

    // The next event line that starts with prefix, skipping the others ("pos", meters ...).
    std::optional<std::string> wait_for(std::string_view prefix, std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            auto line = event(timeout);
            if (!line) { return std::nullopt; }
            if (line->rfind(prefix, 0) == 0) { return line; }
        }
        return std::nullopt;
    }

    bool send(std::string_view bytes) { return child_.write(bytes); }
    Child& child() { return child_; }

    static std::uint64_t number(const std::string& line, const std::string& key) {
        const auto at = line.find("\"" + key + "\":");
        return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size() + 3, nullptr, 10);
    }

private:
    static std::vector<std::string> argv(std::vector<std::string> args) {
        args.insert(args.begin(), testsupport::built("bin/auralith_strict"));
        return args;
    }
    static testsupport::Env merged(testsupport::Env a, const testsupport::Env& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    Child child_;
};

PulseServer::Options two_sinks() {
    PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, "usb"}, {"studio", "Studio Monitors", "s16le", 44100, 2, ""}};
    o.default_sink = "desk";
    return o;
}

std::string hello_prefix(std::string_view device) {
    return std::string(R"({"t":"hello","device":")") + std::string(device) + "\"";
}

// Ends the engine by closing its input: bye "stdin closed" and status 0.
void expect_clean_end(Live& live) {
    live.child().close_stdin();
    const auto bye = live.wait_for(R"({"t":"bye")");
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(*bye, R"({"t":"bye","why":"stdin closed"})");
    const auto r = live.child().wait(20s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

TEST(LiveMode, chooses_the_device_by_name_and_falls_back_with_one_line) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(two_sinks());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string device;
        bool not_found_line;
    };
    const Case cases[] = {
        {"the default sink", {}, "Desk", false},
        {"an exact name", {"--device", "Studio Monitors"}, "Studio Monitors", false},
        {"a loose name", {"--lowlat", "--device", "studio"}, "Studio Monitors", false},
        {"a longer name that contains the device's", {"--device", "my STUDIO MONITORS 2"}, "Studio Monitors", false},
        {"device word last", {"--device"}, "Desk", false},
        {"no such device", {"--device", "Nowhere"}, "Desk", true},
        {"odd bytes", {"--device", "\xff\xfe\x01 st\xc3udio"}, "Desk", true},
        {"a very long name", {"--device", std::string(100000, 'x')}, "Desk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Live live(server, c.args);
        auto first = live.event(20s);
        ASSERT_TRUE(first.has_value()) << live.child().err();
        if (c.not_found_line) {
            EXPECT_EQ(first->rfind(R"({"t":"error","what":"output device ')", 0), 0u) << *first;
            EXPECT_NE(first->find("' not found; using the default\"}"), std::string::npos) << *first;
            first = live.event(20s);
            ASSERT_TRUE(first.has_value());
        }
        EXPECT_EQ(first->rfind(hello_prefix(c.device), 0), 0u) << *first;
        expect_clean_end(live);
    }
}

TEST(LiveMode, hello_describes_the_stream_and_the_block_comes_from_the_environment) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(two_sinks());
    struct Case {
        const char* value;
        std::uint64_t block;
    };
    const Case cases[] = {{"31", 256}, {"4097", 256}, {"word", 256}, {"+512", 512}, {" 512", 256}, {"64", 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Live live(server, {}, {{"AURALITH_BLOCK", c.value}});
        const auto hello = live.event(20s);
        ASSERT_TRUE(hello.has_value()) << live.child().err();
        EXPECT_EQ(hello->rfind(R"({"t":"hello","device":"Desk","rate":48000,"channels":2,"buffer_frames":)" +
                                   std::to_string(c.block) + R"(,"voice":true,"micin":true,"bulk_port":)",
                               0),
                  0u)
            << *hello;
        EXPECT_NE(Live::number(*hello, "bulk_port"), 0u);
        EXPECT_NE(hello->find(R"(,"mode":"shared","period_frames":0,"latency_ms":0.0,"jogmode":true,"cue_pre":true,)"
                              R"("cue_dev":true})"),
                  std::string::npos)
            << *hello;
        expect_clean_end(live);
    }
}

TEST(LiveMode, lists_outputs_and_reports_a_lost_device) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(two_sinks());
    Live live(server, {"--device", "Studio Monitors"});
    ASSERT_TRUE(live.wait_for(hello_prefix("Studio Monitors"), 20s)) << live.child().err();

    live.send("{\"t\":\"outputs\"}\n");
    const auto outputs = live.wait_for(R"({"t":"outputs")");
    ASSERT_TRUE(outputs.has_value());
    EXPECT_NE(outputs->find(R"({"name":"Desk","channels":2,"rate":48000,"transport":"usb","latency_ms":)"),
              std::string::npos)
        << *outputs;
    EXPECT_NE(outputs->find(R"({"name":"Studio Monitors","channels":2,"rate":44100,"transport":"","latency_ms":)"),
              std::string::npos)
        << *outputs;

    ASSERT_EQ(server.pactl({"unload-module", std::to_string(server.module_of("studio"))}).exit_code, 0);
    const auto lost = live.wait_for(R"({"t":"error")", 20s);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(*lost,
              R"({"t":"error","what":"stream: The requested device is no longer available. For example, it has been unplugged."})");
    // The engine goes on reading commands.
    live.send("{\"t\":\"time\",\"id\":5}\n");
    const auto time = live.wait_for(R"({"t":"time")");
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->rfind(R"({"t":"time","id":5,)", 0), 0u);
    expect_clean_end(live);
}

namespace {

// A stereo record of `frames` frames: a 1 kHz sine at half scale on both sides.
std::string sine_patch(std::uint64_t frames) {
    std::string line = R"({"t":"patch","deck":0,"tid":7,"off":0,"frames":)" + std::to_string(frames) +
                       R"(,"channels":2})" + "\n";
    std::string payload(frames * 2 * 4, '\0');
    for (std::uint64_t c = 0; c < 2; ++c) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            const float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
            std::memcpy(&payload[(c * frames + i) * 4], &v, 4);
        }
    }
    return line + payload;
}

}  // namespace

TEST(LiveMode, a_patched_record_is_heard_on_the_device) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, ""}};
    o.default_sink = "desk";
    PulseServer server(o);
    Live live(server, {});
    ASSERT_TRUE(live.wait_for(hello_prefix("Desk"), 20s)) << live.child().err();
    live.send(R"({"t":"alloc","deck":0,"id":7,"frames":96000,"rate":48000})" "\n");
    ASSERT_TRUE(live.wait_for(R"({"t":"loaded","deck":0,"id":7,)"));

    // What the sink plays, from its monitor.
    Child rec({"/usr/bin/pacat", "--record", "--device=desk.monitor", "--raw", "--format=float32le", "--rate=48000",
               "--channels=2", "--latency-msec=20"},
              server.env());
    live.send(R"({"t":"param","node":"strip0","name":"fader","op":"value","value":1})" "\n");
    live.send(sine_patch(96000));
    live.send(R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true})" "\n");

    // Record 10 ms at a time, draining the engine's output meanwhile, until half a second of the
    // record has been heard (a slow build may underrun, so the wait is generous). A window
    // carries the record when it is loud and has a 1 kHz tone's 20 zero crossings.
    int heard = 0;
    float loudest = 0.0f;
    const std::size_t window = 480;
    std::vector<float> left(window);
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (heard < 50 && std::chrono::steady_clock::now() < until) {
        (void)live.event(1ms);
        const auto bytes = rec.read_bytes(window * 8, 200ms);
        if (!bytes) { continue; }
        double energy = 0.0;
        int crossings = 0;
        for (std::size_t i = 0; i < window; ++i) {
            std::memcpy(&left[i], bytes->data() + i * 8, 4);
            energy += static_cast<double>(left[i]) * left[i];
            if (i > 0 && (left[i - 1] < 0.0f) != (left[i] < 0.0f)) { ++crossings; }
            loudest = std::max(loudest, std::fabs(left[i]));
        }
        if (std::sqrt(energy / window) > 0.02 && crossings >= 18 && crossings <= 22) { ++heard; }
    }
    EXPECT_GE(heard, 50) << "at least half a second of the record on the device; loudest sample " << loudest;
    expect_clean_end(live);
}
