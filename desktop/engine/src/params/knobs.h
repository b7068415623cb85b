#pragma once
// Knob records of the mixer's units and of the pedals, and the static name tables (name,
// default) from which the node maps are built.
//
// A knob record is a plain record of 64-bit floats, one member per knob, named as the knob is
// named in "param" commands. Every block the mixer starts a record from its defaults and stores
// each parameter of the unit's node map into the slot that `field` gives for its name; the
// single-processor mode writes slots the same way from its script. `field` returns nullptr for a
// name the record does not hold; it never allocates and may run on the rendering thread.
//
// Default member values equal the tables' defaults, so `StripParams{}` is a strip's starting
// record. Record slot order and table order are the same except for the beat effect, whose
// table lists "pad" first.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace auralith::params {

// One entry of a static name table.
struct KnobDefault {
    std::string_view name;
    double value;
};

// --- Static name tables -----------------------------------------------------------------------

// Channel strip: 34 entries, in `StripParams` slot order.
extern const std::span<const KnobDefault> strip_table;
// Master isolator: 14 entries, in `IsoParams` slot order.
extern const std::span<const KnobDefault> iso_table;
// Limiters ("limiter", "dacLimiter", "phonesLimiter"): on 1, model 0, law 0.
extern const std::span<const KnobDefault> limiter_table;
// Beat effect: 10 entries, "pad" first (the record keeps its own order).
extern const std::span<const KnobDefault> beat_table;
// Send effects ("sendFx", "sendFx2"): type -1, size 0.5, time 0.5, tone 0.5.
extern const std::span<const KnobDefault> send_table;
// Delay pedal "linetime": 12 entries; its map adds "d0".."d7" at -1.
extern const std::span<const KnobDefault> delay_pedal_table;
// Reverb pedal "skybig": 11 entries; its map adds "d0".."d7" at -1.
extern const std::span<const KnobDefault> reverb_pedal_table;

// --- Knob records -----------------------------------------------------------------------------

struct StripParams {
    static constexpr std::size_t count = 34;

    double trim = 0.5;
    double eqHi = 0.5;
    double eqMidHi = 0.5;
    double eqMidLo = 0.5;
    double eqLo = 0.5;
    double filterFreq = 0.5;
    double filterRes = 0.0;
    double filterMode = 0.0;
    double pFreq = -1.0;
    double crunch = 0.0;
    double comp = 0.0;
    double fader = 0.0;
    double model = 0.0;
    double fCurve = 0.0;
    double eqIso = 0.0;
    double color = 0.5;
    double colorType = -1.0;
    double colorParam = 0.5;
    double colorOn = 1.0;
    double beatMs = 500.0;
    double drive = 0.0;
    double lpf = 1.0;
    double hpf = 0.0;
    double sculptFreq = 0.5;
    double sculptGain = 0.5;
    double ret = 0.0;
    double lowCut = 0.0;
    double mfLpf = 1.0;
    double mfHpf = 0.0;
    double mfRes = 0.0;
    double mfOn = 0.0;
    double cuePre = 0.0;
    double fOn = 0.0;
    double fType = 0.5;

    // Slot of the exactly (case-sensitively) matching knob name, or none.
    [[nodiscard]] static std::optional<std::size_t> slot_of(std::string_view name) noexcept;
    // Name of slot i (i < count).
    [[nodiscard]] static std::string_view name_of(std::size_t slot) noexcept;
    [[nodiscard]] double* field(std::string_view name) noexcept;
    [[nodiscard]] const double* field(std::string_view name) const noexcept;
    [[nodiscard]] double& slot(std::size_t i) noexcept;
    [[nodiscard]] double slot(std::size_t i) const noexcept;
};

struct IsoParams {
    static constexpr std::size_t count = 14;

    double on = 0.0;
    double lo = 0.5;
    double mid = 0.5;
    double hi = 0.5;
    double filter = 0.5;
    double filterMode = 0.0;
    double filterRes = 0.0;
    double model = 0.0;
    double eqLf = 0.5;
    double eqMf = 0.5;
    double eqHf = 0.5;
    double eqOn = 0.0;
    double xLo = 0.5;
    double xHi = 0.5;

    [[nodiscard]] static std::optional<std::size_t> slot_of(std::string_view name) noexcept;
    [[nodiscard]] static std::string_view name_of(std::size_t slot) noexcept;
    [[nodiscard]] double* field(std::string_view name) noexcept;
    [[nodiscard]] const double* field(std::string_view name) const noexcept;
    [[nodiscard]] double& slot(std::size_t i) noexcept;
    [[nodiscard]] double slot(std::size_t i) const noexcept;
};

struct BeatParams {
    static constexpr std::size_t count = 10;

    double fx = 1.0;
    double beats = 1.0;
    double depth = 0.5;
    double timeMul = 0.5;
    double on = 0.0;
    double fLow = 1.0;
    double fMid = 1.0;
    double fHi = 1.0;
    double desk = 0.0;
    double pad = 0.5;

    [[nodiscard]] static std::optional<std::size_t> slot_of(std::string_view name) noexcept;
    [[nodiscard]] static std::string_view name_of(std::size_t slot) noexcept;
    [[nodiscard]] double* field(std::string_view name) noexcept;
    [[nodiscard]] const double* field(std::string_view name) const noexcept;
    [[nodiscard]] double& slot(std::size_t i) noexcept;
    [[nodiscard]] double slot(std::size_t i) const noexcept;
};

// A send effect's knobs; read whole from its node map (no name lookup of its own).
struct SendParams {
    double type = -1.0;
    double size = 0.5;
    double time = 0.5;
    double tone = 0.5;
};

// A limiter's knobs; read whole from its node map (no name lookup of its own).
struct LimiterParams {
    double on = 1.0;
    double model = 0.0;
    double law = 0.0;
};

// The 26 knobs of a pedal. `PedalKnobs{}` is the delay pedal's starting record;
// `PedalKnobs::starting(false)` the reverb pedal's (they differ in div, decay, predelay, mod,
// param1 and param2).
struct PedalKnobs {
    static constexpr std::size_t count = 26;

    // Machine knobs; below 0 asks for the machine's own default.
    double d0 = -1.0;
    double d1 = -1.0;
    double d2 = -1.0;
    double d3 = -1.0;
    double d4 = -1.0;
    double d5 = -1.0;
    double d6 = -1.0;
    double d7 = -1.0;
    double type = -1.0;
    double bypass = 0.0;
    double mix = 1.0;
    double src = 0.0;
    double div = 2.0;
    double time = 0.4;
    double repeats = 0.35;
    double filter = 0.0;
    double grit = 0.0;
    double speed = 0.3;
    double depth = 0.2;
    double tapMs = 0.0;
    double decay = 0.4;
    double predelay = 0.0;
    double tone = 0.5;
    double mod = 0.3;
    double param1 = 0.5;
    double param2 = 0.5;

    // The starting record of the delay pedal (is_delay) or of the reverb pedal.
    [[nodiscard]] static PedalKnobs starting(bool is_delay) noexcept;

    // "d" followed by a decimal number (one optional "+", leading zeros allowed) of 0 to 7 gives
    // d0..d7; "d", "d+", "d-" and numbers of 8 or more give none; the other 18 names match
    // exactly and case-sensitively.
    [[nodiscard]] static std::optional<std::size_t> slot_of(std::string_view name) noexcept;
    [[nodiscard]] static std::string_view name_of(std::size_t slot) noexcept;
    [[nodiscard]] double* field(std::string_view name) noexcept;
    [[nodiscard]] const double* field(std::string_view name) const noexcept;
    [[nodiscard]] double& slot(std::size_t i) noexcept;
    [[nodiscard]] double slot(std::size_t i) const noexcept;
    // d-knob i (i < 8).
    [[nodiscard]] double& d(std::size_t i) noexcept { return slot(i); }
    [[nodiscard]] double d(std::size_t i) const noexcept { return slot(i); }
};

}  // namespace auralith::params
