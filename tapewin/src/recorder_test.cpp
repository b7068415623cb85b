/*
 * Checks the recorder's helpers for bit rate, frame timing, lost slots and file size against
 * tables of cases, then drives a whole Recorder through fake capture, encoder and file seams. The
 * fakes share one World, which records what the recorder asked of them and holds the switches that
 * make them refuse. RecorderTest posts each call onto a real queue and, through run, waits until
 * that queue has also run the follow-on work, so checks read World and the captured event lines
 * only after the recorder has settled. Capture frames are stamped from a manual clock, and Clock
 * frames tie sound-clock seconds to that clock's nanoseconds.
 */
#include "recorder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <future>

#include "platform/capture/source.h"
#include "platform/clock/clock.h"
#include "testsupport/capture.h"
#include "testsupport/lines.h"
#include "testsupport/temp_dir.h"

namespace tapewin {
namespace {

// Picture sizes and rates with the average bit rate of each codec.
struct RateCase {
    // The cases expect 0.05 bits per pixel per frame for hevc and 0.09 for h264, held between 8
    // 000 000 and 80 000 000; for example 1920*1080*60*0.09 gives 11 197 440.
    std::int64_t w, h, fps;
    bool hevc;
    std::int64_t bps;
    [[nodiscard]] std::string name() const {
        // Labels each case in SCOPED_TRACE output, e.g. "1920x1080@60 hevc".
        return std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(fps) + (hevc ? " hevc" : " h264");
    }
};
constexpr RateCase rateCases[] = {
    {1920, 1080, 60, true, 8000000},    // 6 220 800 raised
    {1920, 1080, 60, false, 11197440},
    {1280, 720, 30, true, 8000000},
    {1280, 720, 30, false, 8000000},
    {3840, 2160, 120, true, 49766400},
    {3840, 2160, 120, false, 80000000},  // 89 579 520 lowered
};

TEST(TapewinBitRate, formulaAndBounds) {
    for (const RateCase& c : rateCases) {
        SCOPED_TRACE(c.name());
        EXPECT_EQ(bitRate(c.w, c.h, c.fps, c.hevc), c.bps);
    }
    // INT64_MAX / 2 times 4 pixels overflows an int64 product, so the expected result is the 80
    // 000 000 ceiling rather than a wrapped value.
    EXPECT_EQ(bitRate(INT64_MAX / 2, 4, 60, true), 80000000) << "the product saturates";
}

TEST(TapewinFrameClock, ticksRoundAndAlwaysRise) {
    struct Case { const char* name; std::vector<double> ctx; std::vector<std::int64_t> ticks; };
    // Ticks run at 90 kHz: 12.6 - 12.5 = 0.1 s gives 9000. Half a tick past the start rounds up to
    // 1 and 2.49 ticks down to 2. A repeated or earlier sound-clock time still yields the previous
    // tick plus one, so ticks strictly rise.
    const Case cases[] = {
        {"first is media time 0", {12.5, 12.6}, {0, 9000}},
        {"halves away from zero", {1.0, 1.0 + 0.5 / 90000, 1.0 + 2.49 / 90000}, {0, 1, 2}},
        {"the same tick twice", {3.0, 3.1, 3.1}, {0, 9000, 9001}},
        {"a clock stepped back", {3.0, 3.1, 2.0}, {0, 9000, 9001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClock clock;
        std::vector<std::int64_t> got;
        // -99 stands in for a missing tick so that a refused reading shows up in the vector
        // comparison instead of shortening it.
        for (double ctx : c.ctx) got.push_back(clock.ticks(ctx).value_or(-99));
        EXPECT_EQ(got, c.ticks);
        // ctxStart keeps the first sound-clock reading, the one that became tick 0.
        EXPECT_EQ(clock.ctxStart(), c.ctx.front());
    }
    FrameClock clock;
    // NaN gives no tick, and no start is taken from it, so the next call still becomes tick 0.
    EXPECT_FALSE(clock.ticks(std::nan("")));
    ASSERT_TRUE(clock.ticks(0));
    EXPECT_FALSE(clock.ticks(1e300)) << "ticks beyond i64 are dropped";
    // Only tick 0 was handed out, so the media time in seconds is still 0.
    EXPECT_EQ(clock.seconds(), 0);
}

TEST(TapewinFrameClock, gaps) {
    struct Case { const char* name; double gapMs; bool over40; bool event; };
    // gapsOver40 counts only gaps strictly over 40 ms, a gap event needs strictly over 100 ms, and
    // gapMaxMs records the largest gap either way.
    const Case cases[] = {
        {"exactly 40 ms", 40, false, false},
        {"just over 40 ms", 40.5, true, false},
        {"exactly 100 ms", 100, true, false},
        {"just over 100 ms", 100.5, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameClock clock;
        EXPECT_FALSE(clock.completeFrame(1e9)) << "the first frame is never a gap";
        // completeFrame takes host nanoseconds, hence gapMs * 1e6.
        const auto gap = clock.completeFrame(1e9 + c.gapMs * 1e6);
        EXPECT_EQ(clock.gapsOver40(), c.over40 ? 1 : 0);
        EXPECT_EQ(gap.has_value(), c.event);
        EXPECT_DOUBLE_EQ(clock.gapMaxMs(), c.gapMs);
        EXPECT_EQ(clock.complete(), 2);
    }
}

TEST(TapewinFrameClock, gapCarriesIdleFramesAndMediaTime) {
    FrameClock clock;
    clock.completeFrame(1e9);
    ASSERT_EQ(clock.ticks(5.0), 0);
    ASSERT_EQ(clock.ticks(5.5), 45000);
    clock.idleFrame();
    clock.idleFrame();
    clock.idleFrame();
    const auto gap = clock.completeFrame(1.25e9);
    ASSERT_TRUE(gap);
    EXPECT_DOUBLE_EQ(gap->ms, 250);
    EXPECT_EQ(gap->idleDuring, 3);
    EXPECT_DOUBLE_EQ(gap->seconds, 0.5);
    EXPECT_EQ(clock.idle(), 3);
    clock.idleFrame();
    const auto next = clock.completeFrame(1.5e9);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->idleDuring, 1) << "idle frames count from the last complete frame";
}

TEST(TapewinLostSlots, wholeSlotsPastTheFirst) {
    struct Case { double gapMs; std::int64_t fps, lost; };
    // The cases fit rounding the gap to the nearest number of frame periods and subtracting one:
    // 50.1 ms at 30 fps is 1.503 periods, so 1 is lost; 49 ms is 1.47, so 0; 2999 ms is 89.97, so
    // 89. A gap of 3000 ms, a zero rate and a negative gap all give 0.
    const Case cases[] = {
        {33.3, 30, 0}, {49, 30, 0}, {50.1, 30, 1}, {100, 30, 2}, {1500, 30, 44}, {2999, 30, 89},
        {3000, 30, 0},  // the window out of view
        {100, 60, 5},  {100, 0, 0}, {-5, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.gapMs) + " ms at " + std::to_string(c.fps));
        // lostSlots takes the gap in nanoseconds.
        EXPECT_EQ(lostSlots(c.gapMs * 1e6, c.fps), c.lost);
    }
}

TEST(TapewinRecorder, fileBytesCountsRegularFilesOnly) {
    // A missing path, a directory and a device all give 0 bytes.
    EXPECT_EQ(Recorder::fileBytes("/nonexistent/tapewin"), 0);
    EXPECT_EQ(Recorder::fileBytes("/tmp"), 0);
    EXPECT_EQ(Recorder::fileBytes("/dev/null"), 0);
}

namespace cap = platform::capture;
namespace video = platform::video;
namespace channel = castwin::channel;

// What the fakes saw and what they are told to do; the fakes live inside the recorder.
struct World {
    // capture
    bool access = true;
    // When set, list refuses with this text, even an empty one.
    std::optional<std::string> listRefusal;
    // The only window find can return; its id 7 matches options_.windowID.
    std::optional<cap::Window> window = cap::Window{7, {10, 20, 320, 240}, true};
    // startOk false makes start fail; declined is reported with either outcome.
    bool startOk = true, declined = false;
    // Kept so the test can feed frames and end the capture as the capture would.
    cap::Stream::OnFrame onFrame;
    cap::Stream::OnStop onStop;
    // Every config handed to start and update, in order.
    std::vector<cap::Config> configs;
    // encoders
    std::vector<std::string> encoderRefuses;  // codecs that do not open
    // Each session config asked for, refused codecs included.
    std::vector<video::SessionConfig> sessions;
    bool encoderFull = false;
    // Ticks of each picture the encoder accepted.
    std::vector<std::int64_t> offered;  // ticks
    // files
    bool opens = true;
    // Counts createFile calls, including the ones that fail.
    int creates = 0;
    std::vector<std::string> calls;  // "v <ticks>" or "a <frame> <frames>", in order
    std::vector<float> sound;        // every sound block, interleaved
    // Codes passed to the exit seam, which records them instead of ending the process.
    std::vector<int> exits;
};

class FakeCapture final : public cap::Source {
public:
    explicit FakeCapture(World& w) : w_(w) {}
    // The reason is always set; the access flag alone decides the answer.
    bool access(std::string& why) override {
        why = "no";
        return w_.access;
    }
    bool list(std::string& why) override {
        if (!w_.listRefusal) return true;
        why = *w_.listRefusal;
        return false;
    }
    std::optional<cap::Window> find(std::uint32_t id) override {
        return w_.window && w_.window->id == id ? w_.window : std::nullopt;
    }
    double scale() override { return 1; }
    // The config is recorded before the outcome, so a refused start still shows in configs. why is
    // always set, which is why each start failure message ends in "The user declined". The
    // callbacks are stored only on success, so an empty w_.onFrame means the start failed.
    bool start(std::uint32_t, const cap::Config& c, cap::Stream::OnFrame f, cap::Stream::OnStop s, std::string& why,
               bool& declined) override {
        w_.configs.push_back(c);
        why = "The user declined";
        declined = w_.declined;
        if (!w_.startOk) return false;
        w_.onFrame = std::move(f);
        w_.onStop = std::move(s);
        return true;
    }
    void update(const cap::Config& c) override { w_.configs.push_back(c); }
    void stop() override {}

private:
    World& w_;
};

// Encodes at once: every offered picture is one unit at its own ticks.
class FakeEncoder final : public Encoder {
public:
    FakeEncoder(World& w, video::Session::Output out) : w_(w), out_(std::move(out)) {}
    // A full encoder returns false and records nothing; otherwise one unit is delivered at once
    // through out_, with ms set to the ticks and a fixed payload that nothing inspects.
    bool offer(video::Picture, std::int64_t ticks, bool key, std::size_t) override {
        if (w_.encoderFull) return false;
        w_.offered.push_back(ticks);
        video::AccessUnit unit;
        unit.ms = ticks;
        unit.key = key;
        unit.data = {0, 0, 0, 1, 0x26};
        out_(unit);
        return true;
    }
    void complete() override {}

private:
    World& w_;
    video::Session::Output out_;
};

class FakeFile final : public MovieFile {
public:
    // Takes ownership of the descriptor that createFile was given and closes it on destruction.
    FakeFile(World& w, int fd) : w_(w), fd_(fd) {}
    ~FakeFile() override { ::close(fd_); }
    bool start(std::string&) override { return true; }
    bool video(std::span<const std::uint8_t>, std::int64_t ticks, bool) override {
        w_.calls.push_back("v " + std::to_string(ticks));
        return true;
    }
    void audio(std::span<const float> block, std::int64_t frame) override {
        // Blocks are interleaved stereo, so the frame count is half the sample count.
        w_.calls.push_back("a " + std::to_string(frame) + " " + std::to_string(block.size() / 2));
        w_.sound.insert(w_.sound.end(), block.begin(), block.end());
    }
    bool finish() override {
        finished_ = true;
        return true;
    }
    // Reports writing until finish has been called.
    [[nodiscard]] bool writing() const override { return !finished_; }
    [[nodiscard]] std::string error() const override { return {}; }

private:
    World& w_;
    int fd_;
    bool finished_ = false;
};

// A recorder on a real queue with fake capture, encoder and file; frames are stamped by a manual
// clock and event lines go to an in-memory file.
class RecorderTest : public ::testing::Test {
protected:
    // Event lines go to an in-memory file. The requested 641x361 is odd while the pool makes
    // 640x360 pictures, and the no-encoder case expects 640x360 in its message. Without a queue
    // every test stops here.
    void SetUp() override {
        channel::setEventFd(events_.fd());
        options_.windowID = 7;
        options_.out = (dir_.path() / "rec.mp4").string();
        options_.reqW = 641;
        options_.reqH = 361;
        options_.fps = 30;
        std::string why;
        q_ = platform::queue::Queue::start("tapewin-test", why);
        ASSERT_TRUE(q_) << why;
    }
    // The recorder is dropped on its queue before the queue goes, and event lines are sent back to
    // descriptor 1.
    void TearDown() override {
        if (q_) drop();
        q_.reset();
        channel::setEventFd(1);
    }
    // Ends the recorder on its queue, as the process would never do.
    void drop() {
        run([this] { rec_.reset(); });
    }
    Recorder& make() {
        Seams seams;
        seams.capture = std::make_unique<FakeCapture>(w_);
        // Each config is recorded before any refusal, so a refused hevc still appears in sessions
        // ahead of the h264 that opened.
        seams.openEncoder = [this](const video::SessionConfig& c, video::Session::Output out, std::string&) -> std::unique_ptr<Encoder> {
            w_.sessions.push_back(c);
            if (std::find(w_.encoderRefuses.begin(), w_.encoderRefuses.end(), c.codec) != w_.encoderRefuses.end()) return nullptr;
            return std::make_unique<FakeEncoder>(w_, std::move(out));
        };
        seams.createFile = [this](int fd, const FileSpec&, std::string&) -> std::unique_ptr<MovieFile> {
            ++w_.creates;
            // No FakeFile takes the descriptor on this path, so it is closed here.
            if (!w_.opens) {
                ::close(fd);
                return nullptr;
            }
            return std::make_unique<FakeFile>(w_, fd);
        };
        seams.exit = [this](int code) { w_.exits.push_back(code); };
        // The recorder receives the seams by move; World stays with the fixture so checks can read
        // it.
        rec_ = std::make_unique<Recorder>(options_, *q_, std::move(seams));
        return *rec_;
    }
    // Runs work on the recorder's queue and waits until the queue has also run what the work
    // posted (encoded pictures, the finishing step).
    void run(std::function<void()> work) {
        // The first round runs work; later rounds run nothing and only wait, so work posted by the
        // previous round, up to three levels deep, has run before returning. Capturing done by
        // reference holds because each round waits before the promise goes out of scope.
        for (int round = 0; round < 4; ++round) {
            std::promise<void> done;
            q_->post([&] {
                if (work) work();
                done.set_value();
            });
            done.get_future().wait();
            work = nullptr;
        }
    }
    void started() {
        make();
        // If the capture never started, the captured event lines explain why.
        run([this] { rec_->start(); });
        ASSERT_TRUE(w_.onFrame) << events_.text();
    }
    // One frame from the capture, stamped with the clock's time now.
    void frame(bool idle = false) {
        cap::Frame f;
        f.ptsNs = clock_.now_ns();
        f.idle = idle;
        // Idle frames carry no picture, only their stamp.
        if (!idle) f.picture = pool_->take();
        // Delivers the frame as the capture would, then waits for whatever that posted onto the
        // queue.
        w_.onFrame(std::move(f));
        run(nullptr);
    }
    void act(channel::Frame f) {
        // f is moved inside the queued task while run waits, so the reference stays valid.
        run([&] { rec_->act(std::move(f)); });
    }
    // The sound clock reads `ctx` seconds at the clock's time now.
    void clockAt(double ctx) { act(channel::ClockFrame{{ctx, static_cast<double>(clock_.now_ns())}}); }
    // `frames` of a constant non-zero level starting at ctx on the sound clock.
    void sound(double at, std::int64_t frames, float level = 0.5f) {
        // Two floats per frame, since sound is interleaved stereo.
        act(channel::SoundFrame{at, std::vector<float>(static_cast<std::size_t>(2 * frames), level)});
    }
    std::vector<std::string> events(std::string_view type) const {
        std::vector<std::string> out;
        for (auto& line : testsupport::split_lines(events_.text())) {
            // Matching on the prefix requires "t" to be the first key of each line.
            if (line.starts_with("{\"t\":\"" + std::string(type) + "\"")) out.push_back(line);
        }
        return out;
    }
    std::int64_t leadingZeroFrames() const {
        std::size_t i = 0;
        while (i < w_.sound.size() && w_.sound[i] == 0.0f) ++i;
        // Sent sound is never zero, so the leading zeros are the silence the recorder laid in
        // before it; two samples make one frame.
        return static_cast<std::int64_t>(i / 2);
    }

    testsupport::FileCapture events_;
    testsupport::TempDir dir_;
    Options options_;
    World w_;
    platform::clock::ManualClock clock_{1000000000};
    std::shared_ptr<video::Pool> pool_ = video::Pool::make(640, 360);
    std::unique_ptr<platform::queue::Queue> q_;
    std::unique_ptr<Recorder> rec_;
};

// Each start-up failure must exit once with its own code and end with one error line.
TEST_F(RecorderTest, startUpFailuresExitWithTheirCodes) {
    struct Case {
        const char* name;
        std::function<void(World&)> set;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"no access", [](World& w) { w.access = false; }, 3,
         R"j({"t":"error","message":"the Mac's Screen Recording permission is not given to this app","permission":true})j"},
        {"window list refused", [](World& w) { w.listRefusal = "not now"; }, 3,
         R"j({"t":"error","message":"the window list was refused: not now","permission":true})j"},
        {"window list refused without a reason", [](World& w) { w.listRefusal = ""; }, 3,
         R"j({"t":"error","message":"the window list was refused: ?","permission":true})j"},
        {"no such window", [](World& w) { w.window->id = 8; }, 4,
         R"j({"t":"error","message":"the booth's window was not found (7)","permission":false})j"},
        {"no encoder", [](World& w) { w.encoderRefuses = {"hevc", "h264"}; }, 5,
         R"j({"t":"error","message":"no hardware encoder takes 640x360","permission":false})j"},
        {"capture refused", [](World& w) { w.startOk = false; }, 6,
         R"j({"t":"error","message":"the capture would not start: The user declined","permission":false})j"},
        {"user declined (-3801)", [](World& w) { w.startOk = false; w.declined = true; }, 6,
         R"j({"t":"error","message":"the capture would not start: The user declined","permission":true})j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FileCapture lines;
        channel::setEventFd(lines.fd());
        // World is reset per case and lines are captured per case, so nothing leaks between cases.
        w_ = World{};
        c.set(w_);
        make();
        run([this] { rec_->start(); });
        EXPECT_EQ(w_.exits, std::vector<int>{c.code});
        const auto all = testsupport::split_lines(lines.text());
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), c.line);
        // The recorder is dropped on its queue before the next make replaces it.
        drop();
    }
}

TEST_F(RecorderTest, opensHevcElseH264WithTheBitRateAndIdleFrames) {
    for (const RateCase& c : rateCases) {
        SCOPED_TRACE(c.name());
        testsupport::FileCapture lines;
        channel::setEventFd(lines.fd());
        w_ = World{};
        // Refusing hevc for the h264 rows checks the fallback order.
        if (!c.hevc) w_.encoderRefuses = {"hevc"};
        options_.reqW = c.w;
        options_.reqH = c.h;
        options_.fps = c.fps;
        make();
        run([this] { rec_->start(); });
        EXPECT_TRUE(w_.exits.empty());
        ASSERT_FALSE(w_.sessions.empty());
        EXPECT_EQ(w_.sessions.back().codec, c.hevc ? "hevc" : "h264");
        EXPECT_EQ(w_.sessions.back().bitsPerSecond, c.bps);
        ASSERT_EQ(w_.configs.size(), 1u);
        EXPECT_TRUE(w_.configs[0].idleFrames);
        // The minimum interval is half a millisecond under the frame period: at 30 fps 33 333
        // 333.3 - 500 000 truncates to 32 833 333 ns.
        EXPECT_EQ(w_.configs[0].minIntervalNs, static_cast<std::uint64_t>(1e9 / static_cast<double>(c.fps) - 5e5));
        const auto all = testsupport::split_lines(lines.text());
        // Exactly two lines: the window as found, then the opened stream.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0], R"j({"t":"window","frame":[10,20,320,240],"onScreen":true,"layer":0})j");
        EXPECT_EQ(all[1], R"j({"t":"opened","width":)j" + std::to_string(c.w) + R"j(,"height":)j" + std::to_string(c.h) +
                              R"j(,"codec":")j" + (c.hevc ? "hevc" : "h264") + R"j(","fps":)j" + std::to_string(c.fps) + "}");
        drop();
    }
}

TEST_F(RecorderTest, picturesAreTimedOnTheSoundClock) {
    struct Step {
        enum Kind { clockAt, frameAfterNs } kind;
        double value;
    };
    struct Case { const char* name; std::vector<Step> steps; std::vector<std::int64_t> ticks; };
    using S = Step;
    // In the first case 33 333 333 ns is 2999.99997 ticks, so 3000. In the second, 5556 ns is
    // 0.50004 ticks, rounding to 1; 5555 ns more makes 11111 ns, 0.99999, rounding to 1 again,
    // which is already used, so 2. In the last case the clock is re-anchored at 20 s where it read
    // 50 s, so the next picture falls before the start and gets 9000 + 1.
    const Case cases[] = {
        {"frames before the first Clock are not encoded; the first after is media time 0",
         {{S::frameAfterNs, 0}, {S::clockAt, 50}, {S::frameAfterNs, 33333333}, {S::frameAfterNs, 33333333}}, {0, 3000}},
        {"ticks round halves away from zero",
         {{S::clockAt, 50}, {S::frameAfterNs, 0}, {S::frameAfterNs, 5556}, {S::frameAfterNs, 5555}}, {0, 1, 2}},
        {"the same tick twice gives the last tick + 1",
         {{S::clockAt, 50}, {S::frameAfterNs, 0}, {S::frameAfterNs, 1000}}, {0, 1}},
        {"a clock stepped back gives the last tick + 1",
         {{S::clockAt, 50}, {S::frameAfterNs, 0}, {S::frameAfterNs, 100000000}, {S::clockAt, 20}, {S::frameAfterNs, 0}},
         {0, 9000, 9001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w_ = World{};
        started();
        for (const Step& step : c.steps) {
            if (step.kind == S::clockAt) {
                clockAt(step.value);
            } else {
                // The manual clock moves first, so the frame is stamped at the new time.
                clock_.advance(static_cast<std::uint64_t>(step.value));
                frame();
            }
        }
        EXPECT_EQ(w_.offered, c.ticks);
        std::vector<std::string> written;
        for (auto t : c.ticks) written.push_back("v " + std::to_string(t));
        // No sound was sent, so the calls are the picture writes alone.
        EXPECT_EQ(w_.calls, written) << "each encoded picture is written at its ticks";
        drop();
    }
}

TEST_F(RecorderTest, gapsBetweenCompleteFrames) {
    struct Case { const char* name; double gapMs; int idleBetween; int over40; std::size_t gapEvents; };
    const Case cases[] = {
        {"exactly 40 ms", 40, 0, 0, 0},
        {"exactly 100 ms", 100, 0, 1, 0},
        {"just over 100 ms after three idle frames", 100.001, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FileCapture lines;
        channel::setEventFd(lines.fd());
        w_ = World{};
        started();
        clockAt(50);
        frame();
        clock_.advance(33333333);
        frame();  // media time 3000 ticks
        // Splits the gap evenly over the idle frames and the final frame; integer division may
        // leave a remainder.
        const auto step = static_cast<std::uint64_t>(c.gapMs * 1e6) / static_cast<std::uint64_t>(c.idleBetween + 1);
        for (int i = 0; i < c.idleBetween; ++i) {
            clock_.advance(step);
            frame(true);
        }
        // Puts the final frame exactly gapMs after the second picture, remainder included: 100.001
        // ms with three idle frames gives steps of 25 000 250 ns, and set adds the remaining 25
        // 000 250.
        clock_.set(clock_.now_ns() + static_cast<std::uint64_t>(c.gapMs * 1e6) - step * static_cast<std::uint64_t>(c.idleBetween));
        frame();
        run([this] { rec_->stop(); });
        std::vector<std::string> gaps;
        for (auto& line : testsupport::split_lines(lines.text()))
            if (line.starts_with(R"j({"t":"gap",)j")) gaps.push_back(line);
        ASSERT_EQ(gaps.size(), c.gapEvents) << lines.text();
        if (!gaps.empty()) {
            EXPECT_NEAR(testsupport::number_field(gaps[0], "ms").value_or(-1), c.gapMs, 1e-3);
            // Only the last case reaches here: three idle frames, and the media time of the
            // 3000-tick picture.
            EXPECT_EQ(testsupport::number_field(gaps[0], "idleDuring"), 3);
            EXPECT_EQ(testsupport::number_field(gaps[0], "seconds"), 3000.0 / 90000);
            EXPECT_GT(testsupport::number_field(gaps[0], "wall").value_or(0), 1.7e12) << "milliseconds since 1970";
        }
        const auto all = testsupport::split_lines(lines.text());
        ASSERT_FALSE(all.empty());
        // The stop's summary is the last line written.
        const std::string& stopped = all.back();
        // Three complete frames, the two initial pictures and the final one; idle frames do not
        // count.
        EXPECT_EQ(testsupport::number_field(stopped, "complete"), 3) << stopped;
        EXPECT_EQ(testsupport::number_field(stopped, "gapsOver40"), c.over40);
        EXPECT_NEAR(testsupport::number_field(stopped, "gapMaxMs").value_or(-1), c.gapMs, 1e-3);
        // A requested stop exits with 0.
        EXPECT_EQ(w_.exits, std::vector<int>{0});
        drop();
    }
}

TEST_F(RecorderTest, soundIsLaidOnTheTimelineAndTheLastBlockIsShort) {
    struct Chunk { double at; std::int64_t frames; };
    struct Case {
        const char* name;
        std::vector<Chunk> before;  // sent before the first picture
        double pictureAt;           // sound-clock time of the first picture
        std::vector<Chunk> after;
        std::int64_t zeros;   // leading zero frames in the file
        std::int64_t frames;  // sound frames in the file
    };
    // Sound runs at 48 kHz, so 4800 frames is 0.1 s; a first chunk 0.5 s after the picture leaves
    // 24000 zero frames ahead of it, while one 5 s late gets only 2 s, 96000, of silence.
    const Case cases[] = {
        {"0.5 s late", {}, 10, {{10.5, 4800}}, 24000, 24000 + 4800},
        {"5 s late fills only 2 s", {}, 10, {{15, 4800}}, 96000, 96000 + 4800},
        {"an overlap of 100 frames is trimmed", {}, 10, {{10, 4800}, {10 + 4700.0 / 48000, 1000}}, 0, 4800 + 900},
        {"a chunk wholly before the timeline adds nothing", {}, 10, {{10, 4800}, {10, 1000}, {10.1, 100}}, 0, 4900},
        {"20 s before the first picture keeps the last 10 s, from the picture on",
         {{0, 480000}, {10, 480000}}, 15, {}, 0, 240000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w_ = World{};
        started();
        // Overlap case: the second chunk starts at frame 4700 of 4800 already laid, so 100 frames
        // are dropped and 900 kept. A chunk at 10 s after 4800 frames adds nothing; one at 10.1 s
        // starts at frame 4800 and adds 100. Two 10 s chunks span 0 to 20 s; with the picture at
        // 15 s only 5 s, 240000 frames, remain.
        clockAt(c.pictureAt);
        for (const Chunk& k : c.before) sound(k.at, k.frames);
        frame();
        for (const Chunk& k : c.after) sound(k.at, k.frames);
        run([this] { rec_->stop(); });
        EXPECT_EQ(w_.exits, std::vector<int>{0});
        EXPECT_EQ(leadingZeroFrames(), c.zeros);
        EXPECT_EQ(static_cast<std::int64_t>(w_.sound.size() / 2), c.frames);
        // Blocks of 1024 at rising positions; only the last is shorter.
        std::int64_t next = 0;
        std::vector<std::int64_t> sizes;
        // Each block must start where the previous one ended, beginning at frame 0.
        for (const auto& call : w_.calls) {
            if (!call.starts_with("a ")) continue;
            std::int64_t at = 0, n = 0;
            ASSERT_EQ(std::sscanf(call.c_str(), "a %ld %ld", &at, &n), 2);
            EXPECT_EQ(at, next);
            next += n;
            sizes.push_back(n);
        }
        ASSERT_FALSE(sizes.empty());
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1024);
        // A total divisible by 1024 ends with a full block.
        EXPECT_EQ(sizes.back(), c.frames % 1024 == 0 ? 1024 : c.frames % 1024);
        drop();
    }
}

TEST_F(RecorderTest, soundWaitsForAFileThatDoesNotOpen) {
    w_.opens = false;
    started();
    clockAt(0);
    frame();
    // Sixty calls of one second each.
    for (int s = 0; s < 60; ++s) sound(s, 48000);
    EXPECT_GT(w_.creates, 0) << "every encoded picture tries to open the file";
    // 10 s at 48 kHz is 480000 frames, 468.75 blocks; only whole blocks are held.
    EXPECT_EQ(rec_->pendingBlocks(), 468u) << "10 s of blocks at 48 kHz";
    const auto failures = events("error");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back(), R"j({"t":"error","message":"the writer refused the tracks","permission":false})j");

    w_.opens = true;
    clock_.advance(33333333);
    frame();
    ASSERT_GE(w_.calls.size(), 469u);
    // 2 880 000 / 1024 is 2812 whole blocks, and the held ones are the last 468, so the first held
    // block starts at frame (2812 - 468) * 1024.
    const std::int64_t total = 60 * 48000 / 1024;  // whole blocks made
    for (std::size_t i = 0; i < 468; ++i) {
        EXPECT_EQ(w_.calls[i], "a " + std::to_string((total - 468 + static_cast<std::int64_t>(i)) * 1024) + " 1024");
    }
    // 33 333 333 ns after tick 0 gives 3000 ticks.
    EXPECT_EQ(w_.calls[468], "v 3000") << "the held sound goes in first, then the picture";
    EXPECT_EQ(rec_->pendingBlocks(), 0u);
}

TEST_F(RecorderTest, framesAndSoundAfterTheStopAreIgnored) {
    started();
    clockAt(0);
    frame();
    sound(0, 2048);
    // Hold the queue so that the stop and what follows it are queued together.
    std::promise<void> release;
    auto held = release.get_future().share();
    // The shared future is copied into the task and blocks the queue until release, so the stop,
    // the late frame and the late sound all queue behind it in that order.
    q_->post([held] { held.wait(); });
    q_->post([this] { rec_->stop(); });
    clock_.advance(33333333);
    cap::Frame late;
    late.ptsNs = clock_.now_ns();
    late.picture = pool_->take();
    // The capture calls in while the queue is held; what it posts runs after the stop.
    w_.onFrame(std::move(late));
    // 2048 floats are 1024 stereo frames, placed right after the 2048 frames already sent.
    q_->post([this] { rec_->act(channel::SoundFrame{2048.0 / 48000, std::vector<float>(2048, 0.25f)}); });
    release.set_value();
    run(nullptr);
    EXPECT_EQ(w_.offered, std::vector<std::int64_t>{0});
    // Only the 2048 frames sent before the stop reach the file.
    EXPECT_EQ(w_.sound.size(), 2u * 2048) << "no sound after the stop";
    const auto stopped = events("stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(testsupport::number_field(stopped[0], "complete"), 1);
    EXPECT_EQ(testsupport::number_field(stopped[0], "frames"), 1);
    EXPECT_TRUE(stopped[0].ends_with(R"j("error":null})j")) << stopped[0];
    // A capture that ends while the stop is under way is reported; "stopped" stays single.
    w_.onStop("the window was closed");
    run(nullptr);
    EXPECT_EQ(events("stopped").size(), 1u);
    // A capture ending after the stop yields an error line but no second stopped line and no
    // second exit.
    EXPECT_EQ(events("error").back(), R"j({"t":"error","message":"the capture stopped: the window was closed","permission":false})j");
    EXPECT_EQ(w_.exits, std::vector<int>{0});
}

// A Clock frame no clock can give is refused on standard error; pictures go on being timed on
// the clock in force.
TEST_F(RecorderTest, aClockFrameBeyondAnyClockIsRefusedAloud) {
    started();
    clockAt(0);
    frame();
    testsupport::StderrCapture err;
    // Each pair lies beyond any clock; the frame after each still gets the next 3000-tick step
    // from the clock set at 0.
    const channel::ClockPair absurd[] = {{1e300, -1e300}, {1e11, 0}, {0, 1e19}};
    for (const auto& pair : absurd) {
        act(channel::ClockFrame{pair});
        clock_.advance(33333333);
        frame();
    }
    EXPECT_EQ(w_.offered, (std::vector<std::int64_t>{0, 3000, 6000, 9000}));
    EXPECT_EQ(err.text(),
              "tapewin: a Clock frame of 1.0000000000000001e+300 s at host -1.0000000000000001e+300 ns is not taken: a clock does not reach there\n"
              "tapewin: a Clock frame of 100000000000 s at host 0 ns is not taken: a clock does not reach there\n"
              "tapewin: a Clock frame of 0 s at host 1e+19 ns is not taken: a clock does not reach there\n");
}

// A capture that falls behind leaves slots without a frame: once pictures are recorded, each
// is counted in "dropped"; before the first timed picture nothing is.
TEST_F(RecorderTest, slotsTheCaptureMissedCountAsDropped) {
    started();
    frame();
    clock_.advance(500000000);
    // Without a clock no picture is timed, so this 500 ms gap drops nothing.
    frame();  // no clock yet: nothing is recorded, nothing lost
    clockAt(0);
    // At 30 fps, 200 ms is 6 periods, so 5 dropped, and 100 ms is 3 periods, so 2 dropped even
    // though that frame is idle; 33.33 ms drops none. The three non-idle frames are the recorded
    // ones.
    for (const std::int64_t stepNs : {33333333, 200000000, 33333333, 100000000}) {
        clock_.advance(stepNs);
        frame(stepNs == 100000000);
    }
    run([this] { rec_->stop(); });
    const auto stopped = events("stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(testsupport::number_field(stopped[0], "dropped"), 5 + 2) << stopped[0];
    EXPECT_EQ(testsupport::number_field(stopped[0], "frames"), 3) << stopped[0];
}

TEST_F(RecorderTest, aFullEncoderQueueCountsDropped) {
    started();
    clockAt(0);
    frame();
    // The second picture is refused by the encoder: it counts as dropped and as complete, but not
    // as a recorded frame.
    w_.encoderFull = true;
    clock_.advance(33333333);
    frame();
    run([this] { rec_->stop(); });
    const auto stopped = events("stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(testsupport::number_field(stopped[0], "frames"), 1);
    EXPECT_EQ(testsupport::number_field(stopped[0], "dropped"), 1);
    EXPECT_EQ(testsupport::number_field(stopped[0], "complete"), 2);
}

}  // namespace
}  // namespace tapewin
