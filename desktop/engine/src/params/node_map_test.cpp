/*
 * Tests NodeMap end to end: maps built from each table, the pedal maps' extra d knobs, repeated
 * names, and record refresh rounding to float both by name and by bound slots. It also covers
 * partial matches between records, the send and limiter readers, and knobs that move once per
 * block while a fill moves per sample. Finally it checks that rendering-thread operations make no
 * allocations under an AllocGuard.
 */
#include "params/node_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/alloc_guard.h"

using namespace auralith::params;

TEST(NodeMap, params_of_builds_one_param_per_entry) {
    struct TableCase {
        const char* name;
        std::span<const KnobDefault> table;
    };
    // The pedal tables are left out here because pedal_params adds eight more entries; they are
    // checked in the next test.
    const TableCase tables[] = {{"strip", strip_table}, {"iso", iso_table},
                                {"limiter", limiter_table}, {"beat", beat_table},
                                {"send", send_table}};
    for (const TableCase& c : tables) {
        SCOPED_TRACE(c.name);
        const NodeMap map = params_of(c.table);
        EXPECT_EQ(map.size(), c.table.size());
        for (const KnobDefault& entry : c.table) {
            const Param* p = map.find(entry.name);
            ASSERT_NE(p, nullptr) << entry.name;
            // A freshly built Param has the table default as base, no events, the reserved event
            // room, and unbounded limits.
            EXPECT_EQ(p->base(), entry.value);
            EXPECT_TRUE(p->empty());
            EXPECT_EQ(p->capacity(), Param::reserved_events);
            EXPECT_EQ(p->min(), -std::numeric_limits<double>::infinity());
            EXPECT_EQ(p->max(), std::numeric_limits<double>::infinity());
        }
    }
}

TEST(NodeMap, pedal_maps_add_eight_d_knobs) {
    const NodeMap delay = pedal_params(delay_pedal_table);
    const NodeMap reverb = pedal_params(reverb_pedal_table);
    // 20 is the 12 delay knobs plus d0..d7, and 19 is the 11 reverb knobs plus the same 8.
    EXPECT_EQ(delay.size(), 20u);
    EXPECT_EQ(reverb.size(), 19u);
    for (const char* d : {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"}) {
        ASSERT_NE(delay.find(d), nullptr) << d;
        EXPECT_EQ(delay.find(d)->base(), -1.0);
        EXPECT_EQ(reverb.find(d)->base(), -1.0);
    }
    // Only the exact names are keys of the map (the record's "d+3" spelling is not).
    EXPECT_EQ(delay.find("d8"), nullptr);
    EXPECT_EQ(delay.find("d+3"), nullptr);
    // The delay table has no "decay" and the reverb table no "time"; pedal_knobs_at fills such
    // members from the starting record.
    EXPECT_EQ(delay.find("decay"), nullptr);
    EXPECT_NE(reverb.find("decay"), nullptr);
    EXPECT_EQ(reverb.find("time"), nullptr);
}

TEST(NodeMap, a_name_given_twice_keeps_the_later_entry) {
    const KnobDefault table[] = {{"a", 1}, {"b", 2}, {"a", 3}};
    const NodeMap map = params_of(table);
    // The repeated "a" keeps a single entry with the later default 3.
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.find("a")->base(), 3.0);
    EXPECT_EQ(map.find("A"), nullptr);
}

TEST(NodeMap, refresh_rounds_to_32_bits_and_skips_foreign_names) {
    NodeMap map = params_of(strip_table);
    // With no events scheduled, assign only moves the base, so the value at 0 is 0.1; read through
    // float it is 0.10000000149011612.
    map.find("fader")->assign(0.1, 0.0);
    map.find("beatMs")->assign(123.456789012345, 0.0);
    const StripParams by_name = strip_params_at(map, 0.0);
    EXPECT_EQ(by_name.fader, 0.10000000149011612);
    EXPECT_EQ(by_name.beatMs, static_cast<double>(123.456789012345f));
    // trim was not assigned and keeps its table default 0.5.
    EXPECT_EQ(by_name.trim, 0.5);
    // After binding, refresh indexes slots directly and must produce the same record as the
    // by-name path, slot for slot.
    map.bind_slots<StripParams>();
    const StripParams by_slot = strip_params_at(map, 0.0);
    for (std::size_t i = 0; i < StripParams::count; ++i) {
        EXPECT_EQ(by_slot.slot(i), by_name.slot(i)) << i;
    }
    // A map refreshed into a record that lacks most of its names writes only what matches.
    IsoParams iso;
    map.refresh(iso, 0.0);
    EXPECT_EQ(iso.model, 0.0);
    map.find("model")->assign(3.0, 0.0);
    map.refresh(iso, 0.0);
    EXPECT_EQ(iso.model, 3.0);
    // "on" is not a strip knob, so iso.on keeps its own default.
    EXPECT_EQ(iso.on, 0.0);
}

TEST(NodeMap, beat_map_lands_in_record_order) {
    // The beat table lists "pad" first while the record keeps it in slot 9; binding resolves each
    // entry by name, so values land in record order.
    NodeMap map = params_of(beat_table);
    map.bind_slots<BeatParams>();
    map.find("pad")->assign(0.25, 0.0);
    map.find("fx")->assign(7.0, 0.0);
    const BeatParams p = beat_params_at(map, 0.0);
    EXPECT_EQ(p.pad, 0.25);
    EXPECT_EQ(p.fx, 7.0);
    // beats was not assigned and keeps its default 1.0.
    EXPECT_EQ(p.beats, 1.0);
}

TEST(NodeMap, pedal_knobs_start_from_the_family_record) {
    NodeMap delay = pedal_params(delay_pedal_table);
    NodeMap reverb = pedal_params(reverb_pedal_table);
    delay.find("d3")->assign(0.6, 0.0);
    const PedalKnobs dk = pedal_knobs_at(delay, 0.0, true);
    const PedalKnobs rk = pedal_knobs_at(reverb, 0.0, false);
    // d3 comes from the map and is rounded through float; d2 is the map's default -1.
    EXPECT_EQ(dk.d3, static_cast<double>(0.6f));
    EXPECT_EQ(dk.d2, -1.0);
    EXPECT_EQ(dk.decay, 0.4);     // not in the delay map: the delay starting record's value
    EXPECT_EQ(dk.div, 2.0);
    EXPECT_EQ(rk.time, 0.4);      // not in the reverb map
    EXPECT_EQ(rk.decay, 0.75);
    EXPECT_EQ(rk.predelay, static_cast<double>(0.04f));  // from the map, so rounded
}

TEST(NodeMap, send_and_limiter_records) {
    NodeMap send = params_of(send_table);
    const SendParams d = send_params_at(send, 0.0);
    EXPECT_EQ(d.type, -1.0);
    EXPECT_EQ(d.size, 0.5);
    EXPECT_EQ(d.time, 0.5);
    EXPECT_EQ(d.tone, 0.5);
    // A SetValue at t = 1 is not yet active at 0.5, so the base 0.5 holds there; from t = 1 the
    // value is 0.3, rounded.
    send.find("tone")->set_value_at(0.3, 1.0);
    EXPECT_EQ(send_params_at(send, 0.5).tone, 0.5);
    EXPECT_EQ(send_params_at(send, 1.0).tone, static_cast<double>(0.3f));
    // Names of another record are passed over; missing names keep the defaults.
    const KnobDefault odd[] = {{"law", 1}, {"size", 0.9}, {"extra", 5}};
    // This map holds a limiter name, a send name and an unknown one. Each reader takes only its
    // own names, and on and model keep the LimiterParams defaults 1.0 and 0.0.
    const NodeMap map = params_of(odd);
    const LimiterParams l = limiter_params_at(map, 0.0);
    EXPECT_EQ(l.on, 1.0);
    EXPECT_EQ(l.model, 0.0);
    EXPECT_EQ(l.law, 1.0);
    const SendParams s = send_params_at(map, 0.0);
    EXPECT_EQ(s.size, static_cast<double>(0.9f));
    EXPECT_EQ(s.type, -1.0);
}

TEST(NodeMap, knobs_move_per_block_while_the_curve_moves_per_sample) {
    // Blocks of 128 frames at 48 kHz start at t0 = block * 128 / 48000. The ramp goes from 0 at t
    // = 0 to 1 at t = 1, so the knob read at a block's start equals t0 rounded to float. The fill,
    // by contrast, differs between the block's first and last samples.
    constexpr double rate = 48000.0;
    NodeMap map = params_of(strip_table);
    map.bind_slots<StripParams>();
    Param& fader = *map.find("fader");
    fader.set_value_at(0.0, 0.0);
    fader.linear_ramp_to(1.0, 1.0);
    std::vector<float> samples(128);
    for (int block = 0; block < 4; ++block) {
        const double t0 = block * 128 / rate;
        const StripParams p = strip_params_at(map, t0);
        EXPECT_EQ(p.fader, static_cast<double>(static_cast<float>(t0)));
        fader.fill(samples, t0, rate);
        EXPECT_NE(samples[0], samples[127]);
    }
}

// Maps are built before the guard because construction allocates. Two events per Param fit the
// reserved room, so scheduling never grows storage. At 0.015 trim sits halfway along the ramp from
// 0.3 at 0.01 to 0.6 at 0.02, which gives 0.45.
TEST(NodeMap, rendering_thread_operations_do_not_allocate) {
    NodeMap map = params_of(strip_table);
    map.bind_slots<StripParams>();
    NodeMap pedal = pedal_params(delay_pedal_table);
    testsupport::AllocGuard guard;
    for (const KnobDefault& e : strip_table) {
        Param* p = map.find(e.name);
        ASSERT_NE(p, nullptr);
        p->set_value_at(0.3, 0.01);
        p->linear_ramp_to(0.6, 0.02);
    }
    const StripParams s = strip_params_at(map, 0.015);
    const PedalKnobs k = pedal_knobs_at(pedal, 0.0, true);
    map.prune(0.03);
    EXPECT_EQ(s.trim, static_cast<double>(0.45f));
    EXPECT_EQ(k.d0, -1.0);
    EXPECT_EQ(guard.allocations(), 0u);
}
