/*
 * Keeps a test-built list of devices, the defaults, scripted statuses, aggregate records and logs
 * of builds and calls, all behind one mutex; each query copies its answer out under that lock.
 * open() records every build request before validating it, and each stream it makes registers its
 * raw pointer in streams_ until its destructor calls forget(). Tests drive a stream by hand
 * through render, capture, lose and fail, which call the stored callbacks on the test's own
 * thread. Borrowed presents a FakeHost by reference as a separate Host.
 */
#include "platform/audio/fake_host.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform::audio {

// start_error is copied from the device when the stream is built, so every start() of this stream
// fails with it.
FakeStream::FakeStream(FakeHost* host, DeviceInfo device, StreamConfig config, StreamCallbacks callbacks,
                       std::string start_error)
    : host_(host),
      device_(std::move(device)),
      config_(config),
      callbacks_(std::move(callbacks)),
      start_error_(std::move(start_error)) {}

// Unregisters from the host under the host's mutex, so the FakeHost must outlive every stream it
// built.
FakeStream::~FakeStream() { host_->forget(this); }

Status FakeStream::start() {
    std::lock_guard lock(mutex_);
    // Loss is checked before the scripted error, so a lost stream reports device_lost_text either
    // way; running_ stays false on both failures.
    if (lost_) { return {device_lost_text}; }
    if (!start_error_.empty()) { return {start_error_}; }
    running_ = true;
    return {};
}

// Always succeeds, even on a lost stream.
Status FakeStream::pause() {
    std::lock_guard lock(mutex_);
    running_ = false;
    return {};
}

bool FakeStream::running() const noexcept {
    std::lock_guard lock(mutex_);
    return running_;
}

std::vector<std::uint8_t> FakeStream::render(std::size_t frames, std::optional<CallbackTime> time) {
    // running() locks and unlocks, so the callback runs without mutex_ held and may itself call
    // start(), pause() or running().
    if (!running() || !callbacks_.output) { return {}; }
    // Example: frames 256, 2 channels, f32 gives 256 * 2 * 4 = 2048 bytes. With frames 0 and
    // buffer_frames 0 the buffer is empty, and the callback still runs, with 0 bytes.
    if (frames == 0) { frames = config_.buffer_frames; }
    std::vector<std::uint8_t> buffer(frames * config_.channels * bytes_per_sample(config_.format), 0xAB);
    // Default time: valid, dated by the manual clock (0 when there is none), with playback_ns 0.
    const CallbackTime t = time.value_or(CallbackTime{true, host_->now_ns()});
    callbacks_.output(buffer.data(), buffer.size(), config_.channels, t);
    return buffer;
}

bool FakeStream::capture(const void* data, std::size_t bytes, std::optional<CallbackTime> time) {
    if (!running() || !callbacks_.input) { return false; }
    const CallbackTime t = time.value_or(CallbackTime{true, host_->now_ns()});
    // bytes is passed through as given; it is not checked against the channel count or the sample
    // format.
    callbacks_.input(data, bytes, config_.channels, t);
    return true;
}

// lost_ is set under the lock, so a second lose() returns early and the lost callback runs at most
// once.
void FakeStream::lose() {
    {
        std::lock_guard lock(mutex_);
        if (lost_) { return; }
        lost_ = true;
    }
    // The callback runs without the lock. running() still reads true during it, while start()
    // already fails because lost_ is set.
    if (callbacks_.lost) { callbacks_.lost(); }
    std::lock_guard lock(mutex_);
    running_ = false;
}

// Changes neither running_ nor lost_.
void FakeStream::fail(const std::string& text) {
    if (callbacks_.error) { callbacks_.error(text); }
}

void FakeHost::add_device(Device device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

// The caller must hold mutex_. The pointer aims into devices_, so it dies with any push_back or
// erase. With duplicate ids, the first match wins.
const FakeHost::Device* FakeHost::find(const std::string& id) const {
    for (const Device& d : devices_) {
        if (d.info.id == id) { return &d; }
    }
    return nullptr;
}

Result<std::vector<DeviceInfo>> FakeHost::devices() {
    std::unique_lock lock(mutex_);
    // A failed read returns before the counter, so it does not count in device_lists_read().
    if (fail_list_) { return Result<std::vector<DeviceInfo>>::fail("device list unavailable"); }
    std::vector<DeviceInfo> out;
    for (const Device& d : devices_) { out.push_back(d.info); }
    ++lists_read_;
    const std::uint32_t delay_ms = list_delay_ms_;
    // The list is copied and counted under the lock, then the lock is dropped before the sleep, so
    // other calls proceed meanwhile and the returned list may already be stale.
    lock.unlock();
    if (delay_ms != 0) { std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms)); }
    return Result<std::vector<DeviceInfo>>::ok(std::move(out));
}

std::optional<DeviceInfo> FakeHost::default_output() {
    std::lock_guard lock(mutex_);
    const Device* d = find(default_output_);
    // An empty default id, or a default whose device was removed, gives nullopt.
    return d != nullptr ? std::optional<DeviceInfo>(d->info) : std::nullopt;
}

std::optional<DeviceInfo> FakeHost::default_input() {
    std::lock_guard lock(mutex_);
    const Device* d = find(default_input_);
    return d != nullptr ? std::optional<DeviceInfo>(d->info) : std::nullopt;
}

Result<StreamConfig> FakeHost::default_output_config(const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    // Only the id of the given DeviceInfo is used; its other fields are ignored.
    const Device* d = find(device.id);
    if (d == nullptr || !d->output_config.has_value()) { return Result<StreamConfig>::fail("no default output configuration"); }
    return Result<StreamConfig>::ok(*d->output_config);
}

Result<StreamConfig> FakeHost::default_input_config(const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    const Device* d = find(device.id);
    if (d == nullptr || !d->input_config.has_value()) { return Result<StreamConfig>::fail("no default input configuration"); }
    return Result<StreamConfig>::ok(*d->input_config);
}

Result<std::vector<ConfigRange>> FakeHost::output_configs(const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    const Device* d = find(device.id);
    if (d == nullptr || d->ranges_fail) { return Result<std::vector<ConfigRange>>::fail("configuration ranges unavailable"); }
    // An empty range list counts as success; only ranges_fail or an unknown id fails.
    return Result<std::vector<ConfigRange>>::ok(d->output_ranges);
}

Result<std::vector<ConfigRange>> FakeHost::input_configs(const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    const Device* d = find(device.id);
    if (d == nullptr || d->ranges_fail) { return Result<std::vector<ConfigRange>>::fail("configuration ranges unavailable"); }
    return Result<std::vector<ConfigRange>>::ok(d->input_ranges);
}

DeviceFacts FakeHost::facts(const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    const Device* d = find(device.id);
    // An unknown device yields zeroed facts rather than an error.
    return d != nullptr ? d->facts : DeviceFacts{};
}

Result<std::unique_ptr<Stream>> FakeHost::open(const DeviceInfo& device, const StreamConfig& config,
                                               StreamCallbacks callbacks, bool output) {
    using R = Result<std::unique_ptr<Stream>>;
    std::uint32_t delay_ms = 0;
    {
        std::lock_guard lock(mutex_);
        // Only output builds sleep, and the sleep happens outside the lock.
        if (const Device* d = find(device.id); d != nullptr && output) { delay_ms = d->build_delay_ms; }
    }
    if (delay_ms != 0) { std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms)); }
    // The lock is taken again and the device is looked up afresh, since it may have been removed
    // during the sleep.
    std::lock_guard lock(mutex_);
    // Recorded before any check, so builds() lists failed attempts too.
    builds_.push_back(config);
    const Device* d = find(device.id);
    if (d == nullptr) { return R::fail("the device is not available"); }
    // Checks run in order: unknown device, wrong direction, build_error, then fixed-buffer
    // refusal.
    if (output ? !d->info.output : !d->info.input) { return R::fail(output ? "the device has no output" : "the device has no input"); }
    if (!d->build_error.empty()) { return R::fail(d->build_error); }
    // Example: buffer_frames 256 fails with "buffer size 256 is not supported"; 0 always passes
    // this check.
    if (d->refuse_fixed_buffer && config.buffer_frames != 0) {
        return R::fail("buffer size " + std::to_string(config.buffer_frames) + " is not supported");
    }
    // The stream keeps the caller's DeviceInfo, not the stored copy.
    auto stream = std::make_unique<FakeStream>(this, device, config, std::move(callbacks), d->start_error);
    // streams_ holds a non-owning pointer; the caller owns the stream, and its destructor removes
    // this entry.
    streams_.push_back(stream.get());
    return R::ok(std::move(stream));
}

Result<std::unique_ptr<Stream>> FakeHost::open_output(const DeviceInfo& device, const StreamConfig& config,
                                                      StreamCallbacks callbacks) {
    return open(device, config, std::move(callbacks), true);
}

Result<std::unique_ptr<Stream>> FakeHost::open_input(const DeviceInfo& device, const StreamConfig& config,
                                                     StreamCallbacks callbacks) {
    return open(device, config, std::move(callbacks), false);
}

std::vector<FakeStream*> FakeHost::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::vector<StreamConfig> FakeHost::builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

void FakeHost::script_aggregates(const AggregateScript& script) {
    std::lock_guard lock(mutex_);
    script_ = script;
}

std::vector<std::string> FakeHost::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<std::uint32_t> FakeHost::card(const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    const Device* d = find(device.id);
    return d != nullptr ? d->card : std::nullopt;
}

int FakeHost::set_default_output(const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    // Logged before the scripted status and the lookup, so failed calls also appear in calls().
    calls_.push_back("default output " + device.id);
    if (script_.set_output_status != 0) { return script_.set_output_status; }
    const Device* d = find(device.id);
    // A scripted nonzero status returns before this point; an unknown or non-output device leaves
    // the default unchanged.
    if (d == nullptr || !d->info.output) { return 5; }  // PA_ERR_NOENTITY
    default_output_ = device.id;
    return 0;
}

int FakeHost::set_default_input(const DeviceInfo& device) {
    std::lock_guard lock(mutex_);
    calls_.push_back("default input " + device.id);
    if (script_.set_input_status != 0) { return script_.set_input_status; }
    const Device* d = find(device.id);
    if (d == nullptr || !d->info.input) { return 5; }
    default_input_ = device.id;
    return 0;
}

std::vector<Aggregate> FakeHost::aggregates() {
    std::lock_guard lock(mutex_);
    return aggregates_;
}

int FakeHost::create_aggregate(const AggregateSpec& spec) {
    std::lock_guard lock(mutex_);
    calls_.push_back("create " + spec.uid);
    // create_status wins over create_gives_nothing; both return before anything is added. No uid
    // duplicate is checked here.
    if (script_.create_status != 0) { return script_.create_status; }
    if (script_.create_gives_nothing) { return 0; }
    const Device* mic = find(spec.input_id);
    const Device* clock = find(spec.clock_id);
    if (mic == nullptr || clock == nullptr) { return 5; }
    Device out;
    // Example: uid "x" adds "sink:x" (the clock's output configuration) and then "source:x.in"
    // (the microphone's input configuration), after all existing devices.
    out.info = DeviceInfo{"sink:" + spec.uid, spec.name, true, false};
    out.output_config = clock->output_config;
    Device in;
    in.info = DeviceInfo{"source:" + spec.uid + ".in", spec.name, false, true};
    in.input_config = mic->input_config;
    // members lists the microphone first, then the clock.
    aggregates_.push_back(Aggregate{spec.uid, spec.name, {spec.input_id, spec.clock_id}, spec.clock_id, out.info, in.info});
    devices_.push_back(std::move(out));
    devices_.push_back(std::move(in));
    return 0;
}

int FakeHost::destroy_aggregate(const std::string& uid) {
    std::lock_guard lock(mutex_);
    calls_.push_back("destroy " + uid);
    if (script_.destroy_status != 0) { return script_.destroy_status; }
    const auto agg = std::find_if(aggregates_.begin(), aggregates_.end(), [&](const Aggregate& a) { return a.uid == uid; });
    if (agg == aggregates_.end()) { return 5; }
    // Each present half leaves the device list, and any default naming it is cleared, before the
    // record itself is erased; an unknown uid gives 5.
    for (const std::optional<DeviceInfo>& half : {agg->output, agg->input}) {
        if (!half.has_value()) { continue; }
        devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.info.id == half->id; }),
                       devices_.end());
        if (default_output_ == half->id) { default_output_.clear(); }
        if (default_input_ == half->id) { default_input_.clear(); }
    }
    aggregates_.erase(agg);
    return 0;
}

namespace {

// Forwards only the pure virtual operations; card, default setting, aggregates and holds fall back
// to Host's defaults (nothing, or status_not_supported). mean_extra_frames still reaches the
// FakeHost through facts().
class Borrowed final : public Host {
public:
    explicit Borrowed(FakeHost& host) : host_(host) {}
    Result<std::vector<DeviceInfo>> devices() override { return host_.devices(); }
    std::optional<DeviceInfo> default_output() override { return host_.default_output(); }
    std::optional<DeviceInfo> default_input() override { return host_.default_input(); }
    Result<StreamConfig> default_output_config(const DeviceInfo& d) override { return host_.default_output_config(d); }
    Result<StreamConfig> default_input_config(const DeviceInfo& d) override { return host_.default_input_config(d); }
    Result<std::vector<ConfigRange>> output_configs(const DeviceInfo& d) override { return host_.output_configs(d); }
    Result<std::vector<ConfigRange>> input_configs(const DeviceInfo& d) override { return host_.input_configs(d); }
    DeviceFacts facts(const DeviceInfo& d) override { return host_.facts(d); }
    Result<std::unique_ptr<Stream>> open_output(const DeviceInfo& d, const StreamConfig& c, StreamCallbacks cb) override {
        return host_.open_output(d, c, std::move(cb));
    }
    Result<std::unique_ptr<Stream>> open_input(const DeviceInfo& d, const StreamConfig& c, StreamCallbacks cb) override {
        return host_.open_input(d, c, std::move(cb));
    }

private:
    FakeHost& host_;
};

}  // namespace

// Borrowed keeps a reference, so this FakeHost must outlive the returned Host.
std::unique_ptr<Host> FakeHost::borrow() { return std::make_unique<Borrowed>(*this); }

void FakeHost::forget(FakeStream* stream) {
    std::lock_guard lock(mutex_);
    // Erases every entry equal to the pointer; called from ~FakeStream.
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

}  // namespace platform::audio
