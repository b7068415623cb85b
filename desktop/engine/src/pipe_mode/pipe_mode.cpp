#include "pipe_mode/pipe_mode.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "platform/clock/clock.h"
#include "engine/engine.h"
#include "control/control.h"
#include "control/reports.h"
#include "control/threads.h"
#include "control/channel.h"
#include "pipe/out.h"
#include "control/reader.h"
#include "rt/threads.h"
#include "common/rtguard/rtguard.h"
#include "platform/thread/thread.h"

namespace auralith::pipe_mode {

namespace {

const platform::clock::SystemClock system_clock;

// Frames of the clock since the start instant: floor(48000 * t), saturating.
std::uint64_t due_frames(const platform::clock::Clock& clock, std::uint64_t start_ns) noexcept {
    const std::uint64_t now = clock.now_ns();
    const std::uint64_t elapsed_ns = now > start_ns ? now - start_ns : 0;
    // 48000 * ns / 1e9 = ns * 6 / 125000, exact in 128 bits.
    const unsigned __int128 due = static_cast<unsigned __int128>(elapsed_ns) * 6 / 125000;
    return due > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(due);
}

// frames / 48000 s in ns, truncated and saturating.
std::uint64_t frames_to_ns(std::uint64_t frames) noexcept {
    const unsigned __int128 ns = static_cast<unsigned __int128>(frames) * 125000 / 6;
    return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ns);
}

void atomic_max(std::atomic<std::uint64_t>& word, std::uint64_t value) noexcept {
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    while (seen < value && !word.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

// Waits up to `limit` for a flag another thread raises.
bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) { return false; }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

std::shared_ptr<engine::PositionSnapshot> make_snapshot() {
    auto snapshot = std::make_shared<engine::PositionSnapshot>();
    snapshot->period_ns.store(block_ns, std::memory_order_relaxed);
    snapshot->cb_frames.store(block_frames, std::memory_order_relaxed);
    snapshot->cb_first.store(block_frames, std::memory_order_relaxed);
    return snapshot;
}

void run_render(RenderPorts ports) {
    const platform::clock::Clock& clock = ports.clock != nullptr ? *ports.clock : system_clock;
    engine::PositionSnapshot& snapshot = *ports.snapshot;
    // Built here, owned by this thread, released when it stops (off the clock by then).
    const std::unique_ptr<engine::Engine> owned = engine::make_engine(static_cast<double>(rate_hz));
    engine::Engine& eng = *owned;
    engine::Carry carry(channels);
    std::array<float, block_frames * channels> buffer{};
    std::array<float, tap_block_samples> tap{};
    std::uint64_t rendered = 0;

    for (;;) {
        const std::uint64_t target = rendered + block_frames;
        std::uint64_t due = due_frames(clock, ports.start_ns);
        while (due < target) {
            if (ports.stop->load(std::memory_order_acquire)) {
                ports.stopped->store(true, std::memory_order_release);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            due = due_frames(clock, ports.start_ns);
        }
        if (ports.stop->load(std::memory_order_acquire)) {
            ports.stopped->store(true, std::memory_order_release);
            return;
        }
        atomic_max(snapshot.gap_worst_ns, frames_to_ns(due - rendered - block_frames));
        // Denormals cost hundreds of cycles each in decaying tails: flush them to zero.
        platform::thread::flush_denormals();
        const std::uint64_t t0 = clock.now_ns();
        {
            rtguard::Scope guard;
            engine::render_block(eng, carry, ports.commands, ports.reports, snapshot, std::span<float>(buffer),
                                 static_cast<double>(rendered) / rate_hz * 1000.0, channels, rendered);
            if (ports.tap.free() < tap_block_samples) {
                // The writer has fallen 2 s behind: this block leaves no trace in the stream,
                // but the host sees it counted.
                snapshot.gaps.fetch_add(1, std::memory_order_relaxed);
            } else {
                const std::span<const float> staged = carry.tap_staged();  // 2 x staged frames
                for (std::uint64_t j = 0; j < block_frames; ++j) {
                    const bool has = 2 * j + 1 < staged.size();
                    tap[4 * j] = has ? staged[2 * j] : 0.0f;
                    tap[4 * j + 1] = has ? staged[2 * j + 1] : 0.0f;
                    tap[4 * j + 2] = buffer[2 * j];
                    tap[4 * j + 3] = buffer[2 * j + 1];
                }
                ports.tap.push(tap.data(), tap.size());
            }
        }
        snapshot.clock.publish(frames_to_ns(target), target);
        snapshot.frame_end.store(target, std::memory_order_relaxed);
        const std::uint64_t t1 = clock.now_ns();
        const std::uint64_t cb_ns = t1 > t0 ? t1 - t0 : 0;
        snapshot.cb_ns.store(cb_ns, std::memory_order_relaxed);
        if (cb_ns > block_ns) { snapshot.overs.fetch_add(1, std::memory_order_relaxed); }
        rendered = target;
    }
}

void run() {
    const std::uint64_t start_ns = system_clock.now_ns();
    // A host that stops reading loses lines and tap blocks, never control.
    pipe::standard_output().set_queue(pipe::event_queue_bytes);

    auto snapshot = make_snapshot();
    command::CmdRing commands = command::make_cmd_ring();
    engine::ReportEnds reports = engine::make_report_ring(engine::report_ring_capacity);
    rt::SampleEnds tap = rt::make_sample_ring(tap_ring_samples);
    control::Channel channel = control::make_channel();

    const control::BulkListener listener = control::open_bulk_listener();

    pipe::say(pipe::Out{pipe::Out::Hello{.device = "none (pipe)",
                                         .rate = rate_hz,
                                         .channels = static_cast<std::uint16_t>(channels),
                                         .buffer_frames = static_cast<std::uint32_t>(block_frames),
                                         .voice = false,
                                         .micin = false,
                                         .bulk_port = listener.port,
                                         .mode = "pipe",
                                         .period_frames = 0,
                                         .latency_ms = 0.0,
                                         .queue_frames = std::nullopt,
                                         .default_period_frames = std::nullopt,
                                         .jogmode = true,
                                         .cue_pre = true,
                                         .cue_dev = false}});

    auto render_stop = std::make_shared<std::atomic<bool>>(false);
    auto render_stopped = std::make_shared<std::atomic<bool>>(false);
    // The writer's flags live as long as the process: the thread is never joined.
    static std::atomic<bool> tap_finish{false};
    static std::atomic<bool> tap_drained{false};

    rt::spawn(rt::thread_name::render, rt::ThreadClass::normal,
              [ports = RenderPorts{.commands = std::move(commands.consumer),
                                   .reports = std::move(reports.writer),
                                   .tap = std::move(tap.producer),
                                   .snapshot = snapshot,
                                   .clock = &system_clock,
                                   .start_ns = start_ns,
                                   .stop = render_stop,
                                   .stopped = render_stopped}]() mutable { run_render(std::move(ports)); })
        .detach();
    // Without a capture or voices input the reader reads "micin" and "voicein" payloads and
    // drops them uncounted.
    control::IoThreads io;
    io.reports = control::ReportsPorts{.reports = std::move(reports.reader),
                                       .snapshot = snapshot,
                                       .stats = nullptr,
                                       .reset_gap_worst = true,
                                       .clock = nullptr};
    io.writer = control::WriterPorts{.tap = std::move(tap.consumer), .voice = nullptr};
    io.writer_finish = &tap_finish;
    io.writer_drained = &tap_drained;
    io.reader.sender = channel.sender;
    io.bulk_fd = listener.fd;
    // The input threads keep the start-up thread's class in this mode.
    io.input_class = rt::ThreadClass::normal;
    control::start_io_threads(std::move(io));
    // Only the input threads send: once they are gone the channel reports it.
    channel.sender = control::Sender();

    // In pipe mode engine time is the rendered audio, and "at_ns" is engine time in ns: the
    // converter's pair stays (0, 0).
    static const rt::ClockPair fixed_pair;
    control::ControlLoop loop(control::ControlPorts{.commands = std::move(commands.producer),
                                                    .receiver = std::move(channel.receiver),
                                                    .frame_end = &snapshot->frame_end,
                                                    .host_clock = rt::HostClock(fixed_pair, rate_hz),
                                                    .rate = static_cast<double>(rate_hz),
                                                    .clock = &system_clock,
                                                    .start_ns = start_ns,
                                                    .loads = std::nullopt,
                                                    .devices = nullptr,
                                                    .say_bye = false});
    loop.run();
    loop.release();

    // Write out every frame already rendered: stop the render thread between blocks, then let
    // the writer empty the tap ring. Both waits are bounded so that a host that stopped
    // reading cannot keep the process alive.
    render_stop->store(true, std::memory_order_release);
    if (wait_for(*render_stopped, std::chrono::seconds(2))) {
        tap_finish.store(true, std::memory_order_release);
        wait_for(tap_drained, std::chrono::seconds(10));
    }
    // What waits in the event queue goes out while the host reads (for a bounded time), then
    // anything a library left in stdio. Then end without running static destructors under live
    // threads.
    (void)pipe::standard_output().drain(pipe::event_drain_limit);
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace auralith::pipe_mode
