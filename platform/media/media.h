#pragma once
// AAC-LC encoding of interleaved stereo float sound in blocks of 1024 frames, over libavcodec's
// native "aac" encoder. One encoder belongs to one thread at a time.
//
// The encoder holds back its priming (1024 frames): the first block gives no packet, each later
// block one packet. Every sample is brought into range on the way in: a NaN or an infinity
// becomes 0 and a finite sample beyond full scale becomes ±1, since libavcodec's encoder refuses
// a whole block whose values overflow its energy sums (from about ±1e10 on).
//
// Each packet carries its own place on the sound's timeline, counted here from the frames the
// blocks were handed in at: the first packet is the priming, at the first block's frame less
// the priming, and each later one is the block handed in before it, at that block's frame. A
// call the encoder refuses gives no packet (the encoder keeps its samples and loses that call's
// packet): the hole it leaves never moves the sound after it, where libavcodec's own packet
// times would.

#include <cstdint>
#include <memory>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace platform::media {

struct AacPacket {
    std::vector<std::uint8_t> bytes;  // one raw AAC frame, no ADTS header
    std::int64_t frame = 0;           // where its sound starts: a block's frame less the priming
    std::int64_t frames = 0;          // frames of sound it carries: 1024, fewer only for the last
};

class AacEncoder {
public:
    static constexpr int blockFrames = 1024;

    // Null (and why) when the encoder does not take this rate, channel count or bit rate.
    static std::unique_ptr<AacEncoder> open(double rate, int channels, std::int64_t bitsPerSecond, std::string& why);
    ~AacEncoder();
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // Frames of delay at the start of the output.
    [[nodiscard]] std::int64_t priming() const noexcept { return priming_; }
    // The AudioSpecificConfig bytes.
    [[nodiscard]] std::vector<std::uint8_t> config() const;

    // Encodes one block of blockFrames interleaved frames whose first frame is at `frame` on the
    // sound's timeline (rising from block to block); false when the encoder refused it. Each
    // packet it gives is appended to packets.
    bool encode(std::span<const float> interleaved, std::int64_t frame, std::vector<AacPacket>& packets);
    // Ends the sound: encodes `tail` (fewer than blockFrames interleaved frames at `frame`, maybe
    // none) and then every packet the encoder still holds back. Later calls to encode are refused.
    bool drain(std::span<const float> tail, std::int64_t frame, std::vector<AacPacket>& packets);

private:
    struct Codec;
    explicit AacEncoder(std::unique_ptr<Codec> codec, std::int64_t priming) noexcept;
    // Hands one block to the encoder and sets the place of the packet that this call gives.
    bool send(std::span<const float> interleaved, std::size_t frames, std::int64_t frame);
    // Takes what the encoder has ready, each packet at the next place.
    bool receive(std::vector<AacPacket>& packets);
    std::unique_ptr<Codec> codec_;
    std::int64_t priming_;
    int channels_ = 2;
    bool started_ = false;
    std::deque<std::int64_t> places_;  // where the packets still to come belong, oldest first
};

}  // namespace platform::media
