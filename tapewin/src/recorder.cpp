/*
 * Runs the recorder's steps on its serial queue. start checks access and finds the window; open
 * picks an HEVC session, else H.264, and starts the capture, after which capture frames, encoder
 * output and host frames arrive as posted tasks. onFrame times pictures with FrameClock on the
 * latest Clock pair and offers them to the encoder, whose access units come back through
 * appendVideo; the first of them opens the file, while earlier sound waits in a bounded queue.
 * stop ends the capture and posts the step that writes "stopped" and exits.
 */
#include "recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <variant>

#include "sound/timeline.h"

namespace tapewin {
namespace {

namespace channel = castwin::channel;

// On overflow the result takes the sign the true product would have: INT64_MIN when exactly one
// factor is negative, else INT64_MAX.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

}  // namespace

// Example: 3840x2160 at 60 fps is 497,664,000 pixels a second, giving 24,883,200 for HEVC and
// 44,789,760 for H.264; 1280x720 at 60 falls below the floor and is raised to 8e6.
std::int64_t bitRate(std::int64_t width, std::int64_t height, std::int64_t fps, bool hevc) noexcept {
    const std::int64_t pixels = saturatingProduct(saturatingProduct(width, height), fps);
    double rate = static_cast<double>(pixels) * (hevc ? 0.05 : 0.09);
    if (rate < 8e6) rate = 8e6;
    if (rate > 8e7) rate = 8e7;
    return static_cast<std::int64_t>(rate);
}

// Gaps round to the nearest slot, less the frame's own slot: at 60 fps a 50 ms gap is floor(3.5) =
// 3 slots, so 2 are lost, and 20 ms rounds to 1, so none is lost. A NaN or non-positive gap, or an
// fps below 1, gives 0.
std::int64_t lostSlots(double gapNs, std::int64_t fps) noexcept {
    if (fps <= 0 || !(gapNs > 0) || gapNs >= 3e9) return 0;
    const double slots = std::floor(gapNs * static_cast<double>(fps) / 1e9 + 0.5);
    return slots > 1 ? static_cast<std::int64_t>(slots) - 1 : 0;
}

void FrameClock::idleFrame() noexcept {
    idle_ = channel::bump(idle_);
    idleSince_ = channel::bump(idleSince_);
}

// The first complete frame only records its time. Example: two frames 150 ms apart raise
// gapMaxMs_, count toward gapsOver40_ and return a Gap, with idleSince_ as the number of idle
// frames between them.
std::optional<FrameClock::Gap> FrameClock::completeFrame(double hostNs) noexcept {
    complete_ = channel::bump(complete_);
    std::optional<Gap> gap;
    if (lastHost_ > 0) {
        const double ms = (hostNs - lastHost_) / 1e6;
        if (ms > gapMaxMs_) gapMaxMs_ = ms;
        if (ms > 40) gapsOver40_ = channel::bump(gapsOver40_);
        if (ms > 100) gap = Gap{ms, idleSince_, seconds()};
    }
    lastHost_ = hostNs;
    idleSince_ = 0;
    return gap;
}

// An infinite or NaN ctx returns none without fixing the start, so the first finite time becomes
// tick 0. Example: a start of 10.0 and a ctx of 10.5 give 45,000 ticks; a later ctx that also
// rounds to 45,000 gets 45,001.
std::optional<std::int64_t> FrameClock::ticks(double ctx) noexcept {
    if (!std::isfinite(ctx)) return std::nullopt;
    if (!ctxStart_) ctxStart_ = ctx;
    const double exact = std::round((ctx - *ctxStart_) * 90000.0);  // halves away from zero
    // Doubles at or above 2^63 do not convert.
    if (!(exact > -9223372036854775808.0 && exact < 9223372036854775808.0)) return std::nullopt;
    std::int64_t t = static_cast<std::int64_t>(exact);
    if (lastPts_ >= t) {
        if (lastPts_ == INT64_MAX) return std::nullopt;
        t = lastPts_ + 1;
    }
    lastPts_ = t;
    return t;
}

struct Recorder::Found {
    platform::capture::Window window;
};

namespace {
constexpr std::size_t encoderDepth = 6;
// 171,000 ticks at 90,000 a second is the 1.9 s described in onFrame.
constexpr std::int64_t keyTicks = 171000;
}  // namespace

Recorder::Recorder(const Options& options, platform::queue::Queue& q, Seams seams)
    : options_(options), q_(q), seams_(std::move(seams)) {
    timeline_ = std::make_unique<castwin::sound::Timeline>(
        options.rate, [this](std::span<const float> block) { pushAudio(block); }, false);
}

Recorder::~Recorder() {
    if (statusTimer_ != 0) q_.cancel_timer(statusTimer_);
    if (seams_.capture) seams_.capture->stop();
}

void Recorder::fail(std::string_view message, bool permission) { channel::fail(message, permission); }

std::int64_t Recorder::fileBytes(const std::string& path) noexcept {
    struct stat st {};
    // lstat does not follow a link, so a symlink at the path reports 0, not its target's size.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_size;
}

std::size_t Recorder::pendingBound(double rate) noexcept {
    // At 48,000 Hz that is floor(480,000 / 1024) = 468 blocks, and at 44,100 Hz it is 430; a rate
    // below 102.4 still keeps 1.
    const double blocks = std::floor(rate * 10.0 / 1024.0);
    return blocks < 1 ? 1 : static_cast<std::size_t>(blocks);
}

// Each refusal sends an error event and then calls seams_.exit with its own code; returning its
// result ends the step even if exit comes back.
void Recorder::start() {
    std::string why;
    if (!seams_.capture->access(why)) {
        fail("the Mac's Screen Recording permission is not given to this app", true);
        return seams_.exit(channel::exitAccess);
    }
    if (!seams_.capture->list(why)) {
        fail("the window list was refused: " + (why.empty() ? std::string("?") : why), true);
        return seams_.exit(channel::exitAccess);
    }
    const auto window = seams_.capture->find(options_.windowID);
    if (!window) {
        fail("the booth's window was not found (" + std::to_string(options_.windowID) + ")", false);
        return seams_.exit(channel::exitNoWindow);
    }
    if (stopping_) return;  // a stop that came first ends the recording without a file
    open(Found{*window});
}

std::unique_ptr<Encoder> Recorder::makeSession(const std::string& codec) {
    // The session's sizes and frame rate are ints, so values past INT_MAX, or an fps past half of
    // it, give no session, and open then falls back to H.264 or fails.
    if (width_ > INT_MAX || height_ > INT_MAX || options_.fps > INT_MAX / 2) return nullptr;
    platform::video::SessionConfig config;
    config.width = static_cast<int>(width_);
    config.height = static_cast<int>(height_);
    config.fps = static_cast<int>(options_.fps);
    config.bitsPerSecond = bitRate(width_, height_, options_.fps, codec == "hevc");
    config.rateControl = "abr";
    config.codec = codec;
    config.timeBase = 90000;
    config.annexB = true;
    config.srgbTransfer = true;
    config.name = "tapewin-" + codec;
    // libx265 at veryfast held 8 pictures a second at 1280x720 beside castwin and the engine.
    config.preset = codec == "hevc" ? "ultrafast" : "veryfast";
    std::string why;
    return seams_.openEncoder(
        config,
        [this](const platform::video::AccessUnit& unit) {
            q_.post([this, unit] { appendVideo(unit); });
        },
        why);
}

void Recorder::open(const Found& found) {
    const auto& w = found.window;
    const double frame[] = {w.frame.x, w.frame.y, w.frame.width, w.frame.height};
    channel::emit(channel::Event("window").numbers("frame", frame).boolean("onScreen", w.onScreen).integer("layer", 0));
    // Sizes are evened: a request of 641x361 becomes 640x360, and anything below 2 becomes 2.
    width_ = even(options_.reqW);
    height_ = even(options_.reqH);

    vt_ = makeSession("hevc");
    codec_ = "hevc";
    if (!vt_) {
        vt_ = makeSession("h264");
        codec_ = "h264";
    }
    if (!vt_) {
        fail("no hardware encoder takes " + std::to_string(width_) + "x" + std::to_string(height_), false);
        return seams_.exit(channel::exitNoStart);
    }

    platform::capture::Config config;
    config.width = static_cast<int>(width_);
    config.height = static_cast<int>(height_);
    if (options_.crop) config.source = platform::capture::Rect{options_.crop->x, options_.crop->y, options_.crop->width, options_.crop->height};
    // The interval is one slot less 0.5 ms: at 60 fps, 16,666,667 - 500,000 = 16,166,667 ns; at
    // 2,000 fps or more the result is 0 or below, so the interval is 0.
    const double interval = 1e9 / static_cast<double>(options_.fps) - 5e5;
    config.minIntervalNs = interval > 0 ? static_cast<std::uint64_t>(interval) : 0;
    config.depth = static_cast<int>(encoderDepth);
    config.idleFrames = true;
    std::string why;
    bool declined = false;
    capturing_ = seams_.capture->start(
        w.id, config, [this](platform::capture::Frame frame) { q_.post([this, f = std::move(frame)]() mutable { onFrame(std::move(f)); }); },
        [this](const std::string& why) { q_.post([this, why] { captureStopped(why); }); }, why, declined);
    if (!capturing_) {
        // A user who declined the capture (-3801) is a permission matter.
        fail("the capture would not start: " + why, declined);
        return seams_.exit(channel::exitNoCapture);
    }
    channel::emit(channel::Event("opened")
                      .integer("width", width_)
                      .integer("height", height_)
                      .text("codec", codec_)
                      .integer("fps", options_.fps));
    statusTimer_ = q_.add_timer(1000000000, [this] { status(); }, 1000000000);
}

void Recorder::onFrame(platform::capture::Frame&& frame) {
    if (stopping_) return;
    // Once pictures are being recorded, slots the capture could not fill are pictures lost.
    const auto frameNs = static_cast<double>(frame.ptsNs);
    // Lost slots count only once a picture has been timed; at 60 fps a 50 ms silence between
    // frames adds 2 to dropped_.
    if (frames_.ctxStart() && lastFrameNs_ > 0) dropped_ = channel::bump(dropped_, lostSlots(frameNs - lastFrameNs_, options_.fps));
    lastFrameNs_ = frameNs;
    if (frame.idle) {
        frames_.idleFrame();
        // A still window's one complete frame comes first; taken before the first Clock frame it
        // could not be timed, so the capture is asked for another.
        if (clock_ && !frames_.ctxStart()) seams_.capture->refresh();
        return;
    }
    if (!frame.picture || !vt_) return;
    const double hostNs = static_cast<double>(frame.ptsNs);
    if (const auto gap = frames_.completeFrame(hostNs)) {
        const double wallMs = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count()) / 1000.0;
        channel::emit(channel::Event("gap")
                          .number("ms", gap->ms)
                          .number("wall", wallMs)
                          .integer("idleDuring", gap->idleDuring)
                          .number("seconds", gap->seconds));
    }
    // With no Clock pair yet, frames are counted and gaps reported, but no frame is timed or
    // encoded.
    if (!clock_) return;
    const double ctx = clock_->toCtx(hostNs);
    // Read before ticks, which fixes ctxStart on its first finite call.
    const bool first = !frames_.ctxStart();
    const auto ticks = frames_.ticks(ctx);
    if (!ticks) return;
    // The sound timeline begins at the same ctx that became tick 0, so sound and pictures share
    // media time 0.
    if (first) timeline_->begin(ctx);
    // The encoder counts its key frame interval in pictures; a slow capture would stretch it past
    // 2 s, so a key frame is asked for once 1.9 s of pictures have passed since the last one asked.
    const bool key = lastKey_ < 0 || *ticks - lastKey_ >= keyTicks;
    if (!vt_->offer(std::move(frame.picture), *ticks, key, encoderDepth)) {
        // A refused picture leaves lastKey_ unchanged, so if this one asked for a key frame, the
        // next picture asks again.
        dropped_ = channel::bump(dropped_);
    } else if (key) {
        lastKey_ = *ticks;
    }
}

void Recorder::begin() {
    const std::string path = options_.out;
    std::error_code error;
    const std::string shown = std::filesystem::absolute(path, error).string();
    const auto couldNotOpen = [&] { fail("could not open " + (shown.empty() ? path : shown), false); };
    // Only a non-directory is removed; a symlink goes, never its target.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return couldNotOpen();
        ::unlink(path.c_str());
    }
    // With O_EXCL and O_NOFOLLOW, the open fails if any file or link appears at the path after the
    // unlink above.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return couldNotOpen();
    FileSpec spec;
    spec.codec = codec_;
    spec.width = static_cast<int>(width_);
    spec.height = static_cast<int>(height_);
    spec.fps = static_cast<int>(options_.fps);
    spec.videoBitRate = bitRate(width_, height_, options_.fps, codec_ == "hevc");
    spec.rate = options_.rate;
    std::string why;
    auto writer = seams_.createFile(fd, spec, why);
    if (!writer) {
        fail("the writer refused the tracks", false);
        return;
    }
    if (!writer->start(why)) {
        fail("could not start writing: " + (why.empty() ? std::string("?") : why), false);
        return;
    }
    writer_ = std::move(writer);
    // The pending blocks go out oldest first with the frame numbers they were given, so sound made
    // before the file existed keeps its place in time.
    for (const Block& block : pendingAudio_) {
        if (writer_->writing()) writer_->audio(block.samples, block.frame);
    }
    pendingAudio_.clear();
}

void Recorder::appendVideo(const platform::video::AccessUnit& unit) {
    if (!writer_) begin();
    if (!writer_ || !writer_->writing()) return;
    if (writer_->video(unit.data, unit.ms, unit.key)) {
        encoded_ = channel::bump(encoded_);
    } else {
        dropped_ = channel::bump(dropped_);
    }
}

// Blocks are interleaved stereo, so each holds block.size() / 2 frames: after three blocks of
// 2,048 floats aSamples_ is 3,072, the first frame of the next block. A block of fewer than 2
// floats is skipped and does not move the count.
void Recorder::pushAudio(std::span<const float> block) {
    if (block.size() < 2) return;
    const std::int64_t frame = aSamples_;
    aSamples_ = channel::bump(aSamples_, static_cast<std::int64_t>(block.size() / 2));
    if (writer_) {
        if (writer_->writing()) writer_->audio(block, frame);
        return;
    }
    pendingAudio_.push_back(Block{std::vector<float>(block.begin(), block.end()), frame});
    // Past the bound the oldest block goes: at 48,000 Hz the 469th waiting block pushes out the
    // first.
    if (pendingAudio_.size() > pendingBound(options_.rate)) pendingAudio_.pop_front();
}

void Recorder::status() {
    channel::emit(channel::Event("status")
                      .integer("complete", frames_.complete())
                      .integer("idle", frames_.idle())
                      .integer("frames", encoded_)
                      .integer("dropped", dropped_)
                      .number("gapMaxMs", frames_.gapMaxMs())
                      .integer("gapsOver40", frames_.gapsOver40())
                      .integer("bytes", fileBytes(options_.out))
                      .number("seconds", frames_.seconds()));
}

void Recorder::act(channel::Frame&& frame) {
    if (const auto* c = std::get_if<channel::ClockFrame>(&frame)) {
        // Taken, such a pair would leave no picture a time; the clock in force stays.
        if (!c->pair.usable()) return channel::diagnose(channel::clockRefused("tapewin", c->pair));
        clock_ = c->pair;
    } else if (auto* sound = std::get_if<channel::SoundFrame>(&frame)) {
        // Sound that arrives after a stop is dropped, so the timeline's flush in finish gives its
        // last block.
        if (!stopping_) timeline_->onAudio(std::move(sound->samples), sound->at);
    } else if (std::holds_alternative<channel::StopFrame>(frame)) {
        stop();
    }
}

void Recorder::captureStopped(const std::string& why) {
    fail("the capture stopped: " + why, false);
    if (capturing_) seams_.capture->stop();
    capturing_ = false;
    // A stop already under way finishes the file and writes "stopped" once.
    stop();
}

void Recorder::stop() {
    // stopping_ makes later frames, sound and further stops do nothing, so finish runs only once.
    if (stopping_) return;
    stopping_ = true;
    if (statusTimer_ != 0) q_.cancel_timer(statusTimer_);
    statusTimer_ = 0;
    if (capturing_) seams_.capture->stop();
    capturing_ = false;
    finish();
}

void Recorder::finish() {
    // The encoder hands its last pictures to the queue before complete returns; the finishing
    // step runs behind them.
    if (vt_) vt_->complete();
    // Posted after complete, so this task runs behind the last access units and their appendVideo
    // calls.
    q_.post([this] {
        // The last sound short of a block goes out as one shorter block.
        timeline_->flush();
        vt_.reset();
        // Only a writer that is writing gets the full report; with no writer the error is "no
        // picture was recorded", otherwise it is the writer's own error.
        if (writer_ && writer_->writing()) {
            const bool ok = writer_->finish();
            const std::string error = writer_->error();
            channel::Event stopped("stopped");
            stopped.integer("frames", encoded_)
                .integer("complete", frames_.complete())
                .integer("dropped", dropped_)
                .number("gapMaxMs", frames_.gapMaxMs())
                .integer("gapsOver40", frames_.gapsOver40())
                .number("seconds", frames_.seconds())
                .integer("bytes", fileBytes(options_.out));
            if (ok) {
                stopped.raw("error", "null");
            } else {
                stopped.text("error", error.empty() ? "the writer failed" : error);
            }
            channel::emit(stopped);
            return seams_.exit(channel::exitDone);
        }
        std::string error = "no picture was recorded";
        if (writer_) error = writer_->error().empty() ? "the writer failed" : writer_->error();
        channel::emit(channel::Event("stopped")
                          .integer("frames", encoded_)
                          .integer("seconds", 0)
                          .integer("bytes", fileBytes(options_.out))
                          .text("error", error));
        seams_.exit(channel::exitDone);
    });
}

}  // namespace tapewin
