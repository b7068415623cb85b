#pragma once
// The host's channels into castwin and tapewin: binary command frames on standard input, JSON
// event lines on standard output, plain diagnostics on standard error and the exit code.
//
// Threads: the reader runs on its own detached thread and only decodes and hands frames on;
// emit, fail, diagnose and exitProcess may be called from any thread. Event lines go out in
// one locked write each, so lines from different threads never interleave.

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace castwin::channel {

// Exit codes shared by both programs.
enum ExitCode : int {
    exitDone = 0,
    exitUsage = 2,
    exitAccess = 3,
    exitNoWindow = 4,
    exitNoStart = 5,
    exitNoCapture = 6,
};

// The host writes frames of one type byte, a u32 little-endian length and that many payload
// bytes; a length above maxPayload ends the input.
enum class FrameType : std::uint8_t {
    clock = 1,
    sound = 2,
    stop = 3,
    setOutput = 4,
    removeOutput = 5,
    cap = 6,
    crop = 7,
    ping = 8,
};
constexpr std::uint32_t maxPayload = 16777216;

// A rectangle in points of the window.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A rectangle from exactly four finite numbers whose width and height are above 0, else none.
std::optional<Rect> cropOf(std::span<const double> numbers) noexcept;
// The "x,y,w,h" option text: split at commas, empty pieces and pieces that do not read as a
// number (" 2" with its space) dropped, the rest through cropOf.
std::optional<Rect> cropOfText(std::string_view text);

// One pair of readings of the host's sound clock (seconds) and the host clock (nanoseconds)
// taken together.
struct ClockPair {
    double ctx = 0;
    double host = 0;
    // The sound-clock time, in seconds, of a host time in nanoseconds.
    [[nodiscard]] double toCtx(double hostNs) const noexcept { return (hostNs - host) / 1e9 + ctx; }
    // Within the range any real clock reaches: a sound clock within ±1e10 s (three centuries) and
    // a host time that fits signed 64-bit nanoseconds. Farther out, the picture times computed from
    // the pair lose their precision or overflow, and pictures could not be placed at all.
    [[nodiscard]] bool usable() const noexcept { return std::fabs(ctx) <= 1e10 && std::fabs(host) <= 9.2e18; }
};
// The standard-error line for a Clock frame that is not taken, naming the program and its values.
std::string clockRefused(std::string_view program, const ClockPair& pair);

struct ClockFrame { ClockPair pair; };
struct SoundFrame { double at = 0; std::vector<float> samples; };  // interleaved left, right
struct StopFrame {};
struct SetOutputFrame { std::string payload; };
struct RemoveOutputFrame { std::string id; };
struct CapFrame { std::uint32_t kbps = 0; };
struct CropFrame { std::optional<Rect> rect; };  // none: remove the crop
struct PingFrame { std::uint32_t id = 0; };

using Frame = std::variant<ClockFrame, SoundFrame, StopFrame, SetOutputFrame, RemoveOutputFrame, CapFrame,
                           CropFrame, PingFrame>;

// The host's side, for tests and tools: one frame's bytes, and the little-endian fields.
std::string frameBytes(std::uint8_t type, std::string_view payload);
std::string u32le(std::uint32_t value);
std::string f64le(double value);
// A Sound frame's payload: at, the frame count and the interleaved samples.
std::string soundPayload(double at, std::span<const float> samples);

// Decodes one frame's payload by its type. None for an unknown type, a payload shorter than the
// type needs, and Clock, Sound and Crop frames holding numbers that are not finite.
std::optional<Frame> decode(std::uint8_t type, std::string_view payload);

// Reads frames from fd until the input ends (end of file, a read error, a cut frame or an
// oversized length) and hands each decoded frame to act, in order, on the calling thread.
void readFrames(int fd, const std::function<void(Frame&&)>& act);

// Starts readFrames on a detached thread; onEnd runs on that thread when the input has ended.
// `program` names the program in the diagnostic when the thread cannot start (then it exits).
void startReader(const char* program, int fd, std::function<void(Frame&&)> act, std::function<void()> onEnd);

// The host clock now, in nanoseconds, as every "host_ns" reports it.
double hostNowNs() noexcept;

// One event line under construction: {"t": name, ...} in the order the keys were added.
class Event {
public:
    explicit Event(std::string_view name);
    Event& text(std::string_view key, std::string_view value);
    Event& number(std::string_view key, double value);  // non-finite numbers are written as null
    Event& integer(std::string_view key, std::int64_t value);
    Event& boolean(std::string_view key, bool value);
    Event& numbers(std::string_view key, std::span<const double> values);
    // A value that is already JSON text (an object built by another Event, or copied text).
    Event& raw(std::string_view key, std::string_view json);
    // The object so far, closed, without a line feed.
    [[nodiscard]] std::string json() const { return text_ + "}"; }

private:
    void key(std::string_view key);
    std::string text_;
};

// A JSON object built the same way, without "t", for nested values.
class Object {
public:
    Object();
    Object& text(std::string_view key, std::string_view value);
    Object& number(std::string_view key, double value);
    Object& integer(std::string_view key, std::int64_t value);
    Object& boolean(std::string_view key, bool value);
    Object& raw(std::string_view key, std::string_view json);
    [[nodiscard]] std::string json() const { return text_ + "}"; }

private:
    void key(std::string_view key);
    std::string text_;
};

// Appends value as a JSON string (quotes and escapes) to out, as json_text writes every
// program's strings: each byte of invalid UTF-8 becomes the escape \ufffd.
void appendString(std::string& out, std::string_view value);
// Appends a finite number in its shortest exact form ("null" when not finite).
void appendNumber(std::string& out, double value);

// Writes the event and a line feed to standard output in one locked write.
void emit(const Event& event);
// Writes one line of JSON text that is already whole (an object) the same way.
void emitLine(std::string_view json);
// {"t": "error", "message": message, "permission": permission}; returns to the caller.
void fail(std::string_view message, bool permission);
// {"t": "error", "message": message} for the usage errors.
void failUsage(std::string_view message);
// One plain-English line on standard error, in one write (a line feed is added when missing).
void diagnose(std::string_view line);

// Tests: event lines go to this descriptor instead of standard output.
void setEventFd(int fd) noexcept;

// Ends the process with code. The first caller waits for any event line being written, then
// leaves at once without running static destructors under live threads; later callers block
// until the process is gone.
[[noreturn]] void exitProcess(int code) noexcept;

// The command line as key -> value: "--key value" pairs, the value taken as it stands even when
// it begins with "--"; a key in the last argument is dropped; a later key replaces an earlier
// one; other arguments are passed over.
std::map<std::string, std::string> walkOptions(int argc, const char* const* argv);

// Number readings that take the whole text or nothing (no surrounding spaces).
std::optional<double> readDouble(std::string_view text) noexcept;
std::optional<std::int64_t> readInt(std::string_view text) noexcept;
std::optional<std::uint32_t> readU32(std::string_view text) noexcept;
// A window id as readU32 takes it, or in hexadecimal after "0x" or "0X" as xwininfo prints it.
std::optional<std::uint32_t> readWindowID(std::string_view text) noexcept;

// Saturating counter step: never wraps.
inline std::int64_t bump(std::int64_t value, std::int64_t by = 1) noexcept {
    std::int64_t out = 0;
    return __builtin_add_overflow(value, by, &out) ? (by > 0 ? INT64_MAX : INT64_MIN) : out;
}

}  // namespace castwin::channel
