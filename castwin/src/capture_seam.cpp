/*
 * Implements the capture seam over platform::capture: access opens the display, and find and scale
 * pass through to it, giving none and 1.0 before it is open; start keeps the stream so that update
 * and stop reach it, and those two do nothing before a stream exists.
 */
#include "capture_seam.h"

namespace castwin {
namespace {

namespace cap = platform::capture;

class RealCapture final : public CaptureSeam {
public:
    bool access(std::string& why) override {
        display_ = cap::Display::open(why);
        return display_ != nullptr;
    }
    std::optional<cap::Window> find(std::uint32_t id) override { return display_ ? display_->find(id) : std::nullopt; }
    double scale() override { return display_ ? display_->scale() : 1.0; }
    bool start(std::uint32_t id, const cap::Config& config, cap::Stream::OnFrame onFrame, cap::Stream::OnStop onStop,
               std::string& why, bool& declined) override {
        // This capture never reports a declined start.
        declined = false;
        stream_ = cap::Stream::start(id, config, std::move(onFrame), std::move(onStop), why);
        return stream_ != nullptr;
    }
    void update(const cap::Config& config) override {
        if (stream_) stream_->update(config);
    }
    void stop() override {
        if (stream_) stream_->stop();
    }

private:
    std::unique_ptr<cap::Display> display_;
    std::unique_ptr<cap::Stream> stream_;
};

}  // namespace

std::unique_ptr<CaptureSeam> realCapture() { return std::make_unique<RealCapture>(); }

}  // namespace castwin
