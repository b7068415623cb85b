/*
 * Tests how ParamBank resolves node and knob names, which gains it holds and their starting
 * values, how big its node maps are, and how its event pool behaves under pruning and moves. One
 * table of cases drives two tests. The first compares each resolve result with the pointer the
 * bank's own accessors give. The second runs every case under an AllocGuard, so that resolving,
 * and assigning to what is found, must not touch the heap. The other tests check gain defaults,
 * map sizes, that the maps are independent, and that pruning returns pool blocks while each
 * parameter keeps its events, including after the bank is moved.
 */
#include "params/bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/alloc_guard.h"

using namespace auralith::params;

namespace {

using Want = Param* (*)(ParamBank&);

// One case of the table. The expected parameter exists only inside the bank under test, so `want`
// is a function that fetches it from that bank; a null `want` means resolve must return nullptr.
struct ResolveCase {
    std::string_view node;
    std::string_view name;
    Want want;  // nullptr: resolves nothing
};

// Looks up a knob in strip s's node map; gives the expected pointer for "stripN" nodes.
Param* strip_knob(ParamBank& b, std::size_t s, std::string_view n) { return b.strip[s].find(n); }

// Every prefix, the suffix forms ("+", leading zeros), out-of-range and malformed indices, the
// nodes that pass a prefix on, and the node maps.
const ResolveCase resolve_cases[] = {
    // deckGain
    {"deckGain0", "gain", [](ParamBank& b) { return &b.deck_gain(0); }},
    {"deckGain3", "gain", [](ParamBank& b) { return &b.deck_gain(3); }},
    {"deckGain+3", "gain", [](ParamBank& b) { return &b.deck_gain(3); }},
    {"deckGain003", "gain", [](ParamBank& b) { return &b.deck_gain(3); }},
    {"deckGain4", "gain", nullptr},
    {"deckGain", "gain", nullptr},
    {"deckGain+", "gain", nullptr},
    {"deckGain-1", "gain", nullptr},
    {"deckGain3x", "gain", nullptr},
    {"deckGain 3", "gain", nullptr},
    {"deckGain18446744073709551616", "gain", nullptr},
    {"deckgain0", "gain", nullptr},
    {"deckGain0", "Gain", nullptr},
    {"deckGain0", "fader", nullptr},
    // per-strip prefixes, in their order
    {"chanGain0", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::chanGain, 0); }},
    {"chanGain3", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::chanGain, 3); }},
    {"chanGain+5", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::chanGain, 5); }},
    {"chanGain6", "gain", nullptr},
    {"chanGain", "gain", nullptr},
    {"dry2", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::dry, 2); }},
    {"dry06", "gain", nullptr},
    {"fxSend1", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::fxSend, 1); }},
    {"sendPost4", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::sendPost, 4); }},
    {"sendPre0", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::sendPre, 0); }},
    {"sendGain5", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::sendGain, 5); }},
    {"send2Gain2", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::send2Gain, 2); }},
    {"send2Gain9", "gain", nullptr},
    {"cue2", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::cue, 2); }},
    {"cue+1", "gain", [](ParamBank& b) { return &b.strip_gain(StripGain::cue, 1); }},
    {"cue9", "gain", nullptr},
    {"cue", "gain", nullptr},
    {"cueMonLevel", "gain", [](ParamBank& b) { return &b.single(SingleGain::cueMonLevel); }},
    // returnIn
    {"returnIn0", "gain", [](ParamBank& b) { return &b.return_in(0); }},
    {"returnIn+1", "gain", [](ParamBank& b) { return &b.return_in(1); }},
    {"returnIn2", "gain", nullptr},
    {"returnIn", "gain", nullptr},
    {"returnInX", "gain", nullptr},
    // mcSub
    {"mcSub0", "gain", [](ParamBank& b) { return &b.mc_sub(0); }},
    {"mcSub3", "gain", [](ParamBank& b) { return &b.mc_sub(3); }},
    {"mcSub4", "gain", nullptr},
    {"mcSub", "gain", nullptr},
    {"mcSubSend", "gain", [](ParamBank& b) { return &b.single(SingleGain::mcSubSend); }},
    // single gains
    {"masterDry", "gain", [](ParamBank& b) { return &b.single(SingleGain::masterDry); }},
    {"mcSplitMon", "gain", [](ParamBank& b) { return &b.single(SingleGain::mcSplitMon); }},
    {"returnCue1", "gain", [](ParamBank& b) { return &b.single(SingleGain::returnCue1); }},
    {"sendReturn2", "gain", [](ParamBank& b) { return &b.single(SingleGain::sendReturn2); }},
    {"hold", "gain", [](ParamBank& b) { return &b.single(SingleGain::hold); }},
    {"Hold", "gain", nullptr},
    {"masterDry ", "gain", nullptr},
    {"", "gain", nullptr},
    {"iso", "gain", nullptr},
    {"strip0", "gain", nullptr},
    // node maps
    {"strip0", "fader", [](ParamBank& b) { return strip_knob(b, 0, "fader"); }},
    {"strip2", "fader", [](ParamBank& b) { return strip_knob(b, 2, "fader"); }},
    {"strip2", "Fader", nullptr},
    {"strip01", "trim", [](ParamBank& b) { return strip_knob(b, 1, "trim"); }},
    {"strip+5", "eqHi", [](ParamBank& b) { return strip_knob(b, 5, "eqHi"); }},
    {"strip6", "eqHi", nullptr},
    {"strip", "eqHi", nullptr},
    {"stripA", "eqHi", nullptr},
    {"strip0", "", nullptr},
    {"iso", "xLo", [](ParamBank& b) { return b.iso.find("xLo"); }},
    {"iso", "fader", nullptr},
    {"limiter", "law", [](ParamBank& b) { return b.limiter.find("law"); }},
    {"dacLimiter", "on", [](ParamBank& b) { return b.dac_limiter.find("on"); }},
    {"phonesLimiter", "model", [](ParamBank& b) { return b.phones_limiter.find("model"); }},
    {"fx", "pad", [](ParamBank& b) { return b.fx.find("pad"); }},
    {"sendFx", "time", [](ParamBank& b) { return b.send_fx.find("time"); }},
    {"sendFx2", "time", [](ParamBank& b) { return b.send_fx2.find("time"); }},
    {"sendFx3", "time", nullptr},
    {"linetime", "d3", [](ParamBank& b) { return b.linetime.find("d3"); }},
    {"linetime", "decay", nullptr},
    {"linetime", "tapMs", [](ParamBank& b) { return b.linetime.find("tapMs"); }},
    {"skybig", "decay", [](ParamBank& b) { return b.skybig.find("decay"); }},
    {"skybig", "d7", [](ParamBank& b) { return b.skybig.find("d7"); }},
    {"skybig", "d8", nullptr},
    {"skybig", "tapMs", nullptr},
    {"SkyBig", "decay", nullptr},
    {"", "fader", nullptr},
    // bytes that are not valid UTF-8 never match
    {"strip\xc3", "fader", nullptr},
    {"strip1", "fad\xff", nullptr},
    {"deckGain\xc3\xa9", "gain", nullptr},
};

}  // namespace

// A fresh bank is enough, because every expected pointer is taken from the same bank that is
// resolved against.
TEST(ParamBank, resolution_table) {
    ParamBank bank;
    for (const ResolveCase& c : resolve_cases) {
        // Labels any failure with the node and name of the case being checked.
        SCOPED_TRACE(std::string(c.node) + " / " + std::string(c.name));
        Param* want = c.want != nullptr ? c.want(bank) : nullptr;
        if (c.want != nullptr) {
            // If the accessor itself found nothing, a resolve that also returned nullptr would
            // pass unnoticed, so a missing expected parameter fails the case first.
            ASSERT_NE(want, nullptr) << "the expected parameter itself is missing";
        }
        EXPECT_EQ(bank.resolve(c.node, c.name), want);
    }
}

TEST(ParamBank, resolution_never_allocates) {
    ParamBank bank;
    testsupport::AllocGuard guard;
    for (const ResolveCase& c : resolve_cases) {
        // Every found parameter is also assigned inside the guard, so writing a value must not
        // allocate either.
        if (Param* p = bank.resolve(c.node, c.name)) {
            p->assign(0.5, 0.0);
        }
    }
    EXPECT_EQ(guard.allocations(), 0u);
}

// The groups checked below are the deck, strip, return, sub and single gains. The strip part alone
// is 8 kinds times 6 strips, which is 48.
TEST(ParamBank, gains_and_their_defaults) {
    ParamBank bank;
    EXPECT_EQ(bank.gains().size(), 84u);
    // Indexed by the StripGain kind, so this follows strip_gain_table's order: chanGain 1, dry 1,
    // fxSend 0, sendPost 1, sendPre 0, sendGain 0, send2Gain 0, cue 0.
    const double strip_defaults[] = {1, 1, 0, 1, 0, 0, 0, 0};
    for (std::size_t d = 0; d < auralith::dsp::deck_count; ++d) {
        EXPECT_EQ(bank.deck_gain(d).base(), 1.0);
        EXPECT_EQ(bank.resolve("deckGain" + std::to_string(d), "gain"), &bank.deck_gain(d));
    }
    for (std::size_t k = 0; k < strip_gain_kinds; ++k) {
        for (std::size_t s = 0; s < 6; ++s) {
            // Node names are the table prefix plus the plain strip index, for example "sendPre4".
            const std::string node = std::string(strip_gain_table[k].name) + std::to_string(s);
            Param* p = bank.resolve(node, "gain");
            // ASSERT rather than EXPECT, because p is dereferenced on the next line.
            ASSERT_EQ(p, &bank.strip_gain(static_cast<StripGain>(k), s)) << node;
            EXPECT_EQ(p->base(), strip_defaults[k]) << node;
        }
    }
    EXPECT_EQ(bank.return_in(0).base(), 1.0);
    EXPECT_EQ(bank.return_in(1).base(), 1.0);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(bank.mc_sub(i).base(), 0.0);
    for (std::size_t i = 0; i < single_gain_count; ++i) {
        const KnobDefault& g = single_gain_table[i];
        // Single gains resolve by their bare table name, with no index suffix.
        Param* p = bank.resolve(g.name, "gain");
        ASSERT_EQ(p, &bank.single(static_cast<SingleGain>(i))) << g.name;
        EXPECT_EQ(p->base(), g.value) << g.name;
    }
    // These are exact comparisons, so the stored default must be the identical double, not one
    // that is merely close.
    EXPECT_EQ(bank.single(SingleGain::mainMonGain).base(), 0.7804304073383297);
    EXPECT_EQ(bank.single(SingleGain::phonesCueBlend).base(), 0.6252426563357052);
    EXPECT_EQ(bank.single(SingleGain::sendReturn).base(), 0.5);
    // Every gain is a distinct parameter.
    std::vector<Param*> all;
    for (Param& p : bank.gains()) all.push_back(&p);
    std::sort(all.begin(), all.end());
    // Once the pointers are sorted, any duplicate sits next to its twin; adjacent_find reaching
    // the end means no two gains share storage.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(ParamBank, maps_have_their_tables) {
    ParamBank bank;
    // Each strip map holds all 34 strip_table knobs.
    for (const NodeMap& m : bank.strip) EXPECT_EQ(m.size(), 34u);
    EXPECT_EQ(bank.iso.size(), 14u);
    EXPECT_EQ(bank.limiter.size(), 3u);
    // fx holds the 10 beat_table knobs and send_fx2 the 4 send_table knobs.
    EXPECT_EQ(bank.fx.size(), 10u);
    EXPECT_EQ(bank.send_fx2.size(), 4u);
    // linetime has 12 delay_pedal_table knobs plus d0..d7, which makes 20; skybig's 11 reverb
    // knobs plus 8 give 19 on the next line.
    EXPECT_EQ(bank.linetime.size(), 20u);
    EXPECT_EQ(bank.skybig.size(), 19u);
    // Maps are independent: strip 2's fader is not strip 3's.
    bank.resolve("strip2", "fader")->assign(0.9, 0.0);
    // The expected value is 0.9 rounded to float and widened back, so what reaches the record
    // carries float precision.
    EXPECT_EQ(strip_params_at(bank.strip[2], 0.0).fader, static_cast<double>(0.9f));
    // Strip 3 keeps the fader default 0, which shows the write to strip 2 did not land in a shared
    // map.
    EXPECT_EQ(strip_params_at(bank.strip[3], 0.0).fader, 0.0);
}

TEST(ParamBank, prune_reaches_every_parameter_and_pool_blocks_return) {
    ParamBank bank;
    std::vector<Param*> all;
    // Collects parameters from several node maps, all gains and one strip, so that pruning is
    // checked across every kind of holder.
    for (NodeMap* m : {&bank.iso, &bank.linetime, &bank.skybig, &bank.fx}) {
        for (NodeEntry& e : m->entries()) all.push_back(&e.param);
    }
    for (Param& g : bank.gains()) all.push_back(&g);
    for (NodeEntry& e : bank.strip[5].entries()) all.push_back(&e.param);
    // Pool blocks free before any events are added; every later count is relative to this.
    const std::size_t spare = bank.spare_blocks();
    {
        testsupport::AllocGuard guard;
        for (Param* p : all) {
            // Four events on each of these parameters; only two blocks are gone after the next two
            // loops, so four events fit without a pool block.
            for (int i = 0; i < 4; ++i) p->set_value_at(i, 0.001 * i);
        }
        // Twelve events on a few parameters take pool blocks, not the heap.
        for (int i = 0; i < 12; ++i) bank.single(SingleGain::hold).set_value_at(i, 0.001 * i);
        // Strip 0's trim is not in `all`, so it is checked on its own below.
        for (int i = 0; i < 12; ++i) bank.strip[0].find("trim")->set_value_at(i, 0.001 * i);
        EXPECT_EQ(bank.spare_blocks(), spare - 2);
        // Pruning runs inside the guard too, so handing blocks back must not allocate.
        bank.prune(1.0);
        EXPECT_EQ(guard.allocations(), 0u);
    }
    // Both blocks come back to the pool once the excess events are pruned.
    EXPECT_EQ(bank.spare_blocks(), spare);
    for (Param* p : all) EXPECT_EQ(p->events().size(), 2u);
    EXPECT_EQ(bank.strip[0].find("trim")->events().size(), 2u);
    // Moving the bank keeps its parameters and pool working.
    ParamBank moved = std::move(bank);
    // Values 0..11 at times 2.000..2.011; at time 3.0 the last event holds, which gives 11. One
    // block taken means the moved bank still draws on its pool.
    for (int i = 0; i < 12; ++i) moved.deck_gain(0).set_value_at(i, 2.0 + 0.001 * i);
    EXPECT_EQ(moved.spare_blocks(), spare - 1);
    EXPECT_EQ(moved.deck_gain(0).at(3.0), 11.0);
}
