#include "engine/engine.h"

// Command application: what each Cmd does to the engine, between quanta on the rendering
// thread (see command() in engine.h). The quantum itself is rendered in quantum.cpp.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json_text/json_reader.h"
#include "deck/studio.h"
#include "deck/transport.h"
#include "params/params.h"

namespace auralith::engine {

namespace {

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

void param(Engine& engine, const command::Cmd::Param& c, double now) noexcept {
    std::string_view node = c.node_view();
    std::string_view name = c.name_view();
    // A cut inside a multi-byte character leaves text that is not UTF-8: it counts as empty.
    if (!json_text::is_utf8(node)) { node = {}; }
    if (!json_text::is_utf8(name)) { name = {}; }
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

// One handler for each case of Cmd. std::visit needs a handler for every case, so a command
// added to Cmd without one here fails to build instead of being dropped unapplied.
struct Apply {
    Engine& engine;
    const BackSink& sink;
    double now;

    void operator()(command::Cmd::Install& c) const noexcept { install(engine, c, sink); }
    void operator()(command::Cmd::Unload& c) const noexcept { unload(engine, c, sink); }
    void operator()(command::Cmd::Patch& c) const noexcept { patch(engine, c, sink); }
    void operator()(command::Cmd::Deck& c) const noexcept { deck_op(engine, c, sink, now); }
    void operator()(command::Cmd::Param& c) const noexcept { param(engine, c, now); }
    void operator()(command::Cmd::Grid& c) const noexcept { grid(engine, c); }
    void operator()(command::Cmd::Route& c) const noexcept { route(engine, c); }
    void operator()(command::Cmd::Mute& c) const noexcept { engine.muted = c.on; }
    void operator()(command::Cmd::MicStep& c) const noexcept {
        if (engine.voices) { engine.voices->step = c.step; }
    }
    void operator()(command::Cmd::CueSwap& c) const noexcept { cue_swap(engine, c, sink); }
    void operator()(command::Cmd::Stretcher& c) const noexcept { stretcher(engine, c, sink); }
};

}  // namespace

void command(Engine& engine, command::Cmd&& cmd, const BackSink& sink, double now) noexcept {
    std::visit(Apply{engine, sink, now}, cmd.command);
}

}  // namespace auralith::engine
