#include "control/control.h"

#include <chrono>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "dsp/dsp.h"
#include "platform/clock/clock.h"
#include "loader/loader.h"
#include "platform/memory/memory.h"
#include "pipe/translate.h"

namespace auralith::control {

namespace {

constexpr std::string_view backlog_full = "command backlog full";

void say_error(pipe::LineSink& sink, std::string_view what) noexcept {
    pipe::say(sink, pipe::Out{pipe::Out::Error{what}});
}

// A deck command for a deck past the four: refused with one line.
void say_no_deck(pipe::LineSink& sink, std::string_view word, std::uint64_t deck) {
    say_error(sink, std::string(word) + " deck " + std::to_string(deck) + ": no such deck");
}

}  // namespace

Commands::Commands(command::CmdProducer ring, pipe::LineSink& sink) noexcept : ring_(std::move(ring)), sink_(&sink) {}

bool Commands::send(command::Cmd cmd) {
    if (command::send_cmd(ring_, backlog_, std::move(cmd))) { return true; }
    say_error(*sink_, backlog_full);
    return false;
}

bool Commands::offer(command::Cmd cmd) { return command::send_cmd(ring_, backlog_, std::move(cmd)); }

void Commands::feed() noexcept { command::feed_cmds(ring_, backlog_); }

std::uint8_t noise_level(std::string_view ns) noexcept {
    if (ns == "low") { return 0; }
    if (ns == "moderate") { return 1; }
    if (ns == "off") { return 4; }
    return 2;
}

ControlLoop::ControlLoop(ControlPorts ports, MakeStretcher make_stretcher)
    : ports_(std::move(ports)),
      sink_(ports_.sink != nullptr ? ports_.sink : &pipe::standard_output()),
      commands_(std::move(ports_.commands), *sink_),
      keys_(std::move(make_stretcher)) {}

std::uint64_t ControlLoop::frame_end() const noexcept {
    return ports_.frame_end != nullptr ? ports_.frame_end->load(std::memory_order_relaxed) : 0;
}

double ControlLoop::now_s() const noexcept {
    return ports_.rate > 0.0 ? static_cast<double>(frame_end()) / ports_.rate : 0.0;
}

End ControlLoop::run() {
    for (;;) {
        if (const std::optional<End> end = pass()) {
            if (ports_.say_bye) {
                const std::string_view why = *end == End::quit ? "quit" : "stdin closed";
                pipe::say(*sink_, pipe::Out{pipe::Out::Bye{why}});
            }
            return *end;
        }
    }
}

void ControlLoop::release() noexcept {
    commands_.clear();
    patches_.clear();
}

SentRecord SentRecord::of(const deck::Record& record) noexcept {
    SentRecord sent;
    sent.present = true;
    sent.id = record.id;
    sent.frames = record.frames;
    sent.plane_count = std::min<std::size_t>(record.planes.size(), 2);
    for (std::size_t c = 0; c < sent.plane_count; ++c) {
        sent.planes[c] = const_cast<float*>(record.planes[c].data());
    }
    return sent;
}

void ControlLoop::place_patch(control::PatchMsg& patch) noexcept {
    const SentRecord& record = sent_[patch.deck];
    if (patch.placed != 0 || !record.present || record.id != patch.tid || patch.off >= record.frames || !patch.planes ||
        patch.planes->size() != 1 || patch.plane >= record.plane_count) {
        return;  // the rendering thread refuses it, or copies it whole (a mono patch of one line)
    }
    deck::Plane& piece = (*patch.planes)[0];
    const std::size_t page_frames = platform::memory::page_bytes() / sizeof(float);
    const std::uint64_t frames = std::min<std::uint64_t>(piece.size(), record.frames - patch.off);
    const std::uint64_t whole = frames - frames % page_frames;
    if (whole == 0) { return; }
    // Only pages that line up on both sides move (the readers cut pieces so that they do);
    // everything else is copied by the rendering thread.
    if (platform::memory::move_pages(piece.data(), record.planes[patch.plane] + patch.off, whole * sizeof(float))) {
        patch.placed = whole;
    }
}

void ControlLoop::release_patch() noexcept {
    if (patches_.empty()) { return; }
    // A patch never overtakes a backlogged command, and leaves room in the ring for the
    // commands that follow it. Waiting here costs nothing: it is tried again next pass.
    if (!commands_.backlog_empty() || commands_.ring_free() <= patch_ring_reserve) { return; }
    control::PatchMsg& patch = patches_.front();
    place_patch(patch);
    command::Cmd cmd{command::Cmd::Patch{patch.deck, patch.tid, patch.off, std::move(patch.planes), patch.plane, patch.fills,
                                   patch.lead, patch.placed}};
    if (!commands_.push_direct(cmd)) {
        // Cannot happen with room counted above; keep the patch rather than lose it (its pages,
        // if they moved, are in the record already and moving them again moves zeros: the
        // placed count keeps them from being copied over).
        patch.planes = std::move(std::get<command::Cmd::Patch>(cmd.command).planes);
        return;
    }
    patches_.pop_front();
}

void ControlLoop::watch_rendering() noexcept {
    if (!ports_.watch_rendering || ports_.clock == nullptr || ports_.frame_end == nullptr) { return; }
    const std::uint64_t now_ns = ports_.clock->now_ns();
    const std::uint64_t frame = frame_end();
    if (watched_frame_ != frame) {
        watched_frame_ = frame;
        watched_since_ns_ = now_ns;
        if (rendering_stopped_) {
            rendering_stopped_ = false;
            ports_.receiver.set_rendering_stopped(false);
        }
        return;
    }
    const auto limit = frame == 0 ? render_start_limit : render_stall_limit;
    const auto limit_ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(limit).count());
    if (!rendering_stopped_ && now_ns - watched_since_ns_ >= limit_ns) {
        rendering_stopped_ = true;
        ports_.receiver.set_rendering_stopped(true);
    }
}

std::optional<End> ControlLoop::pass() {
    commands_.feed();
    watch_rendering();
    if (ports_.devices != nullptr) { ports_.devices->poll(commands_); }
    if (ports_.loads) {
        loader::hand_on_loaded(
            *ports_.loads->done,
            [this](std::uint64_t deck, deck::RecordBox& record) {
                // A refusal is said by hand_on_loaded, which then says no "loaded" line.
                const SentRecord sent = record && deck < dsp::deck_count ? SentRecord::of(*record) : SentRecord{};
                const bool taken = commands_.offer(command::Cmd{command::Cmd::Install{deck, std::move(record)}});
                if (taken && deck < dsp::deck_count) { sent_[deck] = sent; }
                return taken;
            },
            *sink_);
    }
    hand_on_stretchers();
    release_patch();

    const std::chrono::nanoseconds wait = !commands_.backlog_empty() ? std::chrono::milliseconds(1)
                                          : !patches_.empty()        ? std::chrono::milliseconds(2)
                                                                     : std::chrono::milliseconds(5);
    std::optional<control::Msg> message;
    switch (ports_.receiver.receive(message, wait)) {
        case control::Recv::timed_out: return std::nullopt;
        case control::Recv::disconnected: return End::stdin_closed;
        case control::Recv::message: break;
    }
    if (!message) { return End::stdin_closed; }
    if (auto* patch = std::get_if<control::PatchMsg>(&*message)) {
        if (patch->deck < dsp::deck_count) {
            patches_.push_back(std::move(*patch));
        } else if (patch->lead) {
            // The patch's samples are released with the message; a long patch's later pieces
            // follow quietly.
            say_error(*sink_, "patch deck " + std::to_string(patch->deck) + ": no such deck");
        }
        return std::nullopt;
    }
    return handle(std::get<pipe::In>(*message));
}

// A key line's stretcher, prepared on the key worker, follows its key to the rendering thread;
// a failed one goes as an empty box so that the deck stops waiting for it.
void ControlLoop::hand_on_stretchers() {
    for (KeyPreparer::Prepared& p : keys_.take()) {
        if (!p.box) {
            say_error(*sink_, "key deck " + std::to_string(p.deck) + ": no stretcher could be prepared at " +
                                  std::to_string(p.semis) + " semitones; the deck's own takes the key");
        }
        commands_.send(command::Cmd{command::Cmd::Stretcher{p.deck, p.semis, std::move(p.box)}});
    }
}

// The handler of every command line, for pipe::dispatch: one for each word that is not a deck or
// mixer word, and those two kinds.
struct ControlLoop::Lines {
    ControlLoop& loop;

    std::optional<End> deck(command::Cmd cmd, std::string_view word) { return loop.deck_line(std::move(cmd), word); }
    std::optional<End> mixer(std::optional<command::Cmd> cmd) { return loop.mixer_line(std::move(cmd)); }
    template <class Word>
    std::optional<End> operator()(Word& line) {
        return loop.line(line);
    }
};

std::optional<End> ControlLoop::handle(pipe::In& in) {
    return pipe::dispatch(in, ports_.host_clock, now_s(), Lines{*this});
}

std::optional<End> ControlLoop::line(pipe::In::Load& load) {
    if (!ports_.loads) {
        const std::string what = "load deck " + std::to_string(load.deck) +
                                 ": this engine has no disk to read; records arrive as samples";
        say_error(*sink_, what);
    } else if (auto why = loader::queue_load(*ports_.loads->jobs, load.deck, load.id, std::move(load.path))) {
        say_error(*sink_, *why);
    }
    return std::nullopt;
}

std::optional<End> ControlLoop::line(pipe::In::Alloc& alloc) {
    if (alloc.frames > alloc_frames_limit) {
        const std::string what =
            "alloc of " + std::to_string(alloc.frames) + " frames refused: past " + std::to_string(alloc_frames_limit);
        say_error(*sink_, what);
        return std::nullopt;
    }
    const std::string what = "alloc deck " + std::to_string(alloc.deck) + ": ";
    if (alloc.deck >= dsp::deck_count) {
        say_error(*sink_, what + "no such deck");
        return std::nullopt;
    }
    if (!std::isfinite(alloc.rate) || alloc.rate < 1.0) {
        say_error(*sink_, what + "rate must be a finite number of at least 1 Hz");
        return std::nullopt;
    }
    if (alloc.frames == 0) {
        say_error(*sink_, what + "no frames");
        return std::nullopt;
    }
    deck::RecordBox record;
    try {
        record = std::make_unique<deck::Record>(deck::Record::empty(alloc.id, alloc.frames, alloc.rate));
    } catch (const std::bad_alloc&) {
        // A record the machine cannot hold is refused rather than ending the engine.
        const std::string what = "alloc of " + std::to_string(alloc.frames) + " frames refused: out of memory";
        say_error(*sink_, what);
        return std::nullopt;
    }
    const SentRecord sent = SentRecord::of(*record);
    if (commands_.send(command::Cmd{command::Cmd::Install{alloc.deck, std::move(record)}})) {
        sent_[alloc.deck] = sent;
        const double seconds = static_cast<double>(alloc.frames) / alloc.rate;
        pipe::say(*sink_, pipe::Out{pipe::Out::Loaded{alloc.deck, alloc.id, alloc.frames, alloc.rate, seconds, 0}});
    }
    return std::nullopt;
}

std::optional<End> ControlLoop::line(pipe::In::Unload& unload) {
    if (unload.deck < dsp::deck_count) {
        if (commands_.send(command::Cmd{command::Cmd::Unload{unload.deck}})) { sent_[unload.deck] = SentRecord{}; }
    } else {
        say_no_deck(*sink_, "unload", unload.deck);
    }
    return std::nullopt;
}

std::optional<End> ControlLoop::deck_line(command::Cmd cmd, std::string_view word) {
    const std::uint64_t deck = std::get<command::Cmd::Deck>(cmd.command).deck;
    if (deck < dsp::deck_count) {
        // A key goes at once; its stretcher is prepared on the key worker and follows.
        const std::optional<std::int32_t> semis = command::key_semis(cmd);
        if (semis) { std::get<command::Cmd::Deck>(cmd.command).stretcher_follows = true; }
        if (commands_.send(std::move(cmd)) && semis) { keys_.queue(deck, *semis, ports_.host_clock.rate_hz()); }
    } else {
        say_no_deck(*sink_, word, deck);
    }
    return std::nullopt;
}

std::optional<End> ControlLoop::mixer_line(std::optional<command::Cmd> cmd) {
    // A param whose op is none of the five comes as none: nothing.
    if (cmd) { commands_.send(std::move(*cmd)); }
    return std::nullopt;
}

std::optional<End> ControlLoop::line(pipe::In::Time& time) {
    const std::uint64_t now_ns = ports_.clock != nullptr ? ports_.clock->now_ns() : 0;
    const std::uint64_t host_ns = now_ns > ports_.start_ns ? now_ns - ports_.start_ns : 0;
    pipe::say(*sink_, pipe::Out{pipe::Out::Time{time.id, host_ns, frame_end()}});
    return std::nullopt;
}

std::optional<End> ControlLoop::line(pipe::In::Mic& mic) {
    if (mic.on && mic.rate != 0 && (mic.rate < mic_rate_least_hz || mic.rate > mic_rate_most_hz)) {
        // Refused whole: a microphone already open stays open.
        say_error(*sink_, "mic: rate " + std::to_string(mic.rate) + " Hz refused: outside " +
                              std::to_string(mic_rate_least_hz) + " to " + std::to_string(mic_rate_most_hz));
        return std::nullopt;
    }
    if (ports_.devices != nullptr) {
        ports_.devices->mic(mic, commands_);
    } else if (mic.on) {
        say_error(*sink_, "mic: this engine has no mic");
    }
    return std::nullopt;
}

std::optional<End> ControlLoop::line(pipe::In::CueOut& cue) {
    if (ports_.devices != nullptr) { ports_.devices->cue_out(cue, commands_); }
    return std::nullopt;
}

std::optional<End> ControlLoop::line(pipe::In::Outputs&) {
    if (ports_.devices != nullptr) { ports_.devices->outputs(); }
    return std::nullopt;
}

std::optional<End> ControlLoop::line(pipe::In::Quit&) { return End::quit; }

// Patches come as patch messages from the reader (handled in pass), and the stall, micin and
// voicein words do their work in the reader or nowhere: nothing here.
std::optional<End> ControlLoop::line(pipe::In::Patch&) { return std::nullopt; }
std::optional<End> ControlLoop::line(pipe::In::Stall&) { return std::nullopt; }
std::optional<End> ControlLoop::line(pipe::In::MicIn&) { return std::nullopt; }
std::optional<End> ControlLoop::line(pipe::In::VoiceIn&) { return std::nullopt; }

}  // namespace auralith::control
