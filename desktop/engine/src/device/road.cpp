#include "device/road.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <thread>
#include <variant>

#include "device/devices.h"
#include "device/fill.h"
#include "rt/threads.h"

namespace auralith::device {

namespace {

using platform::audio::DeviceInfo;
using platform::audio::Host;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;
using namespace std::chrono_literals;

constexpr std::uint32_t requested_block = 64;
// The device's own buffer size is not known ahead; "cueup" reports it as this many frames.
constexpr double own_block_frames = 512.0;
constexpr auto open_wait = 4s;
constexpr auto play_wait = 2s;
// From the first callback until the device's latency is read for "cueup": a device that was
// idle fills its buffer once the stream plays (an idle pipe sink holds nothing).
constexpr auto latency_settle = 150ms;
constexpr auto watch_period = 50ms;
constexpr std::uint64_t silent_limit_ns = 1'000'000'000;
constexpr std::uint64_t report_period_ns = 5'000'000'000;
constexpr const char* undatable_text = "stream: the buffer's host time cannot be converted";

struct Opened {
    std::unique_ptr<cue::Writer> writer;
    cue::Up up;
    std::shared_ptr<cue::Link> link;
};
using Message = std::variant<Opened, std::string>;

// The road's one message to its supervisor.
class Channel {
public:
    // False when the supervisor stopped listening; the message then stays with the caller.
    bool send(Message& message) {
        std::lock_guard lock(mutex_);
        if (!listening_) { return false; }
        message_.emplace(std::move(message));
        ready_.notify_all();
        return true;
    }
    void road_ended() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        ready_.notify_all();
    }
    // The message, or none when the wait ran out or the road ended without one; either way the
    // supervisor stops listening.
    std::optional<Message> wait(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [&] { return message_.has_value() || ended_; });
        listening_ = false;
        std::optional<Message> out = std::move(message_);
        message_.reset();
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Message> message_;
    bool listening_ = true;
    bool ended_ = false;
};

struct RoadArgs {
    cue::SupervisorRequest request;
    std::shared_ptr<std::atomic<bool>> stop;
    CueStatus status;
    std::function<std::unique_ptr<Host>()> open_host;
    const platform::clock::Clock* clock = nullptr;
};

bool has_outputs(Host& host, const DeviceInfo& d) {
    const auto ranges = host.output_configs(d);
    return ranges.has_value() && !ranges.value->empty();
}

// The device asked for, nothing when no device matches, or why the devices could not be listed
// (on Linux: the sound server is not reachable).
std::variant<std::optional<DeviceInfo>, std::string> choose(Host& host, const std::string& wanted) {
    const auto listed = host.devices();
    if (!listed.has_value()) { return "output devices: " + listed.error; }
    for (const DeviceInfo& d : *listed.value) {
        if (d.name == wanted && has_outputs(host, d)) { return d; }
    }
    for (const DeviceInfo& d : *listed.value) {
        if (!d.name.empty() && loose_match(d.name, wanted) && has_outputs(host, d)) { return d; }
    }
    return std::nullopt;
}

// Channels: the most any output range of the default format offers at the default rate, when
// that is more than the default's own.
std::uint16_t widest(Host& host, const DeviceInfo& d, const StreamConfig& def) {
    const auto ranges = host.output_configs(d);
    if (!ranges.has_value()) { return def.channels; }
    std::uint16_t most = 0;
    for (const platform::audio::ConfigRange& r : *ranges.value) {
        if (r.format == def.format && r.min_rate_hz <= def.rate_hz && def.rate_hz <= r.max_rate_hz && r.channels >= most) {
            most = r.channels;
        }
    }
    return most > def.channels ? most : def.channels;
}

std::uint64_t since_origin(const RoadArgs& a) {
    const std::uint64_t now = a.clock->now_ns();
    return now > a.request.start_ns ? now - a.request.start_ns : 0;
}

// The device's latency for "cueup" once the cue stream plays there: the figure its heard times
// meet. Read before the stream, an idle device says what it holds idle (nothing, for a pipe sink
// whose FIFO the stream has yet to fill). A road being stopped does not read it: `otherwise`.
std::uint64_t playing_extra_ns(Host& host, const DeviceInfo& device, double rate, const std::atomic<bool>& stop,
                               std::uint64_t otherwise) {
    const auto until = std::chrono::steady_clock::now() + latency_settle;
    while (!stop.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    if (stop.load(std::memory_order_acquire)) { return otherwise; }
    return device_mean_extra_ns(host, device, rate);
}

// What the road holds from its opening to its end. Members are released in reverse order: the
// stream (no more callbacks) before the connection it was built on.
struct Running {
    std::unique_ptr<Host> host;
    std::unique_ptr<platform::audio::Stream> stream;
    std::shared_ptr<cue::Link> link;
    std::shared_ptr<ErrorSlot> errors;
    Opened message;  // for the supervisor
};

// The road's steps up to the first callback: the opened road, or why not.
std::variant<Running, std::string> open_and_play(const RoadArgs& a) {
    Running r;
    r.host = a.open_host ? a.open_host() : platform::audio::open_system_host();
    Host& host = *r.host;
    r.errors = std::make_shared<ErrorSlot>();
    const std::uint64_t main_extra = device_extra_ns(host, a.request.main_device, a.request.engine_rate);

    auto chosen = choose(host, a.request.device);
    if (auto* why = std::get_if<std::string>(&chosen)) { return std::move(*why); }
    const std::optional<DeviceInfo> device = std::get<std::optional<DeviceInfo>>(chosen);
    if (!device) { return "output device '" + a.request.device + "' not found"; }
    const std::string report_name = device->name.empty() ? a.request.device : device->name;
    const auto def = host.default_output_config(*device);
    if (!def.has_value()) { return "output config: " + def.error; }
    StreamConfig config = *def.value;
    config.channels = widest(host, *device, config);
    const double rate = static_cast<double>(config.rate_hz);
    const std::uint64_t cue_extra = device_extra_ns(host, report_name, rate);

    // Where the layer's playback instants already count each device's latency (PulseAudio's
    // timing does), the heard times take no extra on top: the figures above are then only said.
    const bool counted = host.playback_counts_device_latency();
    const std::uint64_t main_heard_extra = counted ? 0 : main_extra;
    const std::uint64_t cue_heard_extra = counted ? 0 : cue_extra;

    config.buffer_frames = requested_block;
    const cue::SupervisorRequest& q = a.request;
    RoadOpen built =
        open_road(host, *device, config, q.engine_rate, main_heard_extra, cue_heard_extra, r.errors, q.pair, q.start_ns);
    bool own_block = false;
    if (!built.opened) {
        config.buffer_frames = 0;
        built = open_road(host, *device, config, q.engine_rate, main_heard_extra, cue_heard_extra, r.errors, q.pair,
                          q.start_ns);
        own_block = true;
    }
    if (!built.opened) { return built.error; }
    r.stream = std::move(built.opened->stream);
    r.link = built.opened->link;
    r.message.writer = std::move(built.opened->writer);
    r.message.link = r.link;

    if (const platform::audio::Status s = r.stream->start(); !s.ok()) { return "play: " + s.error; }
    const auto started = std::chrono::steady_clock::now();
    while (r.link->heartbeat_ns.load(std::memory_order_acquire) == 0) {
        if (a.stop->load(std::memory_order_acquire) || std::chrono::steady_clock::now() - started > play_wait) {
            return std::string("the device did not play");
        }
        std::this_thread::sleep_for(5ms);
    }

    const std::uint64_t said_extra = counted ? playing_extra_ns(host, *device, rate, *a.stop, cue_extra) : cue_extra;

    cue::Up& up = r.message.up;
    up.device = report_name;
    up.rate = static_cast<std::uint32_t>(std::clamp(std::trunc(rate), 0.0, 4294967295.0));
    up.channels = config.channels;
    up.pair = 2 * a.request.pair + 1 < config.channels ? a.request.pair : 0;
    up.latency_ms = (own_block ? own_block_frames : static_cast<double>(requested_block)) / rate * 1000.0 +
                    static_cast<double>(said_extra) / 1e6;
    up.road = road_word;
    return r;
}

// Watches a playing road until it ends; returns the text of a lost road, none for a quiet end.
std::optional<std::string> watch(const RoadArgs& a, Running& r) {
    std::uint64_t last_report = a.clock->now_ns();
    for (;;) {
        std::this_thread::sleep_for(watch_period);
        if (std::optional<std::string> why = r.errors->take()) { return why; }
        if (r.link->undatable.exchange(false, std::memory_order_acq_rel)) { return std::string(undatable_text); }
        const std::uint64_t heard = r.link->heartbeat_ns.load(std::memory_order_acquire);
        const std::uint64_t now = since_origin(a);
        if (now > heard && now - heard > silent_limit_ns) { return std::string("the device stopped calling back"); }
        const std::uint64_t t = a.clock->now_ns();
        if (t - last_report >= report_period_ns) {
            if (a.status.stats) { a.status.stats(r.link->take_stats()); }
            last_report = t;
        }
        if (a.stop->load(std::memory_order_acquire)) { return std::nullopt; }
    }
}

void run_road(Channel& channel, const RoadArgs& a) {
    auto result = open_and_play(a);
    if (auto* why = std::get_if<std::string>(&result)) {
        Message m = std::move(*why);
        channel.send(m);
        return;
    }
    Running& r = std::get<Running>(result);
    {
        Message m = std::move(r.message);
        // Nobody listens any more: everything is released here and the stream stops.
        if (!channel.send(m)) { return; }
    }
    std::optional<std::string> lost;
    if (!a.stop->load(std::memory_order_acquire)) { lost = watch(a, r); }
    r.link->closed.store(true, std::memory_order_release);
    if (lost && a.status.lost) { a.status.lost(*lost); }
    r.stream.reset();  // the device stops calling back
}

}  // namespace

void ErrorSlot::put(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::optional<std::string> ErrorSlot::take() {
    std::lock_guard lock(mutex_);
    std::optional<std::string> out = std::move(text_);
    text_.reset();
    return out;
}

}  // namespace auralith::device

namespace auralith::device {

RoadOpen open_road(Host& host, const DeviceInfo& device, const StreamConfig& config, double engine_rate,
                   std::uint64_t main_extra_ns, std::uint64_t cue_extra_ns, std::shared_ptr<ErrorSlot> errors,
                   std::uint64_t pair, std::uint64_t origin_ns) {
    if (!cue_format_supported(config.format)) {
        return RoadOpen{std::nullopt, std::string("sample format ") + platform::audio::format_name(config.format)};
    }
    auto ring = rt::make_sample_ring(cue::cue_ring_samples);
    auto link = std::make_shared<cue::Link>();
    auto writer = std::make_unique<cue::Writer>(engine_rate, main_extra_ns, std::move(ring.producer), link);
    const double rate = static_cast<double>(config.rate_hz);
    auto state = std::make_unique<RoadState>(engine_rate, rate, static_cast<double>(cue_extra_ns), std::move(ring.consumer), link);
    auto callback = std::make_shared<CueCallback>(std::move(state), config.format, origin_ns, config.channels, pair, rate);

    platform::audio::StreamCallbacks callbacks;
    callbacks.output = [callback](void* data, std::size_t bytes, std::uint16_t channels,
                                  const platform::audio::CallbackTime& time) { (*callback)(data, bytes, channels, time); };
    callbacks.error = [errors](const std::string& text) { errors->put("stream: " + text); };
    callbacks.lost = [errors] { errors->put(std::string("stream: ") + platform::audio::device_lost_text); };
    auto built = host.open_output(device, config, std::move(callbacks));
    if (!built.has_value()) { return RoadOpen{std::nullopt, "build: " + built.error}; }
    return RoadOpen{OpenedStream{std::move(*built.value), std::move(writer), std::move(link)}, {}};
}

void start_supervisor(cue::SupervisorRequest request, RoadPorts ports) {
    // The supervisor and its road keep the class of the control loop that starts them.
    auto supervise = [r = std::move(request), p = std::move(ports)]() mutable {
        static const platform::clock::SystemClock system_clock;
        RoadArgs args;
        args.request = r;
        args.request.results.reset();  // only the supervisor files the result
        args.stop = std::make_shared<std::atomic<bool>>(false);
        if (p.make_status) { args.status = p.make_status(r.device); }
        args.open_host = p.open_host;
        args.clock = p.clock != nullptr ? p.clock : &system_clock;

        auto channel = std::make_shared<Channel>();
        std::variant<cue::Started, std::string> outcome = std::string("the device did not open in 4 s");
        rt::Thread road = rt::spawn(rt::thread_name::cue_road, rt::ThreadClass::normal, [channel, args] {
            run_road(*channel, args);
            channel->road_ended();
        });
        if (!road.joinable()) {
            outcome = "cue thread: " + road.failure().message();
        } else {
            std::optional<Message> m = channel->wait(open_wait);
            if (m && std::holds_alternative<Opened>(*m)) {
                Opened& o = std::get<Opened>(*m);
                cue::Started s;
                s.out = std::make_unique<cue::CueOut>(args.stop, o.link, road.release());
                s.writer = cue::box_writer(std::move(o.writer));
                s.up = std::move(o.up);
                outcome = std::move(s);
            } else if (m) {
                road.join();  // it has ended
                outcome = std::move(std::get<std::string>(*m));
            } else {
                // Still opening (or gone without a word): it finds nobody listening and lets go.
                args.stop->store(true, std::memory_order_release);
                road.detach();
            }
        }
        if (r.results) { r.results->add(cue::CueResult{r.id, r.device, std::move(outcome)}); }
    };
    rt::spawn(rt::thread_name::cue_supervisor, rt::ThreadClass::normal, std::move(supervise)).detach();
}

}  // namespace auralith::device
