#pragma once
// The command reader (standard input) and the bulk lane (a loopback TCP connection).
//
// Both streams carry the same framing: command lines, three of which ("patch", "micin",
// "voicein") are followed directly by a raw payload of little-endian 32-bit float samples whose
// size the line sets. The command reader forwards commands and patches to the control loop over
// the control channel and writes "micin" and "voicein" samples straight into their rings. The
// bulk lane carries patches only, from up to 16 connections side by side (so that a client
// that trickles or falls silent holds up no other), and serves only connections made by
// processes of the engine's own user.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/channel.h"
#include "pipe/out.h"
#include "rt/ring.h"
#include "voice/stats.h"

namespace auralith::control {

// Largest patch a line may announce, in frames (three hours at 48 kHz).
inline constexpr std::uint64_t patch_frames_limit = 518400000;
// A patch payload is read and handed on in pieces of at most this many frames of one plane
// (256 KiB). The control loop moves a piece's whole pages into the record (no copy) and the
// rendering thread takes one piece before a quantum, copying only what did not line up with
// the record's pages: patching a long record never holds up the rendering thread.
inline constexpr std::uint64_t patch_piece_frames = 65536;
// Frames of one page of samples (4 KiB): a piece that starts off a page is cut at the next one.
inline constexpr std::uint64_t patch_align_frames = 1024;
// Most bytes of patch pieces read but not yet freed, per reader. The reader waits for the
// rendering side to catch up rather than read on, so a long payload costs its record plus
// this much, never a second whole copy. While the control loop says that nothing renders
// (Sender::rendering_stopped) the reader does not wait: it skips the rest of the payload and
// refuses the patch with an error line, and goes on with the next line.
inline constexpr std::uint64_t patch_budget_bytes = std::uint64_t{16} << 20;
// Most stereo frames one "micin" or "voicein" payload carries.
inline constexpr std::uint64_t feed_frames_limit = 65536;
// A line longer than this is refused without being held whole (its bytes are skipped up to the
// line feed): no host writes such lines and holding one could exhaust memory.
inline constexpr std::size_t line_bytes_limit = std::size_t{1} << 24;
// Buffer of the bulk lane's reader.
inline constexpr std::size_t bulk_buffer_bytes = std::size_t{1} << 20;
// A bulk connection that sends nothing for this long is closed, so that a stalled client does
// not keep its slot for ever.
inline constexpr std::chrono::milliseconds bulk_stall_limit{10000};
// Bulk connections served side by side, each on its own thread with its own 1 MiB reader; a
// client past these waits in the kernel's queue until one ends.
inline constexpr std::size_t bulk_connections_limit = 16;
// Buffer of the standard input reader.
inline constexpr std::size_t stdin_buffer_bytes = std::size_t{1} << 16;

// A byte stream from a file descriptor through a fixed buffer: lines and exact payloads.
class StreamReader {
public:
    enum class Status : std::uint8_t { ok, end, error, too_long };

    StreamReader(int fd, std::size_t buffer_bytes);
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Starts on another descriptor (a new connection), dropping anything buffered.
    void reset(int fd) noexcept;

    // One line including its line feed; at the end of input the bytes after the last line feed
    // form a last line. end: nothing left; too_long: the line passed line_bytes_limit and was
    // skipped up to its line feed.
    Status read_line(std::string& line);
    // Exactly `bytes` bytes into out; end or error when the stream stops first.
    Status read_exact(void* out, std::size_t bytes) noexcept;
    // Reads and drops exactly `bytes` bytes through a fixed 8192-byte buffer.
    Status skip(std::uint64_t bytes) noexcept;
    // Whether the last error was a read that timed out (a socket with a receive time-out).
    [[nodiscard]] bool stalled() const noexcept { return stalled_; }

private:
    Status fill() noexcept;    // reads more into the buffer (only when it is empty)
    Status failed() noexcept;  // a read error: notes whether it was a time-out

    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool stalled_ = false;
};

// The page's capture feed: while the host feeds the microphone through "micin" payloads, the
// control loop puts the page-capture ring's writing end and the figures it counts into the slot.
struct PageFeed {
    rt::SampleProducer ring;
    std::shared_ptr<voice::VoiceStats> stats;
};
struct PageSlot {
    std::mutex mutex;
    std::optional<PageFeed> feed;
};

// What the command reader is handed at start-up.
struct ReaderPorts {
    control::Sender sender;
    rt::SampleProducer voices;  // the voices ring's writing end
    std::shared_ptr<voice::VoiceStats> stats;
    std::shared_ptr<PageSlot> page;
    pipe::LineSink* sink = nullptr;  // where error lines go; standard output when null
    // Patches whose samples would take more bytes are skipped as if memory had run out. The
    // engine leaves it unbounded; a fuzzer bounds it.
    std::uint64_t patch_bytes_limit = UINT64_MAX;
};

// Command reader thread body: reads fd until its end, a read error or a lost framing (a payload
// size that cannot be formed), then sends the end-of-input message once and returns.
void run_command_reader(int fd, ReaderPorts ports);

// The bulk lane's listener on 127.0.0.1 with a port the system picks. fd is -1 when it cannot
// be opened; port is 0 when it cannot be opened or read.
struct BulkListener {
    int fd = -1;
    std::uint16_t port = 0;
};
[[nodiscard]] BulkListener open_bulk_listener() noexcept;

// Bulk lane thread body: accepts connections and serves each on a thread of its own, up to
// bulk_connections_limit at once, until the control channel no longer takes patches, or until
// the listener is shut down or closed (how a test ends it); then closes the open connections,
// waits for their threads, closes the listener and returns.
// A connection that sends nothing for `stall` is closed with an error line.
void run_bulk_lane(int listen_fd, control::Sender sender, pipe::LineSink* sink = nullptr,
                   std::chrono::milliseconds stall = bulk_stall_limit);

}  // namespace auralith::control
