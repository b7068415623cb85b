#pragma once
// The figures of one "cuestat" report: how the cue output kept time with the main output over
// the last report period. Filled by the cue road's thread (Link::take_stats) and handed to
// whoever says the line; a plain value, copied freely on any thread.

#include <cstdint>

namespace auralith::cue {

struct CueStats {
    double ppm = 0.0;
    double late_ms = 0.0;
    std::uint64_t underruns = 0;
    std::uint64_t jumps = 0;
    double margin_ms = 0.0;
    std::uint64_t dropped = 0;
    double outage_ms = 0.0;
    double main_gap_ms = 0.0;
};

}  // namespace auralith::cue
