#pragma once
// AAC-LC encoding of interleaved stereo float sound in blocks of 1024 frames, over libavcodec's
// native "aac" encoder. One encoder belongs to one thread at a time.
//
// The encoder holds back its priming (1024 frames): the first block gives no packet, each later
// block one packet. It refuses a block holding a NaN or an infinity, so callers zero such
// samples first.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::media {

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

    // Encodes one block of blockFrames interleaved frames; false when the encoder refused it.
    // Each packet it gives is appended to packets (raw AAC frames, no ADTS header).
    bool encode(std::span<const float> interleaved, std::vector<std::vector<std::uint8_t>>& packets);
    // Ends the sound: encodes `tail` (fewer than blockFrames interleaved frames, maybe none) and
    // then every packet the encoder still holds back. Later calls to encode are refused.
    bool drain(std::span<const float> tail, std::vector<std::vector<std::uint8_t>>& packets);

private:
    struct Codec;
    explicit AacEncoder(std::unique_ptr<Codec> codec, std::int64_t priming) noexcept;
    bool receive(std::vector<std::vector<std::uint8_t>>& packets);
    std::unique_ptr<Codec> codec_;
    std::int64_t priming_;
    int channels_ = 2;
};

}  // namespace platform::media
