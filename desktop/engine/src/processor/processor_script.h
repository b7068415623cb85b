#pragma once
// The processor script: one JSON value naming the unit to run, the sample file, the rate, the
// frame count and the timed knob and tempo-grid events. Read whole on the main thread before
// anything renders.
//
// Each record is either an object (unknown keys skipped, a known key twice refused) or an array
// of its fields in their fixed order. Faults are described with their line and column so the
// person who wrote the script can find them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auralith::main {

// Where the beats fall: at block time ctx_time the beat position is phase.
struct GridMsg {
    double ctx_time = 0.0;  // seconds of block time (first input frame = 0)
    double phase = 0.0;     // beats
    double bps = 0.0;       // beats per second
};

struct ProcEvent {
    std::uint64_t frame = 0;  // applied before the first block starting at or after it
    // Knob name to value, in the order first written; a name written twice keeps the later value.
    std::vector<std::pair<std::string, double>> params;
    std::optional<GridMsg> grid;
};

struct ProcScript {
    std::string processor;
    double rate = 0.0;  // Hz
    std::uint64_t frames = 0;
    std::string input;
    std::vector<ProcEvent> events;  // list order, not sorted
};

struct ScriptRead {
    ProcScript script;
    std::string error;  // empty on success
    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

// Reads one ProcScript from JSON text. Never throws for bad input; an allocation failure on an
// enormous script is reported as a fault too.
[[nodiscard]] ScriptRead read_proc_script(std::string_view text) noexcept;

// True when bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes) noexcept;

}  // namespace auralith::main
