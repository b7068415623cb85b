/*
 * Exercises the deck transport through its public calls: commands go in through apply_op, quantum
 * starts through activate_pending and slew_trim, and the results are read back from the Deck's
 * fields, position and wrapped. Each test builds a Deck directly and sets the fields it needs
 * rather than driving it with earlier commands. Table tests run one fresh deck per row under
 * SCOPED_TRACE, so a failure names its row. DeckEvents collects the reports raised, and launch_of
 * picks the launch shortfall out of them.
 */
#include "deck/transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace auralith::deck {
namespace {

using Transport = deck::DeckOp::Transport;
using Launch = deck::DeckReport::Launch;

// A deck with a 60 s record, playing forward at rate 1 from position 0 at engine time 0.
Deck playing_deck() {
    Deck deck;
    // 60 * 48000 frames at 48000 per second gives the 60 s record; tests that need no record call
    // reset on it.
    deck.record = std::make_unique<Record>(Record::empty(1, 60 * 48000, 48000.0));
    deck.playing = true;
    return deck;
}

// Returns the shortfall of the first Launch report only; reports of other kinds are skipped, and
// nullopt means no launch was raised.
std::optional<double> launch_of(const DeckEvents& events) {
    for (const deck::DeckReport& r : events.span()) {
        if (const auto* l = std::get_if<Launch>(&r.event)) { return l->shortfall; }
    }
    return std::nullopt;
}

// Wraps a Transport in a DeckOp, so that rows and tests can write the command as designated
// initializers.
void apply(Deck& deck, const Transport& t, double now, DeckEvents& events) {
    apply_op(deck, deck::DeckOp{t}, now, events);
}

// The fields after `now` are the state expected once the command is applied: anchor, rate, playing
// and the launch shortfall.
struct TransportCase {
    const char* name;
    double rate_before;  // the deck plays from (0 s, 0 s) at this rate
    Transport t;
    double now;
    double anchor_pos, anchor_time, rate;
    bool playing;
    std::optional<double> launch;  // shortfall of the launch event, when one is raised
};

// The deck is at position 2 s at now = 2 (rate 1) unless the row says otherwise.
const TransportCase transport_cases[] = {
    {"seamless in the past applies at once and catches up", 1.0,
     {.pos = 10, .rate = 1, .playing = true, .time = 1.5, .seamless = true}, 2.0, 10.5, 2.0, 1.0,
     true, std::nullopt},
    {"immediate 0.1 s late starts exactly at pos, now", 1.0,
     {.pos = 5, .rate = 1, .playing = true, .time = 1.9, .immediate = true}, 2.0, 5.0, 2.0, 1.0,
     true, 0.1},
    {"immediate 0.2 s late catches up", 1.0,
     {.pos = 5, .rate = 1, .playing = true, .time = 1.8, .immediate = true}, 2.0, 5.2, 2.0, 1.0,
     true, 0.2},
    {"not immediate 0.1 s late catches up", 1.0,
     {.pos = 5, .rate = 1, .playing = true, .time = 1.9}, 2.0, 5.1, 2.0, 1.0, true, std::nullopt},
    {"late catch-up moves at the new rate", 1.0,
     {.pos = 5, .rate = 2, .playing = true, .time = 1.5}, 2.0, 6.0, 2.0, 2.0, true, std::nullopt},
    {"immediate and early anchors in the future, launch negative", 1.0,
     {.pos = 5, .rate = 1, .playing = true, .time = 2.5, .immediate = true}, 2.0, 5.0, 2.5, 1.0,
     true, -0.5},
    {"future non-seamless anchors in the future", 1.0,
     {.pos = 5, .rate = 1, .playing = true, .time = 3.0}, 2.0, 5.0, 3.0, 1.0, true, std::nullopt},
    {"without a time a playing start catches up by the whole engine time", 1.0,
     {.pos = 1, .rate = 1, .playing = true, .time = 0.0}, 2.0, 3.0, 2.0, 1.0, true, std::nullopt},
    {"a late stop anchors at its own time and position", 1.0,
     {.pos = 7, .rate = 1, .playing = false, .time = 1.0}, 2.0, 7.0, 1.0, 1.0, false,
     std::nullopt},
    {"rate change within 15 ms keeps the position", 1.0,
     {.pos = 2.01, .rate = 1.05, .playing = true, .time = 2.0}, 2.0, 2.0, 2.0, 1.05, true,
     std::nullopt},
    {"rate change 20 ms away jumps to the commanded position", 1.0,
     {.pos = 2.02, .rate = 1.05, .playing = true, .time = 2.0}, 2.0, 2.02, 2.0, 1.05, true,
     std::nullopt},
    {"rate change lands where a late command says the deck is", 1.0,
     {.pos = 1.9, .rate = 1.05, .playing = true, .time = 1.9}, 2.0, 2.0, 2.0, 1.05, true,
     std::nullopt},
    {"reversing is never a plain rate change", 1.0,
     {.pos = 2.0, .rate = -1, .playing = true, .time = 2.0}, 2.0, 2.0, 2.0, -1.0, true,
     std::nullopt},
    {"zero rate keeps the deck's rate", 1.5,
     {.pos = 4, .rate = 0, .playing = true, .time = 2.0}, 2.0, 4.0, 2.0, 1.5, true, std::nullopt},
    {"a rate that is not a number keeps the deck's rate", 1.5,
     {.pos = 4, .rate = std::numeric_limits<double>::quiet_NaN(), .playing = true, .time = 1.0},
     2.0, 5.5, 2.0, 1.5, true, std::nullopt},
};

// The rows' figures follow from the deck being at 2 s at now = 2. For example, the NaN-rate row
// anchors pos 4 at time 1 and keeps rate 1.5, so catching up to now gives 4 + (2 - 1) * 1.5 = 5.5.
// In the rate-change rows the commanded position is 10 ms off (kept) or 20 ms off (taken). In the
// seamless row, pos 10 at 1.5 becomes 10 + 0.5 = 10.5 at now.
TEST(Transport, commands) {
    for (const TransportCase& c : transport_cases) {
        SCOPED_TRACE(c.name);
        Deck deck = playing_deck();
        deck.rate = c.rate_before;
        deck.anchor_pos = 0.0;
        // Places the deck at 2 s at now for any rate_before: at rate 1.5 with now 2, anchor_time
        // is 2 - 1.333 = 0.667, and 1.333 s at 1.5 gives 2.
        deck.anchor_time = c.now - 2.0 / c.rate_before;  // position 2 s at now
        DeckEvents events;
        apply(deck, c.t, c.now, events);
        EXPECT_NEAR(deck.anchor_pos, c.anchor_pos, 1e-12);
        EXPECT_NEAR(deck.anchor_time, c.anchor_time, 1e-12);
        EXPECT_EQ(deck.rate, c.rate);
        // A row that keeps the rate expects rate_since to stay at -10.0, the value a fresh Deck
        // holds; a changed rate stamps it with now.
        EXPECT_EQ(deck.rate_since, c.rate == c.rate_before ? -10.0 : c.now);
        EXPECT_EQ(deck.playing, c.playing);
        const std::optional<double> launch = launch_of(events);
        ASSERT_EQ(launch.has_value(), c.launch.has_value());
        if (launch) { EXPECT_NEAR(*launch, *c.launch, 1e-12); }
        // A future time that is not seamless anchors ahead instead of pending, so no row leaves a
        // pending transport, and each sets jump.
        EXPECT_FALSE(deck.pending_transport.has_value());
        EXPECT_TRUE(deck.jump);
    }
}

// A seamless stop at time 9 while now is 1 would pend, yet ended is cleared at once, not on
// activation.
TEST(Transport, any_transport_clears_ended) {
    Deck deck = playing_deck();
    deck.playing = false;
    deck.ended = true;
    DeckEvents events;
    apply(deck, {.pos = 1, .rate = 1, .playing = false, .time = 9, .seamless = true}, 1.0, events);
    EXPECT_FALSE(deck.ended);
}

TEST(Transport, seamless_future_waits_for_the_first_quantum_at_its_time) {
    Deck deck = playing_deck();
    DeckEvents events;
    apply(deck, {.pos = 10, .rate = 2, .playing = true, .time = 3.0, .seamless = true}, 1.0,
          events);
    ASSERT_TRUE(deck.pending_transport.has_value());
    // Cleared so that the checks below show whether activation sets it again.
    deck.jump = false;
    // The deck plays on as before meanwhile.
    activate_pending(deck, 2.999);
    EXPECT_TRUE(deck.pending_transport.has_value());
    EXPECT_EQ(position(deck, 2.5), 2.5);
    EXPECT_FALSE(deck.jump);

    // A quantum starting after the time: the deck is where it would be had it started on time.
    deck.lookahead_at = 3.0;
    activate_pending(deck, 3.01);
    EXPECT_FALSE(deck.pending_transport.has_value());
    EXPECT_FALSE(deck.lookahead_at.has_value());
    EXPECT_TRUE(deck.jump);
    EXPECT_DOUBLE_EQ(deck.anchor_time, 3.01);
    // Activation at 3.01 anchors at t0 with the position the command would have reached by then:
    // 10 + (3.01 - 3.0) * 2 = 10.02.
    EXPECT_NEAR(deck.anchor_pos, 10.02, 1e-12);
    EXPECT_EQ(deck.rate, 2.0);
    EXPECT_EQ(deck.rate_since, 3.01);
    EXPECT_TRUE(events.empty());  // activation never says launch
}

TEST(Transport, pending_transport_is_replaced_or_applied_first) {
    DeckEvents events;
    {
        SCOPED_TRACE("a second seamless transport replaces the first");
        Deck deck = playing_deck();
        apply(deck, {.pos = 10, .rate = 1, .playing = true, .time = 3, .seamless = true}, 1, events);
        apply(deck, {.pos = 20, .rate = 1, .playing = true, .time = 4, .seamless = true}, 1, events);
        ASSERT_TRUE(deck.pending_transport.has_value());
        // The pending command stores its position and its time as `at`; the second replaces both.
        EXPECT_EQ(deck.pending_transport->pos, 20.0);
        EXPECT_EQ(deck.pending_transport->at, 4.0);
    }
    {
        SCOPED_TRACE("a non-seamless transport applies the pending one first");
        Deck deck = playing_deck();
        apply(deck, {.pos = 10, .rate = 2, .playing = true, .time = 3, .seamless = true}, 1, events);
        // Rate 0 keeps the rate: the pending rate 2 was taken before this transport.
        apply(deck, {.pos = 5, .rate = 0, .playing = true, .time = 1}, 1, events);
        EXPECT_FALSE(deck.pending_transport.has_value());
        EXPECT_EQ(deck.rate, 2.0);
        EXPECT_EQ(deck.anchor_pos, 5.0);
        EXPECT_EQ(deck.anchor_time, 1.0);
    }
    {
        SCOPED_TRACE("a loop command applies the pending loop and transport first");
        Deck deck = playing_deck();
        apply(deck, {.pos = 10, .rate = 1, .playing = false, .time = 3, .seamless = true}, 1,
              events);
        apply_op(deck, deck::DeckOp{deck::DeckOp::Loop{true, 1.0, 2.0, 5.0}}, 1, events);
        // This loop has no time, so it applies at once, but only after the pending loop (1 to 2)
        // and the pending stop at 10 have been applied; the stop leaves the deck stopped at 10.
        apply_op(deck, deck::DeckOp{deck::DeckOp::Loop{true, 3.0, 4.0, std::nullopt}}, 1, events);
        EXPECT_FALSE(deck.pending_transport.has_value());
        EXPECT_FALSE(deck.pending_loop.has_value());
        EXPECT_FALSE(deck.playing);
        EXPECT_EQ(deck.anchor_pos, 10.0);
        EXPECT_EQ(deck.loop_start, 3.0);
        EXPECT_EQ(deck.loop_end, 4.0);
    }
}

TEST(Transport, ramped_stop_and_start_hand_the_deck_to_the_platter) {
    DeckEvents events;
    {
        SCOPED_TRACE("stop with a long brake ramps");
        Deck deck = playing_deck();
        deck.brake = 0.5;
        deck.trim = 1.1;
        // The deck plays from 0 at rate 1 with trim 1.1, so at now 2 it is at 2 * 1.1 = 2.2. The
        // ramp holds that place rather than the commanded 3, and spins down from rate * trim =
        // 1.1.
        apply(deck, {.pos = 3, .rate = 1, .playing = false, .time = 2, .ramp = true}, 2, events);
        EXPECT_FALSE(deck.playing);
        EXPECT_TRUE(deck.settling);
        EXPECT_TRUE(deck.motor_ramp);
        EXPECT_DOUBLE_EQ(deck.held_pos, 2.2);
        EXPECT_DOUBLE_EQ(deck.omega, 1.1);
        EXPECT_DOUBLE_EQ(deck.ramp_omega, 1.1);
        EXPECT_EQ(deck.ramp_elapsed, 0.0);
    }
    {
        SCOPED_TRACE("start with a long brake ramps from standstill and says launch");
        Deck deck = playing_deck();
        deck.playing = false;
        deck.brake = 0.5;
        // A start ramps up from omega 0 at the commanded pos 3, and the launch shortfall is now -
        // time = 2 - 1.95 = 0.05.
        apply(deck,
              {.pos = 3, .rate = 1, .playing = true, .time = 1.95, .immediate = true,
               .ramp = true},
              2, events);
        EXPECT_TRUE(deck.playing);
        EXPECT_TRUE(deck.settling);
        EXPECT_TRUE(deck.motor_ramp);
        EXPECT_EQ(deck.held_pos, 3.0);
        EXPECT_EQ(deck.omega, 0.0);
        EXPECT_NEAR(launch_of(events).value_or(0), 0.05, 1e-12);
    }
    {
        SCOPED_TRACE("a short brake stops at once");
        Deck deck = playing_deck();
        deck.brake = 0.1;
        // With the 0.1 brake the stop is anchored at the commanded position, as a stop without
        // ramp.
        apply(deck, {.pos = 3, .rate = 1, .playing = false, .time = 2, .ramp = true}, 2, events);
        EXPECT_FALSE(deck.settling);
        EXPECT_FALSE(deck.motor_ramp);
        EXPECT_EQ(deck.anchor_pos, 3.0);
    }
    {
        SCOPED_TRACE("without a record nothing ramps");
        Deck deck = playing_deck();
        deck.record.reset();
        deck.brake = 0.5;
        apply(deck, {.pos = 3, .rate = 1, .playing = false, .time = 2, .ramp = true}, 2, events);
        EXPECT_FALSE(deck.settling);
    }
}

// Releasing the jog takes the commanded pos 4 as held_pos and rate * trim = 1.5 * 1.2 = 1.8 as
// omega, zeroes bend and ends both jog and settling.
TEST(Transport, release_jog_ends_touch_and_settle_at_the_new_anchor) {
    Deck deck = playing_deck();
    deck.jog = true;
    deck.settling = true;
    deck.bend = 0.3;
    deck.trim = 1.2;
    DeckEvents events;
    apply(deck, {.pos = 4, .rate = 1.5, .playing = true, .time = 2, .releaseJog = true}, 2,
          events);
    EXPECT_FALSE(deck.jog);
    EXPECT_FALSE(deck.settling);
    EXPECT_EQ(deck.bend, 0.0);
    EXPECT_DOUBLE_EQ(deck.omega, 1.8);
    EXPECT_EQ(deck.held_pos, 4.0);
}

struct WrapCase {
    const char* name;
    bool looping;
    double start, end, rate, p, want;
};

const WrapCase wrap_cases[] = {
    {"inside the loop", true, 2, 4, 1, 3, 3},
    {"at the end wraps to the start", true, 2, 4, 1, 4, 2},
    {"past the end wraps by whole loops", true, 2, 4, 1, 9.5, 3.5},
    {"before the start forward is not wrapped", true, 2, 4, 1, 1, 1},
    {"before the start in reverse wraps to the end", true, 2, 4, -1, 1.5, 3.5},
    {"a whole loop before the start in reverse lands on the start", true, 2, 4, -1, 0, 2},
    {"reverse past the end still wraps forward", true, 2, 4, -1, 4.5, 2.5},
    {"end below start never wraps", true, 4, 2, 1, 9, 9},
    {"empty loop never wraps", true, 2, 2, 1, 9, 9},
    {"inactive loop never wraps", false, 2, 4, 1, 9, 9},
};

// Only looping, loop bounds and rate are set; the sign of rate decides whether positions before
// the start wrap.
TEST(Transport, wrapped_positions) {
    for (const WrapCase& c : wrap_cases) {
        SCOPED_TRACE(c.name);
        Deck deck;
        deck.looping = c.looping;
        deck.loop_start = c.start;
        deck.loop_end = c.end;
        deck.rate = c.rate;
        EXPECT_DOUBLE_EQ(wrapped(deck, c.p), c.want);
    }
}

TEST(Transport, position_follows_platter_transport_or_anchor) {
    Deck deck = playing_deck();
    deck.anchor_pos = 1.0;
    deck.anchor_time = 2.0;
    deck.rate = -0.5;
    deck.trim = 2.0;
    // Playing: anchor 1 + (4 - 2) * -0.5 * trim 2 = -1, so trim scales the rate in the anchor
    // formula.
    EXPECT_DOUBLE_EQ(position(deck, 4.0), -1.0);
    deck.playing = false;
    EXPECT_DOUBLE_EQ(position(deck, 4.0), 1.0);
    deck.settling = true;
    deck.held_pos = 7.0;
    // settling takes precedence over the anchor even with the deck stopped.
    EXPECT_DOUBLE_EQ(position(deck, 4.0), 7.0);
}

TEST(Loop, future_loop_waits_then_applies) {
    Deck deck = playing_deck();
    DeckEvents events;
    // The loop carries time 5 and now is 1, so it pends and looping stays off until activation.
    apply_op(deck, deck::DeckOp{deck::DeckOp::Loop{true, 1.0, 2.0, 5.0}}, 1.0, events);
    ASSERT_TRUE(deck.pending_loop.has_value());
    EXPECT_FALSE(deck.looping);
    deck.jump = false;
    activate_pending(deck, 4.9);
    EXPECT_FALSE(deck.looping);
    // A t0 exactly at the loop's time activates it; 4.9 did not.
    activate_pending(deck, 5.0);
    EXPECT_TRUE(deck.looping);
    EXPECT_EQ(deck.loop_start, 1.0);
    EXPECT_EQ(deck.loop_end, 2.0);
    EXPECT_TRUE(deck.jump);
    EXPECT_FALSE(deck.pending_loop.has_value());
}

TEST(Loop, pending_loop_activates_before_a_pending_transport_of_the_same_quantum) {
    Deck deck = playing_deck();
    DeckEvents events;
    apply_op(deck, deck::DeckOp{deck::DeckOp::Loop{true, 1.0, 2.0, 5.0}}, 1.0, events);
    apply(deck, {.pos = 1.5, .rate = -1, .playing = true, .time = 5, .seamless = true}, 1.0,
          events);
    // One activation at t0 5 brings in both the loop [1, 2) and the reverse transport at 1.5.
    activate_pending(deck, 5.0);
    EXPECT_TRUE(deck.looping);
    EXPECT_EQ(deck.rate, -1.0);
    // At 5.75 the deck is at 1.5 - 0.75 = 0.75, before the start while playing in reverse, so
    // wrapped moves it up one loop to 1.75.
    EXPECT_DOUBLE_EQ(wrapped(deck, position(deck, 5.75)), 1.75);
}

TEST(DeckOps, level_key_and_modes) {
    Deck deck;
    DeckEvents events;
    using Op = deck::DeckOp;
    apply_op(deck, Op{Op::Gain{0.25}}, 0, events);
    apply_op(deck, Op{Op::Slip{true}}, 0, events);
    apply_op(deck, Op{Op::Mt{true, false}}, 0, events);
    // -7 semitones gives a key ratio of 2^(-7/12), checked below.
    apply_op(deck, Op{Op::Key{-7}}, 0, events);
    apply_op(deck, Op{Op::Trim{1.1}}, 0, events);
    apply_op(deck, Op{Op::JogMode{true}}, 0, events);
    EXPECT_EQ(deck.gain, 0.25);
    EXPECT_TRUE(deck.slip);
    EXPECT_TRUE(deck.mt);
    EXPECT_FALSE(deck.studio_allowed);
    EXPECT_EQ(deck.semis, -7);
    EXPECT_DOUBLE_EQ(deck.key_ratio, std::pow(2.0, -7.0 / 12.0));
    EXPECT_EQ(deck.trim_target, 1.1);
    EXPECT_EQ(deck.trim, 1.0);  // the quanta slew it
    EXPECT_TRUE(deck.cdj);
    // The second Mt field is optional: nullopt leaves studio_allowed as the previous command set
    // it (false).
    apply_op(deck, Op{Op::Mt{false, std::nullopt}}, 0, events);
    EXPECT_FALSE(deck.studio_allowed);  // kept when the command does not say
    EXPECT_TRUE(events.empty());
}

TEST(TrimSlew, reaches_the_target_without_overshoot_and_without_moving_the_deck) {
    const double sr = 48000.0;
    // The slowest step per quantum: 0.00025 per second over one 128-frame quantum at 48000 Hz,
    // about 6.7e-7.
    const double min_step = 0.00025 * 128.0 / sr;
    for (const double target : {1.1, 0.9, 1.00001}) {
        SCOPED_TRACE(target);
        Deck deck = playing_deck();
        deck.trim_target = target;
        double t0 = 0.0;
        double last = deck.trim;
        int quanta = 0;
        // The 100000 cap ends the loop if the target is never met exactly.
        while (deck.trim != target && quanta < 100000) {
            const double before = position(deck, t0);
            slew_trim(deck, t0, sr);
            // slew_trim re-anchors before changing trim, so the position at t0 does not move.
            EXPECT_DOUBLE_EQ(position(deck, t0), before);
            const double step = std::abs(deck.trim - last);
            if (deck.trim != target) { EXPECT_GE(step, min_step * (1 - 1e-9)); }
            // The fraction of the distance covered stays at or below 1 for targets above and below
            // 1.0.
            EXPECT_LE((deck.trim - 1.0) / (target - 1.0), 1.0);  // never past the target
            last = deck.trim;
            t0 += 128.0 / sr;
            ++quanta;
        }
        EXPECT_EQ(deck.trim, target);
        // The 1.1 target's final approach, slowed to the minimum step, takes between 1 and 6 s.
        if (target == 1.1) {
            // Halfway in about 0.35 s: exponential approach, not a fixed speed.
            EXPECT_GT(quanta * 128.0 / sr, 1.0);
            EXPECT_LT(quanta * 128.0 / sr, 6.0);
        }
    }
}

TEST(TrimSlew, half_distance_in_about_a_third_of_a_second) {
    Deck deck = playing_deck();
    deck.trim_target = 1.1;
    const double sr = 48000.0;
    double t0 = 0.0;
    // Stops at the first quantum at or past the halfway trim 1.05; quanta are 128 / 48000 s, about
    // 2.7 ms each.
    while (deck.trim < 1.05) {
        slew_trim(deck, t0, sr);
        t0 += 128.0 / sr;
    }
    EXPECT_NEAR(t0, 0.35, 0.02);
}

TEST(TrimSlew, a_target_that_is_not_a_number_leaves_the_deck_alone) {
    Deck deck = playing_deck();
    deck.trim_target = std::numeric_limits<double>::quiet_NaN();
    // A NaN target changes neither trim nor the anchor.
    slew_trim(deck, 1.0, 48000.0);
    EXPECT_EQ(deck.trim, 1.0);
    EXPECT_EQ(deck.anchor_pos, 0.0);
}

TEST(Install, resets_the_transport_but_keeps_rate_trim_and_loop) {
    Deck deck = playing_deck();
    DeckEvents events;
    // Time 0 lies 5 s before now, so the start catches up and sets rate 1.2, which the install
    // must keep.
    apply(deck, {.pos = 10, .rate = 1.2, .playing = true, .time = 0}, 5, events);
    apply_op(deck, deck::DeckOp{deck::DeckOp::Loop{true, 1, 2, 9.0}}, 5, events);
    apply(deck, {.pos = 10, .rate = 1, .playing = true, .time = 9, .seamless = true}, 5, events);
    deck.ended = true;
    deck.trim = 1.05;
    // Both a pending loop (time 9) and a pending seamless transport (time 9) exist here, so the
    // checks below show that on_install drops both.
    on_install(deck);
    EXPECT_EQ(deck.anchor_pos, 0.0);
    EXPECT_FALSE(deck.playing);
    EXPECT_FALSE(deck.ended);
    EXPECT_FALSE(deck.pending_transport.has_value());
    EXPECT_FALSE(deck.pending_loop.has_value());
    EXPECT_EQ(deck.rate, 1.2);
    EXPECT_EQ(deck.trim, 1.05);

    apply(deck, {.pos = 3, .rate = 1, .playing = true, .time = 9, .seamless = true}, 5, events);
    // on_unload drops the new pending transport; the anchor stays at the installed 0.
    on_unload(deck);
    EXPECT_FALSE(deck.pending_transport.has_value());
    EXPECT_EQ(deck.anchor_pos, 0.0);
}

}  // namespace
}  // namespace auralith::deck
