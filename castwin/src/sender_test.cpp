/*
 * Tests the capture sizing, the status and destination readers, and a Sender driven on a real work
 * queue with a fake publisher and a fake capture. Event lines are written to a pipe and read back,
 * and exit codes are recorded instead of ending the process. Timers are off, so each test calls
 * onTick, onPoll and takeSessions itself. Every Sender call goes through run, which posts it onto
 * the queue and waits for it.
 */
#include "sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <future>
#include <thread>

#include "fake_publisher.h"

namespace castwin {
namespace {

namespace cap = platform::capture;
namespace video = platform::video;

TEST(CaptureSize, evenAndWithin4k) {
    struct Case { const char* name; channel::Rect rect; double scale; int w, h; };
    // For 4000x2500 at 1, f = min(3840/4000, 2160/2500) = 0.864, giving 3456x2160. 1280x720 at 1
    // already fits, so f stays 1.
    const Case cases[] = {
        {"3000x2000 at 2", {0, 0, 3000, 2000}, 2, 3240, 2160},
        {"1280x720 at 2", {0, 0, 1280, 720}, 2, 2560, 1440},
        {"crop 0.5x0.5 at 2", {3, 4, 0.5, 0.5}, 2, 2, 2},
        {"4000x2500 at 1", {0, 0, 4000, 2500}, 1, 3456, 2160},
        {"1280x720 at 1", {0, 0, 1280, 720}, 1, 1280, 720},
        {"huge crop", {0, 0, 1e300, 1e300}, 1, 2160, 2160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(captureSize(c.rect, c.scale), std::make_pair(c.w, c.h));
    }
}

// A picture on the video hardware's scaler has the window fitted in the capture's own pass, at
// its place in that picture; the wide one decides when both are wanted.
TEST(TakenSize, thePlaceInThePictureTheScalerFitsInTheCapture) {
    struct Case { const char* name; int w, h; const char* wide; const char* tall; int tw, th; };
    // Only "vt" fits frames in the capture; "gpu" and "cpu" keep the window's size, and "" marks a
    // picture that is not wanted.
    const Case cases[] = {
        {"16:9, both on vt", 1280, 720, "vt", "vt", 1920, 1080},
        {"square, wide on vt", 1000, 1000, "vt", "", 1080, 1080},
        {"16:9, only tall on vt", 1280, 720, "", "vt", 1080, 608},
        {"4k, both on vt", 3840, 2160, "vt", "vt", 1920, 1080},
        {"wide on the chip, tall on vt", 1280, 720, "gpu", "vt", 1080, 608},
        {"both on the chip", 1280, 720, "gpu", "gpu", 1280, 720},
        {"on the processor", 2560, 1440, "cpu", "", 2560, 1440},
        {"none wanted", 1280, 720, "", "", 1280, 720},
    };
    const Options options;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture wide(0, 1920, 1080, 5800, options, {}), tall(1, 1080, 1920, 4500, options, {});
        // A picture is wanted exactly when its case names a scaler.
        wide.wanted = *c.wide != 0;
        tall.wanted = *c.tall != 0;
        wide.how = c.wide;
        tall.how = c.tall;
        EXPECT_EQ(takenSize({c.w, c.h}, wide, tall), std::make_pair(c.tw, c.th));
    }
}

TEST(ReadDestination, requiredTextsAndDefaults) {
    struct Case { const char* json; bool ok; const char* id; const char* name; bool tall; };
    // A NUL in id or key makes that text missing, so the whole destination fails. "tall":"yes" and
    // "name":5 fall back to false and to the id.
    const Case cases[] = {
        {R"j({"id":"a","base":"rtmp://h/app","key":"k"})j", true, "a", "a", false},
        {R"j({"id":"a","base":"rtmp://h/app","key":"k","tall":true,"name":"Main"})j", true, "a", "Main", true},
        {R"j({"id":"a","base":"rtmp://h/app","key":"k","tall":"yes","name":5})j", true, "a", "a", false},
        {R"j({"id":"a","base":"rtmp://h/app"})j", false, "", "", false},
        {R"j({"id":1,"base":"rtmp://h/app","key":"k"})j", false, "", "", false},
        {R"j({"id":"a\u0000b","base":"rtmp://h/app","key":"k"})j", false, "", "", false},
        {R"j({"id":"a","base":"rtmp://h/app","key":"k\u0000"})j", false, "", "", false},
        {R"j(["id"])j", false, "", "", false},
        {R"j({"id":"a","base":"b","key":"k"} x)j", false, "", "", false},
        {"", false, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto d = readDestination(c.json);
        ASSERT_EQ(d.has_value(), c.ok);
        if (!d) continue;
        EXPECT_EQ(d->id, c.id);
        EXPECT_EQ(d->name, c.name);
        EXPECT_EQ(d->tall, c.tall);
    }
}

TEST(ReadStatus, variantsApartFromTheRest) {
    const auto s = readStatus(
        R"j({"outs":[{"id":"a","state":"live"}],"kbps":12,"variants":[{"kbps":3000,"key":true},{"kbps":0},{"kbps":9}]})j");
    ASSERT_TRUE(s);
    // members keeps the source text of every member except variants, in order and without braces.
    EXPECT_EQ(s->members, R"j("outs":[{"id":"a","state":"live"}],"kbps":12)j");
    ASSERT_EQ(s->variants.size(), 3u);
    EXPECT_EQ(s->variants[0].kbps, 3000);
    EXPECT_TRUE(s->variants[0].key);
    // An explicit 0 is a rate that is present, not a missing one.
    EXPECT_EQ(s->variants[1].kbps, 0);
    EXPECT_FALSE(s->variants[1].key);
    // Both a cut text and a non-object are rejected.
    EXPECT_FALSE(readStatus(R"j({"outs":[)j"));
    EXPECT_FALSE(readStatus("[]"));
}

// A capture that answers as it is told.
class FakeCapture final : public CaptureSeam {
public:
    bool allow = true;
    std::optional<cap::Window> window = cap::Window{7, {0, 0, 1280, 720}, true};
    bool startOk = true, declined = false;
    // Every config from start and from update is recorded, so its size counts capture
    // configurations.
    std::vector<cap::Config> configs;
    bool access(std::string& why) override {
        why = "no";
        return allow;
    }
    std::optional<cap::Window> find(std::uint32_t) override { return window; }
    double scale() override { return 1; }
    bool start(std::uint32_t, const cap::Config& c, cap::Stream::OnFrame, cap::Stream::OnStop, std::string& why,
               bool& d) override {
        configs.push_back(c);
        // why is always set, so the refusal cases show it in their error line.
        why = "the user said no";
        d = declined;
        return startOk;
    }
    void update(const cap::Config& c) override { configs.push_back(c); }
    void stop() override {}
};

// A Sender on a real queue with a fake publisher and capture; event lines go to a pipe.
class SenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The Sender's event lines go to the pipe's write end, and lines reads them from the other
        // end.
        ASSERT_EQ(::pipe(fds_), 0);
        channel::setEventFd(fds_[1]);
        options_.windowID = 7;
        options_.scaleMode = "vt";
        std::string why;
        q_ = platform::queue::Queue::start("castwin-test", why);
        ASSERT_TRUE(q_) << why;
    }
    void TearDown() override {
        // The Sender goes before the queue it posts to. Events then return to fd 1 before the pipe
        // is closed.
        sender_.reset();
        q_.reset();
        channel::setEventFd(1);
        ::close(fds_[1]);
        ::close(fds_[0]);
    }
    Sender& make(std::unique_ptr<testing::FakePublisher> pub = std::make_unique<testing::FakePublisher>()) {
        // These raw pointers stay usable because the Sender owns both fakes until it is reset.
        pub_ = pub.get();
        auto capture = std::make_unique<FakeCapture>();
        capture_ = capture.get();
        // Exit codes are collected rather than ending the test process.
        sender_ = std::make_unique<Sender>(options_, std::move(pub), std::move(capture), *q_, [this](int code) { exits_.push_back(code); });
        sender_->runTimers = false;  // the tests drive ticks and polls themselves
        return *sender_;
    }
    // Runs work on the Sender's queue and waits for it, as every Sender method expects.
    void run(std::function<void()> work) {
        // Capturing by reference is fine here because run returns only after work has finished.
        std::promise<void> done;
        q_->post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Waits until every wanted picture has the session made for it off the queue.
    void sessionsReady() {
        // Retries every 5 ms for up to 30 s, calling takeSessions on the queue as onNative and
        // onTick would.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < end) {
            run([&] {
                sender_->takeSessions();
                ready = (!sender_->wide.wanted || sender_->wide.hasSession()) && (!sender_->tall.wanted || sender_->tall.hasSession());
            });
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(ready);
    }
    // Event lines written so far.
    std::vector<std::string> lines() {
        std::string all;
        char buf[65536];
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        // The read is non-blocking, so the loop stops once the pipe is empty. Text after the last
        // newline is dropped.
        for (ssize_t r; (r = ::read(fds_[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(r));
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(all.substr(start, nl - start));
        return out;
    }

    int fds_[2] = {-1, -1};
    Options options_;
    std::unique_ptr<platform::queue::Queue> q_;
    std::unique_ptr<Sender> sender_;
    testing::FakePublisher* pub_ = nullptr;
    FakeCapture* capture_ = nullptr;
    std::vector<int> exits_;
};

TEST_F(SenderTest, startFailuresExitWithTheirCodes) {
    struct Case {
        const char* name;
        double rate;
        std::function<void(FakeCapture&)> set;
        int code;
        std::string line;
    };
    // Each failure exits with its own code and writes its error line last. A declined capture sets
    // permission true.
    const Case cases[] = {
        {"no access", 48000, [](FakeCapture& c) { c.allow = false; }, 3,
         R"j({"t":"error","message":"the Mac's Screen Recording permission is not given to this app","permission":true})j"},
        {"no window", 48000, [](FakeCapture& c) { c.window.reset(); }, 4,
         R"j({"t":"error","message":"the booth's window was not found (7)","permission":false})j"},
        {"no AAC at 12345 Hz", 12345, [](FakeCapture&) {}, 5,
         R"j({"t":"error","message":"this Mac's AAC encoder would not open at 12345 Hz","permission":false})j"},
        {"capture refused", 48000, [](FakeCapture& c) { c.startOk = false; }, 6,
         R"j({"t":"error","message":"the capture would not start: the user said no","permission":false})j"},
        {"user declined", 48000, [](FakeCapture& c) { c.startOk = false; c.declined = true; }, 6,
         R"j({"t":"error","message":"the capture would not start: the user said no","permission":true})j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sender_.reset();
        exits_.clear();
        // Drains any lines left over from the previous case.
        lines();
        options_.rate = c.rate;
        make();
        c.set(*capture_);
        run([&] { sender_->start(); });
        EXPECT_EQ(exits_, std::vector<int>{c.code});
        const auto got = lines();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), c.line);
    }
    sender_.reset();
    exits_.clear();
    options_.rate = 48000;
    // Without a publisher, start fails at its first check, exiting with 5 like a failed AAC
    // encoder.
    make(nullptr);
    run([&] { sender_->start(); });
    EXPECT_EQ(exits_, std::vector<int>{5});
    EXPECT_EQ(lines().back(), R"j({"t":"error","message":"the sender would not start","permission":false})j");
}

TEST_F(SenderTest, startedCaptureSaysWindowAndOpened) {
    make();
    run([&] { sender_->start(); });
    EXPECT_TRUE(exits_.empty());
    const auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], R"j({"t":"window","frame":[0,0,1280,720],"onScreen":true})j");
    EXPECT_EQ(got[1], R"j({"t":"opened","width":1920,"height":1080,"codec":"h264","fps":30,"hardware":true})j");
    // There is one config, at the window's 1280x720 since no picture is wanted yet. minIntervalNs
    // is 1/30 s less 0.5 ms.
    ASSERT_EQ(capture_->configs.size(), 1u);
    EXPECT_EQ(capture_->configs[0].width, 1280);
    EXPECT_EQ(capture_->configs[0].minIntervalNs, 32833333u);
    // Opening the sound path is the publisher's only call so far.
    EXPECT_EQ(pub_->calls, (std::vector<std::string>{"audioConfig 48000 2"}));

    // Crops: the same one twice updates once; width 0 removes it.
    run([&] { sender_->setCrop(channel::Rect{0, 0, 100, 50}); });
    run([&] { sender_->setCrop(channel::Rect{0, 0, 100, 50}); });
    run([&] { sender_->setCrop(std::nullopt); });
    // Three configs: start, the first crop, and removing the crop; the repeated crop added none.
    ASSERT_EQ(capture_->configs.size(), 3u);
    EXPECT_EQ(capture_->configs[1].width, 100);
    EXPECT_FALSE(capture_->configs[2].source);
    run([&] { sender_->stop(); });
}

TEST_F(SenderTest, cropBeforeTheCaptureIsForgotten) {
    make();
    run([&] { sender_->setCrop(channel::Rect{0, 0, 100, 50}); });
    run([&] { sender_->start(); });
    // The crop set before start was dropped, so the capture takes the whole window.
    ASSERT_EQ(capture_->configs.size(), 1u);
    EXPECT_EQ(capture_->configs[0].width, 1280);
}

TEST_F(SenderTest, outputsRefusalsAndWantedPictures) {
    make();
    const std::string a = R"j({"id":"a","base":"rtmp://127.0.0.1/live","key":"k"})j";
    run([&] { sender_->setOutput(a); });
    EXPECT_TRUE(sender_->wide.wanted);
    // wide is wanted at once, but its session is made off the queue and appears only after
    // takeSessions.
    EXPECT_FALSE(sender_->wide.hasSession()) << "made off the queue";
    sessionsReady();
    EXPECT_TRUE(sender_->wide.hasSession());
    // forceKey was set when the picture became wanted.
    EXPECT_TRUE(sender_->wide.forceKey);
    EXPECT_FALSE(sender_->tall.wanted);
    run([&] { sender_->setOutput(R"j({"id":"a","base":"rtmp://127.0.0.1/live","key":"k","tall":true})j"); });
    // The same id sent again replaces its entry: wide becomes unwanted and tall wanted.
    EXPECT_EQ(sender_->outs.size(), 1u);
    EXPECT_FALSE(sender_->wide.wanted);
    EXPECT_TRUE(sender_->wide.hasSession()) << "an unwanted picture keeps its session";
    EXPECT_TRUE(sender_->tall.wanted);
    run([&] { sender_->setOutput(R"j({"id":"b","base":"rtmp://127.0.0.1/live"})j"); });  // no key: nothing at all
    // answer sets the fake publisher's return value: 2 is refused as "picture", 1 as "address".
    pub_->answer = 2;
    run([&] { sender_->setOutput(R"j({"id":"c","base":"x","key":"k","tall":true})j"); });
    pub_->answer = 1;
    run([&] { sender_->setOutput(R"j({"id":"d","base":"x","key":"k"})j"); });
    run([&] { sender_->removeOutput("never"); });
    run([&] { sender_->removeOutput("a"); });
    // The refused c and d never entered outs, so removing a leaves no picture wanted.
    EXPECT_FALSE(sender_->tall.wanted);
    EXPECT_EQ(lines(), (std::vector<std::string>{R"j({"t":"refused","id":"c","why":"picture"})j",
                                                 R"j({"t":"refused","id":"d","why":"address"})j"}));
    // b never reached the publisher, while removeOutput passes on even "never".
    EXPECT_EQ(pub_->calls, (std::vector<std::string>{"set a 0", "set a 1", "set c 1", "set d 0", "remove never", "remove a"}));
}

// The capture follows the pictures wanted: frames at the wide picture's size while it is wanted
// (it takes them as they are), at the tall one's band when only it is, the window's own with none.
TEST_F(SenderTest, theCaptureTakesFramesAtTheWantedPicturesSize) {
    make();
    run([&] { sender_->start(); });
    const auto size = [&] { return std::make_pair(capture_->configs.back().width, capture_->configs.back().height); };
    // No picture is wanted yet, so frames come at the window's own size.
    EXPECT_EQ(size(), std::make_pair(1280, 720));
    run([&] { sender_->setOutput(R"j({"id":"a","base":"rtmp://127.0.0.1/live","key":"k"})j"); });
    EXPECT_EQ(size(), std::make_pair(1920, 1080));
    run([&] { sender_->setOutput(R"j({"id":"b","base":"rtmp://127.0.0.1/live","key":"k","tall":true})j"); });
    // Adding tall keeps the wide picture's size, so the capture is not updated.
    EXPECT_EQ(size(), std::make_pair(1920, 1080));
    const std::size_t configs = capture_->configs.size();
    run([&] { sender_->removeOutput("a"); });
    // With only tall wanted, frames come at the window's place in it, 1080x608.
    EXPECT_EQ(size(), std::make_pair(1080, 608));
    run([&] { sender_->removeOutput("b"); });
    EXPECT_EQ(size(), std::make_pair(1280, 720));
    // The two updates are from removing a and removing b.
    EXPECT_EQ(capture_->configs.size(), configs + 2) << "updated only when the size changes";
    run([&] { sender_->stop(); });
}

TEST_F(SenderTest, fillRepeatsIntoSkippedSlots) {
    struct Case { std::int64_t after; std::int64_t repeats; };
    // With 33 ms slots the threshold is 49. A gap of 120 gives 3 repeats and 400 is capped at 8;
    // 600 is over 500 and gets none, 49 gets none and 50 gets one.
    for (const Case& c : {Case{120, 3}, Case{400, 8}, Case{600, 0}, Case{49, 0}, Case{50, 1}}) {
        SCOPED_TRACE(c.after);
        sender_.reset();
        make();
        run([&] { sender_->setOutput(R"j({"id":"a","base":"rtmp://127.0.0.1/live","key":"k"})j"); });
        sessionsReady();
        Picture& wide = sender_->wide;
        wide.latest = std::make_shared<video::Nv12>(1920, 1080);
        wide.latest->fillBlack();
        // An encode at 1000 sets the lastMs that fill counts from.
        wide.encode(1000);
        run([&] { sender_->fill(wide, 1000 + c.after, 8); });
        EXPECT_EQ(wide.again, c.repeats);
        EXPECT_EQ(wide.lastMs, 1000 + 33 * c.repeats);
    }
}

TEST_F(SenderTest, streamEveryFourthGoodPollAndOneStop) {
    make();
    run([&] { sender_->start(); });
    lines();
    pub_->status = R"j({"outs":[],"variants":[{"kbps":3000,"key":true},{"kbps":-4},{"kbps":100}]})j";
    // Three good polls count 1 to 3 and write nothing.
    for (int i = 0; i < 3; ++i) run([&] { sender_->onPoll(); });
    pub_->status = "{\"outs\":[";  // cut: not counted
    run([&] { sender_->onPoll(); });
    EXPECT_TRUE(lines().empty());
    pub_->status = R"j({"outs":[],"variants":[]})j";
    // The fourth good poll writes the line. Its variants are empty, so the rates set by the
    // earlier polls stay.
    run([&] { sender_->onPoll(); });
    EXPECT_EQ(sender_->wide.kbps, 3000);
    EXPECT_EQ(sender_->wide.kbpsLow, 3000);
    // The -4 sent for tall left it at its starting 4500.
    EXPECT_EQ(sender_->tall.kbps, 4500);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           R"j({"t":"stream","outs":[],"wide":{"kbps":3000,"captured":0,"encoded":0,"on":false},)j"
                           R"j("tall":{"kbps":4500,"captured":0,"encoded":0,"on":false},"sound":0})j"}));
    run([&] { sender_->stop(); });
    // The second stop adds no line and no exit.
    run([&] { sender_->stop(); });
    const auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(R"j({"t":"stopped","wide":0,"tall":0,"sound":0,"stats":{"wide":{"captured":0,)j")) << got[0];
    EXPECT_NE(got[0].find(R"j("sound":{"frames":0,"lead":0,"fills":0,"filled":0,"trims":0,"trimmed":0})j"), std::string::npos);
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_EQ(pub_->calls.back(), "stop");
}

TEST_F(SenderTest, firstFrameAfterClockStartsTheTimelineAndSound) {
    make();
    run([&] { sender_->start(); });
    run([&] { sender_->setOutput(R"j({"id":"a","base":"rtmp://127.0.0.1/live","key":"k"})j"); });
    sessionsReady();
    run([&] { sender_->onAudio(std::vector<float>(2 * 48000, 0.1f), 99.0); });  // held back
    auto frame = std::make_shared<video::Nv12>(1280, 720);
    frame->fillBlack();
    run([&] { sender_->onNative(frame, 5e9); });  // no clock yet: fitted, not encoded
    EXPECT_TRUE(sender_->wide.latest);
    EXPECT_EQ(sender_->wide.lastMs, -1);
    // Only the pair is set here; ctxStart is fixed by the next frame.
    run([&] { sender_->act(channel::ClockFrame{{100.0, 5e9}}); });
    run([&] { sender_->onNative(frame, 5e9); });
    EXPECT_EQ(sender_->wide.lastMs, 0);
    EXPECT_EQ(sender_->ctxStart, 100.0);
    run([&] { sender_->onNative(frame, 5.12e9); });
    // This frame is 120 ms after the first; with 33 ms slots, three repeats fill 33, 66 and 99.
    EXPECT_EQ(sender_->wide.lastMs, 120);
    EXPECT_EQ(sender_->wide.again, 3);
    run([&] { sender_->stop(); });
    std::lock_guard<std::mutex> hold(pub_->lock);
    // Five units: at 0, 33, 66, 99 and 120 ms.
    ASSERT_EQ(pub_->videos.size(), 5u);
    EXPECT_EQ(pub_->videos[1].pts, 33);
    // The first unit is a keyframe, since the picture became wanted with forceKey set.
    EXPECT_TRUE(pub_->videos[0].key);
    // The held second of sound was cut at the picture's time: it ended before it, nothing is sent.
    EXPECT_TRUE(pub_->audioMs.empty());
}

}  // namespace
}  // namespace castwin
