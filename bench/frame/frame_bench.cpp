// Cost of the engine on its rendering thread at 48 kHz, stereo: one device buffer through
// render_block with four playing decks (through the mixer, and with the decks summed straight
// out), the frame's own overhead on tiny buffers, and applying single commands.
// Run: build/release/bench/frame_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "control/reader.h"
#include "deck/test_records.h"
#include "engine/back.h"
#include "engine/engine.h"
#include "engine/frame.h"
#include "params/params.h"
#include "command/command.h"
#include "platform/memory/memory.h"

namespace {

using namespace auralith;
using namespace auralith::engine;

constexpr double rate = 48000.0;

deck::RecordBox tone(std::uint64_t id, std::uint64_t frames) {
    std::vector<float> period(4801);
    for (std::size_t i = 0; i < period.size(); ++i) {
        period[i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i) * static_cast<double>(id)));
    }
    return deck::testing::whole_record_box(
        frames, rate, [&](std::uint64_t i, float& left, float& right) { left = right = period[i % period.size()]; },
        id);
}

struct Rig {
    std::unique_ptr<Engine> engine = make_engine(rate);
    Carry carry{2};
    command::CmdRing cmds = command::make_cmd_ring();
    ReportEnds reports = make_report_ring();
    PositionSnapshot snapshot;
    std::uint64_t frame = 0;

    explicit Rig(bool bypass) {
        engine->mixer_bypass = bypass;
        const BackSink sink = reports.writer.sink();
        for (std::uint64_t d = 0; d < deck_count; ++d) {
            // A minute of audio, looped over its first 50 s so the decks never run out.
            engine::command(*engine, command::Cmd{command::Cmd::Install{d, tone(d + 1, 48000 * 60)}}, sink, 0.0);
            const deck::DeckOp loop{deck::DeckOp::Loop{true, 0.0, 50.0, std::nullopt}};
            engine::command(*engine, command::Cmd{command::Cmd::Deck{d, loop}}, sink, 0.0);
            deck::DeckOp::Transport t;
            t.rate = 1.0 + 0.01 * static_cast<double>(d);
            t.playing = true;
            t.immediate = true;
            engine::command(*engine, command::Cmd{command::Cmd::Deck{d, deck::DeckOp{t}}}, sink, 0.0);
        }
    }
    void render(std::vector<float>& out) {
        render_block(*engine, carry, cmds.consumer, reports.writer, snapshot, out,
                     static_cast<double>(frame) / rate * 1000.0, 2, frame);
        frame += out.size() / 2;
        Back b;
        while (reports.reader.try_pop(b)) {}
    }
};

// One device buffer of state.range(0) frames, four decks playing.
void BM_render_block(benchmark::State& state, bool bypass) {
    Rig rig(bypass);
    std::vector<float> out(2 * static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        rig.render(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));  // frames
}
BENCHMARK_CAPTURE(BM_render_block, mixer, false)->Arg(128)->Arg(512)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_render_block, decks_summed, true)->Arg(128)->Arg(512)->Arg(1)->Unit(benchmark::kMicrosecond);

// One patch of 1024 stereo frames into a record, planes retired through the report ring.
void BM_command_patch(benchmark::State& state) {
    Rig rig(true);
    const BackSink sink = rig.reports.writer.sink();
    std::uint64_t off = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto planes = std::make_unique<command::Planes>(2, deck::Plane(1024, 0.25f));
        state.ResumeTiming();
        engine::command(*rig.engine, command::Cmd{command::Cmd::Patch{0, 1, off, std::move(planes)}}, sink, 0.0);
        off = (off + 4096) % (48000 * 50);
        state.PauseTiming();
        Back b;
        while (rig.reports.reader.try_pop(b)) {}
        state.ResumeTiming();
    }
}
BENCHMARK(BM_command_patch);

// A param command on strip 5's fader.
command::Cmd::Param strip5_fader(command::ParamOp op) {
    command::Cmd::Param p;
    p.op = op;
    std::memcpy(p.node.data(), "strip5", 6);
    p.node_len = 6;
    std::memcpy(p.name.data(), "fader", 5);
    p.name_len = 5;
    return p;
}

// One piece of a long patch (what the readers cut a payload into: 65536 frames of one plane)
// applied before one quantum, into a five-minute record whose pages were never written (every
// piece lands on fresh pages): with its pages moved into the record by the control loop first,
// as the engine does (moved), and copied whole by the rendering thread (copied).
void BM_patch_piece(benchmark::State& state, bool moved) {
    Rig rig(true);
    const BackSink sink = rig.reports.writer.sink();
    constexpr std::uint64_t piece = control::patch_piece_frames;
    constexpr std::uint64_t record_frames = 48000 * 300;
    float* left = nullptr;
    std::uint64_t off = record_frames;
    for (auto _ : state) {
        state.PauseTiming();
        if (off + piece > record_frames) {
            // Start again on a fresh record: every piece must meet pages never written.
            deck::RecordBox record = std::make_unique<deck::Record>(deck::Record::empty(9, record_frames, rate));
            left = record->planes[0].data();
            engine::command(*rig.engine, command::Cmd{command::Cmd::Install{1, std::move(record)}}, sink, 0.0);
            Back b;
            while (rig.reports.reader.try_pop(b)) {}
            off = 0;
        }
        auto planes = std::make_unique<command::Planes>(1, deck::Plane(piece, 0.25f));
        std::uint64_t placed = 0;
        if (moved && platform::memory::move_pages((*planes)[0].data(), left + off, piece * sizeof(float))) {
            placed = piece;
        }
        command::Cmd cmd{command::Cmd::Patch{1, 9, off, std::move(planes), 0, false, true, placed}};
        state.ResumeTiming();
        engine::command(*rig.engine, std::move(cmd), sink, 0.0);
        state.PauseTiming();
        off += piece;
        Back b;
        while (rig.reports.reader.try_pop(b)) {}
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(piece * sizeof(float)));
}
BENCHMARK_CAPTURE(BM_patch_piece, moved, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_patch_piece, copied, false)->Unit(benchmark::kMicrosecond);

// The commands of one quantum (commands_per_quantum "param" set events) on one knob that
// already holds its most events, the times in descending order so that every insertion moves
// the whole list: the worst a flood of future events makes of one quantum.
void BM_param_flood_quantum(benchmark::State& state) {
    Rig rig(true);
    const BackSink sink = rig.reports.writer.sink();
    command::Cmd::Param p = strip5_fader(command::ParamOp::set);
    p.value = 1.0;
    double at = 1e6;
    for (auto _ : state) {
        state.PauseTiming();
        // Room for one quantum's events: cancel back to the most minus a quantum.
        params::Param* fader = rig.engine->mixer.params.resolve("strip5", "fader");
        fader->cancel_from(0.0);
        for (std::size_t i = 0; i + commands_per_quantum < params::Param::max_events; ++i) {
            (void)fader->set_value_at(1.0, 2e6 + static_cast<double>(i));
        }
        state.ResumeTiming();
        for (std::size_t i = 0; i < commands_per_quantum; ++i) {
            p.at = at;
            at -= 1e-3;
            engine::command(*rig.engine, command::Cmd{p}, sink, 0.0);
        }
    }
}
BENCHMARK(BM_param_flood_quantum)->Unit(benchmark::kMicrosecond);

// One param command by node and name (resolution plus scheduling).
void BM_command_param(benchmark::State& state) {
    Rig rig(true);
    const BackSink sink = rig.reports.writer.sink();
    command::Cmd::Param p = strip5_fader(command::ParamOp::value);
    double v = 0.0;
    for (auto _ : state) {
        p.value = v;
        v = v > 1.0 ? 0.0 : v + 0.001;
        engine::command(*rig.engine, command::Cmd{p}, sink, 0.0);
    }
}
BENCHMARK(BM_command_param);

}  // namespace

BENCHMARK_MAIN();
