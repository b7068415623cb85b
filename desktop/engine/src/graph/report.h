#pragma once
// Reports of the mix graph, queued during a block and drained after it, and their tags.

#include <cstdint>
#include <type_traits>
#include <variant>

#include "pedals/report.h"

namespace auralith::graph {

// Tags of the mixer's reports. A mixer report leaves the rendering thread unchanged, and its tag
// is the tag of the record that carries it (the engine numbers its own records from 10 on):
//
//   0-2  pedal event, by the pedal report's variant (armed, engaged, guard)
//   3    strip meter
//   4-6  limiter gain: master, DAC, phones
//   7    master meter
//   8    level dip (never travels as such: the engine turns it into a dip record of its own)
enum class MixTag : std::uint64_t {
    pedal_armed = 0,
    pedal_engaged = 1,
    pedal_guard = 2,
    meter = 3,
    master_gain = 4,
    dac_gain = 5,
    phones_gain = 6,
    master_meter = 7,
    dip = 8,
};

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

    [[nodiscard]] constexpr MixTag tag() const noexcept {
        if (std::holds_alternative<PedalEvent>(report)) {
            return static_cast<MixTag>(std::get<PedalEvent>(report).report.event.index());  // 0, 1, 2
        }
        return static_cast<MixTag>(report.index() + 2);  // meter 3 ... dip 8
    }
};

static_assert(std::is_trivially_copyable_v<MixReport>);

// The tags follow the order of the two variants: a reordered variant cannot go unnoticed.
static_assert(MixReport{MixReport::PedalEvent{{pedals::PedalReport::Armed{}}}}.tag() == MixTag::pedal_armed);
static_assert(MixReport{MixReport::PedalEvent{{pedals::PedalReport::Engaged{}}}}.tag() == MixTag::pedal_engaged);
static_assert(MixReport{MixReport::PedalEvent{{pedals::PedalReport::Guard{}}}}.tag() == MixTag::pedal_guard);
static_assert(MixReport{MixReport::StripMeter{}}.tag() == MixTag::meter);
static_assert(MixReport{MixReport::MasterGain{}}.tag() == MixTag::master_gain);
static_assert(MixReport{MixReport::DacGain{}}.tag() == MixTag::dac_gain);
static_assert(MixReport{MixReport::PhonesGain{}}.tag() == MixTag::phones_gain);
static_assert(MixReport{MixReport::MasterMeter{}}.tag() == MixTag::master_meter);
static_assert(MixReport{MixReport::Dip{}}.tag() == MixTag::dip);
static_assert(sizeof(MixReport) <= 64, "a mixer report is a tag and six 64-bit words at most");

}  // namespace auralith::graph
