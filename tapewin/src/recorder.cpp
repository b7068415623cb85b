#include "recorder.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <variant>

#include "capture/capture.h"
#include "video/encoder.h"

namespace tapewin {
namespace {

namespace channel = castwin::channel;

std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

}  // namespace

std::int64_t bitRate(std::int64_t width, std::int64_t height, std::int64_t fps, bool hevc) noexcept {
    const std::int64_t pixels = saturatingProduct(saturatingProduct(width, height), fps);
    double rate = static_cast<double>(pixels) * (hevc ? 0.05 : 0.09);
    if (rate < 8e6) rate = 8e6;
    if (rate > 8e7) rate = 8e7;
    return static_cast<std::int64_t>(rate);
}

void FrameClock::idleFrame() noexcept {
    idle_ = channel::bump(idle_);
    idleSince_ = channel::bump(idleSince_);
}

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

Recorder::Recorder(const Options& options, platform::queue::Queue& q) : options_(options), q_(q) {}

Recorder::~Recorder() = default;

void Recorder::fail(std::string_view message, bool permission) { channel::fail(message, permission); }

std::int64_t Recorder::fileBytes(const std::string& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_size;
}

void Recorder::start() {
    std::string why;
    auto display = platform::capture::Display::open(why);
    if (!display) {
        fail("the Mac's Screen Recording permission is not given to this app", true);
        channel::exitProcess(channel::exitAccess);
    }
    const auto window = display->find(options_.windowID);
    if (!window) {
        fail("the booth's window was not found (" + std::to_string(options_.windowID) + ")", false);
        channel::exitProcess(channel::exitNoWindow);
    }
    display.reset();
    if (stopping_) return;  // a stop that came first ends the recording without a file
    open(Found{*window});
}

void Recorder::open(const Found& found) {
    const auto& w = found.window;
    const double frame[] = {w.frame.x, w.frame.y, w.frame.width, w.frame.height};
    channel::emit(channel::Event("window").numbers("frame", frame).boolean("onScreen", w.onScreen).integer("layer", 0));
    width_ = even(options_.reqW);
    height_ = even(options_.reqH);

    const auto noEncoder = [&] {
        fail("no hardware encoder takes " + std::to_string(width_) + "x" + std::to_string(height_), false);
        channel::exitProcess(channel::exitNoStart);
    };
    if (width_ > INT_MAX || height_ > INT_MAX || options_.fps > INT_MAX) noEncoder();
    platform::video::SessionConfig config;
    config.width = static_cast<int>(width_);
    config.height = static_cast<int>(height_);
    config.fps = static_cast<int>(options_.fps);
    config.kbps = bitRate(width_, height_, options_.fps, false) / 1000;
    config.rateControl = "abr";
    config.name = "tapewin-h264";
    std::string why;
    vt_ = platform::video::Session::open(config, [](const platform::video::AccessUnit&) {}, why);
    if (!vt_) noEncoder();
    codec_ = "h264";

    statusTimer_ = q_.add_timer(1000000000, [this] { status(); }, 1000000000);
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
        clock_ = c->pair;
    } else if (std::holds_alternative<channel::StopFrame>(frame)) {
        stop();
    }
}

void Recorder::stop() {
    if (stopping_) return;
    stopping_ = true;
    if (statusTimer_ != 0) q_.cancel_timer(statusTimer_);
    statusTimer_ = 0;
    channel::emit(channel::Event("stopped")
                      .integer("frames", encoded_)
                      .integer("seconds", 0)
                      .integer("bytes", fileBytes(options_.out))
                      .text("error", "no picture was recorded"));
    channel::exitProcess(channel::exitDone);
}

}  // namespace tapewin
