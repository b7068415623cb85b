#pragma once
// The seven signal-processing units that the single-processor mode can run, each behind one
// small adapter ("slot") that builds the unit for a sample rate and runs one block of it. The
// slots are the only code of the mode that knows how a unit is built and called, so a unit is
// wired in (or changed) in exactly one place.
//

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fx/beat_fx.h"
#include "fx/send_fx.h"
#include "graph/report.h"
#include "master/isolator.h"
#include "master/limiter.h"
#include "params/params.h"
#include "pedals/pedal.h"
#include "strip/strip.h"

namespace auralith::main {

// One block of a run: the input pair, the output pair and (for the strip) the pre output pair,
// all with `frames` samples, and the block's start in seconds of block time.
struct Block {
    const float* in_l = nullptr;
    const float* in_r = nullptr;
    float* out_l = nullptr;
    float* out_r = nullptr;
    float* pre_l = nullptr;
    float* pre_r = nullptr;
    std::size_t frames = 0;
    double time_s = 0.0;
};

// Where a running unit's reports go, as the mixer's report records: event lines on standard
// output in a real run, a list in tests.
class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void report(const graph::MixReport& report) noexcept = 0;
};

// A tempo grid as the beat effect and the pedals take it.
struct Tempo {
    double bps = 0.0;     // beats per second
    double phase = 0.0;   // beats at the anchor
    double anchor = 0.0;  // seconds of block time
};

// ---- one slot per unit ---------------------------------------------------------------------

class StripSlot {
public:
    explicit StripSlot(double rate_hz) : unit(rate_hz) {}
    void run(const Block& block, const params::StripParams& knobs, ReportSink& reports) noexcept;
    strip::ChannelStrip unit;
};

class SendSlot {
public:
    explicit SendSlot(double rate_hz);
    void run(const Block& block, const params::SendParams& knobs) noexcept;
    fx::SendFx unit;
};

class BeatSlot {
public:
    explicit BeatSlot(double rate_hz);
    // The beat effect keeps at least 0.2 beats per second and marks its grid as known.
    void set_grid(const Tempo& tempo) noexcept;
    void run(const Block& block, const params::BeatParams& knobs) noexcept;

    Tempo tempo;
    bool grid_known = false;
    fx::BeatFx unit;
};

class PedalSlot {
public:
    PedalSlot(bool is_delay, double rate_hz);
    // The pedal takes the grid unchanged (it treats 0.01 beats per second or less as 2 itself).
    void set_grid(const Tempo& tempo) noexcept;
    // Runs one block, then says every report the pedal queued during it, in order, as the
    // mixer's pedal report (pedal 0 the delay, 1 the reverb); the pedal's queue ends empty.
    void run(const Block& block, const params::PedalKnobs& knobs, ReportSink& reports) noexcept;

    Tempo tempo;
    pedals::Pedal unit;
};

class IsoSlot {
public:
    explicit IsoSlot(double rate_hz) : unit(rate_hz) {}
    void run(const Block& block, const params::IsoParams& knobs) noexcept;
    master::MasterIso unit;
};

class LimiterSlot {
public:
    explicit LimiterSlot(double rate_hz) : unit(rate_hz) {}
    void run(const Block& block, const params::LimiterParams& knobs, ReportSink& reports) noexcept;
    master::MasterLimiter unit;
};

// Every unit and its knob record, built for one rate with the knobs at their starting values.
struct Rig {
    explicit Rig(double rate_hz);

    // Hands a grid to the beat effect and both pedals, whichever unit runs.
    void set_grid(const Tempo& tempo) noexcept;

    StripSlot strip;
    SendSlot send;
    BeatSlot beat;
    PedalSlot linetime;
    PedalSlot skybig;
    IsoSlot iso;
    LimiterSlot limiter;

    params::StripParams strip_knobs;
    params::SendParams send_knobs;
    params::BeatParams beat_knobs;
    params::PedalKnobs linetime_knobs;
    params::PedalKnobs skybig_knobs;
    params::IsoParams iso_knobs;
    params::LimiterParams limiter_knobs;
};

// A row of the processor table: the name a script uses, the knob lookup of its record, the
// per-block call, and whether it writes a pre file.
struct ProcessorKind {
    std::string_view name;
    double* (*knob)(Rig& rig, std::string_view name) noexcept;
    void (*run)(Rig& rig, const Block& block, ReportSink& reports) noexcept;
    bool writes_pre;
};

// The row whose name equals `name` exactly, or null.
[[nodiscard]] const ProcessorKind* find_processor(std::string_view name) noexcept;

}  // namespace auralith::main
