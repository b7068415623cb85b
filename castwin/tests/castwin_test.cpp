// castwin end to end: our test window on a private Xvfb, a private nginx-rtmp recording what
// castwin publishes, and ffprobe reading the recordings.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include "channel/channel.h"
#include "platform/clock/clock.h"
#include "media_file.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/recording.h"
#include "testsupport/rtmp_server.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

using castwin::channel::frameBytes;
std::string le32(std::uint32_t v) { return castwin::channel::u32le(v); }
std::string le64(double d) { return castwin::channel::f64le(d); }
std::string frame(std::uint8_t type, const std::string& payload) { return frameBytes(type, payload); }
std::string soundFrame(double at, const std::vector<float>& samples) {
    return frame(2, castwin::channel::soundPayload(at, samples));
}

// Under the sanitizers (unoptimised code, every memcpy of the uninstrumented x264 checked) two
// 1080p encoders fall far below real time, so the tests that need real-time pictures skip
// themselves there; the sanitizers still run the other end-to-end tests and every unit test.
constexpr bool realTimeBuild = testsupport::real_time_build;

std::string castwinPath() { return testsupport::built("bin/castwin"); }

// Reads lines until one starts with prefix; the lines passed over are kept in seen.
std::optional<std::string> lineStarting(Child& c, const std::string& prefix, std::vector<std::string>& seen,
                                        std::chrono::milliseconds t = 10s) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
        auto line = c.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!line) return std::nullopt;
        seen.push_back(*line);
        if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
}

// The "stopped" line of everything castwin wrote; empty when there is none.
std::string stoppedLine(const std::string& out) {
    const auto at = out.find("{\"t\":\"stopped\"");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

std::int64_t intAfter(const std::string& line, const std::string& key) {
    const auto at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 3));
}

TEST(CastwinExits, startUpFailures) {
    struct Case { const char* name; std::vector<std::string> args; testsupport::Env env; int code; bool hello; std::string last; };
    const Case cases[] = {
        {"no arguments", {}, {}, 2, false, R"j({"t":"error","message":"usage: castwin --window <id> [--crop x,y,w,h] [--rate 48000] [--kbps 5800]"})j"},
        {"rate not finite", {"--window", "7", "--rate", "nan"}, {}, 2, false, ""},
        {"no display", {"--window", "7"}, {{"DISPLAY", ":9999"}}, 3, true,
         R"j({"t":"error","message":"the Mac's Screen Recording permission is not given to this app","permission":true})j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{castwinPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::run_process(argv, {}, 30s, c.env);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_EQ(r.out.starts_with("{\"t\":\"hello\",\"host_ns\":"), c.hello) << r.out;
        if (!c.last.empty()) {
            EXPECT_NE(r.out.find(c.last + "\n"), std::string::npos) << r.out;
        }
    }
}

// A uniform 640 x 640 picture (Y 200, Cb 90, Cr 160) into 1920 x 1080 through each scaler: the
// input fills columns 420 to 1499, the bars are black, and the file is exactly one picture.
TEST(CastwinProbe, everyScalerLetterboxesAUniformPicture) {
    testsupport::TempDir dir;
    std::string picture(640 * 640, static_cast<char>(200));
    for (int i = 0; i < 640 * 320 / 2; ++i) picture += std::string{static_cast<char>(90), static_cast<char>(160)};
    picture += "trailing bytes are not read";
    const std::string in = dir.write("in.nv12", picture);
    const std::filesystem::path empty = dir.path() / "no-vendors";
    std::filesystem::create_directory(empty);
    struct Case { const char* name; const char* scale; testsupport::Env env; const char* how; const char* why; const char* stderrLine; };
    const Case cases[] = {
        {"gpu within a high budget", "gpu", {}, "\"how\":\"gpu\"", "\"why\":\"\"", "the pictures are brought to size on the graphics chip ("},
        {"vt", "vt", {}, "\"how\":\"vt\"", "\"gpuMs\":0,", nullptr},
        {"cpu", "cpu", {}, "\"how\":\"cpu\"", "\"gpuMs\":0,", nullptr},
        {"no OpenCL platform", "gpu", {{"OCL_ICD_VENDORS", empty.string()}}, "\"how\":\"vt\"", "\"why\":\"this Mac names no graphics chip\"",
         "the wide picture's sharp resample would not run on the graphics chip (this Mac names no graphics chip): the video "
         "hardware's scaler from here\n"},
        {"gpu far over budget", "gpu", {}, "\"how\":\"vt\"", "\"why\":\"\"",
         "picture: the video hardware's scaler from here, the booth first\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::string(c.name) + ".nv12");
        const std::string budget = std::string(c.name) == "gpu far over budget" ? "0.000001" : "1000000";
        const auto r = testsupport::run_process({castwinPath(), "--scaleprobe", in, "--w", "640", "--h", "640", "--ow", "1920", "--oh",
                                                 "1080", "--out", out, "--scale", c.scale, "--chipbudget", budget},
                                                {}, 120s, c.env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("{\"t\":\"scaleprobe\",\"w\":640,\"h\":640,\"ow\":1920,\"oh\":1080,"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.how), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
        if (c.stderrLine != nullptr) {
            const auto at = r.err.find(c.stderrLine);
            EXPECT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(c.stderrLine, at + 1), std::string::npos) << "written once";
        }
        std::ifstream file(out, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_EQ(got.size(), 3110400u);
        int wrong = 0;
        for (int row = 0; row < 1080 + 540; ++row) {
            for (int col = 0; col < 1920; ++col) {
                const bool inside = col >= 420 && col <= 1499;
                const int want = row < 1080 ? (inside ? 200 : 16) : (inside ? (col % 2 == 0 ? 90 : 160) : 128);
                wrong += static_cast<std::uint8_t>(got[static_cast<std::size_t>(row) * 1920 + col]) != want;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(CastwinProbe, badRequestsAreUsageErrors) {
    testsupport::TempDir dir;
    const std::string in = dir.write("in.nv12", std::string(64 * 64 * 3 / 2, '\x80'));
    const std::string usage =
        R"j({"t":"error","message":"usage: castwin --scaleprobe <in.nv12> --w W --h H --ow OW --oh OH --out <file.nv12> [--scale gpu|vt|cpu]"})j";
    struct Case { const char* name; std::vector<std::string> args; };
    const Case cases[] = {
        {"odd width", {"--scaleprobe", in, "--w", "63", "--h", "64", "--ow", "32", "--oh", "32", "--out", dir.file("o")}},
        {"too large", {"--scaleprobe", in, "--w", "64", "--h", "64", "--ow", "16386", "--oh", "32", "--out", dir.file("o")}},
        {"no out", {"--scaleprobe", in, "--w", "64", "--h", "64", "--ow", "32", "--oh", "32"}},
        {"short input", {"--scaleprobe", in, "--w", "64", "--h", "66", "--ow", "32", "--oh", "32", "--out", dir.file("o")}},
        {"missing input", {"--scaleprobe", dir.file("none"), "--w", "64", "--h", "64", "--ow", "32", "--oh", "32", "--out", dir.file("o")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{castwinPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::run_process(argv, {}, 30s);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.out.find(usage + "\n"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir.file("o")));
    }
}

class Castwin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb_.ok()) GTEST_SKIP() << "no Xvfb";
    }
    std::uint32_t window(const char* mode, int w, int h, const char* colour) {
        win_ = std::make_unique<Child>(
            std::vector<std::string>{testsupport::built("bin/test_window"), mode, std::to_string(w), std::to_string(h), colour},
            xvfb_.env());
        const auto line = win_->read_line(5s);
        EXPECT_TRUE(line) << win_->err();
        return line ? static_cast<std::uint32_t>(std::stoul(*line)) : 0;
    }
    std::unique_ptr<Child> castwin(std::uint32_t id, std::vector<std::string> more = {}, testsupport::Env env = {}) {
        std::vector<std::string> argv{castwinPath(), "--window", std::to_string(id), "--scale", "vt"};
        argv.insert(argv.end(), more.begin(), more.end());
        auto all = xvfb_.env();
        all.insert(all.end(), env.begin(), env.end());
        return std::make_unique<Child>(argv, all);
    }
    // hello, window and opened, in that order.
    void opened(Child& c, const std::string& windowLine) {
        std::vector<std::string> seen;
        ASSERT_TRUE(lineStarting(c, "{\"t\":\"hello\"", seen)) << c.err();
        const auto w = c.read_line(10s);
        ASSERT_TRUE(w) << c.err();
        EXPECT_EQ(*w, windowLine);
        const auto o = c.read_line(10s);
        ASSERT_TRUE(o) << c.err();
        EXPECT_EQ(*o, R"j({"t":"opened","width":1920,"height":1080,"codec":"h264","fps":30,"hardware":true})j");
    }

    testsupport::Xvfb xvfb_;
    std::unique_ptr<Child> win_;
};

TEST_F(Castwin, windowNotFoundAndBadRate) {
    const auto noWindow = testsupport::run_process({castwinPath(), "--window", "12345"}, {}, 30s, xvfb_.env());
    EXPECT_EQ(noWindow.exit_code, 4);
    EXPECT_NE(noWindow.out.find(R"j({"t":"error","message":"the booth's window was not found (12345)","permission":false})j"),
              std::string::npos);
    const std::uint32_t id = window("still", 320, 240, "ff0000");
    const auto badRate = testsupport::run_process({castwinPath(), "--window", std::to_string(id), "--rate", "12345"}, {}, 30s,
                                                  xvfb_.env());
    EXPECT_EQ(badRate.exit_code, 5);
    EXPECT_NE(badRate.out.find("this Mac's AAC encoder would not open at 12345 Hz"), std::string::npos);
}

TEST_F(Castwin, pingsStopAndSignalGiveOneStopped) {
    const std::uint32_t id = window("still", 320, 240, "ff0000");
    auto c = castwin(id);
    opened(*c, R"j({"t":"window","frame":[0,0,320,240],"onScreen":true})j");
    c->write(frame(8, "") + frame(8, std::string("\x01\x00\x00\x00", 4)) + frame(1, std::string(15, '\0')) + frame(8, le32(9)));
    std::vector<std::string> seen;
    for (int want : {0, 1, 9}) {
        const auto t = lineStarting(*c, "{\"t\":\"time\"", seen);
        ASSERT_TRUE(t);
        EXPECT_EQ(intAfter(*t, "id"), want);
    }
    c->write(frame(3, "") + frame(3, ""));
    c->signal(SIGTERM);
    const auto r = c->wait(20s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::size_t stopped = 0;
    for (std::size_t at = 0; (at = r.out.find("{\"t\":\"stopped\"", at)) != std::string::npos; ++at) ++stopped;
    EXPECT_EQ(stopped, 1u) << r.out;
}

TEST_F(Castwin, closedWindowStopsWithAnError) {
    const std::uint32_t id = window("bar", 320, 240, "ff0000");
    auto c = castwin(id);
    opened(*c, R"j({"t":"window","frame":[0,0,320,240],"onScreen":true})j");
    win_.reset();
    const auto r = c->wait(20s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(R"j({"t":"error","message":"the capture stopped: the window was closed","permission":false})j"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"t\":\"stopped\""), std::string::npos);
}

// Sends the sound clock and 20 ms chunks of a quiet tone in real time until stopped; with
// clicks on, it sends silence 200 ms behind real time with a click at each host time given, and
// a track given to play is sent in place of silence.
class SoundFeeder {
public:
    explicit SoundFeeder(Child& c, bool clicks = false) : c_(c), clicks_(clicks) {
        t0_ = platform::clock::monotonic_ns();
        c_.write(frame(1, le64(10.0) + le64(static_cast<double>(t0_))));
        thread_ = std::thread([this] { run(); });
    }
    ~SoundFeeder() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // A click at this host time (CLOCK_MONOTONIC ns).
    void clickAt(std::uint64_t hostNs) {
        std::lock_guard<std::mutex> hold(lock_);
        clicks.push_back(static_cast<std::int64_t>((hostNs - t0_) * 48 / 1000000));
    }
    std::vector<std::int64_t> clicks;  // frame indices on the sound timeline, under lock_
    // With clicks on: the track starts a second after the sound sent so far, its events at
    // their times from there; the start in seconds on the feeder's timeline.
    double play(const testsupport::EventTrack& track) {
        std::lock_guard<std::mutex> hold(lock_);
        track_ = track;
        trackFrom_ = sent_ + 48000;
        return static_cast<double>(trackFrom_) / 48000;
    }

private:
    void run() {
        std::int64_t sent = 0;
        while (!done_) {
            std::int64_t due = static_cast<std::int64_t>((platform::clock::monotonic_ns() - t0_) / 1000000) * 48;
            if (clicks_) due -= 9600;
            while (sent + 960 <= due) {
                // A 440 Hz tone that goes on from the last chunk, or silence when clicks are wanted.
                std::vector<float> samples(2 * 960);
                if (!clicks_) {
                    const double phase = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(sent) / 48000.0;
                    samples = testsupport::interleave(testsupport::both(testsupport::sine(960, 440.0, 48000.0, 0.1, phase)));
                }
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    for (std::int64_t k : clicks) {
                        if (k >= sent && k < sent + 960) samples[static_cast<std::size_t>(2 * (k - sent))] = 0.9f;
                    }
                    if (track_) {
                        for (std::int64_t i = 0; i < 960; ++i) {
                            if (sent + i >= trackFrom_) samples[static_cast<std::size_t>(2 * i)] = samples[static_cast<std::size_t>(2 * i + 1)] = track_->at(sent + i - trackFrom_);
                        }
                    }
                    sent_ = sent + 960;
                }
                if (!c_.write(soundFrame(10.0 + static_cast<double>(sent) / 48000, samples))) return;
                sent += 960;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    Child& c_;
    bool clicks_;
    std::mutex lock_;
    std::optional<testsupport::EventTrack> track_;  // under lock_
    std::int64_t trackFrom_ = 0, sent_ = 0;         // under lock_
    std::uint64_t t0_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(Castwin, publishesBothPicturesAndSoundToNginx) {
    if (!realTimeBuild) GTEST_SKIP() << "x264 is far from real time under the sanitizers";
    if (!testsupport::RtmpServer::available()) GTEST_SKIP() << "no nginx-rtmp";
    testsupport::RtmpServer nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::uint32_t id = window("bar", 1280, 720, "ff0000");
    auto c = castwin(id);
    opened(*c, R"j({"t":"window","frame":[0,0,1280,720],"onScreen":true})j");
    SoundFeeder feeder(*c);
    c->write(frame(4, R"j({"id":"w","base":")j" + nginx.url() + R"j(","key":"wide"})j") +
             frame(4, R"j({"id":"t","base":")j" + nginx.url() + R"j(","key":"tall","tall":true})j") +
             frame(4, R"j({"id":"x","base":"ftp://nowhere","key":"k"})j"));
    std::vector<std::string> seen;
    const auto refused = lineStarting(*c, "{\"t\":\"refused\"", seen);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, R"j({"t":"refused","id":"x","why":"address"})j");
    const auto firstStream = lineStarting(*c, "{\"t\":\"stream\"", seen, 20s);
    ASSERT_TRUE(firstStream) << c->err();
    std::this_thread::sleep_for(4s);
    feeder.stop();
    c->write(frame(3, ""));
    const auto r = c->wait(30s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string stopped = stoppedLine(r.out);
    ASSERT_FALSE(stopped.empty()) << r.out;
    EXPECT_GE(intAfter(stopped, "wide"), 60) << stopped;
    EXPECT_GE(intAfter(stopped, "tall"), 60) << stopped;
    EXPECT_GE(intAfter(stopped, "sound"), 150) << stopped;
    nginx.stop();

    struct Want { const char* key; int w, h; };
    for (const Want& want : {Want{"wide", 1920, 1080}, Want{"tall", 1080, 1920}}) {
        SCOPED_TRACE(want.key);
        const auto p = pubwire::testing::probe(nginx.recording(want.key));
        ASSERT_TRUE(p.error.empty()) << p.error;
        EXPECT_EQ(p.video_codec, "h264");
        EXPECT_EQ(p.width, want.w);
        EXPECT_EQ(p.height, want.h);
        EXPECT_EQ(p.audio_codec, "aac");
        EXPECT_EQ(p.audio_rate, 48000);
        EXPECT_EQ(p.audio_channels, 2);
        ASSERT_GE(p.video_dts_s.size(), 60u);
        const double seconds = p.video_dts_s.back() - p.video_dts_s.front();
        EXPECT_NEAR(static_cast<double>(p.video_dts_s.size() - 1) / seconds, 30, 3);
        EXPECT_TRUE(p.video_key.front());
        // The start: no hole in the pictures while the second encoder opens (the pictures keep
        // coming while it does), and the host's sound from the first picture on. A machine as
        // busy as a load average of 30 leaves holes of up to 0.7 s here; an encoder opened in the
        // pictures' way left 1.3 s.
        double widest = 0.0, widestAt = 0.0;
        for (std::size_t i = 1; i < p.video_dts_s.size() && p.video_dts_s[i] < p.video_dts_s.front() + 3.0; ++i) {
            if (p.video_dts_s[i] - p.video_dts_s[i - 1] > widest) {
                widest = p.video_dts_s[i] - p.video_dts_s[i - 1];
                widestAt = p.video_dts_s[i - 1] - p.video_dts_s.front();
            }
        }
        EXPECT_LT(widest, 1.0) << "a hole in the first seconds' pictures at " << widestAt << " s";
        const auto audio = pubwire::testing::probe_list(
            {"-select_streams", "a", "-show_entries", "packet=pts_time", "-of", "csv=p=0", nginx.recording(want.key)});
        ASSERT_FALSE(audio.empty());
        EXPECT_LE(audio.front(), p.video_dts_s.front() + 0.05) << "the first sound came after the first picture";
    }
}

// The luma plane of one decoded picture of a recording.
std::string lumaOf(const std::string& path, int index) {
    const auto r = testsupport::run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-vf",
                                             "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f",
                                             "rawvideo", "-pix_fmt", "yuv420p", "-"},
                                            {}, 60s);
    return r.out.substr(0, r.out.size() * 2 / 3);  // the luma plane, levels as encoded
}

double meanOf(const std::string& luma, int width, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) sum += static_cast<unsigned char>(luma[static_cast<std::size_t>(y) * width + x]);
    }
    return sum / ((x1 - x0) * (y1 - y0));
}

// The host's usual order: the Clock frame and the destination come after "opened", when a still
// window's one complete frame has long been grabbed. The picture is still captured and published.
// With the host's sound flowing from now on: adds the destination `output` (a SetOutput frame's
// JSON), waits for its first "stream" line, publishes for `length`, stops; the "stopped" line, or
// "" (with the failure said) when it never streamed or never stopped cleanly.
std::string publishWithSound(Child& c, const std::string& output, std::chrono::milliseconds length) {
    SoundFeeder feeder(c);
    c.write(frame(4, output));
    std::vector<std::string> seen;
    const bool streaming = lineStarting(c, "{\"t\":\"stream\"", seen, 20s).has_value();
    EXPECT_TRUE(streaming) << c.err();
    if (streaming) std::this_thread::sleep_for(length);
    feeder.stop();
    c.write(frame(3, ""));
    const auto r = c.wait(30s, true);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string stopped = stoppedLine(r.out);
    EXPECT_FALSE(stopped.empty()) << r.out;
    return streaming ? stopped : "";
}

TEST_F(Castwin, stillWindowWithALateClockIsCapturedAndPublished) {
    if (!realTimeBuild) GTEST_SKIP() << "x264 is far from real time under the sanitizers";
    if (!testsupport::RtmpServer::available()) GTEST_SKIP() << "no nginx-rtmp";
    testsupport::RtmpServer nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::uint32_t id = window("still", 320, 240, "ff0000");
    auto c = castwin(id);
    opened(*c, R"j({"t":"window","frame":[0,0,320,240],"onScreen":true})j");
    std::this_thread::sleep_for(300ms);  // the first grab is long done
    const std::string stopped = publishWithSound(*c, R"j({"id":"w","base":")j" + nginx.url() + R"j(","key":"late"})j", 2s);
    ASSERT_FALSE(stopped.empty());
    const auto wideStats = stopped.substr(stopped.find("\"wide\":{"));
    EXPECT_GE(intAfter(wideStats, "captured"), 1) << stopped;
    EXPECT_GE(intAfter(wideStats, "encoded"), 30) << stopped;  // at least 1 s of slots on a busy machine
    nginx.stop();
    const auto p = pubwire::testing::probe(nginx.recording("late"));
    ASSERT_TRUE(p.error.empty()) << p.error;
    EXPECT_GE(p.video_packets, 30);
}

TEST_F(Castwin, stillWindowOverRtmpsRepeatsItsPicture) {
    if (!realTimeBuild) GTEST_SKIP() << "x264 is far from real time under the sanitizers";
    if (!testsupport::RtmpServer::available() || !testsupport::TlsFront::available()) GTEST_SKIP() << "no nginx-rtmp or stunnel";
    testsupport::RtmpServer nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    testsupport::TestCa ca({"DNS:localhost"});
    ASSERT_TRUE(ca.ok()) << ca.error();
    testsupport::TlsFront front(nginx.port(), ca);
    ASSERT_TRUE(front.ok()) << front.error();
    const std::uint32_t id = window("still", 1280, 720, "ff0000");
    auto c = castwin(id, {}, {{"SSL_CERT_FILE", ca.ca_file()}});
    opened(*c, R"j({"t":"window","frame":[0,0,1280,720],"onScreen":true})j");
    const std::string base = "rtmps://localhost:" + std::to_string(front.port()) + "/live";
    const std::string stopped = publishWithSound(*c, R"j({"id":"t","base":")j" + base + R"j(","key":"still","tall":true})j", 3s);
    ASSERT_FALSE(stopped.empty());
    const auto tallStats = stopped.substr(stopped.find("\"tall\":{"));
    const std::int64_t encoded = intAfter(tallStats, "encoded"), again = intAfter(tallStats, "again");
    EXPECT_GE(encoded, 45) << stopped;  // at least 1.5 s of slots on a busy machine
    EXPECT_GE(static_cast<double>(again), 0.9 * static_cast<double>(encoded)) << stopped;
    nginx.stop();

    const std::string rec = nginx.recording("still");
    const auto p = pubwire::testing::probe(rec);
    ASSERT_TRUE(p.error.empty()) << p.error;
    EXPECT_EQ(p.width, 1080);
    EXPECT_EQ(p.height, 1920);
    ASSERT_GE(p.video_dts_s.size(), 45u);
    // Past the first second (when the window's first drawing may still arrive) the slots are 33 ms
    // apart; a queue held up for over 500 ms by a busy machine may skip some.
    std::size_t slots = 0, even = 0;
    for (std::size_t i = 31; i < p.video_dts_s.size(); ++i, ++slots) {
        if (std::fabs(p.video_dts_s[i] - p.video_dts_s[i - 1] - 0.033) <= 0.0015) ++even;
    }
    EXPECT_GE(static_cast<double>(even), 0.9 * static_cast<double>(slots));
    const std::string luma = lumaOf(rec, 30);
    ASSERT_EQ(luma.size(), 1080u * 1920u);
    EXPECT_LE(meanOf(luma, 1080, 0, 0, 1080, 640), 20) << "the bar above the picture is black";
    EXPECT_LE(meanOf(luma, 1080, 0, 1280, 1080, 1920), 20) << "the bar below the picture is black";
    EXPECT_NEAR(meanOf(luma, 1080, 100, 700, 980, 1220), 63, 4) << "red in BT.709 video range";
}

TEST_F(Castwin, flashAndClickShareOneTime) {
    if (!realTimeBuild) GTEST_SKIP() << "x264 is far from real time under the sanitizers";
    if (!testsupport::RtmpServer::available()) GTEST_SKIP() << "no nginx-rtmp";
    testsupport::RtmpServer nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::uint32_t id = window("flash", 640, 360, "ffffff");
    auto c = castwin(id);
    opened(*c, R"j({"t":"window","frame":[0,0,640,360],"onScreen":true})j");
    SoundFeeder feeder(*c, true);
    c->write(frame(4, R"j({"id":"w","base":")j" + nginx.url() + R"j(","key":"flash"})j"));
    for (int n = 0; n < 3; ++n) {
        const auto line = win_->read_line(3s);
        ASSERT_TRUE(line && line->starts_with("flash ")) << (line ? *line : "nothing");
        feeder.clickAt(std::stoull(line->substr(6)));
    }
    // Room for the last flash's pictures to pass the encoders on a busy machine before the stop
    // (a later flash may come too: every click is matched with the flash nearest to it).
    std::this_thread::sleep_for(1500ms);
    feeder.stop();
    c->write(frame(3, ""));
    EXPECT_EQ(c->wait(30s, true).exit_code, 0);
    nginx.stop();

    const std::string rec = nginx.recording("flash");
    const auto pts = pubwire::testing::probe_list({"-select_streams", "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0", rec});
    const auto means = pubwire::testing::picture_means(rec);
    ASSERT_EQ(pts.size(), means.size());
    const auto audioStart = pubwire::testing::probe_list({"-select_streams", "a", "-show_entries", "stream=start_time", "-of", "csv=p=0", rec});
    ASSERT_EQ(audioStart.size(), 1u);
    const auto pcm = testsupport::run_process(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", rec, "-map", "0:a", "-ac", "1", "-f", "f32le", "-"}, {}, 60s).out;
    std::vector<double> clickTimes;
    for (std::size_t i = 0; i + 4 <= pcm.size(); i += 4) {
        float v = 0;
        std::memcpy(&v, pcm.data() + i, 4);
        const double t = audioStart[0] + static_cast<double>(i / 4) / 48000;
        if (std::fabs(v) > 0.2f && (clickTimes.empty() || t - clickTimes.back() > 0.5)) clickTimes.push_back(t);
    }
    std::vector<double> flashTimes;
    for (std::size_t i = 1; i < means.size(); ++i) {
        if (means[i] > 100 && means[i - 1] <= 100) flashTimes.push_back(pts[i]);
    }
    ASSERT_GE(clickTimes.size(), 2u);
    ASSERT_FALSE(flashTimes.empty());
    for (std::size_t i = 0; i < clickTimes.size(); ++i) {
        SCOPED_TRACE(i);
        // The flash is stamped when it is grabbed, the click when the window said it had drawn:
        // both within a capture interval or so of each other.
        double nearest = 1e9;
        for (double f : flashTimes) nearest = std::min(nearest, std::fabs(f - clickTimes[i]));
        EXPECT_LE(nearest, 0.050);
    }
}

// A second of samples far beyond full scale in the host's sound: the encoder takes it (brought to
// full scale), and every later sound reaches the server where it was sent.
TEST_F(Castwin, aSecondFarBeyondFullScaleMovesNoLaterSound) {
    if (!realTimeBuild) GTEST_SKIP() << "x264 is far from real time under the sanitizers";
    if (!testsupport::RtmpServer::available()) GTEST_SKIP() << "no nginx-rtmp";
    testsupport::RtmpServer nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::uint32_t id = window("still", 640, 360, "204080");
    auto c = castwin(id);
    opened(*c, R"j({"t":"window","frame":[0,0,640,360],"onScreen":true})j");
    SoundFeeder feeder(*c, true);
    c->write(frame(4, R"j({"id":"w","base":")j" + nginx.url() + R"j(","key":"loud"})j"));
    // The track starts once the destination is live, so all of it is published.
    std::vector<std::string> seen;
    std::optional<std::string> live;
    while ((live = lineStarting(*c, "{\"t\":\"stream\"", seen, 20s)) && live->find("\"state\":\"live\"") == std::string::npos) {}
    ASSERT_TRUE(live) << c->err();
    const testsupport::EventTrack track{48000, {0.0, 0.4, 2.3, 2.65, 3.1, 3.4}, 1.0, 2.0, 1e20f};
    feeder.play(track);
    std::this_thread::sleep_for(5s);
    feeder.stop();
    c->write(frame(3, ""));
    EXPECT_EQ(c->wait(30s, true).exit_code, 0);
    nginx.stop();

    const auto pcm = testsupport::run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", nginx.recording("loud"), "-map", "0:a", "-af",
                                               "aresample=async=1:first_pts=0", "-ac", "1", "-f", "f32le", "-"},
                                              {}, 60s).out;
    std::vector<float> sound(pcm.size() / sizeof(float));
    std::memcpy(sound.data(), pcm.data(), sound.size() * sizeof(float));
    const auto events = track.events_s();
    const auto placed = testsupport::place_events(sound, 48000, events);
    EXPECT_EQ(placed.found, events.size()) << "every click and the loud second, nothing else";
    for (std::size_t e = 0; e < placed.misplaced_s.size(); ++e) {
        EXPECT_LE(placed.misplaced_s[e], 0.025) << "event at " << events[e + 1] << " s";
    }
}

// kbit/s of the video between two stream times.
double kbpsBetween(const std::vector<testsupport::VideoPacket>& tags, std::int64_t fromMs, std::int64_t toMs) {
    std::size_t bytes = 0;
    for (const auto& t : tags) bytes += t.ms >= fromMs && t.ms < toMs ? t.bytes : 0;
    return toMs > fromMs ? static_cast<double>(bytes) * 8 / static_cast<double>(toMs - fromMs) : 0;
}

// A window whose picture changes every 45 ms gives about 22 pictures a second, where a keyframe
// every 60 pictures would come 2.7 s apart; noise leaves no easy picture to skip to either.
TEST_F(Castwin, keyframesOnTimeAndOnlyThen) {
    if (!realTimeBuild) GTEST_SKIP() << "x264 is far from real time under the sanitizers";
    if (!testsupport::RtmpServer::available()) GTEST_SKIP() << "no nginx-rtmp";
    testsupport::RtmpServer nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    const std::uint32_t id = window("noise", 640, 360, "606060");
    auto c = castwin(id);
    opened(*c, R"j({"t":"window","frame":[0,0,640,360],"onScreen":true})j");
    SoundFeeder feeder(*c);
    c->write(frame(4, R"j({"id":"w","base":")j" + nginx.url() + R"j(","key":"wide"})j"));
    std::vector<std::string> seen;
    ASSERT_TRUE(lineStarting(*c, "{\"t\":\"stream\"", seen, 20s)) << c->err();
    std::this_thread::sleep_for(9s);
    feeder.stop();
    c->write(frame(3, ""));
    EXPECT_EQ(c->wait(30s, true).exit_code, 0);
    nginx.stop();
    const auto tags = testsupport::video_packets(nginx.recording("wide"));
    ASSERT_GE(tags.size(), 100u);
    const double perSecond = static_cast<double>(tags.size() - 1) * 1000 / static_cast<double>(tags.back().ms - tags.front().ms);
    EXPECT_LE(perSecond, 30.5);
    // A key frame may come early, or late, where pictures were lost on the way (a starved
    // machine, a backlog cut by the publisher, which asks for a key frame): an interval with a
    // hole of more than 250 ms is not held to the bounds. The publisher also asks for one when
    // the destination's queue opens, so the second key frame may follow the first at once.
    ASSERT_TRUE(tags.front().key);
    std::size_t keys = 0, held = 0, last = 0;
    bool hole = false;
    for (std::size_t i = 1; i < tags.size(); ++i) {
        hole = hole || tags[i].ms - tags[i - 1].ms > 250;
        if (!tags[i].key) continue;
        if (!hole) {
            ++held;
            EXPECT_LE(tags[i].ms - tags[last].ms, 2000) << "keyframe at " << tags[i].ms;
            if (last > 0) {
                EXPECT_TRUE(i - last >= 58 || tags[i].ms - tags[last].ms >= 1800) << "keyframe at " << tags[i].ms;
            }
        }
        ++keys;
        last = i;
        hole = false;
    }
    EXPECT_GE(held, 3u) << "too few intervals without a lost picture";
    EXPECT_LE(static_cast<double>(held + 1) / static_cast<double>(tags.size()), 0.05) << keys << " key frames in " << tags.size();
}

// A cap of 1000 kbit/s holds the wide picture near 1000 within five seconds in each rate
// control; a destination that stops reading steps the ladder down, and what reaches nginx after
// it reads again comes at the lower rate. Two castwins at a time, so that x264 keeps up on a
// busy machine; the wide picture opens at 3000 kbit/s for the same reason.
TEST_F(Castwin, theEncoderFollowsTheCapAndTheLadder) {
    if (!realTimeBuild) GTEST_SKIP() << "x264 is far from real time under the sanitizers";
    if (!testsupport::RtmpServer::available()) GTEST_SKIP() << "no nginx-rtmp";
    const std::uint32_t id = window("noise", 640, 360, "606060");
    constexpr double kbps = 3000;
    struct Run {
        std::string key, rc;
        std::unique_ptr<testsupport::RtmpServer> nginx;
        std::unique_ptr<Child> c;
        std::unique_ptr<SoundFeeder> feeder;
    };
    for (const auto& pair : {std::vector<std::string>{"cbr", "vbr"}, std::vector<std::string>{"abr", "ladder"}}) {
        std::vector<Run> runs;
        for (const auto& key : pair) {
            Run r{key, key == "ladder" ? "cbr" : key, std::make_unique<testsupport::RtmpServer>(), nullptr, nullptr};
            ASSERT_TRUE(r.nginx->ok()) << r.nginx->error();
            r.c = castwin(id, {"--rc", r.rc, "--kbps", "3000"});
            opened(*r.c, R"j({"t":"window","frame":[0,0,640,360],"onScreen":true})j");
            r.feeder = std::make_unique<SoundFeeder>(*r.c);
            r.c->write(frame(4, R"j({"id":"w","base":")j" + r.nginx->url() + R"j(","key":"wide"})j"));
            runs.push_back(std::move(r));
        }
        for (auto& r : runs) {
            std::vector<std::string> seen;
            ASSERT_TRUE(lineStarting(*r.c, "{\"t\":\"stream\"", seen, 30s)) << r.key << r.c->err();
        }
        std::this_thread::sleep_for(2s);
        std::map<std::string, std::chrono::steady_clock::time_point> capAt;
        for (auto& r : runs) {
            if (r.key == "ladder") {
                r.nginx->freeze();
            } else {
                r.c->write(frame(6, le32(1000)));
                capAt[r.key] = std::chrono::steady_clock::now();
            }
        }
        for (auto& r : runs) {
            if (r.key != "ladder") continue;
            // Frozen until the ladder has stepped the wide picture down, as the stream event says.
            std::vector<std::string> seen;
            for (;;) {
                const auto line = lineStarting(*r.c, "{\"t\":\"stream\"", seen, 20s);
                ASSERT_TRUE(line) << r.c->err();
                if (intAfter(line->substr(line->find("\"wide\":")), "kbps") < kbps) break;
            }
            capAt[r.key] = std::chrono::steady_clock::now();
            r.nginx->thaw();
        }
        std::this_thread::sleep_until(std::max(capAt.begin()->second, capAt.rbegin()->second) + 10s);
        for (auto& r : runs) {
            r.feeder->stop();
            r.c->write(frame(3, ""));
        }
        for (auto& r : runs) {
            EXPECT_EQ(r.c->wait(30s, true).exit_code, 0) << r.key;
            r.nginx->stop();
        }
        // castwin may run behind real time on a busy machine, so the change is found in the
        // recording itself: the last second still near the opening rate, then five seconds for
        // the encoder, then what is measured.
        for (const auto& r : runs) {
            SCOPED_TRACE(r.key);
            const auto tags = testsupport::video_packets(r.nginx->recording("wide"));
            ASSERT_GE(tags.size(), 60u);
            const std::int64_t end = tags.back().ms;
            std::string seconds;
            for (std::int64_t t = tags.front().ms; t < end; t += 1000) seconds += " " + std::to_string(std::lround(kbpsBetween(tags, t, t + 1000)));
            if (r.key == "ladder") {
                // Stepped down (0.75) while frozen and not back up in the 20 s the ladder waits.
                const double before = kbpsBetween(tags, tags.front().ms, tags.front().ms + 3000), after = kbpsBetween(tags, end - 4000, end);
                std::printf("%s: kbit/s a second:%s; %.0f at first, %.0f in the last 4 s\n", r.key.c_str(), seconds.c_str(), before, after);
                EXPECT_GE(before, 0.8 * kbps);
                EXPECT_LE(after, 0.85 * kbps);
                continue;
            }
            std::int64_t high = -1;
            for (std::int64_t t = tags.front().ms; t + 1000 <= end; t += 250) {
                if (kbpsBetween(tags, t, t + 1000) >= 0.8 * kbps) high = t + 1000;
            }
            ASSERT_GE(high, 0) << "never near " << kbps << ":" << seconds;
            ASSERT_GE(end - high, 6500) << "no time after the change:" << seconds;
            const double after = kbpsBetween(tags, high + 5000, end);
            std::printf("%s: kbit/s a second:%s; %.0f from 5 s after the change\n", r.key.c_str(), seconds.c_str(), after);
            EXPECT_NEAR(after, 1000, 150);
        }
    }
}


}  // namespace
