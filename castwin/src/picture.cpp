/*
 * Fits captured frames into a fixed-size picture and drives that picture's H.264 session. fit
 * scales with one of three scalers chosen by `how`, stepping from gpu to vt to cpu when one fails
 * or the chip runs over its budget, and never stepping back. The session is either made at once by
 * makeSession, or started on a thread by openLater and later installed by takeOpened, which the
 * queue polls; complete joins any opener still running before it flushes. encode keeps timestamps
 * strictly rising and spends a forced keyframe once.
 */
#include "picture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <cstdio>
#include <filesystem>

#include "channel/channel.h"
#include "platform/thread/thread.h"

namespace castwin {

namespace video = platform::video;

std::optional<video::Place> placeOf(int sw, int sh, std::int64_t width, std::int64_t height) {
    if (sw < 2 || sh < 2) return std::nullopt;
    const double aspect = static_cast<double>(sw) / sh;
    std::int64_t w = 0, h = 0;
    // A frame wider than the picture fills its width, any other fills its height. The other side
    // is twice a rounded half, so it stays even. Example: 1280x720 into 1080x1920 has aspect 1.778
    // > 0.5625, so w = 1080 and h = 2 * llround(303.75) = 608.
    if (aspect > static_cast<double>(width) / static_cast<double>(height)) {
        w = width;
        h = 2 * std::llround(static_cast<double>(width) / aspect * 0.5);
    } else {
        h = height;
        w = 2 * std::llround(aspect * static_cast<double>(height) * 0.5);
    }
    // Keeps each side in 2..target. A 3x1000 frame into 1920x1080 gets w = 2 * llround(1.62) = 4
    // and is centred at x = 958.
    w = std::min(width, std::max<std::int64_t>(2, w));
    h = std::min(height, std::max<std::int64_t>(2, h));
    // Clearing the low bit keeps the offset even, so the frame starts on a whole NV12 chroma
    // sample. In the 1080x1920 example, y = (1312 / 2) & ~1 = 656.
    const std::int64_t x = ((width - w) / 2) & ~std::int64_t{1};
    const std::int64_t y = ((height - h) / 2) & ~std::int64_t{1};
    return video::Place{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
}

int encoderThreads(unsigned cores) { return cores >= 4 ? 2 : 1; }

Picture::Picture(std::uint32_t variant, std::int64_t width, std::int64_t height, std::int64_t kbpsIn, const Options& options,
                 Sink sink)
    : variant_(variant), width_(width), height_(height), kbps(kbpsIn), how(options.scaleMode), options_(options),
      sink_(std::move(sink)) {}

// complete joins any opener thread and flushes the session while the sink and the members it uses
// still exist.
Picture::~Picture() { complete(); }

video::Picture Picture::fit(const video::Picture& frame) {
    // A frame of the picture's own size is the picture: it is only read from here on.
    if (frame->width() == width_ && frame->height() == height_) return frame;
    return fit(*frame);
}

video::Picture Picture::fit(const video::Nv12& native) {
    // The pool is made on the first frame that needs scaling, with room for six pictures. A null
    // take means this frame is skipped.
    if (!pool_) pool_ = video::Pool::make(static_cast<int>(width_), static_cast<int>(height_), 6);
    video::Picture out = pool_->take();
    if (!out) return nullptr;
    const auto place = placeOf(native.width(), native.height(), width_, height_);
    if (!place) return nullptr;
    // A chip success clears the miss count. After three failures in a row the mode drops to vt for
    // good, and the failing frame itself goes on to the video hardware's scaler.
    if (how == "gpu") {
        if (shrink.run(native, *out, place->x, place->y, place->width, place->height)) {
            gpuMisses = 0;
            checkBudget();
            return out;
        }
        if (++gpuMisses >= 3) {
            how = "vt";
            channel::diagnose(std::string("the ") + word() + " picture's sharp resample would not run on the graphics chip (" +
                              platform::gpu::Shrink::why() + "): the video hardware's scaler from here");
        }
    }
    // A vt failure moves the mode to cpu only when vt was already the mode. In gpu mode with fewer
    // than three misses, a failing vt scale leaves the mode alone, and this frame alone is done on
    // the processor.
    if (how != "cpu") {
        if (scaler_.fit(native, *out, *place, video::Quality::bicubic)) return out;
        if (how == "vt") {
            how = "cpu";
            channel::diagnose(std::string("the ") + word() +
                              " picture's scaler would not run: brought to size on the processor from here");
        }
    }
    // The processor scaler is the last resort; when it fails too, the frame is skipped.
    return scaler_.fit(native, *out, *place, video::Quality::lanczos) ? out : nullptr;
}

// The chip's time against the budget: far over it on the 15th run, or over it at three checks in
// a row (one per 30 runs from run 60 on), hands the work to the video hardware for good.
void Picture::checkBudget() {
    // Only fit's successful chip runs call this, so nothing is checked once the mode has left gpu.
    const std::int64_t runs = shrink.runs;
    const double quickest = shrink.quickest();
    const double budget = options_.chipBudgetMs;
    // With a 6 ms budget, a quickest time over 18 ms at run 15 sets the count straight to 3, so
    // the handover below happens on the same call.
    if (runs == 15 && quickest > 3 * budget) over = 3;
    // Checks fall on runs 60, 90, 120 and so on; any check within budget resets the count, so the
    // earliest handover this way is at run 120.
    if (runs >= 60 && runs % 30 == 0) {
        over = quickest > budget ? over + 1 : 0;
        if (options_.chipLog) {
            // Up to the 30 most recent times, sorted so that front, middle and back give the
            // quickest, median and slowest.
            std::vector<double> last(shrink.recent.end() - std::min<std::ptrdiff_t>(30, std::ssize(shrink.recent)), shrink.recent.end());
            std::sort(last.begin(), last.end());
            char line[200];
            std::snprintf(line, sizeof line, "chip, the %s picture's last second: quickest %.1f, half under %.1f, slowest %.1f ms; quickest of five seconds %.1f",
                          word(), last.front(), last[last.size() / 2], last.back(), quickest);
            channel::diagnose(line);
        }
        // The cost is reported once, at run 150, unless the chip is being given up on that check.
        // The figure with waits is the total chip time divided by the 150 runs.
        if (runs == 150 && over <= 2) {
            char line[200];
            std::snprintf(line, sizeof line, "the %s picture's sharp resample needs the graphics chip %.1f ms a picture (%.1f with its waits)",
                          word(), quickest, shrink.gpuMs / 150);
            channel::diagnose(line);
        }
    }
    // This is reached on the handing-over call only: from then on fit no longer calls the chip or
    // this check, so the message is printed once.
    if (over >= 3) {
        how = "vt";
        char line[200];
        std::snprintf(line, sizeof line,
                      "the %s picture's sharp resample needs the graphics chip %.1f ms a picture: the video hardware's scaler from here, the booth first",
                      word(), quickest);
        channel::diagnose(line);
    }
}

std::string Picture::noEncoderText() const {
    return "no H.264 encoder takes " + std::to_string(width_) + "x" + std::to_string(height_);
}

// The session takes the picture's current kbps, which setRate may have changed from the starting
// value, rather than the rate in options.
video::SessionConfig Picture::sessionConfig() const {
    video::SessionConfig config;
    config.width = static_cast<int>(width_);
    config.height = static_cast<int>(height_);
    config.fps = static_cast<int>(options_.fps);
    config.kbps = kbps;
    config.rateControl = options_.rateControl;
    config.minQP = options_.minQP;
    config.maxQP = options_.maxQP;
    config.threads = encoderThreads(std::thread::hardware_concurrency());
    config.preset = "ultrafast";
    config.name = std::string("h264-") + word();
    return config;
}

std::unique_ptr<video::Session> Picture::newSession(const video::SessionConfig& config) {
    std::string why;
    const std::uint32_t variant = variant_;
    // The callback runs on the session's thread and copies the variant. encoded is only a count,
    // so relaxed order is enough.
    return video::Session::open(config, [this, variant](const video::AccessUnit& unit) {
        sink_(variant, unit);
        encoded.fetch_add(1, std::memory_order_relaxed);
    }, why);
}

// Works on the calling thread; hardware and rateMode are copied from whichever session was made.
bool Picture::makeSession() {
    if (vt_) return true;
    vt_ = newSession(sessionConfig());
    if (!vt_) return false;
    hardware = vt_->hardware();
    rateMode = vt_->rateMode();
    return true;
}

// openDone_ is reset under the lock before the thread starts, so takeOpened cannot see the result
// of an earlier open. The config is built here on the queue and copied into the thread, so the
// thread reads neither kbps nor options.
void Picture::openLater() {
    if (vt_ || opening_) return;
    opening_ = true;
    {
        std::lock_guard<std::mutex> hold(openedMu_);
        openDone_ = false;
    }
    // The rate in force now; a change before the session is taken is applied when it is.
    openedKbps_ = kbps;
    platform::thread::Started opener = platform::thread::start(
        "picture opener", platform::thread::StartClass::as_starter, [this, config = sessionConfig()] {
            auto session = newSession(config);
            std::lock_guard<std::mutex> hold(openedMu_);
            opened_ = std::move(session);
            openDone_ = true;
        });
    // The handle is moved even when starting failed; takeOpened joins only a joinable thread.
    opener_ = std::move(opener.thread);
    if (opener.failure) {
        std::lock_guard<std::mutex> hold(openedMu_);
        openDone_ = true;  // no thread, no session: taken as a session that failed to open
    }
}

// Returns nothing while the thread is still working, so the queue never blocks on it. Once done is
// set the thread only has to return, so the join is short. Example: opened at 5800 kbps, then
// setRate(4000) before this call: kbps 4000 differs from openedKbps_ 5800, so the new session gets
// 4000.
Picture::Opened Picture::takeOpened() {
    if (!opening_) return Opened::nothing;
    {
        std::lock_guard<std::mutex> hold(openedMu_);
        if (!openDone_) return Opened::nothing;
    }
    if (opener_.joinable()) opener_.join();
    opening_ = false;
    vt_ = std::move(opened_);
    if (!vt_) return Opened::failed;
    hardware = vt_->hardware();
    rateMode = vt_->rateMode();
    if (kbps != openedKbps_) vt_->setRate(kbps);
    return Opened::made;
}

std::optional<std::string> Picture::openEncoder() {
    if (makeSession()) return std::nullopt;
    return noEncoderText();
}

// Zero, negative and unchanged rates are ignored. kbpsLow starts at the int64 maximum and keeps
// the lowest rate actually set: 600 then 700 leaves it at 600. With no session yet only kbps
// changes, and takeOpened or makeSession picks it up.
void Picture::setRate(std::int64_t k) {
    if (k <= 0 || k == kbps) return;
    kbps = k;
    kbpsLow = std::min(kbpsLow, k);
    if (vt_) vt_->setRate(k);
}

// Example: calls at 40, 40, 30 encode at 40, 41 and 42. The second is moved by 1 and the third by
// 41 + 1 - 30 = 12, so moved is 2 and movedMax is 12.
void Picture::encode(std::int64_t ms) {
    if (!wanted || !latest || !vt_) return;
    if (lastMs >= ms) {
        moved = channel::bump(moved);
        movedMax = std::max(movedMax, lastMs + 1 - ms);
        ms = lastMs + 1;
    }
    lastMs = ms;
    calls = channel::bump(calls);
    // Only the wide picture, on calls 301 to 345 (45 frames), writes luma rows to
    // <dumpDir>/f-<ms>.y, each row width bytes long with the stride padding left out. A directory
    // that cannot be made or a file that cannot be opened only skips the dump.
    if (options_.dumpDir && variant_ == 0 && calls >= 301 && calls <= 345) {
        std::error_code ignored;
        std::filesystem::create_directories(*options_.dumpDir, ignored);
        const std::string path = *options_.dumpDir + "/f-" + std::to_string(ms) + ".y";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            for (int r = 0; r < latest->height(); ++r) {
                std::fwrite(latest->luma() + static_cast<std::size_t>(r) * latest->stride(), 1,
                            static_cast<std::size_t>(latest->width()), f);
            }
            std::fclose(f);
        }
    }
    // The flag is read and cleared before encoding, so each request forces one keyframe. It starts
    // true, so the first frame encoded is a key.
    const bool key = forceKey;
    forceKey = false;
    vt_->encode(latest, ms, key);
}

// A session still being opened is joined and installed first, so it is flushed too. A second call
// finds no session and returns.
void Picture::complete() {
    if (opening_) {
        if (opener_.joinable()) opener_.join();
        opening_ = false;
        vt_ = std::move(opened_);
    }
    if (!vt_) return;
    vt_->complete();
    vt_.reset();
}

}  // namespace castwin
