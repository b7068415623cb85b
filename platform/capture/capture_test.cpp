#include "platform/capture/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <xcb/xcb.h>

#include "platform/clock/clock.h"
#include "testsupport/process.h"
#include "testsupport/xvfb.h"

namespace platform::capture {
namespace {

using namespace std::chrono_literals;

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb_.ok()) GTEST_SKIP() << "no Xvfb";
        xvfb_.use_here();
    }
    // Starts the test window and returns its id.
    std::uint32_t window(const char* mode, int w, int h, const char* colour) {
        win_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{testsupport::built("bin/test_window"), mode, std::to_string(w), std::to_string(h), colour},
            xvfb_.env());
        const auto line = win_->read_line(5s);
        EXPECT_TRUE(line) << win_->err();
        return line ? static_cast<std::uint32_t>(std::stoul(*line)) : 0;
    }

    testsupport::Xvfb xvfb_;
    std::unique_ptr<testsupport::Child> win_;
};

// Frames as they arrive on the capture thread.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Frame> frames;
    std::string stopped;
    void frame(Frame f) {
        std::lock_guard<std::mutex> hold(lock);
        frames.push_back(std::move(f));
        if (frames.size() > 4) frames.erase(frames.begin());  // never hold the whole depth
        ++count;
        changed.notify_all();
    }
    void stop(const std::string& why) {
        std::lock_guard<std::mutex> hold(lock);
        stopped = why;
        changed.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds t) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, t, [&] { return count >= n; });
    }
    int count = 0;
};

Config sized(int w, int h) {
    Config c;
    c.width = w;
    c.height = h;
    return c;
}

double meanLuma(const video::Nv12& p, int x0, int x1) {
    double sum = 0;
    for (int y = 0; y < p.height(); ++y) {
        for (int x = x0; x < x1; ++x) sum += p.luma()[static_cast<std::size_t>(y) * p.stride() + x];
    }
    return sum / (p.height() * (x1 - x0));
}

TEST_F(Capture, findsOnlyRealWindows) {
    const std::uint32_t id = window("still", 320, 240, "ff0000");
    std::string why;
    auto display = Display::open(why);
    ASSERT_TRUE(display) << why;
    const auto w = display->find(id);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->frame.x, 0);
    EXPECT_EQ(w->frame.width, 320);
    EXPECT_EQ(w->frame.height, 240);
    EXPECT_TRUE(w->onScreen);
    EXPECT_FALSE(display->find(id + 1000));
    EXPECT_FALSE(display->find(0));
}

TEST_F(Capture, stillWindowGivesOneCompleteFrameThenIdles) {
    const std::uint32_t id = window("still", 320, 240, "ff0000");
    Seen seen;
    std::string why;
    const std::uint64_t before = platform::clock::monotonic_ns();
    auto stream = Stream::start(id, sized(64, 48), [&](Frame f) { seen.frame(std::move(f)); },
                                [&](const std::string& w) { seen.stop(w); }, why);
    ASSERT_TRUE(stream) << why;
    ASSERT_TRUE(seen.waitFor(1, 2s));
    std::this_thread::sleep_for(400ms);
    stream->stop();
    std::lock_guard<std::mutex> hold(seen.lock);
    EXPECT_LE(seen.count, 2) << "a still window is idle after its first frame, and idle frames were not asked for";
    const Frame& f = seen.frames.front();
    EXPECT_FALSE(f.idle);
    EXPECT_GE(f.ptsNs, before);
    EXPECT_EQ(f.picture->width(), 64);
    EXPECT_NEAR(meanLuma(*f.picture, 0, 64), 63, 4) << "red in BT.709 video range";
}

TEST_F(Capture, idleFramesComeAtThePaceUntilTheWindowIsUnmapped) {
    const std::uint32_t id = window("still", 320, 240, "ff0000");
    Seen seen;
    std::string why;
    Config config = sized(64, 48);
    config.idleFrames = true;
    auto stream = Stream::start(id, config, [&](Frame f) { seen.frame(std::move(f)); },
                                [&](const std::string& w) { seen.stop(w); }, why);
    ASSERT_TRUE(stream) << why;
    ASSERT_TRUE(seen.waitFor(1, 2s));
    std::this_thread::sleep_for(1s);
    int beforeUnmap = 0;
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        beforeUnmap = seen.count;
        EXPECT_GE(seen.count, 20) << "idle frames keep the pace of 30 a second";
        EXPECT_LE(seen.count, 33);
        for (const Frame& f : seen.frames) {
            EXPECT_TRUE(f.idle) << "a still window gives idle frames after its first";
            EXPECT_FALSE(f.picture);
        }
        for (std::size_t i = 1; i < seen.frames.size(); ++i) {
            EXPECT_GE(seen.frames[i].ptsNs - seen.frames[i - 1].ptsNs, 32000000u);
        }
    }
    const auto unmap = testsupport::run_process({"/usr/bin/xdotool", "windowunmap", "--sync", std::to_string(id)}, {}, 10s, xvfb_.env());
    ASSERT_EQ(unmap.exit_code, 0) << unmap.err;
    std::this_thread::sleep_for(200ms);  // frames already on their way
    int afterUnmap = 0;
    {
        std::lock_guard<std::mutex> hold(seen.lock);
        afterUnmap = seen.count;
    }
    std::this_thread::sleep_for(500ms);
    stream->stop();
    std::lock_guard<std::mutex> hold(seen.lock);
    // Whether a frame slips in while xdotool runs depends on how fast it runs: at least none is lost.
    EXPECT_GE(afterUnmap, beforeUnmap);
    EXPECT_EQ(seen.count, afterUnmap) << "an unmapped window gives no frames";
}

TEST_F(Capture, movingWindowAtMostThirtyFramesASecondAndCropOutsideIsBlack) {
    const std::uint32_t id = window("bar", 320, 240, "ff0000");
    Seen seen;
    std::string why;
    Config config = sized(64, 48);
    config.source = Rect{-160, 0, 320, 240};  // the left half lies outside the window
    auto stream = Stream::start(id, config, [&](Frame f) { seen.frame(std::move(f)); },
                                [&](const std::string& w) { seen.stop(w); }, why);
    ASSERT_TRUE(stream) << why;
    std::this_thread::sleep_for(1s);
    stream->stop();
    std::lock_guard<std::mutex> hold(seen.lock);
    EXPECT_GE(seen.count, 15);
    EXPECT_LE(seen.count, 32);
    const Frame& f = seen.frames.back();
    EXPECT_NEAR(meanLuma(*f.picture, 0, 30), 16, 1);
    EXPECT_GT(meanLuma(*f.picture, 34, 64), 50);
    // Grabs start at most once an interval; each frame is stamped when the server answered its
    // grab, so after an answer the server held back the next stamp may follow sooner. The stamps
    // still rise.
    for (std::size_t i = 1; i < seen.frames.size(); ++i) {
        EXPECT_GT(seen.frames[i].ptsNs, seen.frames[i - 1].ptsNs);
    }
}

TEST_F(Capture, closedWindowStopsTheStream) {
    const std::uint32_t id = window("still", 200, 100, "00ff00");
    Seen seen;
    std::string why;
    auto stream = Stream::start(id, sized(64, 48), [&](Frame f) { seen.frame(std::move(f)); },
                                [&](const std::string& w) { seen.stop(w); }, why);
    ASSERT_TRUE(stream) << why;
    ASSERT_TRUE(seen.waitFor(1, 2s));
    win_.reset();  // kills the window's client: the server destroys the window
    std::unique_lock<std::mutex> hold(seen.lock);
    EXPECT_TRUE(seen.changed.wait_for(hold, 3s, [&] { return !seen.stopped.empty(); }));
    EXPECT_EQ(seen.stopped, "the window was closed");
}

// A window closed the moment the capture has started (its client quick to go, the server slow to
// read the capture's requests) still stops the stream: the capture only starts once the server
// will tell it about the window's end. Each round destroys the window from a connection of its
// own, made before the capture's, right after Stream::start returns.
TEST_F(Capture, aWindowClosedAsTheCaptureStartsStopsTheStream) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t id = window("still", 64, 48, "0000ff");
        xcb_connection_t* other = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(other), 0);
        Seen seen;
        std::string why;
        auto stream = Stream::start(id, sized(64, 48), [&](Frame f) { seen.frame(std::move(f)); },
                                    [&](const std::string& w) { seen.stop(w); }, why);
        xcb_destroy_window(other, id);
        std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));  // done on the server
        xcb_disconnect(other);
        if (stream) {
            std::unique_lock<std::mutex> hold(seen.lock);
            EXPECT_TRUE(seen.changed.wait_for(hold, 3s, [&] { return !seen.stopped.empty(); }));
            EXPECT_EQ(seen.stopped, "the window was closed");
        } else {
            EXPECT_EQ(why, "the window is gone");
        }
        stream.reset();
        win_.reset();
    }
}

TEST(CaptureAccess, noDisplayNoAccess) {
    ::setenv("DISPLAY", ":9999", 1);
    std::string why;
    EXPECT_FALSE(Display::open(why));
    EXPECT_EQ(why, "the display did not open");
}

}  // namespace
}  // namespace platform::capture
