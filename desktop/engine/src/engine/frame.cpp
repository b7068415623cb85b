/*
 * Turns device buffers of any size into runs of 128-frame engine quanta. The Carry holds one
 * rendered quantum and a read index that survive between calls. render_block copies slices of that
 * quantum out and renders a new one only when the held one is used up: queued commands first,
 * through apply_commands, then quantum(). The Carry also stages the master tap and cue feed for
 * the buffer's first frames. At the end, render_block publishes each deck's position, rate,
 * playing flag and record id, using published_position and to_micros.
 */
#include "engine/frame.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace auralith::engine {

// With next_ and filled_ both 0, the first render_block renders a quantum at once; the max keeps
// quantum_out_ non-empty for zero channels.
Carry::Carry(std::uint64_t channels)
    : channels_(channels),
      quantum_out_(static_cast<std::size_t>(std::max<std::uint64_t>(channels, 1)) * quantum_frames, 0.0f),
      tap_block_(2 * quantum_frames, 0.0f),
      tap_staged_(2 * staging_frames, 0.0f),
      cue_block_(2 * quantum_frames, 0.0f),
      cue_staged_(2 * staging_frames, 0.0f) {}

std::uint64_t to_micros(double v) noexcept {
    const double x = v * 1e6;
    if (!(x > 0.0)) { return 0; }  // negative, zero and NaN
    // 2^64 is exactly representable; anything at or above it saturates.
    if (x >= 18446744073709551616.0) { return std::numeric_limits<std::uint64_t>::max(); }
    // Truncates toward zero: 0.5000004 gives 500000.4, stored as 500000.
    return static_cast<std::uint64_t>(x);
}

double published_position(const deck::Deck& deck, double t) noexcept {
    double p = deck.anchor_pos;
    // A held platter wins over playing, so a jogging deck reports the held position even while
    // playing.
    if (deck.jog || deck.settling) {
        p = deck.held_pos;
    } else if (deck.playing) {
        // Example: anchor_pos 10, anchor_time 2, t 3, rate 1, trim 1.5 gives 11.5.
        p = deck.anchor_pos + (t - deck.anchor_time) * deck.rate * deck.trim;
    }
    if (deck.looping && deck.loop_start < deck.loop_end) {
        const double len = deck.loop_end - deck.loop_start;
        // Loop 4..6 with p 7.5 wraps to 4 + fmod(3.5, 2) = 5.5; fmod folds any number of laps in
        // one step.
        if (p >= deck.loop_end) {
            p = deck.loop_start + std::fmod(p - deck.loop_start, len);
        } else if (p < deck.loop_start && deck.rate < 0.0) {
            p = deck.loop_end - std::fmod(deck.loop_start - p, len);
        }
    }
    return p;
}

void apply_commands(Engine& engine, command::CmdConsumer& commands, const BackSink& sink, double now) noexcept {
    command::Cmd cmd;
    for (std::size_t taken = 0; taken < commands_per_quantum && commands && commands.try_pop(cmd); ++taken) {
        // The kind is read before cmd is moved into command().
        const bool patch = std::holds_alternative<command::Cmd::Patch>(cmd.command);
        command(engine, std::move(cmd), sink, now);
        // A patch copies up to a piece of samples: one per quantum keeps the quantum short.
        if (patch) { break; }
    }
}

void render_block(Engine& engine, Carry& carry, command::CmdConsumer& commands, ReportWriter& reports,
                  PositionSnapshot& snapshot, std::span<float> out, double start_ms, std::uint64_t channels,
                  std::uint64_t frame) noexcept {
    if (channels == 0) { return; }
    const std::uint64_t total = out.size() / channels;
    if (channels != carry.channels_) {
        // The carry was made for another layout: a caller's fault. Silence rather than garbage.
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(total * channels), 0.0f);
        return;
    }

    const BackSink sink = reports.sink();
    // Read once per buffer, so cue staging is all or nothing even if a command inside the buffer
    // changes the writer.
    carry.cue_live_ = static_cast<bool>(engine.cue_writer);
    carry.staged_ = 0;

    std::uint64_t done = 0;
    while (done < total) {
        // The previous buffer's leftover frames are played before anything new is rendered.
        if (carry.next_ == carry.filled_) {
            const double t = static_cast<double>(frame + done) / engine.rate;
            apply_commands(engine, commands, sink, t);

            quantum(engine, carry.quantum_out_, channels, frame + done, sink,
                    start_ms + static_cast<double>(done) / engine.rate * 1000.0);

            // The tap is clamped to one quantum and zero-padded, so stale frames never reach the
            // copy.
            const std::size_t tap_frames = std::min<std::size_t>(engine.tap_frames, quantum_frames);
            std::copy_n(engine.tap_out.begin(), 2 * tap_frames, carry.tap_block_.begin());
            std::fill(carry.tap_block_.begin() + static_cast<std::ptrdiff_t>(2 * tap_frames), carry.tap_block_.end(),
                      0.0f);
            if (engine.cue_writer) {
                std::copy(engine.cue_out.begin(), engine.cue_out.end(), carry.cue_block_.begin());
            } else {
                std::fill(carry.cue_block_.begin(), carry.cue_block_.end(), 0.0f);
            }
            carry.filled_ = quantum_frames;
            carry.next_ = 0;
        }

        // Example: total 200, next_ 100 gives slices of 28, then 128, then 44, leaving next_ at 44
        // for the next buffer.
        const std::uint64_t n = std::min(total - done, carry.filled_ - carry.next_);
        std::copy_n(carry.quantum_out_.begin() + static_cast<std::ptrdiff_t>(carry.next_ * channels), n * channels,
                    out.begin() + static_cast<std::ptrdiff_t>(done * channels));
        // A slice that would cross frame 4096 is skipped whole, so staged_ ends at the last slice
        // that fit.
        if (done + n <= staging_frames) {
            std::copy_n(carry.tap_block_.begin() + static_cast<std::ptrdiff_t>(2 * carry.next_), 2 * n,
                        carry.tap_staged_.begin() + static_cast<std::ptrdiff_t>(2 * done));
            if (carry.cue_live_) {
                std::copy_n(carry.cue_block_.begin() + static_cast<std::ptrdiff_t>(2 * carry.next_), 2 * n,
                            carry.cue_staged_.begin() + static_cast<std::ptrdiff_t>(2 * done));
            }
            carry.staged_ = done + n;
        }
        carry.next_ += n;
        done += n;
    }

    // Positions are taken at the time just past the buffer's last frame; negatives clamp to 0 and
    // a negative rate stores 0.
    const double t_end = static_cast<double>(frame + total) / engine.rate;
    for (std::size_t d = 0; d < deck_count; ++d) {
        const deck::Deck& deck = engine.decks[d];
        const double p = published_position(deck, t_end);
        snapshot.pos[d].store(to_micros(std::max(p, 0.0)), std::memory_order_relaxed);
        snapshot.rate[d].store(to_micros(deck.rate), std::memory_order_relaxed);
        snapshot.playing[d].store(deck.playing, std::memory_order_relaxed);
        snapshot.id[d].store(deck.record ? deck.record->id : 0, std::memory_order_relaxed);
    }
}

}  // namespace auralith::engine
