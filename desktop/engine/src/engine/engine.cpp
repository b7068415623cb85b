#include "engine/engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "deck/render.h"
#include "deck/studio.h"
#include "deck/transport.h"
#include "dsp/dsp.h"
#include "params/params.h"

namespace auralith::engine {

namespace {

std::array<deck::Deck, deck_count> make_decks(double rate, deck::stretch::VocoderThread vocoder_thread) {
    return {deck::make_deck(rate, vocoder_thread), deck::make_deck(rate, vocoder_thread),
            deck::make_deck(rate, vocoder_thread), deck::make_deck(rate, vocoder_thread)};
}

std::array<dsp::Stereo, deck_count> make_deck_outs() {
    return {dsp::Stereo(quantum_frames), dsp::Stereo(quantum_frames), dsp::Stereo(quantum_frames),
            dsp::Stereo(quantum_frames)};
}

void drain_events(Engine& engine, std::uint64_t deck, const BackSink& sink) noexcept {
    for (const deck::DeckReport& report : engine.events.span()) { sink(deck_event(report, deck)); }
    engine.events.clear();
}

// ---- filled-range storage --------------------------------------------------------------------

// Lends the deck's list to a newly installed record (its own list waits in the engine).
void borrow_filled(Engine& engine, std::size_t d, deck::Record& record) noexcept {
    std::vector<deck::FrameRange>& room = engine.filled_lists[d];
    if (engine.borrows_filled[d] || record.filled.size() > room.capacity()) { return; }
    room.assign(record.filled.begin(), record.filled.end());  // within capacity: no allocation
    std::swap(record.filled, room);
    engine.borrows_filled[d] = true;
}

// Before a record retires: it takes its own list back (its contents no longer matter, it is
// about to be freed) and the deck keeps its room.
void give_back_filled(Engine& engine, std::size_t d, deck::Record& record) noexcept {
    if (!engine.borrows_filled[d]) { return; }
    std::swap(record.filled, engine.filled_lists[d]);
    engine.filled_lists[d].clear();
    engine.borrows_filled[d] = false;
}

void merge_into(Engine& engine, deck::Record& record, deck::FrameRange add) noexcept {
    std::vector<deck::FrameRange>& filled = record.filled;
    std::vector<deck::FrameRange>& scratch = engine.filled_scratch;
    const std::size_t need = filled.size() + 1;
    if (need <= scratch.capacity()) {
        scratch.resize(need);  // within capacity: no allocation
        const std::size_t k = deck::merge_filled(filled, add, scratch);
        if (k <= filled.capacity()) {
            filled.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k));
            return;
        }
    }
    // More separate ranges than the engine made room for: only a host scattering tiny patches
    // gets here. The list grows on the heap, as the original design always did.
    filled = deck::merged_filled(filled, add);
}

// ---- commands --------------------------------------------------------------------------------

void install(Engine& engine, command::Cmd::Install& c, const BackSink& sink) noexcept {
    if (c.deck >= deck_count) {
        if (c.record) { sink(retired_record(std::move(c.record))); }
        return;
    }
    const std::size_t d = c.deck;
    deck::Deck& deck = engine.decks[d];
    deck::RecordBox old = std::move(deck.record);
    if (old) { give_back_filled(engine, d, *old); }
    deck.record = std::move(c.record);
    if (deck.record) { borrow_filled(engine, d, *deck.record); }
    deck::on_install(deck);
    if (old) { sink(retired_record(std::move(old))); }
}

void unload(Engine& engine, const command::Cmd::Unload& c, const BackSink& sink) noexcept {
    if (c.deck >= deck_count) { return; }
    const std::size_t d = c.deck;
    deck::Deck& deck = engine.decks[d];
    deck::on_unload(deck);
    deck::RecordBox old = std::move(deck.record);
    if (old) {
        give_back_filled(engine, d, *old);
        sink(retired_record(std::move(old)));
    }
}

// Why a patch cannot be applied to the deck's record, or none.
PatchRefused patch_refusal(const deck::Record* record, const command::Cmd::Patch& c) noexcept {
    PatchRefused r{PatchRefused::Why::none, c.deck, c.tid, c.off, 0, 0};
    if (record == nullptr) {
        r.why = PatchRefused::Why::no_record;
    } else if (c.tid != record->id) {
        r.why = PatchRefused::Why::stale_tid;
        r.record_id = record->id;
    } else if (c.off >= record->frames) {
        r.why = PatchRefused::Why::past_end;
        r.record_frames = record->frames;
    }
    return r;
}

void patch(Engine& engine, command::Cmd::Patch& c, const BackSink& sink) noexcept {
    deck::Record* record = c.deck < deck_count ? engine.decks[c.deck].record.get() : nullptr;
    const command::Planes* planes = c.planes.get();
    // A patch for a deck past the four never gets here from the control loop, which answers it.
    if (c.deck < deck_count) {
        if (const PatchRefused refused = patch_refusal(record, c); refused.why != PatchRefused::Why::none) {
            // Said by the reports thread: nothing is formatted here. The later pieces of a long
            // patch share its first piece's fate and say nothing more.
            if (c.lead) { sink(patch_refused(refused)); }
            record = nullptr;
        }
    }
    if (record != nullptr && planes != nullptr && !planes->empty()) {
        const std::uint64_t off = c.off;
        for (std::size_t ch = 0; ch < record->planes.size(); ++ch) {
            if (c.plane != command::every_plane && c.plane != ch) { continue; }
            deck::Plane& dst = record->planes[ch];
            // A mono patch feeds every plane of the record; a piece names its one plane, and
            // what the control loop already placed there is not copied again.
            const bool piece = c.plane != command::every_plane;
            const deck::Plane& src = piece ? (*planes)[0] : (*planes)[std::min(ch, planes->size() - 1)];
            if (dst.size() <= off) { continue; }
            const std::size_t n = std::min<std::size_t>(src.size(), dst.size() - off);
            const std::size_t placed = piece ? std::min<std::size_t>(c.placed, n) : 0;
            std::copy(src.begin() + static_cast<std::ptrdiff_t>(placed), src.begin() + static_cast<std::ptrdiff_t>(n),
                      dst.begin() + static_cast<std::ptrdiff_t>(off + placed));
        }
        const std::uint64_t room = record->frames > off ? record->frames - off : 0;
        const std::uint64_t end = off + std::min<std::uint64_t>((*planes)[0].size(), room);
        if (c.fills && end > off) { merge_into(engine, *record, deck::FrameRange{off, end}); }
    }
    sink(retired_planes(std::move(c.planes)));
}

void deck_op(Engine& engine, const command::Cmd::Deck& c, const BackSink& sink, double now) noexcept {
    if (c.deck >= deck_count) { return; }
    deck::apply_op(engine.decks[c.deck], c.op, now, engine.events);
    if (std::holds_alternative<deck::DeckOp::Key>(c.op.op)) { deck::studio_key(engine.decks[c.deck], c.stretcher_follows); }
    drain_events(engine, c.deck, sink);
}

void stretcher(Engine& engine, command::Cmd::Stretcher& c, const BackSink& sink) noexcept {
    if (c.deck >= deck_count) {
        if (c.box) { sink(retired_stretcher(std::move(c.box))); }
        return;
    }
    for (deck::StretcherBox& gone : deck::studio_offer(engine.decks[c.deck], std::move(c.box), c.semis)) {
        if (gone) { sink(retired_stretcher(std::move(gone))); }
    }
}

bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1Fu;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0Fu;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07u;
        } else {
            return false;
        }
        if (i + len > s.size()) { return false; }
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) { return false; }
            cp = (cp << 6) | (c & 0x3Fu);
        }
        static constexpr std::uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { return false; }
        i += len;
    }
    return true;
}

void param(Engine& engine, const command::Cmd::Param& c, double now) noexcept {
    std::string_view node = c.node_view();
    std::string_view name = c.name_view();
    // A cut inside a multi-byte character leaves text that is not UTF-8: it counts as empty.
    if (!valid_utf8(node)) { node = {}; }
    if (!valid_utf8(name)) { name = {}; }
    params::Param* target = engine.mixer.params.resolve(node, name);
    if (target == nullptr) { return; }
    if (!params::apply(*target, static_cast<params::ParamOp>(c.op), c.value, c.at, c.tau, now)) {
        ParamRefused& refused = engine.param_refused;
        if (refused.events == 0) {
            refused.node = c.node;
            refused.node_len = c.node_len;
            refused.name = c.name;
            refused.name_len = c.name_len;
        }
        ++refused.events;
    }
}

void grid(Engine& engine, const command::Cmd::Grid& c) noexcept {
    // The beat effect keeps its tempo at 0.2 beats per second or more; the pedals take it as sent
    // (they have their own floor).
    engine.mixer.beat.set_grid(c.at, c.phase, c.bps);
    for (pedals::Pedal* pedal : {&engine.mixer.delay_pedal, &engine.mixer.reverb_pedal}) {
        pedal->tempo.bps = c.bps;
        pedal->tempo.phase = c.phase;
        pedal->tempo.anchor = c.at;
    }
}

void route(Engine& engine, const command::Cmd::Route& c) noexcept {
    // Every field but the layout, which takes only 2 or 4 and otherwise stays.
    graph::Route& r = engine.mixer.route;
    const std::uint64_t layout = c.out_channels == 2 || c.out_channels == 4 ? c.out_channels : r.out_channels;
    r = c;
    r.out_channels = layout;
}

void cue_swap(Engine& engine, command::Cmd::CueSwap& c, const BackSink& sink) noexcept {
    if (engine.cue_writer) { sink(retired_writer(std::move(engine.cue_writer))); }
    engine.mixer.cue_linked = c.writer != nullptr;
    engine.cue_writer = std::move(c.writer);
}

// ---- dip text --------------------------------------------------------------------------------

class TextOut {
public:
    explicit TextOut(Dip& dip) noexcept : dip_(dip) { dip_.text_len = 0; }

    void put(std::string_view s) noexcept {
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
        if (res.ec == std::errc{}) { put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf))); }
    }
    void put_uint(std::uint64_t v) noexcept {
        char buf[24];
        const auto res = std::to_chars(buf, buf + sizeof buf, v);
        put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    }

private:
    Dip& dip_;
};

}  // namespace

// ---- construction ----------------------------------------------------------------------------

Engine::Engine(double rate_hz, deck::stretch::VocoderThread vocoder_thread_)
    : mixer(rate_hz),
      decks(make_decks(rate_hz, vocoder_thread_)),
      deck_outs(make_deck_outs()),
      rate(rate_hz),
      vocoder_thread(vocoder_thread_) {
    for (std::vector<deck::FrameRange>& list : filled_lists) { list.reserve(filled_room + 1); }
    filled_scratch.reserve(filled_room + 1);
}

std::unique_ptr<Engine> make_engine(double rate, deck::stretch::VocoderThread vocoder_thread) {
    return std::make_unique<Engine>(rate, vocoder_thread);
}

void attach_voices(Engine& engine, rt::SampleConsumer ring) {
    auto reader = std::make_unique<VoicesReader>();
    // 20 ms of stereo frames, kept even so that it counts whole frames.
    auto threshold = static_cast<std::uint64_t>(std::floor(engine.rate / 25.0));
    reader->threshold = threshold - threshold % 2;
    reader->ring = std::move(ring);
    engine.voices = std::move(reader);
}

// ---- voices reader ---------------------------------------------------------------------------

void VoicesReader::read(std::span<float> left, std::span<float> right) noexcept {
    const std::size_t n = std::min(left.size(), right.size());
    const bool equal_rates = std::fabs(step - 1.0) < 1e-9;
    auto read_frame = [this](std::array<float, 2>& f) noexcept {
        f = {0.0f, 0.0f};
        static_cast<void>(ring.pop(f.data(), 2));  // a short read leaves zeros
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::array<float, 2> frame{0.0f, 0.0f};
        if (state == State::priming) {
            if (ring.available() < threshold) {
                left[i] = 0.0f;
                right[i] = 0.0f;
                continue;
            }
            state = State::running;
        }
        if (ring.available() < 2) {
            primed = false;
            state = State::priming;
            left[i] = 0.0f;
            right[i] = 0.0f;
            continue;
        }
        if (equal_rates) {
            read_frame(frame);
        } else {
            if (!primed) {
                read_frame(prev);
                next = prev;
                primed = true;
            }
            pos += step;
            while (pos >= 1.0) {
                pos -= 1.0;
                prev = next;
                read_frame(next);
            }
            const auto x = static_cast<float>(pos);
            frame[0] = prev[0] + (next[0] - prev[0]) * x;
            frame[1] = prev[1] + (next[1] - prev[1]) * x;
        }
        left[i] = frame[0];
        right[i] = frame[1];
    }
}

// ---- command ---------------------------------------------------------------------------------

void command(Engine& engine, command::Cmd&& cmd, const BackSink& sink, double now) noexcept {
    std::visit(
        [&](auto& c) noexcept {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, command::Cmd::Install>) {
                install(engine, c, sink);
            } else if constexpr (std::is_same_v<C, command::Cmd::Unload>) {
                unload(engine, c, sink);
            } else if constexpr (std::is_same_v<C, command::Cmd::Patch>) {
                patch(engine, c, sink);
            } else if constexpr (std::is_same_v<C, command::Cmd::Deck>) {
                deck_op(engine, c, sink, now);
            } else if constexpr (std::is_same_v<C, command::Cmd::Param>) {
                param(engine, c, now);
            } else if constexpr (std::is_same_v<C, command::Cmd::Grid>) {
                grid(engine, c);
            } else if constexpr (std::is_same_v<C, command::Cmd::Route>) {
                route(engine, c);
            } else if constexpr (std::is_same_v<C, command::Cmd::Mute>) {
                engine.muted = c.on;
            } else if constexpr (std::is_same_v<C, command::Cmd::MicStep>) {
                if (engine.voices) { engine.voices->step = c.step; }
            } else if constexpr (std::is_same_v<C, command::Cmd::Stretcher>) {
                stretcher(engine, c, sink);
            } else if constexpr (std::is_same_v<C, command::Cmd::CueSwap>) {
                cue_swap(engine, c, sink);
            }
        },
        cmd.command);
}

// ---- quantum ---------------------------------------------------------------------------------

void write_dip_text(const std::array<deck::Deck, deck_count>& decks, Dip& dip) noexcept {
    TextOut t(dip);
    for (std::size_t d = 0; d < decks.size(); ++d) {
        const deck::Deck& k = decks[d];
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
    const std::uint64_t seq = engine.lost_time.seq();
    const double pos_period = engine.rate / 30.0;
    for (std::size_t d = 0; d < deck_count; ++d) {
        deck::Deck& deck = engine.decks[d];
        deck::RecordBox record = std::move(deck.record);
        deck::activate_pending(deck, t0);

        // The device lost audio: skip the deck ahead by what was lost instead of falling behind.
        if (record && lost > 0.0 && deck.playing && !deck.jog && !deck.settling) {
            const double p = deck::position(deck, t0);
            deck.jump = true;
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
            if (static_cast<double>(deck.pos_counter) >= pos_period) {
                deck.pos_counter = 0;
                const double raw = deck::position(deck, t0);
                engine.events.push(deck::DeckReport{deck::DeckReport::Pos{
                    deck::wrapped(deck, raw), raw, t0, deck.playing, deck.trim, deck.jog || deck.settling}});
            }
        }

        deck.record = std::move(record);
        if (deck.retired) { sink(retired_stretcher(std::move(deck.retired))); }
        drain_events(engine, d, sink);
    }
}

}  // namespace

void quantum(Engine& engine, std::span<float> out, std::uint64_t channels, std::uint64_t frame,
             const BackSink& sink, double now_ms) noexcept {
    if (channels == 0) { return; }  // no channel to size the block by
    const std::size_t n = std::min<std::size_t>(out.size() / channels, quantum_frames);
    const std::size_t samples = n * channels;
    const std::span<float> block = out.first(samples);

    engine.tap_frames = 0;
    if (engine.param_refused.events != 0) {
        // One record for every refusal since the last quantum, however many a flood brought.
        sink(param_refused(engine.param_refused));
        engine.param_refused = ParamRefused{};
    }
    const double t0 = static_cast<double>(frame) / engine.rate;
    const double lost = engine.lost_time.measure(frame, now_ms, engine.rate);

    render_decks(engine, n, t0, lost, sink);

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
    if (engine.voices) {
        engine.voices->read(std::span<float>(mixer.voices_in.left).first(n),
                            std::span<float>(mixer.voices_in.right).first(n));
    } else {
        mixer.voices_in.clear();
    }

    mixer.process(engine.deck_outs, block, channels, t0);

    graph::MixReport report{graph::MixReport::Dip{}};
    while (mixer.pop_report(report)) {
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

    if (engine.muted) { std::fill(block.begin(), block.end(), 0.0f); }

    if (engine.cue_writer) {
        const dsp::Stereo& cue = mixer.cue_device_out;
        for (std::size_t i = 0; i < n; ++i) {
            engine.cue_out[2 * i] = engine.muted ? 0.0f : cue.left[i];
            engine.cue_out[2 * i + 1] = engine.muted ? 0.0f : cue.right[i];
        }
    }

    const dsp::Stereo& master = mixer.limited_master;
    const std::size_t m = std::min(n, master.frames());
    for (std::size_t i = 0; i < m; ++i) {
        engine.tap_out[2 * i] = master.left[i];
        engine.tap_out[2 * i + 1] = master.right[i];
    }
    engine.tap_frames = m;

    // Whatever the host set (a "hold" gain of 1e308, say), what leaves for a device or the tap is
    // finite and within full scale.
    dsp::scrub_to_full_scale(block.data(), block.size());
    if (engine.cue_writer) { dsp::scrub_to_full_scale(engine.cue_out.data(), 2 * n); }
    dsp::scrub_to_full_scale(engine.tap_out.data(), 2 * m);
}

}  // namespace auralith::engine
