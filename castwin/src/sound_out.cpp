/*
 * Turns timeline blocks into stereo AAC packets for the publisher, stamped in milliseconds. open
 * must succeed first: it makes the encoder, settles the priming offset and sends the audio
 * configuration. encode stamps each block by its place on the timeline.
 */
#include "sound_out.h"

#include <climits>
#include <string>
#include <vector>

#include "channel/channel.h"

namespace castwin {

bool SoundOut::open(Publisher& publisher) {
    std::string why;
    encoder_ = platform::media::AacEncoder::open(rate_, 2, kbps_ * 1000, why);
    if (!encoder_) return false;
    const std::int64_t lead = encoder_->priming();
    // A reported priming outside 1 to 8192 frames falls back to 2112.
    priming_ = lead >= 1 && lead <= 8192 ? lead : 2112;
    publisher.audioConfigLc(static_cast<std::uint32_t>(rate_), 2);
    return true;
}

void SoundOut::encode(std::span<const float> block, Publisher* publisher) {
    if (publisher == nullptr || !encoder_) return;
    // Block k starts at frame 1024k. The count is read before the bump, so a refused block still
    // moves later stamps.
    const std::int64_t at = blocks_ > INT64_MAX / 1024 ? INT64_MAX : blocks_ * 1024;
    blocks_ = channel::bump(blocks_);
    std::vector<platform::media::AacPacket> packets;
    if (!encoder_->encode(block, at, packets)) return;
    const auto whole = static_cast<std::int64_t>(rate_);
    if (whole <= 0) return;
    for (const auto& packet : packets) {
        // The encoder's own delay is the priming here; a packet's frame already has it taken off.
        const std::int64_t frame = packet.frame + encoder_->priming() - priming_;
        // Division truncates toward zero: frame -1024 at 48000 Hz gives -21 ms.
        const std::int64_t ms = frame > INT64_MAX / 1000 ? INT64_MAX / whole : frame * 1000 / whole;
        publisher->audio(ms, packet.bytes);
        sent_ = channel::bump(sent_);
    }
}

}  // namespace castwin
