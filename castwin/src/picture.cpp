#include "picture.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "channel/channel.h"

namespace castwin {

namespace video = platform::video;

std::optional<video::Place> placeOf(int sw, int sh, std::int64_t width, std::int64_t height) {
    if (sw < 2 || sh < 2) return std::nullopt;
    const double aspect = static_cast<double>(sw) / sh;
    std::int64_t w = 0, h = 0;
    if (aspect > static_cast<double>(width) / static_cast<double>(height)) {
        w = width;
        h = 2 * std::llround(static_cast<double>(width) / aspect * 0.5);
    } else {
        h = height;
        w = 2 * std::llround(aspect * static_cast<double>(height) * 0.5);
    }
    w = std::min(width, std::max<std::int64_t>(2, w));
    h = std::min(height, std::max<std::int64_t>(2, h));
    const std::int64_t x = ((width - w) / 2) & ~std::int64_t{1};
    const std::int64_t y = ((height - h) / 2) & ~std::int64_t{1};
    return video::Place{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)};
}

Picture::Picture(std::uint32_t variant, std::int64_t width, std::int64_t height, std::int64_t kbpsIn, const Options& options,
                 Sink sink)
    : variant_(variant), width_(width), height_(height), kbps(kbpsIn), how(options.scaleMode), options_(options),
      sink_(std::move(sink)) {}

Picture::~Picture() { complete(); }

video::Picture Picture::fit(const video::Nv12& native) {
    if (!pool_) pool_ = video::Pool::make(static_cast<int>(width_), static_cast<int>(height_), 6);
    video::Picture out = pool_->take();
    if (!out) return nullptr;
    const auto place = placeOf(native.width(), native.height(), width_, height_);
    if (!place) return nullptr;
    if (how == "gpu") {
        // The graphics chip's resampler is not part of this build: each try counts as a miss.
        if (++gpuMisses >= 3) {
            how = "vt";
            channel::diagnose(std::string("the ") + word() +
                              " picture's sharp resample would not run on the graphics chip (no graphics chip resampler "
                              "here): the video hardware's scaler from here");
        }
    }
    if (how != "cpu") {
        if (scaler_.fit(native, *out, *place, video::Quality::bicubic)) return out;
        if (how == "vt") {
            how = "cpu";
            channel::diagnose(std::string("the ") + word() +
                              " picture's scaler would not run: brought to size on the processor from here");
        }
    }
    return scaler_.fit(native, *out, *place, video::Quality::lanczos) ? out : nullptr;
}

std::string Picture::noEncoderText() const {
    return "no H.264 encoder takes " + std::to_string(width_) + "x" + std::to_string(height_);
}

bool Picture::makeSession() {
    if (vt_) return true;
    video::SessionConfig config;
    config.width = static_cast<int>(width_);
    config.height = static_cast<int>(height_);
    config.fps = static_cast<int>(options_.fps);
    config.kbps = kbps;
    config.rateControl = options_.rateControl;
    config.minQP = options_.minQP;
    config.maxQP = options_.maxQP;
    config.threads = 2;
    config.name = std::string("h264-") + word();
    std::string why;
    const std::uint32_t variant = variant_;
    vt_ = video::Session::open(config, [this, variant](const video::AccessUnit& unit) {
        sink_(variant, unit);
        encoded.fetch_add(1, std::memory_order_relaxed);
    }, why);
    if (!vt_) return false;
    hardware = vt_->hardware();
    rateMode = vt_->rateMode();
    return true;
}

std::optional<std::string> Picture::openEncoder() {
    if (makeSession()) return std::nullopt;
    return noEncoderText();
}

void Picture::setRate(std::int64_t k) {
    if (k <= 0 || k == kbps) return;
    kbps = k;
    kbpsLow = std::min(kbpsLow, k);
    if (vt_) vt_->setRate(k);
}

void Picture::encode(std::int64_t ms) {
    if (!wanted || !latest || !vt_) return;
    if (lastMs >= ms) {
        moved = channel::bump(moved);
        movedMax = std::max(movedMax, lastMs + 1 - ms);
        ms = lastMs + 1;
    }
    lastMs = ms;
    calls = channel::bump(calls);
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
    const bool key = forceKey;
    forceKey = false;
    vt_->encode(latest, ms, key);
}

void Picture::complete() {
    if (!vt_) return;
    vt_->complete();
    vt_.reset();
}

}  // namespace castwin
