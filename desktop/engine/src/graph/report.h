#pragma once
// Reports of the mix graph, queued during a block and drained after it, and the one tag
// numbering shared by every record that leaves the rendering thread.

#include <cstdint>
#include <type_traits>
#include <variant>

#include "pedals/report.h"

namespace auralith::graph {

// Tags of the records the rendering thread hands to the reports thread. A mixer report enters
// such a record unchanged and its own tag is the record's tag, so the mixer's tags come first:
//
//   0-2  pedal event, by the pedal report's variant (armed, engaged, guard)
//   3    strip meter
//   4-6  limiter gain: master, DAC, phones
//   7    master meter
//   8    level dip (never travels as such: the engine turns it into a dip record, tag 10)
//   9    not used
//   10   dip record (deck text, fast, slow, frame)
//   11   retired record
//   12   retired patch planes
//   13   retired cue writer
//   14   deck event
//
// Every mixer tag is below 9; the values 10 and up are fixed by the reports thread's handling.
enum class BackTag : std::uint64_t {
    pedal_armed = 0,
    pedal_engaged = 1,
    pedal_guard = 2,
    meter = 3,
    master_gain = 4,
    dac_gain = 5,
    phones_gain = 6,
    master_meter = 7,
    dip = 8,
    dip_record = 10,
    retired_record = 11,
    retired_planes = 12,
    retired_writer = 13,
    deck_event = 14,
    patch_refused = 15,
};

[[nodiscard]] constexpr bool is_mixer_tag(BackTag tag) noexcept {
    return static_cast<std::uint64_t>(tag) <= static_cast<std::uint64_t>(BackTag::dip);
}

struct MixReport {
    // A pedal's own report; pedal 0 is the delay pedal, any other index the reverb pedal.
    struct PedalEvent {
        pedals::PedalReport report;
        std::uint64_t pedal = 0;
    };
    struct StripMeter {
        std::uint64_t channel = 0;  // strip index
        double peak = 0.0;
        double fade = 0.0;
        double bite = 0.0;
    };
    struct MasterGain {
        double gr = 0.0;
    };
    struct DacGain {
        double gr = 0.0;
    };
    struct PhonesGain {
        double gr = 0.0;
    };
    struct MasterMeter {
        double peakL = 0.0;
        double peakR = 0.0;
        double rms = 0.0;
    };
    struct Dip {
        double fast = 0.0;
        double slow = 0.0;
    };

    // Variants in this order.
    std::variant<PedalEvent, StripMeter, MasterGain, DacGain, PhonesGain, MasterMeter, Dip> report;

    [[nodiscard]] constexpr BackTag tag() const noexcept {
        if (const auto* pedal = std::get_if<PedalEvent>(&report)) {
            return static_cast<BackTag>(pedal->report.event.index());  // 0, 1, 2
        }
        return static_cast<BackTag>(report.index() + 2);  // meter 3 ... dip 8
    }
};

static_assert(std::is_trivially_copyable_v<MixReport>);
static_assert(sizeof(MixReport) <= 64, "a mixer report is a tag and six 64-bit words at most");

}  // namespace auralith::graph
