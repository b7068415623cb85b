#pragma once
// `auralith --processor` from a test: the input written as planar 32-bit floats (every left
// sample, then every right one), a script naming the processor, its rate, its frame count and
// its events, and the interleaved output read back as a Stereo.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// The processor's input file format: all left samples, then all right samples.
inline std::string planar_bytes(const Stereo& s) {
    std::string bytes(s.frames() * 8, '\0');
    std::memcpy(bytes.data(), s.left.data(), s.frames() * 4);
    std::memcpy(bytes.data() + s.frames() * 4, s.right.data(), s.frames() * 4);
    return bytes;
}

// The processor's output file format (left, right, left, ...) split into its two channels; a
// trailing half frame is dropped.
inline Stereo from_interleaved(std::string_view bytes) {
    std::vector<float> all(bytes.size() / 8 * 2);
    std::memcpy(all.data(), bytes.data(), all.size() * 4);
    return deinterleave(all);
}

// A script for `processor` reading `frames` frames from `input_path`; `events` is a JSON array.
inline std::string processor_script(std::string_view processor, std::string_view input_path, std::size_t frames,
                                    std::string_view events = "[]", double rate = 48000.0) {
    char rate_text[64];
    std::snprintf(rate_text, sizeof rate_text, "%.17g", rate);
    return std::string(R"({"processor":")") + std::string(processor) + R"(","rate":)" + rate_text +
           R"(,"frames":)" + std::to_string(frames) + R"(,"input":")" + std::string(input_path) +
           R"(","events":)" + std::string(events) + "}";
}

// `auralith --processor` with the arguments that follow it.
inline ProcessResult run_processor_args(const std::vector<std::string>& args) {
    std::vector<std::string> argv{built("bin/auralith"), "--processor"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// Writes `script` to script.json in `dir` and runs it; the output goes to `out_name` in `dir`.
inline ProcessResult run_processor_script(const TempDir& dir, std::string_view script,
                                          std::string_view out_name = "out.f32") {
    return run_processor_args({dir.write("script.json", script), dir.file(out_name)});
}

// Runs `processor` over `input` (written to in.f32 in `dir`) with `events` (a JSON array); the
// output goes to out.f32 in `dir`.
inline ProcessResult run_processor(const TempDir& dir, std::string_view processor, const Stereo& input,
                                   std::string_view events = "[]", double rate = 48000.0) {
    const std::string in = dir.write("in.f32", planar_bytes(input));
    return run_processor_script(dir, processor_script(processor, in, input.frames(), events, rate));
}

// The output of a run in `dir`, split into its two channels.
inline Stereo read_processor_output(const TempDir& dir, std::string_view name = "out.f32") {
    return from_interleaved(TempDir::read(dir.file(name)));
}

}  // namespace testsupport
