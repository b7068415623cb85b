#pragma once
// The whole audio engine: four decks, the mix graph, the blocks that carry each quantum's results
// out, and the small state that commands set (route, mute, cue writer, voices input).
// engine.cpp makes an engine, command.cpp applies commands, quantum.cpp renders.
//
// Threads: make_engine runs on the control thread and allocates everything; the engine is then
// moved whole to its one rendering thread (the output callback, the pipe render thread or the
// offline loop), which alone calls command() and quantum(). Neither allocates, frees, locks or
// waits in the steady state; what they displace leaves through the BackSink. The exceptions,
// both forced by the host sending far more than any performance does: a parameter with more
// pending events than its pool holds grows on the heap, and a deck record with more than
// filled_room separate filled ranges grows its list on the heap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "deck/deck.h"
#include "deck/record.h"
#include "dsp/dsp.h"
#include "engine/back.h"
#include "engine/lost_time.h"
#include "graph/mixer.h"
#include "command/command.h"
#include "rt/ring.h"
#include "voice/voices.h"

namespace auralith::engine {

// Frames of one quantum: every engine block has this length.
using dsp::quantum_frames;
using dsp::deck_count;
// Separate filled ranges a deck's record can hold before a patch must grow its list on the heap.
inline constexpr std::size_t filled_room = 1024;

struct Engine {
    LostTime lost_time;
    graph::Mixer mixer;
    std::array<deck::Deck, deck_count> decks;
    std::array<dsp::Stereo, deck_count> deck_outs;
    // The master limiter's output of the last quantum, interleaved stereo, and its valid frames.
    std::array<float, 2 * quantum_frames> tap_out{};
    std::uint64_t tap_frames = 0;
    // Deck events raised while one deck op runs or one deck renders; drained right after.
    deck::DeckEvents events;
    // The cue device's 128 interleaved stereo frames of the last quantum.
    std::array<float, 2 * quantum_frames> cue_out{};
    std::unique_ptr<voice::VoicesReader> voices;  // live mode only
    double rate = 0.0;
    // Where the decks' stretcher vocoders run; stretchers prepared for this engine's key changes
    // are made the same way.
    deck::stretch::VocoderThread vocoder_thread = deck::stretch::VocoderThread::caller;
    command::WriterBox cue_writer;
    bool mixer_bypass = false;  // offline scripts without a mixer: decks summed straight out
    bool muted = false;
    // Parameter events refused since the last quantum; said once at the next quantum.
    ParamRefused param_refused;

    // Filled-range storage made with the engine, so patches merge without allocating: each
    // installed record borrows its deck's list (its own goes back with it when it retires), and
    // merges go through the scratch list.
    std::array<std::vector<deck::FrameRange>, deck_count> filled_lists;
    std::array<bool, deck_count> borrows_filled{};
    std::vector<deck::FrameRange> filled_scratch;

    explicit Engine(double rate_hz,
                    deck::stretch::VocoderThread vocoder_thread = deck::stretch::VocoderThread::caller);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

// Control thread: a complete engine for a sample rate (positive), its decks' stretcher vocoders
// running where vocoder_thread says (on workers of their own in live mode).
[[nodiscard]] std::unique_ptr<Engine> make_engine(
    double rate, deck::stretch::VocoderThread vocoder_thread = deck::stretch::VocoderThread::caller);

// Control thread, before the engine starts rendering: gives it a voices reader over the voices
// ring's reading end.
void attach_voices(Engine& engine, rt::SampleConsumer ring);

// Rendering thread, between quanta: applies one command. Everything the command owns moves into
// the engine or leaves through the sink (so dropping the moved-from command frees nothing).
// now is the engine time in seconds of the quantum about to be rendered.
void command(Engine& engine, command::Cmd&& cmd, const BackSink& sink, double now) noexcept;

// Rendering thread: renders one quantum of out.size() / channels frames (at most 128) into out,
// interleaved. frame is the engine frame of the block's start; now_ms the host time in ms at
// which the block is due (it feeds only the lost-time detector). Zero channels renders nothing.
void quantum(Engine& engine, std::span<float> out, std::uint64_t channels, std::uint64_t frame,
             const BackSink& sink, double now_ms) noexcept;

// The deck listing of a dip record: for each deck that holds a record, in order,
// "deck N [playing .. jog ..[/scratch] omega .. rate .. trim .. studio ..[/mt] w .. settling ..
// loop ..] ". Written into the dip's inline text (cut at its capacity). Never allocates.
void write_dip_text(const std::array<deck::Deck, deck_count>& decks, Dip& dip) noexcept;

// Rendering thread: sends the deck events that one deck op or one deck's render raised (in
// engine.events) through the sink as deck `deck`'s, and empties the list. Used by command() and
// quantum().
void drain_events(Engine& engine, std::uint64_t deck, const BackSink& sink) noexcept;

}  // namespace auralith::engine
