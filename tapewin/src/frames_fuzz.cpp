// Any bytes on standard input give decoded frames or the end of the input; never a crash, and
// every Sound frame holds whole stereo frames of finite times.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "channel/channel.h"

using namespace castwin::channel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("frames", 0);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    readFrames(fd, [](Frame&& frame) {
        if (const auto* sound = std::get_if<SoundFrame>(&frame)) {
            if (!std::isfinite(sound->at) || sound->samples.size() % 2 != 0) std::abort();
        }
        if (const auto* clock = std::get_if<ClockFrame>(&frame)) {
            if (!std::isfinite(clock->pair.ctx) || !std::isfinite(clock->pair.host)) std::abort();
        }
    });
    close(fd);
    // Each type's payload decoder on the whole input as one payload.
    if (size > 0) {
        for (std::uint8_t type = 0; type < 10; ++type)
            (void)decode(type, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    }
    return 0;
}
