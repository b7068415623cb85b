#pragma once
// Commands for the rendering thread, and how the control loop queues them.
//
// A Cmd is a fixed-size record that refers to nothing the control loop keeps: names are inline
// (at most 31 bytes), sample planes, records and cue writers travel as owned boxes. The control
// loop pushes commands into the command ring (1024 records); when the ring is full they wait in
// the command backlog (at most 65536) so that nothing is lost and order is kept. The rendering
// thread takes a command out of the ring and consumes it; whatever a command displaces goes back
// through the report ring to be freed off the rendering thread. Command lines become commands
// in pipe/translate.h; this module knows nothing of the wire.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "deck/deck.h"
#include "deck/ops.h"
#include "deck/record.h"
#include "graph/route.h"
#include "rt/ring.h"

namespace auralith::cue {
struct Writer;  // the engine's end of a cue output (audio device layer)
}

namespace auralith::command {

using deck::DeckOp;  // the deck's own vocabulary, carried as is

// An owning pointer whose deleter is chosen where the object is made, so a command can carry a
// type whose definition the command's users never see.
template <class T>
struct Dropper {
    void (*drop)(T*) noexcept = nullptr;
    void operator()(T* object) const noexcept {
        if (drop != nullptr) { drop(object); }
    }
};
template <class T>
using Owned = std::unique_ptr<T, Dropper<T>>;

template <class T>
[[nodiscard]] Owned<T> own(std::unique_ptr<T> object) noexcept {
    return Owned<T>(object.release(), Dropper<T>{[](T* p) noexcept { delete p; }});
}

// Sample planes of a patch, one plane of 32-bit floats per channel.
using Planes = std::vector<deck::Plane>;

// Bytes of patch samples that a reader has read and that are not yet freed. The reader waits
// while it is past its limit, so a long payload never lies in memory whole beside its record.
// Any thread; the count only goes down where planes are freed (never the rendering thread).
struct PatchBudget {
    std::atomic<std::uint64_t> bytes{0};
};

// Frees a patch's planes and gives their bytes back to the budget they were counted in.
struct PlanesDrop {
    std::shared_ptr<PatchBudget> budget;
    std::uint64_t bytes = 0;

    PlanesDrop() noexcept = default;
    PlanesDrop(std::shared_ptr<PatchBudget> counted_in, std::uint64_t counted) noexcept
        : budget(std::move(counted_in)), bytes(counted) {}
    // Planes made without a budget (offline scripts, tests) convert from a plain box.
    PlanesDrop(std::default_delete<Planes>) noexcept {}  // NOLINT: implicit on purpose

    void operator()(Planes* planes) const noexcept {
        delete planes;
        if (budget) { budget->bytes.fetch_sub(bytes, std::memory_order_release); }
    }
};
using PlanesBox = std::unique_ptr<Planes, PlanesDrop>;

// Record plane a patch writes: every plane (a mono patch feeds them all) or just one.
inline constexpr std::uint32_t every_plane = UINT32_MAX;
using WriterBox = Owned<cue::Writer>;

enum class ParamOp : std::uint8_t { value = 0, set = 1, ramp = 2, target = 3, cancel = 4 };

// Longest node or parameter name a command carries; longer ones are cut on bytes.
inline constexpr std::size_t cmd_name_bytes = 31;

// The cases of a command. They stand outside Cmd so that each is a complete type, default
// member values included, before the variant that holds them is declared.
namespace cmds {

struct Install {
    std::uint64_t deck = 0;
    deck::RecordBox record;
};
struct Unload {
    std::uint64_t deck = 0;
};
struct Patch {
    std::uint64_t deck = 0;
    std::uint64_t tid = 0;
    std::uint64_t off = 0;
    PlanesBox planes;
    // A long payload arrives as pieces, plane after plane as the wire carries it: a piece
    // writes its samples into record plane `plane` only (every_plane: as a whole patch does),
    // and only the pieces of the last plane add their frames to the filled list. Only the first
    // piece of a patch line (`lead`) says why it cannot land; the rest of a refused or cut
    // patch goes quietly.
    std::uint32_t plane = every_plane;
    bool fills = true;
    bool lead = true;
    // Frames at the start of a one-plane piece that already lie in the record: the control loop
    // moved their pages there (never more than the record takes). The rendering thread copies
    // only the rest.
    std::uint64_t placed = 0;
};
struct Deck {
    std::uint64_t deck = 0;
    DeckOp op;
    // A key op only: a stretcher prepared at this key follows (a Stretcher command, maybe much
    // later). Until it arrives the deck keeps its stretcher's transposition and lets the key
    // lock carry the sound.
    bool stretcher_follows = false;
};
struct Param {
    ParamOp op = ParamOp::value;
    std::uint8_t node_len = 0;
    std::array<char, cmd_name_bytes> node{};  // zero past node_len
    std::uint8_t name_len = 0;
    std::array<char, cmd_name_bytes> name{};  // zero past name_len
    double value = 0.0;
    double at = 0.0;  // engine seconds
    double tau = 0.0;

    [[nodiscard]] std::string_view node_view() const noexcept { return {node.data(), node_len}; }
    [[nodiscard]] std::string_view name_view() const noexcept { return {name.data(), name_len}; }
};
struct Grid {
    double at = 0.0;  // engine seconds
    double phase = 0.0;
    double bps = 0.0;
};
// The routing as the control loop cleaned it: every deck channel below 6, both pairs below 32
// and apart.
using Route = graph::Route;
struct Mute {
    bool on = false;
};
struct MicStep {
    double step = 0.0;  // read step of the voices input: the mic rate over the engine rate
};
struct CueSwap {
    WriterBox writer;  // empty: remove the cue output
};
// A stretcher prepared for a deck at a transposition (see prepared_stretcher). An empty box
// says the preparation failed: the deck gives the key to the stretcher it has.
struct Stretcher {
    std::uint64_t deck = 0;
    std::int32_t semis = 0;
    deck::StretcherBox box;
};

}  // namespace cmds

struct Cmd {
    using Install = cmds::Install;
    using Unload = cmds::Unload;
    using Patch = cmds::Patch;
    using Deck = cmds::Deck;
    using Param = cmds::Param;
    using Grid = cmds::Grid;
    using Route = cmds::Route;
    using Mute = cmds::Mute;
    using MicStep = cmds::MicStep;
    using CueSwap = cmds::CueSwap;
    using Stretcher = cmds::Stretcher;

    // Cases in tag order: a case's index is its tag (0 install ... 9 cue swap, 10 stretcher).
    std::variant<Install, Unload, Patch, Deck, Param, Grid, Route, Mute, MicStep, CueSwap, Stretcher> command;

    [[nodiscard]] std::size_t tag() const noexcept { return command.index(); }
};

static_assert(std::is_nothrow_move_constructible_v<Cmd> && std::is_nothrow_move_assignable_v<Cmd>);

inline constexpr std::size_t cmd_ring_capacity = 1024;
inline constexpr std::size_t cmd_backlog_limit = 65536;

using CmdRing = rt::RecordEnds<Cmd>;
using CmdProducer = rt::RecordProducer<Cmd>;
using CmdConsumer = rt::RecordConsumer<Cmd>;
// Commands that found the ring full, oldest first; the control loop's alone.
using CmdBacklog = std::deque<Cmd>;

[[nodiscard]] inline CmdRing make_cmd_ring() { return rt::make_record_ring<Cmd>(cmd_ring_capacity); }

// Queues one command. While the backlog holds commands the new one joins it at the back, so
// commands reach the rendering thread in the order they were queued. Returns false only when
// the backlog already holds cmd_backlog_limit commands: the command is then released here with
// everything it owns and the caller says "command backlog full".
[[nodiscard]] bool send_cmd(CmdProducer& ring, CmdBacklog& backlog, Cmd cmd);

// Moves backlogged commands into the ring, oldest first, while it has room. Runs at the start of
// every control-loop pass.
void feed_cmds(CmdProducer& ring, CmdBacklog& backlog) noexcept;

// For a deck command about to be sent to an engine running at engine_rate Hz: for a key change,
// the command carrying a stretcher prepared at its transposition (deck::make_stretcher, about a
// tenth of a second of work), sent after the key so that the rendering thread never prepares the
// vocoder for a new transposition itself. None for every other command (and when no stretcher
// can be built at that rate). Its vocoder runs where the engine's do (Engine::vocoder_thread).
// Synchronous: live and pipe mode prepare on the key worker instead.
[[nodiscard]] std::optional<Cmd> prepared_stretcher(
    const Cmd& cmd, double engine_rate,
    deck::stretch::VocoderThread vocoder_thread = deck::stretch::VocoderThread::caller);

// The key op's semitones when cmd is a deck key command, else none.
[[nodiscard]] std::optional<std::int32_t> key_semis(const Cmd& cmd) noexcept;

// Sends a deck command the synchronous way (offline, benches): for a key change, the key
// flagged to wait for its stretcher, then the prepared stretcher, through `send`.
template <class Send>
void send_deck_cmd(Cmd cmd, double engine_rate, Send&& send,
                   deck::stretch::VocoderThread vocoder_thread = deck::stretch::VocoderThread::caller) {
    std::optional<Cmd> stretcher = prepared_stretcher(cmd, engine_rate, vocoder_thread);
    if (stretcher) { std::get<Cmd::Deck>(cmd.command).stretcher_follows = true; }
    send(std::move(cmd));
    if (stretcher) { send(std::move(*stretcher)); }
}

}  // namespace auralith::command
