#include "deck/studio.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "deck/transport.h"

namespace auralith::deck {

namespace {

constexpr double never = std::numeric_limits<double>::infinity();

void say_studio(Deck& deck, bool on, DeckEvents& events) noexcept {
    deck.studio = on;
    events.push({deck::DeckReport::Studio{on, deck.rate}});
}

void give_transposition(Deck& deck) noexcept {
    // A prepared stretcher is on its way: the current one keeps its transposition until then.
    if (deck.semis == deck.transpose_given || !deck.stretcher || deck.spare || deck.awaiting_stretcher) { return; }
    (void)deck.stretcher->set_transpose_semitones(static_cast<float>(deck.semis),
                                                  static_cast<float>(8000.0 / deck.stretch_rate));
    deck.transpose_given = deck.semis;
}

// Feeds silence so that what the stretcher still holds plays out. Once a whole seek window and
// a work plane of silence went in, it holds nothing else and further draining changes nothing.
void drain(Deck& deck, std::size_t n) noexcept {
    deck.fed = false;
    deck.fed_since = never;
    if (!deck.stretcher || deck.drain_left <= 0) { return; }
    const int m = static_cast<int>(std::min<std::size_t>(n, work_frames));
    const float* zeros[2] = {deck.work_zero.data(), deck.work_zero.data()};
    float* outs[2] = {deck.work_out[0].data(), deck.work_out[1].data()};
    (void)deck.stretcher->process(zeros, m, outs, m);
    deck.drain_left -= m;
}

// Puts the spare stretcher in place of the current one, which waits in `retired` for the
// engine to send it off. Only while the current one is idle (not driven, weight 0).
void swap_in_spare(Deck& deck) noexcept {
    if (!deck.spare || deck.retired) { return; }
    deck.retired = std::move(deck.stretcher);
    deck.stretcher = std::move(deck.spare);
    deck.transpose_given = deck.spare_semis;
    deck.drain_left = 0;  // fresh from its reset: it holds nothing to drain
    deck.fed = false;
    deck.fed_since = never;
}

}  // namespace

void studio_key(Deck& deck, bool stretcher_follows) noexcept { deck.awaiting_stretcher = stretcher_follows; }

std::array<StretcherBox, 2> studio_offer(Deck& deck, StretcherBox prepared, std::int32_t semis) noexcept {
    std::array<StretcherBox, 2> out;
    // Prepared for a key the deck no longer has (a newer key came since): it leaves whole, and
    // the deck keeps waiting for the newer key's.
    if (semis != deck.semis) {
        out[0] = std::move(prepared);
        return out;
    }
    deck.awaiting_stretcher = false;
    // None: its preparation failed, and the current stretcher takes the key itself.
    if (!prepared) { return out; }
    // Built for another rate (the seek window would not fit): not usable here.
    if (!deck.stretcher || prepared->input_latency() != deck.input_latency ||
        prepared->output_latency() != deck.output_latency) {
        out[0] = std::move(prepared);
        return out;
    }
    out[0] = std::move(deck.spare);
    if (semis == deck.transpose_given) {
        // The current stretcher already has this transposition (a spare for another one is
        // dropped: the studio needs no dip).
        out[1] = std::move(prepared);
        return out;
    }
    deck.spare = std::move(prepared);
    deck.spare_semis = semis;
    if (!deck.fed && deck.w == 0.0) {
        swap_in_spare(deck);
        out[1] = std::move(deck.retired);
    }
    return out;
}

double studio_reach(const Deck& deck) noexcept {
    if (deck.stretch_rate <= 0.0) { return 0.0; }
    return std::max(std::fabs(deck.rate), 0.5) * double(deck.latency_sum) / deck.stretch_rate * deck.trim;
}

void studio_stop(Deck& deck, std::size_t n, DeckEvents& events) noexcept {
    if (deck.studio) { say_studio(deck, false, events); }
    deck.w = 0.0;
    drain(deck, n);
    swap_in_spare(deck);
}

namespace {

// Whether the studio key lock should be heard (1) or not (0) in this block; says "studio" as it
// comes on or goes off.
double studio_target(Deck& deck, double t0, bool eligible, DeckEvents& events) noexcept {
    if (!eligible || std::fabs(deck.rate - 1.0) <= 1e-6 || deck.trim * deck.rate <= 0.5) {
        if (deck.studio) { say_studio(deck, false, events); }
        return 0.0;
    }
    if (deck.spare || deck.awaiting_stretcher) {
        return 0.0;  // the stretcher is being replaced: the key lock carries the sound meanwhile
    }
    if (deck.studio) {
        // Right after a replacement the new stretcher warms up before it is heard; otherwise it
        // has been driven since before the studio came on.
        return t0 - deck.fed_since >= studio_warm_s ? 1.0 : 0.0;
    }
    if (t0 - deck.rate_since <= studio_settle_s) {
        return 0.0;  // the tempo is still moving
    }
    if (t0 - deck.fed_since >= studio_warm_s) {
        say_studio(deck, true, events);
        give_transposition(deck);
        return 1.0;
    }
    return 0.0;
}

// Where the block's sound will be once it has gone through the stretcher's latency, in seconds
// of the record, with the input latency's movement added.
double studio_seek_position(Deck& deck, double t0, bool physics, double u, double block) noexcept {
    const double sr_s = deck.stretch_rate;
    const double out_latency = deck.output_latency;
    double position_s = 0.0;
    if (!physics) {
        const double ahead = t0 + out_latency / sr_s;
        const auto& pending = deck.pending_transport;
        if (pending && pending->playing && pending->at <= ahead) {
            position_s = pending->pos + (ahead - pending->at) * pending->rate * deck.trim;
            if (deck.lookahead_at != pending->at) {
                deck.lookahead_at = pending->at;
                deck.jump = true;  // a deliberate move, not a step
            }
        } else {
            position_s = position(deck, ahead);
        }
    } else {
        position_s = deck.held_pos + (out_latency - block) / sr_s * deck.omega;
    }
    return wrapped(deck, position_s) + (deck.input_latency / sr_s) * u;
}

// A seek that does not continue the last one is a glitch worth reporting.
void check_step(Deck& deck, double t0, double s, double u, double block, DeckEvents& events) noexcept {
    const double sr_s = deck.stretch_rate;
    if (deck.fed && !deck.looping && !deck.jump && deck.w > 0.0) {
        const double expected = deck.step_pos + (block / sr_s) * (u + deck.step_velocity) / 2.0;
        const double d = s - ((u - deck.step_velocity) * (deck.output_latency - block + deck.input_latency) / sr_s +
                              expected);
        if (std::fabs(d) > studio_step_s && t0 - deck.last_step_report > 0.25) {
            deck.last_step_report = t0;
            events.push({deck::DeckReport::StudioStep{d * 1000.0, deck.jog, deck.settling, deck.omega, deck.rate}});
        }
    }
    deck.step_pos = s;
    deck.step_velocity = u;
    deck.step_known = true;
    deck.jump = false;
}

// Seeks the stretcher to `s` with the record's window before it and takes the block it gives.
void drive_stretcher(Deck& deck, const Source& source, double t0, double s, double u, std::size_t n) noexcept {
    const double sr_s = deck.stretch_rate;
    if (deck.fed_since == never) { deck.fed_since = t0; }
    deck.fed = true;
    give_transposition(deck);
    const auto window = static_cast<std::size_t>(deck.latency_sum);
    float* seek_l = deck.seek_planes[0].data();
    float* seek_r = deck.seek_planes[1].data();
    // Only the window's tail is read by the seek (the new input and what the continuity
    // check compares); the head keeps older samples that nothing looks at.
    const stretch::FirstRead first = deck.stretcher->seek_first_read(static_cast<int>(window), u);
    for (auto j = static_cast<std::size_t>(first.index); j < window; ++j) {
        double l = 0.0;
        double r = 0.0;
        read_frame(source, (s - double(window - j) / sr_s) * source.rate, l, r);
        seek_l[j] = static_cast<float>(l);
        seek_r[j] = static_cast<float>(r);
    }
    const float* ins[2] = {seek_l, seek_r};
    float* outs[2] = {deck.work_out[0].data(), deck.work_out[1].data()};
    const int m = static_cast<int>(std::min<std::size_t>(n, work_frames));
    (void)deck.stretcher->seek(ins, static_cast<int>(window), u);
    (void)deck.stretcher->process(ins, 0, outs, m);
    std::copy_n(deck.work_out[0].data(), std::min<std::size_t>(n, quantum_frames), deck.studio_planes[0].data());
    std::copy_n(deck.work_out[1].data(), std::min<std::size_t>(n, quantum_frames), deck.studio_planes[1].data());
    deck.drain_left = deck.latency_sum + static_cast<std::int64_t>(work_frames);
}

// Crossfades the block from weight `w0` to the deck's weight, from the key lock to the studio.
void mix_studio(const Deck& deck, double w0, float* left, float* right, std::size_t n) noexcept {
    if (w0 <= 0.0 && deck.w <= 0.0) { return; }
    const double block = double(n);
    const std::size_t frames = std::min<std::size_t>(n, quantum_frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double wi = w0 + (deck.w - w0) * double(i) / block;
        left[i] = static_cast<float>((1.0 - wi) * left[i] + wi * deck.gain * deck.studio_planes[0][i]);
        right[i] = static_cast<float>((1.0 - wi) * right[i] + wi * deck.gain * deck.studio_planes[1][i]);
    }
}

}  // namespace

void studio_block(Deck& deck, const Source& source, double t0, bool physics, float* left,
                  float* right, std::size_t n, DeckEvents& events) noexcept {
    if (!deck.stretcher || deck.stretch_rate <= 0.0) { return; }
    const double u = physics ? deck.omega : deck.rate * deck.trim;
    const double block = double(n);

    const bool eligible = deck.mt && deck.studio_allowed && deck.playing && !(physics && deck.scratch);
    const double target = studio_target(deck, t0, eligible, events);

    const double w0 = deck.w;
    deck.w += (target - deck.w) * (1.0 - std::exp(-(block / deck.stretch_rate) / studio_fade_s));
    if (std::fabs(deck.w - target) < 0.0001) { deck.w = target; }

    const double s = studio_seek_position(deck, t0, physics, u, block);
    check_step(deck, t0, s, u, block, events);

    // The stretcher is driven while it is heard or about to be, and drained otherwise.
    const bool drive = w0 > 0.0 || deck.w > 0.0 || (eligible && !deck.spare && !deck.awaiting_stretcher);
    if (drive) {
        drive_stretcher(deck, source, t0, s, u, n);
    } else {
        swap_in_spare(deck);
        drain(deck, n);
    }
    mix_studio(deck, w0, left, right, n);
}

}  // namespace auralith::deck
