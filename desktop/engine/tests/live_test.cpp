// Live mode end to end: the auralith program on a private PulseAudio server.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <thread>
#include <utility>

#include "testsupport/lines.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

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
            const auto bytes = child_.read_bytes(frames * (tap ? 16 : 4), 10s);
            if (!bytes) { return std::nullopt; }
            if (mic) {
                mic_frames_ += frames;
                const std::size_t at = mic_.size();
                mic_.resize(at + frames);
                std::memcpy(mic_.data() + at, bytes->data(), frames * 4);
            }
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
    // An event line with the mic frames read before it.
    struct Seen {
        std::string line;
        std::uint64_t mic_frames = 0;
    };
    // Every event line up to the time-out, mic and tap blocks read on the way.
    std::vector<Seen> events_for(std::chrono::milliseconds span) {
        std::vector<Seen> out;
        const auto until = std::chrono::steady_clock::now() + span;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            auto line = event(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms);
            if (line) { out.push_back(Seen{std::move(*line), mic_frames_}); }
        }
        return out;
    }
    // The voice from the mic blocks so far (48000 Hz mono), and its frame count.
    [[nodiscard]] std::uint64_t mic_frames() const { return mic_frames_; }
    std::vector<float> take_mic() { return std::exchange(mic_, {}); }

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
    std::uint64_t mic_frames_ = 0;
    std::vector<float> mic_;
};

PulseServer::Options two_sinks() {
    PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, "usb"}, {"studio", "Studio Monitors", "s16le", 44100, 2, ""}};
    o.default_sink = "desk";
    return o;
}

// One float sink at 48 kHz, the default.
PulseServer::Options one_desk() {
    PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, ""}};
    o.default_sink = "desk";
    return o;
}

std::string hello_prefix(std::string_view device) {
    return std::string(R"({"t":"hello","device":")") + std::string(device) + "\"";
}

// Ends the engine by closing its input (or, with quit, by "quit"): bye with its reason, status 0.
void expect_clean_end(Live& live, bool quit = false) {
    if (quit) {
        live.send("{\"t\":\"quit\"}\n");
    } else {
        live.child().close_stdin();
    }
    const auto bye = live.wait_for(R"({"t":"bye")");
    ASSERT_TRUE(bye.has_value());
    EXPECT_EQ(*bye, quit ? R"({"t":"bye","why":"quit"})" : R"({"t":"bye","why":"stdin closed"})");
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

// A "patch" of deck 0's record 7 from offset 0: the signal on both sides.
std::string stereo_patch(const testsupport::Mono& signal) {
    const std::uint64_t frames = signal.size();
    std::string line = R"({"t":"patch","deck":0,"tid":7,"off":0,"frames":)" + std::to_string(frames) +
                       R"(,"channels":2})" + "\n";
    std::string payload(frames * 2 * 4, '\0');
    for (std::uint64_t c = 0; c < 2; ++c) { std::memcpy(&payload[c * frames * 4], signal.data(), frames * 4); }
    return line + payload;
}

// A stereo record of `frames` frames: a 1 kHz sine at half scale on both sides.
std::string sine_patch(std::uint64_t frames) { return stereo_patch(testsupport::sine(frames, 1000.0, 48000.0, 0.5)); }

}  // namespace

// Files that give no record are refused with a line that says why, quickly: a path the system
// would cut at a NUL, bytes that are no audio, and a sparse 8 GiB WAV past the frame cap.
TEST(LiveMode, loads_that_give_no_record_say_why_at_once) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(one_desk());
    testsupport::TempDir dir;
    const std::string text = dir.write("notes.txt", "Set list for Friday:\n1. opener\n2. closer\n");
    // 16-bit stereo at 48 kHz whose data chunk claims every byte: 2^31 frames.
    std::string header("RIFF\xff\xff\xff\xff" "WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xbb\0\0\0\xee\x02\0\x04\0\x10\0"
                       "data\xff\xff\xff\xff", 44);
    const std::string wav = dir.write("long.wav", header);
    std::filesystem::resize_file(wav, std::uintmax_t{8} << 30);

    Live live(server, {});
    ASSERT_TRUE(live.wait_for(hello_prefix("Desk"), 20s)) << live.child().err();
    struct Case {
        const char* name;
        std::string path;  // as written inside the JSON string
        std::string error;  // the start of the error line
    };
    const Case cases[] = {
        {"a NUL in the path", text + "\\u0000.txt", R"({"t":"error","what":"load deck 0: the path holds a NUL character"})"},
        {"not audio", text, R"({"t":"error","what":"load deck 0: probe: not an audio file"})"},
        {"sparse 8 GiB", wav, R"({"t":"error","what":"load deck 0: too long: )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live.send(R"({"t":"load","deck":0,"id":3,"path":")" + c.path + "\"}\n");
        const auto line = live.wait_for(R"({"t":"error")", 5s);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->rfind(c.error, 0), 0u) << *line;
    }
    expect_clean_end(live);
}

TEST(LiveMode, a_patched_record_is_heard_on_the_device) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(one_desk());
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

namespace {

PulseServer::Options desk_and_phones() {
    PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, ""}, {"phones", "Phones", "float32le", 44100, 2, "usb"}};
    o.default_sink = "desk";
    return o;
}

// A figure of an event line, as a double.
double figure(const std::string& line, const std::string& key) {
    const auto at = line.find("\"" + key + "\":");
    return at == std::string::npos ? std::nan("") : std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

std::vector<Live::Seen> starting_with(const std::vector<Live::Seen>& lines, std::string_view prefix) {
    std::vector<Live::Seen> out;
    for (const auto& l : lines) {
        if (l.line.rfind(prefix, 0) == 0) { out.push_back(l); }
    }
    return out;
}

}  // namespace

TEST(LiveMode, a_lost_cue_device_says_cuelost_once_and_the_engine_plays_on) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(desk_and_phones());
    Live live(server, {"--device", "Desk"});
    ASSERT_TRUE(live.wait_for(hello_prefix("Desk"), 20s)) << live.child().err();

    live.send(R"({"t":"cueout","device":"phones","pair":0})" "\n");
    const auto up = live.wait_for(R"({"t":"cue)", 10s);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->rfind(R"({"t":"cueup","device":"Phones","rate":44100,"channels":2,"pair":0,"latency_ms":)", 0), 0u) << *up;
    EXPECT_NE(up->find(R"(,"road":"pulse"})"), std::string::npos) << *up;
    // The 64-frame block and the sink's own latency: a null sink renders as far ahead as its
    // streams allow, up to the 2 s its keep-alive stream asks for.
    EXPECT_GE(figure(*up, "latency_ms"), 64.0 / 44100.0 * 1000.0) << *up;
    EXPECT_LE(figure(*up, "latency_ms"), 64.0 / 44100.0 * 1000.0 + 2100.0) << *up;

    ASSERT_EQ(server.pactl({"unload-module", std::to_string(server.module_of("phones"))}).exit_code, 0);
    const auto t0 = std::chrono::steady_clock::now();
    const auto lost = live.wait_for(R"({"t":"cue)", 5s);
    ASSERT_TRUE(lost.has_value());
    EXPECT_LE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(*lost,
              R"({"t":"cuelost","device":"phones","why":"stream: The requested device is no longer available. For example, it has been unplugged."})");

    // The engine goes on: frames advance, "time" is answered, nothing more about the lost road,
    // and a new cue output opens.
    std::uint64_t frames[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        live.send("{\"t\":\"time\",\"id\":" + std::to_string(10 + i) + "}\n");
        std::optional<std::string> line;
        while ((line = live.event(5s))) {
            ASSERT_NE(line->rfind(R"({"t":"cue)", 0), 0u) << *line;
            ASSERT_NE(line->rfind(R"({"t":"error")", 0), 0u) << *line;
            if (line->rfind(R"({"t":"time")", 0) == 0) { break; }
        }
        ASSERT_TRUE(line.has_value());
        frames[i] = Live::number(*line, "frame");
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_GT(frames[1], frames[0] + 48000 / 10);
    live.send(R"({"t":"cueout","device":"Desk","pair":0})" "\n");
    const auto again = live.wait_for(R"({"t":"cue)", 10s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rfind(R"({"t":"cueup","device":"Desk","rate":48000,)", 0), 0u) << *again;
    expect_clean_end(live);
}

TEST(LiveMode, a_microphone_is_heard_measured_lost_and_stopped) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, ""}};
    o.default_sink = "desk";
    o.sine_source = true;
    o.sine_name = "Mic";
    PulseServer server(o);
    Live live(server, {});
    ASSERT_TRUE(live.wait_for(hello_prefix("Desk"), 20s)) << live.child().err();

    // Without the noise suppressor the sine passes at its level: 0.5 is -9.03 dB.
    live.send(R"({"t":"mic","on":true,"device":"Mic","ns":"off"})" "\n");
    const auto micup = live.wait_for(R"({"t":"mic)");
    ASSERT_TRUE(micup.has_value());
    EXPECT_EQ(*micup, R"({"t":"micup","device":"Mic","rate":48000,"channels":1})");
    // The sine source renders 2 s at a time: the figures are read over whole bursts.
    auto stats = starting_with(live.events_for(5000ms), R"({"t":"micstat")");
    ASSERT_GE(stats.size(), 3u);
    const std::string& plain = stats.back().line;
    EXPECT_NEAR(figure(plain, "raw_db"), -9.03, 0.02) << plain;
    EXPECT_NEAR(figure(plain, "out_db"), figure(plain, "raw_db"), 0.5) << plain;
    EXPECT_GT(figure(plain, "frames_in"), 0.0) << plain;
    EXPECT_GT(figure(plain, "ref_frames"), 0.0) << "the played output is the echo reference: " << plain;
    // Every processed sample reaches the host in mic blocks, within the second between figures.
    for (std::size_t k = 1; k < stats.size(); ++k) {
        SCOPED_TRACE(stats[k].line);
        const double out_before = figure(stats[k - 1].line, "frames_out");
        const double dropped = figure(stats[k].line, "mic_dropped");
        EXPECT_LE(static_cast<double>(stats[k].mic_frames), figure(stats[k].line, "frames_out"));
        EXPECT_GE(static_cast<double>(stats[k].mic_frames), out_before - dropped);
    }
    const auto voice = live.take_mic();
    ASSERT_GT(voice.size(), 96000u);
    EXPECT_NEAR(testsupport::frequency(voice, 48000.0, voice.size() - 48000), 440.0, 1.0);
    EXPECT_NEAR(testsupport::amplitude(voice, voice.size() - 48000), 0.5, 0.05);

    // At the default level the suppressor takes the steady tone for noise.
    live.send(R"({"t":"mic","on":true,"device":"Mic"})" "\n");
    ASSERT_TRUE(live.wait_for(R"({"t":"micup","device":"Mic")"));
    stats = starting_with(live.events_for(4000ms), R"({"t":"micstat")");
    ASSERT_FALSE(stats.empty());
    const std::string& suppressed = stats.back().line;
    EXPECT_NEAR(figure(suppressed, "raw_db"), -9.03, 0.02) << suppressed;
    EXPECT_LE(figure(suppressed, "out_db"), figure(suppressed, "raw_db") - 10.0) << suppressed;

    // The microphone goes away: one error line, and the engine goes on.
    ASSERT_EQ(server.pactl({"unload-module", std::to_string(server.module_of("mic"))}).exit_code, 0);
    const auto after_loss = live.events_for(2500ms);
    const auto errors = starting_with(after_loss, R"({"t":"error")");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line,
              R"({"t":"error","what":"mic stream: The requested device is no longer available. For example, it has been unplugged."})");
    live.send("{\"t\":\"time\",\"id\":9}\n");
    const auto time = live.wait_for(R"({"t":"time")");
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->rfind(R"({"t":"time","id":9,)", 0), 0u);

    // Turned off, the microphone's figures stop.
    live.send(R"({"t":"mic","on":false})" "\n");
    (void)live.events_for(300ms);
    EXPECT_TRUE(starting_with(live.events_for(2500ms), R"({"t":"micstat")").empty());
    expect_clean_end(live);
}

// The engine plays into a sink whose monitor is the microphone: the canceller takes the played
// mains out of what the microphone hears. A shared machine's null sink runs unevenly (the
// reference and the echo drift apart for moments), so this asks for clear cancelling only; the
// canceller's full depth is shown in-process, on an exact room.
TEST(LiveMode, the_echo_of_what_the_engine_plays_is_cancelled) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(one_desk());
    ASSERT_GE(server.add_echo_source("echo", "desk", "Echo Mic"), 0);
    Live live(server, {}, {{"AURALITH_BLOCK", "1024"}});  // fewer underruns on the null sink
    ASSERT_TRUE(live.wait_for(hello_prefix("Desk"), 20s)) << live.child().err();
    constexpr std::uint64_t frames = 48000 * 20;
    live.send(R"({"t":"alloc","deck":0,"id":7,"frames":960000,"rate":48000})" "\n");
    ASSERT_TRUE(live.wait_for(R"({"t":"loaded","deck":0,"id":7,)"));
    live.send(R"({"t":"param","node":"strip0","name":"fader","op":"value","value":1})" "\n");
    live.send(stereo_patch(testsupport::speechlike_noise(frames, 48000.0, 99, 0.4)));
    live.send(R"({"t":"mic","on":true,"device":"echo mic","ns":"off"})" "\n");
    const auto micup = live.wait_for(R"({"t":"mic)");
    ASSERT_TRUE(micup.has_value());
    EXPECT_EQ(*micup, R"({"t":"micup","device":"Echo Mic","rate":48000,"channels":2})");
    live.send(R"({"t":"transport","deck":0,"pos":0,"rate":1,"playing":true,"immediate":true})" "\n");

    const auto stats = starting_with(live.events_for(10s), R"({"t":"micstat")");
    ASSERT_GE(stats.size(), 6u);
    std::string seen;
    double drop_db = 0.0;
    for (std::size_t k = stats.size() - 3; k < stats.size(); ++k) {
        seen += stats[k].line + "\n";
        drop_db += (figure(stats[k].line, "raw_db") - figure(stats[k].line, "out_db")) / 3.0;
    }
    EXPECT_GT(figure(stats.back().line, "raw_db"), -30.0) << "the microphone hears the deck\n" << seen;
    // The drop is the cancellation; the canceller's own "erle" is an instant reading that reads 0
    // in seconds it takes for no steady echo (some runs, all of them), so it is not judged.
    EXPECT_GE(drop_db, 6.0) << "without the canceller the two levels are within 1 dB\n" << seen;
    expect_clean_end(live);
}

namespace {

// Reads event lines until one starts with prefix, keeping the error lines met on the way; none
// after the time-out.
std::optional<std::string> wait_keeping_errors(Live& live, std::string_view prefix, std::chrono::milliseconds timeout,
                                               std::vector<std::string>& errors) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        auto line = live.event(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms);
        if (!line) { return std::nullopt; }
        if (line->rfind(prefix, 0) == 0) { return line; }
        if (line->rfind(R"({"t":"error")", 0) == 0) { errors.push_back(*line); }
    }
    return std::nullopt;
}


}  // namespace

// The sound server dies under the engine: the device is lost and nothing renders any more, so
// nothing frees the memory that patch samples wait in. A minute of stereo patch (23 MB, past
// what may wait) must not stop the control side: the patch is refused with the reason, "time"
// is answered within 5 s and "quit" ends the engine with bye and status 0.
TEST(LiveMode, a_long_patch_after_the_device_is_lost_holds_up_no_command) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer server(one_desk());
    Live live(server, {});
    ASSERT_TRUE(live.wait_for(hello_prefix("Desk"), 20s)) << live.child().err();
    live.send(R"({"t":"alloc","deck":0,"id":7,"frames":2880000,"rate":48000})" "\n");
    ASSERT_TRUE(live.wait_for(R"({"t":"loaded")"));
    // The device plays before it goes.
    bool playing = false;
    for (int k = 0; k < 100 && !playing; ++k) {
        live.send("{\"t\":\"time\"}\n");
        const auto time = live.wait_for(R"({"t":"time")");
        ASSERT_TRUE(time.has_value());
        playing = Live::number(*time, "frame") > 0;
        if (!playing) { std::this_thread::sleep_for(100ms); }
    }
    ASSERT_TRUE(playing);

    server.kill();
    const auto lost = live.wait_for(R"({"t":"error")", 20s);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(*lost,
              R"({"t":"error","what":"stream: The requested device is no longer available. For example, it has been unplugged."})");

    // The payload goes in few turns, so that the figure is the engine's, not the pipe's.
    live.child().widen_stdin(std::size_t{1} << 20);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(live.child().write_within(sine_patch(2880000) + "{\"t\":\"time\",\"id\":3}\n", 5s))
        << "the engine stopped reading its input";
    std::vector<std::string> errors;
    const auto time = wait_keeping_errors(live, R"({"t":"time")", 5s, errors);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(time.has_value()) << "no answer within 5 s";
    EXPECT_EQ(time->rfind(R"({"t":"time","id":3,)", 0), 0u) << *time;
    EXPECT_LE(took, 5s);
    std::cout << "time answered " << std::chrono::duration<double>(took).count() << " s after the patch\n";
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], R"({"t":"error","what":"patch of 2880000 frames refused: nothing renders (the output stopped) and 16 MiB of patch samples already wait for it"})");
    expect_clean_end(live, true);
}

// A sound server that does not answer (stopped) holds up no command: "mic" goes on a thread of
// its own, "time" is answered within 2 s, and the microphone is said as not opened in 4 s. Once
// the server runs again the engine answers at once and a microphone opens.
TEST(LiveMode, a_microphone_on_a_server_that_does_not_answer_holds_up_no_command) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer::Options o = one_desk();
    o.sine_source = true;
    o.sine_name = "Mic";
    PulseServer server(o);
    Live live(server, {});
    ASSERT_TRUE(live.wait_for(hello_prefix("Desk"), 20s)) << live.child().err();

    server.pause();
    const auto asked = std::chrono::steady_clock::now();
    live.send(R"({"t":"mic","on":true,"device":"Mic"})" "\n" R"({"t":"time","id":4})" "\n");
    std::vector<std::string> errors;
    const auto time = wait_keeping_errors(live, R"({"t":"time")", 2s, errors);
    ASSERT_TRUE(time.has_value()) << "no answer within 2 s";
    EXPECT_EQ(time->rfind(R"({"t":"time","id":4,)", 0), 0u) << *time;
    EXPECT_TRUE(errors.empty());
    const auto refused = live.wait_for(R"({"t":"error")", 6s);
    const auto took = std::chrono::steady_clock::now() - asked;
    server.resume();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, R"({"t":"error","what":"mic: the device did not open in 4 s"})");
    EXPECT_GE(took, 4s);

    live.send(R"({"t":"time","id":5})" "\n");
    const auto again = live.wait_for(R"({"t":"time")", 2s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rfind(R"({"t":"time","id":5,)", 0), 0u) << *again;
    live.send(R"({"t":"mic","on":true,"device":"Mic"})" "\n");
    errors.clear();
    const auto micup = wait_keeping_errors(live, R"({"t":"micup")", 15s, errors);
    ASSERT_TRUE(micup.has_value()) << (errors.empty() ? "" : errors.front());
    EXPECT_EQ(*micup, R"({"t":"micup","device":"Mic","rate":48000,"channels":1})");
    expect_clean_end(live, true);
}
