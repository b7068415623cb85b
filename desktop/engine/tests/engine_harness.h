#pragma once
// End-to-end harness for the engine: starts `auralith` (pipe mode by default, any arguments for
// live mode), writes command lines and sample payloads to its standard input or to its bulk
// lane, and reads its standard output as event lines and raw sample blocks ("tap", "mic").
//
// Every event line is kept in order; tap blocks are joined into one sample stream whose "at"
// continuity is checked as they arrive; mic blocks likewise.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/process.h"

namespace auralith::harness {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// Memory the engine may take beside what a test gives it: the sanitizer builds (not optimised)
// keep freed memory in quarantine for a while.
#ifdef NDEBUG
inline constexpr std::uint64_t slack = 64 * mib;
#else
inline constexpr std::uint64_t slack = 160 * mib;
#endif
// The thread sanitizer keeps shadow memory for every byte written: there memory figures say
// nothing about the engine, and only the behaviour is checked.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool memory_figures = false;
#else
inline constexpr bool memory_figures = true;
#endif

// One event line, as written and as parsed.
struct Event {
    std::string line;
    Json json;
    std::chrono::steady_clock::time_point seen;  // when the harness read it
    [[nodiscard]] std::string word() const { return json.value("t", std::string()); }
};

// A patch payload: one or two planes of equal length.
using Planes = std::vector<std::vector<float>>;

// The command line and payload bytes of one "patch".
[[nodiscard]] std::string patch_bytes(std::uint64_t deck, std::uint64_t tid, std::uint64_t off, const Planes& planes);

class Engine {
public:
    // Starts the engine; args come after the program path (default: "--pipe").
    explicit Engine(std::vector<std::string> args = {"--pipe"}, const testsupport::Env& env = {});

    // Writes one command line (a line feed is added); false once standard input is closed.
    bool send(std::string_view line);
    bool send_json(const Json& command) {
        const std::string line = command.dump();
        return send(std::string_view(line));
    }
    // Writes raw bytes (payloads, or lines the caller frames itself).
    bool send_raw(std::string_view bytes);
    // A patch line and its payload on standard input.
    bool patch(std::uint64_t deck, std::uint64_t tid, std::uint64_t off, const Planes& planes);
    void close_stdin();

    // Reads output until an event with "t" == word arrives (tap and mic blocks and other events
    // are kept on the way); none at the time-out or the end of output.
    std::optional<Event> wait_for(std::string_view word, std::chrono::milliseconds timeout = 10s);
    // Reads output until pred holds or the time-out passes; returns whether it holds.
    bool read_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);
    // Reads whatever arrives within `span`.
    void read_for(std::chrono::milliseconds span);
    // Reads until the tap stream holds at least `frames` frames.
    bool wait_tap_frames(std::uint64_t frames, std::chrono::milliseconds timeout = 10s);
    // The engine time in frames, from a "time" reply to a request sent now; none at the time-out.
    // Commands sent before it take effect within a block of that frame.
    std::optional<std::uint64_t> engine_frame(std::chrono::milliseconds timeout = 10s);
    // Reads until the engine time has reached `frame` (a machine that stalls the engine makes
    // this longer than the audio it stands for).
    bool wait_engine_frame(std::uint64_t frame, std::chrono::milliseconds timeout = 20s);

    // Closes standard input unless keep_stdin, waits for the end and reads what is left.
    testsupport::ProcessResult finish(std::chrono::milliseconds timeout = 30s, bool keep_stdin = false);

    // The hello line (read at start).
    [[nodiscard]] const Event& hello() const { return hello_; }
    // Every event line so far, hello included, in order.
    [[nodiscard]] const std::vector<Event>& events() const { return events_; }
    [[nodiscard]] std::vector<Event> events_of(std::string_view word) const;

    // The tap stream: four samples a frame (master left, right, mains left, right).
    [[nodiscard]] const std::vector<float>& tap() const { return tap_; }
    [[nodiscard]] std::uint64_t tap_frames() const { return tap_.size() / 4; }
    [[nodiscard]] std::uint64_t tap_blocks() const { return tap_blocks_; }
    // False once a tap block's "at" differed from the frames before it.
    [[nodiscard]] bool tap_continuous() const { return tap_continuous_; }
    // Frames of blocks the engine dropped (an "at" past the frames before it); they stand in
    // tap() as NaN, so that a frame's index is always its "at".
    [[nodiscard]] std::uint64_t tap_missing() const { return tap_missing_; }
    // The mic stream: mono samples.
    [[nodiscard]] const std::vector<float>& mic() const { return mic_; }
    // Output that was neither an event line nor a sample block (should stay empty).
    [[nodiscard]] const std::vector<std::string>& stray() const { return stray_; }

    [[nodiscard]] testsupport::Child& child() { return child_; }
    // The engine's resident memory now, and the most it has held (0 once it is gone).
    [[nodiscard]] std::uint64_t resident_bytes();
    [[nodiscard]] std::uint64_t peak_resident_bytes();

private:
    // Reads one item (a line and, for a block header, its samples); false at time-out or end.
    bool read_one(std::chrono::milliseconds timeout);
    // Takes one line and its samples from text (the rest after finish()).
    void take_line(const std::string& line, const std::function<std::optional<std::string>(std::size_t)>& bytes);

    testsupport::Child child_;
    Event hello_;
    std::vector<Event> events_;
    std::vector<float> tap_;
    std::vector<float> mic_;
    std::vector<std::string> stray_;
    std::uint64_t tap_blocks_ = 0;
    std::uint64_t tap_missing_ = 0;
    bool tap_continuous_ = true;
};

// A client of the bulk lane on 127.0.0.1.
class BulkLane {
public:
    explicit BulkLane(std::uint16_t port);  // connects; connected() tells whether it did
    ~BulkLane();
    BulkLane(const BulkLane&) = delete;
    BulkLane& operator=(const BulkLane&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    bool send_raw(std::string_view bytes);
    bool patch(std::uint64_t deck, std::uint64_t tid, std::uint64_t off, const Planes& planes);
    void close();

private:
    int fd_ = -1;
};

}  // namespace auralith::harness
