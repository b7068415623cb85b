#pragma once
// Pieces of the engine's live start-up that stand on the audio device layer alone: the block
// size from AURALITH_BLOCK, choosing the output device (exact name, then loose, then the
// default, with the probe), raising the channel count, the input listing of --mics, the
// "outputs" line and the process endings (bye_exit, the panic hook).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device/devices.h"
#include "platform/audio/audio.h"
#include "pipe/out.h"

namespace auralith::startup {

// AURALITH_BLOCK: an optional "+" then decimal digits, as an unsigned 32-bit number; 32 to 4096
// is used, anything else (missing, unparsable, out of range) gives 256.
std::uint32_t block_from_env(const char* value) noexcept;

// Says an "error" line (the start-up reports go through the caller's sink).
using SayError = std::function<void(std::string_view what)>;
// The probe, replaceable in tests; none on success, else the reason.
using Probe = std::function<std::optional<std::string>(platform::audio::Host&, const platform::audio::DeviceInfo&)>;

// The output device to use. A non-empty requested name is looked up exactly, then loosely
// (case-insensitive containment either way), among devices with output configurations; a found
// device is probed. Whatever fails falls back to the system default with one error line. None
// only when there is no default output either (the caller then ends start-up).
std::optional<platform::audio::DeviceInfo> choose_output(platform::audio::Host& host, std::string_view requested,
                                                         const SayError& say_error, const Probe& probe);

// The requested device name: the argument after the first "--device"; empty when there is none
// or it is the last argument.
std::string requested_device(int argc, const char* const* argv);

// Raises channels to the largest count among ranges of the same format whose rate range holds
// rate; a count not above channels is ignored.
std::uint16_t raised_channels(std::uint16_t channels, std::uint32_t rate, platform::audio::SampleFormat format,
                              const std::vector<platform::audio::ConfigRange>& ranges);

// The --mics listing, as plain text lines; the layer's reason when the device list cannot be
// read (no inputs and "could not ask" are not the same answer).
platform::audio::Result<std::string> list_inputs(platform::audio::Host& host);

// The body of the output lister thread: lists the outputs and says one "outputs" line, or, when
// the device list cannot be read, one "error" line "output devices: <reason>".
void say_outputs(device::OutputLister& lister, pipe::LineSink& sink);

// Says bye{why} and ends the process at once with code, flushing nothing else and running no
// destructors.
[[noreturn]] void bye_exit(std::string_view why, int code);
[[noreturn]] void bye_exit(pipe::LineSink& sink, std::string_view why, int code);

// The --mics mode's panic hook: an uncaught exception (or std::terminate) says bye{why: "panic"}
// and then takes the default course.
void install_panic_hook();

}  // namespace auralith::startup
