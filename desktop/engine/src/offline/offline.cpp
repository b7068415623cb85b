#include "offline/offline.h"


#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "deck/record.h"
#include "engine/back.h"
#include "engine/engine.h"
#include "offline/offline_render.h"
#include "offline/offline_script.h"
#include "rt/clock.h"
#include "command/command.h"
#include "pipe/out.h"
#include "pipe/translate.h"
#include "platform/thread/thread.h"

namespace auralith::main {

namespace {

// A script larger than this is not a script: refuse it rather than read a device or a huge
// file into memory.
constexpr std::size_t max_script_bytes = std::size_t{256} << 20;

struct TableRecord {
    std::vector<deck::Plane> planes;
    std::uint64_t frames = 0;
    double rate = 0.0;
};

// Says the engine's reports: deck events as "deck" lines stamped with the frame of the quantum
// under way, mixer reports as their lines. Everything else (dips, retired records and planes)
// is freed here on the spot.
struct Printer {
    std::uint64_t frame = 0;

    static void take(void* context, engine::Back&& back) noexcept {
        const auto* self = static_cast<const Printer*>(context);
        if (const auto* event = std::get_if<engine::DeckEvent>(&back.payload)) {
            pipe::say(pipe::Out{pipe::Out::Deck{event->deck, self->frame, event->report}});
        } else if (const auto* report = std::get_if<graph::MixReport>(&back.payload)) {
            pipe::say_mix(*report);
        }
    }
};

class Renderer {
public:
    Renderer(OfflineScript script, std::unordered_map<std::uint64_t, TableRecord> table,
             std::unique_ptr<engine::Engine> engine, std::uint64_t channels)
        : script_(std::move(script)),
          table_(std::move(table)),
          engine_(std::move(engine)),
          channels_(channels),
          sink_(&printer_, &Printer::take),
          no_clock_(clock_pair_, 0.0) {}

    // Applies the events due at frame a, then renders one quantum into out.
    std::optional<std::string> step(std::span<float> out, std::uint64_t a) {
        printer_.frame = a;
        const double secs = static_cast<double>(a) / script_.rate;
        while (next_event_ < script_.events.size() && script_.events[next_event_].frame <= a) {
            const pipe::In& in = script_.events[next_event_].cmd;
            ++next_event_;
            if (auto failure = apply(in, secs)) { return failure; }
        }
        engine::quantum(*engine_, out, channels_, a, sink_, secs * 1000.0 + stall_ms_);
        return std::nullopt;
    }

private:
    void send(command::Cmd&& cmd, double secs) { engine::command(*engine_, std::move(cmd), sink_, secs); }

    // The offline handler of every command line, for pipe::dispatch: deck and mixer words are
    // applied as the control loop applies them (the key's stretcher prepared on the spot), and
    // each other word has its own handler here.
    struct Lines {
        Renderer& r;
        double secs;

        std::optional<std::string> deck(command::Cmd cmd, std::string_view) {
            command::send_deck_cmd(std::move(cmd), r.engine_->rate, [&](command::Cmd c) { r.send(std::move(c), secs); });
            return std::nullopt;
        }
        std::optional<std::string> mixer(std::optional<command::Cmd> cmd) {
            // A param with an unknown operation comes as none: nothing.
            if (cmd) { r.send(std::move(*cmd), secs); }
            return std::nullopt;
        }
        std::optional<std::string> operator()(const pipe::In::Load& load) { return r.install(load.deck, load.id, secs); }
        std::optional<std::string> operator()(const pipe::In::Alloc& alloc) {
            return r.install(alloc.deck, alloc.id, secs);
        }
        std::optional<std::string> operator()(const pipe::In::Patch& patch) { return r.apply_patch(patch, secs); }
        std::optional<std::string> operator()(const pipe::In::Unload& unload) {
            r.send(command::Cmd{command::Cmd::Unload{unload.deck}}, secs);
            return std::nullopt;
        }
        std::optional<std::string> operator()(const pipe::In::Stall& stall) {
            // Nothing reaches the engine: its clock simply runs ahead of the frames from here on.
            r.stall_ms_ += stall.ms;
            return std::nullopt;
        }
        // The words of live inputs and devices change nothing here.
        template <class Word>
            requires pipe::is_one_of<Word, pipe::In::Time, pipe::In::Mic, pipe::In::MicIn, pipe::In::VoiceIn,
                                     pipe::In::CueOut, pipe::In::Outputs, pipe::In::Quit>
        std::optional<std::string> operator()(const Word&) {
            return std::nullopt;
        }
    };

    std::optional<std::string> apply(const pipe::In& in, double secs) {
        // "at_ns" means nothing without a host clock: the clock here has no rate, so it never
        // gives a time and only "at" (or now) counts.
        return pipe::dispatch(in, no_clock_, secs, Lines{*this, secs});
    }

    std::optional<std::string> install(std::uint64_t deck, std::uint64_t id, double secs) {
        const auto found = table_.find(id);
        if (found == table_.end()) { return "record " + std::to_string(id) + " not in script"; }
        const TableRecord& source = found->second;
        auto record = std::make_unique<deck::Record>();
        record->planes = source.planes;  // each install plays its own copy
        if (source.frames > 0) { record->filled.push_back({0, source.frames}); }
        record->id = id;
        record->frames = source.frames;
        record->rate = source.rate;
        send(command::Cmd{command::Cmd::Install{deck, std::move(record)}}, secs);
        return std::nullopt;
    }

    std::optional<std::string> apply_patch(const pipe::In::Patch& patch, double secs) {
        if (!patch.pcm) { return std::string("offline patch needs pcm"); }
        auto planes = std::make_unique<command::Planes>();
        const std::uint64_t channels = std::max<std::uint64_t>(patch.channels, 1);
        if (auto failure = read_planar(*patch.pcm, patch.frames, channels, *planes)) {
            return "patch pcm " + *patch.pcm + ": " + *failure;
        }
        send(command::Cmd{command::Cmd::Patch{patch.deck, patch.tid, patch.off, std::move(planes)}}, secs);
        return std::nullopt;
    }

    OfflineScript script_;
    std::unordered_map<std::uint64_t, TableRecord> table_;
    std::unique_ptr<engine::Engine> engine_;
    std::uint64_t channels_;
    Printer printer_;
    engine::BackSink sink_;
    rt::ClockPair clock_pair_;
    rt::HostClock no_clock_;
    std::size_t next_event_ = 0;
    double stall_ms_ = 0.0;
};

std::optional<std::string> build_table(const OfflineScript& script,
                                       std::unordered_map<std::uint64_t, TableRecord>& table) {
    for (const ScriptRecord& r : script.records) {
        TableRecord entry;
        if (auto failure = read_planar(r.pcm, r.frames, r.channels, entry.planes)) {
            return "pcm " + r.pcm + ": " + *failure;
        }
        // A one-channel record plays the same signal on both sides.
        if (entry.planes.size() == 1) { entry.planes.push_back(entry.planes[0]); }
        entry.frames = r.frames;
        entry.rate = r.rate;
        table[r.id] = std::move(entry);  // a later record with the same id replaces an earlier one
    }
    return std::nullopt;
}

}  // namespace

void enable_flush_to_zero() noexcept { platform::thread::flush_denormals(); }

std::optional<std::string> run_offline(std::string_view script_text, const std::string& out_path) {
    OfflineScriptRead read = read_offline_script(script_text);
    if (!read.ok()) { return "script: " + read.error; }
    OfflineScript& script = read.script;
    std::string fault = check_offline_script(script);
    if (!fault.empty()) { return fault; }
    const std::uint64_t channels = script.channels == 0 ? 2 : script.channels;

    std::unordered_map<std::uint64_t, TableRecord> table;
    if (auto failure = build_table(script, table)) { return failure; }

    std::unique_ptr<engine::Engine> engine = engine::make_engine(script.rate);
    engine->mixer_bypass = !script.mixer;

    OutFile out;
    if (auto failure = out.open(out_path)) { return failure; }

    const std::uint64_t frames = script.frames;
    const std::uint64_t block = script.block;
    Renderer renderer(std::move(script), std::move(table), std::move(engine), channels);
    const QuantumStep step = [&](std::span<float> part, std::uint64_t a) { return renderer.step(part, a); };
    if (auto failure = render_frames(frames, block, channels, step, out)) { return failure; }
    return out.flush();
}

std::optional<std::string> offline_main(const std::string& script_path, const std::string& out_path) {
    std::string text;
    if (auto failure = read_text_file(script_path, max_script_bytes, text)) { return "script: " + *failure; }
    try {
        return run_offline(text, out_path);
    } catch (const std::bad_alloc&) {
        return std::string("out of memory");
    }
}

}  // namespace auralith::main
