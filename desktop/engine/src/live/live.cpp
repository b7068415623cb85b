/*
 * Brings the engine up on the main output device and runs live mode until the process ends.
 * start_live picks the device and its configuration, builds the rings (Rings) and the engine
 * (build_engine), and opens the stream; if that build is refused it retries once at the device's
 * own block with fresh rings, then starts the stream and says hello. run_live hands the remaining
 * ring ends to the worker threads and the control loop, then tears down in a fixed order: stream,
 * devices, loop, drain, _exit. LiveDevices is the loop's device side: it opens the microphone (on
 * an opening thread for a named device, in place for a page-fed one) and one cue output at a time,
 * and poll matches each supervisor result against cue_id_.
 */
#include "live/live.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "control/threads.h"
#include "device/devices.h"
#include "device/output.h"
#include "device/road.h"
#include "engine/engine.h"
#include "loader/loader.h"
#include "platform/thread/thread.h"
#include "rt/threads.h"

namespace auralith::live {

namespace {

// Fixed whatever the engine rate is, so the duration it holds scales with the rate: at 96000 Hz it
// is 1 s.
constexpr std::size_t voice_out_samples = 96000;  // 2 s of mono at 48000 Hz
// A page-fed microphone's stated rate is raised to at least this before its capture ring and
// processor are sized; a rate of 0 therefore gives 8000 and a ring of 16000 samples.
constexpr std::uint32_t fed_min_rate = 8000;
// Said in micup for a page-fed microphone, which has no device name of its own.
constexpr const char* page_capture_name = "the page's capture";

// A null sink means standard output; every entry point here resolves its sink through this.
pipe::LineSink& sink_of(pipe::LineSink* sink) { return sink != nullptr ? *sink : pipe::standard_output(); }

void say_error(pipe::LineSink& sink, std::string_view what) { pipe::say(sink, pipe::Out{pipe::Out::Error{what}}); }

// Converts seconds to whole nanoseconds, clamped to the uint64 range; for example a 256-frame
// block at 48000 Hz is 0.0053333 s, giving 5333333 ns.
std::uint64_t saturating_ns(double seconds) noexcept {
    const double ns = seconds * 1e9;
    // The negated comparison sends NaN as well as zero and negative values to 0.
    if (!(ns > 0.0)) { return 0; }
    // This is 2^64; converting a double at or above it to uint64 would be undefined, so it
    // saturates instead.
    if (ns >= 18446744073709551616.0) { return std::numeric_limits<std::uint64_t>::max(); }
    return static_cast<std::uint64_t>(ns);
}

// The rings that the rendering thread and its partners exchange data through; made again for
// the retry at the device's own block.
struct Rings {
    command::CmdRing commands = command::make_cmd_ring();
    engine::ReportEnds reports = engine::make_report_ring();
    rt::SampleEnds tap;
    rt::SampleEnds render_tap;
    rt::SampleEnds voices;

    // Capacities scale with the rate: the tap holds 8 s, the render tap 4 s and the voices ring 2
    // s of samples, which at 48000 Hz is 384000, 192000 and 96000.
    explicit Rings(std::uint32_t rate)
        : tap(rt::make_sample_ring(static_cast<std::size_t>(rate) * 8)),
          render_tap(rt::make_sample_ring(static_cast<std::size_t>(rate) * 4)),
          voices(rt::make_sample_ring(static_cast<std::size_t>(rate) * 2)) {}
};

// The engine for the rate, with its voices reader over the voices ring.
std::unique_ptr<engine::Engine> build_engine(std::uint32_t rate, rt::SampleConsumer voices) {
    // The studio decks' vocoders run their split computation on workers of their own, so that
    // their hops never land on the device's thread (the stretchers prepared for key changes
    // later are made the same way: see run_live's key worker).
    auto e = engine::make_engine(static_cast<double>(rate), deck::stretch::VocoderThread::worker);
    // The engine reads the voices ring; the producer end stays in Rings until start_live hands it
    // to the command reader.
    engine::attach_voices(*e, std::move(voices));
    return e;
}

}  // namespace

// ---- the device side of the control loop ----

LiveDevices::LiveDevices(Ports ports) : ports_(std::move(ports)), mic_openings_(ports_.mic_limit) {}

// Shares release() so the destructor and the end of the loop drop things in the same order.
LiveDevices::~LiveDevices() { release(); }

// The cue output goes before the microphone.
void LiveDevices::release() noexcept {
    cue_.reset();  // stops the output and waits for its road
    drop_mic();
}

// pending() is read before cancel() clears it, so a microphone that is only opening still gets
// mic_on cleared and its slots emptied; with nothing held and nothing opening, the slots stay
// untouched.
void LiveDevices::drop_mic() noexcept {
    const bool opening = mic_openings_.pending();
    mic_openings_.cancel();
    if (!mic_ && !opening) { return; }
    // Cleared before the feed and rings go.
    ports_.mic_on->store(false, std::memory_order_release);
    if (ports_.page) {
        std::lock_guard lock(ports_.page->mutex);
        // Reset under the page mutex, so the reader thread stops handing page samples to a capture
        // ring that is going away.
        ports_.page->feed.reset();
    }
    drop_mic_later(std::move(mic_));  // stops the capture and the voice processor
    if (ports_.voice_out) {
        std::lock_guard lock(ports_.voice_out->mutex);
        // The writer thread's slot is emptied under its mutex; the next mic line installs a new
        // ring.
        ports_.voice_out->ring.reset();
    }
}

// Drains every supervisor result; only a result whose id equals cue_id_ is acted on or reported,
// and all others are failures said nowhere or outputs stopped quietly.
void LiveDevices::poll(control::Commands& commands) {
    pipe::LineSink& sink = sink_of(ports_.sink);
    for (cue::CueResult& r : cue_results_->take()) {
        // Any result for the awaited id, success or failure, ends the opening, which lets a
        // waiting request start below.
        if (cue_opening_ && r.id == *cue_opening_) { cue_opening_.reset(); }
        if (auto* why = std::get_if<std::string>(&r.result)) {
            if (r.id == cue_id_) { pipe::say(sink, pipe::Out{pipe::Out::CueFail{r.device, *why}}); }
            continue;
        }
        cue::Started& s = std::get<cue::Started>(r.result);
        if (r.id != cue_id_) {
            // A result overtaken by a later request: stop it quietly.
            if (s.out) { cue::start_dropper(std::move(s.out)); }
            s.writer.reset();
            continue;
        }
        // The held output is replaced only after the engine has accepted the new writer.
        if (!commands.send(command::Cmd{command::cmds::CueSwap{std::move(s.writer)}})) {
            // The engine never got the new writer: the new output goes, the old one plays on.
            if (s.out) { cue::start_dropper(std::move(s.out)); }
            continue;
        }
        // The old output is stopped on a dropper thread rather than on this loop.
        if (cue_) { cue::start_dropper(std::move(cue_)); }
        cue_ = std::move(s.out);
        pipe::say(sink, pipe::Out{pipe::Out::CueUp{s.up.device, s.up.rate, s.up.channels, s.up.pair,
                                                   s.up.latency_ms, s.up.road}});
    }
    // The request that waited for the last opening goes now, as the current one.
    if (!cue_opening_ && cue_waiting_) {
        // Copied out before reset() because start_cue takes a reference; cue_id_ already counted
        // this request when cue_out made it wait.
        const pipe::In::CueOut line = std::move(*cue_waiting_);
        cue_waiting_.reset();
        start_cue(line, cue_id_);
    }
    // At most one microphone answer is taken per poll; install_mic says micup or the error.
    if (std::optional<voice::MicStart> started = mic_openings_.poll()) { install_mic(std::move(*started)); }
}

// The processor_started callback captures the sink by reference and says a refusal of the commands
// thread class there.
voice::Services LiveDevices::mic_services(pipe::LineSink& sink) const {
    voice::Services services;
    services.open_host = ports_.open_host;
    services.processor_class = rt::ThreadClass::commands;
    services.processor_started = [&sink](int refused) {
        control::say_class_refusal(rt::ThreadClass::commands, refused, sink);
    };
    return services;
}

// Any held or opening microphone is dropped first, so each mic line replaces the last; a line with
// on false ends after that.
void LiveDevices::mic(const pipe::In::Mic& line, control::Commands& commands) {
    pipe::LineSink& sink = sink_of(ports_.sink);
    drop_mic();
    if (!line.on) { return; }
    const std::uint8_t level = control::noise_level(line.ns);

    // The consumer end goes to the writer thread's slot now, and the producer goes to the voice
    // processor, whichever path opens it.
    rt::SampleEnds out = rt::make_sample_ring(voice_out_samples);
    {
        std::lock_guard lock(ports_.voice_out->mutex);
        ports_.voice_out->ring = std::move(out.consumer);
    }
    {
        // The echo reference starts from now, not from whatever waited since the last mic.
        std::lock_guard lock(ports_.render_tap->mutex);
        if (ports_.render_tap->ring) { ports_.render_tap->ring.discard(); }
    }
    // A rate of 0 leaves the engine's mic step as it was; otherwise the step is the line rate over
    // the engine rate, for example 44100 / 48000 = 0.91875.
    if (line.rate != 0) {
        commands.send(command::Cmd{command::cmds::MicStep{static_cast<double>(line.rate) / ports_.engine_rate}});
    }

    const auto engine_rate = static_cast<std::uint32_t>(ports_.engine_rate);
    if (!line.fed) {
        // Opened on a thread of its own: the loop never waits for the sound server. poll() says
        // the outcome.
        auto voice_out = std::make_shared<rt::SampleProducer>(std::move(out.producer));
        // The producer sits in a shared pointer so the lambda can carry it, and the opening thread
        // moves it out when it calls voice::start.
        mic_openings_.request([device = line.device, engine_rate, render_tap = ports_.render_tap, voice_out,
                               stats = ports_.stats, level, sink = &sink, services = mic_services(sink)] {
            return voice::start(device, engine_rate, render_tap, std::move(*voice_out), stats, level, ErrorSink(*sink),
                                services);
        });
        return;
    }
    std::unique_ptr<voice::Mic> opened;
    std::string failure;
    {
        const std::uint32_t r = std::max(line.rate, fed_min_rate);
        rt::SampleEnds capture = rt::make_sample_ring(static_cast<std::size_t>(r) * 2);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        const voice::Services services = mic_services(sink);
        // An engaged result is the failure text; an empty one means the processor runs on the
        // capture ring.
        auto failed = voice::spawn_processor(r, std::move(capture.consumer), stop, engine_rate, ports_.render_tap,
                                             std::move(out.producer), ports_.stats, level, services.processor_class,
                                             services.processor_started);
        if (failed) {
            failure = std::move(*failed);
        } else {
            opened = std::make_unique<voice::Mic>();
            opened->name = page_capture_name;
            opened->stop = std::move(stop);
            opened->rate = r;
            opened->channels = 1;
            // The page feed is installed only when the processor started, under the page mutex
            // that drop_mic also takes.
            std::lock_guard lock(ports_.page->mutex);
            ports_.page->feed = control::PageFeed{std::move(capture.producer), ports_.stats};
        }
    }
    // Both outcomes go through install_mic, just as the threaded path does from poll.
    install_mic(voice::MicStart{std::move(opened), std::move(failure)});
}

void LiveDevices::install_mic(voice::MicStart started) {
    pipe::LineSink& sink = sink_of(ports_.sink);
    std::unique_ptr<voice::Mic> opened = std::move(started.mic);
    // With no microphone, the voice-out ring installed by mic() is taken back and the failure is
    // said with a "mic: " prefix.
    if (!opened) {
        {
            std::lock_guard lock(ports_.voice_out->mutex);
            ports_.voice_out->ring.reset();
        }
        say_error(sink, "mic: " + started.error);
        return;
    }
    // mic_on is set before micup is said.
    ports_.mic_on->store(true, std::memory_order_release);
    pipe::say(sink, pipe::Out{pipe::Out::MicUp{opened->name, opened->rate, opened->channels}});
    if (opened->note) { pipe::say(sink, pipe::Out{pipe::Out::Note{*opened->note}}); }
    mic_ = std::move(opened);
}

void LiveDevices::cue_out(const pipe::In::CueOut& line, control::Commands& commands) {
    // Every cueout line advances the id, so any result still in flight for an earlier request
    // becomes stale.
    ++cue_id_;
    // An empty device turns the cue off: the engine gets a swap without a writer, the held output
    // is dropped, and a waiting request is forgotten. cue_opening_ stays set, so poll still
    // consumes that result, as a stale one.
    if (line.device.empty()) {
        cue_waiting_.reset();
        commands.send(command::Cmd{command::cmds::CueSwap{}});
        if (cue_) { cue::start_dropper(std::move(cue_)); }
        return;
    }
    // The held output stays until a current result arrives. While another opens, this request
    // waits (replacing any that waited before it); the opening one's result is then stale.
    if (cue_opening_) {
        // Only the latest line waits; cue_id_ has already moved on, so the opening result will be
        // dropped as stale.
        cue_waiting_ = line;
        return;
    }
    start_cue(line, cue_id_);
}

void LiveDevices::start_cue(const pipe::In::CueOut& line, std::uint64_t id) {
    // Marks this id as awaited until poll sees its result.
    cue_opening_ = id;
    pipe::LineSink* sink = &sink_of(ports_.sink);
    device::RoadPorts road;
    road.open_host = ports_.open_host;
    // Each road makes its status through a CueStatusSink for its device; both callbacks hold
    // copies of it, and the sink is captured by pointer.
    road.make_status = [sink](const std::string& device) {
        const CueStatusSink status(*sink, device);
        return device::CueStatus{[status](std::string_view why) { status.lost(why); },
                                 [status](const cue::CueStats& figures) { status.stats(figures); }};
    };
    device::start_supervisor(cue::SupervisorRequest{ports_.main_device, line.device, line.pair, ports_.start_ns,
                                                    cue_results_, ports_.engine_rate, id, false},
                             std::move(road));
}

void LiveDevices::outputs() {
    pipe::LineSink* sink = &sink_of(ports_.sink);
    // The lister is made once, with the system host when open_host is empty, and shared by every
    // later listing.
    if (!lister_) {
        std::function<std::unique_ptr<platform::audio::Host>()> open_host = ports_.open_host;
        if (!open_host) { open_host = [] { return platform::audio::open_system_host(); }; }
        lister_ = std::make_shared<device::OutputLister>(std::move(open_host));
    }
    // Listing runs on a detached thread so the loop returns at once; the lambda's copy of lister_
    // keeps the lister alive for that thread.
    rt::spawn(rt::thread_name::output_lister, rt::ThreadClass::normal,
              [sink, lister = lister_] { startup::say_outputs(*lister, *sink); })
        .detach();
}

// ---- start-up ----

StartResult start_live(const StartOptions& options) {
    // Static, so the reference below stays valid after start_live returns.
    static const platform::clock::SystemClock system_clock;
    const platform::clock::Clock& clock = options.clock != nullptr ? *options.clock : system_clock;
    pipe::LineSink& sink = sink_of(options.sink);
    platform::audio::Host& host = *options.host;
    // Says the error line and returns no parts, with why as the bye reason.
    auto fatal = [&](std::string_view what, const char* why) {
        say_error(sink, what);
        return StartResult{nullptr, why};
    };

    auto s = std::make_unique<Started>();
    // Read once: the origin handed to the render parts and, through Started, to cue outputs.
    s->start_ns = clock.now_ns();

    const startup::Probe probe = options.probe ? options.probe : startup::Probe(device::output_plays);
    const auto device = startup::choose_output(
        host, options.requested_device, [&](std::string_view what) { say_error(sink, what); }, probe);
    if (!device) {
        // A service that cannot be reached says so in its own words; a reachable one without an
        // output is the plain case.
        if (const auto list = host.devices(); !list.has_value()) {
            return fatal("no output device: audio service unreachable: " + list.error, "device: none");
        }
        return fatal("no output device", "device: none");
    }
    s->device_name = device->name;

    const auto config = host.default_output_config(*device);
    if (!config.has_value()) { return fatal("output config: " + config.error, "device: output config"); }
    platform::audio::StreamConfig c = *config.value;
    // If the ranges cannot be read, the default channel count stands.
    if (const auto ranges = host.output_configs(*device); ranges.has_value()) {
        c.channels = startup::raised_channels(c.channels, c.rate_hz, c.format, *ranges.value);
    }
    s->rate = c.rate_hz;
    s->channels = c.channels;
    s->block = startup::block_from_env(options.block_env);
    c.buffer_frames = s->block;

    auto rings = std::make_unique<Rings>(s->rate);
    // The period is one block in nanoseconds, for example 256 / 48000 Hz = 5333333 ns.
    s->shared.snapshot->period_ns.store(saturating_ns(static_cast<double>(s->block) / s->rate));
    s->render_tap = std::make_shared<voice::TapSlot>();
    s->render_tap->ring = std::move(rings->render_tap.consumer);

    // Moves the rendering side's ends out of a Rings, so each Rings can feed a single build; that
    // is why the retry makes a fresh one.
    auto parts_of = [&](Rings& r) {
        RenderParts p;
        p.engine = build_engine(s->rate, std::move(r.voices.consumer));
        p.commands = std::move(r.commands.consumer);
        p.reports = std::move(r.reports.writer);
        p.tap = std::move(r.tap.producer);
        p.render_tap = std::move(r.render_tap.producer);
        p.shared = s->shared;
        p.start_ns = s->start_ns;
        p.rate = static_cast<double>(s->rate);
        p.channels = s->channels;
        return p;
    };

    OpenResult opened = open_stream(host, *device, c, parts_of(*rings), sink, clock);
    s->buffer_frames = s->block;
    if (!opened.stream) {
        say_error(sink, "build stream at " + std::to_string(s->block) + " frames: " + opened.error +
                            "; trying the device's own block");
        // The failed build already took the first rings' ends, so a new set is made and its
        // render-tap consumer replaces the old one in the slot.
        rings = std::make_unique<Rings>(s->rate);
        {
            std::lock_guard lock(s->render_tap->mutex);
            s->render_tap->ring = std::move(rings->render_tap.consumer);
        }
        c.buffer_frames = 0;
        // buffer_frames 0 is what hello says for the device's own block.
        s->buffer_frames = 0;
        // At 48000 Hz this gives 512 / 48000 s, or 10666666 ns.
        s->shared.snapshot->period_ns.store(saturating_ns(512.0 / s->rate));
        opened = open_stream(host, *device, c, parts_of(*rings), sink, clock);
        if (!opened.stream) { return fatal("build stream: " + opened.error, "device: build stream"); }
    }
    s->stream = std::move(opened.stream);
    // The remaining ends are kept in Started for the threads that start after hello.
    s->commands = std::move(rings->commands.producer);
    s->reports = std::move(rings->reports.reader);
    s->tap = std::move(rings->tap.consumer);
    s->voices = std::move(rings->voices.producer);

    // The stream must be playing before hello; a refusal is fatal.
    if (const platform::audio::Status played = s->stream->start(); !played.ok()) {
        return fatal("play: " + played.error, "device: play");
    }

    // Opened only when asked; a listener that was not opened leaves the port in hello as Started's
    // default.
    if (options.bulk_lane) { s->bulk = control::open_bulk_listener(); }

    pipe::Out::Hello hello;
    hello.device = s->device_name;
    hello.rate = s->rate;
    hello.channels = s->channels;
    hello.buffer_frames = s->buffer_frames;
    hello.voice = true;
    hello.micin = true;
    hello.bulk_port = s->bulk.port;
    hello.mode = "shared";
    hello.period_frames = 0;
    hello.latency_ms = 0.0;
    hello.jogmode = true;
    hello.cue_pre = true;
    hello.cue_dev = true;
    pipe::say(sink, pipe::Out{hello});
    return StartResult{std::move(s), {}};
}

// ---- the whole mode ----

void run_live(int argc, const char* const* argv) {
    // The host lives as long as the process, since run_live never returns.
    const std::unique_ptr<platform::audio::Host> host = platform::audio::open_system_host();
    StartOptions options;
    options.host = host.get();
    options.requested_device = startup::requested_device(argc, argv);
    options.block_env = std::getenv("AURALITH_BLOCK");
    run_live(options);
}

void run_live(const StartOptions& options) {
    pipe::LineSink& sink = sink_of(options.sink);
    // A host that stops reading loses lines, never control.
    sink.set_queue(pipe::event_queue_bytes);
    // The line queue is set before start-up, so its own error lines are queued too.
    StartResult result = start_live(options);
    // bye_exit ends the process with status 2 after the bye reason.
    if (!result.started) { startup::bye_exit(sink, result.fatal, 2); }
    Started& s = *result.started;

    // Threads, in this order: loader, reports, mic and tap writer, command reader, bulk lane.
    deck::LoadQueues loads;
    // Never stopped: the process ends under it.
    new loader::LoaderThread(loads, loader::error_lines(sink));

    control::IoThreads io;
    io.reports.reports = std::move(s.reports);
    io.reports.snapshot = s.shared.snapshot;
    io.reports.stats = s.shared.voice_stats;

    // Shared by the writer thread, which reads the voice-out ring, and LiveDevices, which puts a
    // new ring there for each mic line.
    auto voice_out = std::make_shared<control::VoiceOutSlot>();
    io.writer.tap = std::move(s.tap);
    io.writer.voice = voice_out;

    control::Channel channel = control::make_channel();
    // Shared by the command reader, which feeds page samples, and LiveDevices, which installs or
    // resets the feed.
    auto page = std::make_shared<control::PageSlot>();
    io.reader.sender = channel.sender;
    io.reader.voices = std::move(s.voices);
    io.reader.stats = s.shared.voice_stats;
    io.reader.page = page;
    io.bulk_fd = s.bulk.fd;
    io.input_class = rt::ThreadClass::commands;
    io.sink = &sink;
    control::start_io_threads(std::move(io));
    channel.sender = control::Sender();  // the channel ends when the reader and the lane have gone

    LiveDevices::Ports device_ports;
    device_ports.sink = &sink;
    device_ports.engine_rate = static_cast<double>(s.rate);
    device_ports.start_ns = s.start_ns;
    device_ports.main_device = s.device_name;
    device_ports.mic_on = s.shared.mic_on;
    device_ports.stats = s.shared.voice_stats;
    device_ports.render_tap = s.render_tap;
    device_ports.voice_out = voice_out;
    device_ports.page = page;
    // Made before the loop, which holds a raw pointer to it, and kept alive past the loop's end.
    auto devices = std::make_unique<LiveDevices>(std::move(device_ports));

    static const platform::clock::SystemClock system_clock;
    control::ControlPorts ports{
        .commands = std::move(s.commands),
        .receiver = std::move(channel.receiver),
        .frame_end = &s.shared.snapshot->frame_end,
        .host_clock = rt::HostClock(s.shared.snapshot->clock, static_cast<double>(s.rate)),
        .rate = static_cast<double>(s.rate),
        .clock = &system_clock,
        .start_ns = s.start_ns,
        .loads = loads,
        .devices = devices.get(),
        .sink = &sink,
        .say_bye = true,
        .watch_rendering = true,
    };

    control::raise_thread(true, sink);
    // Key changes' stretchers run their vocoders on workers, as the engine's own (build_engine).
    control::ControlLoop loop(std::move(ports), [](double engine_rate, std::int32_t semis) {
        return deck::make_stretcher(engine_rate, semis, deck::stretch::VocoderThread::worker);
    });
    loop.run();  // says bye

    // The ending: the stream first (no more callbacks), then the cue output and the
    // microphone, then what waited for the rendering thread.
    s.stream.reset();
    // The cue output and the microphone go only once the stream has stopped its callbacks.
    devices->release();
    loop.release();
    (void)sink.drain(pipe::event_drain_limit);
    // _exit does not flush stdio buffers, so standard output is flushed by hand after the sink
    // drain.
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace auralith::live
