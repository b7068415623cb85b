/*
 * Turns one line of JSON into an `In` command, or into a refusal that carries the reader's error
 * text. `deserialize` reads the whole top-level object first. It sets every member aside except
 * "t", which selects a row of `word_table`. Each set-aside member is then matched by name to that
 * row's members, converted by its kind into a `Slot`, and checked for duplicates; required members
 * are checked afterwards. The row's builder then makes the variant case from the slots by
 * position. `parse_line` wraps this, refuses anything but white space after the object, and turns
 * `std::bad_alloc` into a refusal.
 */
#include "pipe/in.h"

#include <array>
#include <iterator>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "pipe/words.h"

namespace auralith::pipe {

using json_text::describe;
using json_text::JsonKind;
using json_text::JsonReader;
using json_text::JsonScalar;
using json_text::JsonValue;

namespace {

// Every member has one kind; a JSON value is accepted or refused the same way for every member
// of a kind.
enum class Kind : std::uint8_t {
    u64, u32, i32, i64, number, boolean, string, four_u64, opt_number, opt_boolean, opt_string
};

// Gives the text that follows "expected" in every type or value refusal; the final "a value" is
// reached only for a `Kind` outside its enumerators.
std::string_view expected(Kind kind) {
    switch (kind) {
    case Kind::u64: return "an unsigned 64-bit integer";
    case Kind::u32: return "an unsigned 32-bit integer";
    case Kind::i32: return "a signed 32-bit integer";
    case Kind::i64: return "a signed 64-bit integer";
    case Kind::number: return "a number";
    case Kind::boolean: return "a boolean";
    case Kind::string: return "a string";
    case Kind::four_u64: return "an array of four unsigned 64-bit integers";
    case Kind::opt_number: return "a number or null";
    case Kind::opt_boolean: return "a boolean or null";
    case Kind::opt_string: return "a string or null";
    }
    return "a value";
}

// One entry of a word's member table; its position in the table is the index of its `Slot` and the
// argument position its builder reads.
struct Member {
    std::string_view name;
    Kind kind;
    bool required;  // else defaulted (non-optional kinds) or optional (optional kinds)
};

// Named flags so the tables below read as required or not at a glance.
constexpr bool req = true;
constexpr bool opt = false;

// Members of each word in declared order (the order missing members are reported in).
constexpr Member load_m[] = {{"deck", Kind::u64, req}, {"id", Kind::u64, req}, {"path", Kind::string, opt}};
// Its members are all required; "rate" accepts an integer or a fraction, since number kinds take
// both.
constexpr Member alloc_m[] = {{"deck", Kind::u64, req}, {"id", Kind::u64, req},
                              {"frames", Kind::u64, req}, {"rate", Kind::number, req}};
// "pcm" is optional and may be null; absent or null both give an empty `std::optional` in `Patch`.
constexpr Member patch_m[] = {{"deck", Kind::u64, req},   {"tid", Kind::u64, req},
                              {"off", Kind::u64, req},    {"frames", Kind::u64, req},
                              {"channels", Kind::u64, req}, {"pcm", Kind::opt_string, opt}};
constexpr Member unload_m[] = {{"deck", Kind::u64, req}};
// "at_ns" absent yields 0 through `Converted::i64`, while "at" absent or null yields `nullopt`;
// the four trailing flags default to false.
constexpr Member transport_m[] = {
    {"deck", Kind::u64, req},         {"pos", Kind::number, req},       {"rate", Kind::number, req},
    {"playing", Kind::boolean, req},  {"at_ns", Kind::i64, opt},        {"at", Kind::opt_number, opt},
    {"immediate", Kind::boolean, opt}, {"seamless", Kind::boolean, opt}, {"ramp", Kind::boolean, opt},
    {"releaseJog", Kind::boolean, opt}};
constexpr Member loop_m[] = {{"deck", Kind::u64, req},      {"active", Kind::boolean, req},
                             {"startSec", Kind::number, req}, {"endSec", Kind::number, req},
                             {"at_ns", Kind::i64, opt},     {"at", Kind::opt_number, opt}};
constexpr Member gain_m[] = {{"deck", Kind::u64, req}, {"value", Kind::number, req}};
constexpr Member slip_m[] = {{"deck", Kind::u64, req}, {"value", Kind::boolean, req}};
constexpr Member jog_m[] = {{"deck", Kind::u64, req},          {"active", Kind::boolean, req},
                            {"scratch", Kind::opt_boolean, opt}, {"hand", Kind::opt_number, opt},
                            {"deadStop", Kind::boolean, opt}};
constexpr Member jogfeel_m[] = {{"deck", Kind::u64, req}, {"mass", Kind::opt_number, opt},
                                {"touch", Kind::opt_number, opt}, {"brake", Kind::opt_number, opt}};
constexpr Member mt_m[] = {{"deck", Kind::u64, req}, {"on", Kind::boolean, req}, {"studio", Kind::opt_boolean, opt}};
constexpr Member key_m[] = {{"deck", Kind::u64, req}, {"semis", Kind::i32, req}};
constexpr Member trim_m[] = {{"deck", Kind::u64, req}, {"value", Kind::number, req}};
constexpr Member jogmode_m[] = {{"deck", Kind::u64, req}, {"cdj", Kind::boolean, req}};
constexpr Member param_m[] = {{"node", Kind::string, req},   {"name", Kind::string, req},
                              {"op", Kind::string, req},     {"value", Kind::number, opt},
                              {"at_ns", Kind::i64, opt},     {"at", Kind::opt_number, opt},
                              {"tau", Kind::number, opt}};
// Optional members may precede required ones; order matters only for slot positions, so the
// builder reads "phase" at 2 and "bps" at 3.
constexpr Member grid_m[] = {{"at_ns", Kind::i64, opt}, {"at", Kind::opt_number, opt},
                             {"phase", Kind::number, req}, {"bps", Kind::number, req}};
// Only "deckChannel" is required; "phonesPair" falls back to 1, not 0, in the builder below.
constexpr Member route_m[] = {{"deckChannel", Kind::four_u64, req}, {"outChannels", Kind::u64, opt},
                              {"phonesPair", Kind::u64, opt},       {"mainsPair", Kind::u64, opt},
                              {"voicesMain", Kind::boolean, opt},   {"voicesBoth", Kind::boolean, opt},
                              {"pedals", Kind::boolean, opt},       {"a9", Kind::boolean, opt},
                              {"m1", Kind::boolean, opt}};
constexpr Member mute_m[] = {{"on", Kind::boolean, req}};
constexpr Member stall_m[] = {{"ms", Kind::number, req}};
// "id" may be left out, in which case `Time` gets 0.
constexpr Member time_m[] = {{"id", Kind::u64, opt}};
constexpr Member mic_m[] = {{"on", Kind::boolean, req}, {"device", Kind::string, opt}, {"rate", Kind::u32, opt},
                            {"ns", Kind::string, opt},  {"fed", Kind::boolean, opt}};
// Shared by "micin" and "voicein", which each carry only a frame count.
constexpr Member frames_m[] = {{"frames", Kind::u64, req}};
constexpr Member cueout_m[] = {{"device", Kind::string, opt}, {"pair", Kind::u64, opt}};

// One member after conversion by its kind.
struct Slot {
    // Set only after `convert` accepts the value, so a second member with the same name is caught
    // as a duplicate.
    bool present = false;
    bool none = false;  // optional kinds: null
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    bool b = false;
    std::string s;
    // Filled only by `Kind::four_u64`, element by element.
    std::array<std::uint64_t, 4> four{};
};

// The slots of one command, indexed like the chosen word's member table; an absent member reads as
// its fallback.
struct Converted {
    std::vector<Slot> slots;

    // `fallback` lets a builder choose a default other than 0, as "route" does for "phonesPair".
    [[nodiscard]] std::uint64_t u64(std::size_t k, std::uint64_t fallback = 0) const {
        return slots[k].present ? slots[k].u : fallback;
    }
    [[nodiscard]] std::uint32_t u32(std::size_t k) const {
        // The cast is exact because `convert` refused anything above 2^32-1 for `Kind::u32`.
        return slots[k].present ? static_cast<std::uint32_t>(slots[k].u) : 0;
    }
    [[nodiscard]] std::int64_t i64(std::size_t k) const { return slots[k].present ? slots[k].i : 0; }
    [[nodiscard]] std::int32_t i32(std::size_t k) const {
        // Exact for the same reason: `Kind::i32` values were range-checked against int32 limits.
        return slots[k].present ? static_cast<std::int32_t>(slots[k].i) : 0;
    }
    [[nodiscard]] double num(std::size_t k) const { return slots[k].present ? slots[k].f : 0.0; }
    // Absent reads as false.
    [[nodiscard]] bool boolean(std::size_t k) const { return slots[k].present && slots[k].b; }
    // Moves the text out, so each slot's string should be read once; a second read gives the
    // moved-from string.
    [[nodiscard]] std::string str(std::size_t k) { return slots[k].present ? std::move(slots[k].s) : std::string(); }
    [[nodiscard]] std::optional<double> opt_num(std::size_t k) const {
        // Absent and null both give `nullopt`; only a present non-null value is returned.
        if (!slots[k].present || slots[k].none) { return std::nullopt; }
        return slots[k].f;
    }
    [[nodiscard]] std::optional<bool> opt_bool(std::size_t k) const {
        if (!slots[k].present || slots[k].none) { return std::nullopt; }
        return slots[k].b;
    }
    [[nodiscard]] std::optional<std::string> opt_str(std::size_t k) {
        if (!slots[k].present || slots[k].none) { return std::nullopt; }
        return std::move(slots[k].s);
    }
};

// Integer kinds accept only integers written without fraction or exponent, within range.
// label names the member (quoted) for the reason; an empty result means accepted.
std::string refused(std::string_view how, const std::string& label, const JsonScalar& v, std::string_view want) {
    // For example, a boolean given for "deck" gives "invalid type for \"deck\": " plus
    // `describe`'s text, then ", expected an unsigned 64-bit integer".
    return std::string(how) + " for " + label + ": " + describe(v) + ", expected " + std::string(want);
}

std::string to_unsigned(const JsonScalar& v, std::uint64_t max, std::uint64_t& out, const std::string& label,
                        std::string_view want) {
    // A floating value such as 1.0 or 1e3 is refused here even when whole, since only
    // `JsonKind::integer` passes.
    if (v.kind != JsonKind::integer) { return refused("invalid type", label, v, want); }
    // A negative zero (-0) passes and stores 0. For a u32 member, 4294967296 exceeds `max` and is
    // refused as an invalid value.
    if ((v.negative && v.magnitude != 0) || v.magnitude > max) { return refused("invalid value", label, v, want); }
    out = v.magnitude;
    return {};
}

std::string to_signed(const JsonScalar& v, std::int64_t min, std::int64_t max, std::int64_t& out,
                      const std::string& label, std::string_view want) {
    if (v.kind != JsonKind::integer) { return refused("invalid type", label, v, want); }
    // Computes |min| without signed overflow: for int64, `-(min+1)` is 2^63-1 and adding 1 in
    // unsigned gives 2^63; for int32 it gives 2^31.
    const std::uint64_t most_negative = static_cast<std::uint64_t>(-(min + 1)) + 1;  // |min|
    // Negative values may reach |min| while positive ones stop at `max`; for i32, -2147483648 fits
    // but 2147483648 does not.
    const bool fits = v.negative ? v.magnitude <= most_negative : v.magnitude <= static_cast<std::uint64_t>(max);
    if (!fits) { return refused("invalid value", label, v, want); }
    // Negation happens in unsigned arithmetic, then converts modulo 2^64. Magnitude 5 becomes
    // 2^64-5, which converts to -5; magnitude 2^63 becomes the int64 minimum.
    out = v.negative ? static_cast<std::int64_t>(0 - v.magnitude) : static_cast<std::int64_t>(v.magnitude);
    return {};
}

// Converts one member by its kind; returns the reason on refusal.
std::string convert(const Member& m, JsonValue& v, Slot& slot) {
    // `convert` works on a non-const value because string members are moved out of it rather than
    // copied.
    const std::string_view want = expected(m.kind);
    const std::string label = "\"" + std::string(m.name) + "\"";
    const auto wrong_type = [&](const JsonScalar& found) { return refused("invalid type", label, found, want); };
    const bool optional_kind = m.kind == Kind::opt_number || m.kind == Kind::opt_boolean || m.kind == Kind::opt_string;
    // Null is settled before the switch: optional kinds record it as `none`, and every other kind
    // refuses it as a wrong type.
    if (v.kind == JsonKind::null) {
        if (!optional_kind) { return wrong_type(v); }
        slot.none = true;
        return {};
    }
    switch (m.kind) {
    case Kind::u64: return to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), slot.u, label, want);
    case Kind::u32: return to_unsigned(v, std::numeric_limits<std::uint32_t>::max(), slot.u, label, want);
    case Kind::i32:
        return to_signed(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), slot.i,
                         label, want);
    case Kind::i64:
        return to_signed(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), slot.i,
                         label, want);
    // Number kinds accept both JSON integers and fractions, so 2 and 2.0 give the same double.
    case Kind::number:
    case Kind::opt_number:
        if (v.kind == JsonKind::floating) {
            slot.f = v.floating;
        } else if (v.kind == JsonKind::integer) {
            // Nearest double; the magnitude of -2^63 .. 2^64-1 converts exactly or rounds.
            const auto magnitude = static_cast<double>(v.magnitude);
            slot.f = v.negative ? -magnitude : magnitude;
        } else {
            return wrong_type(v);
        }
        return {};
    case Kind::boolean:
    case Kind::opt_boolean:
        if (v.kind != JsonKind::boolean) { return wrong_type(v); }
        slot.b = v.boolean;
        return {};
    case Kind::string:
    case Kind::opt_string:
        if (v.kind != JsonKind::string) { return wrong_type(v); }
        // The member's text is moved into the slot; the caller keeps only `v.end` for error
        // positions afterwards.
        slot.s = std::move(v.text);
        return {};
    case Kind::four_u64: {
        if (v.kind != JsonKind::array) { return wrong_type(v); }
        // A wrong length is reported before any element is looked at; three elements give "invalid
        // length 3 for \"deckChannel\", expected an array of four unsigned 64-bit integers".
        if (v.elements.size() != 4) {
            return "invalid length " + std::to_string(v.elements.size()) + " for " + label + ", expected " +
                   std::string(want);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // Names the element in the reason, for example "\"deckChannel\" element 2".
            const std::string element = label + " element " + std::to_string(k);
            std::string reason = to_unsigned(v.elements[k], std::numeric_limits<std::uint64_t>::max(), slot.four[k],
                                             element, expected(Kind::u64));
            // The first refused element ends the conversion; later elements are not checked.
            if (!reason.empty()) { return reason; }
        }
        return {};
    }
    }
    // Reached only if `m.kind` matches no case above.
    return wrong_type(v);
}

// One row per command word: the word, its members in declared order (the order missing members
// are reported in), and the builder of its case from the converted members (by their place in
// the row's members). The row knows its case from its builder's type.
struct Word {
    std::string_view word;
    std::span<const Member> members;
    // Takes `Converted` by non-const reference because string accessors move text out of the
    // slots.
    In (*build)(Converted& c);
    std::size_t index;  // the case the builder makes
};

// The builder is a template argument, so the row stores a captureless wrapper lambda as a plain
// function pointer. The case type is taken from the builder's return type without calling it.
template <auto Build>
constexpr Word word_row(std::string_view word, std::span<const Member> members) noexcept {
    using Case = decltype(Build(std::declval<Converted&>()));
    return {word, members, [](Converted& c) { return In{Build(c)}; }, case_index<Case, In::Command>};
}

// Rows must follow the order of `In::Command`. Each builder passes slot positions in the same
// order as its member table.
constexpr Word word_table[] = {
    word_row<[](Converted& c) { return In::Load{c.u64(0), c.u64(1), c.str(2)}; }>("load", load_m),
    word_row<[](Converted& c) { return In::Alloc{c.u64(0), c.u64(1), c.u64(2), c.num(3)}; }>("alloc", alloc_m),
    word_row<[](Converted& c) {
        return In::Patch{c.u64(0), c.u64(1), c.u64(2), c.u64(3), c.u64(4), c.opt_str(5)};
    }>("patch", patch_m),
    word_row<[](Converted& c) { return In::Unload{c.u64(0)}; }>("unload", unload_m),
    word_row<[](Converted& c) {
        // Arguments follow `Transport`'s field order, which is also `transport_m`'s order, so
        // position k fills field k.
        return In::Transport{c.u64(0),     c.num(1),     c.num(2),     c.boolean(3), c.i64(4),
                             c.opt_num(5), c.boolean(6), c.boolean(7), c.boolean(8), c.boolean(9)};
    }>("transport", transport_m),
    word_row<[](Converted& c) {
        return In::Loop{c.u64(0), c.boolean(1), c.num(2), c.num(3), c.i64(4), c.opt_num(5)};
    }>("loop", loop_m),
    word_row<[](Converted& c) { return In::Gain{c.u64(0), c.num(1)}; }>("gain", gain_m),
    word_row<[](Converted& c) { return In::Slip{c.u64(0), c.boolean(1)}; }>("slip", slip_m),
    word_row<[](Converted& c) {
        return In::Jog{c.u64(0), c.boolean(1), c.opt_bool(2), c.opt_num(3), c.boolean(4)};
    }>("jog", jog_m),
    word_row<[](Converted& c) { return In::JogFeel{c.u64(0), c.opt_num(1), c.opt_num(2), c.opt_num(3)}; }>(
        "jogfeel", jogfeel_m),
    word_row<[](Converted& c) { return In::Mt{c.u64(0), c.boolean(1), c.opt_bool(2)}; }>("mt", mt_m),
    word_row<[](Converted& c) { return In::Key{c.u64(0), c.i32(1)}; }>("key", key_m),
    word_row<[](Converted& c) { return In::Trim{c.u64(0), c.num(1)}; }>("trim", trim_m),
    word_row<[](Converted& c) { return In::JogMode{c.u64(0), c.boolean(1)}; }>("jogmode", jogmode_m),
    word_row<[](Converted& c) {
        // "value" and "tau" are optional and read as 0.0 when absent.
        return In::Param{c.str(0), c.str(1), c.str(2), c.num(3), c.i64(4), c.opt_num(5), c.num(6)};
    }>("param", param_m),
    word_row<[](Converted& c) { return In::Grid{c.i64(0), c.opt_num(1), c.num(2), c.num(3)}; }>("grid", grid_m),
    word_row<[](Converted& c) {
        // `Route` is filled field by field instead of aggregate-initialised; its fields are named
        // for the mixer, not the wire.
        In::Route r;
        // Reads the slot directly; "deckChannel" is required, so this slot has always been
        // converted by this point.
        r.deck_channel = c.slots[0].four;
        r.out_channels = c.u64(1);
        // With "phonesPair" absent, the pair number is 1 rather than 0.
        r.phones_pair = c.u64(2, 1);
        r.mains_pair = c.u64(3);
        r.voices_main = c.boolean(4);
        r.voices_both = c.boolean(5);
        r.pedals = c.boolean(6);
        r.a9 = c.boolean(7);
        r.m1 = c.boolean(8);
        return r;
    }>("route", route_m),
    word_row<[](Converted& c) { return In::Mute{c.boolean(0)}; }>("mute", mute_m),
    word_row<[](Converted& c) { return In::Stall{c.num(0)}; }>("stall", stall_m),
    word_row<[](Converted& c) { return In::Time{c.u64(0)}; }>("time", time_m),
    word_row<[](Converted& c) { return In::Mic{c.boolean(0), c.str(1), c.u32(2), c.str(3), c.boolean(4)}; }>(
        "mic", mic_m),
    word_row<[](Converted& c) { return In::MicIn{c.u64(0)}; }>("micin", frames_m),
    word_row<[](Converted& c) { return In::VoiceIn{c.u64(0)}; }>("voicein", frames_m),
    word_row<[](Converted& c) { return In::CueOut{c.str(0), c.u64(1)}; }>("cueout", cueout_m),
    word_row<[](Converted&) { return In::Outputs{}; }>("outputs", {}),
    word_row<[](Converted&) { return In::Quit{}; }>("quit", {}),
};
// Adding or moving a case in `In::Command` needs a row in the same place here, or this fails to
// compile.
static_assert(one_row_per_case<In::Command>(word_table), "one row per command word, in the order of In::Command");

// The words alone, in the same order, for In::words().
constexpr auto word_list = [] {
    // Built at compile time by an immediately invoked lambda, with one entry per table row.
    std::array<std::string_view, std::size(word_table)> words{};
    for (std::size_t k = 0; k < words.size(); ++k) { words[k] = word_table[k].word; }
    return words;
}();

// Lists every word in table order, for example "unknown command word \"x\", expected one of
// \"load\", \"alloc\", ..." through "quit".
std::string unknown_word(std::string_view word) {
    std::string reason = "unknown command word \"";
    reason += word;
    reason += "\", expected one of ";
    for (std::size_t k = 0; k < word_list.size(); ++k) {
        if (k != 0) { reason += ", "; }
        reason += '"';
        reason += word_list[k];
        reason += '"';
    }
    return reason;
}

// Leaves `in` empty, so `ok()` is false and `error` holds the reason.
InResult refuse(std::string reason) {
    InResult r;
    r.error = std::move(reason);
    return r;
}

}  // namespace

// The span refers to a namespace-scope constant array, so it stays valid for the whole program.
std::span<const std::string_view> In::words() noexcept { return word_list; }

// Indexes by the variant's case, which depends on `word_table` keeping `In::Command`'s order.
std::string_view In::word() const noexcept { return word_list[command.index()]; }

InResult In::deserialize(JsonReader& reader) {
    reader.skip_space();
    // Anything but an object is still read whole, so a syntax error anywhere in it is reported
    // instead of the type refusal.
    if (reader.peek() != '{') {
        // Not an object: read the value whole (a syntax error in it comes first), then refuse.
        JsonValue value;
        if (!reader.read_value(value)) { return refuse(reader.error()); }
        // The type refusal is placed at the end of the offending value.
        reader.fail("invalid type: " + describe(value) + ", expected a command object", value.end);
        return refuse(reader.error());
    }
    reader.begin_object();

    // Members are set aside in order; only "t" is looked at while the object is read.
    struct Aside {
        std::string name;
        JsonValue value;
    };
    std::vector<Aside> aside;
    std::optional<std::size_t> word;
    bool first = true;
    std::string name;
    for (;;) {
        bool done = false;
        // A false return with `done` set means the object closed normally; without `done` it is a
        // syntax error.
        if (!reader.next_member(first, name, done)) {
            if (done) { break; }
            return refuse(reader.error());
        }
        // "t" is handled at once, so the word is known by the time the object closes, whatever
        // position "t" had in it.
        if (name == "t") {
            // Taken before the value is read, so a duplicate "t" is reported just after its name.
            const std::size_t name_end = reader.offset();
            // A second "t" is refused even if it repeats the same word.
            if (word) {
                reader.fail("duplicate member \"t\"", name_end);
                return refuse(reader.error());
            }
            JsonValue tag;
            if (!reader.read_value(tag)) { return refuse(reader.error()); }
            if (tag.kind != JsonKind::string) {
                reader.fail("invalid type for \"t\": " + describe(tag) + ", expected a command word", tag.end);
                return refuse(reader.error());
            }
            // The comparison is exact and case-sensitive. The words are distinct, so at most one
            // index matches.
            for (std::size_t k = 0; k < word_list.size(); ++k) {
                if (tag.text == word_list[k]) { word = k; }
            }
            if (!word) {
                reader.fail(unknown_word(tag.text), tag.end);
                return refuse(reader.error());
            }
            continue;
        }
        // `name` is moved into the aside entry; `next_member` fills it again on the next turn.
        Aside member{std::move(name), {}};
        // Every member's value is parsed before any is converted, so syntax errors come before
        // type or range refusals.
        if (!reader.read_value(member.value)) { return refuse(reader.error()); }
        aside.push_back(std::move(member));
    }
    // The offset just past the closing brace, where missing members are reported.
    const std::size_t object_end = reader.offset();
    if (!word) {
        reader.fail("missing member \"t\"", object_end);
        return refuse(reader.error());
    }

    const std::span<const Member> members = word_table[*word].members;
    Converted converted;
    // One slot per member of the chosen word, each absent until converted.
    converted.slots.resize(members.size());
    for (Aside& member : aside) {
        std::size_t k = 0;
        while (k < members.size() && members[k].name != member.name) { ++k; }
        // Names that are unknown for this word are ignored, so repeats of such names are never
        // reported as duplicates.
        if (k == members.size()) { continue; }  // not a member of this word: dropped
        Slot& slot = converted.slots[k];
        if (slot.present) {
            reader.fail("duplicate member \"" + member.name + "\"", member.value.end);
            return refuse(reader.error());
        }
        // Conversion may move the value's text out, but `member.value.end` is still used for the
        // reason's position.
        std::string reason = convert(members[k], member.value, slot);
        if (!reason.empty()) {
            reader.fail(reason, member.value.end);
            return refuse(reader.error());
        }
        slot.present = true;
    }
    // Checked in declared order, so only the first missing required member is reported.
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (members[k].required && !converted.slots[k].present) {
            reader.fail("missing member \"" + std::string(members[k].name) + "\"", object_end);
            return refuse(reader.error());
        }
    }
    InResult result;
    // The builder reads the slots by position and wraps its case in `In`.
    result.in = word_table[*word].build(converted);
    return result;
}

InResult parse_line(std::string_view line) noexcept {
    try {
        JsonReader reader(line);
        InResult result = In::deserialize(reader);
        if (!result.ok()) { return result; }
        reader.skip_space();
        // Only white space may follow the command; any other character is refused as trailing.
        if (!reader.at_end()) {
            reader.fail("trailing characters", reader.offset() + 1);
            return refuse(reader.error());
        }
        return result;
    } catch (const std::bad_alloc&) {
        InResult r;
        r.error = "out of memory";  // short enough to need no allocation
        return r;
    }
}

}  // namespace auralith::pipe
