/*
 * Runs the engine under test and talks to it. The engine's output goes through take_line, which
 * sorts each line into an event, a tap or mic sample block, or stray text. read_one feeds
 * take_line with bytes read live from the child, and finish feeds it the output left over after
 * the child exits. read_until repeats read_one until a predicate holds, and wait_for, read_for,
 * wait_tap_frames and engine_frame are built on it. patch_bytes frames a "patch" command with its
 * payload; Engine writes that frame to standard input and BulkLane writes it to a loopback TCP
 * socket.
 */
#include "engine_harness.h"

#include <limits>
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace auralith::harness {

namespace {

// Writes each plane whole, one after another, so the payload is planar and not interleaved. Each
// float goes out as its native bytes, 4 per sample.
void append_planes(std::string& out, const Planes& planes) {
    for (const std::vector<float>& plane : planes) {
        out.append(reinterpret_cast<const char*>(plane.data()), plane.size() * sizeof(float));
    }
}

// Only whole floats are copied: n is bytes / 4, so a 10-byte string appends 2 floats and drops the
// last 2 bytes.
void append_floats(std::vector<float>& to, const std::string& bytes) {
    const std::size_t n = bytes.size() / sizeof(float);
    const std::size_t at = to.size();
    to.resize(at + n);
    std::memcpy(to.data() + at, bytes.data(), n * sizeof(float));
}

}  // namespace

// The frame count is taken from the first plane, so empty planes give "frames":0, "channels":0 and
// a header with no payload. Otherwise the JSON header line is followed by frames × channels × 4
// bytes of floats.
std::string patch_bytes(std::uint64_t deck, std::uint64_t tid, std::uint64_t off, const Planes& planes) {
    const std::uint64_t frames = planes.empty() ? 0 : planes.front().size();
    std::string out = Json{{"t", "patch"}, {"deck", deck}, {"tid", tid}, {"off", off}, {"frames", frames},
                           {"channels", planes.size()}}
                          .dump();
    out += '\n';
    append_planes(out, planes);
    return out;
}

// The program path is prepended inside a lambda because child_ is built in the initializer list.
// args is taken by value, so this insert changes only the local copy.
Engine::Engine(std::vector<std::string> args, const testsupport::Env& env)
    : child_([&] {
          args.insert(args.begin(), testsupport::built("bin/auralith_strict"));
          return args;
      }(), env) {
    // Live start-up may say error lines before hello; they stay in events().
    // A machine under heavy load can take many seconds to bring a live device up.
    std::optional<Event> hello = wait_for("hello", 30s);
    // The constructor throws, so no Engine exists; the already constructed child_ is still
    // destroyed by the language's rules.
    if (!hello) { throw std::runtime_error("auralith said no hello"); }
    hello_ = std::move(*hello);
}

bool Engine::send(std::string_view line) {
    std::string bytes(line);
    bytes += '\n';
    return child_.write(bytes);
}

// Unlike send, this adds no line feed: the caller frames the bytes.
bool Engine::send_raw(std::string_view bytes) { return child_.write(bytes); }

std::uint64_t Engine::resident_bytes() {
    return testsupport::resident_bytes(child_.pid()).value_or(0);
}

std::uint64_t Engine::peak_resident_bytes() {
    return testsupport::peak_resident_bytes(child_.pid()).value_or(0);
}

bool Engine::patch(std::uint64_t deck, std::uint64_t tid, std::uint64_t off, const Planes& planes) {
    return child_.write(patch_bytes(deck, tid, off, planes));
}

void Engine::close_stdin() { child_.close_stdin(); }

// Lines that are not JSON objects go to stray. A tap header announces "frames" frames of 16 bytes
// each (4 floats of 4 bytes). A mic header announces frames of 4 bytes each (mono). Every other
// object, hello and error included, becomes an Event stamped with the time it was read.
void Engine::take_line(const std::string& line, const std::function<std::optional<std::string>(std::size_t)>& bytes) {
    Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        stray_.push_back(line);
        return;
    }
    const std::string word = json.value("t", std::string());
    if (word == "tap") {
        const std::uint64_t frames = json.value("frames", std::uint64_t{0});
        const std::uint64_t at = json.value("at", std::uint64_t{0});
        // Any "at" that differs from the frames held so far, earlier or later, clears continuity
        // for good.
        if (at != tap_frames()) { tap_continuous_ = false; }
        // Frames of blocks the engine dropped are held as NaN, so that a frame's index in the
        // stream stays its "at".
        if (at > tap_frames()) {
            tap_missing_ += at - tap_frames();
            // The gap is padded with NaN. For example, with 100 frames held and "at" 130, 30
            // frames are counted missing and tap_ grows to 520 floats. An "at" below the held
            // count resizes nothing, and its block is simply appended.
            tap_.resize(4 * at, std::numeric_limits<float>::quiet_NaN());
        }
        std::optional<std::string> raw = bytes(frames * 16);
        // A cut block leaves the NaN padding above in place, and its header is kept in stray.
        if (!raw) {
            stray_.push_back("cut tap block: " + line);
            return;
        }
        append_floats(tap_, *raw);
        ++tap_blocks_;
        return;
    }
    if (word == "mic") {
        const std::uint64_t frames = json.value("frames", std::uint64_t{0});
        std::optional<std::string> raw = bytes(frames * 4);
        if (!raw) {
            stray_.push_back("cut mic block: " + line);
            return;
        }
        append_floats(mic_, *raw);
        return;
    }
    events_.push_back(Event{line, std::move(json), std::chrono::steady_clock::now()});
}

bool Engine::read_one(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = child_.read_line(timeout);
    if (!line) { return false; }
    // A block's payload gets its own 10 s wait, separate from the timeout for the line.
    take_line(*line, [&](std::size_t n) { return child_.read_bytes(n, 10s); });
    return true;
}

bool Engine::read_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) { return false; }
        // pred is checked before every read, so one that already holds returns true without
        // reading. The extra 1 ms keeps a sub-millisecond remainder, which duration_cast
        // truncates, from becoming a zero timeout.
        read_one(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    }
    return true;
}

std::optional<Event> Engine::wait_for(std::string_view word, std::chrono::milliseconds timeout) {
    // seen starts at the current count, so only events arriving after the call can match. An older
    // event with the same word, such as an earlier "time" reply, is never returned.
    std::size_t seen = events_.size();
    std::optional<Event> found;
    read_until(
        [&] {
            for (; seen < events_.size(); ++seen) {
                if (events_[seen].word() == word) {
                    // The post-increment of seen is harmless here because the predicate returns
                    // true at once.
                    found = events_[seen++];
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

void Engine::read_for(std::chrono::milliseconds span) {
    // A predicate that never holds makes read_until read for the whole span.
    read_until([] { return false; }, span);
}

bool Engine::wait_tap_frames(std::uint64_t frames, std::chrono::milliseconds timeout) {
    return read_until([&] { return tap_frames() >= frames; }, timeout);
}

std::optional<std::uint64_t> Engine::engine_frame(std::chrono::milliseconds timeout) {
    // Asks with id 0; a reply without an unsigned "frame" counts as none.
    if (!send(R"({"t":"time","id":0})")) { return std::nullopt; }
    const std::optional<Event> reply = wait_for("time", timeout);
    if (!reply || !reply->json.contains("frame") || !reply->json.at("frame").is_number_unsigned()) { return std::nullopt; }
    return reply->json.at("frame").get<std::uint64_t>();
}

bool Engine::wait_engine_frame(std::uint64_t frame, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Each poll gets the time left, but at least 1 ms, so the last poll can run past the
        // deadline.
        const std::optional<std::uint64_t> now = engine_frame(std::max(left, std::chrono::milliseconds(1)));
        if (now && *now >= frame) { return true; }
        // The 20 ms of reading between polls keeps events and tap blocks flowing into their
        // streams.
        read_for(std::chrono::milliseconds(20));
    }
    return false;
}

testsupport::ProcessResult Engine::finish(std::chrono::milliseconds timeout, bool keep_stdin) {
    testsupport::ProcessResult result = child_.wait(timeout, keep_stdin);
    // The rest of the output, parsed the same way.
    std::size_t at = 0;
    const std::string& out = result.out;
    while (at < out.size()) {
        const std::size_t nl = out.find('\n', at);
        if (nl == std::string::npos) {
            // A final fragment with no line feed is kept whole in stray.
            stray_.push_back(out.substr(at));
            break;
        }
        const std::string line = out.substr(at, nl - at);
        at = nl + 1;
        // The lambda shares the cursor at with the loop, so taking a payload moves the next line
        // search past those bytes. A payload longer than what remains yields none, and take_line
        // then records a cut block.
        take_line(line, [&](std::size_t n) -> std::optional<std::string> {
            if (out.size() - at < n) { return std::nullopt; }
            std::string raw = out.substr(at, n);
            at += n;
            return raw;
        });
    }
    return result;
}

std::vector<Event> Engine::events_of(std::string_view word) const {
    std::vector<Event> out;
    for (const Event& e : events_) {
        // Copies the matching events, keeping their order.
        if (e.word() == word) { out.push_back(e); }
    }
    return out;
}

BulkLane::BulkLane(std::uint16_t port) {
    fd_ = platform::net::connect_loopback(port);
    // On a failed connect, fd_ stays negative and connected() reports false.
    if (fd_ < 0) { return; }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

BulkLane::~BulkLane() { close(); }

// Loops because send may take only part of the bytes. EINTR retries the send, and any other error
// returns false with part of the data possibly already sent.
bool BulkLane::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = platform::net::send_no_signal(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) { continue; }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool BulkLane::patch(std::uint64_t deck, std::uint64_t tid, std::uint64_t off, const Planes& planes) {
    return send_raw(patch_bytes(deck, tid, off, planes));
}

void BulkLane::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Resetting fd_ to -1 makes close repeatable, so the destructor after an explicit close
        // does nothing.
        fd_ = -1;
    }
}

}  // namespace auralith::harness
