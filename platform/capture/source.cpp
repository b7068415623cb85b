/*
 * Backs the Source interface with the X display and a single Stream. access opens and keeps the
 * Display; until that succeeds, find answers none and scale answers 1. start replaces any earlier
 * stream. update, refresh and stop pass through only once a stream exists, and do nothing before
 * that.
 */
#include "source.h"

namespace platform::capture {
namespace {

class DisplaySource final : public Source {
public:
    bool access(std::string& why) override {
        display_ = Display::open(why);
        return display_ != nullptr;
    }
    std::optional<Window> find(std::uint32_t id) override { return display_ ? display_->find(id) : std::nullopt; }
    double scale() override { return display_ ? display_->scale() : 1.0; }
    bool start(std::uint32_t id, const Config& config, Stream::OnFrame onFrame, Stream::OnStop onStop, std::string& why,
               bool& declined) override {
        // Declined is always false on this path; a failed start reports only why.
        declined = false;
        stream_ = Stream::start(id, config, std::move(onFrame), std::move(onStop), why);
        return stream_ != nullptr;
    }
    void update(const Config& config) override {
        if (stream_) stream_->update(config);
    }
    void refresh() override {
        if (stream_) stream_->refresh();
    }
    void stop() override {
        if (stream_) stream_->stop();
    }

private:
    std::unique_ptr<Display> display_;
    std::unique_ptr<Stream> stream_;
};

}  // namespace

std::unique_ptr<Source> realSource() { return std::make_unique<DisplaySource>(); }

}  // namespace platform::capture
