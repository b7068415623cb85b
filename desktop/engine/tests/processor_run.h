#pragma once
// `auralith --processor` from a test: the input written as planar 32-bit floats, the script
// naming the processor, its rate and its events, and the interleaved output read back.

#include <cstring>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace engine_tests {

// Runs `processor` over `input` with `events` (the body of a JSON array); the output goes to
// out.f32 in `dir`.
inline testsupport::ProcessResult run_processor(testsupport::TempDir& dir, const std::string& processor,
                                                const testsupport::Stereo& input, const std::string& events,
                                                int rate = 48000) {
    std::string bytes(input.frames() * 8, '\0');
    std::memcpy(bytes.data(), input.left.data(), input.frames() * 4);
    std::memcpy(bytes.data() + input.frames() * 4, input.right.data(), input.frames() * 4);
    const std::string in = dir.write("in.f32", bytes);
    const std::string script =
        dir.write("script.json", R"({"processor":")" + processor + R"(","rate":)" + std::to_string(rate) +
                                     R"(,"frames":)" + std::to_string(input.frames()) + R"(,"input":")" + in +
                                     R"(","events":[)" + events + "]}");
    return testsupport::run_process({testsupport::built("bin/auralith"), "--processor", script, dir.file("out.f32")});
}

// The interleaved output of the last run_processor in `dir`, split into its two channels.
inline testsupport::Stereo read_processor_output(const testsupport::TempDir& dir) {
    const std::string bytes = testsupport::TempDir::read(dir.file("out.f32"));
    std::vector<float> all(bytes.size() / 4);
    std::memcpy(all.data(), bytes.data(), all.size() * 4);
    testsupport::Stereo s;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
        s.left.push_back(all[i]);
        s.right.push_back(all[i + 1]);
    }
    return s;
}

}  // namespace engine_tests
