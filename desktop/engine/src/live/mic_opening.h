#pragma once
// Opening a named microphone without the control loop waiting for the sound server.
//
// The server may answer late or never (a stopped server; a connection whose loop thread never
// ran), and the control loop must go on answering meanwhile. Each opening runs on a "mic
// opener" thread of its own and leaves its outcome in a slot that the loop looks at once per
// pass. The loop gives an opening mic_open_limit: one that has not answered by then is said as
// timed out, and its outcome, should one come later, is released unseen on the opener thread.
// One opener runs at a time: a request that comes while one still runs (a timed-out one
// included) waits for it, its time running from its own line, and replaces any request that
// waited before it; a burst of "mic" lines thus never opens a burst of connections to a server
// that does not answer.
//
// A microphone that is let go is released on a "mic dropper" thread: closing its stream waits
// for the server too.
//
// Threads: MicOpenings is the control loop's alone; the opener threads share only the slot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "voice/voice.h"

namespace auralith::live {

// How long a microphone may take to open, as a cue output may.
inline constexpr std::chrono::milliseconds mic_open_limit{4000};

// "the device did not open in 4 s" for the given limit (whole seconds, else milliseconds).
[[nodiscard]] std::string not_open_in(std::chrono::milliseconds limit);

// Stops the microphone's capture now and releases it on a "mic dropper" thread (here when no
// thread can be started).
void drop_mic_later(std::unique_ptr<voice::Mic> mic) noexcept;

class MicOpenings {
public:
    // What an opener thread runs: voice::start with everything bound.
    using Open = std::function<voice::MicStart()>;

    explicit MicOpenings(std::chrono::milliseconds limit = mic_open_limit);
    // Forgets the current request; a running opener finds nobody and releases what it opened.
    ~MicOpenings();
    MicOpenings(const MicOpenings&) = delete;
    MicOpenings& operator=(const MicOpenings&) = delete;

    // Makes `open` the current request, forgetting any earlier one. It starts now when no opener
    // runs, else when the running one ends.
    void request(Open open);
    // Forgets the current request (a later "mic" line came).
    void cancel() noexcept;
    // Whether a current request awaits its outcome.
    [[nodiscard]] bool pending() const noexcept { return current_.has_value(); }

    // The current request's outcome, once: the open Mic, or why there is none (voice::start's
    // text, the time-out, a thread that could not start). None while it waits. Starts a request
    // that waited when the opener has ended.
    [[nodiscard]] std::optional<voice::MicStart> poll();

private:
    struct Slot;
    struct Request {
        std::uint64_t id = 0;
        Open open;  // emptied once its opener starts
        std::chrono::steady_clock::time_point deadline;
    };
    void start(Request& request);

    std::chrono::milliseconds limit_;
    std::shared_ptr<Slot> slot_;
    std::optional<Request> current_;
    std::uint64_t next_id_ = 0;
};

}  // namespace auralith::live
