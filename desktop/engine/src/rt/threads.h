#pragma once
// The engine's threads, and the one function that starts them all: spawn(name, class, body)
// names the new thread as tools list it (top, gdb, /proc/<pid>/task/<tid>/comm), gives it its
// scheduling class and runs body there.
//
// Names: lower-case words, at most 15 bytes (all the system keeps), the same in every mode;
// "skiv-cue" is the cue road's name as the system knows it and stays so. A thread that is not
// started here keeps the name of the thread that started it, so an unnamed one shows up as a
// second "auralith" or as its starter's twin.
//
// Classes (ThreadClass): normal sets nothing, so the thread runs as the one that started it (a
// thread started by the live control loop inherits its user-initiated nice level); commands and
// reports are the user-initiated and user-interactive levels unless AURALITH_PRIO is "off";
// realtime is the scheduling of an audio device's own thread. A refused class is no failure: a
// body that takes a ThreadStart learns of it and says the note.
//
// Every engine thread, its class, what starts it and the rings (rt/ring.h) whose ends it holds
// (writer → reader):
// - "render" (pipe mode; normal): the pipe mode's start-up, once. Command ring (reader), report
//   ring (writer), tap ring (writer). Live mode renders on the device's own thread instead.
// - "reports" (reports): both modes' start-up, once. Report ring (reader).
// - "sample writer" (reports): both modes' start-up, once. Tap ring (reader), voice-out ring
//   (reader, through the voice-out slot).
// - "command reader" (live commands, pipe normal): both modes' start-up, once. Voices ring
//   (writer), capture ring (writer for "micin" payloads, through the page slot).
// - "bulk lane" (live commands, pipe normal): both modes' start-up, when the listener opened.
// - "bulk client" (normal): the bulk lane, one per connection, joined by the lane.
// - "loader deck 0".."loader deck 3" (normal): live start-up, one lane per deck, joined when
//   the loader goes (never, in the program).
// - "key prep" (normal): the control loop, once, at the first key change.
// - "cue supervisor" (normal): the control loop, one per "cueout" naming a device.
// - "skiv-cue" (normal): the cue supervisor; the cue road, joined by its CueOut (let go when it
//   is still opening after the supervisor's wait). It holds the cue output whose callback reads
//   the cue ring.
// - "cue dropper" (normal): the control loop, one per cue output replaced or closed.
// - "output lister" (normal): the control loop, one per "outputs".
// - "mic opener" (normal): the control loop, one per "mic" line naming a device, one at a time;
//   it opens the microphone (voice::start) so that the loop never waits for the sound server.
// - "mic dropper" (normal): the control loop, one per microphone it lets go; closing a stream
//   waits for the sound server.
// - "voice processor" (live commands): a mic opener or the control loop, one per microphone (or
//   page capture) started. Capture ring (reader), voice-out ring (writer).
// - "studio vocoder" (realtime): a studio key lock's stretcher whose vocoder runs on a worker
//   (chosen per stretcher when it is configured: live mode's decks and key changes), one per
//   such stretcher and joined by it; deck/stretch/worker.cpp starts it. Its job ring and output
//   queue (reader of the jobs, writer of the output).
// Not started by the engine: the main thread (the program's name; the control loop, of the
// commands class in live mode) and the audio layer's own loop threads ("threaded-ml"), on which
// the device callbacks run (the render callback and the cue road's callback: platform/audio gives
// them the realtime class).

#include <array>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/thread/thread.h"

namespace auralith::rt {

namespace thread_name {
inline constexpr const char* render = "render";
inline constexpr const char* reports = "reports";
inline constexpr const char* sample_writer = "sample writer";
inline constexpr const char* command_reader = "command reader";
inline constexpr const char* bulk_lane = "bulk lane";
inline constexpr const char* bulk_client = "bulk client";
inline constexpr std::array<const char*, 4> loader_lane{"loader deck 0", "loader deck 1", "loader deck 2",
                                                         "loader deck 3"};
inline constexpr const char* key_prep = "key prep";
inline constexpr const char* cue_supervisor = "cue supervisor";
inline constexpr const char* cue_road = "skiv-cue";
inline constexpr const char* cue_dropper = "cue dropper";
inline constexpr const char* output_lister = "output lister";
inline constexpr const char* mic_opener = "mic opener";
inline constexpr const char* mic_dropper = "mic dropper";
inline constexpr const char* voice_processor = "voice processor";
inline constexpr const char* stretcher = "studio vocoder";

// Every name above, for the tests that read a running engine's task list.
inline constexpr std::array<const char*, 19> every{
    render,         reports,        sample_writer,  command_reader, bulk_lane,       bulk_client,
    loader_lane[0], loader_lane[1], loader_lane[2], loader_lane[3], key_prep,        cue_supervisor,
    cue_road,       cue_dropper,    output_lister,  mic_opener,     mic_dropper,     voice_processor,
    stretcher};
}  // namespace thread_name

enum class ThreadClass { normal, commands, reports, realtime };

// Gives the calling thread its class. Returns 0, or the errno of the refusal; normal asks for
// nothing, and neither do commands and reports while AURALITH_PRIO is exactly "off".
int apply_class(ThreadClass cls) noexcept;

// What a body that takes it learns as it starts.
struct ThreadStart {
    int class_refused = 0;  // the errno of the class the system refused; 0 when granted or none asked
};

// A started thread, or why none started. Like std::thread it must be joined or let go before it
// is dropped.
class Thread {
public:
    Thread() noexcept = default;
    Thread(const char* name, std::thread thread) noexcept : name_(name), thread_(std::move(thread)) {}
    Thread(const char* name, std::error_code failure) noexcept : name_(name), failure_(failure) {}

    [[nodiscard]] bool joinable() const noexcept { return thread_.joinable(); }
    // Why the thread did not start; none when it did.
    [[nodiscard]] std::error_code failure() const noexcept { return failure_; }
    void join() { thread_.join(); }
    // Lets the thread go on alone. A thread that never started leaves the program without a part
    // it was promised, so that ends the process, with the reason on standard error.
    void detach() noexcept;
    // Hands the thread to an owner that joins it (empty when it never started).
    [[nodiscard]] std::thread release() noexcept { return std::move(thread_); }

private:
    const char* name_ = "";
    std::thread thread_;
    std::error_code failure_;
};

// Starts body on a new thread named `name` (one of thread_name) of class `cls`. body() runs, or
// body(ThreadStart) when it takes one; an exception that leaves it ends the process, as it
// would on any thread. A thread that cannot start returns a Thread with its failure.
template <class F>
[[nodiscard]] Thread spawn(const char* name, ThreadClass cls, F&& body) {
    // Named by the platform's start; the class is ours to take, for the ThreadStart it reports.
    platform::thread::Started started = platform::thread::start(
        name, platform::thread::StartClass::as_starter, [cls, body = std::forward<F>(body)]() mutable noexcept {
            const ThreadStart start{apply_class(cls)};
            if constexpr (std::is_invocable_v<std::decay_t<F>&, const ThreadStart&>) {
                body(start);
            } else {
                (void)start;
                body();
            }
        });
    if (started.failure) { return Thread(name, started.failure); }
    return Thread(name, std::move(started.thread));
}

}  // namespace auralith::rt
