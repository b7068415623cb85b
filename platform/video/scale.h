#pragma once
// Picture scaling over libswscale. A Scaler keeps one conversion context for one source size
// and destination size and is used by one thread at a time.

#include <cstdint>
#include <memory>

#include "frame.h"

namespace platform::video {

enum class Quality { bicubic, lanczos };

// Where a picture goes inside a larger one: even position and size.
struct Place {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Place&, const Place&) = default;
};

class Scaler {
public:
    Scaler();
    ~Scaler();
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;

    // Fills out with black and scales all of source into the place; false when swscale refused.
    bool fit(const Nv12& source, Nv12& out, const Place& place, Quality quality);

    // Scales a 32-bit BGRx image (stride in bytes) into all of out as BT.709 video-range NV12.
    bool fromBgrx(const std::uint8_t* bgrx, int width, int height, int stride, Nv12& out);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace platform::video
