#include "control/reader.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <thread>

#include "platform/net/net.h"
#include "common/json_text/json_reader.h"
#include "rt/threads.h"

namespace auralith::control {

// The readers speak the wire protocol throughout.
using namespace pipe;
using command::PatchBudget;
using command::Planes;
using command::PlanesBox;
using command::PlanesDrop;
using json_text::JsonKind;
using json_text::JsonReader;
using json_text::JsonValue;
using json_text::utf8_prefix;

// ---- StreamReader ----------------------------------------------------------------------------

StreamReader::StreamReader(int fd, std::size_t buffer_bytes)
    : fd_(fd), buffer_(new char[buffer_bytes]), capacity_(buffer_bytes) {}

void StreamReader::reset(int fd) noexcept {
    fd_ = fd;
    begin_ = end_ = 0;
    stalled_ = false;
}

StreamReader::Status StreamReader::failed() noexcept {
    stalled_ = errno == EAGAIN || errno == EWOULDBLOCK;
    return Status::error;
}

StreamReader::Status StreamReader::fill() noexcept {
    begin_ = end_ = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.get(), capacity_);
        if (n > 0) {
            end_ = static_cast<std::size_t>(n);
            return Status::ok;
        }
        if (n == 0) { return Status::end; }
        if (errno != EINTR) { return failed(); }
    }
}

StreamReader::Status StreamReader::read_line(std::string& line) {
    line.clear();
    bool too_long = false;
    for (;;) {
        if (begin_ == end_) {
            const Status s = fill();
            if (s == Status::end && (!line.empty() || too_long)) { return too_long ? Status::too_long : Status::ok; }
            if (s != Status::ok) { return s; }
        }
        const char* start = buffer_.get() + begin_;
        const char* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        const std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - start) + 1 : end_ - begin_;
        if (!too_long) {
            if (line.size() + take > line_bytes_limit) {
                too_long = true;
                line.clear();
                line.shrink_to_fit();
            } else {
                line.append(start, take);
            }
        }
        begin_ += take;
        if (feed != nullptr) { return too_long ? Status::too_long : Status::ok; }
    }
}

StreamReader::Status StreamReader::read_exact(void* out, std::size_t bytes) noexcept {
    if (bytes == 0) { return Status::ok; }  // out may be null (an empty plane)
    auto* dst = static_cast<char*>(out);
    const std::size_t buffered = std::min(bytes, end_ - begin_);
    std::memcpy(dst, buffer_.get() + begin_, buffered);
    begin_ += buffered;
    dst += buffered;
    bytes -= buffered;
    // The rest goes straight into the destination, without passing through the buffer.
    while (bytes > 0) {
        const ssize_t n = ::read(fd_, dst, std::min<std::size_t>(bytes, std::size_t{1} << 30));
        if (n > 0) {
            dst += n;
            bytes -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return Status::end;
        } else if (errno != EINTR) {
            return failed();
        }
    }
    return Status::ok;
}

StreamReader::Status StreamReader::skip(std::uint64_t bytes) noexcept {
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, end_ - begin_));
    begin_ += buffered;
    bytes -= buffered;
    char scratch[8192];
    while (bytes > 0) {
        const ssize_t n = ::read(fd_, scratch, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, sizeof scratch)));
        if (n > 0) {
            bytes -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            return Status::end;
        } else if (errno != EINTR) {
            return failed();
        }
    }
    return Status::ok;
}

namespace {

LineSink& sink_of(LineSink* sink) { return sink != nullptr ? *sink : standard_output(); }

void say_error(LineSink& sink, std::string_view what) noexcept { sink.say(Out{Out::Error{what}}); }

bool blank(std::string_view line) noexcept {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Samples on the wire are little-endian IEEE 754 floats.
void from_little_endian(float* samples, std::size_t count) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < count; ++i) {
            samples[i] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(samples[i])));
        }
    } else {
        (void)samples;
        (void)count;
    }
}

// Planes of a patch: one when channels is below 2, else two.
std::uint64_t planes_of(std::uint64_t channels) noexcept { return channels < 2 ? 1 : 2; }

// A payload's length in bytes, none when it cannot be formed (frames × planes past 2^62 - 1).
std::optional<std::uint64_t> patch_bytes(std::uint64_t frames, std::uint64_t channels) noexcept {
    const std::uint64_t planes = planes_of(channels);
    constexpr std::uint64_t most_samples = (std::uint64_t{1} << 62) - 1;
    if (frames > most_samples / planes) { return std::nullopt; }
    return frames * planes * 4;  // at most 2^64 - 4
}

std::uint64_t feed_bytes(std::uint64_t frames) noexcept { return std::min(frames, feed_frames_limit) * 8; }

// The refusal of a patch whose payload size cannot be formed. The payload cannot be skipped, so
// the framing is lost: standard input is read no further, a bulk connection is closed.
std::string unformable_refusal(std::string_view prefix, std::uint64_t frames, std::uint64_t channels) {
    const char* planes = planes_of(channels) == 1 ? "1 plane" : "2 planes";
    return std::string(prefix) + "patch of " + std::to_string(frames) + " frames refused: at " + planes +
           " its payload size cannot be formed (past 2^62 - 1 samples); " +
           (prefix.empty() ? "the input is read no further" : "the connection is closed");
}

// What a refused line still tells about its payload: the size to skip to keep the framing, or
// that the size cannot be formed, or nothing (the line names no payload or its size cannot be
// read). Members read before a syntax error still count.
struct Leftover {
    enum Kind : std::uint8_t { none, skip, unformable } kind = none;
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;    // an unformable patch's
    std::uint64_t channels = 0;  // an unformable patch's
};

Leftover payload_of_refused(std::string_view line) {
    JsonReader reader(line);
    std::optional<std::string> word;
    std::optional<std::uint64_t> frames;
    std::optional<std::uint64_t> channels;
    if (reader.begin_object()) {
        bool first = true;
        std::string name;
        for (;;) {
            bool done = false;
            if (!reader.next_member(first, name, done)) { break; }
            if (name == "t" || name == "frames" || name == "channels") {
                JsonValue v;
                if (!reader.read_value(v)) { break; }
                if (name == "t") {
                    if (!word && v.kind == JsonKind::string) { word = v.text; }
                } else if (v.kind == JsonKind::integer && !(v.negative && v.magnitude != 0)) {
                    auto& slot = name == "frames" ? frames : channels;
                    if (!slot) { slot = v.magnitude; }
                }
            } else if (!reader.skip_value()) {
                break;
            }
        }
    }
    if (!word || !frames) { return {}; }
    if (*word == "patch") {
        if (!channels) { return {}; }
        const auto bytes = patch_bytes(*frames, *channels);
        if (!bytes) { return {Leftover::unformable, 0, *frames, *channels}; }
        return {Leftover::skip, *bytes};
    }
    if (*word == "micin" || *word == "voicein") { return {Leftover::skip, feed_bytes(*frames)}; }
    return {};
}

enum class Step : std::uint8_t {
    next,          // go on with the next line
    stream_ended,  // the stream cannot go on (end, read error, unformable size)
    channel_gone,  // the control loop no longer takes messages
};

// Why a patch is refused while nothing renders and the reader's patch memory is full.
constexpr std::string_view stopped_refusal =
    "nothing renders (the output stopped) and 16 MiB of patch samples already wait for it";
static_assert(patch_budget_bytes == std::uint64_t{16} << 20, "the refusal names the budget");

// Reads a patch's payload after its line and sends it on, piece by piece (see
// patch_piece_frames), waiting while the pieces of this reader's budget are not yet freed.
// prefix is "" for standard input and "bulk lane: " for the bulk lane.
Step read_patch(StreamReader& reader, const In::Patch& patch, Sender& sender, LineSink& sink,
                const std::shared_ptr<PatchBudget>& budget, std::string_view prefix,
                std::uint64_t bytes_limit = UINT64_MAX) {
    const auto bytes = patch_bytes(patch.frames, patch.channels);
    const std::string frames_text = std::to_string(patch.frames);
    if (!bytes) {
        say_error(sink, unformable_refusal(prefix, patch.frames, patch.channels));
        return Step::stream_ended;
    }
    if (patch.frames > patch_frames_limit) {
        // Said before the payload is skipped, which may take long.
        say_error(sink, std::string(prefix) + "patch of " + frames_text + " frames refused: past " +
                            std::to_string(patch_frames_limit));
        if (reader.skip(*bytes) != StreamReader::Status::ok) { return Step::stream_ended; }
        return Step::next;
    }
    const std::uint64_t planes_count = planes_of(patch.channels);
    if (*bytes > bytes_limit) {
        if (reader.skip(*bytes) != StreamReader::Status::ok) { return Step::stream_ended; }
        say_error(sink, std::string(prefix) + "patch of " + frames_text + " frames refused: out of memory");
        return Step::next;
    }
    // Pieces end on the record's frames that are multiples of patch_piece_frames (the first ones
    // may be short), so that whole pages of a piece line up with whole pages of the record and
    // the control loop can move them there. Each piece is allocated whole, so that it is mapped
    // memory starting on a page. A mono payload goes to both planes, as two pieces.
    constexpr std::uint64_t piece_bytes = patch_piece_frames * sizeof(float);
    const std::uint64_t targets = planes_count == 1 ? 2 : planes_count;
    bool lead = true;
    for (std::uint64_t c = 0; c < planes_count; ++c) {
        std::uint64_t done = 0;
        // Skips what is left of the payload (plane c from frame `done` on, and the planes after
        // it) and says why the patch was refused. Pieces already sent go on to the record.
        auto refuse_rest = [&](std::string_view why) {
            const std::uint64_t left = ((planes_count - c) * patch.frames - done) * sizeof(float);
            if (reader.skip(left) != StreamReader::Status::ok) { return Step::stream_ended; }
            say_error(sink, std::string(prefix) + "patch of " + frames_text + " frames refused: " + std::string(why));
            return Step::next;
        };
        // An empty payload still goes as one (empty) piece, so that a refusal is said for it.
        do {
            const std::uint64_t at = patch.off + done;
            // A start off the record's pages first reaches the next page with a short piece.
            const std::uint64_t step = at % patch_align_frames != 0 ? patch_align_frames - at % patch_align_frames
                                                                    : patch_piece_frames - at % patch_piece_frames;
            const std::uint64_t frames = std::min(patch.frames - done, step);
            std::vector<PlanesBox> pieces;
            try {
                for (std::uint64_t copy = 0; copy < (planes_count == 1 ? 2u : 1u); ++copy) {
                    while (budget->bytes.load(std::memory_order_acquire) + piece_bytes > patch_budget_bytes) {
                        if (!sender.connected()) { return Step::channel_gone; }
                        // Only rendering frees the pieces: with nothing rendering the wait
                        // would never end, and every line behind the patch would wait with it.
                        if (sender.rendering_stopped()) { return refuse_rest(stopped_refusal); }
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    auto box = std::make_unique<Planes>();
                    box->emplace_back(static_cast<std::size_t>(patch_piece_frames));
                    (*box)[0].resize(static_cast<std::size_t>(frames));
                    budget->bytes.fetch_add(piece_bytes, std::memory_order_relaxed);
                    pieces.emplace_back(box.release(), PlanesDrop(budget, piece_bytes));
                }
            } catch (const std::bad_alloc&) {
                // No memory for the samples: skip the rest like a refused patch.
                return refuse_rest("out of memory");
            }
            deck::Plane& plane = (*pieces[0])[0];
            if (reader.read_exact(plane.data(), plane.size() * sizeof(float)) != StreamReader::Status::ok) {
                return Step::stream_ended;
            }
            from_little_endian(plane.data(), plane.size());
            if (pieces.size() == 2) { std::copy(plane.begin(), plane.end(), (*pieces[1])[0].begin()); }
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                const std::uint64_t target = planes_count == 1 ? k : c;
                PatchMsg piece{std::move(pieces[k]), patch.deck, patch.tid, at};
                piece.plane = static_cast<std::uint32_t>(target);
                piece.fills = target + 1 == targets;
                piece.lead = lead;
                lead = false;
                if (!sender.send(Msg{std::move(piece)})) { return Step::channel_gone; }
            }
            done += frames;
        } while (done < patch.frames);
    }
    return Step::next;
}

// Skips the payload that a refused line still announces. next when the framing is kept (or the
// line announced nothing), stream_ended when the payload cannot be skipped (a size that cannot
// be formed says so first).
Step skip_leftover(StreamReader& reader, std::string_view line, LineSink& sink, std::string_view prefix) {
    const Leftover left = payload_of_refused(line);
    if (left.kind == Leftover::unformable) {
        say_error(sink, unformable_refusal(prefix, left.frames, left.channels));
        return Step::stream_ended;
    }
    if (left.kind == Leftover::skip && reader.skip(left.bytes) != StreamReader::Status::ok) {
        return Step::stream_ended;
    }
    return Step::next;
}

// The command reader's state between lines: one reusable payload buffer and its mono samples.
class CommandReader {
public:
    CommandReader(int fd, ReaderPorts ports)
        : reader_(fd, stdin_buffer_bytes), ports_(std::move(ports)), sink_(sink_of(ports_.sink)) {}

    void run() {
        std::string line;
        for (;;) {
            const StreamReader::Status status = reader_.read_line(line);
            if (status == StreamReader::Status::too_long) {
                say_error(sink_, "bad command: line longer than " + std::to_string(line_bytes_limit) + " bytes");
                continue;
            }
            if (status != StreamReader::Status::ok) { break; }
            if (blank(line)) { continue; }
            if (handle(line) != Step::next) { break; }
        }
        ports_.sender.send(std::nullopt);  // end of input, once, as the last message
    }

private:
    Step handle(const std::string& line) {
        // One odd byte (a file name in another encoding) is refused like any bad line; reading
        // goes on.
        if (const std::size_t valid = utf8_prefix(line); valid != line.size()) {
            say_error(sink_, "bad command: line is not valid UTF-8 at line 1 column " + std::to_string(valid + 1));
            return skip_leftover(reader_, line, sink_, "");
        }
        InResult parsed = parse_line(line);
        if (!parsed.ok()) {
            say_error(sink_, "bad command: " + parsed.error);
            return skip_leftover(reader_, line, sink_, "");
        }
        In& in = *parsed.in;
        if (const auto* patch = in.get_if<In::Patch>()) {
            return read_patch(reader_, *patch, ports_.sender, sink_, budget_, "", ports_.patch_bytes_limit);
        }
        if (const auto* mic = in.get_if<In::MicIn>()) { return mic_in(mic->frames); }
        if (const auto* voice = in.get_if<In::VoiceIn>()) { return voice_in(voice->frames); }
        return ports_.sender.send(Msg{std::move(in)}) ? Step::next : Step::channel_gone;
    }

    // Reads F stereo frames into payload_; false when the stream stopped.
    bool read_feed(std::uint64_t frames) {
        const std::size_t count = static_cast<std::size_t>(std::min(frames, feed_frames_limit));
        // Grown to the largest payload seen so far (at most 512 KiB), then reused.
        if (payload_.size() < count * 2) { payload_.resize(count * 2); }
        if (reader_.read_exact(payload_.data(), count * 2 * sizeof(float)) != StreamReader::Status::ok) {
            return false;
        }
        from_little_endian(payload_.data(), count * 2);
        return true;
    }

    Step mic_in(std::uint64_t frames) {
        if (!read_feed(frames)) { return Step::stream_ended; }
        const std::size_t count = static_cast<std::size_t>(std::min(frames, feed_frames_limit));
        if (mono_.size() < count) { mono_.resize(count); }
        for (std::size_t i = 0; i < count; ++i) { mono_[i] = (payload_[2 * i] + payload_[2 * i + 1]) * 0.5f; }
        if (ports_.page) {
            std::lock_guard lock(ports_.page->mutex);
            if (ports_.page->feed) {
                PageFeed& feed = *ports_.page->feed;
                const std::size_t pushed = feed.ring ? feed.ring.push(mono_.data(), count) : 0;
                if (feed.stats) {
                    feed.stats->mic_dropped.fetch_add(count - pushed, std::memory_order_relaxed);
                    feed.stats->frames_in.fetch_add(count, std::memory_order_relaxed);
                }
            }
        }
        return Step::next;
    }

    Step voice_in(std::uint64_t frames) {
        if (!read_feed(frames)) { return Step::stream_ended; }
        const std::size_t count = static_cast<std::size_t>(std::min(frames, feed_frames_limit));
        const std::size_t floats = count * 2;
        const std::size_t pushed = ports_.voices ? ports_.voices.push(payload_.data(), floats) : 0;
        if (ports_.stats) {
            ports_.stats->voices_frames.fetch_add(count, std::memory_order_relaxed);
            ports_.stats->voices_under.fetch_add((floats - pushed) / 2, std::memory_order_relaxed);
        }
        return Step::next;
    }

    StreamReader reader_;
    ReaderPorts ports_;
    LineSink& sink_;
    std::shared_ptr<PatchBudget> budget_ = std::make_shared<PatchBudget>();
    std::vector<float> payload_;  // interleaved stereo of the latest "micin" or "voicein"
    std::vector<float> mono_;
};

// Serves one bulk lane connection until it closes.
Step serve_connection(StreamReader& reader, Sender& sender, LineSink& sink, const std::shared_ptr<PatchBudget>& budget) {
    std::string line;
    for (;;) {
        const StreamReader::Status status = reader.read_line(line);
        if (status == StreamReader::Status::too_long) {
            say_error(sink, "bulk lane: bad line: line longer than " + std::to_string(line_bytes_limit) + " bytes");
            continue;
        }
        if (status != StreamReader::Status::ok) { return Step::stream_ended; }
        if (blank(line)) { continue; }
        Step step = Step::next;
        // Refused as on standard input; the connection goes on.
        if (const std::size_t valid = utf8_prefix(line); valid != line.size()) {
            say_error(sink, "bulk lane: bad line: line is not valid UTF-8 at line 1 column " + std::to_string(valid + 1));
            step = skip_leftover(reader, line, sink, "bulk lane: ");
            if (step != Step::next) { return step; }
            continue;
        }
        InResult parsed = parse_line(line);
        if (!parsed.ok()) {
            say_error(sink, "bulk lane: bad line: " + parsed.error);
            step = skip_leftover(reader, line, sink, "bulk lane: ");
        } else if (const auto* patch = parsed.in->get_if<In::Patch>()) {
            step = read_patch(reader, *patch, sender, sink, budget, "bulk lane: ");
        } else {
            say_error(sink, "bulk lane: only patches ride here");
            // A feed line's samples are skipped so that the next line is read as a line.
            if (const auto* mic = parsed.in->get_if<In::MicIn>()) {
                step = reader.skip(feed_bytes(mic->frames)) == StreamReader::Status::ok ? Step::next : Step::stream_ended;
            } else if (const auto* voice = parsed.in->get_if<In::VoiceIn>()) {
                step = reader.skip(feed_bytes(voice->frames)) == StreamReader::Status::ok ? Step::next : Step::stream_ended;
            }
        }
        if (step != Step::next) { return step; }
    }
}

bool peer_is_own_user(int fd) {
    const std::optional<uid_t> uid = platform::net::loopback_peer_uid(fd);
    return uid && *uid == ::geteuid();
}

}  // namespace

void run_command_reader(int fd, ReaderPorts ports) {
    // Nothing may leave the thread: memory running out for a line counts as the end of input.
    Sender last_word = ports.sender;
    try {
        CommandReader reader(fd, std::move(ports));
        reader.run();
    } catch (...) {
        try {
            last_word.send(std::nullopt);
        } catch (...) {
        }
    }
}

BulkListener open_bulk_listener() noexcept {
    // A burst of clients connecting at once waits in the kernel's queue rather than being dropped.
    const platform::net::Listener listener = platform::net::listen_loopback(platform::net::max_backlog());
    return BulkListener{listener.fd, listener.port};
}

namespace {

// The bulk lane's connections, each served on a thread of its own, so that a client that
// trickles or falls silent holds only its own connection. Acceptor thread only.
class Connections {
public:
    Connections(Sender sender, LineSink& sink, std::chrono::milliseconds stall)
        : sender_(std::move(sender)), sink_(sink), stall_(stall) {}
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    // Closes every open connection and waits for its thread.
    ~Connections() {
        for (Served& s : served_) { (void)::shutdown(s.fd, SHUT_RDWR); }
        for (Served& s : served_) {
            s.thread.join();
            ::close(s.fd);
        }
    }

    // Joins the threads of connections that have ended; true when another may start.
    bool room() {
        for (auto it = served_.begin(); it != served_.end();) {
            if (it->state->ended.load(std::memory_order_acquire)) {
                it->thread.join();
                ::close(it->fd);
                it = served_.erase(it);
            } else {
                ++it;
            }
        }
        return served_.size() < bulk_connections_limit;
    }

    // Set once a connection found the control loop gone: the lane ends.
    [[nodiscard]] bool channel_gone() const noexcept { return gone_->load(std::memory_order_acquire); }

    // Serves the accepted connection `conn` (TCP_NODELAY and the stall time-out already set).
    // Its descriptor is closed here once its thread has been joined, never by the thread, so
    // that a shutdown at the lane's end cannot reach a descriptor the system gave out again.
    // When no thread can be started the connection is served on the calling thread, as the
    // lane once served every connection, rather than lost.
    void serve(int conn) {
        if (start(conn)) { return; }
        serve_one(conn, sender_, sink_, stall_, *gone_, budget_);
        ::close(conn);
    }

private:
    // Starts a thread for `conn`; false when none could be started.
    bool start(int conn) {
        try {
            auto state = std::make_shared<State>();
            served_.push_back(Served{conn, std::thread(), state});
            // Of its lane's class, as the lane started it.
            served_.back().thread = rt::spawn(rt::thread_name::bulk_client, rt::ThreadClass::normal,
                                              [conn, state, gone = gone_, sender = sender_, &sink = sink_,
                                               stall = stall_, budget = budget_]() mutable {
                                                  serve_one(conn, sender, sink, stall, *gone, budget);
                                                  state->ended.store(true, std::memory_order_release);
                                              })
                                        .release();
            if (!served_.back().thread.joinable()) {
                served_.pop_back();
                return false;
            }
        } catch (...) {
            if (!served_.empty() && !served_.back().thread.joinable()) { served_.pop_back(); }
            return false;
        }
        return true;
    }

    struct State {
        std::atomic<bool> ended{false};
    };
    struct Served {
        int fd;
        std::thread thread;
        std::shared_ptr<State> state;
    };

    static void serve_one(int conn, Sender& sender, LineSink& sink, std::chrono::milliseconds stall,
                          std::atomic<bool>& gone, const std::shared_ptr<PatchBudget>& budget) {
        try {
            // Looked up here, not by the acceptor: the lookup reads the system's whole table of
            // TCP sockets, and a burst of clients is then checked side by side.
            if (!peer_is_own_user(conn)) {
                say_error(sink, "bulk lane: connection refused: the peer is not a process of the engine's user");
                return;
            }
            StreamReader reader(conn, bulk_buffer_bytes);
            const Step end = serve_connection(reader, sender, sink, budget);
            if (reader.stalled()) {
                say_error(sink, "bulk lane: connection closed: nothing arrived for " + std::to_string(stall.count()) +
                                    " ms");
            }
            if (end == Step::channel_gone) { gone.store(true, std::memory_order_release); }
        } catch (...) {
            // Memory ran out for the buffer or a line: this connection ends, the lane goes on.
        }
    }

    Sender sender_;
    LineSink& sink_;
    std::chrono::milliseconds stall_;
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
    // One budget for the whole lane: the patch pieces every connection has read and the
    // rendering side has not yet freed.
    std::shared_ptr<PatchBudget> budget_ = std::make_shared<PatchBudget>();
    std::list<Served> served_;
};

// Waits up to `wait` for the listener to have a connection (or to fail): true when accept
// would not wait. An interrupted wait is false: the caller looks again.
bool listener_ready(int listen_fd, std::chrono::milliseconds wait) {
    pollfd p{listen_fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;  // ready, shut down or closed
}

}  // namespace

void run_bulk_lane(int listen_fd, Sender sender, LineSink* sink_ptr, std::chrono::milliseconds stall) {
    LineSink& sink = sink_of(sink_ptr);
    // How often the acceptor looks whether a connection found the control loop gone.
    constexpr std::chrono::milliseconds look{100};
    try {
        Connections connections(std::move(sender), sink, stall);
        for (;;) {
            if (connections.channel_gone()) { break; }
            if (!connections.room()) {
                // Every slot is busy: the next client waits in the kernel's queue.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (!listener_ready(listen_fd, look)) { continue; }
            const int conn = platform::net::accept_connection(listen_fd);
            if (conn < 0) {
                // A listener that was shut down or closed ends the lane; anything else is passing.
                if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) { break; }
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                continue;
            }
            const int on = 1;
            (void)::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const auto stall_us = std::chrono::duration_cast<std::chrono::microseconds>(stall).count();
            const timeval wait{static_cast<time_t>(stall_us / 1000000), static_cast<suseconds_t>(stall_us % 1000000)};
            (void)::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            connections.serve(conn);
        }
    } catch (...) {
        // Memory ran out for the lane's own bookkeeping: there is no lane.
    }
    ::close(listen_fd);
}

}  // namespace auralith::control
