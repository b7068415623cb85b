#include "deck/transport.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "deck/jog.h"

namespace auralith::deck {

namespace {

using Transport = deck::DeckOp::Transport;

// A rate the transport takes: finite and not zero (zero or non-finite rates keep the old one).
bool usable_rate(double rate) noexcept { return std::isfinite(rate) && rate != 0.0; }

// Rates below zero are reverse; zero counts as forward.
bool reverse(double rate) noexcept { return rate < 0.0; }

// How late a start may be and still begin at its position rather than catch up.
constexpr double immediate_grace_s = 0.15;
// A rate change that lands this close to where the deck already is keeps the position.
constexpr double rate_change_window_s = 0.015;

void take_rate(Deck& deck, double rate, double now) noexcept {
    if (!usable_rate(rate)) { return; }
    if (rate != deck.rate) { deck.rate_since = now; }
    deck.rate = rate;
}

// Anchors a transport given at `at` whose lateness at `now` is `late`. A late playing start
// catches up with the time it missed, except an immediate one only a little late, which starts
// at its position now. Anything else anchors at its own time (a future one plays from then on).
void anchor(Deck& deck, double at, double pos, double rate, bool playing, bool immediate,
            double now) noexcept {
    const double late = now - at;
    const double moving = usable_rate(rate) ? rate : deck.rate;
    if (late > 0.0 && playing && !(late < immediate_grace_s && immediate)) {
        deck.anchor_pos = pos + late * moving;
        deck.anchor_time = now;
        return;
    }
    deck.anchor_pos = pos;
    deck.anchor_time = at;
    if (immediate && late > 0.0 && late < immediate_grace_s) { deck.anchor_time = now; }
}

void activate_loop(Deck& deck) noexcept {
    const PendingLoop loop = *deck.pending_loop;
    deck.pending_loop.reset();
    deck.looping = loop.active;
    deck.loop_start = loop.start;
    deck.loop_end = loop.end;
    deck.jump = true;
}

// A pending transport reaching its time, or superseded at `t` by a later command. It never
// ramps, releases the platter or raises launch: those belonged to the moment it was given.
void activate_transport(Deck& deck, double t) noexcept {
    const PendingTransport p = *deck.pending_transport;
    deck.pending_transport.reset();
    deck.lookahead_at.reset();
    deck.jump = true;
    const double late = t - p.at;
    if (late > 0.0 && p.playing && !(late < immediate_grace_s && p.immediate)) {
        deck.anchor_time = t;
        deck.anchor_pos = p.pos + late * (usable_rate(p.rate) ? p.rate : deck.rate);
    } else {
        deck.anchor_time = p.at;
        deck.anchor_pos = p.pos;
    }
    take_rate(deck, p.rate, t);
    deck.playing = p.playing;
}

// A command that does not wait applies whatever waits first, so order is kept.
void supersede(Deck& deck, double now) noexcept {
    if (deck.pending_loop) { activate_loop(deck); }
    if (deck.pending_transport) { activate_transport(deck, now); }
}

void apply_transport(Deck& deck, const Transport& t, double now, DeckEvents& events) noexcept {
    deck.ended = false;
    if (t.seamless && t.time > now) {
        deck.pending_transport = PendingTransport{t.time,      t.pos,      t.rate, t.playing,
                                                  t.immediate, t.seamless, t.ramp, t.releaseJog};
        return;
    }
    deck.jump = true;
    supersede(deck, now);

    const double late = now - t.time;
    const bool physics = deck.jog || deck.settling;

    // A new rate for a deck that keeps playing in the same direction, commanded at about where
    // it already is: change only the speed, so the host's rounding of the position never jumps.
    if (deck.playing && t.playing && t.rate != deck.rate && reverse(t.rate) == reverse(deck.rate) &&
        !physics) {
        const double current = deck.anchor_pos + (now - deck.anchor_time) * deck.rate * deck.trim;
        const double commanded = t.pos + late * t.rate;
        if (std::abs(current - commanded) < rate_change_window_s) {
            deck.anchor_pos = current;
            deck.anchor_time = now;
            take_rate(deck, t.rate, now);
            if (t.releaseJog) {
                deck.bend = 0.0;
                deck.omega = deck.rate * deck.trim;
                deck.held_pos = current;
            }
            return;
        }
    }

    // A ramped start or stop hands the deck to its platter, which spins up or brakes over the
    // brake time. Short brakes are not worth a ramp.
    deck.motor_ramp = false;
    if (t.ramp && deck.brake > 0.1 && !deck.jog && deck.record != nullptr) {
        if (deck.playing && !t.playing) {
            if (!deck.settling) {
                deck.held_pos = position(deck, now);
                deck.omega = deck.rate * deck.trim;
            }
            deck.anchor_pos = t.pos;
            deck.anchor_time = t.time;
            take_rate(deck, t.rate, now);
            deck.playing = false;
            deck.settling = true;
            deck.motor_ramp = true;
            deck.ramp_elapsed = 0.0;
            deck.ramp_omega = deck.omega;
            deck.bend = 0.0;
            return;
        }
        if (!deck.playing && t.playing) {
            anchor(deck, t.time, t.pos, t.rate, t.playing, t.immediate, now);
            if (t.immediate) { events.push({deck::DeckReport::Launch{late}}); }
            deck.held_pos = deck.anchor_pos;
            take_rate(deck, t.rate, now);
            deck.playing = true;
            deck.omega = 0.0;
            deck.settling = true;
            deck.motor_ramp = true;
            deck.bend = 0.0;
            deck.ramp_elapsed = 0.0;
            deck.ramp_omega = 0.0;
            return;
        }
    }

    anchor(deck, t.time, t.pos, t.rate, t.playing, t.immediate, now);
    if (t.immediate) { events.push({deck::DeckReport::Launch{late}}); }
    take_rate(deck, t.rate, now);
    deck.playing = t.playing;
    if (t.releaseJog) {
        deck.jog = false;
        deck.settling = false;
        deck.bend = 0.0;
        deck.omega = t.playing ? deck.rate * deck.trim : 0.0;
        deck.held_pos = deck.anchor_pos;
    }
}

void apply_loop(Deck& deck, const deck::DeckOp::Loop& l, double now) noexcept {
    deck.jump = true;
    supersede(deck, now);
    if (l.time && *l.time > now) {
        deck.pending_loop = PendingLoop{*l.time, l.startSec, l.endSec, l.active};
        return;
    }
    // Bounds are taken as given: a loop whose start is not below its end never wraps.
    deck.looping = l.active;
    deck.loop_start = l.startSec;
    deck.loop_end = l.endSec;
}

}  // namespace

double position(const Deck& deck, double t) noexcept {
    if (deck.jog || deck.settling) { return deck.held_pos; }
    if (deck.playing) { return deck.anchor_pos + (t - deck.anchor_time) * deck.rate * deck.trim; }
    return deck.anchor_pos;
}

double wrapped(const Deck& deck, double p) noexcept {
    if (!deck.looping || !(deck.loop_start < deck.loop_end)) { return p; }
    const double length = deck.loop_end - deck.loop_start;
    // A place a rounding away from a whole number of loops past the start is the start, never
    // the end: the loop holds [start, end) and its end is the first frame after it.
    if (p >= deck.loop_end - slack_s) {
        const double ahead = std::fmod(p - deck.loop_start, length);
        return ahead >= length - slack_s ? deck.loop_start : deck.loop_start + ahead;
    }
    if (p < deck.loop_start - slack_s && deck.rate < 0.0) {
        const double back = std::fmod(deck.loop_start - p, length);
        if (back < slack_s || back >= length - slack_s) { return deck.loop_start; }
        return deck.loop_end - back;
    }
    return p;
}

void apply_op(Deck& deck, const deck::DeckOp& op, double now, DeckEvents& events) noexcept {
    using Op = deck::DeckOp;
    std::visit(
        [&](const auto& o) noexcept {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Op::Transport>) {
                apply_transport(deck, o, now, events);
            } else if constexpr (std::is_same_v<T, Op::Loop>) {
                apply_loop(deck, o, now);
            } else if constexpr (std::is_same_v<T, Op::Gain>) {
                deck.gain = o.value;
            } else if constexpr (std::is_same_v<T, Op::Slip>) {
                deck.slip = o.value;
            } else if constexpr (std::is_same_v<T, Op::Jog>) {
                jog_command(deck, o, now);
            } else if constexpr (std::is_same_v<T, Op::JogFeel>) {
                jogfeel_command(deck, o);
            } else if constexpr (std::is_same_v<T, Op::Mt>) {
                deck.mt = o.on;
                if (o.studio) { deck.studio_allowed = *o.studio; }
            } else if constexpr (std::is_same_v<T, Op::Key>) {
                deck.semis = o.semis;
                deck.key_ratio = std::exp2(static_cast<double>(o.semis) / 12.0);
            } else if constexpr (std::is_same_v<T, Op::Trim>) {
                // Past 16x (or under 1/16) a deck only wedges: the slew takes for ever to come back.
                deck.trim_target = std::clamp(o.value, 1.0 / 16.0, 16.0);
            } else if constexpr (std::is_same_v<T, Op::JogMode>) {
                deck.cdj = o.cdj;
            }
        },
        op.op);
}

void on_install(Deck& deck) noexcept {
    deck.anchor_pos = 0.0;
    deck.playing = false;
    deck.ended = false;
    deck.pending_loop.reset();
    deck.pending_transport.reset();
    deck.lookahead_at.reset();
}

void on_unload(Deck& deck) noexcept {
    deck.pending_loop.reset();
    deck.pending_transport.reset();
    deck.lookahead_at.reset();
}

void activate_pending(Deck& deck, double t0) noexcept {
    if (deck.pending_loop && t0 >= deck.pending_loop->at) { activate_loop(deck); }
    if (deck.pending_transport && t0 >= deck.pending_transport->at) { activate_transport(deck, t0); }
}

void slew_trim(Deck& deck, double t0, double engine_rate) noexcept {
    // A target that is not a number would poison the anchor for good; it is never approached.
    if (deck.trim == deck.trim_target || !std::isfinite(deck.trim_target)) { return; }
    deck.anchor_pos = position(deck, t0);
    deck.anchor_time = t0;
    const double d = deck.trim_target - deck.trim;
    // Half the distance per 0.35 s or so, never slower than 0.00025 per second, reckoned per
    // 128-frame quantum whatever the device buffer.
    const double step =
        std::max(2.0 * std::abs(d), 0.00025) * static_cast<double>(quantum_frames) / engine_rate;
    if (std::abs(d) <= step) {
        deck.trim = deck.trim_target;
    } else {
        deck.trim += d > 0.0 ? step : -step;
    }
}

}  // namespace auralith::deck
