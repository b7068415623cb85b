#pragma once
// unitick: one command per run (list, status, create, undo) over the system's audio devices,
// answered in text lines for a person or one line of JSON for the host. run() is the whole
// program but for where the output goes and how it waits, so tests can drive it in-process
// with a fake device layer.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.h"

namespace unitick {

struct Io {
    std::function<void(std::string_view)> out;  // standard output
    std::function<void(std::string_view)> err;  // standard error
    std::function<void(int ms)> sleep;           // the waits that let the system settle
};

// args: the whole command line, the program path first. Returns the exit code: 0, or 1 after a
// failure reply.
int run(const std::vector<std::string>& args, platform::audio::Host& host, const Io& io);

}  // namespace unitick
