#pragma once
// The offline script: the engine rate, how many frames to render, the records (raw planar
// sample files) that "load" and "alloc" put on decks, and a timeline of ordinary command lines
// placed at frame positions. Read whole on the main thread before anything renders.
//
// Every record of the script is either an object (members in any order, unknown members
// skipped, a known member twice refused) or an array of its fields in their fixed order, where
// trailing fields that have a default may be left out. Faults carry their line and column.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipe/in.h"

namespace auralith::main {

struct ScriptRecord {
    std::uint64_t id = 0;        // the key by which "load" and "alloc" name it
    double rate = 0.0;           // Hz, the record's own rate
    std::uint64_t frames = 0;    // per channel
    std::uint64_t channels = 0;  // planes stored in the file
    std::string pcm;             // raw planar little-endian f32 file, opened as given
};

struct ScriptEvent {
    std::uint64_t frame = 0;  // applied at the first quantum starting at or after it
    pipe::In cmd{pipe::In::Quit{}};
};

struct OfflineScript {
    double rate = 0.0;          // engine rate, Hz
    std::uint64_t frames = 0;   // frames to render
    std::uint64_t block = 0;    // 0: quanta of 128; else an emulated device buffer size
    std::vector<ScriptRecord> records;
    std::vector<ScriptEvent> events;  // file order, not sorted
    std::uint64_t channels = 0;       // 0 means 2
    bool mixer = false;               // false: deck-sum mode
};

struct OfflineScriptRead {
    OfflineScript script;
    std::string error;  // empty on success
    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

// Reads one script from JSON text: an object or an array of the seven fields, and nothing after
// it but white space. Never throws; running out of memory is a fault like any other.
[[nodiscard]] OfflineScriptRead read_offline_script(std::string_view text) noexcept;

// Limits on what a script may ask for, so that a mistyped number gives a message rather than
// an exhausted machine. 64 output channels hold the 32 output pairs a route can name; the rate
// range spans every rate an audio interface offers with room either side.
inline constexpr std::uint64_t max_output_channels = 64;
inline constexpr double min_script_rate = 1000.0;
inline constexpr double max_script_rate = 768000.0;
inline constexpr std::uint64_t max_block_frames = 4096;

// Checks the limits above and that every deck an event names exists. Returns the fault text
// (empty when the script is acceptable).
[[nodiscard]] std::string check_offline_script(const OfflineScript& script);

}  // namespace auralith::main
