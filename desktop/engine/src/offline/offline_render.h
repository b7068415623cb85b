#pragma once
// The engine-free half of offline rendering: raw planar sample files in, the render loop over
// quanta or emulated device buffers, and the raw interleaved output file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deck/record.h"
#include "dsp/dsp.h"

namespace auralith::main {

inline constexpr std::uint64_t quantum_frames = dsp::quantum_frames;

// Reads `channels` planes of `frames` samples each from a raw planar little-endian f32 file
// (channel c's sample k at byte (c × frames + k) × 4; bytes past the planes are ignored).
// On failure returns the text that follows the path in a failure line: the system's error
// text, "{length} bytes, need {need}", or why the size cannot be held. Reads no more of the
// file than the planes need, and allocates nothing for a regular file that is too short.
[[nodiscard]] std::optional<std::string> read_planar(const std::string& path, std::uint64_t frames,
                                                     std::uint64_t channels, std::vector<deck::Plane>& planes);

// Reads a whole file as text, refusing one longer than max_bytes. On failure returns the
// system's error text or the refusal.
[[nodiscard]] std::optional<std::string> read_text_file(const std::string& path, std::size_t max_bytes,
                                                        std::string& text);

// The output file: raw f32 samples, little-endian, written through an 8192-byte buffer. What
// was written stays in the file, also after a failure (the buffer is flushed when the object
// goes).
class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();

    // Creates or empties the file (permission bits 0666 before the process mask). Failure:
    // "out: {system text}".
    [[nodiscard]] std::optional<std::string> open(const std::string& path);
    // Failure: "write: {system text}".
    [[nodiscard]] std::optional<std::string> write(std::span<const float> samples);
    // Failure: "flush: {system text}".
    [[nodiscard]] std::optional<std::string> flush();

private:
    std::optional<std::string> drain();

    int fd_ = -1;
    std::size_t used_ = 0;
    char buffer_[8192];
};

// Renders one quantum of out.size() / channels frames starting at frame a; returns a failure
// text to end the run.
using QuantumStep = std::function<std::optional<std::string>(std::span<float> out, std::uint64_t a)>;

// Renders `frames` frames of `channels` channels into out. block 0: quanta of 128 frames (the
// last one shorter). block B > 0: device buffers of min(B, 4096) frames, each filled from
// whole 128-frame quanta the way a device callback is, the unplayed tail of a quantum kept for
// the next buffer; the last quantum may run past `frames`, and what lies past is not written.
// Every quantum starts at a multiple of 128. A failure of a step ends the run before the
// buffer under way is written.
[[nodiscard]] std::optional<std::string> render_frames(std::uint64_t frames, std::uint64_t block,
                                                       std::uint64_t channels, const QuantumStep& step,
                                                       OutFile& out);

}  // namespace auralith::main
