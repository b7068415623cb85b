/*
 * Turns one deck's transport state and record into a stereo block. render asks platter_modes
 * whether platter physics drive the deck. With no audio, or a deck that neither plays nor moves
 * under physics, it resets and renders the idle preview or silence. Otherwise choose_path picks
 * the splicer key lock (1), the jog grains (2) or direct reading (3), and the block is rendered
 * per sample either at anchored positions or, under physics, after each platter step. The studio
 * pass, the starvation guard over the span read and the bend report follow. path, stretch_flag,
 * grain_flag and the splicer carry over between blocks.
 */
#include "deck/render.h"

#include <algorithm>
#include <cmath>

#include "deck/declick.h"
#include "deck/direct.h"
#include "deck/jog.h"
#include "deck/preview.h"
#include "deck/source.h"
#include "deck/starve.h"
#include "deck/studio.h"
#include "deck/transport.h"

namespace auralith::deck {

namespace {

// Key lock engages above this speed-pitch mismatch and releases below the second: the gap
// keeps a tempo fader resting near a threshold from flipping paths block by block.
constexpr double keylock_engage = 0.005;
// Example: a mismatch of 0.004 is below engage and above release, so the key-lock flag keeps
// whatever the previous block left.
constexpr double keylock_release = 0.0025;

// A deck that does not move forgets how it was rendering, so its next start begins clean.
void reset_rendering(Deck& deck, std::size_t n, DeckEvents& events) noexcept {
    // Path 0 means no path yet, so the next choose_path does not count its first choice as a
    // change.
    deck.path = 0;
    deck.path_changed = false;
    deck.last_out = {0.0f, 0.0f};
    deck.declick = {0.0f, 0.0f};
    deck.splicer.reset();
    studio_stop(deck, n, events);
}

// Path of a block: 1 key lock (splicer), 2 jog key lock (grains), 3 direct.
std::uint8_t choose_path(Deck& deck, bool physics, double wrapped_held) noexcept {
    // v is the effective speed: rate scaled by trim.
    const double v = deck.rate * deck.trim;
    // Key ratio 1 without mt leaves pitch equal to speed, so there is nothing to shift.
    const bool shifts = deck.key_ratio != 1.0 || deck.mt;
    std::uint8_t path = 3;
    if (!physics) {
        deck.grain_flag = false;
        // At or below half speed, key lock is dropped and the deck reads directly.
        if (!shifts || v <= 0.5) {
            deck.stretch_flag = false;
        } else {
            // With mt the pitch stays at key_ratio; otherwise it follows the speed. Example: v =
            // 1.02 with mt and key_ratio 1 gives pitch 1 and mismatch 0.02, above 0.005, so path
            // 1.
            const double pitch = (deck.mt ? 1.0 : v) * deck.key_ratio;
            const double mismatch = std::fabs(v - pitch);
            if (mismatch > keylock_engage) { deck.stretch_flag = true; }
            if (mismatch < keylock_release) { deck.stretch_flag = false; }
            path = deck.stretch_flag ? 1 : 3;
        }
    } else {
        deck.stretch_flag = false;
        // Under physics, a deck that is stopped or reversed, scratching or not shifting reads
        // directly (path stays 3).
        if (deck.rate <= 0.0 || deck.scratch || !shifts) {
            deck.grain_flag = false;
        } else if (deck.playing && !deck.grain_flag) {
            deck.grain_flag = true;
            deck.grains.restart(wrapped_held);
            path = 2;
        } else if (!deck.playing) {
            deck.grain_flag = false;
        } else {
            path = 2;
        }
    }
    // Any switch between two real paths sets path_changed. reset_rendering clears it.
    if (deck.path != 0 && deck.path != path) { deck.path_changed = true; }
    deck.path = path;
    return path;
}

// A stopped player previews the audio just before its position; every other idle deck is
// silent.
void render_idle(Deck& deck, const Record* record, const Source& source, double engine_rate,
                 float* left, float* right, std::size_t n) noexcept {
    // Only a stopped player with audio that has not ended previews. Every other case gets silence
    // and preview_count -1.
    const bool preview = record != nullptr && !source.empty() && deck.cdj && !deck.ended && !deck.playing;
    if (!preview) {
        deck.preview_count = -1;
        render_silence(deck, left, right, n);
        return;
    }
    // The base position stays anchor_pos for every frame of the block.
    const double base = deck.anchor_pos;
    for (std::size_t i = 0; i < n; ++i) {
        float l = 0.0f;
        float r = 0.0f;
        frame_sample(deck, source.left, source.right, source.frames, source.rate, base, engine_rate, &l, &r, 0);
        declick_write(deck, l, r, left[i], right[i]);
    }
}

}  // namespace

void render(Deck& deck, const Record* record, double t0, double engine_rate, dsp::Stereo& out,
            DeckEvents& events) noexcept {
    const std::size_t n = out.frames();
    float* left = out.left.data();
    float* right = out.right.data();
    const Source source = source_of(record);
    // These are read before platter_modes runs, so they hold what the previous block left.
    const bool moved_before = deck.jog || deck.settling;
    const bool physics = platter_modes(deck, record, t0, events);

    if (source.empty() || (!deck.playing && !physics)) {
        // The block in which a settle comes to rest renders as it stands; the reset of an idle
        // deck follows in the next one.
        const bool came_to_rest = moved_before && !physics && !source.empty();
        if (!came_to_rest) { reset_rendering(deck, n, events); }
        render_idle(deck, record, source, engine_rate, left, right, n);
        bend_report(deck, false, events);
        return;
    }

    const double dt = 1.0 / engine_rate;
    const double v = deck.rate * deck.trim;
    // `from` is where this block starts reading, kept for the starvation guard below.
    const double from = physics ? deck.held_pos : position(deck, t0);
    const std::uint8_t path = choose_path(deck, physics, wrapped(deck, deck.held_pos));
    bool previewed = false;

    if (!physics) {
        // A key-locked deck reaches the end of its record like a direct one.
        if (reach_end(deck, *record, t0, events)) {
            render_silence(deck, left, right, n);
        } else if (path == 3) {
            render_direct(deck, *record, t0, engine_rate, left, right, n);
        } else {
            const double pitch = (deck.mt ? 1.0 : v) * deck.key_ratio;
            const double mismatch = std::fabs(v - pitch);
            for (std::size_t i = 0; i < n; ++i) {
                const double t = t0 + double(i) * dt;
                double l = 0.0;
                double r = 0.0;
                // A playing deck whose anchor time has not yet come outputs zero, still through
                // declick_write.
                if (!(deck.playing && t < deck.anchor_time)) {
                    // Example: anchor_pos 10, anchor_time 5, t 5.5 and v 1.02 give 10.51 s before
                    // wrapping.
                    const double x = wrapped(deck, deck.anchor_pos + (t - deck.anchor_time) * v);
                    // A true answer means the splicer restarted its head, which counts as a path
                    // change.
                    if (deck.splicer.sample(source, x, pitch, mismatch, engine_rate, l, r)) {
                        deck.path_changed = true;
                    }
                }
                declick_write(deck, static_cast<float>(l * deck.gain), static_cast<float>(r * deck.gain),
                              left[i], right[i]);
            }
        }
    } else {
        // The platter step is worked out once per block, then applied once per sample.
        const PlatterStep step = platter_step_for(deck, record, engine_rate);
        const double end = source.duration();
        for (std::size_t i = 0; i < n; ++i) {
            platter_sample(deck, step);
            const double x = wrapped(deck, deck.held_pos);
            double l = 0.0;
            double r = 0.0;
            // Cue jog takes precedence over both paths. It reads at the grid-snapped position and
            // marks the block as previewed.
            if (deck.cue_jog) {
                float pl = 0.0f;
                float pr = 0.0f;
                frame_sample(deck, source.left, source.right, source.frames, source.rate,
                             grid_snapped(deck, end), engine_rate, &pl, &pr, 0);
                l = pl;
                r = pr;
                previewed = true;
            } else if (path == 2) {
                deck.grains.tick(source, x, deck.key_ratio, l, r);
                l *= deck.gain;
                r *= deck.gain;
            } else if (x >= 0.0 && x < end) {
                read_frame(source, x * source.rate, l, r);
                l *= deck.gain;
                r *= deck.gain;
            }
            declick_write(deck, static_cast<float>(l), static_cast<float>(r), left[i], right[i]);
        }
    }
    // Any block that did not preview cue audio drops the preview count.
    if (!previewed) { deck.preview_count = -1; }

    studio_block(deck, source, t0, physics, left, right, n, events);

    // Starvation guard over what the block read (and, while the studio sounds, what the
    // stretcher read ahead).
    double to = physics ? deck.held_pos : position(deck, t0 + double(n) * dt);
    const double travel = physics ? deck.omega : v;
    if (deck.w > 0.0) { to += std::copysign(studio_reach(deck), travel); }
    const LoopBounds loop{deck.looping, deck.loop_start, deck.loop_end, deck.rate};
    const bool covered = block_covered(record->filled, source.frames, source.rate, from, to, loop);
    Starvation starvation{deck.starve_gain, deck.starve_start, deck.starve_pos};
    double ended_pos = 0.0;
    double ended_ms = 0.0;
    // The guard starts at the lower of the two wrapped ends. dt / 0.002 is one sample's share of 2
    // ms, about 1/96 at 48 kHz.
    if (starvation.guard(covered, t0, std::min(loop.wrap(from), loop.wrap(to)), left, right, n,
                         dt / 0.002, ended_pos, ended_ms)) {
        // A true answer comes with ended_pos and ended_ms filled in, and they are raised as a
        // Starved event.
        events.push({deck::DeckReport::Starved{ended_pos, ended_ms}});
    }
    // The guard worked on a copy, so its state is written back for the next block.
    deck.starve_gain = starvation.gain;
    deck.starve_start = starvation.start;
    deck.starve_pos = starvation.pos;

    // A physics block reports the bend as true, an idle block as false.
    bend_report(deck, physics, events);
}

}  // namespace auralith::deck
