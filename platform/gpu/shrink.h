#pragma once
// Shrink: scales one NV12 frame into a rectangle of an NV12 picture with a separable Lanczos-3
// filter on the graphics chip, and letterboxes the rest in black (luma 16, chroma 128). Four
// passes per frame: luma across, luma down, chroma across, chroma down, through two 8-bit
// half-way pictures. Tables and half-way pictures are kept while the geometry stays the same.
//
// The device, its queue and the compiled kernels are made once per process on the first run
// and never retried; every failure is a text in `why()`. One Shrink is used by one thread at a
// time; Shrinks of one process may run on different threads (their passes take turns).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/video/frame.h"

namespace platform::gpu {

// Pixel formats as four-character codes, the way frames name them.
inline constexpr std::uint32_t formatNv12 = 0x34323076;  // '420v': bi-planar 4:2:0, video range
inline constexpr std::uint32_t formatBgra = 0x42475241;  // 'BGRA': one plane, 32 bits a pixel

// One frame in memory, used in place: `planes` planes of `stride` bytes a row. For NV12, plane 0
// (luma, width x height) starts at `data` and plane 1 (interleaved Cb Cr, width/2 pairs x
// height/2) at `data + stride * height`.
struct Frame {
    std::uint32_t format = formatNv12;
    int planes = 2;
    int width = 0, height = 0, stride = 0;
    std::uint8_t* data = nullptr;
};
Frame frameOf(video::Nv12& picture);

// The weights of one axis: a row per output position of `taps` + 1 floats, the first source
// index (a whole number, possibly negative) and then the normalised weights of that index and
// the ones after it.
struct Table {
    int taps = 0;
    std::vector<float> rows;
};
Table table(std::int64_t src, std::int64_t dst);

class Shrink {
public:
    Shrink();
    ~Shrink();
    Shrink(const Shrink&) = delete;
    Shrink& operator=(const Shrink&) = delete;

    // The source scaled into (x, y, w, h) of out (all even) and black elsewhere; false with
    // `why()` set when it did not run (out's content is then undefined).
    bool run(const Frame& source, Frame& out, int x, int y, int w, int h);
    bool run(const video::Nv12& source, video::Nv12& out, int x, int y, int w, int h);

    // The last failure of any Shrink of this process; empty until one fails.
    static std::string why();

    // The smallest of `recent`, 0 when there is none.
    [[nodiscard]] double quickest() const;

    double gpuMs = 0;               // chip milliseconds of all completed runs
    std::int64_t runs = 0;          // completed runs
    std::deque<double> recent;      // chip milliseconds of the last runs, at most 150, oldest first

private:
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

// The same four passes on the processor in plain C++, with the same 8-bit half-way pictures:
// what the chip's result is held against.
void shrinkOnProcessor(const Frame& source, Frame& out, int x, int y, int w, int h);

}  // namespace platform::gpu
