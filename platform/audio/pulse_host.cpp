// The audio device layer over PulseAudio (libpulse, threaded main loop). Works unchanged on
// PipeWire's Pulse server.
//
// Devices: every sink is an output device, every source that is not a sink's monitor an input
// device, in the server's index order (sinks first). Names are the devices' descriptions.
// Aggregates: a module-remap-sink on the clock interface plus a module-remap-source on the
// microphone, both tagged with the aggregate's uid, members and clock in their properties, so
// either half finds the aggregate again; the server unloads a half when its master goes away.
// Streams: the stream's own callbacks run on the main loop's thread, which is this layer's
// real-time thread. Pulse asks for data in requests of varying size; a stream opened with a
// fixed buffer size renders exactly that many frames per callback into a staging block and
// hands Pulse what it asked for from there. Each output buffer is dated by the server's own
// timing: the time until its first frame is heard is the stream's queue in front of it plus the
// sink's latency, from the latest timing report (asked for every 100 ms while the stream plays,
// and moved to where the last few agree), less what has played since.
// The facts of a sink give its current latency, so the heard times already count it.
#include "platform/audio/audio.h"
#include "platform/audio/timing_reports.h"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/thread/thread.h"

namespace platform::audio {
namespace {

// The main loop's lock is recursive for other threads, but the loop's own thread (where the
// stream callbacks, the device-lost handler among them, run) already holds it and must not take
// it again: libpulse aborts the process if it does. Waiting is allowed only off that thread.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
        if (loop_ != nullptr) { pa_threaded_mainloop_lock(loop_); }
    }
    ~LoopLock() {
        if (loop_ != nullptr) { pa_threaded_mainloop_unlock(loop_); }
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

constexpr std::uint32_t max_rate_hz = 384000;  // the server's own limit
// How long a new connection may wait for the server to accept it: a stopped server never does.
constexpr std::chrono::milliseconds connect_limit{5000};
constexpr std::string_view sink_prefix = "sink:";
constexpr std::string_view source_prefix = "source:";
// Property keys of an aggregate's halves.
constexpr const char* agg_uid_key = "aggregate.uid";
constexpr const char* agg_members_key = "aggregate.members";  // member ids, separated by spaces
constexpr const char* agg_clock_key = "aggregate.clock";
// The source half's name: sink and source names share one namespace.
constexpr std::string_view agg_source_suffix = ".in";

std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
    switch (f) {
        case SampleFormat::f32: return PA_SAMPLE_FLOAT32LE;
        case SampleFormat::i32: return PA_SAMPLE_S32LE;
        case SampleFormat::i16: return PA_SAMPLE_S16LE;
        case SampleFormat::u8: return PA_SAMPLE_U8;
        default: return std::nullopt;
    }
}

SampleFormat from_pulse(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return SampleFormat::f32;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return SampleFormat::i32;
        case PA_SAMPLE_U8: return SampleFormat::u8;
        default: return SampleFormat::i16;  // S16 and the 8-bit companded formats
    }
}

std::string prop(const pa_proplist* p, const char* key) {
    const char* v = p != nullptr ? pa_proplist_gets(p, key) : nullptr;
    return v != nullptr ? std::string(v) : std::string();
}

// What the layer keeps of one sink or source.
struct Node {
    std::string key;  // sink or source name
    std::string description;
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t card = PA_INVALID_INDEX;
    std::string active_port;
    pa_usec_t latency_us = 0;  // a sink's current latency: what it holds after its streams' queues
    pa_sample_spec spec{};
    std::string bus;
    bool is_sink = false;
    std::uint32_t owner_module = PA_INVALID_INDEX;
    std::string agg_uid;  // set on an aggregate's half
    std::string agg_members;
    std::string agg_clock;
};

void read_aggregate_tags(Node& n, const pa_proplist* p) {
    n.agg_uid = prop(p, agg_uid_key);
    n.agg_members = prop(p, agg_members_key);
    n.agg_clock = prop(p, agg_clock_key);
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t j = text.find(' ', i);
        const std::size_t end = j == std::string::npos ? text.size() : j;
        if (end > i) { words.push_back(text.substr(i, end - i)); }
        i = end + 1;
    }
    return words;
}

// What may go between quotes in a module argument without changing its meaning.
bool plain_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return c == '\'' || c == '"' || c == '\\' || c == '\n'; });
}

// A device name, as Pulse allows it in a module argument.
bool plain_name(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':';
    });
}


std::string transport_word(const std::string& bus) {
    if (bus == "usb") { return "usb"; }
    if (bus == "pci") { return "pci"; }
    if (bus == "bluetooth") { return "bluetooth"; }
    if (bus == "firewire") { return "firewire"; }
    if (bus == "thunderbolt") { return "thunderbolt"; }
    if (bus == "hdmi") { return "hdmi"; }
    if (bus == "virtual") { return "virtual"; }
    return {};
}

class PulseHost;

// One playback or record stream. Everything it touches on the loop's thread is set up before the
// stream connects and torn down under the loop lock, so no callback outlives the object.
class PulseStream final : public Stream {
public:
    PulseStream(pa_threaded_mainloop* loop, bool output, const StreamConfig& config, StreamCallbacks callbacks)
        : loop_(loop),
          output_(output),
          channels_(config.channels),
          frame_bytes_(bytes_per_sample(config.format) * config.channels),
          block_bytes_(static_cast<std::size_t>(config.buffer_frames) * frame_bytes_),
          rate_hz_(config.rate_hz != 0 ? static_cast<double>(config.rate_hz) : 1.0),
          silence_(config.format == SampleFormat::u8 ? 0x80 : 0x00),
          callbacks_(std::move(callbacks)),
          staging_(block_bytes_) {}

    ~PulseStream() override { close(); }

    Status connect(pa_context* ctx, const Node& node, const StreamConfig& config, pa_sample_format_t format) {
        LoopLock lock(loop_);
        pa_sample_spec spec{format, config.rate_hz, static_cast<std::uint8_t>(config.channels)};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, config.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(ctx, output_ ? "auralith output" : "auralith input", &spec, &map);
        if (stream_ == nullptr) { return {pa_strerror(pa_context_errno(ctx))}; }
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        // A fixed block asks for two blocks of buffering; the device's own size aims at about
        // 20 ms, which keeps Pulse's requests well inside what the engine renders at once.
        const std::uint32_t target_bytes = static_cast<std::uint32_t>(
            block_bytes_ != 0 ? 2 * block_bytes_ : (config.rate_hz / 50) * frame_bytes_);
        // Playback of a fixed block asks for at least 40 ms in all (the server takes the sink's
        // own latency out of it and keeps the rest queued in the stream). A sink that takes more
        // than a block at a time leaves little in the queue after each take: a pipe sink takes 4
        // KiB (512 float stereo frames, 10.7 ms) at once, and with 20 ms asked for the server kept
        // 21.3 ms queued, so every take left 10.7 ms and a request answered later than that was a
        // hole (and a whole prebuffer of silence after it). 40 ms keeps 29 ms queued there, 19
        // after a take; smaller blocks than 20 ms also underrun a null sink and lose time.
        const auto least_bytes = static_cast<std::uint32_t>((config.rate_hz / 25) * frame_bytes_);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        // The server's timing reports, kept coming, date every output buffer (queued_ns).
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE);
        int rc;
        if (output_) {
            attr.tlength = block_bytes_ != 0 ? std::max(target_bytes, least_bytes) : target_bytes;
            attr.minreq = block_bytes_ != 0 ? static_cast<std::uint32_t>(block_bytes_) : static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(-1);
            pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
            rc = pa_stream_connect_playback(stream_, node.key.c_str(), &attr, flags, nullptr, nullptr);
        } else {
            attr.tlength = static_cast<std::uint32_t>(-1);
            attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = target_bytes / 2;
            pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
            rc = pa_stream_connect_record(stream_, node.key.c_str(), &attr, flags);
        }
        if (rc < 0) { return {pa_strerror(pa_context_errno(ctx))}; }
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) { break; }
            if (!PA_STREAM_IS_GOOD(st)) { return {pa_strerror(pa_context_errno(ctx))}; }
            pa_threaded_mainloop_wait(loop_);
        }
        ready_ = true;
        if (output_) {
            ctx_ = ctx;
            timing_event_ = pa_context_rttime_new(ctx, pa_rtclock_now() + timing_every_us, &PulseStream::on_timing_due, this);
        }
        return {};
    }

    Status start() override { return cork(false); }
    Status pause() override { return cork(true); }

private:
    Status cork(bool paused) {
        LoopLock lock(loop_);
        if (stream_ == nullptr || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            return {lost_.load() ? device_lost_text : "stream is not running"};
        }
        running_.store(!paused, std::memory_order_release);
        pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, &PulseStream::on_done, this);
        if (op == nullptr) { return {"cork failed"}; }
        // The device-lost handler pauses from the loop's own thread, where waiting would never end.
        if (!pa_threaded_mainloop_in_thread(loop_)) {
            while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) { pa_threaded_mainloop_wait(loop_); }
        }
        pa_operation_unref(op);
        return {};
    }

    void close() {
        LoopLock lock(loop_);
        closing_ = true;
        if (timing_event_ != nullptr) {
            pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
            api->time_free(timing_event_);
            timing_event_ = nullptr;
        }
        if (timing_op_ != nullptr) {
            pa_operation_cancel(timing_op_);
            pa_operation_unref(timing_op_);
            timing_op_ = nullptr;
        }
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) { pa_stream_disconnect(stream_); }
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    }

    static void on_done(pa_stream*, int, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->loop_, 0);
    }

    static void on_state(pa_stream* s, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        const pa_stream_state_t st = pa_stream_get_state(s);
        // A stream that may not move is killed when its device goes away (or the server ends):
        // that is the device-lost notification, once per stream.
        if (self->ready_ && !self->closing_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
            self->running_.store(false, std::memory_order_release);
            if (!self->lost_.exchange(true) && self->callbacks_.lost) { self->callbacks_.lost(); }
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // libpulse's own timing updates slow to one every 1.5 s, and the heard times lean on the
    // latest for that long: each report is off by the sink's own granularity and by how long the
    // server took to stamp it (some 0.1 ms, at times a few ms), so one report's error moved every
    // heard time for 1.5 s and the heard clocks' slow loops let it through as a wander of 0.1 ms
    // over seconds. A report every 100 ms (while the stream plays) is taken at once instead.
    static void on_timing_due(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        if (self->timing_op_ != nullptr && pa_operation_get_state(self->timing_op_) != PA_OPERATION_RUNNING) {
            pa_operation_unref(self->timing_op_);
            self->timing_op_ = nullptr;
        }
        if (self->timing_op_ == nullptr && self->running_.load(std::memory_order_acquire) && self->stream_ != nullptr &&
            pa_stream_get_state(self->stream_) == PA_STREAM_READY) {
            self->timing_op_ = pa_stream_update_timing_info(self->stream_, nullptr, nullptr);
        }
        pa_context_rttime_restart(self->ctx_, e, pa_rtclock_now() + timing_every_us);
    }

    static CallbackTime now() noexcept { return {true, platform::clock::monotonic_ns(), 0}; }

    // How long until the next byte written is heard, from the server's latest timing report:
    // the stream's queue (write index less read index) and the sink's own latency as they stood
    // at the report, less the time the stream has played since, moved to where the last few
    // playing reports agree the stream is heard (TimingReports). libpulse's own interpolation
    // of the same reports settled tens of ms wrong at times behind a pipe sink, and stayed so. A
    // queue that the time since has used up means the stream ran dry: what is written now is
    // heard after the sink's own latency. Until the first report, 0 (the layer cannot tell);
    // while the indexes are unsettled (a flush or a pause since the report), the last figure.
    std::uint64_t queued_ns() noexcept {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (timing == nullptr || timing->write_index_corrupt != 0 || timing->read_index_corrupt != 0) {
            reports_.clear();
            return last_queued_ns_;
        }
        const std::int64_t at_us =
            static_cast<std::int64_t>(timing->timestamp.tv_sec) * 1'000'000 + timing->timestamp.tv_usec;
        if (timing->playing == 0) {
            reports_.clear();
        } else if (!reports_.newest_is(at_us)) {
            reports_.add(at_us, timing->read_index, static_cast<std::int64_t>(timing->sink_usec));
        }
        const double queue_ns = static_cast<double>(timing->write_index - timing->read_index) /
                                static_cast<double>(frame_bytes_) / rate_hz_ * 1e9;
        const double played_ns = timing->playing != 0 ? static_cast<double>(pa_timeval_age(&timing->timestamp)) * 1e3 : 0.0;
        const double sink_ns = static_cast<double>(timing->sink_usec) * 1e3;
        const double agreed_ns = reports_.correction_ns();  // 0 while not playing: cleared above
        last_queued_ns_ =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max(queue_ns - played_ns + agreed_ns, 0.0) + sink_ns), 1);
        return last_queued_ns_;
    }

    void fill(std::uint8_t* dst, std::size_t len) {
        if (!running_.load(std::memory_order_acquire) || !callbacks_.output) {
            std::memset(dst, silence_, len);
            return;
        }
        const std::uint64_t asked_ns = platform::clock::monotonic_ns();
        const std::uint64_t queued = queued_ns();
        if (block_bytes_ == 0) {
            callbacks_.output(dst, len, channels_, CallbackTime{true, asked_ns, queued != 0 ? asked_ns + queued : 0});
            return;
        }
        // Pulse asks for several blocks at once, but they are heard one after another: each
        // block's playback instant is its place in the request after the request's own (all at
        // the request's instant, a 64-frame stream's times would saw by a whole request and look
        // like a clock that jumps back and forth by ten milliseconds). Never backwards. The
        // callback time is when the block is really handed over.
        std::size_t done = 0;
        while (done < len) {
            if (staged_ == 0) {
                CallbackTime t{true, platform::clock::monotonic_ns(), 0};
                if (queued != 0) {
                    const double into_ns = static_cast<double>(done / frame_bytes_) * 1e9 / rate_hz_;
                    std::uint64_t at = asked_ns + queued + static_cast<std::uint64_t>(into_ns);
                    if (at <= last_block_ns_) { at = last_block_ns_ + 1; }
                    last_block_ns_ = at;
                    t.playback_ns = at;
                }
                callbacks_.output(staging_.data(), block_bytes_, channels_, t);
                staged_ = block_bytes_;
            }
            const std::size_t n = std::min(len - done, staged_);
            std::memcpy(dst + done, staging_.data() + (block_bytes_ - staged_), n);
            staged_ -= n;
            done += n;
        }
    }

    static void on_write(pa_stream* s, std::size_t nbytes, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        while (nbytes >= self->frame_bytes_) {
            void* dst = nullptr;
            std::size_t len = nbytes;
            if (pa_stream_begin_write(s, &dst, &len) < 0 || dst == nullptr) { return; }
            len -= len % self->frame_bytes_;
            if (len == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            self->fill(static_cast<std::uint8_t*>(dst), len);
            pa_stream_write(s, dst, len, nullptr, 0, PA_SEEK_RELATIVE);
            nbytes -= std::min(len, nbytes);
        }
    }

    void deliver(const std::uint8_t* data, std::size_t len) {
        if (!running_.load(std::memory_order_acquire) || !callbacks_.input) { return; }
        if (block_bytes_ == 0) {
            callbacks_.input(data, len, channels_, now());
            return;
        }
        while (len > 0) {
            const std::size_t n = std::min(len, block_bytes_ - staged_);
            std::memcpy(staging_.data() + staged_, data, n);
            staged_ += n;
            data += n;
            len -= n;
            if (staged_ == block_bytes_) {
                callbacks_.input(staging_.data(), block_bytes_, channels_, now());
                staged_ = 0;
            }
        }
    }

    static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        for (;;) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) { return; }
            if (data != nullptr) { self->deliver(static_cast<const std::uint8_t*>(data), n); }
            pa_stream_drop(s);  // a hole (data == nullptr) is dropped unheard
        }
    }

    static constexpr pa_usec_t timing_every_us = 100'000;

    pa_threaded_mainloop* loop_;
    pa_stream* stream_ = nullptr;
    pa_context* ctx_ = nullptr;              // output: for the timing timer
    pa_time_event* timing_event_ = nullptr;  // output: asks for a timing report every timing_every_us
    pa_operation* timing_op_ = nullptr;      // the report asked for, until it is answered
    const bool output_;
    const std::uint16_t channels_;
    const std::size_t frame_bytes_;
    const std::size_t block_bytes_;
    const double rate_hz_;
    const int silence_;
    StreamCallbacks callbacks_;
    std::vector<std::uint8_t> staging_;  // one block; output: staged_ bytes left at its end
    std::size_t staged_ = 0;             // input: bytes collected from its start
    std::uint64_t last_block_ns_ = 0;    // output: the playback instant given to the latest block
    std::uint64_t last_queued_ns_ = 0;   // output: the server's latest figure of its queue
    TimingReports reports_{static_cast<double>(frame_bytes_) * rate_hz_};  // output: the recent playing reports
    std::atomic<bool> running_{false};
    std::atomic<bool> lost_{false};
    bool ready_ = false;
    bool closing_ = false;
};

// An exclusive flock on a file, held until destroyed; the kernel lets it go with the process.
class FileHold final : public AggregateHold {
public:
    explicit FileHold(int fd) : fd_(fd) {}
    ~FileHold() override { ::close(fd_); }
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

private:
    int fd_;
};

// The file every client of one server locks around aggregate changes: beside the server's socket
// when the server is a local one (its folder belongs to the server's user), else in the user's
// runtime folder under the server's address.
std::vector<std::string> aggregate_lock_paths(std::string server) {
    if (server.starts_with("unix:")) { server.erase(0, 5); }
    std::vector<std::string> paths;
    if (server.starts_with('/')) { paths.push_back(server.substr(0, server.rfind('/')) + "/aggregates.lock"); }
    std::string key = server;
    for (char& c : key) {
        if (!std::isalnum(static_cast<unsigned char>(c))) { c = '_'; }
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
    paths.push_back(dir + "/pulse-aggregates-" + key + ".lock");
    return paths;
}

class PulseHost final : public Host {
public:
    PulseHost() {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) { return; }
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "auralith");
        if (ctx_ == nullptr) { return; }
        pa_context_set_state_callback(ctx_, &PulseHost::on_context_state, this);
        if (pa_threaded_mainloop_start(loop_) < 0) { return; }
        {
            LoopLock lock(loop_);
            // The loop's thread renders every stream of this host: like a sound card's own thread
            // it must not wait behind ordinary work (a starved thread lets the server underrun the
            // stream, which shifts the device's timeline).
            pa_mainloop_api_once(
                pa_threaded_mainloop_get_api(loop_),
                [](pa_mainloop_api*, void*) { platform::thread::make_current_realtime(); }, nullptr);
            if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                error_ = pa_strerror(pa_context_errno(ctx_));
                return;
            }
            std::lock_guard state_lock(state_mutex_);
            state_ = pa_context_get_state(ctx_);
        }
        connected_ = context_ready();
    }

    ~PulseHost() override {
        if (loop_ != nullptr) {
            {
                LoopLock lock(loop_);
                if (ctx_ != nullptr) {
                    pa_context_set_state_callback(ctx_, nullptr, nullptr);
                    pa_context_disconnect(ctx_);
                    pa_context_unref(ctx_);
                }
            }
            pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
        }
    }

    Result<std::vector<DeviceInfo>> devices() override {
        auto nodes = list_nodes();
        if (!nodes.has_value()) { return Result<std::vector<DeviceInfo>>::fail(error_text()); }
        std::vector<DeviceInfo> out;
        for (const Node& n : *nodes) { out.push_back(info_of(n)); }
        return Result<std::vector<DeviceInfo>>::ok(std::move(out));
    }

    std::optional<DeviceInfo> default_output() override { return default_node(true); }
    std::optional<DeviceInfo> default_input() override { return default_node(false); }

    Result<StreamConfig> default_output_config(const DeviceInfo& device) override { return default_config(device, true); }
    Result<StreamConfig> default_input_config(const DeviceInfo& device) override { return default_config(device, false); }

    Result<std::vector<ConfigRange>> output_configs(const DeviceInfo& device) override { return ranges(device, true); }
    Result<std::vector<ConfigRange>> input_configs(const DeviceInfo& device) override { return ranges(device, false); }

    DeviceFacts facts(const DeviceInfo& device) override {
        DeviceFacts f;
        const std::optional<Node> node = find(device);
        if (!node.has_value() || !node->is_sink) { return f; }
        f.out_channels = node->spec.channels;
        f.nominal_rate_hz = node->spec.rate;
        f.transport = transport_word(node->bus);
        // The sink's own latency (for a pipe, what the pipe holds; for a card, its hardware
        // buffer) plus the port's latency offset, as the server adds it to its timing reports.
        const double extra_us = static_cast<double>(node->latency_us) + static_cast<double>(port_latency_offset_us(*node));
        if (extra_us > 0.0) {
            f.extra_frames = static_cast<std::uint32_t>(
                std::min<double>(4294967295.0, std::floor(extra_us * node->spec.rate / 1e6)));
        }
        return f;
    }

    // A sink's latency swings with how it takes its data: a pipe sink's is what its FIFO holds,
    // between a page (4 KiB) short of full and full, so one read is up to 10.7 ms off for float
    // stereo at 48 kHz. Reads a few milliseconds apart over span give the mean a stream meets.
    std::vector<double> mean_extra_frames(const std::vector<DeviceInfo>& outputs, std::chrono::milliseconds span) override {
        std::vector<double> sum_us(outputs.size(), 0.0);
        std::vector<int> reads(outputs.size(), 0);
        std::vector<double> offset_us(outputs.size(), 0.0);
        std::vector<double> rate(outputs.size(), 0.0);
        const auto until = std::chrono::steady_clock::now() + span;
        bool first = true;
        for (;;) {
            const auto nodes = list_nodes(true);
            if (!nodes.has_value()) { break; }
            for (std::size_t k = 0; k < outputs.size(); ++k) {
                for (const Node& n : *nodes) {
                    if (!n.is_sink || info_of(n).id != outputs[k].id) { continue; }
                    if (first) {
                        offset_us[k] = static_cast<double>(port_latency_offset_us(n));
                        rate[k] = n.spec.rate;
                    }
                    sum_us[k] += static_cast<double>(n.latency_us);
                    ++reads[k];
                }
            }
            first = false;
            if (std::chrono::steady_clock::now() >= until) { break; }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<double> out(outputs.size(), 0.0);
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            if (reads[k] == 0) { continue; }
            const double extra_us = sum_us[k] / reads[k] + offset_us[k];
            out[k] = extra_us > 0.0 ? extra_us * rate[k] / 1e6 : 0.0;
        }
        return out;
    }

    bool playback_counts_device_latency() const override { return true; }

    Result<std::unique_ptr<Stream>> open_output(const DeviceInfo& device, const StreamConfig& config,
                                                StreamCallbacks callbacks) override {
        return open(device, config, std::move(callbacks), true);
    }
    Result<std::unique_ptr<Stream>> open_input(const DeviceInfo& device, const StreamConfig& config,
                                               StreamCallbacks callbacks) override {
        return open(device, config, std::move(callbacks), false);
    }

    std::optional<std::uint32_t> card(const DeviceInfo& device) override {
        const std::optional<Node> node = find(device);
        if (!node.has_value() || node->card == PA_INVALID_INDEX) { return std::nullopt; }
        return node->card;
    }

    int set_default_output(const DeviceInfo& device) override { return set_default(device, true); }
    int set_default_input(const DeviceInfo& device) override { return set_default(device, false); }

    std::vector<Aggregate> aggregates() override {
        std::vector<Aggregate> out;
        auto nodes = list_nodes();
        if (!nodes.has_value()) { return out; }
        for (const Node& n : *nodes) {
            if (n.agg_uid.empty()) { continue; }
            auto it = std::find_if(out.begin(), out.end(), [&](const Aggregate& a) { return a.uid == n.agg_uid; });
            if (it == out.end()) {
                Aggregate a;
                a.uid = n.agg_uid;
                a.name = n.description;
                a.members = split_words(n.agg_members);
                a.clock = n.agg_clock;
                out.push_back(std::move(a));
                it = out.end() - 1;
            }
            (n.is_sink ? it->output : it->input) = info_of(n);
        }
        return out;
    }

    int create_aggregate(const AggregateSpec& spec) override {
        if (!usable()) { return PA_ERR_CONNECTIONREFUSED; }
        if (!spec.input_id.starts_with(source_prefix) || !spec.clock_id.starts_with(sink_prefix) ||
            !plain_name(spec.uid) || !plain_name(spec.input_id) || !plain_name(spec.clock_id) ||
            !plain_value(spec.name)) {
            return PA_ERR_INVALID;
        }
        const std::string tags = std::string(agg_uid_key) + "=" + spec.uid + " " + agg_members_key + "='" +
                                 spec.input_id + " " + spec.clock_id + "' " + agg_clock_key + "=" + spec.clock_id +
                                 " " + PA_PROP_DEVICE_DESCRIPTION + "='" + spec.name + "'";
        const std::string sink_args = "sink_name=" + spec.uid + " master=" + spec.clock_id.substr(sink_prefix.size()) +
                                      " sink_properties=\"" + tags + "\"";
        const std::string source_args = "source_name=" + spec.uid + std::string(agg_source_suffix) +
                                        " master=" + spec.input_id.substr(source_prefix.size()) +
                                        " source_properties=\"" + tags + "\"";
        std::uint32_t sink_module = PA_INVALID_INDEX;
        if (const int st = load_module("module-remap-sink", sink_args, sink_module); st != 0) { return st; }
        std::uint32_t source_module = PA_INVALID_INDEX;
        if (const int st = load_module("module-remap-source", source_args, source_module); st != 0) {
            unload_module(sink_module);  // half an aggregate is no aggregate
            return st;
        }
        return 0;
    }

    int destroy_aggregate(const std::string& uid) override {
        if (!usable()) { return PA_ERR_CONNECTIONREFUSED; }
        auto nodes = list_nodes();
        if (!nodes.has_value()) { return pa_context_errno(ctx_); }
        std::vector<std::uint32_t> modules;
        for (const Node& n : *nodes) {
            if (n.agg_uid == uid && n.owner_module != PA_INVALID_INDEX &&
                std::find(modules.begin(), modules.end(), n.owner_module) == modules.end()) {
                modules.push_back(n.owner_module);
            }
        }
        if (modules.empty()) { return PA_ERR_NOENTITY; }
        int status = 0;
        for (std::uint32_t m : modules) {
            const int st = unload_module(m);
            if (status == 0) { status = st; }
        }
        return status;
    }

    std::unique_ptr<AggregateHold> hold_aggregates() override {
        std::string server;
        {
            LoopLock lock(loop_);
            if (!usable()) { return nullptr; }
            const char* s = pa_context_get_server(ctx_);
            if (s == nullptr) { return nullptr; }
            server = s;
        }
        for (const std::string& path : aggregate_lock_paths(server)) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) { continue; }
            int rc = 0;
            while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
            if (rc == 0) { return std::make_unique<FileHold>(fd); }
            ::close(fd);
        }
        return nullptr;
    }

private:
    // The context's error number after a failed operation, never 0.
    int last_error() const {
        const int e = ctx_ != nullptr ? pa_context_errno(ctx_) : PA_ERR_CONNECTIONREFUSED;
        return e != 0 ? e : PA_ERR_UNKNOWN;
    }

    struct Outcome {
        PulseHost* host;
        int success = 0;
        std::uint32_t index = PA_INVALID_INDEX;
    };

    static void on_success(pa_context*, int success, void* p) {
        auto* o = static_cast<Outcome*>(p);
        o->success = success;
        pa_threaded_mainloop_signal(o->host->loop_, 0);
    }

    int set_default(const DeviceInfo& device, bool output) {
        if (!usable()) { return PA_ERR_CONNECTIONREFUSED; }
        const std::string_view prefix = output ? sink_prefix : source_prefix;
        if (!device.id.starts_with(prefix)) { return PA_ERR_INVALID; }
        const std::string name = device.id.substr(prefix.size());
        Outcome o{this};
        const bool done = run([&] {
            return output ? pa_context_set_default_sink(ctx_, name.c_str(), &PulseHost::on_success, &o)
                          : pa_context_set_default_source(ctx_, name.c_str(), &PulseHost::on_success, &o);
        });
        return done && o.success != 0 ? 0 : last_error();
    }

    int load_module(const char* module, const std::string& args, std::uint32_t& index) {
        Outcome o{this};
        const bool done = run([&] {
            return pa_context_load_module(
                ctx_, module, args.c_str(),
                [](pa_context*, std::uint32_t idx, void* p) {
                    auto* o = static_cast<Outcome*>(p);
                    o->index = idx;
                    pa_threaded_mainloop_signal(o->host->loop_, 0);
                },
                &o);
        });
        if (!done || o.index == PA_INVALID_INDEX) { return last_error(); }
        index = o.index;
        return 0;
    }

    int unload_module(std::uint32_t index) {
        Outcome o{this};
        const bool done = run([&] { return pa_context_unload_module(ctx_, index, &PulseHost::on_success, &o); });
        return done && o.success != 0 ? 0 : last_error();
    }

    static void on_context_state(pa_context* ctx, void* self) {
        auto* host = static_cast<PulseHost*>(self);
        {
            std::lock_guard lock(host->state_mutex_);
            host->state_ = pa_context_get_state(ctx);
        }
        host->state_changed_.notify_all();
        pa_threaded_mainloop_signal(host->loop_, 0);
    }

    // Waits, at most connect_limit, for the connection to be ready or to fail; false with
    // error_ set when it is not ready. The wait is on the layer's own condition, without the
    // loop's lock: a server that never answers (or a loop thread that never ran, which libpulse
    // does not always report) gives up instead of holding the caller for ever.
    bool context_ready() {
        pa_context_state_t settled = PA_CONTEXT_UNCONNECTED;
        {
            std::unique_lock lock(state_mutex_);
            const bool answered = state_changed_.wait_for(
                lock, connect_limit, [&] { return state_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state_); });
            if (!answered) {
                error_ = "the audio service did not answer in " + std::to_string(connect_limit.count() / 1000) + " s";
                return false;
            }
            settled = state_;
        }
        if (settled == PA_CONTEXT_READY) { return true; }
        LoopLock lock(loop_);  // never under state_mutex_: the loop's thread takes them the other way
        error_ = pa_strerror(pa_context_errno(ctx_));
        return false;
    }

    std::string error_text() const {
        if (!error_.empty()) { return error_; }
        return ctx_ != nullptr ? pa_strerror(pa_context_errno(ctx_)) : "audio server unavailable";
    }

    bool usable() const { return connected_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }

    // Runs one query under the lock and waits for its end, at most connect_limit: a server that
    // stopped answering would otherwise hold the caller until libpulse's own 30 s time-out.
    template <class Start>
    bool run(Start&& start) {
        LoopLock lock(loop_);
        if (!usable()) { return false; }
        pa_operation* op = start();
        if (op == nullptr) { return false; }
        struct Late {
            PulseHost* host;
            bool passed = false;
        } late{this};
        pa_time_event* timer = pa_context_rttime_new(
            ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(connect_limit.count()) * 1000,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
                auto* l = static_cast<Late*>(p);
                l->passed = true;
                pa_threaded_mainloop_signal(l->host->loop_, 0);
            },
            &late);
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !late.passed) { pa_threaded_mainloop_wait(loop_); }
        if (timer != nullptr) { pa_threaded_mainloop_get_api(loop_)->time_free(timer); }
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!done && late.passed) {
            pa_operation_cancel(op);
            error_ = "the audio service did not answer in " + std::to_string(connect_limit.count() / 1000) + " s";
        }
        pa_operation_unref(op);
        return done;
    }

    // What a listing collects. A listing that fails still ends (eol below 0): it is no list.
    struct Collect {
        PulseHost* host;
        std::vector<Node>* nodes;
        bool failed = false;
    };

    // The server's sinks and, unless sinks_only, its sources (monitors left out).
    std::optional<std::vector<Node>> list_nodes(bool sinks_only = false) {
        std::vector<Node> nodes;
        Collect c{this, &nodes};
        const bool sinks = run([&] {
            return pa_context_get_sink_info_list(
                ctx_,
                [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                    auto* c = static_cast<Collect*>(p);
                    if (eol != 0 || i == nullptr) {
                        c->failed = c->failed || eol < 0;
                        pa_threaded_mainloop_signal(c->host->loop_, 0);
                        return;
                    }
                    Node n;
                    n.key = i->name != nullptr ? i->name : "";
                    n.description = i->description != nullptr ? i->description : "";
                    n.index = i->index;
                    n.card = i->card;
                    n.active_port = i->active_port != nullptr && i->active_port->name != nullptr ? i->active_port->name : "";
                    n.latency_us = i->latency;
                    n.spec = i->sample_spec;
                    n.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
                    n.is_sink = true;
                    n.owner_module = i->owner_module;
                    read_aggregate_tags(n, i->proplist);
                    c->nodes->push_back(std::move(n));
                },
                &c);
        });
        if (!sinks || c.failed) { return std::nullopt; }
        if (sinks_only) { return nodes; }
        const bool sources = run([&] {
            return pa_context_get_source_info_list(
                ctx_,
                [](pa_context*, const pa_source_info* i, int eol, void* p) {
                    auto* c = static_cast<Collect*>(p);
                    if (eol != 0 || i == nullptr) {
                        c->failed = c->failed || eol < 0;
                        pa_threaded_mainloop_signal(c->host->loop_, 0);
                        return;
                    }
                    if (i->monitor_of_sink != PA_INVALID_INDEX) { return; }  // monitors are not microphones
                    Node n;
                    n.key = i->name != nullptr ? i->name : "";
                    n.description = i->description != nullptr ? i->description : "";
                    n.index = i->index;
                    n.card = i->card;
                    n.spec = i->sample_spec;
                    n.bus = prop(i->proplist, PA_PROP_DEVICE_BUS);
                    n.is_sink = false;
                    n.owner_module = i->owner_module;
                    read_aggregate_tags(n, i->proplist);
                    c->nodes->push_back(std::move(n));
                },
                &c);
        });
        if (!sources || c.failed) { return std::nullopt; }
        return nodes;
    }

    static DeviceInfo info_of(const Node& n) {
        DeviceInfo d;
        d.id = std::string(n.is_sink ? sink_prefix : source_prefix) + n.key;
        d.name = n.description;
        d.output = n.is_sink;
        d.input = !n.is_sink;
        return d;
    }

    std::optional<Node> find(const DeviceInfo& device) {
        auto nodes = list_nodes();
        if (!nodes.has_value()) { return std::nullopt; }
        for (Node& n : *nodes) {
            if (info_of(n).id == device.id) { return std::move(n); }
        }
        return std::nullopt;
    }

    std::optional<DeviceInfo> default_node(bool output) {
        struct Names {
            PulseHost* host;
            std::string sink, source;
        } names{this, {}, {}};
        const bool ok = run([&] {
            return pa_context_get_server_info(
                ctx_,
                [](pa_context*, const pa_server_info* i, void* p) {
                    auto* n = static_cast<Names*>(p);
                    if (i != nullptr) {
                        n->sink = i->default_sink_name != nullptr ? i->default_sink_name : "";
                        n->source = i->default_source_name != nullptr ? i->default_source_name : "";
                    }
                    pa_threaded_mainloop_signal(n->host->loop_, 0);
                },
                &names);
        });
        if (!ok) { return std::nullopt; }
        const std::string& want = output ? names.sink : names.source;
        if (want.empty()) { return std::nullopt; }
        auto nodes = list_nodes();
        if (!nodes.has_value()) { return std::nullopt; }
        for (const Node& n : *nodes) {
            if (n.is_sink == output && n.key == want) { return info_of(n); }
        }
        return std::nullopt;  // e.g. the default source is a monitor
    }

    Result<StreamConfig> default_config(const DeviceInfo& device, bool output) {
        const std::optional<Node> node = find(device);
        if (!node.has_value()) { return Result<StreamConfig>::fail("the device is not available"); }
        if (node->is_sink != output) {
            return Result<StreamConfig>::fail(output ? "the device has no output" : "the device has no input");
        }
        StreamConfig c;
        c.rate_hz = node->spec.rate;
        c.channels = node->spec.channels;
        c.format = from_pulse(node->spec.format);
        c.buffer_frames = 0;
        return Result<StreamConfig>::ok(c);
    }

    Result<std::vector<ConfigRange>> ranges(const DeviceInfo& device, bool output) {
        const std::optional<Node> node = find(device);
        if (!node.has_value()) { return Result<std::vector<ConfigRange>>::fail("the device is not available"); }
        std::vector<ConfigRange> out;
        if (node->is_sink != output) { return Result<std::vector<ConfigRange>>::ok(out); }
        // The server converts any of these formats and rates to the device's own; the device's
        // own format comes first.
        std::vector<SampleFormat> formats{from_pulse(node->spec.format)};
        for (SampleFormat f : {SampleFormat::f32, SampleFormat::i32, SampleFormat::i16}) {
            if (std::find(formats.begin(), formats.end(), f) == formats.end()) { formats.push_back(f); }
        }
        for (SampleFormat f : formats) {
            out.push_back(ConfigRange{node->spec.channels, 1, max_rate_hz, f, BufferSizeRange{}});
        }
        return Result<std::vector<ConfigRange>>::ok(std::move(out));
    }

    std::int64_t port_latency_offset_us(const Node& node) {
        if (node.card == PA_INVALID_INDEX || node.active_port.empty()) { return 0; }
        struct Want {
            PulseHost* host;
            const std::string* port;
            std::int64_t offset = 0;
        } want{this, &node.active_port};
        run([&] {
            return pa_context_get_card_info_by_index(
                ctx_, node.card,
                [](pa_context*, const pa_card_info* i, int eol, void* p) {
                    auto* w = static_cast<Want*>(p);
                    if (eol != 0 || i == nullptr) {
                        pa_threaded_mainloop_signal(w->host->loop_, 0);
                        return;
                    }
                    for (std::uint32_t k = 0; k < i->n_ports; ++k) {
                        if (i->ports[k] != nullptr && i->ports[k]->name != nullptr && *w->port == i->ports[k]->name) {
                            w->offset = i->ports[k]->latency_offset;
                        }
                    }
                },
                &want);
        });
        return want.offset;
    }

    Result<std::unique_ptr<Stream>> open(const DeviceInfo& device, const StreamConfig& config, StreamCallbacks callbacks,
                                         bool output) {
        using R = Result<std::unique_ptr<Stream>>;
        const std::optional<pa_sample_format_t> format = to_pulse(config.format);
        if (!format.has_value()) {
            return R::fail(std::string("sample format ") + format_name(config.format) + " is not supported");
        }
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) {
            return R::fail("channel count " + std::to_string(config.channels) + " is not supported");
        }
        if (config.rate_hz == 0 || config.rate_hz > max_rate_hz) {
            return R::fail("sample rate " + std::to_string(config.rate_hz) + " is not supported");
        }
        if (!usable()) { return R::fail(error_text()); }
        const std::optional<Node> node = find(device);
        if (!node.has_value()) { return R::fail("the device is not available"); }
        if (node->is_sink != output) { return R::fail(output ? "the device has no output" : "the device has no input"); }
        auto stream = std::make_unique<PulseStream>(loop_, output, config, std::move(callbacks));
        const Status st = stream->connect(ctx_, *node, config, *format);
        if (!st.ok()) { return R::fail(st.error); }
        return R::ok(std::move(stream));
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    // The context's state as its callback last saw it, for the bounded wait at connection.
    std::mutex state_mutex_;
    std::condition_variable state_changed_;
    pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
    bool connected_ = false;
    std::string error_;
};

}  // namespace

std::unique_ptr<Host> open_system_host() { return std::make_unique<PulseHost>(); }

}  // namespace platform::audio
