/*
 * Maps knob names to the slots of four knob records (strip, isolator, beat and pedal) and defines
 * the static name and default tables. Each Layout pairs a names array with pointers to members,
 * both in slot order. A macro builds name_of, field and slot for every record from its layout,
 * while each record's slot_of does the name search. The pedal's slot_of parses "d<number>" itself
 * instead of matching d0..d7 by name. The default tables are separate arrays exposed as spans, and
 * beat_entries lists "pad" first while beat_layout puts it last, so a table index is not a beat
 * slot.
 */
#include "params/knobs.h"

#include <array>
#include <cassert>

#include "params/decimal.h"

namespace auralith::params {
namespace {

// Name and member of each slot, in slot order. The defaults live in the records' member
// initialisers and in the tables below; knobs_test checks that they agree.
template <class Record, std::size_t N>
struct Layout {
    // Knob names; names[i] belongs to members[i].
    std::array<std::string_view, N> names;
    // Pointers to the record's double members, applied to a record instance by field and slot.
    std::array<double Record::*, N> members;

    // Exact match; comparing lengths first keeps this to a few byte compares per entry.
    [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const noexcept {
        // A linear scan; the largest layout, the strip, has 34 entries.
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == name) {
                return i;
            }
        }
        return std::nullopt;
    }
};

// Must follow StripParams member order entry for entry. field and slot both index these two
// arrays, so a name out of step with its member would make field read or write the wrong knob.
constexpr Layout<StripParams, StripParams::count> strip_layout{
    {"trim",   "eqHi",       "eqMidHi",    "eqMidLo", "eqLo",   "filterFreq", "filterRes",
     "filterMode", "pFreq",  "crunch",     "comp",    "fader",  "model",      "fCurve",
     "eqIso",  "color",      "colorType",  "colorParam", "colorOn", "beatMs", "drive",
     "lpf",    "hpf",        "sculptFreq", "sculptGain", "ret",   "lowCut",  "mfLpf",
     "mfHpf",  "mfRes",      "mfOn",       "cuePre",  "fOn",    "fType"},
    {&StripParams::trim,       &StripParams::eqHi,       &StripParams::eqMidHi,
     &StripParams::eqMidLo,    &StripParams::eqLo,       &StripParams::filterFreq,
     &StripParams::filterRes,  &StripParams::filterMode, &StripParams::pFreq,
     &StripParams::crunch,     &StripParams::comp,       &StripParams::fader,
     &StripParams::model,      &StripParams::fCurve,     &StripParams::eqIso,
     &StripParams::color,      &StripParams::colorType,  &StripParams::colorParam,
     &StripParams::colorOn,    &StripParams::beatMs,     &StripParams::drive,
     &StripParams::lpf,        &StripParams::hpf,        &StripParams::sculptFreq,
     &StripParams::sculptGain, &StripParams::ret,        &StripParams::lowCut,
     &StripParams::mfLpf,      &StripParams::mfHpf,      &StripParams::mfRes,
     &StripParams::mfOn,       &StripParams::cuePre,     &StripParams::fOn,
     &StripParams::fType}};

constexpr Layout<IsoParams, IsoParams::count> iso_layout{
    {"on", "lo", "mid", "hi", "filter", "filterMode", "filterRes", "model", "eqLf", "eqMf", "eqHf",
     "eqOn", "xLo", "xHi"},
    {&IsoParams::on, &IsoParams::lo, &IsoParams::mid, &IsoParams::hi, &IsoParams::filter,
     &IsoParams::filterMode, &IsoParams::filterRes, &IsoParams::model, &IsoParams::eqLf,
     &IsoParams::eqMf, &IsoParams::eqHf, &IsoParams::eqOn, &IsoParams::xLo, &IsoParams::xHi}};

// Here "pad" is the last slot, matching BeatParams, while beat_entries lists it first.
constexpr Layout<BeatParams, BeatParams::count> beat_layout{
    {"fx", "beats", "depth", "timeMul", "on", "fLow", "fMid", "fHi", "desk", "pad"},
    {&BeatParams::fx, &BeatParams::beats, &BeatParams::depth, &BeatParams::timeMul,
     &BeatParams::on, &BeatParams::fLow, &BeatParams::fMid, &BeatParams::fHi, &BeatParams::desk,
     &BeatParams::pad}};

// Slots 0..7 are the d-knobs; their names serve name_of, but slot_of never compares against them.
constexpr Layout<PedalKnobs, PedalKnobs::count> pedal_layout{
    {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "type", "bypass", "mix", "src", "div",
     "time", "repeats", "filter", "grit", "speed", "depth", "tapMs", "decay", "predelay", "tone",
     "mod", "param1", "param2"},
    {&PedalKnobs::d0,      &PedalKnobs::d1,      &PedalKnobs::d2,     &PedalKnobs::d3,
     &PedalKnobs::d4,      &PedalKnobs::d5,      &PedalKnobs::d6,     &PedalKnobs::d7,
     &PedalKnobs::type,    &PedalKnobs::bypass,  &PedalKnobs::mix,    &PedalKnobs::src,
     &PedalKnobs::div,     &PedalKnobs::time,    &PedalKnobs::repeats, &PedalKnobs::filter,
     &PedalKnobs::grit,    &PedalKnobs::speed,   &PedalKnobs::depth,  &PedalKnobs::tapMs,
     &PedalKnobs::decay,   &PedalKnobs::predelay, &PedalKnobs::tone,  &PedalKnobs::mod,
     &PedalKnobs::param1,  &PedalKnobs::param2}};

// Where the pedal's exact-name search begins, past the d-knobs that slot_of handles by parsing.
constexpr std::size_t pedal_named_first = 8;  // slots 0..7 are the d-knobs

// Every default equals the StripParams member initialiser of the same name, so StripParams{}
// starts with the same values the map does.
constexpr KnobDefault strip_entries[] = {
    {"trim", 0.5},       {"eqHi", 0.5},      {"eqMidHi", 0.5},    {"eqMidLo", 0.5},
    {"eqLo", 0.5},       {"filterFreq", 0.5}, {"filterRes", 0},   {"filterMode", 0},
    {"pFreq", -1},       {"crunch", 0},      {"comp", 0},         {"fader", 0},
    {"model", 0},        {"fCurve", 0},      {"eqIso", 0},        {"color", 0.5},
    {"colorType", -1},   {"colorParam", 0.5}, {"colorOn", 1},     {"beatMs", 500},
    {"drive", 0},        {"lpf", 1},         {"hpf", 0},          {"sculptFreq", 0.5},
    {"sculptGain", 0.5}, {"ret", 0},         {"lowCut", 0},       {"mfLpf", 1},
    {"mfHpf", 0},        {"mfRes", 0},       {"mfOn", 0},         {"cuePre", 0},
    {"fOn", 0},          {"fType", 0.5},
};

constexpr KnobDefault iso_entries[] = {
    {"on", 0},       {"lo", 0.5},       {"mid", 0.5},   {"hi", 0.5},  {"filter", 0.5},
    {"filterMode", 0}, {"filterRes", 0}, {"model", 0},  {"eqLf", 0.5}, {"eqMf", 0.5},
    {"eqHf", 0.5},   {"eqOn", 0},       {"xLo", 0.5},   {"xHi", 0.5},
};

constexpr KnobDefault limiter_entries[] = {{"on", 1}, {"model", 0}, {"law", 0}};

// The same defaults as BeatParams in a different order, with "pad" first.
constexpr KnobDefault beat_entries[] = {
    {"pad", 0.5}, {"fx", 1},   {"beats", 1}, {"depth", 0.5}, {"timeMul", 0.5},
    {"on", 0},    {"fLow", 1}, {"fMid", 1},  {"fHi", 1},     {"desk", 0},
};

constexpr KnobDefault send_entries[] = {{"type", -1}, {"size", 0.5}, {"time", 0.5}, {"tone", 0.5}};

// Twelve entries whose values equal the PedalKnobs{} initialisers, including div 2.
constexpr KnobDefault delay_pedal_entries[] = {
    {"type", -1},   {"bypass", 0}, {"time", 0.4}, {"repeats", 0.35}, {"mix", 1},   {"filter", 0},
    {"grit", 0},    {"speed", 0.3}, {"depth", 0.2}, {"src", 0},       {"tapMs", 0}, {"div", 2},
};

// Eleven entries; div 0, decay 0.75, predelay 0.04, mod 0.25, param1 0.7 and param2 0.6 are the
// values starting(false) sets, and the rest equal the initialisers.
constexpr KnobDefault reverb_pedal_entries[] = {
    {"type", -1}, {"bypass", 0}, {"decay", 0.75}, {"predelay", 0.04}, {"mix", 1}, {"tone", 0.5},
    {"mod", 0.25}, {"param1", 0.7}, {"param2", 0.6}, {"src", 0},      {"div", 0},
};

}  // namespace

// These spans view namespace-scope arrays with static storage, so they stay valid for the whole
// program.
const std::span<const KnobDefault> strip_table{strip_entries};
const std::span<const KnobDefault> iso_table{iso_entries};
const std::span<const KnobDefault> limiter_table{limiter_entries};
const std::span<const KnobDefault> beat_table{beat_entries};
const std::span<const KnobDefault> send_table{send_entries};
const std::span<const KnobDefault> delay_pedal_table{delay_pedal_entries};
const std::span<const KnobDefault> reverb_pedal_table{reverb_pedal_entries};

// The four records share one body; only the layout differs.
#define AURALITH_KNOB_RECORD(Record, layout)                                                  \
    std::string_view Record::name_of(std::size_t i) noexcept {                                \
        assert(i < count);                                                                    \
        return i < count ? layout.names[i] : std::string_view{};                              \
    }                                                                                         \
    double* Record::field(std::string_view name) noexcept {                                   \
        const auto i = slot_of(name);                                                         \
        return i ? &(this->*layout.members[*i]) : nullptr;                                    \
    }                                                                                         \
    const double* Record::field(std::string_view name) const noexcept {                       \
        const auto i = slot_of(name);                                                         \
        return i ? &(this->*layout.members[*i]) : nullptr;                                    \
    }                                                                                         \
    double& Record::slot(std::size_t i) noexcept {                                            \
        assert(i < count);                                                                    \
        return this->*layout.members[i < count ? i : 0];                                      \
    }                                                                                         \
    double Record::slot(std::size_t i) const noexcept {                                       \
        assert(i < count);                                                                    \
        return this->*layout.members[i < count ? i : 0];                                      \
    }

// An out-of-range index trips the assert in debug builds; otherwise name_of gives an empty view
// and slot falls back to slot 0. field returns a pointer into this very record, or nullptr when
// slot_of finds no match.
AURALITH_KNOB_RECORD(StripParams, strip_layout)
AURALITH_KNOB_RECORD(IsoParams, iso_layout)
AURALITH_KNOB_RECORD(BeatParams, beat_layout)
AURALITH_KNOB_RECORD(PedalKnobs, pedal_layout)
#undef AURALITH_KNOB_RECORD

std::optional<std::size_t> StripParams::slot_of(std::string_view name) noexcept {
    return strip_layout.find(name);
}

std::optional<std::size_t> IsoParams::slot_of(std::string_view name) noexcept {
    return iso_layout.find(name);
}

std::optional<std::size_t> BeatParams::slot_of(std::string_view name) noexcept {
    return beat_layout.find(name);
}

std::optional<std::size_t> PedalKnobs::slot_of(std::string_view name) noexcept {
    // An empty name matches nothing, and returning here keeps name.front() from running on empty
    // text.
    if (name.empty()) {
        return std::nullopt;
    }
    // "d3" parses to 3 and "d+07" to 7. "d8" ends in none right away, while "d" and "d+" fail to
    // parse and fall through to the exact search, which has no such name.
    if (name.front() == 'd') {
        // "decay", "depth" and "div" are not numbers and fall through to the exact names.
        if (const auto n = parse_decimal(name.substr(1))) {
            if (*n <= 7) {
                return static_cast<std::size_t>(*n);
            }
            return std::nullopt;
        }
    }
    // Starting past the d-knobs means "d0".."d7" are reached only by the parse above.
    for (std::size_t i = pedal_named_first; i < count; ++i) {
        if (pedal_layout.names[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

// PedalKnobs{} already holds the delay defaults, so a delay request returns it unchanged.
PedalKnobs PedalKnobs::starting(bool is_delay) noexcept {
    PedalKnobs knobs;
    if (!is_delay) {
        // These six values match the reverb pedal's table defaults.
        knobs.div = 0.0;
        knobs.decay = 0.75;
        knobs.predelay = 0.04;
        knobs.mod = 0.25;
        knobs.param1 = 0.7;
        knobs.param2 = 0.6;
    }
    return knobs;
}

}  // namespace auralith::params
