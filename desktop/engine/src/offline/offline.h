#pragma once
// Offline rendering: the engine driven by a script file instead of a device, a host clock and a
// control loop. Everything runs on the calling thread, one step after the other: the records
// are read whole, then each 128-frame quantum applies the events that have come due and is
// rendered, and the rendered samples are streamed to a raw interleaved f32 file. Deck events
// (and, with the mixer, its report lines) go to standard output as they arise.
//
// Paths are opened exactly as the script or the command line gives them; nothing else in a
// script names a file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auralith::main {

// Sets flush-to-zero and denormals-are-zero on the calling thread, in addition to whatever
// floating-point modes are set already.
void enable_flush_to_zero() noexcept;

// The --offline mode: reads the script file, renders it into out_path. Returns the failure
// text (written by the caller as "offline: {text}") or none on success.
[[nodiscard]] std::optional<std::string> offline_main(const std::string& script_path, const std::string& out_path);

// Renders a script already read as text.
[[nodiscard]] std::optional<std::string> run_offline(std::string_view script_text, const std::string& out_path);

}  // namespace auralith::main
