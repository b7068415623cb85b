/*
 * Adapts pubwire's C handle to Publisher: each method hands its strings as c_str and its spans as
 * pointer and size to the matching so_ call. Pubwire owns the handle. stop releases it and nulls
 * the pointer, so the destructor releases it only when stop was never called.
 */
#include "publisher.h"

#include <vector>

#include "lib/pubwire.h"

namespace castwin {
namespace {

class Pubwire final : public Publisher {
public:
    explicit Pubwire(so_streamer* s) : s_(s) {}
    // After stop the pointer is null, so so_stop runs at most once.
    ~Pubwire() override {
        if (s_ != nullptr) so_stop(s_);
    }
    std::int32_t setOutput(const std::string& id, const std::string& name, const std::string& url, const std::string& key,
                           std::uint32_t variant) override {
        return so_set_output(s_, id.c_str(), name.c_str(), url.c_str(), key.c_str(), variant);
    }
    void removeOutput(const std::string& id) override { so_remove_output(s_, id.c_str()); }
    void videoConfig(std::uint32_t variant, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) override {
        so_video_config(s_, variant, sps.data(), sps.size(), pps.data(), pps.size());
    }
    void video(std::uint32_t variant, std::int64_t pts, std::int64_t dts, bool key, std::span<const std::uint8_t> data) override {
        so_video(s_, variant, pts, dts, key ? 1 : 0, data.data(), data.size());
    }
    void audioConfigLc(std::uint32_t rate, std::uint32_t channels) override { so_audio_config_lc(s_, rate, channels); }
    void audio(std::int64_t ms, std::span<const std::uint8_t> data) override { so_audio(s_, ms, data.data(), data.size()); }
    void setCap(std::uint32_t kbps) override { so_set_cap(s_, kbps); }
    std::string poll() override {
        // The buffer starts zeroed and the text is read up to its first zero byte.
        std::vector<char> buf(65536, '\0');
        so_poll(s_, buf.data(), buf.size());
        return std::string(buf.data());
    }
    void stop() override {
        if (s_ != nullptr) so_stop(s_);
        s_ = nullptr;
    }

private:
    so_streamer* s_;
};

}  // namespace

// The shape is passed field by field in so_new's order; a null handle gives a null Publisher.
std::unique_ptr<Publisher> openPubwire(const PublisherShape& p) {
    so_streamer* s = so_new(p.audioRate, p.audioKbps, p.width0, p.height0, p.fps0, p.kbps0, p.width1, p.height1, p.fps1, p.kbps1);
    if (s == nullptr) return nullptr;
    return std::make_unique<Pubwire>(s);
}

}  // namespace castwin
