#pragma once
// The control loop: the main thread's loop that decides everything. It takes the messages the
// command reader and the bulk lane put on the control channel, answers "time" itself, hands
// loads to the loader, turns every deck, mixing and routing word into a Cmd for the rendering
// thread, releases sample patches one per pass, and hands the microphone and cue-output words
// to the device side. It never waits for the rendering thread: commands that find the command
// ring full wait in the backlog, patches in the patch queue. It watches the rendering side's
// progress and tells the input threads when nothing renders, so that they never wait for patch
// memory that only rendering frees.
//
// Live mode and pipe mode share this loop. They differ in what ControlPorts carries: live mode
// gives the loader's queues and a Devices (microphone, cue outputs, output listing); pipe mode
// gives neither, and the loop then answers with the refusals of a device-less engine.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "control/keys.h"
#include "deck/record.h"
#include "dsp/dsp.h"
#include "control/channel.h"
#include "rt/clock.h"
#include "command/command.h"
#include "pipe/in.h"
#include "pipe/out.h"

namespace platform::clock {
class Clock;
}

namespace auralith::control {

// Most frames an "alloc" may ask for: three hours at 48 kHz.
inline constexpr std::uint64_t alloc_frames_limit = 518400000;
// Rates a "mic" line may name, in Hz (0 names none). The fed capture's ring and the voice
// input's read step are sized from the rate; no device or host runs outside this span, and a
// rate far past it would ask for gigabytes.
inline constexpr std::uint32_t mic_rate_least_hz = 1000;
inline constexpr std::uint32_t mic_rate_most_hz = 768000;
// A patch is released only while more than this many command-ring slots are free, so patches
// never crowd out the commands that follow them.
inline constexpr std::size_t patch_ring_reserve = 64;
// Rendering that has moved no frame for this long counts as stopped (a lost device, a stream
// that no longer runs): the input threads then refuse patches they would have to wait for.
inline constexpr std::chrono::milliseconds render_stall_limit{2000};
// The same before the first frame: a healthy device's first callback may take longer (an idle
// null sink serves a new stream only from its next 2 s tick; a live engine was seen at frame 0
// for 1.3 s after "hello").
inline constexpr std::chrono::milliseconds render_start_limit{3000};

// The loop's side of the command ring: the ring's writing end and the backlog in front of it.
// Control-loop thread only.
class Commands {
public:
    Commands(command::CmdProducer ring, pipe::LineSink& sink) noexcept;

    // Queues one command. When the backlog refuses it (65536 commands already wait) the command
    // is released here, error "command backlog full" is said and false is returned.
    bool send(command::Cmd cmd);
    // The same without the error line, for callers that say their own.
    [[nodiscard]] bool offer(command::Cmd cmd);
    // Moves backlogged commands into the ring while it has room.
    void feed() noexcept;

    [[nodiscard]] bool backlog_empty() const noexcept { return backlog_.empty(); }
    [[nodiscard]] std::size_t backlog_size() const noexcept { return backlog_.size(); }
    // Free ring slots, the consumer's position read afresh.
    [[nodiscard]] std::size_t ring_free() noexcept { return ring_.free(); }
    // Pushes straight into the ring (the patch release, which checked for room itself).
    [[nodiscard]] bool push_direct(command::Cmd& cmd) noexcept { return ring_.try_push(cmd); }
    // Releases every backlogged command unapplied (the end of the loop).
    void clear() noexcept { backlog_.clear(); }

    [[nodiscard]] pipe::LineSink& sink() noexcept { return *sink_; }

private:
    command::CmdProducer ring_;
    command::CmdBacklog backlog_;
    pipe::LineSink* sink_;
};

// The device side of the loop: the microphone, cue outputs and the output listing. Live mode
// fills it; every call runs on the control-loop thread, between messages, and must not wait
// for other threads beyond taking one short lock.
class Devices {
public:
    virtual ~Devices() = default;
    // Once per pass, after the backlog feed and before loaded records: handle what other
    // threads left for the loop (started or failed cue outputs).
    virtual void poll(Commands& commands) = 0;
    // A "mic" line.
    virtual void mic(const pipe::In::Mic& line, Commands& commands) = 0;
    // A "cueout" line.
    virtual void cue_out(const pipe::In::CueOut& line, Commands& commands) = 0;
    // An "outputs" line.
    virtual void outputs() = 0;
};

// The noise suppression level of a "mic" line's "ns": "low" 0, "moderate" 1, "off" 4, anything
// else (the empty default included) 2.
[[nodiscard]] std::uint8_t noise_level(std::string_view ns) noexcept;

// How the loop ended.
enum class End : std::uint8_t { stdin_closed, quit };

struct ControlPorts {
    command::CmdProducer commands;  // the command ring's writing end
    control::Receiver receiver;     // the control channel
    // Frames rendered so far (the position snapshot's frame_end): "now" and time replies.
    const std::atomic<std::uint64_t>* frame_end = nullptr;
    // Turns "at_ns" into engine seconds. Live: the published (host_ns, frame) pair; pipe: a
    // pair that stays (0, 0), so at_ns / 1e9.
    rt::HostClock host_clock;
    double rate = 48000.0;                          // engine rate, Hz
    const platform::clock::Clock* clock = nullptr;  // the engine clock
    std::uint64_t start_ns = 0;                     // the start instant on that clock
    // Live mode: the loader's queues. None: "load" is refused as a device-less engine does.
    std::optional<deck::LoadQueues> loads;
    // Live mode: the device side. None: "mic" on is refused, "cueout" and "outputs" do nothing.
    Devices* devices = nullptr;
    pipe::LineSink* sink = nullptr;  // standard output when null
    // Live mode ends with a "bye" line; pipe mode says none.
    bool say_bye = true;
    // Live mode: a device drives the rendering, and a lost device or a stream that no longer
    // runs halts it; the loop then tells the input threads (render_stall_limit). Pipe mode's
    // render thread is the engine's own and always moves on: a slow machine may hold it for
    // seconds, and a patch refused then would be lost for nothing.
    bool watch_rendering = false;
};

// Where the samples of a deck's record lie, as the loop last sent that record to the rendering
// thread (an install not yet applied counts). Only the loop sends the commands that install and
// retire records, so a record it sent stays alive at least until it sends the next install or
// unload for that deck: until then the loop may move a patch's pages into the record (never
// write its samples) while the rendering thread owns it.
struct SentRecord {
    bool present = false;
    std::uint64_t id = 0;
    std::uint64_t frames = 0;
    std::array<float*, 2> planes{};  // planes 0 and 1 (one when the record has one)
    std::size_t plane_count = 0;

    [[nodiscard]] static SentRecord of(const deck::Record& record) noexcept;
};

// The loop's state. Control-loop thread only.
class ControlLoop {
public:
    // make_stretcher prepares a key change's stretcher on the key worker: deck::make_stretcher
    // when empty.
    explicit ControlLoop(ControlPorts ports, MakeStretcher make_stretcher = {});

    // Runs passes until the end of input, a closed channel or "quit"; says bye{why} when the
    // ports ask for it. Backlogged commands and waiting patches stay until release().
    End run();

    // One pass (feed, device results, loaded records, prepared stretchers, patch release, one
    // wait for a message).
    // Returns the end once the loop has ended.
    std::optional<End> pass();

    // Releases backlogged commands and waiting patches, unapplied.
    void release() noexcept;

    [[nodiscard]] Commands& commands() noexcept { return commands_; }
    [[nodiscard]] std::size_t patches_waiting() const noexcept { return patches_.size(); }

private:
    struct Lines;
    // Every command line goes through pipe::dispatch to one of the handlers below.
    std::optional<End> handle(pipe::In& in);
    std::optional<End> deck_line(command::Cmd cmd, std::string_view word);
    std::optional<End> mixer_line(std::optional<command::Cmd> cmd);
    std::optional<End> line(pipe::In::Load& load);
    std::optional<End> line(pipe::In::Alloc& alloc);
    std::optional<End> line(pipe::In::Patch& patch);
    std::optional<End> line(pipe::In::Unload& unload);
    std::optional<End> line(pipe::In::Stall& stall);
    std::optional<End> line(pipe::In::Time& time);
    std::optional<End> line(pipe::In::Mic& mic);
    std::optional<End> line(pipe::In::MicIn& micin);
    std::optional<End> line(pipe::In::VoiceIn& voicein);
    std::optional<End> line(pipe::In::CueOut& cue);
    std::optional<End> line(pipe::In::Outputs& outputs);
    std::optional<End> line(pipe::In::Quit& quit);
    void hand_on_stretchers();
    void release_patch() noexcept;
    // Marks the rendering side stopped on the control channel once frame_end has not moved for
    // render_stall_limit (render_start_limit while it is 0), and running again as soon as it
    // moves.
    void watch_rendering() noexcept;
    // Moves the pages of a one-plane piece into its record where they line up with the
    // record's pages, so that the rendering thread copies at most a page's worth of the rest.
    void place_patch(control::PatchMsg& patch) noexcept;
    [[nodiscard]] double now_s() const noexcept;
    [[nodiscard]] std::uint64_t frame_end() const noexcept;

    ControlPorts ports_;
    pipe::LineSink* sink_;
    Commands commands_;
    std::deque<control::PatchMsg> patches_;
    std::array<SentRecord, dsp::deck_count> sent_{};
    KeyPreparer keys_;
    // The rendering watch: the frame last seen, since when (engine clock ns), and what the
    // channel was last told.
    std::optional<std::uint64_t> watched_frame_;
    std::uint64_t watched_since_ns_ = 0;
    bool rendering_stopped_ = false;
};

}  // namespace auralith::control
