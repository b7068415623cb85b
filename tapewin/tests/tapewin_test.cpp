// tapewin end to end: the program through its real command line, standard input and output,
// with our test window on a private Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>

#include "channel/channel.h"
#include "testsupport/lines.h"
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
    std::uint32_t window(int w, int h) {
        win_ = std::make_unique<Child>(
            std::vector<std::string>{testsupport::built("bin/test_window"), "bar", std::to_string(w), std::to_string(h), "3060c0"},
            xvfb_.env());
        const auto line = win_->read_line(5s);
        EXPECT_TRUE(line) << win_->err();
        return line ? static_cast<std::uint32_t>(std::stoul(*line)) : 0;
    }
    std::unique_ptr<Child> tapewin(std::uint32_t id, int w, int h) {
        return std::make_unique<Child>(
            argvOf({"--window", std::to_string(id), "--out", out_, "--width", std::to_string(w), "--height", std::to_string(h),
                    "--fps", "30"}),
            xvfb_.env());
    }
    // hello, then the window event.
    void started(Child& c) {
        const auto hello = c.read_line(10s);
        ASSERT_TRUE(hello) << c.err();
        EXPECT_TRUE(hello->starts_with(R"j({"t":"hello")j")) << *hello;
        const auto w = c.read_line(10s);
        ASSERT_TRUE(w) << c.err();
        EXPECT_EQ(*w, R"j({"t":"window","frame":[0,0,320,240],"onScreen":true,"layer":0})j");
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
        started(*c);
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
    for (int i = 0; i < 4; ++i) {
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
        const auto status = c->read_line(5s);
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
        started(*c);
        c->close_stdin();
        const auto r = c->wait(20s, true);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(std::filesystem::is_directory(out_));
        EXPECT_TRUE(std::filesystem::exists(out_ + "/keep"));
    }
}

}  // namespace
