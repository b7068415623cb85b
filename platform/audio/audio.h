#pragma once
// Audio device layer: the operations the engine expects of the system's audio service (device
// lists and names, default devices and configurations, supported configuration ranges, output
// and input streams with start, pause and close, buffer timing, error and device-lost
// notifications), behind one interface with two backings: PulseAudio (the default at run time,
// pulse_host.cpp) and an in-process fake for unit tests (fake_host.h).
//
// Threads: a Host and its queries may be used from any one thread at a time. Stream callbacks
// run on the backing's real-time thread; they must not allocate, lock or block. Destroying a
// Stream closes it: no callback of that stream runs after the destructor returns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::audio {

enum class SampleFormat : std::uint8_t { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

// "I8" ... "F64", as device listings print them.
[[nodiscard]] const char* format_name(SampleFormat format) noexcept;
[[nodiscard]] std::size_t bytes_per_sample(SampleFormat format) noexcept;

// A value or the layer's description of why there is none.
template <class T>
struct Result {
    std::optional<T> value;
    std::string error;

    static Result ok(T v) { return Result{std::move(v), {}}; }
    static Result fail(std::string why) { return Result{std::nullopt, std::move(why)}; }
    [[nodiscard]] bool has_value() const noexcept { return value.has_value(); }
};

// Success, or the layer's description of the failure.
struct Status {
    std::string error;
    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

struct BufferSizeRange {
    bool known = false;  // false: the device does not say ("Unknown")
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;
};

struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate_hz = 0;
    std::uint32_t max_rate_hz = 0;
    SampleFormat format = SampleFormat::f32;
    BufferSizeRange buffer;
};

struct StreamConfig {
    std::uint32_t rate_hz = 48000;
    std::uint16_t channels = 2;
    SampleFormat format = SampleFormat::f32;
    // Frames per callback; 0 asks for the device's own buffer size (callbacks of varying size).
    std::uint32_t buffer_frames = 0;
};

struct DeviceInfo {
    std::string id;    // the backing's own key for the device
    std::string name;  // the name people see; empty when the system gives none
    bool output = false;
    bool input = false;
};

// Direct property reads about one device. A fact that cannot be read is 0 or empty.
struct DeviceFacts {
    std::uint16_t out_channels = 0;
    double nominal_rate_hz = 0.0;
    std::string transport;         // "usb", "pci", "bluetooth", ... or empty when unknown
    // Output latency beyond the buffer, in frames: what the device holds after the stream's own
    // queue (for PulseAudio, the sink's current latency and its port's latency offset).
    std::uint32_t extra_frames = 0;
};

// A shared-clock aggregate: a microphone and an output interface presented as one device, the
// interface being the clock. Status values of the aggregate and default-device calls are the
// backing's error numbers (PulseAudio's PA_ERR_*); 0 is success.
struct AggregateSpec {
    std::string uid;       // the aggregate's own key, how it is found again
    std::string name;      // the name people see
    std::string input_id;  // the microphone: an input device's id
    std::string clock_id;  // the interface and clock: an output device's id
};

struct Aggregate {
    std::string uid;
    std::string name;
    std::vector<std::string> members;  // device ids in the order the aggregate was built with
    std::string clock;                 // the clock member's id
    // The two halves as the device list shows them. A half goes away with its member device; the
    // aggregate exists while either half does.
    std::optional<DeviceInfo> output;
    std::optional<DeviceInfo> input;
};

// Held by one process while it looks at and changes the aggregates; released when destroyed.
class AggregateHold {
public:
    virtual ~AggregateHold() = default;
};

// The status the default implementations give: the backing has no such operation.
inline constexpr int status_not_supported = 19;  // PA_ERR_NOTSUPPORTED

// When a buffer was handed over and, for output, when its first frame will be heard, in
// nanoseconds of CLOCK_MONOTONIC. valid is false when the layer could not date the buffer (the
// callback then should not render it). playback_ns counts everything the sound server holds in
// front of the buffer, the device's own latency included; 0 when the layer cannot tell (the
// buffer's own duration after callback_ns is then the best guess).
struct CallbackTime {
    bool valid = true;
    std::uint64_t callback_ns = 0;
    std::uint64_t playback_ns = 0;
};

// How long until an output buffer of frames at rate_hz is heard, from its callback: the layer's
// playback instant when it gives one (0 when that instant has passed), else the buffer's own
// duration, truncated to whole nanoseconds.
[[nodiscard]] std::uint64_t playback_delay_ns(const CallbackTime& time, std::size_t frames, double rate_hz) noexcept;

// Real-time thread. data holds bytes bytes of interleaved samples in the stream's format.
using OutputCallback = std::function<void(void* data, std::size_t bytes, std::uint16_t channels, const CallbackTime& time)>;
using InputCallback = std::function<void(const void* data, std::size_t bytes, std::uint16_t channels, const CallbackTime& time)>;
// Called on the backing's own thread.
using ErrorCallback = std::function<void(const std::string& text)>;
using LostCallback = std::function<void()>;

// The device-lost text the engine reports.
inline constexpr const char* device_lost_text =
    "The requested device is no longer available. For example, it has been unplugged.";

class Stream {
public:
    virtual ~Stream() = default;
    virtual Status start() = 0;
    virtual Status pause() = 0;
};

struct StreamCallbacks {
    OutputCallback output;  // output streams
    InputCallback input;    // input streams
    ErrorCallback error;
    LostCallback lost;      // the device went away; called at most once per stream
};

class Host {
public:
    virtual ~Host() = default;

    // Every device, in the system's order. Fails when the list cannot be read at all.
    virtual Result<std::vector<DeviceInfo>> devices() = 0;
    virtual std::optional<DeviceInfo> default_output() = 0;
    virtual std::optional<DeviceInfo> default_input() = 0;

    virtual Result<StreamConfig> default_output_config(const DeviceInfo& device) = 0;
    virtual Result<StreamConfig> default_input_config(const DeviceInfo& device) = 0;
    // Supported configuration ranges; an empty list when the device has none of that direction.
    virtual Result<std::vector<ConfigRange>> output_configs(const DeviceInfo& device) = 0;
    virtual Result<std::vector<ConfigRange>> input_configs(const DeviceInfo& device) = 0;

    virtual DeviceFacts facts(const DeviceInfo& device) = 0;

    // The output latency (DeviceFacts::extra_frames) of each of outputs as a stream playing there
    // meets it on average, in frames (0 where it cannot be read): read again and again over span.
    // A device that takes its data a page at a time holds anywhere between its buffer less a page
    // and its whole buffer, depending on when it is asked, so one read can be half a page off.
    virtual std::vector<double> mean_extra_frames(const std::vector<DeviceInfo>& outputs, std::chrono::milliseconds span) {
        (void)span;
        std::vector<double> out;
        for (const DeviceInfo& d : outputs) { out.push_back(static_cast<double>(facts(d).extra_frames)); }
        return out;
    }

    // Whether the playback instants this layer gives its output callbacks already count the
    // device's own latency (DeviceFacts::extra_frames), so that adding it again would count it
    // twice.
    [[nodiscard]] virtual bool playback_counts_device_latency() const { return false; }

    // A stream built paused; start() starts it.
    virtual Result<std::unique_ptr<Stream>> open_output(const DeviceInfo& device, const StreamConfig& config,
                                                        StreamCallbacks callbacks) = 0;
    virtual Result<std::unique_ptr<Stream>> open_input(const DeviceInfo& device, const StreamConfig& config,
                                                       StreamCallbacks callbacks) = 0;

    // The sound card the device belongs to, when the system says; a card's outputs and inputs
    // are one physical device.
    virtual std::optional<std::uint32_t> card(const DeviceInfo& device) { (void)device; return std::nullopt; }

    // Makes the device the system's default output or input; a status (0: done).
    virtual int set_default_output(const DeviceInfo& device) { (void)device; return status_not_supported; }
    virtual int set_default_input(const DeviceInfo& device) { (void)device; return status_not_supported; }

    // Every aggregate present, in the order of its first half in the device list.
    virtual std::vector<Aggregate> aggregates() { return {}; }
    // Builds an aggregate; a status. An aggregate of the same uid must not exist.
    virtual int create_aggregate(const AggregateSpec& spec) { (void)spec; return status_not_supported; }
    // Removes both halves of the aggregate; a status (no such aggregate: PA_ERR_NOENTITY).
    virtual int destroy_aggregate(const std::string& uid) { (void)uid; return status_not_supported; }
    // Waits until no other process holds the aggregates of this system, then holds them: a
    // look-up followed by a create or destroy under one hold cannot interleave with another's.
    // Null when no hold can be had (the caller goes on unguarded).
    virtual std::unique_ptr<AggregateHold> hold_aggregates() { return nullptr; }
};

// The system's audio service (PulseAudio, found through PULSE_SERVER or the usual places). A host
// whose server cannot be reached still exists: its lists are empty or failed.
std::unique_ptr<Host> open_system_host();

}  // namespace platform::audio
