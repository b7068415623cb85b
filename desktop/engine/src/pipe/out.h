#pragma once
// Event lines: everything the engine tells the host, one JSON object per line on standard
// output, written whole under one lock and flushed at once.
//
// An Out borrows its texts and lists (string_view, span): the caller keeps them alive for the
// call, and saying an event copies nothing and allocates nothing. Field names keep the keys'
// wire spelling; fields are written in declaration order.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "cue/stats.h"
#include "graph/report.h"
#include "deck/report.h"

namespace auralith::pipe {

using deck::DeckReport;  // the deck's own vocabulary, carried as is

// One element of a "pos" line's "decks".
struct DeckPosition {
    std::uint64_t deck = 0;
    std::uint64_t id = 0;  // 0: no record
    double pos = 0.0;      // seconds
    double rate = 0.0;
    bool playing = false;
};

// One element of an "outputs" line's "list".
struct OutputDevice {
    std::string_view name;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;  // Hz
    std::string_view transport;
    double latency_ms = 0.0;
};

struct Out {
    struct Hello {
        std::string_view device;
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
        std::uint32_t buffer_frames = 0;
        bool voice = false;
        bool micin = false;
        std::uint16_t bulk_port = 0;
        std::string_view mode;
        std::uint32_t period_frames = 0;
        double latency_ms = 0.0;
        std::optional<std::uint32_t> queue_frames;           // key left out when empty
        std::optional<std::uint32_t> default_period_frames;  // key left out when empty
        bool jogmode = false;
        bool cue_pre = false;
        bool cue_dev = false;
    };
    struct Note {
        std::string_view what;
    };
    struct Time {
        std::uint64_t id = 0;
        std::uint64_t host_ns = 0;
        std::uint64_t frame = 0;
    };
    struct Loaded {
        std::uint64_t deck = 0;
        std::uint64_t id = 0;
        std::uint64_t frames = 0;
        double rate = 0.0;
        double seconds = 0.0;
        std::uint64_t decode_ms = 0;
    };
    struct Pos {
        std::uint64_t host_ns = 0;
        std::uint64_t frame = 0;
        std::array<DeckPosition, 4> decks{};  // always decks 0 to 3
        double load = 0.0;
        std::uint64_t overs = 0;
        std::uint64_t gaps = 0;
        double gap_worst_ms = 0.0;
        std::uint64_t cb_frames = 0;
        std::uint64_t cb_first = 0;
        std::uint64_t holes = 0;
        double hole_worst_ms = 0.0;
    };
    struct Deck {
        std::uint64_t deck = 0;
        std::uint64_t frame = 0;
        DeckReport report;  // flattened into the same object, starting with "r"
    };
    struct Meter {
        std::uint64_t channel = 0;
        double peak = 0.0;
        double fade = 0.0;
        double bite = 0.0;
    };
    struct Lim {
        std::string_view which;
        double gr = 0.0;
    };
    struct Master {
        double peakL = 0.0;
        double peakR = 0.0;
        double rms = 0.0;
    };
    struct Pedal {
        std::string_view pedal;
        std::string_view r;
        double at = 0.0;
        double now = 0.0;
        double bps = 0.0;
        double phase = 0.0;
        double anchor = 0.0;
    };
    struct MicUp {
        std::string_view device;
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
    };
    struct MicStat {
        double erl = 0.0;
        double erle = 0.0;
        std::uint64_t delay = 0;
        double residual = 0.0;
        double raw_db = 0.0;
        double out_db = 0.0;
        std::uint64_t frames_in = 0;
        std::uint64_t frames_out = 0;
        std::uint64_t ref_frames = 0;
        std::uint64_t ref_dropped = 0;
        std::uint64_t mic_dropped = 0;
        std::uint64_t voices_frames = 0;
        std::uint64_t voices_under = 0;
    };
    struct Dip {
        double fast = 0.0;
        double slow = 0.0;
        std::uint64_t frame = 0;
        std::string_view decks;
    };
    struct Error {
        std::string_view what;
    };
    struct Bye {
        std::string_view why;
    };
    struct Card {
        bool held = false;
        std::string_view why;
    };
    struct CueUp {
        std::string_view device;
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
        std::uint64_t pair = 0;
        double latency_ms = 0.0;
        std::string_view road;
    };
    struct CueFail {
        std::string_view device;
        std::string_view why;
    };
    struct CueLost {
        std::string_view device;
        std::string_view why;
    };
    using CueStat = cue::CueStats;  // the cue road's own figures, carried as is
    struct Outputs {
        std::span<const OutputDevice> list;
    };

    // The events in tag order: an event's index is its tag. out.cpp keeps each event's word in
    // a row of its own, in this order.
    using Event = std::variant<Hello, Note, Time, Loaded, Pos, Deck, Meter, Lim, Master, Pedal, MicUp, MicStat,
                               Dip, Error, Bye, Card, CueUp, CueFail, CueLost, CueStat, Outputs>;

    Event event;

    [[nodiscard]] std::string_view word() const noexcept;
    // Every event word, in the order of Event's cases.
    [[nodiscard]] static std::span<const std::string_view> words() noexcept;
};

// Where event lines go: a file descriptor, a lock and a fixed buffer. Lines are formatted
// straight into the buffer (a line longer than the buffer is written in pieces while the lock
// is held, so it still reaches the descriptor whole) and flushed after every line.
//
// A failed write (the host closed its end) ends the object where it failed; the line feed and
// the flush are still attempted and every error is swallowed. SIGPIPE is ignored for the
// process as soon as a sink exists, so a closed pipe is an error value, never a signal.
class LineSink {
public:
    explicit LineSink(int fd) noexcept;
    LineSink(const LineSink&) = delete;
    LineSink& operator=(const LineSink&) = delete;

    // Any thread. Writes one event as one line.
    void say(const Out& event) noexcept;

    // Points the sink at another descriptor (the caller owns both).
    void set_fd(int fd) noexcept;

    // From now on the sink never waits for its reader: lines and sample blocks go into a queue
    // of `bytes` bytes (allocated here) and leave it only as far as the descriptor takes them
    // without waiting. A line or block that finds no room is dropped whole and counted; once
    // the queue has emptied again (the host reads again) one note line says how many were
    // dropped: "standard output was not read: N event lines and M sample blocks dropped".
    // Without a queue (the default) every write waits until the descriptor has taken it.
    void set_queue(std::size_t bytes);
    // Any thread: waits at most `limit` for the queue to empty (before the process ends);
    // whether it did. True at once without a queue.
    bool drain(std::chrono::milliseconds limit) noexcept;
    // Bytes waiting in the queue.
    [[nodiscard]] std::uint64_t queued_bytes() noexcept;

    // Any thread. Writes a raw sample block, its header line and its samples, with nothing in
    // between; with a queue, whole or not at all (false: dropped and counted).
    bool write_block(const void* head, std::size_t head_bytes, const void* body, std::size_t body_bytes) noexcept;

    // Held by writers of raw sample blocks: the header line (said while the lock is held; the
    // lock is re-entrant) and the samples after it reach the descriptor with no line between.
    class Lock {
    public:
        explicit Lock(LineSink& sink) noexcept : sink_(sink) { sink_.mutex_.lock(); }
        ~Lock() { sink_.mutex_.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        // Writes raw bytes; errors are swallowed like those of a line. Straight to the
        // descriptor, past any queue: for sinks without one (write_block serves both).
        void write_raw(const void* data, std::size_t bytes) noexcept;

    private:
        LineSink& sink_;
    };

    static constexpr std::size_t buffer_bytes = 16384;

private:
    friend class LineWriter;
    bool write_all(const char* data, std::size_t bytes) noexcept;
    // Appends to the queue; false (nothing appended) without room.
    [[nodiscard]] bool enqueue(const char* data, std::size_t bytes) noexcept;
    // Writes as much of the queue's whole lines as the descriptor takes without waiting.
    void send_queued() noexcept;

    std::recursive_mutex mutex_;
    int fd_;
    std::size_t used_ = 0;
    char buffer_[buffer_bytes];
    std::vector<char> queue_;     // empty: no queue, writes wait
    std::size_t begin_ = 0;       // queue_[begin_, end_) waits for the descriptor
    std::size_t end_ = 0;
    std::size_t line_mark_ = 0;   // the end of the last whole line or block in queue_
    std::uint64_t dropped_lines_ = 0;
    std::uint64_t dropped_blocks_ = 0;
};

// The queue of standard output in live and pipe modes (LineSink::set_queue): about five
// seconds of the tap stream with its event lines (more than the tap ring's two), after the
// pipe's own buffer, so that a host that is only slow for a moment loses nothing.
inline constexpr std::size_t event_queue_bytes = std::size_t{4} << 20;
// How long the end of those modes waits for the queue to reach a reading host.
inline constexpr std::chrono::milliseconds event_drain_limit{2000};

// The process's standard output (descriptor 1).
LineSink& standard_output() noexcept;

// Says an event on standard output, or on the given sink.
void say(const Out& event) noexcept;
void say(LineSink& sink, const Out& event) noexcept;

// Says the line that belongs to one mixer report: "meter", "lim", "master" or "pedal"; a dip
// report says nothing (the engine turns dips into dip records of its own).
void say_mix(const graph::MixReport& report) noexcept;
void say_mix(LineSink& sink, const graph::MixReport& report) noexcept;

}  // namespace auralith::pipe
