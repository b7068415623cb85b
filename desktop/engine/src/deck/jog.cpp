/*
 * Drives a deck's platter. Control commands set touch, scratch, hand and feel. At each quantum,
 * platter_modes picks frame-step mode and decides whether a coast has settled. platter_step_for
 * turns mass, brake and play state into per-sample filter coefficients, and platter_sample
 * integrates omega into held_pos once per frame. bend_report then throttles the bend events. All
 * state lives in Deck: jog and settling choose the physics branch, cue_jog and grid_origin hold
 * the frame step, and touch_stop and the ramp fields hold the braking curves.
 */
#include "deck/jog.h"

#include <algorithm>
#include <cmath>

namespace auralith::deck {

namespace {

// The 1/150 s frame grid of a player's jog wheel.
constexpr double grid_per_second = 150.0;

// Hand values above this are no hand a performer can make; clamping keeps the platter sane.
constexpr double hand_limit = 64.0;

// Record seconds per engine second, negative when the rate is negative; every target speed below
// scales from it.
double transport_velocity(const Deck& deck) noexcept { return deck.rate * deck.trim; }

}  // namespace

double grid_snapped(const Deck& deck, double duration) noexcept {
    const double held = deck.held_pos;
    if (held <= 0.0) { return 0.0; }
    if (held >= duration) { return duration; }
    // Rounds to the nearest whole 1/150 s step from grid_origin. Origin 3.0 and held 3.0325 give
    // floor(4.875 + 0.5) = 5 steps, so 3.0 + 5/150 = 3.0333.
    const double steps = std::floor((held - deck.grid_origin) * grid_per_second + 0.5);
    return std::clamp(deck.grid_origin + steps / grid_per_second, 0.0, duration);
}

void jog_command(Deck& deck, const deck::DeckOp::Jog& op, double now) noexcept {
    const double v = transport_velocity(deck);
    if (op.active) {
        deck.ended = false;
        if (!deck.jog) {
            deck.motor_ramp = false;
            if (!deck.settling) {
                // A fresh touch takes the position the transport has reached by `now`. A touch
                // during a coast keeps held_pos, so the platter is caught where it drifted instead
                // of jumping back to the transport.
                deck.held_pos = deck.playing ? deck.anchor_pos + (now - deck.anchor_time) * v
                                             : deck.anchor_pos;
            }
            deck.omega = deck.playing ? v : 0.0;
            deck.settling = false;
            // A scratch touch with a still hand stops the platter like a palm on vinyl.
            if (op.scratch.value_or(false) && std::isfinite(deck.omega) && deck.omega != 0.0) {
                // The stop starts from the current omega. A player always stops in 20 ms; a
                // turntable stops over its brake time, but never under 20 ms, so a brake of 0.005
                // still gives 0.02.
                deck.touch_stop = TouchStop{true, deck.omega, 0.0,
                                            deck.cdj ? 0.02 : std::max(deck.brake, 0.02)};
            }
        }
    } else {
        if (deck.jog) {
            deck.settling = true;
            // In frame step the deck is paused, so omega becomes 0 and the snapped position below
            // stays put.
            if (op.deadStop || deck.cue_jog) {
                deck.hand = 0.0;
                deck.bend = 0.0;
                deck.omega = deck.playing ? v : 0.0;
            }
            if (deck.cue_jog) { deck.held_pos = grid_snapped(deck, duration(deck.record.get())); }
        }
        // Any release op ends a touch stop, even one without a prior touch.
        deck.touch_stop.active = false;
    }
    deck.jog = op.active;
    if (op.scratch) { deck.scratch = *op.scratch; }
    // A new hand value resets hand_age, which keeps platter_sample from fading it for the next 50
    // ms. Non-finite hands are dropped and extreme ones are clamped to plus or minus 64.
    if (op.hand && std::isfinite(*op.hand)) {
        deck.hand = std::clamp(*op.hand, -hand_limit, hand_limit);
        deck.hand_age = 0.0;
    }
}

void jogfeel_command(Deck& deck, const deck::DeckOp::JogFeel& op) noexcept {
    // NaN fails every comparison, so each range test also rejects it. An infinite mass fails the <
    // 20 bound without an isfinite check.
    if (op.mass && *op.mass > 0.05 && *op.mass < 20.0) { deck.mass = *op.mass; }
    if (op.touch && std::isfinite(*op.touch) && *op.touch > 0.0 && *op.touch < 20.0) {
        deck.touch = *op.touch;
    }
    // -0 compares equal to 0 and is taken.
    if (op.brake && std::isfinite(*op.brake) && *op.brake >= 0.0 && *op.brake < 60.0) {
        deck.brake = *op.brake;
    }
}

bool platter_modes(Deck& deck, const Record* record, double t0, DeckEvents& events) noexcept {
    if (deck.jog) {
        // Only a paused player with a non-scratch touch steps by frames; a turntable or a playing
        // deck never does.
        const bool frame_step = !deck.scratch && !deck.playing && deck.cdj;
        // grid_origin is taken only on entering frame step, so the grid stays fixed for the whole
        // touch.
        if (frame_step && !deck.cue_jog) { deck.grid_origin = deck.held_pos; }
        deck.cue_jog = frame_step;
    } else if (!deck.settling) {
        deck.cue_jog = false;
    }
    if (deck.settling && !deck.jog && record != nullptr && record->frames > 0) {
        const double target = deck.playing ? deck.trim * deck.rate : 0.0;
        const double end = duration(record);
        // A playing deck that has hit the record's end in its direction of travel can never reach
        // speed, so it anchors where it stands. A looping deck keeps coasting instead.
        const bool at_end = deck.playing && !deck.looping &&
                            (deck.rate > 0.0 ? deck.held_pos >= end : deck.held_pos <= 0.0);
        // Within 0.001 of the target the coast is over: omega is set exactly, the transport is
        // re-anchored at held_pos and t0, and Anchored is reported.
        if (std::fabs(deck.omega - target) < 0.001 || at_end) {
            deck.anchor_pos = deck.held_pos;
            deck.anchor_time = t0;
            deck.omega = target;
            deck.settling = false;
            deck.cue_jog = false;
            events.push({deck::DeckReport::Anchored{deck.held_pos, t0}});
        }
    }
    // This is read after the settle check, so the block in which the coast converges already
    // returns false.
    return deck.jog || deck.settling;
}

PlatterStep platter_step_for(const Deck& deck, const Record* record, double engine_rate) noexcept {
    PlatterStep s;
    s.dt = 1.0 / engine_rate;
    // Each follow value is the share of the remaining gap closed per sample, and each decay is the
    // factor kept. At 48 kHz and mass 1, bend_follow = 1 - exp(-1/960), about 0.00104.
    s.hand_bend = std::exp(-s.dt / 0.1);
    s.hand_drag = std::exp(-s.dt / 0.06);
    s.bend_follow = 1.0 - std::exp(-s.dt / (0.02 * deck.mass));
    s.drag_follow = 1.0 - std::exp(-s.dt / (0.0035 * deck.mass));
    s.bend_decay = std::exp(-s.dt / (0.12 * deck.mass));
    const double brake = deck.cdj ? 0.02 : deck.brake;
    // A playing deck coasts back no faster than settle_time_factor x mass, and a brake above 0.1 s
    // can slow it further to brake / 3. A stopped deck uses brake / 3 alone, so a player's 0.02
    // gives 6.7 ms.
    const double tau = deck.playing
                           ? std::max(brake > 0.1 ? brake / 3.0 : 0.0, Deck::settle_time_factor * deck.mass)
                           : brake / 3.0;
    // A zero time constant (brake 0 on a stopped deck) settles at once.
    s.settle_follow = tau > 0.0 ? 1.0 - std::exp(-s.dt / tau) : 1.0;
    s.duration = duration(record);
    return s;
}

void platter_sample(Deck& deck, const PlatterStep& step) noexcept {
    // Repairing these first keeps one corrupt field from spreading NaN into omega and held_pos,
    // and keeps v finite and nonzero.
    if (!std::isfinite(deck.trim) || !(deck.trim > 0.0)) { deck.trim = 1.0; }
    if (!std::isfinite(deck.rate) || deck.rate == 0.0) { deck.rate = 1.0; }
    if (!std::isfinite(deck.hand)) { deck.hand = 0.0; }
    if (!std::isfinite(deck.bend)) { deck.bend = 0.0; }
    const double v = transport_velocity(deck);
    if (!std::isfinite(deck.omega)) { deck.omega = deck.playing ? v : 0.0; }
    deck.hand_age += step.dt;

    if (deck.jog && !deck.scratch && !deck.cue_jog) {
        // Bend mode: the hand nudges the speed by at most 60 %.
        const double target = std::clamp(deck.hand * 0.08 * deck.touch, -0.6, 0.6);
        deck.bend += step.bend_follow * (target - deck.bend);
        // The bend is mirrored for a reversed transport, so a positive hand always raises omega: v
        // = -1 with bend 0.24 gives -0.76.
        const double b = v >= 0.0 ? deck.bend : -deck.bend;
        deck.omega = deck.playing ? (1.0 + b) * v : 0.0;
        // Once a hand value is older than 50 ms it fades, so a hand that stops sending lets the
        // bend die away.
        if (deck.hand_age > 0.05) { deck.hand *= step.hand_bend; }
    } else if (deck.jog) {
        // Platter mode: the record follows the hand, or the touch stop brakes it.
        TouchStop& stop = deck.touch_stop;
        // A hand moving at 0.02 or more cancels the stop for good. Otherwise omega = (1 - x²) x
        // start velocity, where x is the elapsed share, and it reaches exactly 0 at x = 1.
        if (std::fabs(deck.hand) >= 0.02 || !stop.active) {
            stop.active = false;
            deck.omega += step.drag_follow * (deck.hand - deck.omega);
        } else {
            const double x = std::min((stop.elapsed + step.dt) / stop.duration, 1.0);
            deck.omega = (1.0 - x * x) * stop.start_velocity;
            if (x < 1.0) {
                stop.elapsed += step.dt;
            } else {
                deck.omega = 0.0;
                stop.active = false;
            }
        }
        if (deck.hand_age > 0.05) { deck.hand *= step.hand_drag; }
    } else if (deck.settling && !deck.motor_ramp) {
        const double target = deck.playing ? v : 0.0;
        deck.omega += step.settle_follow * (target - deck.omega);
        deck.bend *= step.bend_decay;
    } else if (deck.settling) {
        // A motor ramp: never quicker than 50 ms, as a real motor cannot be.
        const double length = deck.brake <= 0.05 ? 0.05 : deck.brake;
        deck.ramp_elapsed += step.dt;
        const double x = std::min(deck.ramp_elapsed / length, 1.0);
        // A starting ramp eases out as 1 - (1 - x)², while a stopping one eases in as 1 - x² from
        // ramp_omega. At x = 1 omega is set exactly and the ramp ends.
        if (deck.playing) {
            deck.omega = (1.0 - (1.0 - x) * (1.0 - x)) * v;
        } else {
            deck.omega = (1.0 - x * x) * deck.ramp_omega;
        }
        if (x >= 1.0) {
            deck.omega = deck.playing ? v : 0.0;
            deck.motor_ramp = false;
        }
        deck.bend = 0.0;
    }

    deck.held_pos += deck.omega * step.dt;
    // A non-finite position falls back to the anchor, or to 0, and the motion restarts from the
    // transport speed.
    if (!std::isfinite(deck.held_pos)) {
        deck.held_pos = std::isfinite(deck.anchor_pos) ? deck.anchor_pos : 0.0;
        deck.omega = deck.playing ? v : 0.0;
        deck.bend = 0.0;
        deck.hand = 0.0;
    }
    // Outside a loop, held_pos is held in [0, duration] and motion into the wall is zeroed, so
    // dragging past an end builds up no speed.
    if (!deck.looping) {
        if (deck.held_pos < 0.0) {
            deck.held_pos = 0.0;
            if (deck.omega < 0.0) { deck.omega = 0.0; }
        } else if (deck.held_pos > step.duration) {
            deck.held_pos = step.duration;
            if (deck.omega > 0.0) { deck.omega = 0.0; }
        }
    }
}

void bend_report(Deck& deck, bool physics, DeckEvents& events) noexcept {
    // Between qualifying blocks the counter rests at 7. The first qualifying block raises it to 8
    // and reports at once, and after that every eighth block reports, so 16 blocks report at
    // blocks 0 and 8.
    if (!(physics && !deck.scratch && deck.playing)) {
        deck.bend_counter = 7;
        return;
    }
    if (++deck.bend_counter < 8) { return; }
    deck.bend_counter = 0;
    const double v = transport_velocity(deck);
    // k is the fractional offset from the transport: omega 1.24 at v 1 gives 0.24. A non-positive
    // v reports 0.
    events.push({deck::DeckReport::Bend{v > 0.0 ? deck.omega / v - 1.0 : 0.0}});
}

}  // namespace auralith::deck
