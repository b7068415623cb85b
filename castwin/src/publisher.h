#pragma once
// The Sender's way to the publisher: the so_ functions of pubwire behind one small interface,
// so that tests can answer with refusals or a missing handle. Every call copies what it is
// given and returns without waiting on the network.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace castwin {

class Publisher {
public:
    virtual ~Publisher() = default;
    // 0 started or unchanged, 2 no such variant, anything else a refused address or key.
    virtual std::int32_t setOutput(const std::string& id, const std::string& name, const std::string& url,
                                   const std::string& key, std::uint32_t variant) = 0;
    virtual void removeOutput(const std::string& id) = 0;
    virtual void videoConfig(std::uint32_t variant, std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) = 0;
    virtual void video(std::uint32_t variant, std::int64_t ptsMs, std::int64_t dtsMs, bool key,
                       std::span<const std::uint8_t> data) = 0;
    virtual void audioConfigLc(std::uint32_t rate, std::uint32_t channels) = 0;
    virtual void audio(std::int64_t ms, std::span<const std::uint8_t> data) = 0;
    virtual void setCap(std::uint32_t kbps) = 0;
    // The status text, cut to 65535 bytes.
    virtual std::string poll() = 0;
    // Stops every destination and frees the handle; nothing may follow.
    virtual void stop() = 0;
};

struct PublisherShape {
    std::uint32_t audioRate, audioKbps;
    std::uint32_t width0, height0, fps0, kbps0;
    std::uint32_t width1, height1, fps1, kbps1;
};

// pubwire itself; null only when it could not make a handle.
std::unique_ptr<Publisher> openPubwire(const PublisherShape& shape);

}  // namespace castwin
