#pragma once
// An in-process audio device layer for unit tests: devices and their configurations are set by
// the test, failures are scripted, and the test itself plays the device, calling a stream's
// callbacks with buffers of its choosing at times of a manual clock. It also offers what the
// PulseAudio backing never gives (unsigned 16-bit devices, refused fixed buffers, a device that
// never calls back, an undatable buffer).

#include <mutex>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/clock/clock.h"

namespace platform::audio {

class FakeHost;

class FakeStream final : public Stream {
public:
    FakeStream(FakeHost* host, DeviceInfo device, StreamConfig config, StreamCallbacks callbacks, std::string start_error);
    ~FakeStream() override;

    Status start() override;
    Status pause() override;

    [[nodiscard]] const StreamConfig& config() const noexcept { return config_; }
    [[nodiscard]] const DeviceInfo& device() const noexcept { return device_; }
    [[nodiscard]] bool running() const noexcept;

    // Plays one output buffer of frames frames (the fixed buffer size when the stream has one
    // and frames is 0): the callback fills bytes that start as 0xAB so unwritten bytes show.
    // Returns the buffer; empty when the stream is not running.
    std::vector<std::uint8_t> render(std::size_t frames = 0, std::optional<CallbackTime> time = std::nullopt);
    // Hands one input buffer to the callback; false when the stream is not running.
    bool capture(const void* data, std::size_t bytes, std::optional<CallbackTime> time = std::nullopt);
    // The device goes away: the lost callback runs (once) and the stream stops.
    void lose();
    // The backing reports an error.
    void fail(const std::string& text);

private:
    friend class FakeHost;
    FakeHost* host_;
    DeviceInfo device_;
    StreamConfig config_;
    StreamCallbacks callbacks_;
    std::string start_error_;
    mutable std::mutex mutex_;
    bool running_ = false;
    bool lost_ = false;
};

class FakeHost final : public Host {
public:
    struct Device {
        DeviceInfo info;
        std::optional<StreamConfig> output_config;  // none: reading it fails
        std::optional<StreamConfig> input_config;
        std::vector<ConfigRange> output_ranges;
        std::vector<ConfigRange> input_ranges;
        bool ranges_fail = false;          // reading the ranges fails
        DeviceFacts facts;
        std::string build_error;           // every build on this device fails with it
        bool refuse_fixed_buffer = false;  // builds asking for a fixed buffer size fail
        std::string start_error;           // start() fails with it
        std::optional<std::uint32_t> card;
        std::uint32_t build_delay_ms = 0;  // each output build takes this long (a slow device)
    };

    explicit FakeHost(platform::clock::ManualClock* clock = nullptr) : clock_(clock) {}

    void add_device(Device device);
    void set_default_output(std::string id) { default_output_ = std::move(id); }
    void set_default_input(std::string id) { default_input_ = std::move(id); }
    void fail_device_list(bool fail) { fail_list_ = fail; }
    // The device list is read as it stands when asked and handed back this much later (a slow
    // server).
    void delay_device_list(std::uint32_t ms) {
        std::lock_guard lock(mutex_);
        list_delay_ms_ = ms;
    }
    // How many device lists have been read so far (a reader sleeping on a delayed one counts).
    [[nodiscard]] std::uint64_t device_lists_read() const {
        std::lock_guard lock(mutex_);
        return lists_read_;
    }

    // Scripted statuses of the aggregate and default-device calls (0: they work).
    struct AggregateScript {
        int create_status = 0;
        bool create_gives_nothing = false;  // create reports success but no aggregate appears
        int set_output_status = 0;
        int set_input_status = 0;
        int destroy_status = 0;
    };
    void script_aggregates(const AggregateScript& script);
    // The aggregate and default-device calls made so far, in order ("create <uid>",
    // "default output <id>", "default input <id>", "destroy <uid>"), failed ones included.
    [[nodiscard]] std::vector<std::string> calls() const;

    Result<std::vector<DeviceInfo>> devices() override;
    std::optional<DeviceInfo> default_output() override;
    std::optional<DeviceInfo> default_input() override;
    Result<StreamConfig> default_output_config(const DeviceInfo& device) override;
    Result<StreamConfig> default_input_config(const DeviceInfo& device) override;
    Result<std::vector<ConfigRange>> output_configs(const DeviceInfo& device) override;
    Result<std::vector<ConfigRange>> input_configs(const DeviceInfo& device) override;
    DeviceFacts facts(const DeviceInfo& device) override;
    Result<std::unique_ptr<Stream>> open_output(const DeviceInfo& device, const StreamConfig& config,
                                                StreamCallbacks callbacks) override;
    Result<std::unique_ptr<Stream>> open_input(const DeviceInfo& device, const StreamConfig& config,
                                               StreamCallbacks callbacks) override;
    std::optional<std::uint32_t> card(const DeviceInfo& device) override;
    int set_default_output(const DeviceInfo& device) override;
    int set_default_input(const DeviceInfo& device) override;
    // An aggregate is two devices, "sink:<uid>" with the clock's output configuration and
    // "source:<uid>.in" with the microphone's input configuration, appended to the list.
    std::vector<Aggregate> aggregates() override;
    int create_aggregate(const AggregateSpec& spec) override;
    int destroy_aggregate(const std::string& uid) override;

    // Streams alive now, oldest first.
    [[nodiscard]] std::vector<FakeStream*> streams() const;
    // Every build attempt so far, successful or not, with the configuration asked for.
    [[nodiscard]] std::vector<StreamConfig> builds() const;
    [[nodiscard]] std::uint64_t now_ns() const noexcept { return clock_ != nullptr ? clock_->now_ns() : 0; }
    // A Host that forwards to this one, for code that opens (and owns) its own connection; this
    // FakeHost must outlive it.
    [[nodiscard]] std::unique_ptr<Host> borrow();

private:
    friend class FakeStream;
    const Device* find(const std::string& id) const;
    Result<std::unique_ptr<Stream>> open(const DeviceInfo& device, const StreamConfig& config, StreamCallbacks callbacks,
                                         bool output);
    void forget(FakeStream* stream);

    platform::clock::ManualClock* clock_;
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::string default_output_;
    std::string default_input_;
    bool fail_list_ = false;
    std::uint32_t list_delay_ms_ = 0;
    std::uint64_t lists_read_ = 0;
    std::vector<FakeStream*> streams_;
    std::vector<StreamConfig> builds_;
    AggregateScript script_;
    std::vector<Aggregate> aggregates_;
    std::vector<std::string> calls_;
};

}  // namespace platform::audio
