// tapewin end to end: the program through its real command line, standard input and output,
// with our test window on a private Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "channel/channel.h"
#include "platform/clock/clock.h"
#include "media_file.h"
#include "testsupport/measures.h"
#include "testsupport/signals.h"
#include "testsupport/lines.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb.h"

namespace {

using namespace std::chrono_literals;
using castwin::channel::frameBytes;
using castwin::channel::u32le;
using testsupport::Child;

constexpr const char* usageLine =
    R"j({"t":"error","message":"usage: tapewin --window <id> --out <file.mp4> --width W --height H"})j";
constexpr const char* noPictureLine = R"j({"t":"stopped","frames":0,"seconds":0,"bytes":0,"error":"no picture was recorded"})j";

// Under the sanitizers libx265 falls far below real time, so the tests that count pictures per
// second skip themselves there; the sanitizers still run every other test.
constexpr bool realTimeBuild = testsupport::real_time_build;

std::string tapewinPath() { return testsupport::built("bin/tapewin"); }

std::vector<std::string> argvOf(std::vector<std::string> args) {
    args.insert(args.begin(), tapewinPath());
    return args;
}

TEST(TapewinCommandLine, usageErrorsAreOneLineWithoutHello) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--window", "7"},
        {"--window", "7", "--out", "f.mp4", "--width", "640", "--height"},
        {"--window", "4294967296", "--out", "f.mp4", "--width", "640", "--height", "360"},
        {"--window", "7", "--out", "f.mp4", "--width", "1e3", "--height", "360"},
        {"--window", "7", "--out", "f.mp4", "--width", " 640", "--height", "360"},
        {"--window", "7", "--out", "f.mp4", "--width", "640", "--height", "360", "--fps", "0"},
        {"--window", "7", "--out", "f.mp4", "--width", "640", "--height", "360", "--rate", "-48000"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        const auto r = testsupport::run_process(argvOf(args), {}, 20s);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_TRUE(testsupport::lines_equal(r.out, {usageLine}));
    }
}

// Accepted command lines get as far as the display; without one they end with exit 3.
TEST(TapewinCommandLine, acceptedLinesSayHelloThenNeedTheDisplay) {
    const std::vector<std::vector<std::string>> cases = {
        {"--window", "7", "--out", "f.mp4", "--width", "1", "--height", "-4"},
        {"--window", "0", "--out", "f.mp4", "--width", "1281", "--height", "721", "--fps", "29.97", "--rate", "x"},
        {"--window", "7", "--out", "--width", "--width", "640", "--height", "360"},  // "--width" is the file's name
        {"stray", "--window", "+7", "--out", "f.mp4", "--width", "-0", "--height", "360", "--crop", "10, 20, 30, 40"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        const auto r = testsupport::run_process(argvOf(args), {}, 20s, {{"DISPLAY", ":65000"}});
        EXPECT_EQ(r.exit_code, 3) << r.err;
        const auto lines = testsupport::split_lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_TRUE(lines[0].starts_with(R"j({"t":"hello","host_ns":)j")) << lines[0];
        EXPECT_EQ(lines[1], R"j({"t":"error","message":"the Mac's Screen Recording permission is not given to this app","permission":true})j");
    }
}

class Tapewin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb_.ok()) GTEST_SKIP() << "no Xvfb";
    }
    std::uint32_t window(int w, int h, const char* mode = "bar") {
        win_ = std::make_unique<Child>(
            std::vector<std::string>{testsupport::built("bin/test_window"), mode, std::to_string(w), std::to_string(h), "3060c0"},
            xvfb_.env());
        const auto line = win_->read_line(5s);
        EXPECT_TRUE(line) << win_->err();
        return line ? static_cast<std::uint32_t>(std::stoul(*line)) : 0;
    }
    std::unique_ptr<Child> tapewin(std::uint32_t id, int w, int h, std::vector<std::string> before = {}) {
        auto argv = argvOf({"--window", std::to_string(id), "--out", out_, "--width", std::to_string(w), "--height",
                            std::to_string(h), "--fps", "30"});
        argv.insert(argv.begin(), before.begin(), before.end());
        return std::make_unique<Child>(argv, xvfb_.env());
    }
    // hello, the window event and opened.
    void started(Child& c, bool opened = true) {
        const auto hello = c.read_line(10s);
        ASSERT_TRUE(hello) << c.err();
        EXPECT_TRUE(hello->starts_with(R"j({"t":"hello")j")) << *hello;
        const auto w = c.read_line(10s);
        ASSERT_TRUE(w) << c.err();
        EXPECT_EQ(*w, R"j({"t":"window","frame":[0,0,320,240],"onScreen":true,"layer":0})j");
        if (!opened) return;
        const auto o = c.read_line(10s);
        ASSERT_TRUE(o) << c.err();
        EXPECT_EQ(*o, R"j({"t":"opened","width":640,"height":360,"codec":"hevc","fps":30})j");
    }
    // A Clock frame, then a 440 Hz sine in Sound frames of 20 ms at their own pace for `seconds`.
    static void feed(Child& c, double seconds) {
        const double host = static_cast<double>(platform::clock::monotonic_ns());
        ASSERT_TRUE(c.write(frameBytes(1, castwin::channel::f64le(50.0) + castwin::channel::f64le(host))));
        const auto start = std::chrono::steady_clock::now();
        const std::size_t chunk = 960;
        const auto tone = testsupport::sine(static_cast<std::size_t>(seconds * 48000) + chunk, 440, 48000, 0.3);
        std::vector<float> samples(2 * chunk);
        for (std::size_t at = 0; at + chunk <= static_cast<std::size_t>(seconds * 48000); at += chunk) {
            for (std::size_t i = 0; i < chunk; ++i) samples[2 * i] = samples[2 * i + 1] = tone[at + i];
            if (!c.write(frameBytes(2, castwin::channel::soundPayload(50.0 + static_cast<double>(at) / 48000, samples)))) return;
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<std::int64_t>((at + chunk) * 1e6 / 48000)));
        }
    }

    testsupport::Xvfb xvfb_;
    testsupport::TempDir dir_;
    std::string out_ = (dir_.path() / "rec.mp4").string();
    std::unique_ptr<Child> win_;
};

TEST_F(Tapewin, startUpExits) {
    {
        SCOPED_TRACE("window 0 is not found");
        auto c = tapewin(0, 640, 360);
        const auto r = c->wait(20s, true);
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_NE(r.out.find(R"j({"t":"error","message":"the booth's window was not found (0)","permission":false})j" "\n"),
                  std::string::npos)
            << r.out;
    }
    {
        SCOPED_TRACE("no encoder takes 40000x40000");
        auto c = tapewin(window(320, 240), 40000, 40000);
        started(*c, false);
        const auto r = c->wait(30s, true);
        EXPECT_EQ(r.exit_code, 5) << r.err;
        EXPECT_TRUE(testsupport::lines_equal(
            r.out, {R"j({"t":"error","message":"no hardware encoder takes 40000x40000","permission":false})j"}));
    }
}

TEST_F(Tapewin, stopBeforeAnyPictureLeavesNoFile) {
    auto c = tapewin(window(320, 240), 640, 360);
    ASSERT_TRUE(c->write(frameBytes(8, "")));  // an empty Ping is id 0
    ASSERT_TRUE(c->write(frameBytes(8, u32le(77))));
    // The reader answers at once, so the answers may come before or after "window".
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) {
        const auto line = c->read_line(10s);
        ASSERT_TRUE(line) << c->err();
        lines.push_back(*line);
    }
    std::vector<std::string> times;
    for (const auto& line : lines)
        if (line.starts_with(R"j({"t":"time",)j")) times.push_back(line);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(R"j({"t":"hello",)j")) << lines[0];
    EXPECT_TRUE(times[0].starts_with(R"j({"t":"time","id":0,"host_ns":)j")) << times[0];
    EXPECT_TRUE(times[1].starts_with(R"j({"t":"time","id":77,"host_ns":)j")) << times[1];
    ASSERT_TRUE(c->write(frameBytes(3, "") + frameBytes(3, "") + frameBytes(8, u32le(1))));
    const auto r = c->wait(20s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string(noPictureLine) + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("stopped"), r.out.rfind("stopped")) << "stopped once: " << r.out;
    EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(Tapewin, everyRouteToStopEndsWithExitZero) {
    struct Case { const char* name; int route; };
    const Case cases[] = {{"end of input", 0}, {"oversized header", 1}, {"SIGTERM", 2}};
    const std::uint32_t id = window(320, 240);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = tapewin(id, 640, 360);
        started(*c);
        if (k.route == 0) {
            c->close_stdin();
        } else if (k.route == 1) {
            ASSERT_TRUE(c->write(std::string(1, '\x08') + u32le(16777217)));
        } else {
            c->signal(SIGTERM);
        }
        const auto r = c->wait(20s, true);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(testsupport::lines_equal(r.out, {noPictureLine})) << r.out;
    }
}

TEST_F(Tapewin, directoryAtOutSurvivesAndStatusShowsAFileAlreadyThere) {
    {
        SCOPED_TRACE("a regular file at --out");
        std::ofstream(out_) << std::string(1234, 'x');
        auto c = tapewin(window(320, 240), 640, 360);
        started(*c);
        auto status = c->read_line(5s);
        while (status && status->starts_with(R"j({"t":"gap",)j")) status = c->read_line(5s);
        ASSERT_TRUE(status) << c->err();
        EXPECT_TRUE(status->starts_with(R"j({"t":"status","complete":)j")) << *status;
        EXPECT_NE(status->find(R"j("bytes":1234,)j"), std::string::npos) << *status;
        c->close_stdin();
        const auto r = c->wait(20s, true);
        EXPECT_EQ(r.exit_code, 0);
        std::filesystem::remove(out_);
    }
    {
        SCOPED_TRACE("a directory at --out");
        std::filesystem::create_directory(out_);
        std::ofstream(out_ + "/keep") << "kept";
        auto c = tapewin(window(320, 240), 640, 360);
        const double host = static_cast<double>(platform::clock::monotonic_ns());
        ASSERT_TRUE(c->write(frameBytes(1, castwin::channel::f64le(50.0) + castwin::channel::f64le(host))));
        started(*c);
        // Pictures are encoded and find no file: each says so, and the stop says no picture was
        // recorded.
        auto line = c->read_line(10s);
        while (line && !line->starts_with(R"j({"t":"error",)j")) line = c->read_line(10s);
        ASSERT_TRUE(line) << c->err();
        EXPECT_EQ(*line, R"j({"t":"error","message":"could not open )j" + out_ + R"j(","permission":false})j");
        c->close_stdin();
        const auto r = c->wait(20s, true);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(testsupport::split_lines(r.out).back().starts_with(R"j({"t":"stopped","frames":0,"seconds":0,"bytes":0,"error":"no picture was recorded"})j"))
            << r.out;
        EXPECT_TRUE(std::filesystem::is_directory(out_));
        EXPECT_TRUE(std::filesystem::exists(out_ + "/keep"));
    }
}

// What ffprobe says about one stream entry ("v:0" or "a:0") and key.
std::string probeEntry(const std::string& file, const std::string& stream, const std::string& key) {
    const auto r = testsupport::run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                             "stream=" + key, "-of", "default=nw=1:nk=1", file});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

int boxes(const std::string& file, const std::string& type) {
    const std::string bytes = testsupport::TempDir::read(file);
    int n = 0;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const auto size = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
        if (bytes.compare(at + 4, 4, type) == 0) ++n;
        if (size < 8) break;
        at += size;
    }
    return n;
}

// Decodes the whole file. The pictures keep the demuxer's time base: the capture may deliver two
// pictures within one 1/fps slot, which ffmpeg's default frame-rate time base would merge.
std::string decodeErrors(const std::string& file) {
    const auto r =
        testsupport::run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-enc_time_base", "-1", "-f", "null", "-"});
    return r.out + r.err;
}

TEST_F(Tapewin, recordsAWindowAndItsSound) {
    if (!realTimeBuild) GTEST_SKIP() << "needs real-time encoding";
    auto c = tapewin(window(320, 240), 641, 361);
    started(*c);
    feed(*c, 6.0);
    ASSERT_TRUE(c->write(frameBytes(3, "")));
    const auto r = c->wait(30s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = testsupport::split_lines(r.out);
    ASSERT_FALSE(lines.empty());
    int statuses = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // A busy machine may hold a grab back long enough for a "gap".
        if (lines[i].starts_with(R"j({"t":"gap",)j")) continue;
        EXPECT_TRUE(lines[i].starts_with(R"j({"t":"status",)j")) << lines[i];
        ++statuses;
    }
    EXPECT_GE(statuses, 5);
    EXPECT_LE(statuses, 7);
    const std::string& stopped = lines.back();
    ASSERT_TRUE(stopped.starts_with(R"j({"t":"stopped","frames":)j")) << stopped;
    EXPECT_TRUE(stopped.ends_with(R"j(,"error":null})j")) << stopped;

    const auto p = pubwire::testing::probe(out_);
    ASSERT_EQ(p.error, "");
    const auto number = [&](const std::string& key) {
        const auto at = stopped.find("\"" + key + "\":");
        return at == std::string::npos ? -1 : std::stoll(stopped.substr(at + key.size() + 3));
    };
    EXPECT_EQ(number("frames"), p.video_packets);
    EXPECT_EQ(number("bytes"), static_cast<long long>(std::filesystem::file_size(out_)));
    EXPECT_GE(p.video_packets, 90);
    EXPECT_EQ(p.video_codec, "hevc");
    EXPECT_EQ(probeEntry(out_, "v:0", "codec_tag_string"), "hvc1");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
    EXPECT_EQ(probeEntry(out_, "v:0", "time_base"), "1/90000");
    EXPECT_EQ(probeEntry(out_, "v:0", "has_b_frames"), "0");
    double lastKey = -1;
    for (std::size_t i = 0; i < p.video_key.size(); ++i) {
        if (!p.video_key[i]) continue;
        if (lastKey >= 0) {
            EXPECT_LE(p.video_dts_s[i] - lastKey, 2.0 + 1e-6);
        }
        lastKey = p.video_dts_s[i];
    }
    EXPECT_EQ(p.audio_codec, "aac");
    EXPECT_EQ(p.audio_rate, 48000);
    EXPECT_EQ(p.audio_channels, 2);
    const int moofs = boxes(out_, "moof");
    EXPECT_GE(moofs, 5);
    EXPECT_LE(moofs, 7);
    EXPECT_EQ(boxes(out_, "moov"), 1);
    EXPECT_EQ(decodeErrors(out_), "");
}

TEST_F(Tapewin, aKilledRecordingPlaysToItsLastFragment) {
    if (!realTimeBuild) GTEST_SKIP() << "needs real-time encoding";
    auto c = tapewin(window(320, 240), 640, 360);
    started(*c);
    feed(*c, 3.5);
    c->signal(SIGKILL);
    c->wait(10s, true);
    const auto p = pubwire::testing::probe(out_);
    ASSERT_FALSE(p.video_dts_s.empty()) << p.error;
    EXPECT_GE(p.video_dts_s.back() + 1.0 / 30, 2.0);
}

TEST_F(Tapewin, aFailingWriterEndsWithItsErrorAndAPlayableFile) {
    // The file may grow to 60000 bytes; SIGXFSZ stays ignored through exec, so writes fail instead.
    auto c = tapewin(window(320, 240), 640, 360, {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=60000 \"$@\"", "sh"});
    started(*c);
    feed(*c, 4.0);
    ASSERT_TRUE(c->write(frameBytes(3, "")));
    const auto r = c->wait(30s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto at = r.out.find(R"j({"t":"stopped","frames":)j");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string stopped = r.out.substr(at);
    EXPECT_NE(stopped.find(R"j("seconds":0,)j"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find(R"j("error":"File too large"})j"), std::string::npos) << stopped;
    const auto p = pubwire::testing::probe(out_);
    EXPECT_GE(p.video_packets, 5) << p.error;
}

TEST_F(Tapewin, aClosedWindowEndsTheRecordingWithAFile) {
    auto c = tapewin(window(320, 240), 640, 360);
    started(*c);
    feed(*c, 2.0);
    win_.reset();
    const auto r = c->wait(30s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(R"j({"t":"error","message":"the capture stopped: )j"), std::string::npos) << r.out;
    const auto at = r.out.find(R"j({"t":"stopped","frames":)j");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"j("error":null})j", at), std::string::npos) << r.out;
    EXPECT_EQ(decodeErrors(out_), "");
}

std::uint32_t be32(const std::string& b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// The sum of the sample durations of one track over every fragment of the file (the last
// sample's own duration included, which decoders do not apply).
std::int64_t fragmentDurations(const std::string& file, std::uint32_t track) {
    const std::string b = testsupport::TempDir::read(file);
    std::int64_t sum = 0;
    for (std::size_t moof = 0; moof + 8 <= b.size() && be32(b, moof) >= 8; moof += be32(b, moof)) {
        if (b.compare(moof + 4, 4, "moof") != 0) continue;
        for (std::size_t traf = moof + 8; traf + 8 <= moof + be32(b, moof) && be32(b, traf) >= 8; traf += be32(b, traf)) {
            if (b.compare(traf + 4, 4, "traf") != 0) continue;
            std::uint32_t fallback = 0;
            bool ours = false;
            for (std::size_t box = traf + 8; box + 8 <= traf + be32(b, traf) && be32(b, box) >= 8; box += be32(b, box)) {
                const std::uint32_t flags = be32(b, box + 8) & 0xFFFFFF;
                if (b.compare(box + 4, 4, "tfhd") == 0) {
                    ours = be32(b, box + 12) == track;
                    std::size_t at = box + 16 + (flags & 0x01 ? 8 : 0) + (flags & 0x02 ? 4 : 0);
                    if (flags & 0x08) fallback = be32(b, at);
                } else if (ours && b.compare(box + 4, 4, "trun") == 0) {
                    const std::uint32_t n = be32(b, box + 12);
                    std::size_t at = box + 16 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0);
                    const std::size_t step = 4 * (((flags & 0x100) != 0) + ((flags & 0x200) != 0) + ((flags & 0x400) != 0) + ((flags & 0x800) != 0));
                    for (std::uint32_t i = 0; i < n; ++i, at += step) sum += (flags & 0x100) ? be32(b, at) : fallback;
                }
            }
        }
    }
    return sum;
}

// The sound track decoded to mono 48 kHz floats from media time 0 on (the encoder's priming,
// which the edit list places before 0, left out). With onTime, each packet's sound is placed at
// its own time, a hole between packets kept as silence.
std::vector<float> decodedSound(const std::string& file, bool onTime = false) {
    const auto r = testsupport::run_process({"/usr/bin/ffmpeg", "-v", "error", "-copyts", "-i", file, "-map", "0:a:0", "-af",
                                             onTime ? "aresample=async=1:first_pts=0,atrim=start=0" : "atrim=start=0", "-ac", "1",
                                             "-f", "f32le", "-"});
    std::vector<float> out(r.out.size() / sizeof(float));
    std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
    return out;
}

// A still window gives one complete frame and then idle frames at the frame pace; the file holds
// that one picture and the host's sound up to the end of its last chunk, the part short of a
// block and the encoder's held-back block included.
TEST_F(Tapewin, aStillWindowIdlesAndTheSoundEndsWhereTheHostsEnded) {
    auto c = tapewin(window(320, 240, "still"), 640, 360);
    // The Clock frame goes first, so the window's one complete frame is timed.
    const double host = static_cast<double>(platform::clock::monotonic_ns());
    ASSERT_TRUE(c->write(frameBytes(1, castwin::channel::f64le(50.0) + castwin::channel::f64le(host))));
    started(*c);
    // From half a second before "opened" on the sound clock: 1.5 s of silence, then a tone for
    // 1.6 s, in chunks of 20 ms at the host's pace.
    const auto origin = std::chrono::steady_clock::now() - 500ms;
    const double ctx0 = 50.0 + (static_cast<double>(platform::clock::monotonic_ns()) - host) / 1e9 - 0.5;
    const std::size_t chunk = 960;
    const auto tone = testsupport::sine(3 * 48000, 440, 48000, 0.3);
    std::vector<float> samples(2 * chunk);
    const std::size_t end = static_cast<std::size_t>(3.1 * 48000);
    for (std::size_t at = 0; at < end; at += chunk) {
        for (std::size_t i = 0; i < chunk; ++i) {
            const std::size_t k = at + i;
            samples[2 * i] = samples[2 * i + 1] = k >= 72000 ? tone[k - 72000] : 0.0f;
        }
        ASSERT_TRUE(c->write(frameBytes(2, castwin::channel::soundPayload(ctx0 + static_cast<double>(at) / 48000, samples))));
        std::this_thread::sleep_until(origin + std::chrono::microseconds(static_cast<std::int64_t>((at + chunk) * 1e6 / 48000)));
    }
    ASSERT_TRUE(c->write(frameBytes(3, "")));
    const auto r = c->wait(30s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = testsupport::split_lines(r.out);
    std::vector<std::string> statuses;
    for (const auto& line : lines)
        if (line.starts_with(R"j({"t":"status",)j")) statuses.push_back(line);
    ASSERT_GE(statuses.size(), 1u) << r.out;
    const std::string& last = statuses.back();
    const double complete = testsupport::number_field(last, "complete").value_or(-1);
    const double idle = testsupport::number_field(last, "idle").value_or(-1);
    const auto seconds = static_cast<double>(statuses.size());  // the statuses come once a second
    EXPECT_GE(complete, 1) << last;
    EXPECT_LE(complete, 3) << "a still window changes only when it is first drawn: " << last;
    if (realTimeBuild) {
        EXPECT_GE(complete + idle, 20 * seconds) << "frames keep the pace of 30 a second: " << last;
    }
    EXPECT_LE(complete + idle, 31 * (seconds + 1)) << last;
    ASSERT_FALSE(lines.empty());
    const std::string& stopped = lines.back();
    ASSERT_TRUE(stopped.starts_with(R"j({"t":"stopped",)j")) << stopped;
    EXPECT_TRUE(stopped.ends_with(R"j("error":null})j")) << stopped;
    const auto frames = testsupport::number_field(stopped, "frames");
    EXPECT_GE(frames.value_or(0), 1) << stopped;
    EXPECT_EQ(frames, testsupport::number_field(stopped, "complete")) << "idle frames are not encoded";
    const auto p = pubwire::testing::probe(out_);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.video_packets, frames.value_or(-1));

    // The file's sound starts at the first picture, well before the tone; it ends where the
    // host's last chunk ended, 1.6 s after the tone began.
    const auto sound = decodedSound(out_);
    std::size_t onset = 0;
    while (onset < sound.size() && std::fabs(sound[onset]) < 0.1f) ++onset;
    ASSERT_LT(onset, sound.size()) << "no tone in " << sound.size() << " samples";
    EXPECT_GT(onset, 0u) << "the silence before the tone is there";
    // A decoder gives whole AAC packets; the file's own sample durations (less the priming) end
    // the sound where the host's last chunk ended.
    const double hosts = static_cast<double>(end - 72000) / 48000;
    const double decoded = static_cast<double>(sound.size() - onset) / 48000;
    EXPECT_GE(decoded, hosts - 0.002) << "sound lost at the end: " << sound.size() << " samples, onset " << onset;
    const std::int64_t inFile = fragmentDurations(out_, 2) - 1024;
    EXPECT_NEAR(static_cast<double>(inFile - static_cast<std::int64_t>(onset)) / 48000, hosts, 0.002)
        << inFile << " frames in the file, onset " << onset;
    EXPECT_EQ(decodeErrors(out_), "");
}

// Sends the host's sound from `from` on the sound clock of `clock` (ctx at host), sample by
// sample from `track`, in 20 ms chunks at the host's pace, for `seconds`.
void sendTrack(Child& c, double from, const testsupport::EventTrack& track, double seconds) {
    const auto origin = std::chrono::steady_clock::now();
    const std::int64_t chunk = 960;
    std::vector<float> samples(2 * chunk);
    for (std::int64_t at = 0; at < static_cast<std::int64_t>(seconds * 48000); at += chunk) {
        for (std::int64_t i = 0; i < chunk; ++i) samples[static_cast<std::size_t>(2 * i)] = samples[static_cast<std::size_t>(2 * i + 1)] = track.at(at + i);
        ASSERT_TRUE(c.write(frameBytes(2, castwin::channel::soundPayload(from + static_cast<double>(at) / 48000, samples))));
        std::this_thread::sleep_until(origin + std::chrono::microseconds((at + chunk) * 1000000 / 48000));
    }
}

// A second of samples far beyond full scale: the encoder takes it (brought to full scale), and
// every later sound lands where it was sent.
TEST_F(Tapewin, aSecondFarBeyondFullScaleMovesNoLaterSound) {
    auto c = tapewin(window(320, 240, "still"), 640, 360);
    const double host = static_cast<double>(platform::clock::monotonic_ns());
    ASSERT_TRUE(c->write(frameBytes(1, castwin::channel::f64le(50.0) + castwin::channel::f64le(host))));
    started(*c);
    const testsupport::EventTrack track{48000, {0.3, 0.7, 2.3, 2.65, 3.1, 3.4}, 1.0, 2.0, 1e20f};
    sendTrack(*c, 50.0 + (static_cast<double>(platform::clock::monotonic_ns()) - host) / 1e9, track, 3.7);
    ASSERT_TRUE(c->write(frameBytes(3, "")));
    const auto r = c->wait(30s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(testsupport::split_lines(r.out).back().ends_with(R"j("error":null})j")) << r.out;
    const auto sound = decodedSound(out_, true);
    const auto events = track.events_s();
    const auto placed = testsupport::place_events(sound, 48000, events);
    EXPECT_EQ(placed.found, events.size()) << "every click and the loud second, nothing else";
    for (std::size_t e = 0; e < placed.misplaced_s.size(); ++e) {
        EXPECT_LE(placed.misplaced_s[e], 0.025) << "event at " << events[e + 1] << " s";
    }
}

// No picture is stamped before it was captured, however late a busy machine captured it (a
// stamp taken before the grab put a picture up to 0.85 s ahead of its pixels): the first picture
// that shows a flash is stamped no earlier than one frame before the flash was asked for, and
// (on a quiet machine) no later than a frame after it was drawn. The file's media time is tied to
// the host's clock by a click in the sound.
TEST_F(Tapewin, picturesAreStampedWhenTheyWereCaptured) {
    auto c = tapewin(window(320, 240, "flash"), 640, 360);
    const testsupport::StallWatch stalls;
    const double host = static_cast<double>(platform::clock::monotonic_ns());
    ASSERT_TRUE(c->write(frameBytes(1, castwin::channel::f64le(50.0) + castwin::channel::f64le(host))));
    started(*c);
    const double from = 50.0 + (static_cast<double>(platform::clock::monotonic_ns()) - host) / 1e9;
    const testsupport::EventTrack track{48000, {0.3}};
    std::thread sound([&] { sendTrack(*c, from, track, 3.6); });
    struct Flash { double drawnNs, askedNs; };
    std::vector<Flash> flashes;
    for (int n = 0; n < 3; ++n) {
        const auto line = win_->read_line(3s);
        ASSERT_TRUE(line && line->starts_with("flash ")) << (line ? *line : "nothing");
        std::istringstream words(line->substr(6));
        Flash f{};
        words >> f.drawnNs >> f.askedNs;
        flashes.push_back(f);
    }
    sound.join();
    ASSERT_TRUE(c->write(frameBytes(3, "")));
    EXPECT_EQ(c->wait(30s, true).exit_code, 0);

    // Media time 0 of the file on the sound clock: where the click was sent, less where it is.
    const auto clickAt = testsupport::onsets(decodedSound(out_, true), 0.3f, 2400);
    ASSERT_EQ(clickAt.size(), 1u);
    const double ctxStart = from + track.clicks_s[0] - static_cast<double>(clickAt[0]) / 48000;
    const auto hostOf = [&](double mediaS) { return (ctxStart + mediaS - 50.0) * 1e9 + host; };
    const auto pts = pubwire::testing::probe_list({"-select_streams", "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0", out_});
    const auto means = pubwire::testing::picture_means(out_);
    ASSERT_EQ(pts.size(), means.size());
    const double frameNs = 1e9 / 30;
    const double clickNs = 3e6;  // the click's onset after the encoder, at most this early or late
    int checked = 0;
    double latestMs = -1e9;
    for (std::size_t i = 1; i < means.size(); ++i) {
        if (!(means[i] > 50 && means[i - 1] <= 50)) continue;  // the window's colour against black
        const double lit = hostOf(pts[i]);
        for (const Flash& f : flashes) {
            if (std::fabs(lit - f.drawnNs) > 0.5e9) continue;
            SCOPED_TRACE("flash at " + std::to_string(f.drawnNs / 1e9));
            EXPECT_GE(lit, f.askedNs - frameNs - clickNs) << "stamped before its pixels were drawn";
            // The capture takes the flash at the next grab, at most a frame after it was drawn.
            // A busy machine holds the capture back (and the X server with it) for longer than a
            // sleeping thread's stalls show, so that bound holds with AURALITH_REALTIME_TESTS=1.
            latestMs = std::max(latestMs, (lit - f.drawnNs) / 1e6);
            std::printf("flash drawn at %.3f s (asked %.1f ms before): stamped %+.1f ms from when it was drawn\n", f.drawnNs / 1e9, (f.drawnNs - f.askedNs) / 1e6, (lit - f.drawnNs) / 1e6);
            if (std::getenv("AURALITH_REALTIME_TESTS") != nullptr) {
                EXPECT_LE(lit, f.drawnNs + frameNs + clickNs + 5e6) << "stamped long after its capture";
            }
            ++checked;
        }
    }
    EXPECT_GE(checked, 2) << "flashes seen in the file";
    std::printf("flashes stamped at most %.1f ms after they were drawn; worst stall %.1f ms, load %s\n", latestMs,
                stalls.worst_ms(), testsupport::load_average().c_str());
}

// The host's usual order: the recorder is open before the first Clock frame. A still window's one
// complete frame came before it and could not be timed; the recording still gets its picture
// and every second of the host's sound. The window id is given as xwininfo prints it.
TEST_F(Tapewin, aStillWindowWithALateClockIsRecordedWithItsSound) {
    const std::uint32_t id = window(320, 240, "still");
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", id);
    auto c = std::make_unique<Child>(argvOf({"--window", hex, "--out", out_, "--width", "640", "--height", "360", "--fps", "30"}),
                                     xvfb_.env());
    started(*c);
    std::this_thread::sleep_for(300ms);  // the first grab is long done
    const double host = static_cast<double>(platform::clock::monotonic_ns());
    ASSERT_TRUE(c->write(frameBytes(1, castwin::channel::f64le(50.0) + castwin::channel::f64le(host))));
    const auto origin = std::chrono::steady_clock::now();
    const std::size_t chunk = 960, total = 3 * 48000;
    const auto tone = testsupport::sine(total, 440, 48000, 0.3);
    std::vector<float> samples(2 * chunk);
    for (std::size_t at = 0; at < total; at += chunk) {
        for (std::size_t i = 0; i < chunk; ++i) samples[2 * i] = samples[2 * i + 1] = tone[at + i];
        ASSERT_TRUE(c->write(frameBytes(2, castwin::channel::soundPayload(50.0 + static_cast<double>(at) / 48000, samples))));
        std::this_thread::sleep_until(origin + std::chrono::microseconds(static_cast<std::int64_t>((at + chunk) * 1e6 / 48000)));
    }
    ASSERT_TRUE(c->write(frameBytes(3, "")));
    const auto r = c->wait(30s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string stopped = testsupport::split_lines(r.out).back();
    ASSERT_TRUE(stopped.starts_with(R"j({"t":"stopped",)j")) << r.out;
    EXPECT_TRUE(stopped.ends_with(R"j("error":null})j")) << stopped;
    EXPECT_GE(testsupport::number_field(stopped, "frames").value_or(0), 1) << stopped;
    const auto p = pubwire::testing::probe(out_);
    ASSERT_EQ(p.error, "");
    EXPECT_GE(p.video_packets, 1);
    // Media time 0 is the picture taken after the Clock frame, within a few frames of it; the
    // sound from there to the end of the host's last chunk is all in the file.
    const auto sound = decodedSound(out_);
    EXPECT_GE(static_cast<double>(sound.size()) / 48000, 3.0 - 0.25) << sound.size() << " samples";
    EXPECT_GT(testsupport::rms(sound, 4800, sound.size() - 4800), 0.15) << "the host's tone throughout";
    EXPECT_EQ(decodeErrors(out_), "");
}

}  // namespace
