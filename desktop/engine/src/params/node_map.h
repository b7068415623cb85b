#pragma once
// Node maps: the knobs of one processing unit, name -> `Param`, built from a static name table.
//
// Thread: built on the control thread (they allocate); looked up, scheduled, read and pruned on
// the rendering thread, where nothing here allocates: the entries sit in one array fixed at
// construction and a lookup is a linear scan over their names (at most 34; comparing lengths
// first makes most comparisons a single integer test).
//
// Knob-record refresh (once per block, at the block's start time t): start from the record's
// defaults and store, for every entry whose name the record holds, the entry's value at t
// rounded to 32-bit float precision. A knob therefore moves at block boundaries; gains, which
// are filled per sample, are not in node maps.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "params/knobs.h"
#include "params/param.h"

namespace auralith::params {

struct NodeEntry {
    std::string_view name;  // static text: the table's name or one of "d0".."d7"
    Param param;
    int slot = -1;          // the bound record's slot for this name, -1 for none
};

class NodeMap {
public:
    NodeMap() = default;

    // The Param under exactly (case-sensitively) this name, or nullptr.
    [[nodiscard]] Param* find(std::string_view name) noexcept;
    [[nodiscard]] const Param* find(std::string_view name) const noexcept;

    [[nodiscard]] std::span<NodeEntry> entries() noexcept { return entries_; }
    [[nodiscard]] std::span<const NodeEntry> entries() const noexcept { return entries_; }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

    // Gives every Param of the map the shared spare event storage.
    void use_pool(EventPool* pool) noexcept;
    // Param::prune on every entry.
    void prune(double t) noexcept;

    // Stores each entry's slot in Record so that refreshing that record needs no name lookups.
    // Refreshing any other record type still works, by name.
    template <class Record>
    void bind_slots() noexcept {
        for (NodeEntry& e : entries_) {
            const auto slot = Record::slot_of(e.name);
            e.slot = slot ? static_cast<int>(*slot) : -1;
        }
        bound_to_ = kind_tag<Record>();
    }

    // Knob-record refresh: every entry whose name Record holds overwrites its slot with the
    // entry's value at t rounded to 32-bit float precision. Rendering thread.
    template <class Record>
    void refresh(Record& record, double t) const noexcept {
        const bool bound = bound_to_ == kind_tag<Record>();
        for (const NodeEntry& e : entries_) {
            double* slot = nullptr;
            if (bound) {
                slot = e.slot >= 0 ? &record.slot(static_cast<std::size_t>(e.slot)) : nullptr;
            } else {
                slot = record.field(e.name);
            }
            if (slot != nullptr) {
                *slot = static_cast<double>(static_cast<float>(e.param.at(t)));
            }
        }
    }

    // Control thread: adds an entry, or replaces the Param of an existing one of the same name.
    void put(std::string_view name, double default_value);
    void reserve(std::size_t n) { entries_.reserve(n); }

private:
    template <class Record>
    static const void* kind_tag() noexcept {
        static const char tag = 0;
        return &tag;
    }

    std::vector<NodeEntry> entries_;
    const void* bound_to_ = nullptr;
};

// A map with one Param per table entry (base = the default, limits -inf..+inf, room for 8
// events); a name given twice keeps the later default.
[[nodiscard]] NodeMap params_of(std::span<const KnobDefault> table);
// params_of plus "d0".."d7", each with default -1 (a pedal's machine knobs).
[[nodiscard]] NodeMap pedal_params(std::span<const KnobDefault> table);

// Whole records read from a map at t (values rounded to 32-bit float precision); names the
// record does not have are passed over, names the map lacks keep the record's default.
[[nodiscard]] SendParams send_params_at(const NodeMap& map, double t) noexcept;
[[nodiscard]] LimiterParams limiter_params_at(const NodeMap& map, double t) noexcept;
[[nodiscard]] StripParams strip_params_at(const NodeMap& map, double t) noexcept;
[[nodiscard]] IsoParams iso_params_at(const NodeMap& map, double t) noexcept;
[[nodiscard]] BeatParams beat_params_at(const NodeMap& map, double t) noexcept;
// Starts from the delay pedal's (is_delay) or the reverb pedal's starting record.
[[nodiscard]] PedalKnobs pedal_knobs_at(const NodeMap& map, double t, bool is_delay) noexcept;

}  // namespace auralith::params
