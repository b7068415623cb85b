/*
 * Tests command(), which applies one Cmd to an engine between quanta, and the voices reader that
 * attach_voices sets up. Most tests share one engine built once for the suite, so each works on
 * its own deck or puts back what it changes. For example, the key tests end by sending a key of 0.
 * The Collector out is fresh for every test and gathers the Back records the commands send;
 * counting them by tag shows which objects the engine let go of instead of freeing itself.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/test_support.h"
#include "testsupport/alloc_guard.h"

using namespace auralith;
using namespace auralith::engine;
using namespace auralith::engine::test;
using deck::FrameRange;

namespace {

constexpr double rate = 48000.0;

class CommandTest : public ::testing::Test {
protected:
    // The engine is taken out of its unique_ptr so that one instance lives across every test of
    // the suite; TearDownTestSuite deletes it.
    static void SetUpTestSuite() { shared_ = make_engine(rate).release(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    // One engine for the whole suite (building four stretchers takes a while); each test uses
    // the decks and fields it sets up itself.
    Engine& engine() { return *shared_; }
    // Every command in these tests goes through this sink, so out.backs keeps each record a test
    // caused, in the order sent.
    void apply(command::Cmd cmd, double now = 0.0) { engine::command(engine(), std::move(cmd), out.sink(), now); }

    // A member, so gtest builds a fresh Collector for each test while the engine stays shared.
    Collector out;
    static Engine* shared_;
};
Engine* CommandTest::shared_ = nullptr;

TEST_F(CommandTest, install_replaces_and_retires_the_old_record_and_resets_the_transport) {
    // Playing deck 0 first lets the second install show that it stops the transport and sets the
    // anchor back to 0.
    apply(install_cmd(0, tone_record(1, 4800, rate)));
    apply(play_cmd(0, 0.05, 1.0, 0.0));
    ASSERT_TRUE(engine().decks[0].playing);

    apply(install_cmd(0, tone_record(2, 4800, rate)));
    EXPECT_FALSE(engine().decks[0].playing);
    EXPECT_EQ(engine().decks[0].anchor_pos, 0.0);
    ASSERT_TRUE(engine().decks[0].record);
    EXPECT_EQ(engine().decks[0].record->id, 2u);
    // Only the replaced record, id 1, retires; record 2 stays in the deck.
    ASSERT_EQ(out.count(BackTag::retired_record), 1u);
    for (const Back& b : out.backs) {
        if (b.tag() == BackTag::retired_record) {
            EXPECT_EQ(std::get<deck::RecordBox>(b.payload)->id, 1u);
        }
    }
}

TEST_F(CommandTest, unload_empties_the_slot_and_keeps_the_transport) {
    apply(install_cmd(1, tone_record(7, 4800, rate)));
    apply(play_cmd(1, 0.0, 1.0, 0.0));
    apply(unload_cmd(1));
    EXPECT_FALSE(engine().decks[1].record);
    // Unload leaves the transport as it was: the deck still plays, now with no record.
    EXPECT_TRUE(engine().decks[1].playing);
    EXPECT_EQ(out.count(BackTag::retired_record), 1u);

    // Unloading an empty deck retires nothing; a following install stops the deck at 0.
    apply(unload_cmd(1));
    EXPECT_EQ(out.count(BackTag::retired_record), 1u);
    apply(install_cmd(1, tone_record(8, 4800, rate)));
    EXPECT_FALSE(engine().decks[1].playing);
    EXPECT_EQ(engine().decks[1].anchor_pos, 0.0);
}

TEST_F(CommandTest, commands_for_a_deck_past_the_fourth_free_nothing_on_the_engine) {
    // Deck 4 is one past the last deck, so install hands the record straight to the sink. The
    // patch for deck 7 skips every check and only retires its planes.
    apply(install_cmd(4, tone_record(9, 10, rate)));
    apply(patch_cmd(7, 9, 0, {{1.0f}}));
    EXPECT_EQ(out.count(BackTag::retired_record), 1u);
    EXPECT_EQ(out.count(BackTag::retired_planes), 1u);
}

// One patch applied to a 1000-frame record whose filled list starts as before, with after as the
// list it should end with. Ranges are half-open, so {0, 100} and {100, 150} touch and join into
// {0, 150}.
struct PatchCase {
    const char* name;
    std::vector<FrameRange> before;
    std::uint64_t off;
    std::uint64_t frames;  // patch length
    std::vector<FrameRange> after;
};

// Record of 1000 frames.
const PatchCase patch_cases[] = {
    {"into an empty list", {}, 0, 100, {{0, 100}}},
    {"after a gap", {{0, 100}}, 200, 100, {{0, 100}, {200, 300}}},
    {"closes the gap", {{0, 100}, {200, 300}}, 100, 100, {{0, 300}}},
    {"touching at the end joins", {{0, 100}}, 100, 50, {{0, 150}}},
    {"touching at the start joins", {{100, 200}}, 50, 50, {{50, 200}}},
    {"inside changes nothing", {{0, 100}}, 50, 10, {{0, 100}}},
    {"before every range", {{500, 600}}, 0, 10, {{0, 10}, {500, 600}}},
    {"spanning several", {{10, 20}, {30, 40}, {50, 60}}, 15, 40, {{10, 60}}},
    {"cut at the record's end", {}, 990, 100, {{990, 1000}}},
    {"starting at the end adds nothing", {{0, 10}}, 1000, 100, {{0, 10}}},
    {"starting past the end adds nothing", {}, 5000, 100, {}},
    {"an empty patch adds nothing", {{0, 10}}, 20, 0, {{0, 10}}},
};

// Each case reinstalls record 42 on deck 2, so every case starts from its own before list. Off 990
// with 100 frames has only 10 frames of room, giving {990, 1000}. Off 1000 or 5000 lies at or past
// the last frame, so the patch is refused and the list stays as it was.
TEST_F(CommandTest, patch_merges_its_range_into_the_filled_list) {
    for (const PatchCase& c : patch_cases) {
        SCOPED_TRACE(c.name);
        auto record = tone_record(42, 1000, rate, false);
        record->filled = c.before;
        apply(install_cmd(2, std::move(record)));
        apply(patch_cmd(2, 42, c.off, {std::vector<float>(c.frames, 0.25f)}));
        EXPECT_EQ(engine().decks[2].record->filled, c.after);
    }
}

TEST_F(CommandTest, patches_in_any_order_end_as_one_range) {
    apply(install_cmd(2, tone_record(5, 1000, rate, false)));
    // Offsets 0, 200, then 100: the second patch leaves a gap that the third closes, so the list
    // ends as {0, 300}. Every patch retires its planes, three in all.
    for (std::uint64_t off : {0u, 200u, 100u}) { apply(patch_cmd(2, 5, off, {std::vector<float>(100, 0.5f)})); }
    EXPECT_EQ(engine().decks[2].record->filled, (std::vector<FrameRange>{{0, 300}}));
    EXPECT_EQ(out.count(BackTag::retired_planes), 3u);
}

TEST_F(CommandTest, patch_copies_samples_mono_to_every_plane_and_cuts_at_the_end) {
    apply(install_cmd(3, tone_record(11, 1000, rate, false)));
    std::vector<float> src(100);
    for (std::size_t i = 0; i < src.size(); ++i) { src[i] = static_cast<float>(i + 1); }
    // A single plane of 100 samples at offset 990 of a 1000-frame record: only its first 10
    // samples fit, and they are copied to both record planes.
    apply(patch_cmd(3, 11, 990, {src}));
    const deck::Record& r = *engine().decks[3].record;
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        for (std::size_t i = 0; i < 10; ++i) { EXPECT_EQ(r.planes[ch][990 + i], src[i]); }
        EXPECT_NE(r.planes[ch][989], 1.0f);  // nothing before off
    }
    EXPECT_EQ(r.filled, (std::vector<FrameRange>{{990, 1000}}));

    // Two planes go to their own record planes.
    apply(patch_cmd(3, 11, 0, {{1.0f, 2.0f}, {-1.0f, -2.0f}}));
    EXPECT_EQ(r.planes[0][1], 2.0f);
    EXPECT_EQ(r.planes[1][1], -2.0f);
}

TEST_F(CommandTest, patch_for_another_record_or_without_planes_is_not_applied_but_retired) {
    apply(install_cmd(0, tone_record(20, 1000, rate, false)));
    // The deck holds record 20, so tid 19 is stale and the patch is refused.
    apply(patch_cmd(0, 19, 0, {std::vector<float>(10, 1.0f)}));  // stale id
    // An empty planes list copies nothing, but its box is still retired.
    apply(patch_cmd(0, 20, 0, {}));                              // no planes
    apply(unload_cmd(0));
    apply(patch_cmd(0, 20, 0, {std::vector<float>(10, 1.0f)}));  // no record
    EXPECT_EQ(out.count(BackTag::retired_planes), 3u);
    apply(install_cmd(0, tone_record(21, 1000, rate, false)));
    // None of the refused patches marked frames as filled, so the next record starts with an empty
    // list.
    EXPECT_TRUE(engine().decks[0].record->filled.empty());
}

TEST_F(CommandTest, patching_a_fresh_record_does_not_allocate) {
    // The usual stream: an empty record, then patches in order, each merged into the list the
    // deck lent the record.
    apply(install_cmd(1, tone_record(30, 100000, rate, false)));
    std::vector<command::Cmd> patches;
    // Offsets 0, 2000, ..., 98000 with 1000 frames each leave 1000-frame gaps. Nothing merges, and
    // the list ends with 50 separate ranges.
    for (std::uint64_t off = 0; off < 100000; off += 2000) {
        patches.push_back(patch_cmd(1, 30, off, {std::vector<float>(1000, 0.5f)}));
    }
    // Reserving here keeps the collector's own vector from growing inside the guard, so any
    // allocation counted would be the engine's.
    out.backs.reserve(out.backs.size() + patches.size());
    {
        testsupport::AllocGuard guard;
        for (command::Cmd& p : patches) { engine::command(engine(), std::move(p), out.sink(), 0.0); }
        EXPECT_EQ(guard.allocations(), 0u);
    }
    EXPECT_EQ(engine().decks[1].record->filled.size(), 50u);
    // The record keeps working after it retires with its own list.
    apply(unload_cmd(1));
}

TEST_F(CommandTest, param_commands_reach_the_resolved_parameter) {
    params::ParamBank& bank = engine().mixer.params;
    struct Case {
        const char* node;
        const char* name;
        params::Param* want;
    };
    // Several node spellings can reach the same parameter: deckGain3 and deckGain+3 both resolve
    // to deck gain 3.
    const Case cases[] = {
        {"deckGain3", "gain", &bank.deck_gain(3)},
        {"deckGain+3", "gain", &bank.deck_gain(3)},
        {"cue2", "gain", &bank.strip_gain(params::StripGain::cue, 2)},
        {"cueMonLevel", "gain", &bank.single(params::SingleGain::cueMonLevel)},
        {"mcSub3", "gain", &bank.mc_sub(3)},
        {"mcSubSend", "gain", &bank.single(params::SingleGain::mcSubSend)},
        {"strip5", "eqHi", bank.strip[5].find("eqHi")},
        {"sendFx2", "time", bank.send_fx2.find("time")},
        {"linetime", "d7", bank.linetime.find("d7")},
    };
    // Each case writes a new value (0.125, 0.25, ...), so every check sees its own write even when
    // two cases share a parameter.
    double value = 0.125;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.name);
        ASSERT_NE(c.want, nullptr);
        // The value op is applied at now = 1.0; its at of 99.0 does not delay base(), which is
        // read straight after.
        apply(param_cmd(c.node, c.name, command::ParamOp::value, value, 99.0), 1.0);
        EXPECT_EQ(c.want->base(), value);
        value += 0.125;
    }
}

TEST_F(CommandTest, param_commands_that_resolve_nothing_change_nothing) {
    params::ParamBank& bank = engine().mixer.params;
    const double before = bank.deck_gain(3).base();
    // Out-of-range indices, a missing index, a negative sign, trailing characters and an unknown
    // node must all resolve to nothing. Deck gain 3 is checked because it is the nearest valid
    // name to the first four.
    const char* nodes[][2] = {{"deckGain4", "gain"}, {"deckGain", "gain"}, {"deckGain-1", "gain"},
                              {"deckGain3x", "gain"}, {"cue9", "gain"},    {"mcSub4", "gain"},
                              {"strip6", "eqHi"},     {"strip", "eqHi"},   {"iso", "gain"}};
    for (const auto& n : nodes) {
        SCOPED_TRACE(n[0]);
        apply(param_cmd(n[0], n[1], command::ParamOp::value, 0.0));
    }
    EXPECT_EQ(bank.deck_gain(3).base(), before);
}

TEST_F(CommandTest, a_name_cut_inside_a_character_is_not_utf8_and_resolves_nothing) {
    params::Param& eq = *engine().mixer.params.strip[0].find("eqHi");
    const double before = eq.base();
    // "strip0" then a two-byte character cut after its first byte.
    apply(param_cmd("strip0", "eqHi\xC3", command::ParamOp::value, before + 1.0));
    // The same cut, this time on the node instead of the name.
    apply(param_cmd("strip0\xC3", "eqHi", command::ParamOp::value, before + 1.0));
    // param() treats text that is not UTF-8 as empty, so neither command finds eqHi.
    EXPECT_EQ(eq.base(), before);
}

TEST_F(CommandTest, param_ops_schedule_at_their_times_and_value_takes_now) {
    params::Param& p = *engine().mixer.params.strip[1].find("fader");
    apply(param_cmd("strip1", "fader", command::ParamOp::set, 0.1, 2.0));
    apply(param_cmd("strip1", "fader", command::ParamOp::ramp, 0.2, 3.0));
    // A tau of 0 is raised to Param::min_tau, as the check below shows.
    apply(param_cmd("strip1", "fader", command::ParamOp::target, 0.3, 4.0, 0.0));
    ASSERT_EQ(p.events().size(), 3u);
    EXPECT_EQ(p.events()[0].kind, params::EventKind::SetValue);
    EXPECT_EQ(p.events()[1].kind, params::EventKind::LinearRamp);
    EXPECT_EQ(p.events()[2].kind, params::EventKind::SetTarget);
    EXPECT_EQ(p.events()[2].tau, params::Param::min_tau);
    // "value" ignores its at: the base moves and, with events pending, a set lands at now.
    apply(param_cmd("strip1", "fader", command::ParamOp::value, 0.9, 100.0), 0.5);
    EXPECT_EQ(p.base(), 0.9);
    ASSERT_EQ(p.events().size(), 4u);
    // The set made by value, at 0.5, comes before the events at 2.0, 3.0 and 4.0, so the list is
    // kept in time order.
    EXPECT_EQ(p.events()[0].time, 0.5);
    apply(param_cmd("strip1", "fader", command::ParamOp::cancel, 0.0, 2.5), 0.5);
    // Cancel at 2.5 leaves two of the four events, matching the two timed before 2.5.
    EXPECT_EQ(p.events().size(), 2u);
}

TEST_F(CommandTest, grid_floors_the_beat_effect_and_passes_the_pedals_the_tempo_as_sent) {
    // The fields are at 12.5, phase 0.25 and 0.1 beats per second. That tempo is under the beat
    // effect's 0.2 floor, yet the pedals keep 0.1.
    command::Cmd::Grid g{12.5, 0.25, 0.1};
    apply(command::Cmd{g});
    graph::Mixer& m = engine().mixer;
    EXPECT_EQ(m.beat.beats_per_second(), 0.2);
    EXPECT_TRUE(m.beat.grid_valid());
    for (const pedals::Pedal* p : {&m.delay_pedal, &m.reverb_pedal}) {
        EXPECT_EQ(p->tempo.bps, 0.1);
        EXPECT_EQ(p->tempo.phase, 0.25);
        EXPECT_EQ(p->tempo.anchor, 12.5);
    }
    // A NaN tempo leaves the beat effect at its 0.2 floor.
    apply(command::Cmd{command::Cmd::Grid{0.0, 0.0, std::nan("")}});
    EXPECT_EQ(m.beat.beats_per_second(), 0.2);
}

TEST_F(CommandTest, route_takes_two_or_four_channel_layouts_only_and_every_other_field) {
    graph::Route& r = engine().mixer.route;
    // cue_linked is set first to show that route leaves it alone; it is put back to false at the
    // end for the shared engine.
    engine().mixer.cue_linked = true;
    command::Cmd::Route c;
    c.deck_channel = {5, 4, 0, 1};
    c.out_channels = 4;
    c.phones_pair = 3;
    c.mains_pair = 2;
    c.voices_main = c.voices_both = c.pedals = c.a9 = c.m1 = true;
    apply(command::Cmd{c});
    EXPECT_EQ(r.out_channels, 4u);
    // 3 is neither 2 nor 4, so the layout stays 4 while every other field takes the new values.
    c.out_channels = 3;
    c.deck_channel = {0, 1, 2, 3};
    c.phones_pair = 0;
    c.mains_pair = 1;
    c.m1 = false;
    apply(command::Cmd{c});
    EXPECT_EQ(r.out_channels, 4u);  // 3 keeps the layout
    EXPECT_EQ(r.deck_channel, (std::array<std::uint64_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(r.phones_pair, 0u);
    EXPECT_EQ(r.mains_pair, 1u);
    EXPECT_TRUE(r.voices_main && r.voices_both && r.pedals && r.a9);
    EXPECT_FALSE(r.m1);
    EXPECT_TRUE(engine().mixer.cue_linked);  // only a cue swap sets it
    c.out_channels = 2;
    apply(command::Cmd{c});
    EXPECT_EQ(r.out_channels, 2u);
    engine().mixer.cue_linked = false;
}

TEST_F(CommandTest, cue_swap_retires_the_old_writer_and_sets_the_cue_device_flag) {
    // drops counts the fake writers released, so it shows where each writer is destroyed.
    int a = 0, b = 0, drops = 0;
    apply(command::Cmd{command::Cmd::CueSwap{fake_writer(a, &drops)}});
    EXPECT_TRUE(engine().cue_writer);
    EXPECT_TRUE(engine().mixer.cue_linked);
    apply(command::Cmd{command::Cmd::CueSwap{fake_writer(b, &drops)}});
    // An empty writer retires the second one and clears cue_linked.
    apply(command::Cmd{command::Cmd::CueSwap{}});
    EXPECT_FALSE(engine().cue_writer);
    EXPECT_FALSE(engine().mixer.cue_linked);
    EXPECT_EQ(drops, 0);  // nothing was released by the engine itself
    ASSERT_EQ(out.count(BackTag::retired_writer), 2u);
    // Clearing the records destroys the two retired writers, and only then does drops reach 2.
    out.backs.clear();
    EXPECT_EQ(drops, 2);  // released where the records were dropped
}

// A key line brings a stretcher prepared at its key. An idle deck takes it at once and its old
// stretcher leaves through the sink; one the deck cannot use (a deck past the fourth, the key it
// already has, another rate) leaves whole. The engine frees none of them itself.
// A key saying its stretcher follows makes the deck wait for that key's: one prepared for an
// older key leaves whole through the sink and the wait goes on; an empty one (a failed
// preparation) ends it, and so does a key that says nothing follows.
TEST_F(CommandTest, a_key_waits_for_its_stretcher_until_its_own_or_its_failure_arrives) {
    deck::Deck& d = engine().decks[1];
    const deck::stretch::Stretcher* old = d.stretcher.get();
    auto key = [&](std::int32_t semis, bool follows) {
        command::Cmd cmd = deck_op_cmd(1, deck::DeckOp{deck::DeckOp::Key{semis}});
        std::get<command::Cmd::Deck>(cmd.command).stretcher_follows = follows;
        apply(std::move(cmd));
    };
    key(2, true);
    // Two keys in a row: the deck now waits for the stretcher of key 5, the later one.
    key(5, true);
    EXPECT_TRUE(d.awaiting_stretcher);
    // The box for key 2 leaves through the sink, so retired_stretcher is 1 and the deck keeps its
    // old stretcher.
    apply(command::Cmd{command::Cmd::Stretcher{1, 2, deck::make_stretcher(rate, 2)}});
    EXPECT_TRUE(d.awaiting_stretcher);
    EXPECT_EQ(d.stretcher.get(), old);
    EXPECT_EQ(out.count(BackTag::retired_stretcher), 1u);

    // An empty box is never sent to the sink, so the count stays at 1 while the wait ends.
    apply(command::Cmd{command::Cmd::Stretcher{1, 5, {}}});
    EXPECT_FALSE(d.awaiting_stretcher);
    EXPECT_EQ(d.stretcher.get(), old);
    EXPECT_EQ(out.count(BackTag::retired_stretcher), 1u);

    key(-1, true);
    EXPECT_TRUE(d.awaiting_stretcher);
    key(0, false);  // the suite's other tests expect no key shift
    EXPECT_FALSE(d.awaiting_stretcher);
}

TEST_F(CommandTest, a_prepared_stretcher_replaces_an_idle_decks_and_every_other_leaves_through_the_sink) {
    deck::Deck& d = engine().decks[2];
    const deck::stretch::Stretcher* old = d.stretcher.get();
    // Sends a key marked stretcher_follows, then the stretcher prepared for it. It returns the
    // prepared box's address so the box can be found among the retired records.
    auto send_key = [&](std::uint64_t deck, std::int32_t semis) {
        command::Cmd key = deck_op_cmd(deck, deck::DeckOp{deck::DeckOp::Key{semis}});
        std::optional<command::Cmd> prepared = command::prepared_stretcher(key, rate);
        EXPECT_TRUE(prepared);
        const deck::stretch::Stretcher* box = prepared ? std::get<command::Cmd::Stretcher>(prepared->command).box.get() : nullptr;
        std::get<command::Cmd::Deck>(key.command).stretcher_follows = true;
        apply(std::move(key));
        if (prepared) { apply(std::move(*prepared)); }
        return box;
    };
    // Addresses of the stretcher boxes in every record so far, in the order they were sent.
    auto retired = [&] {
        std::vector<const deck::stretch::Stretcher*> boxes;
        for (const Back& b : out.backs) {
            if (const auto* box = std::get_if<deck::StretcherBox>(&b.payload)) { boxes.push_back(box->get()); }
        }
        return boxes;
    };

    // Deck 2 is idle, so it takes the fresh stretcher at once and its old one becomes the first
    // record retired.
    const deck::stretch::Stretcher* fresh = send_key(2, 4);
    EXPECT_EQ(d.stretcher.get(), fresh);
    EXPECT_EQ(d.transpose_given, 4);
    EXPECT_EQ(retired(), std::vector<const deck::stretch::Stretcher*>{old});

    const deck::stretch::Stretcher* same_key = send_key(2, 4);
    const deck::stretch::Stretcher* past_fourth = send_key(5, 1);
    // Built for twice the rate and key 7, this stretcher cannot be used by the deck.
    apply(command::Cmd{command::Cmd::Stretcher{2, 7, deck::make_stretcher(2.0 * rate, 7)}});
    EXPECT_EQ(d.stretcher.get(), fresh);
    EXPECT_FALSE(d.spare);
    // Four retired boxes: the old one, the same-key one, the deck-5 one and the other-rate one,
    // each still owning its stretcher.
    ASSERT_EQ(retired().size(), 4u);
    EXPECT_EQ(retired()[1], same_key);
    EXPECT_EQ(retired()[2], past_fourth);
    EXPECT_EQ(out.count(BackTag::retired_stretcher), 4u);
    for (const Back& b : out.backs) { EXPECT_TRUE(b.owns_object()); }

    // Only a key command gets a prepared stretcher; play and mute get none.
    EXPECT_FALSE(command::prepared_stretcher(play_cmd(2, 0.0, 1.0, 0.0), rate));
    EXPECT_FALSE(command::prepared_stretcher(command::Cmd{command::Cmd::Mute{true}}, rate));
    send_key(2, 0);  // the suite's other tests expect no key shift
}

TEST_F(CommandTest, mute_and_mic_step) {
    apply(command::Cmd{command::Cmd::Mute{true}});
    EXPECT_TRUE(engine().muted);
    apply(command::Cmd{command::Cmd::Mute{false}});
    EXPECT_FALSE(engine().muted);
    // Without a voices reader the step goes nowhere (and nothing breaks).
    apply(command::Cmd{command::Cmd::MicStep{0.5}});
    EXPECT_FALSE(engine().voices);
}

TEST_F(CommandTest, deck_ops_apply_at_now_and_their_events_leave_with_the_deck_index) {
    apply(install_cmd(2, tone_record(50, 48000, rate)));
    // An immediate transport 0.1 s late starts from pos at once and reports launch.
    apply(play_cmd(2, 0.25, 1.0, 0.9), 1.0);
    const deck::Deck& d = engine().decks[2];
    EXPECT_TRUE(d.playing);
    EXPECT_EQ(d.anchor_pos, 0.25);
    EXPECT_EQ(d.anchor_time, 1.0);
    const auto launches = out.events_of<deck::DeckReport::Launch>(2);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_NEAR(launches[0].shortfall, 0.1, 1e-12);
    // drain_events moved the deck's events to the sink, leaving the engine's queue empty.
    EXPECT_TRUE(engine().events.empty());

    const deck::DeckOp gain{deck::DeckOp::Gain{0.5}};
    apply(deck_op_cmd(2, gain));
    // A gain op takes effect on the deck at once.
    EXPECT_EQ(d.gain, 0.5);
}

// ---- voices input ----------------------------------------------------------------------------

TEST(VoicesReader, attach_sets_a_twenty_millisecond_even_threshold_and_mic_step_reaches_it) {
    struct Case {
        double rate;
        std::uint64_t threshold;
    };
    // Each expected threshold is 0.04 times the rate, taken down to an even number at 22075 Hz,
    // where 0.04 times the rate is 883 and the test expects 882.
    for (const Case c : {Case{48000.0, 1920}, Case{44100.0, 1764}, Case{22075.0, 882}}) {
        auto e = make_engine(c.rate);
        // The ring of 16 only gives attach_voices a consumer; it is never read here.
        attach_voices(*e, rt::make_sample_ring(16).consumer);
        ASSERT_TRUE(e->voices);
        EXPECT_EQ(e->voices->threshold, c.threshold) << c.rate;
        EXPECT_EQ(e->voices->step, 1.0);
        Collector out;
        engine::command(*e, command::Cmd{command::Cmd::MicStep{1.001}}, out.sink(), 0.0);
        EXPECT_EQ(e->voices->step, 1.001);
    }
}

}  // namespace
