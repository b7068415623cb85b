/*
 * Renders one quantum of audio and sends out the records produced along the way. Each deck is
 * first advanced and rendered into its own stereo buffer. The deck buffers are then either summed
 * straight into the interleaved output (mixer bypass) or run through the mixer, whose reports are
 * sent to the sink. Per deck, the record is moved out for the render and put back afterwards, lost
 * device time jumps playing decks ahead, and position events are throttled by a frame counter.
 * After the mix, the cue and master tap buffers are filled, and every outgoing buffer is scrubbed
 * to finite full-scale values; TextOut formats the loaded decks' state into Dip records.
 */
#include "engine/engine.h"

// The render call: one quantum of the decks and the mix, and the records that leave with it (see
// quantum() in engine.h). Commands are applied between quanta in command.cpp.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "deck/render.h"
#include "deck/transport.h"
#include "dsp/dsp.h"

namespace auralith::engine {

namespace {

// ---- dip text --------------------------------------------------------------------------------

class TextOut {
public:
    // Clearing text_len here makes every TextOut start the text over, so write_dip_text can reuse
    // the same Dip.
    explicit TextOut(Dip& dip) noexcept : dip_(dip) { dip_.text_len = 0; }

    void put(std::string_view s) noexcept {
        // Input past the remaining room is dropped, so text_len can reach the capacity but never
        // exceed it, even when numbers are cut mid-way.
        const std::size_t room = dip_.text.size() - dip_.text_len;
        const std::size_t n = std::min(room, s.size());
        std::memcpy(dip_.text.data() + dip_.text_len, s.data(), n);
        dip_.text_len = static_cast<std::uint16_t>(dip_.text_len + n);
    }
    void put_bool(bool b) noexcept { put(b ? std::string_view("true") : std::string_view("false")); }
    // Fixed notation with `decimals` digits after the point; NaN and infinities as "NaN",
    // "inf" and "-inf".
    void put_fixed(double v, int decimals) noexcept {
        if (std::isnan(v)) {
            put("NaN");
            return;
        }
        if (std::isinf(v)) {
            put(v < 0 ? "-inf" : "inf");
            return;
        }
        char buf[400];  // the widest finite double in fixed notation with 6 decimals fits
        const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
        // A conversion that does not fit buf is dropped whole rather than written in part.
        if (res.ec == std::errc{}) { put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf))); }
    }
    void put_uint(std::uint64_t v) noexcept {
        // 24 bytes hold the 20 digits of the largest uint64, so this conversion always succeeds
        // and its error code is not checked.
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, v);
        put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    }

private:
    Dip& dip_;
};

}  // namespace

// ---- quantum ---------------------------------------------------------------------------------

void write_dip_text(const std::array<deck::Deck, deck_count>& decks, Dip& dip) noexcept {
    TextOut t(dip);
    for (std::size_t d = 0; d < decks.size(); ++d) {
        const deck::Deck& k = decks[d];
        // Decks without a record are skipped, so an engine with nothing loaded gives empty text;
        // numbering is 1-based (index 0 prints as deck 1).
        if (!k.record) { continue; }
        t.put("deck ");
        t.put_uint(d + 1);
        t.put(" [playing ");
        t.put_bool(k.playing);
        t.put(" jog ");
        t.put_bool(k.jog);
        if (k.scratch) { t.put("/scratch"); }
        t.put(" omega ");
        t.put_fixed(k.omega, 3);
        t.put(" rate ");
        t.put_fixed(k.rate, 4);
        t.put(" trim ");
        t.put_fixed(k.trim, 6);
        t.put(" studio ");
        t.put_bool(k.studio);
        if (k.mt) { t.put("/mt"); }
        t.put(" w ");
        t.put_fixed(k.w, 2);
        t.put(" settling ");
        t.put_bool(k.settling);
        t.put(" loop ");
        t.put_bool(k.looping);
        t.put("] ");
    }
}

namespace {

void render_decks(Engine& engine, std::size_t n, double t0, double lost, const BackSink& sink) noexcept {
    // The sequence number is read once, so every Lost event of this quantum carries the same
    // value.
    const std::uint64_t seq = engine.lost_time.seq();
    // Period in frames: at 48000 Hz it is 1600, so 128-frame quanta send one Pos every 13th active
    // quantum (13 × 128 = 1664), about 28 per second.
    const double pos_period = engine.rate / 30.0;
    for (std::size_t d = 0; d < deck_count; ++d) {
        deck::Deck& deck = engine.decks[d];
        // The record is moved out for the render, passed to it as a raw pointer, and moved back
        // afterwards.
        deck::RecordBox record = std::move(deck.record);
        // Pending changes take effect at t0 before the lost-time check reads playing, jog and
        // settling.
        deck::activate_pending(deck, t0);

        // The device lost audio: skip the deck ahead by what was lost instead of falling behind.
        if (record && lost > 0.0 && deck.playing && !deck.jog && !deck.settling) {
            const double p = deck::position(deck, t0);
            deck.jump = true;
            // lost is in ms: 50 ms at rate 1 and trim 1 moves the anchor 0.05 s past the current
            // position.
            deck.anchor_pos = p + deck.rate * (lost / 1000.0) * deck.trim;
            deck.anchor_time = t0;
            deck.path_changed = true;
            engine.events.push(deck::DeckReport{deck::DeckReport::Lost{lost, seq, t0}});
        }

        deck::slew_trim(deck, t0, engine.rate);
        // Blocks rendered through a path count toward the position events; idle blocks do not.
        const bool active = record && (deck.playing || deck.jog || deck.settling);
        deck::render(deck, record.get(), t0, engine.rate, engine.deck_outs[d], engine.events);

        if (active) {
            deck.pos_counter += n;
            // The counter is reset to zero rather than reduced by the period, so the overshoot (64
            // frames at 48 kHz) is discarded.
            if (static_cast<double>(deck.pos_counter) >= pos_period) {
                deck.pos_counter = 0;
                const double raw = deck::position(deck, t0);
                engine.events.push(deck::DeckReport{deck::DeckReport::Pos{
                    deck::wrapped(deck, raw), raw, t0, deck.playing, deck.trim, deck.jog || deck.settling}});
            }
        }

        deck.record = std::move(record);
        if (deck.retired) { sink(retired_stretcher(std::move(deck.retired))); }
        // Each deck's events are drained right after that deck renders, before the next deck.
        drain_events(engine, d, sink);
    }
}

}  // namespace

void quantum(Engine& engine, std::span<float> out, std::uint64_t channels, std::uint64_t frame,
             const BackSink& sink, double now_ms) noexcept {
    if (channels == 0) { return; }  // no channel to size the block by
    // Frames are capped at quantum_frames; trailing floats that do not make a whole frame stay
    // untouched (301 floats on 2 channels give 150 frames).
    const std::size_t n = std::min<std::size_t>(out.size() / channels, quantum_frames);
    const std::size_t samples = n * channels;
    const std::span<float> block = out.first(samples);

    // Zeroed first so that a bypassed quantum, which returns before the tap is written, reports no
    // tap frames.
    engine.tap_frames = 0;
    if (engine.param_refused.events != 0) {
        // One record for every refusal since the last quantum, however many a flood brought.
        sink(param_refused(engine.param_refused));
        engine.param_refused = ParamRefused{};
    }
    // Block start in seconds: frame 48000 at 48 kHz gives 1.0.
    const double t0 = static_cast<double>(frame) / engine.rate;
    const double lost = engine.lost_time.measure(frame, now_ms, engine.rate);

    render_decks(engine, n, t0, lost, sink);

    // Bypass writes deck sums into channels 0 and 1 only and zeroes the rest; it skips mixer
    // reports, mute, cue, tap and scrubbing.
    if (engine.mixer_bypass) {
        std::fill(block.begin(), block.end(), 0.0f);
        for (const dsp::Stereo& d : engine.deck_outs) {
            for (std::size_t i = 0; i < n; ++i) {
                block[i * channels] += d.left[i];
                if (channels > 1) { block[i * channels + 1] += d.right[i]; }
            }
        }
        return;
    }

    graph::Mixer& mixer = engine.mixer;
    // Without a voices source the input is cleared, so voice samples from an earlier quantum are
    // not mixed again.
    if (engine.voices) {
        engine.voices->read(std::span<float>(mixer.voices_in.left).first(n),
                            std::span<float>(mixer.voices_in.right).first(n));
    } else {
        mixer.voices_in.clear();
    }

    mixer.process(engine.deck_outs, block, channels, t0);

    graph::MixReport report{graph::MixReport::Dip{}};
    while (mixer.pop_report(report)) {
        // A level dip leaves as a Dip record that carries the deck text and the frame, never as
        // the mixer's own report; every other report is forwarded as is.
        if (const auto* dip = std::get_if<graph::MixReport::Dip>(&report.report)) {
            Back back;
            Dip& record = back.payload.emplace<Dip>();
            write_dip_text(engine.decks, record);
            record.fast = dip->fast;
            record.slow = dip->slow;
            record.frame = frame;
            sink(std::move(back));
        } else {
            sink(mix_back(report));
        }
    }

    // Mute is applied after the mix to the output block only; the tap copies from limited_master
    // below and so stays audible.
    if (engine.muted) { std::fill(block.begin(), block.end(), 0.0f); }

    if (engine.cue_writer) {
        const dsp::Stereo& cue = mixer.cue_device_out;
        for (std::size_t i = 0; i < n; ++i) {
            // cue_out is interleaved stereo; while muted, zeros are written instead of the cue
            // mix.
            engine.cue_out[2 * i] = engine.muted ? 0.0f : cue.left[i];
            engine.cue_out[2 * i + 1] = engine.muted ? 0.0f : cue.right[i];
        }
    }

    const dsp::Stereo& master = mixer.limited_master;
    // The tap copies no more frames than the limited master holds.
    const std::size_t m = std::min(n, master.frames());
    for (std::size_t i = 0; i < m; ++i) {
        engine.tap_out[2 * i] = master.left[i];
        engine.tap_out[2 * i + 1] = master.right[i];
    }
    engine.tap_frames = m;

    // Whatever the host set (a "hold" gain of 1e308, say), what leaves for a device or the tap is
    // finite and within full scale.
    dsp::scrub_to_full_scale(block.data(), block.size());
    // Only the 2 × n cue samples written this quantum are scrubbed.
    if (engine.cue_writer) { dsp::scrub_to_full_scale(engine.cue_out.data(), 2 * n); }
    dsp::scrub_to_full_scale(engine.tap_out.data(), 2 * m);
}

}  // namespace auralith::engine
