#pragma once
// The H.264 side of a Session: libx264 driven through its own interface, so that the running
// encoder takes every rate change in one reconfiguration and key frames come only where they
// are due. Used by one thread at a time (the session's output thread once opened).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "encoder.h"

namespace platform::video {

class X264Encoder {
public:
    using Emit = std::function<void(AccessUnit&&)>;

    // Null (and why) when libx264 refuses the settings. Starts x264's own threads.
    static std::unique_ptr<X264Encoder> open(const SessionConfig& config, std::string& why);
    ~X264Encoder();
    X264Encoder(const X264Encoder&) = delete;
    X264Encoder& operator=(const X264Encoder&) = delete;

    // The next picture at ticks of the session's time base. A key frame comes when key is set,
    // on the first picture, and when the picture would otherwise leave the last key frame more
    // than 60 pictures (2 x fps) or 2 s of ticks behind; never on a change of scene. A repeat
    // (the same picture as the one before) that is not a key frame is coded as unchanged.
    void encode(const Nv12& picture, std::int64_t ticks, bool key, bool repeat, const Emit& emit);
    // The frames x264 still holds, through emit.
    void flush(const Emit& emit);
    // Reconfigures the running encoder's rate: bit rate, peak and buffer, from the next picture.
    void setRate(std::int64_t bitsPerSecond);

private:
    struct State;
    explicit X264Encoder(std::unique_ptr<State> state);
    void take(int size, const void* nals, int count, const void* out, const Emit& emit);
    std::unique_ptr<State> s_;
};

}  // namespace platform::video
