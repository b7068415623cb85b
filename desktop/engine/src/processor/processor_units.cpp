/*
 * Binds the seven signal units to script names and runs them one block at a time. A constant table
 * gives each name three things: a function that finds a knob in that unit's parameter record in
 * the Rig, a function that runs the matching slot with that record, and a pre flag. Each slot
 * adapts a Block's buffers to its unit's call and turns the unit's optional results or queued
 * events into mixer reports for the sink. Rig::set_grid feeds one tempo to the beat effect and
 * both pedals.
 */
#include "processor/processor_units.h"

#include <algorithm>
#include <array>

namespace auralith::main {

namespace {

// ---- knob lookups -----------------------------------------------------------------------------

double* strip_knob(Rig& rig, std::string_view name) noexcept { return rig.strip_knobs.field(name); }
// Like its neighbours, this defers wholly to the record's own field lookup, so which names are
// known and what an unknown name gives are settled there.
double* beat_knob(Rig& rig, std::string_view name) noexcept { return rig.beat_knobs.field(name); }
double* linetime_knob(Rig& rig, std::string_view name) noexcept { return rig.linetime_knobs.field(name); }
double* skybig_knob(Rig& rig, std::string_view name) noexcept { return rig.skybig_knobs.field(name); }
double* iso_knob(Rig& rig, std::string_view name) noexcept { return rig.iso_knobs.field(name); }

// The send and limiter records have no lookup of their own: exactly these words, nothing else.
double* send_knob(Rig& rig, std::string_view name) noexcept {
    params::SendParams& k = rig.send_knobs;
    if (name == "type") { return &k.type; }
    if (name == "size") { return &k.size; }
    if (name == "time") { return &k.time; }
    if (name == "tone") { return &k.tone; }
    // Any other word, including a differently cased one, gives null, so a caller has to check the
    // pointer before writing through it.
    return nullptr;
}

double* limiter_knob(Rig& rig, std::string_view name) noexcept {
    params::LimiterParams& k = rig.limiter_knobs;
    if (name == "on") { return &k.on; }
    if (name == "model") { return &k.model; }
    if (name == "law") { return &k.law; }
    return nullptr;
}

// ---- per-block calls ----------------------------------------------------------------------------

void run_strip(Rig& rig, const Block& block, ReportSink& reports) noexcept {
    rig.strip.run(block, rig.strip_knobs, reports);
}
// The send, beat and isolator calls ignore the sink because their slots take none; the shared
// signature is what lets all seven sit in one table.
void run_send(Rig& rig, const Block& block, ReportSink&) noexcept { rig.send.run(block, rig.send_knobs); }
void run_beat(Rig& rig, const Block& block, ReportSink&) noexcept { rig.beat.run(block, rig.beat_knobs); }
void run_linetime(Rig& rig, const Block& block, ReportSink& reports) noexcept {
    rig.linetime.run(block, rig.linetime_knobs, reports);
}
void run_skybig(Rig& rig, const Block& block, ReportSink& reports) noexcept {
    rig.skybig.run(block, rig.skybig_knobs, reports);
}
void run_iso(Rig& rig, const Block& block, ReportSink&) noexcept { rig.iso.run(block, rig.iso_knobs); }
void run_limiter(Rig& rig, const Block& block, ReportSink& reports) noexcept {
    rig.limiter.run(block, rig.limiter_knobs, reports);
}

// Only the channel strip is marked as writing a pre file, which matches StripSlot being the only
// slot that reads a Block's pre pair.
constexpr std::array<ProcessorKind, 7> processors{{
    {"channel-strip", strip_knob, run_strip, true},
    {"send-fx", send_knob, run_send, false},
    {"beat-fx", beat_knob, run_beat, false},
    {"linetime", linetime_knob, run_linetime, false},
    {"skybig", skybig_knob, run_skybig, false},
    {"master-iso", iso_knob, run_iso, false},
    {"master-limiter", limiter_knob, run_limiter, false},
}};

}  // namespace

// A linear scan over the seven rows; the returned pointer addresses the static table, so it stays
// valid for the whole run.
const ProcessorKind* find_processor(std::string_view name) noexcept {
    for (const ProcessorKind& kind : processors) {
        if (kind.name == name) { return &kind; }
    }
    return nullptr;
}

// ---- channel strip --------------------------------------------------------------------------

void StripSlot::run(const Block& block, const params::StripParams& knobs, ReportSink& reports) noexcept {
    const std::size_t n = block.frames;
    const strip::StereoIn in{{block.in_l, n}, {block.in_r, n}};
    const strip::StereoOut post{{block.out_l, n}, {block.out_r, n}};
    const strip::StereoOut pre{{block.pre_l, n}, {block.pre_r, n}};
    // If either pre channel is null the unit gets no pre pair at all, so a half-filled pre pair
    // counts as none.
    const bool has_pre = block.pre_l != nullptr && block.pre_r != nullptr;
    // A meter goes to the sink only for a block where process returns one.
    if (const auto m = unit.process(&in, post, has_pre ? &pre : nullptr, knobs)) {
        reports.report({graph::MixReport::StripMeter{0, m->peak, m->fade, m->bite}});
    }
}

// ---- send effect ----------------------------------------------------------------------------------

SendSlot::SendSlot(double rate_hz) : unit(rate_hz) {}

void SendSlot::run(const Block& block, const params::SendParams& knobs) noexcept {
    unit.process(block.in_l, block.in_r, block.out_l, block.out_r, block.frames, knobs);
}

// ---- beat effect ----------------------------------------------------------------------------------

BeatSlot::BeatSlot(double rate_hz) : unit(rate_hz) {}

void BeatSlot::set_grid(const Tempo& t) noexcept {
    // The stored copy keeps at least 0.2 beats per second, so 0.05 is kept as 0.2. The unit's call
    // below takes anchor, phase and bps, the reverse of Tempo's field order.
    tempo = {std::max(t.bps, 0.2), t.phase, t.anchor};
    grid_known = true;
    unit.set_grid(t.anchor, t.phase, t.bps);
}

void BeatSlot::run(const Block& block, const params::BeatParams& knobs) noexcept {
    // The block's start time is in the same seconds of block time as the grid's anchor.
    unit.process(block.in_l, block.in_r, block.out_l, block.out_r, block.frames, knobs, block.time_s);
}

// ---- pedals -----------------------------------------------------------------------------------

PedalSlot::PedalSlot(bool is_delay, double rate_hz) : unit(is_delay, rate_hz) {}

void PedalSlot::set_grid(const Tempo& t) noexcept {
    tempo = t;
    unit.tempo = {t.bps, t.phase, t.anchor};
}

void PedalSlot::run(const Block& block, const params::PedalKnobs& knobs, ReportSink& reports) noexcept {
    unit.process(block.in_l, block.in_r, block.out_l, block.out_r, block.frames, knobs, block.time_s);
    const std::uint64_t pedal = unit.is_delay() ? 0 : 1;
    // report needs a value before the first pop_report; the loop then forwards each popped report
    // with this slot's pedal index.
    pedals::PedalReport report{pedals::PedalReport::Guard{}};
    while (unit.pop_report(report)) { reports.report({graph::MixReport::PedalEvent{report, pedal}}); }
}

// ---- master isolator and limiter -------------------------------------------------------------

void IsoSlot::run(const Block& block, const params::IsoParams& knobs) noexcept {
    unit.process(block.in_l, block.in_r, block.out_l, block.out_r, block.frames, knobs);
}

void LimiterSlot::run(const Block& block, const params::LimiterParams& knobs, ReportSink& reports) noexcept {
    // The master gain is reported only for blocks where process returns one.
    if (const auto gain = unit.process(block.in_l, block.in_r, block.out_l, block.out_r, block.frames, knobs)) {
        reports.report({graph::MixReport::MasterGain{*gain}});
    }
}

// ---- the rig -------------------------------------------------------------------------------------

Rig::Rig(double rate_hz)
    : strip(rate_hz),
      send(rate_hz),
      beat(rate_hz),
      linetime(true, rate_hz),
      skybig(false, rate_hz),
      iso(rate_hz),
      limiter(rate_hz),
      linetime_knobs(params::PedalKnobs::starting(true)),
      skybig_knobs(params::PedalKnobs::starting(false)) {}

// All three get the same tempo; the beat slot floors its stored copy while the pedals keep it
// unchanged.
void Rig::set_grid(const Tempo& tempo) noexcept {
    beat.set_grid(tempo);
    linetime.set_grid(tempo);
    skybig.set_grid(tempo);
}

}  // namespace auralith::main
