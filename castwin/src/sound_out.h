#pragma once
// castwin's AAC path: blocks of the sound timeline become AAC-LC packets at 160 kbit/s and go to
// the publisher. Block k is stamped (1024k - priming) / rate after the first picture, in whole
// milliseconds toward zero, by its own place on the timeline: a block the encoder refuses is
// missing from the stream but moves no later one. Runs on the Sender's queue.

#include <cstdint>
#include <memory>
#include <span>

#include "platform/media/media.h"
#include "publisher.h"

namespace castwin {

class SoundOut {
public:
    SoundOut(double rate, std::int64_t kbps) : rate_(rate), kbps_(kbps) {}
    // Makes the encoder and gives the publisher the audio configuration; false when the encoder
    // does not open.
    bool open(Publisher& publisher);
    // The next block of 1024 interleaved frames on the timeline. A refused block sends nothing.
    void encode(std::span<const float> block, Publisher* publisher);

    [[nodiscard]] std::int64_t sent() const noexcept { return sent_; }
    [[nodiscard]] std::int64_t priming() const noexcept { return priming_; }

private:
    double rate_;
    std::int64_t kbps_;
    std::unique_ptr<platform::media::AacEncoder> encoder_;
    std::int64_t priming_ = 2112;
    std::int64_t blocks_ = 0;  // blocks of the timeline handed in, refused ones included
    std::int64_t sent_ = 0;
};

}  // namespace castwin
