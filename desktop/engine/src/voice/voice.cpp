#include "voice/voice.h"

namespace auralith::voice {

Mic::~Mic() {
    stop->store(true, std::memory_order_release);
    if (stream) { (void)stream->pause(); }  // a failed pause changes nothing: the flag stops the rest
}

MicStart start(std::string_view, std::uint32_t, std::shared_ptr<TapSlot>, rt::SampleProducer,
               std::shared_ptr<VoiceStats>, std::uint8_t, ErrorSink) {
    return MicStart{nullptr, not_in_this_build};
}

std::optional<std::string> spawn_processor(std::uint32_t, rt::SampleConsumer, std::shared_ptr<std::atomic<bool>>,
                                           std::uint32_t, std::shared_ptr<TapSlot>, rt::SampleProducer,
                                           std::shared_ptr<VoiceStats>, std::uint8_t) {
    return std::string(not_in_this_build);
}

}  // namespace auralith::voice
