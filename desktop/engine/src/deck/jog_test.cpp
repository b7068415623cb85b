/*
 * Tests the platter physics directly on a Deck with a silent 10 s record, without the renderer.
 * run_physics stands in for rendering: it renews the PlatterStep every 128 samples and calls
 * platter_sample. The tests themselves call jog_command, jogfeel_command, platter_modes and
 * bend_report in quantum order. The cases check the motor-ramp and touch-stop curves sample by
 * sample against their closed forms, the handover between transport and platter, frame stepping
 * onto the 1/150 s grid, the record-end walls, the feel ranges and recovery from non-finite
 * fields.
 */
#include "deck/jog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "deck/test_ops.h"
#include "deck/test_records.h"
#include "testsupport/alloc_guard.h"

namespace auralith::deck {
namespace {

constexpr double rate = 48000.0;

using testing::jog_op;

// A 10 s record of silence: the physics only needs its length.
Record ten_seconds() { return testing::silent_record(480000, rate); }

// Counts the events whose variant index equals kind; the constants below are used as the indices
// of Anchored and Bend.
int count(const DeckEvents& events, std::size_t kind) {
    int c = 0;
    for (const auto& e : events.span()) { c += e.event.index() == kind ? 1 : 0; }
    return c;
}

constexpr std::size_t anchored_kind = 1;
constexpr std::size_t bend_kind = 5;

// Runs `samples` samples of physics with the block constants renewed every 128.
void run_physics(Deck& deck, const Record& record, std::size_t samples) {
    PlatterStep step = platter_step_for(deck, &record, rate);
    for (std::size_t i = 0; i < samples; ++i) {
        // Renewing every 128 samples matches the block length, so changes to mass, brake and play
        // state take effect only at block boundaries.
        if (i % 128 == 0) { step = platter_step_for(deck, &record, rate); }
        platter_sample(deck, step);
    }
}

TEST(Jog, motor_ramps_follow_their_curves_over_the_brake_time) {
    const Record record = ten_seconds();
    struct Case { const char* name; bool starting; double brake, length; };
    const Case cases[] = {
        {"stop with a 0.5 s brake", false, 0.5, 0.5},
        {"start with a 0.5 s brake", true, 0.5, 0.5},
        {"a brake under 50 ms ramps over 50 ms", false, 0.02, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deck deck;
        deck.rate = 1.2;
        deck.brake = c.brake;
        deck.held_pos = 2.0;
        deck.settling = true;
        deck.motor_ramp = true;
        deck.playing = c.starting;
        deck.omega = c.starting ? 0.0 : 1.2;
        deck.ramp_omega = c.starting ? 0.0 : 1.2;
        const PlatterStep step = platter_step_for(deck, &record, rate);
        // Ramp length in samples: a 0.5 s brake gives 24000, and a 0.02 s brake is raised to the
        // 50 ms floor, 2400 samples.
        const auto frames = static_cast<std::size_t>(std::lround(c.length * rate));
        double distance = 0.0;
        testsupport::AllocGuard guard;
        // Ten samples past the end check that omega holds its final value and that the ramp has
        // ended.
        for (std::size_t i = 1; i <= frames + 10; ++i) {
            platter_sample(deck, step);
            // Sample i sits i steps into the curve, because platter_sample adds dt to ramp_elapsed
            // before it evaluates x.
            const double x = std::min(double(i) / rate / c.length, 1.0);
            const double want = c.starting ? (1.0 - (1.0 - x) * (1.0 - x)) * 1.2 : (1.0 - x * x) * 1.2;
            ASSERT_NEAR(deck.omega, want, 1e-9) << "sample " << i;
            // The expected travel sums each sample's speed times dt, matching platter_sample,
            // which updates omega before it moves held_pos.
            distance += want / rate;
        }
        EXPECT_FALSE(deck.motor_ramp);
        EXPECT_NEAR(deck.held_pos, 2.0 + distance, 1e-9);
    }
}

TEST(Jog, a_scratch_touch_with_a_still_hand_stops_the_platter_along_the_brake_curve) {
    const Record record = ten_seconds();
    struct Case { const char* name; bool cdj; double brake, stop_s; };
    const Case cases[] = {
        {"turntable with a 0.3 s brake", false, 0.3, 0.3},
        {"turntable brake below 20 ms", false, 0.005, 0.02},
        {"player: always 20 ms", true, 0.3, 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deck deck;
        deck.playing = true;
        deck.cdj = c.cdj;
        deck.brake = c.brake;
        // The deck plays at speed 1 with default mass, so the scratch touch with a still hand
        // starts a stop from omega 1.
        jog_command(deck, jog_op(true, 0.0, true), 0.0);
        ASSERT_TRUE(deck.touch_stop.active);
        // A 0.3 s turntable brake gives 14400 samples; a 0.005 s brake is raised to 20 ms (960
        // samples), and a player uses 20 ms whatever its brake.
        const auto frames = static_cast<std::size_t>(std::lround(c.stop_s * rate));
        const PlatterStep step = platter_step_for(deck, &record, rate);
        for (std::size_t i = 1; i < frames; ++i) {
            platter_sample(deck, step);
            const double x = double(i) / rate / c.stop_s;
            ASSERT_NEAR(deck.omega, 1.0 - x * x, 1e-6) << "sample " << i;
        }
        // This last sample reaches x = 1, where the curve lands on exactly 0 and the stop clears.
        platter_sample(deck, step);
        EXPECT_EQ(deck.omega, 0.0);
        EXPECT_FALSE(deck.touch_stop.active);
    }
    // A moving hand cancels the stop: the platter follows the hand.
    Deck deck;
    deck.playing = true;
    deck.anchor_pos = 5.0;
    jog_command(deck, jog_op(true, 0.0, true), 0.0);
    // A hand of -2 is past the 0.02 threshold, so the next sample drops the stop and drags omega
    // toward -2 with a 3.5 ms time constant at mass 1.
    jog_command(deck, jog_op(true, -2.0), 0.0);
    run_physics(deck, record, 1200);  // 25 ms: before the hand value grows old and fades
    EXPECT_FALSE(deck.touch_stop.active);
    // 25 ms is about seven time constants, leaving under 0.002 of the 2.0 gap.
    EXPECT_NEAR(deck.omega, -2.0, 0.01);
}

TEST(Jog, touch_and_release_hand_the_deck_back_to_its_transport) {
    const Record record = ten_seconds();
    Deck deck;
    deck.playing = true;
    deck.rate = 1.0;
    deck.anchor_pos = 1.0;
    deck.anchor_time = 0.0;
    DeckEvents events;

    // First touch at 0.5 s captures the transport position; a second touch keeps it.
    jog_command(deck, jog_op(true, 0.0), 0.5);
    EXPECT_TRUE(deck.jog);
    // Anchor 1.0 at time 0, moving at speed 1, gives 1.5 at 0.5 s.
    EXPECT_DOUBLE_EQ(deck.held_pos, 1.5);
    EXPECT_EQ(deck.omega, 1.0);
    // Moving held_pos by hand shows that the second touch keeps it instead of reading the
    // transport again.
    deck.held_pos = 1.6;
    jog_command(deck, jog_op(true), 0.7);
    EXPECT_DOUBLE_EQ(deck.held_pos, 1.6);
    EXPECT_TRUE(platter_modes(deck, &record, 0.7, events));

    // Bend mode with the hand still: the deck keeps its speed; every eighth block says bend,
    // the first one at once.
    for (int block = 0; block < 16; ++block) {
        run_physics(deck, record, 128);
        bend_report(deck, true, events);
    }
    // With the hand at 0 the bend stays 0, so k is 0; the 16 blocks report at blocks 0 and 8.
    EXPECT_EQ(count(events, bend_kind), 2);
    EXPECT_NEAR(std::get<deck::DeckReport::Bend>(events.span()[0].event).k, 0.0, 1e-9);
    events.clear();

    // Release with deadStop: back to the transport speed at once, then anchored at the next
    // quantum where the platter is.
    jog_command(deck, jog_op(false, {}, {}, true), 1.0);
    EXPECT_TRUE(deck.settling);
    EXPECT_FALSE(deck.jog);
    const double held = deck.held_pos;
    // deadStop already put omega at the transport speed, so the coast converges in this very call
    // and platter_modes returns false.
    EXPECT_FALSE(platter_modes(deck, &record, 1.0, events));
    ASSERT_EQ(count(events, anchored_kind), 1);
    const auto anchored = std::get<deck::DeckReport::Anchored>(events.span()[0].event);
    EXPECT_EQ(anchored.pos, held);
    EXPECT_EQ(anchored.ctxTime, 1.0);
    EXPECT_EQ(deck.anchor_pos, held);
    EXPECT_EQ(deck.anchor_time, 1.0);
    events.clear();

    // A bent platter released without deadStop coasts back to speed first.
    jog_command(deck, jog_op(true, 5.0), 1.0);
    run_physics(deck, record, 4800);
    // Hand 5 x 0.08 aims at a 40 % bend; the hand fades once it is older than 50 ms.
    EXPECT_GT(deck.omega, 1.15);
    EXPECT_LT(deck.omega, 1.4);
    jog_command(deck, jog_op(false), 1.1);
    // Released without deadStop, omega is still well above 1, so the coast goes on and nothing is
    // anchored yet.
    EXPECT_TRUE(platter_modes(deck, &record, 1.1, events));
    EXPECT_EQ(count(events, anchored_kind), 0);
    for (int block = 0; block < 200 && deck.settling; ++block) {
        run_physics(deck, record, 128);
        platter_modes(deck, &record, 1.1 + block * 128 / rate, events);
    }
    EXPECT_FALSE(deck.settling);
    EXPECT_EQ(count(events, anchored_kind), 1);
    // Convergence sets omega to exactly the target, so the test can compare with equality.
    EXPECT_EQ(deck.omega, 1.0);
}

TEST(Jog, frame_step_on_a_paused_player_lands_on_the_150th_grid) {
    const Record record = ten_seconds();
    Deck deck;
    // jog_command snaps using the deck's own record, so the deck needs one as well as the record
    // passed to the physics.
    deck.record = std::make_unique<Record>(ten_seconds());
    deck.cdj = true;
    deck.anchor_pos = 3.0;
    DeckEvents events;
    // Paused, the touch captures the anchor 3.0; a paused player touched without scratch enters
    // frame step at the first platter_modes.
    jog_command(deck, jog_op(true, 0.7), 0.0);
    EXPECT_TRUE(platter_modes(deck, &record, 0.0, events));
    EXPECT_TRUE(deck.cue_jog);
    EXPECT_EQ(deck.grid_origin, 3.0);
    // Frame step runs platter mode, so omega follows hand 0.7 for 50 ms and held_pos moves by
    // about 0.03.
    run_physics(deck, record, 2400);
    EXPECT_GT(deck.held_pos, 3.0);
    jog_command(deck, jog_op(false), 0.05);
    // The release snapped held_pos to whole 1/150 s steps from 3.0, so the step count is an
    // integer.
    const double steps = (deck.held_pos - 3.0) * 150.0;
    EXPECT_NEAR(steps, std::round(steps), 1e-9) << "held_pos " << deck.held_pos;
    EXPECT_EQ(deck.omega, 0.0);
    EXPECT_FALSE(platter_modes(deck, &record, 0.06, events)) << "a stopped deck settles at once";
    EXPECT_FALSE(deck.cue_jog);
    EXPECT_EQ(deck.anchor_pos, deck.held_pos);
}

TEST(Jog, platter_stops_at_the_record_ends_unless_looping) {
    const Record record = ten_seconds();
    struct Case { const char* name; double hand, start; bool looping; double want; };
    // Hands of plus or minus 8 start 10 ms from an end and reach it within the 100 ms run. A want
    // of -1 marks the looping case, which is only checked for passing the end.
    const Case cases[] = {
        {"dragged past the end", 8.0, 9.99, false, 10.0},
        {"dragged before the start", -8.0, 0.01, false, 0.0},
        {"a loop leaves the position free", 8.0, 9.99, true, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deck deck;
        deck.held_pos = c.start;
        deck.anchor_pos = c.start;
        deck.looping = c.looping;
        // Not playing, the scratch touch sets omega to 0, so no touch stop starts and the platter
        // follows the hand.
        jog_command(deck, jog_op(true, c.hand, true), 0.0);
        deck.held_pos = c.start;
        run_physics(deck, record, 4800);
        if (c.want >= 0.0) {
            // The wall holds the position at exactly 10 s (480000 frames at 48 kHz) or 0 and
            // zeroes the motion into it.
            EXPECT_EQ(deck.held_pos, c.want);
            EXPECT_EQ(deck.omega, 0.0);
        } else {
            EXPECT_GT(deck.held_pos, 10.0);
        }
    }
}

TEST(Jog, jogfeel_takes_only_values_inside_their_ranges) {
    struct Case { const char* name; deck::DeckOp::JogFeel op; double mass, touch, brake; };
    // The defaults are mass 1, touch 1 and brake 0.02; a value outside its range leaves the
    // default in place.
    const Case cases[] = {
        {"all inside", {2.0, 3.0, 0.5}, 2.0, 3.0, 0.5},
        {"mass 0.05 and 20 are outside", {0.05, {}, {}}, 1.0, 1.0, 0.02},
        {"mass 20", {20.0, {}, {}}, 1.0, 1.0, 0.02},
        {"touch 0 and brake 60 are outside", {{}, 0.0, 60.0}, 1.0, 1.0, 0.02},
        {"brake 0 and -0 are taken", {{}, {}, -0.0}, 1.0, 1.0, 0.0},
        {"not a number changes nothing", {NAN, NAN, NAN}, 1.0, 1.0, 0.02},
        {"negative brake", {{}, {}, -0.1}, 1.0, 1.0, 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Deck deck;
        jogfeel_command(deck, c.op);
        EXPECT_EQ(deck.mass, c.mass);
        EXPECT_EQ(deck.touch, c.touch);
        // -0 passes the >= 0 test and compares equal to 0.0, so the brake is taken and this check
        // holds.
        EXPECT_EQ(deck.brake, c.brake);
    }
}

TEST(Jog, non_finite_physics_values_are_reset) {
    const Record record = ten_seconds();
    Deck deck;
    deck.playing = true;
    deck.anchor_pos = 4.0;
    // The scratch touch on a playing deck starts a touch stop, so the repaired values feed the
    // stop curve.
    jog_command(deck, jog_op(true, {}, true), 0.0);
    deck.hand = NAN;
    deck.omega = INFINITY;
    deck.rate = 0.0;
    deck.trim = -1.0;
    // One sample repairs every corrupt field: rate and trim go back to 1, the hand to 0, and the
    // infinite omega is replaced before the stop curve recomputes it.
    run_physics(deck, record, 1);
    EXPECT_EQ(deck.rate, 1.0);
    EXPECT_EQ(deck.trim, 1.0);
    EXPECT_EQ(deck.hand, 0.0);
    EXPECT_TRUE(std::isfinite(deck.omega));
    // A NaN position is still NaN after integration, so it falls back to anchor_pos, 4.0.
    deck.held_pos = NAN;
    run_physics(deck, record, 1);
    EXPECT_EQ(deck.held_pos, 4.0);
}

}  // namespace
}  // namespace auralith::deck
