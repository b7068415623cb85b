#include "sound_out.h"

#include <string>
#include <vector>

#include "channel/channel.h"

namespace castwin {

bool SoundOut::open(Publisher& publisher) {
    std::string why;
    encoder_ = platform::media::AacEncoder::open(rate_, 2, kbps_ * 1000, why);
    if (!encoder_) return false;
    const std::int64_t lead = encoder_->priming();
    priming_ = lead >= 1 && lead <= 8192 ? lead : 2112;
    publisher.audioConfigLc(static_cast<std::uint32_t>(rate_), 2);
    return true;
}

void SoundOut::encode(std::span<const float> block, Publisher* publisher) {
    if (publisher == nullptr || !encoder_) return;
    std::vector<std::vector<std::uint8_t>> packets;
    if (!encoder_->encode(block, packets)) return;
    const auto whole = static_cast<std::int64_t>(rate_);
    if (whole <= 0) return;
    for (const auto& packet : packets) {
        const std::int64_t ms = (packets_ * 1024 - priming_) * 1000 / whole;
        publisher->audio(ms, packet);
        packets_ = channel::bump(packets_);
        sent_ = channel::bump(sent_);
    }
}

}  // namespace castwin
