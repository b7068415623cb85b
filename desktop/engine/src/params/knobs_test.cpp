/*
 * Checks the static knob tables against the knob records they describe: table sizes and ordering,
 * defaults equal to each record's starting values, and name-to-slot lookups. It also checks the
 * special spellings of the pedal "d" knobs and the decimal helpers those lookups rely on. Two
 * templates in the anonymous namespace run the same checks for any record type that offers count,
 * name_of, slot_of, slot and both overloads of field. Records without name lookup, the limiter and
 * send records, are compared member by member instead.
 */
#include "params/knobs.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "params/decimal.h"

using namespace auralith::params;

namespace {

// Shorthand for "this name has no slot in that record", used throughout the case tables below.
constexpr std::optional<std::size_t> none = std::nullopt;

// Every slot's name finds that very slot, through the static lookup and through field().
template <class Record>
void expect_slots_round_trip() {
    Record record;
    std::set<std::string_view> seen;
    // Slots run from 0 to count - 1, so each index gets its name from name_of and must come back
    // unchanged through slot_of.
    for (std::size_t i = 0; i < Record::count; ++i) {
        const std::string_view name = Record::name_of(i);
        SCOPED_TRACE(std::string(name));
        // insert returns false in .second when the name was already seen, so two slots sharing one
        // name would make one of them unreachable by name.
        EXPECT_TRUE(seen.insert(name).second) << "duplicate name";
        EXPECT_EQ(Record::slot_of(name), i);
        // Both field overloads must return the address of the record's own slot, not of a copy,
        // because callers write through the pointer.
        EXPECT_EQ(record.field(name), &record.slot(i));
        const Record& view = record;
        EXPECT_EQ(view.field(name), &record.slot(i));
    }
}

// A table's defaults are the record's starting values, slot by slot through the names.
template <class Record>
void expect_table_matches(std::span<const KnobDefault> table, const Record& start) {
    for (const KnobDefault& entry : table) {
        SCOPED_TRACE(std::string(entry.name));
        // A null pointer means the table lists a name the record lacks; the ASSERT ends this entry
        // before the dereference below.
        const double* slot = start.field(entry.name);
        ASSERT_NE(slot, nullptr);
        // Exact double equality: a table default and a member initialiser must be the very same
        // value, not merely close.
        EXPECT_EQ(*slot, entry.value);
    }
}

}  // namespace

TEST(KnobTables, sizes_and_record_order) {
    // These counts hold the tables to their current knob sets, so adding or removing a knob fails
    // here until the count is updated.
    EXPECT_EQ(strip_table.size(), 34u);
    EXPECT_EQ(iso_table.size(), 14u);
    EXPECT_EQ(limiter_table.size(), 3u);
    EXPECT_EQ(beat_table.size(), 10u);
    EXPECT_EQ(send_table.size(), 4u);
    EXPECT_EQ(delay_pedal_table.size(), 12u);
    EXPECT_EQ(reverb_pedal_table.size(), 11u);
    // The strip and isolator tables list their knobs in record slot order.
    for (std::size_t i = 0; i < strip_table.size(); ++i) {
        // For strip and isolator, table index i and record slot i are the same knob, which lets
        // code index one by the other.
        EXPECT_EQ(strip_table[i].name, StripParams::name_of(i)) << i;
    }
    for (std::size_t i = 0; i < iso_table.size(); ++i) {
        EXPECT_EQ(iso_table[i].name, IsoParams::name_of(i)) << i;
    }
    // The beat table lists "pad" first, the record keeps it last.
    EXPECT_EQ(beat_table[0].name, "pad");
    // The beat table puts "pad" at index 0 but the record's slot for it is 9, so beat lookups must
    // go by name, never by table position.
    EXPECT_EQ(BeatParams::slot_of("pad"), 9u);
    EXPECT_EQ(BeatParams::slot_of("fx"), 0u);
}

TEST(KnobTables, defaults_agree_with_records) {
    expect_table_matches(strip_table, StripParams{});
    expect_table_matches(iso_table, IsoParams{});
    expect_table_matches(beat_table, BeatParams{});
    // starting(true) gives the delay pedal's record and starting(false) the reverb pedal's, and
    // each is matched against its own table.
    expect_table_matches(delay_pedal_table, PedalKnobs::starting(true));
    expect_table_matches(reverb_pedal_table, PedalKnobs::starting(false));

    // The limiter and send records have no field lookup, so their tables are matched member by
    // member, names and values in table order.
    const LimiterParams limiter;
    EXPECT_EQ(limiter_table[0].name, "on");
    EXPECT_EQ(limiter_table[0].value, limiter.on);
    EXPECT_EQ(limiter_table[1].name, "model");
    EXPECT_EQ(limiter_table[1].value, limiter.model);
    EXPECT_EQ(limiter_table[2].name, "law");
    EXPECT_EQ(limiter_table[2].value, limiter.law);
    const SendParams send;
    const double send_defaults[] = {send.type, send.size, send.time, send.tone};
    const char* send_names[] = {"type", "size", "time", "tone"};
    // The 4 here is send_table's size, as checked in sizes_and_record_order.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(send_table[i].name, send_names[i]);
        EXPECT_EQ(send_table[i].value, send_defaults[i]);
    }
}

TEST(KnobTables, a_few_defaults_by_value) {
    // Spot checks against the documented values, so a shifted member initialiser cannot hide
    // behind a table shifted the same way.
    const StripParams strip;
    EXPECT_EQ(strip.pFreq, -1.0);
    EXPECT_EQ(strip.colorType, -1.0);
    EXPECT_EQ(strip.beatMs, 500.0);
    EXPECT_EQ(strip.fType, 0.5);
    EXPECT_EQ(strip.fader, 0.0);
    const IsoParams iso;
    EXPECT_EQ(iso.on, 0.0);
    EXPECT_EQ(iso.xHi, 0.5);
    const PedalKnobs delay = PedalKnobs::starting(true);
    const PedalKnobs reverb = PedalKnobs::starting(false);
    EXPECT_EQ(delay.div, 2.0);
    EXPECT_EQ(reverb.div, 0.0);
    EXPECT_EQ(delay.decay, 0.4);
    EXPECT_EQ(reverb.decay, 0.75);
    EXPECT_EQ(delay.predelay, 0.0);
    EXPECT_EQ(reverb.predelay, 0.04);
    EXPECT_EQ(delay.mod, 0.3);
    EXPECT_EQ(reverb.mod, 0.25);
    EXPECT_EQ(reverb.param1, 0.7);
    EXPECT_EQ(reverb.param2, 0.6);
    // All eight machine knobs d0..d7 start at -1 in both pedal families.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(delay.d(i), -1.0);
        EXPECT_EQ(reverb.d(i), -1.0);
    }
    // A default-constructed PedalKnobs agrees with the delay starting record on these members.
    const PedalKnobs plain;
    EXPECT_EQ(plain.div, delay.div);
    EXPECT_EQ(plain.decay, delay.decay);
}

TEST(KnobRecords, every_slot_round_trips) {
    expect_slots_round_trip<StripParams>();
    expect_slots_round_trip<IsoParams>();
    expect_slots_round_trip<BeatParams>();
    expect_slots_round_trip<PedalKnobs>();
}

TEST(KnobRecords, field_writes_the_named_member) {
    StripParams strip;
    *strip.field("fader") = 0.75;
    *strip.field("fType") = 0.9;
    EXPECT_EQ(strip.fader, 0.75);
    EXPECT_EQ(strip.fType, 0.9);
    // trim was not written and keeps its default 0.5, so field touched only the named members.
    EXPECT_EQ(strip.trim, 0.5);
    BeatParams beat;
    *beat.field("pad") = 0.1;
    EXPECT_EQ(beat.pad, 0.1);
    IsoParams iso;
    *iso.field("xLo") = 0.2;
    EXPECT_EQ(iso.xLo, 0.2);
    PedalKnobs pedal;
    *pedal.field("d+3") = 0.25;
    *pedal.field("tapMs") = 333.0;
    // The record's "d+3" spelling reaches the same member as "d3".
    EXPECT_EQ(pedal.d3, 0.25);
    EXPECT_EQ(pedal.tapMs, 333.0);
}

// The expected slot of one name in each of three records, or nullopt where that record lacks the
// name.
struct LookupCase {
    const char* name;
    std::optional<std::size_t> strip, iso, beat;
};

TEST(KnobRecords, exact_case_sensitive_lookup) {
    // A name shared by several records may sit in a different slot in each: for example "model" is
    // slot 12 in strip but 7 in iso. Matching is exact, so case changes, a trailing space, a
    // prefix and the empty name all fail.
    const LookupCase cases[] = {
        {"fader", 11, none, none},
        {"Fader", none, none, none},
        {"fader ", none, none, none},
        {"fade", none, none, none},
        {"", none, none, none},
        {"model", 12, 7, none},
        {"filterMode", 7, 5, none},
        {"filterRes", 6, 6, none},
        {"on", none, 0, 4},
        {"ON", none, none, none},
        {"fType", 33, none, none},
        {"ftype", none, none, none},
        {"pad", none, none, 9},
        {"desk", none, none, 8},
        {"timeMul", none, none, 3},
        {"xHi", none, 13, none},
        {"gain", none, none, none},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StripParams::slot_of(c.name), c.strip);
        EXPECT_EQ(IsoParams::slot_of(c.name), c.iso);
        EXPECT_EQ(BeatParams::slot_of(c.name), c.beat);
    }
    // A name with an embedded NUL is not the name before it.
    EXPECT_EQ(StripParams::slot_of(std::string_view("trim\0x", 6)), none);
    // Besides slot_of returning nullopt, field returns nullptr for an unknown name.
    StripParams strip;
    EXPECT_EQ(strip.field("nothing"), nullptr);
}

// One pedal knob name and its expected slot, or nullopt.
struct PedalCase {
    std::string_view name;
    std::optional<std::size_t> slot;
};

TEST(KnobRecords, pedal_d_knob_names) {
    // A "d" knob name is "d", at most one "+", then decimal digits whose value is at most 7;
    // leading zeros are allowed. A minus sign, spaces, trailing characters and an uppercase D are
    // rejected, and the named knobs have fixed slots of their own.
    const PedalCase cases[] = {
        {"d0", 0},
        {"d7", 7},
        {"d+7", 7},
        {"d03", 3},
        {"d+03", 3},
        {"d00000000000000000000000000000005", 5},  // leading zeros do not overflow
        {"d8", none},
        {"d10", none},
        {"d18446744073709551615", none},  // a number, but above 7
        {"d18446744073709551616", none},  // past 64 bits: not a number, and no such name
        {"d", none},
        {"d+", none},
        {"d-", none},
        {"d-1", none},
        {"d++1", none},
        {"d 1", none},
        {"d1 ", none},
        {"d1x", none},
        {"D0", none},
        {"", none},
        {"decay", 20},
        {"depth", 18},
        {"div", 12},
        {"type", 8},
        {"mix", 10},
        {"Mix", none},
        {"tapMs", 19},
        {"tapms", none},
        {"param2", 25},
        {"gain", none},
    };
    for (const PedalCase& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(PedalKnobs::slot_of(c.name), c.slot);
        PedalKnobs knobs;
        double* slot = knobs.field(c.name);
        // When a slot is expected, field must point at exactly that slot; otherwise it must return
        // null.
        if (c.slot) {
            EXPECT_EQ(slot, &knobs.slot(*c.slot));
        } else {
            EXPECT_EQ(slot, nullptr);
        }
    }
}

// Input text and the value parse_decimal should give, or nullopt.
struct DecimalCase {
    std::string_view text;
    std::optional<std::uint64_t> value;
};

TEST(Decimal, parse) {
    // parse_decimal accepts an optional single '+' followed only by digits, up to UINT64_MAX even
    // with leading zeros. One more than that, any whitespace, a minus sign, letters or a hex
    // prefix give nullopt.
    const DecimalCase cases[] = {
        {"0", 0},
        {"+0", 0},
        {"007", 7},
        {"+12", 12},
        {"18446744073709551615", UINT64_MAX},
        {"000018446744073709551615", UINT64_MAX},
        {"18446744073709551616", none},
        {"99999999999999999999", none},
        {"", none},
        {"+", none},
        {"++1", none},
        {"-1", none},
        {" 1", none},
        {"1 ", none},
        {"1a", none},
        {"0x1", none},
    };
    for (const DecimalCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_decimal(c.text), c.value);
    }
    // suffix_index parses what follows the prefix: "strip05" gives 5, while nothing after the
    // prefix, or text shorter than the prefix, gives nullopt.
    EXPECT_EQ(suffix_index("strip05", "strip"), 5u);
    EXPECT_EQ(suffix_index("strip", "strip"), none);
    EXPECT_EQ(suffix_index("stri", "strip"), none);
}
