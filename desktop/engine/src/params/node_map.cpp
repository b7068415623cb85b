/*
 * Builds node maps from knob tables and reads whole knob records out of them at a time t.
 * params_of and pedal_params fill a map through put, which replaces an entry of a repeated name
 * rather than adding a second one. Send and limiter records are read with fixed name lists through
 * read_named. The other records use NodeMap::refresh, which reads by bound slots or by name. Every
 * reader starts from the record's defaults and rounds each value read to float precision.
 */
#include "params/node_map.h"

#include <array>

namespace auralith::params {
namespace {

// Entries keep only a string_view, so these names are static text that outlives every map; they
// are the only "d" spellings a pedal map holds.
constexpr std::array<std::string_view, 8> d_knob_names = {"d0", "d1", "d2", "d3",
                                                           "d4", "d5", "d6", "d7"};

// Shared body of send_params_at and limiter_params_at: names paired with their fields.
template <std::size_t N>
void read_named(const NodeMap& map, double t, const std::array<std::string_view, N>& names,
                const std::array<double*, N>& fields) noexcept {
    // Every entry is compared with every name. Names the record lacks match nothing and are passed
    // over, and fields with no matching entry keep the default from p's constructor.
    for (const NodeEntry& e : map.entries()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (e.name == names[i]) {
                *fields[i] = static_cast<double>(static_cast<float>(e.param.at(t)));
            }
        }
    }
}

}  // namespace

// Linear scan that stops at the first match. Because put never adds a second entry under an
// existing name, that match is the only one.
Param* NodeMap::find(std::string_view name) noexcept {
    for (NodeEntry& e : entries_) {
        if (e.name == name) {
            return &e.param;
        }
    }
    return nullptr;
}

const Param* NodeMap::find(std::string_view name) const noexcept {
    for (const NodeEntry& e : entries_) {
        if (e.name == name) {
            return &e.param;
        }
    }
    return nullptr;
}

void NodeMap::use_pool(EventPool* pool) noexcept {
    for (NodeEntry& e : entries_) {
        e.param.use_pool(pool);
    }
}

void NodeMap::prune(double t) noexcept {
    for (NodeEntry& e : entries_) {
        e.param.prune(t);
    }
}

// A repeated name keeps its entry's position and slot but gets a fresh Param, so events scheduled
// on the old one are dropped. A new entry has slot -1, so the binding is cleared and refresh goes
// by name until bind_slots runs again.
void NodeMap::put(std::string_view name, double default_value) {
    if (Param* existing = find(name)) {
        *existing = Param(default_value);
        return;
    }
    entries_.push_back(NodeEntry{name, Param(default_value), -1});
    bound_to_ = nullptr;
}

NodeMap params_of(std::span<const KnobDefault> table) {
    NodeMap map;
    // Reserving the whole table up front means put's push_back never reallocates while the map is
    // filled. A table with repeated names ends up with fewer entries than it reserved.
    map.reserve(table.size());
    for (const KnobDefault& entry : table) {
        map.put(entry.name, entry.value);
    }
    return map;
}

NodeMap pedal_params(std::span<const KnobDefault> table) {
    NodeMap map;
    // The table's knobs come first, then d0..d7, each at -1, which is the machine knobs' starting
    // value in PedalKnobs.
    map.reserve(table.size() + d_knob_names.size());
    for (const KnobDefault& entry : table) {
        map.put(entry.name, entry.value);
    }
    for (std::string_view name : d_knob_names) {
        map.put(name, -1.0);
    }
    return map;
}

SendParams send_params_at(const NodeMap& map, double t) noexcept {
    SendParams p;
    read_named<4>(map, t, {"type", "size", "time", "tone"}, {&p.type, &p.size, &p.time, &p.tone});
    return p;
}

LimiterParams limiter_params_at(const NodeMap& map, double t) noexcept {
    LimiterParams p;
    read_named<3>(map, t, {"on", "model", "law"}, {&p.on, &p.model, &p.law});
    return p;
}

StripParams strip_params_at(const NodeMap& map, double t) noexcept {
    StripParams p;
    map.refresh(p, t);
    return p;
}

IsoParams iso_params_at(const NodeMap& map, double t) noexcept {
    IsoParams p;
    map.refresh(p, t);
    return p;
}

BeatParams beat_params_at(const NodeMap& map, double t) noexcept {
    BeatParams p;
    map.refresh(p, t);
    return p;
}

// The pedal maps lack some record members, for example the delay map has no "decay". Those members
// therefore come from the family's starting record, not from a plain PedalKnobs.
PedalKnobs pedal_knobs_at(const NodeMap& map, double t, bool is_delay) noexcept {
    PedalKnobs p = PedalKnobs::starting(is_delay);
    map.refresh(p, t);
    return p;
}

}  // namespace auralith::params
