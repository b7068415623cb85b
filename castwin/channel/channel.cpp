/*
 * Decodes length-prefixed little-endian binary frames read from a descriptor, writes JSON event
 * lines, and parses command-line options and numbers. readFrames reads a 5-byte header (type byte,
 * then a u32 payload length), bounds the length by maxPayload, reads the payload and passes each
 * frame decode accepts to a callback; startReader runs that loop on a detached thread and then
 * calls onEnd. Event and Object build JSON text member by member; emitLine writes each whole line
 * under outLock to eventFd, which is 1 until setEventFd changes it. exitProcess takes outLock and
 * never releases it, so no event line follows the exit.
 */
#include "channel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/thread/thread.h"
#include "common/json_text/json_text.h"

namespace castwin::channel {
namespace {

// Assembles four bytes least significant first, whatever the host byte order; there is no bounds
// check, so callers such as decode check the payload size first.
std::uint32_t u32At(std::string_view bytes, std::size_t offset) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

double f64At(std::string_view bytes, std::size_t offset) noexcept {
    std::uint64_t bits = 0;
    // Walks from byte 7 down to byte 0 so that byte 0 is shifted in last and ends up least
    // significant: the same little-endian order f64le writes.
    for (int i = 7; i >= 0; --i) {
        bits = bits << 8 | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
    }
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float f32At(std::string_view bytes, std::size_t offset) noexcept {
    // The bits are reinterpreted through memcpy, not a pointer cast, so the float holds exactly
    // the bits that were sent.
    const std::uint32_t bits = u32At(bytes, offset);
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isUtf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        int more = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence that would run past the end: with size 3, i = 1 and more = 2, the
        // last byte needed is index 3, and 3 >= 3 fails.
        if (i + static_cast<std::size_t>(more) >= text.size()) return false;
        for (int k = 1; k <= more; ++k) {
            const auto d = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // Three-byte forms below U+0800 are overlong and D800 to DFFF are surrogates; four-byte
        // forms below U+10000 are overlong, and above U+10FFFF is reachable from lead F4, e.g. F4
        // 90 80 80.
        if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

// Reads exactly n bytes; false at end of file or on an error other than EINTR.
bool readExactly(int fd, char* out, std::size_t n) {
    // A short read just continues the loop; a read of 0 (end of file) returns false even after
    // some bytes were consumed.
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

std::mutex& outLock() {
    static auto* lock = new std::mutex;  // never destroyed: threads may still emit at exit
    return *lock;
}
// Relaxed ordering is enough because only the descriptor number is shared, and writes to it happen
// under outLock.
std::atomic<int> eventFd{1};

void writeAll(int fd, const char* p, std::size_t n) noexcept {
    // Retries partial writes and EINTR; any other error or a zero-byte write drops the rest of the
    // buffer without reporting.
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

void appendKey(std::string& text, std::string_view key) {
    // Event and Object text starts as "{", so a size above 1 means a member is already there and
    // needs a comma before the next key.
    if (text.size() > 1) text.push_back(',');
    appendString(text, key);
    text.push_back(':');
}

}  // namespace

// Takes exactly four finite numbers, and the third and fourth must be strictly positive; the first
// two may be zero or negative.
std::optional<Rect> cropOf(std::span<const double> numbers) noexcept {
    if (numbers.size() != 4) return std::nullopt;
    for (double v : numbers) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    if (!(numbers[2] > 0 && numbers[3] > 0)) return std::nullopt;
    return Rect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::string u32le(std::uint32_t value) {
    std::string s(4, '\0');
    // Lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    return s;
}

std::string f64le(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(bits >> (8 * i));
    return s;
}

std::string frameBytes(std::uint8_t type, std::string_view payload) {
    // The layout readFrames expects: the type byte, then the payload length as u32le; a length
    // over 32 bits is truncated.
    std::string s(1, static_cast<char>(type));
    s += u32le(static_cast<std::uint32_t>(payload.size()));
    s += payload;
    return s;
}

std::string soundPayload(double at, std::span<const float> samples) {
    // The count field holds stereo frames, half the samples: 4 floats give count 2 and a payload
    // of 8 + 4 + 16 = 28 bytes.
    std::string s = f64le(at) + u32le(static_cast<std::uint32_t>(samples.size() / 2));
    for (float f : samples) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        s += u32le(bits);
    }
    return s;
}

std::optional<Frame> decode(std::uint8_t type, std::string_view payload) {
    // A type value outside the listed cases falls through to nullopt, and readFrames then skips
    // the frame.
    switch (static_cast<FrameType>(type)) {
        case FrameType::clock: {
            // Two doubles need 16 bytes; bytes past them are ignored.
            if (payload.size() < 16) return std::nullopt;
            const ClockPair pair{f64At(payload, 0), f64At(payload, 8)};
            if (!std::isfinite(pair.ctx) || !std::isfinite(pair.host)) return std::nullopt;
            return ClockFrame{pair};
        }
        case FrameType::sound: {
            if (payload.size() < 12) return std::nullopt;
            const double at = f64At(payload, 0);
            const std::uint64_t n = u32At(payload, 8);
            // In 64 bits: 12 + 8n in 32 bits wraps from n = 2^29 on.
            if (payload.size() < 12 + 8 * n || !std::isfinite(at)) return std::nullopt;
            // 2n floats of 4 bytes follow the 12-byte head, so n = 3 needs 36 bytes; the size
            // check above also bounds this vector by the payload.
            SoundFrame sound{at, std::vector<float>(2 * n)};
            for (std::size_t i = 0; i < 2 * n; ++i) sound.samples[i] = f32At(payload, 12 + 4 * i);
            return sound;
        }
        case FrameType::stop:
            return StopFrame{};
        case FrameType::setOutput:
            return SetOutputFrame{std::string(payload)};
        case FrameType::removeOutput:
            // Payload that is not valid UTF-8 becomes an empty name instead of rejecting the
            // frame, while setOutput above keeps its payload unchecked.
            return RemoveOutputFrame{isUtf8(payload) ? std::string(payload) : std::string()};
        case FrameType::cap:
            if (payload.size() < 4) return std::nullopt;
            return CapFrame{u32At(payload, 0)};
        case FrameType::crop: {
            if (payload.size() < 32) return std::nullopt;
            const double v[4] = {f64At(payload, 0), f64At(payload, 8), f64At(payload, 16), f64At(payload, 24)};
            for (double x : v) {
                if (!std::isfinite(x)) return std::nullopt;
            }
            // A non-finite value rejects the whole frame, but finite values with a non-positive
            // third or fourth number still give a CropFrame holding no rectangle.
            return CropFrame{cropOf(v)};
        }
        case FrameType::ping:
            // A payload shorter than four bytes still gives a Ping, with value 0.
            return PingFrame{payload.size() < 4 ? 0 : u32At(payload, 0)};
    }
    return std::nullopt;
}

void readFrames(int fd, const std::function<void(Frame&&)>& act) {
    // The payload buffer is reused from frame to frame to avoid reallocating each time.
    std::string payload;
    for (;;) {
        char header[5];
        if (!readExactly(fd, header, sizeof header)) return;
        const std::uint32_t length = u32At(std::string_view(header, 5), 1);
        // An oversized length ends reading for good, since the bytes that follow cannot be told
        // apart from a next header.
        if (length > maxPayload) return;
        payload.resize(length);
        if (length > 0 && !readExactly(fd, payload.data(), length)) return;
        // The payload was read in full before decoding, so a refused frame leaves the stream
        // aligned on the next header.
        if (auto frame = decode(static_cast<std::uint8_t>(header[0]), payload)) act(std::move(*frame));
    }
}

void startReader(const char* program, int fd, std::function<void(Frame&&)> act, std::function<void()> onEnd) {
    // The host's frames, Ping above all, are input it waits on: the class of the engine's own
    // command reader.
    platform::thread::Started reader =
        platform::thread::start("stdin reader", platform::thread::StartClass::user_initiated,
                                [fd, act = std::move(act), onEnd = std::move(onEnd)] {
                                    readFrames(fd, act);
                                    onEnd();
                                });
    // Without the reader no frames would ever arrive, so the process reports on stderr and exits
    // with exitNoStart.
    if (reader.failure) {
        diagnose(std::string(program) + ": stdin reader thread: " + reader.failure.message());
        exitProcess(exitNoStart);
    }
    // Detached, so onEnd runs on the reader thread once the stream ends or fails.
    reader.thread.detach();
}

double hostNowNs() noexcept {
    // The value stays in nanoseconds; a double holds whole numbers exactly up to 2^53 ns, about
    // 104 days.
    return static_cast<double>(platform::clock::monotonic_ns()) / 1e9 * 1e9;
}

void appendString(std::string& out, std::string_view value) { json_text::append_string(out, value); }

void appendNumber(std::string& out, double value) {
    // JSON has no NaN or infinity, so those become null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    // to_chars writes the shortest text that reads back to the same double; 64 chars is room for
    // any.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// Every event begins with a "t" member naming it: Event("error") starts as {"t":"error".
Event::Event(std::string_view name) : text_("{") {
    key("t");
    appendString(text_, name);
}
void Event::key(std::string_view k) { appendKey(text_, k); }
Event& Event::text(std::string_view k, std::string_view v) { key(k); appendString(text_, v); return *this; }
Event& Event::number(std::string_view k, double v) { key(k); appendNumber(text_, v); return *this; }
Event& Event::integer(std::string_view k, std::int64_t v) { key(k); text_ += std::to_string(v); return *this; }
Event& Event::boolean(std::string_view k, bool v) { key(k); text_ += v ? "true" : "false"; return *this; }
Event& Event::raw(std::string_view k, std::string_view json) { key(k); text_ += json; return *this; }
Event& Event::numbers(std::string_view k, std::span<const double> values) {
    key(k);
    text_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text_.push_back(',');
        appendNumber(text_, values[i]);
    }
    text_.push_back(']');
    return *this;
}

// The same builders as Event, but with no leading "t" member.
Object::Object() : text_("{") {}
void Object::key(std::string_view k) { appendKey(text_, k); }
Object& Object::text(std::string_view k, std::string_view v) { key(k); appendString(text_, v); return *this; }
Object& Object::number(std::string_view k, double v) { key(k); appendNumber(text_, v); return *this; }
Object& Object::integer(std::string_view k, std::int64_t v) { key(k); text_ += std::to_string(v); return *this; }
Object& Object::boolean(std::string_view k, bool v) { key(k); text_ += v ? "true" : "false"; return *this; }
Object& Object::raw(std::string_view k, std::string_view json) { key(k); text_ += json; return *this; }

void emit(const Event& event) { emitLine(event.json()); }

void emitLine(std::string_view json) {
    // The line is copied before locking so the lock covers only the write, and lines from
    // different threads never interleave.
    std::string line(json);
    line.push_back('\n');
    std::lock_guard<std::mutex> hold(outLock());
    writeAll(eventFd.load(std::memory_order_relaxed), line.data(), line.size());
}

void fail(std::string_view message, bool permission) {
    emit(Event("error").text("message", message).boolean("permission", permission));
}

void failUsage(std::string_view message) { emit(Event("error").text("message", message)); }

// Writes straight to stderr without outLock, adding a newline if the text lacks one.
void diagnose(std::string_view line) {
    std::string text(line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    writeAll(2, text.data(), text.size());
}

std::string clockRefused(std::string_view program, const ClockPair& pair) {
    char text[160];
    // %.17g prints enough digits to read each double back exactly; the fixed text (77 chars) plus
    // two numbers of at most 24 fits in 160.
    std::snprintf(text, sizeof text, ": a Clock frame of %.17g s at host %.17g ns is not taken: a clock does not reach there",
                  pair.ctx, pair.host);
    return std::string(program) + text;
}

void setEventFd(int fd) noexcept { eventFd.store(fd, std::memory_order_relaxed); }

void exitProcess(int code) noexcept {
    static std::atomic<bool> leaving{false};
    // A second caller, from another thread or reentered, blocks for good so only the first reaches
    // _exit.
    if (leaving.exchange(true)) {
        for (;;) ::pause();
    }
    // Holding the event lock keeps a line another thread is writing whole, and stops later ones.
    outLock().lock();
    // _exit skips stdio flushing and static destructors, so buffered stdout and stderr are flushed
    // by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

std::map<std::string, std::string> walkOptions(int argc, const char* const* argv) {
    std::map<std::string, std::string> args;
    // Takes "--name value" pairs, later names overwriting earlier ones; "a --x 1 --y" gives {x:
    // 1}, the trailing "--y" with no value ending the scan; a value may itself begin with "--".
    for (int i = 1; i < argc;) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--")) {
            if (i + 1 >= argc) break;
            args[std::string(arg.substr(2))] = argv[i + 1];
            i += 2;
        } else {
            i += 1;
        }
    }
    return args;
}

std::optional<double> readDouble(std::string_view text) noexcept {
    // from_chars takes no leading '+', so one is stripped; "++1" still fails, and the whole text
    // must parse: "1.5x" gives nullopt.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.starts_with('+')) return std::nullopt;
    double value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<Rect> cropOfText(std::string_view text) {
    std::vector<double> numbers;
    std::size_t start = 0;
    // Runs to size inclusive so a last field after the final comma is read; empty fields are
    // skipped, so "1,,2,3,4" still gives four numbers, and empty text gives none.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        if (comma > start) {
            if (auto v = readDouble(text.substr(start, comma - start))) numbers.push_back(*v);
        }
        start = comma + 1;
    }
    return cropOf(numbers);
}

std::optional<std::int64_t> readInt(std::string_view text) noexcept {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.starts_with('+')) return std::nullopt;
    std::int64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> readU32(std::string_view text) noexcept {
    if (text.starts_with('+')) text.remove_prefix(1);
    // '-' is refused before from_chars; "4294967296" fails as out of range.
    if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
    std::uint32_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> readWindowID(std::string_view text) noexcept {
    // Without 0x the text is read as decimal; "0x1F" gives 31, and more than eight hex digits
    // overflow to nullopt.
    if (!text.starts_with("0x") && !text.starts_with("0X")) return readU32(text);
    text.remove_prefix(2);
    // from_chars would take a sign or a second "0x" prefix as far as it goes; only digits count.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace castwin::channel
