#pragma once
// Single-processor rendering (`auralith --processor <script> <out>`): one of the engine's units
// run alone over a stereo sample file, driven by the timed knob and grid events of a processor
// script. Runs on the calling thread, with no device, decks or mixer, and leaves the
// floating-point control state as it is (subnormals are computed as such).
//
// Files:
//   input  raw little-endian 32-bit floats, planar: `frames` left samples, then `frames` right
//   out    interleaved stereo 32-bit floats, `frames` x 8 bytes after a complete run
//   out + ".pre.f32"  the strip's pre output, same layout, only for "channel-strip"
// Reports of the running unit are written as event lines on standard output.

#include <optional>
#include <string>

#include "processor/processor_units.h"

namespace auralith::main {

// Runs the script at script_path into out_path. Returns none on success, or the message that
// the entry prints after "processor: " before exiting with status 1. Never throws.
[[nodiscard]] std::optional<std::string> processor_offline(const std::string& script_path,
                                                           const std::string& out_path) noexcept;

// The same run with the unit's reports handed to `reports` instead of standard output.
[[nodiscard]] std::optional<std::string> run_processor(const std::string& script_path,
                                                       const std::string& out_path,
                                                       ReportSink& reports) noexcept;

// Highest sample rate a script may ask for. Units size their buffers from the rate, so an
// absurd rate would otherwise exhaust memory while they are built.
inline constexpr double max_rate_hz = 768000.0;

}  // namespace auralith::main
