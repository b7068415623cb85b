#include "voice/voice.h"

namespace auralith::voice {

Mic::~Mic() {
    stop->store(true, std::memory_order_release);
    if (stream) {
        (void)stream->pause();  // a failed pause changes nothing: the flag stops the rest
        stream.reset();         // no callback runs after this; then the host goes
    }
}

}  // namespace auralith::voice
