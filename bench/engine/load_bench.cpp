// The engine's worst quanta: per-quantum times over a continuous run, for the defaults scene,
// the full-load scenes and the live render callback, and the worst quantum of the first second
// after each deck switches to the studio key lock mid-play. A plain program rather than a
// Benchmark loop: percentiles need one unbroken run of the engine, quantum after quantum.
//
//   build/release/bench/engine_load_bench [seconds=60] [warm-up seconds=5] [scene ...]
//
// Scenes: defaults, full (both pedals chained, send effect 2), full-plain (both send effects),
// full-inline (full, with the studio vocoders' computation on the rendering thread), callback (the
// live render callback, 256-frame buffers, defaults and full load), switch, probe (no engine: what
// the machine does to a thread paced as the rendering thread; see run_probe). No scene named: all
// but full-inline and probe. As in live mode, the studio decks' vocoders run on workers of their own
// except in full-inline (see Pacer for ENGINE_LOAD_PACED); column all_cpu is the CPU time of
// every thread of the program per call (the workers' included), the other cpu columns the
// rendering thread's. Every scene checks that each unit it means to load is really running
// (deck paths, strip models, effect types, pedal machines, isolator, limiter) and the program
// fails when one is not, so a figure never comes from a bypassed unit. Each scene also prints a
// hash of everything it rendered, to show that a change left the output as it was (full and
// full-inline give the same one while the workers keep up). ENGINE_LOAD_RUNS=R runs each engine
// scene R times and adds a row of each quantum's least time over the runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <time.h>
#include <vector>

#include "engine/engine.h"
#include "live/render_callback.h"
#include "../live/render_rig.h"
#include "scene.h"
#include "platform/thread/machine.h"
#include "platform/thread/thread.h"

namespace {

using namespace auralith;
using Clock = std::chrono::steady_clock;

constexpr double rate = 48000.0;
constexpr std::size_t quantum = 128;

// What the reports said; filled on the rendering thread's side without allocating.
struct Watch {
    std::array<double, graph::Mixer::strip_count> bite{};  // largest drive input per strip
    double master_gr = 1.0;                                // lowest master limiter gain
    std::array<int, engine::deck_count> studio_on{};       // studio "on" events per deck

    void operator()(engine::Back&& back) noexcept {
        if (auto* mix = std::get_if<graph::MixReport>(&back.payload)) {
            if (auto* m = std::get_if<graph::MixReport::StripMeter>(&mix->report)) {
                if (m->channel < bite.size()) { bite[m->channel] = std::max(bite[m->channel], m->bite); }
            } else if (auto* g = std::get_if<graph::MixReport::MasterGain>(&mix->report)) {
                master_gr = std::min(master_gr, g->gr);
            }
        } else if (auto* ev = std::get_if<engine::DeckEvent>(&back.payload)) {
            if (auto* s = std::get_if<deck::DeckReport::Studio>(&ev->report.event); s != nullptr && s->on) {
                if (ev->deck < studio_on.size()) { ++studio_on[ev->deck]; }
            }
        }
    }
    void clear() { *this = Watch{}; }
};

struct Figures {
    std::size_t count = 0;
    double mean_us = 0, p99_us = 0, p999_us = 0, max_us = 0, core_pct = 0;
    double cpu_mean_us = 0, cpu_p999_us = 0, cpu_max_us = 0;  // the same run in thread CPU time
    double all_cpu_us = 0;                                     // every thread's CPU time per call
};

// times in ns, each for `frames` frames; sorted in place.
Figures figures(std::vector<double>& times, std::size_t frames) {
    Figures f;
    f.count = times.size();
    if (times.empty()) { return f; }
    double sum = 0;
    for (double t : times) { sum += t; }
    std::sort(times.begin(), times.end());
    auto at = [&](double q) {
        const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(times.size())));
        return times[std::min(times.size() - 1, k == 0 ? 0 : k - 1)] / 1000.0;
    };
    f.mean_us = sum / static_cast<double>(times.size()) / 1000.0;
    f.p99_us = at(0.99);
    f.p999_us = at(0.999);
    f.max_us = times.back() / 1000.0;
    f.core_pct = f.mean_us / (static_cast<double>(frames) / rate * 1e6) * 100.0;
    return f;
}

// Wall-time figures of times and the CPU p99.9 and maximum of cpu (both sorted in place).
Figures figures(std::vector<double>& times, std::vector<double>& cpu, std::size_t frames) {
    Figures f = figures(times, frames);
    const Figures c = figures(cpu, frames);
    f.cpu_mean_us = c.mean_us;
    f.cpu_p999_us = c.p999_us;
    f.cpu_max_us = c.max_us;
    return f;
}

void print_row(const char* scene, const Figures& f) {
    std::printf("%-38s %7zu %8.1f %8.1f %9.1f %8.1f %7.2f %9.1f %10.1f %8.1f ", scene, f.count, f.mean_us, f.p99_us,
                f.p999_us, f.max_us, f.core_pct, f.cpu_mean_us, f.cpu_p999_us, f.cpu_max_us);
    if (f.all_cpu_us >= 0.0) {
        std::printf("%8.1f\n", f.all_cpu_us);
    } else {
        std::printf("%8s\n", "-");
    }
    std::fflush(stdout);
}

// FNV-1a over the bytes of every rendered quantum, warm-up included: two runs of one scene give
// the same hash exactly when every output sample is the same bit for bit.
struct OutputHash {
    std::uint64_t h = 1469598103934665603ull;
    void add(const std::vector<float>& out) noexcept {
        const auto* b = reinterpret_cast<const unsigned char*>(out.data());
        for (std::size_t i = 0; i < out.size() * sizeof(float); ++i) { h = (h ^ b[i]) * 1099511628211ull; }
    }
};

void print_hash(const char* scene, const OutputHash& hash) {
    std::printf("%-38s output hash %016llx\n", scene, static_cast<unsigned long long>(hash.h));
    std::fflush(stdout);
}

void print_header() {
    std::printf("%-38s %7s %8s %8s %9s %8s %7s %9s %10s %8s %8s\n", "scene (wall time per call)", "calls", "mean_us",
                "p99_us", "p99.9_us", "max_us", "core_%", "cpu_mean", "cpu_p99.9", "cpu_max", "all_cpu");
}

double cpu_ns(clockid_t clock) noexcept {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// CPU time of the calling thread: a quantum's wall time less any time the thread was not
// running, so the two together tell the engine's own spikes from a busy machine's preemptions.
double thread_cpu_ns() noexcept { return cpu_ns(CLOCK_THREAD_CPUTIME_ID); }

// CPU time of every thread of the program.
double process_cpu_ns() noexcept { return cpu_ns(CLOCK_PROCESS_CPUTIME_ID); }

// Wall and CPU time of one call of f, in ns.
struct Timed {
    double wall = 0, cpu = 0;
};
template <class F>
Timed timed(F&& f) {
    const double c0 = thread_cpu_ns();
    const auto t0 = Clock::now();
    f();
    const auto t1 = Clock::now();
    return {std::chrono::duration<double, std::nano>(t1 - t0).count(), thread_cpu_ns() - c0};
}

// Holds a loop to the audio's own pace, as a device does: call k waits until k calls' worth of
// audio has passed since the first. With ENGINE_LOAD_PACED=1 the studio scenes run paced, so
// that the vocoder workers have exactly the time live mode gives them (full and full-inline then
// print the same hash). Unpaced, the rendering thread runs several times faster than the audio
// and the workers must keep up with it: the stretchers' underrun and re-cursor counts printed
// after each studio scene show whether they did. ENGINE_LOAD_PACED=spin keeps the pace by
// spinning instead of sleeping: the thread then never leaves its core between quanta, which on a
// virtual machine shows what a sleeping thread's wake-ups cost.
enum class Pace { none, sleep, spin };

struct Pacer {
    Pace pace = Pace::none;
    std::chrono::duration<double> period{};
    Clock::time_point start = Clock::now();
    std::uint64_t calls = 0;
    void wait() {
        if (pace == Pace::none) { return; }
        const auto until = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(calls++));
        if (pace == Pace::sleep) {
            std::this_thread::sleep_until(until);
        } else {
            while (Clock::now() < until) {}
        }
    }
};

Pace scene_pace(const std::string& scene) {
    const char* paced = std::getenv("ENGINE_LOAD_PACED");
    if (paced == nullptr || scene == "defaults" || scene == "callback") { return Pace::none; }
    const std::string how(paced);
    return how == "1" ? Pace::sleep : how == "spin" ? Pace::spin : Pace::none;
}

// CPU time per measured call of every thread of the program: the other threads' whole time
// over the measured stretch plus the calls' own (so neither a spinning pacer nor the bench's
// bookkeeping between calls counts).
struct AllCpu {
    double process0 = process_cpu_ns();
    double thread0 = thread_cpu_ns();
    double per_call_us(const std::vector<double>& cpu, double left_out_ns = 0.0) const {
        const double others = (process_cpu_ns() - process0) - (thread_cpu_ns() - thread0) - left_out_ns;
        double calls = 0.0;
        for (double c : cpu) { calls += c; }
        return (others + calls) / static_cast<double>(std::max<std::size_t>(cpu.size(), 1)) / 1000.0;
    }
};

// What the studio decks' stretchers lost: output the vocoder did not have in time, and seeks
// that had to re-place their cursor (two or three in a scene come from its own jumps).
void print_studio(const char* scene, const engine::Engine& e) {
    long long underruns = 0, recursors = 0;
    for (const deck::Deck& d : e.decks) {
        if (d.stretcher && d.studio) {
            underruns += d.stretcher->underruns();
            recursors += d.stretcher->recursors();
        }
    }
    std::printf("%-38s studio underruns %lld, re-cursors %lld\n", scene, underruns, recursors);
}

int failures = 0;

void expect(bool ok, const char* scene, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s: not engaged: %s\n", scene, what);
        ++failures;
    }
}

// Checks against the engine's state and what the reports of the measured run said.
void check_full(const engine::Engine& e, const Watch& w, bool chained, const char* scene) {
    for (std::size_t d : {0u, 1u}) {
        expect(e.decks[d].mt && e.decks[d].studio && e.decks[d].w == 1.0 && e.decks[d].semis != 0, scene,
               "studio key lock with a key shift on decks 0 and 1");
    }
    expect(e.decks[2].mt && !e.decks[2].studio_allowed && !e.decks[2].studio && e.decks[2].playing, scene,
           "splicer on deck 2");
    expect(!e.decks[3].mt && e.decks[3].playing, scene, "direct path on deck 3");
    const graph::Mixer& m = e.mixer;
    for (std::size_t s = 0; s < graph::Mixer::strip_count; ++s) {
        expect(m.strip(s).has_model3(), scene, "model 3 on every strip");
    }
    // Strips 0 to 4 carry signal (decks, sub mix); the drive reports its input as "bite".
    for (std::size_t s = 0; s < 5; ++s) { expect(w.bite[s] > 0.0, scene, "model 3 drive working on strips 0-4"); }
    expect(m.beat.current_type() == 5 && m.beat.on_level() > 0.99, scene, "beat effect plate (type 5) engaged");
    expect(m.send_fx2.current_type() == 3, scene, "send effect 2 on its plate (type 3)");
    if (chained) {
        expect(m.delay_pedal.active() == 3, scene, "delay pedal on Dual");
        expect(m.reverb_pedal.active() == 10, scene, "reverb pedal on Nonlinear");
    } else {
        expect(m.send_fx.current_type() == 3, scene, "send effect 1 on its plate (type 3)");
    }
    expect(m.iso().crossover_mix() > 0.99, scene, "master isolator crossover bands");
    expect(w.master_gr < 0.9, scene, "master limiter clipping");
}

void check_defaults(const engine::Engine& e, const char* scene) {
    for (const deck::Deck& d : e.decks) { expect(d.playing && !d.mt, scene, "four decks playing direct"); }
}

std::vector<std::string> scene_lines(const std::string& scene) {
    if (scene == "defaults") { return bench::defaults_lines(); }
    return bench::full_load_lines(scene != "full-plain");
}

// One run of a scene: wall and thread CPU time of each measured quantum, and the page faults
// the program took during it.
struct Run {
    std::vector<double> times, cpu;
    std::vector<long> faults;
    std::vector<long> switches;  // the rendering thread's involuntary context switches
    std::vector<double> at;      // when each quantum began, steady clock ns
};

long minor_faults() noexcept {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return r.ru_minflt + r.ru_majflt;
}

// A bare loop on a thread of its own that does nothing but read the clock: every gap longer than
// 200 us between two of its reads is a moment the machine took the core away (or ran something
// on its behalf). A costly quantum that falls in such a gap shares its cause with a loop that
// has no work at all, so the cost is the machine's, not the engine's.
class MachineProbe {
public:
    struct Gap {
        double from_ns, to_ns;  // steady clock
    };
    MachineProbe()
        : thread_([this] {
              const double cpu0 = thread_cpu_ns();
              double last = now_ns();
              while (!stop_.load(std::memory_order_relaxed)) {
                  const double t = now_ns();
                  if (t - last > 200e3 && gaps_.size() < gaps_.capacity()) { gaps_.push_back(Gap{last, t}); }
                  last = t;
              }
              cpu_ns_ = thread_cpu_ns() - cpu0;
          }) {}
    ~MachineProbe() { stop(); }
    void stop() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        }
    }
    // The probe's own CPU time, left out of the program's. After stop().
    [[nodiscard]] double cpu_ns() const { return cpu_ns_; }
    // The longest gap of the probe that overlaps [from, to], in us (0 for none). After stop().
    [[nodiscard]] double beside(double from_ns, double to_ns) const {
        double worst = 0.0;
        for (const Gap& g : gaps_) {
            if (g.to_ns >= from_ns && g.from_ns <= to_ns) { worst = std::max(worst, (g.to_ns - g.from_ns) / 1000.0); }
        }
        return worst;
    }

private:
    static double now_ns() { return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count(); }
    std::vector<Gap> gaps_ = [] {
        std::vector<Gap> v;
        v.reserve(1 << 16);
        return v;
    }();
    double cpu_ns_ = 0.0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool worst_wanted() {
    const char* env = std::getenv("ENGINE_LOAD_WORST");
    return env != nullptr && std::atol(env) > 0;
}

// ENGINE_LOAD_WORST=N prints a run's N quanta of most thread CPU time, with their place in the
// run, the page faults and context switches taken meanwhile and the machine probe's longest gap
// beside each: a spike's cause is often in when it comes. Then the run's worst quantum of those
// with no probe gap beside them.
void print_worst(const char* scene, const Run& run, const MachineProbe& probe) {
    const long n = std::atol(std::getenv("ENGINE_LOAD_WORST"));
    std::vector<std::size_t> order(run.cpu.size());
    for (std::size_t i = 0; i < order.size(); ++i) { order[i] = i; }
    const auto k = std::min<std::size_t>(static_cast<std::size_t>(n), order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [&](std::size_t a, std::size_t b) { return run.cpu[a] > run.cpu[b]; });
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t q = order[i];
        std::printf("%-38s worst quantum %zu (%.3f s, at %.6f s of the monotonic clock): wall %.1f us, cpu %.1f us, "
                    "page faults %ld, context switches %ld, machine probe's gap beside it %.1f us\n",
                    scene, q, static_cast<double>(q) * quantum / rate, run.at[q] / 1e9, run.times[q] / 1000.0,
                    run.cpu[q] / 1000.0, run.faults[q], run.switches[q], probe.beside(run.at[q], run.at[q] + run.times[q]));
    }
    double clear_worst = 0.0;
    std::size_t beside_gap = 0;
    for (std::size_t q = 0; q < run.times.size(); ++q) {
        if (probe.beside(run.at[q], run.at[q] + run.times[q]) > 0.0) {
            ++beside_gap;
        } else {
            clear_worst = std::max(clear_worst, run.times[q]);
        }
    }
    std::printf("%-38s worst quantum with no machine gap beside it: wall %.1f us (%zu quanta had one)\n", scene,
                clear_worst / 1000.0, beside_gap);
}

// Renders warm-up, then `seconds` of quanta timing each one.
Run run_engine_scene_once(const std::string& scene, double seconds, double warm_s) {
    platform::thread::flush_denormals();  // as every rendering thread
    std::unique_ptr<engine::Engine> e = engine::make_engine(
        rate, scene == "full-inline" ? deck::stretch::VocoderThread::caller : deck::stretch::VocoderThread::worker);
    Watch watch;
    const engine::BackSink sink = engine::BackSink::of(watch);
    if (!bench::set_up(*e, scene_lines(scene), sink)) { std::exit(2); }
    std::vector<float> out(2 * quantum);
    std::uint64_t frame = 0;
    OutputHash hash;
    auto step = [&] {
        engine::quantum(*e, out, 2, frame, sink, static_cast<double>(frame) / rate * 1000.0);
        frame += quantum;
    };
    Pacer pacer{scene_pace(scene), std::chrono::duration<double>(quantum / rate)};
    const auto warm = static_cast<std::uint64_t>(warm_s * rate / quantum);
    for (std::uint64_t q = 0; q < warm; ++q) {
        pacer.wait();
        step();
        hash.add(out);
    }
    watch.clear();
    const auto n = static_cast<std::uint64_t>(seconds * rate / quantum);
    Run run{std::vector<double>(n), std::vector<double>(n), std::vector<long>(n), std::vector<long>(n), std::vector<double>(n)};
    const AllCpu all_cpu;
    std::optional<MachineProbe> probe;
    if (worst_wanted()) { probe.emplace(); }
    for (std::uint64_t q = 0; q < n; ++q) {
        pacer.wait();
        const long f0 = minor_faults();
        const long s0 = platform::thread::involuntary_switches();
        run.at[q] = std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count();
        const Timed t = timed(step);
        run.faults[q] = minor_faults() - f0;
        run.switches[q] = platform::thread::involuntary_switches() - s0;
        run.times[q] = t.wall;
        run.cpu[q] = t.cpu;
        hash.add(out);
    }
    if (probe) {
        probe->stop();
        print_worst(scene.c_str(), run, *probe);
    }
    const double all = all_cpu.per_call_us(run.cpu, probe ? probe->cpu_ns() : 0.0);
    if (scene == "defaults") {
        check_defaults(*e, scene.c_str());
    } else {
        check_full(*e, watch, scene != "full-plain", scene.c_str());
    }
    Run sorted = run;
    Figures f = figures(sorted.times, sorted.cpu, quantum);
    f.all_cpu_us = all;
    print_row(scene.c_str(), f);
    if (scene != "defaults") { print_studio(scene.c_str(), *e); }
    print_hash(scene.c_str(), hash);
    return run;
}

// How many times each engine scene runs (ENGINE_LOAD_RUNS, default 1).
std::size_t scene_runs() {
    const char* runs = std::getenv("ENGINE_LOAD_RUNS");
    const long n = runs != nullptr ? std::atol(runs) : 1;
    return n > 1 ? static_cast<std::size_t>(n) : 1;
}

// Every run renders the same quanta in the same order, so a quantum's least time over several
// runs is its own cost with whatever the machine added to it in one run left out; one more row
// gives the figures of those least times. On a virtual machine whose speed drifts for seconds
// at a time, this tells the engine's own slowest quanta from the machine's slow moments.
void run_engine_scene(const std::string& scene, double seconds, double warm_s) {
    const std::size_t runs = scene_runs();
    Run least = run_engine_scene_once(scene, seconds, warm_s);
    for (std::size_t r = 1; r < runs; ++r) {
        const Run run = run_engine_scene_once(scene, seconds, warm_s);
        for (std::size_t q = 0; q < least.times.size(); ++q) {
            least.times[q] = std::min(least.times[q], run.times[q]);
            least.cpu[q] = std::min(least.cpu[q], run.cpu[q]);
        }
    }
    if (runs > 1) {
        const std::string label = scene + " (least of " + std::to_string(runs) + " runs)";
        Figures f = figures(least.times, least.cpu, quantum);
        f.all_cpu_us = -1.0;  // a sum over threads has no least per quantum
        print_row(label.c_str(), f);
    }
}

// The live render callback with 256-frame buffers on its own thread, set up as live mode sets up
// the device's rendering thread. Commands reach it through the command ring, as from the
// control loop; the reports ring is emptied between calls, outside the timing.
void run_callback(const std::string& scene, double seconds, double warm_s) {
    constexpr std::size_t buffer = 256;
    bench::RenderRig rig(rate, false, deck::stretch::VocoderThread::worker);
    live::RenderState& state = *rig.state;
    auto& commands = rig.commands;

    for (std::uint64_t d = 0; d < engine::deck_count; ++d) {
        command::Cmd install{command::Cmd::Install{d, bench::make_record(d + 1)}};
        if (!commands.producer.try_push(install)) { std::exit(2); }
    }
    for (const std::string& line : scene_lines(scene == "callback-full" ? "full" : "defaults")) {
        std::vector<command::Cmd> cmds = bench::line_cmds(line, 0.0, deck::stretch::VocoderThread::worker);
        bool sent = !cmds.empty();
        for (command::Cmd& cmd : cmds) { sent = sent && commands.producer.try_push(cmd); }
        if (!sent) {
            std::fprintf(stderr, "scene line not sent: %s\n", line.c_str());
            std::exit(2);
        }
    }

    const auto warm = static_cast<std::uint64_t>(warm_s * rate / buffer);
    const auto n = static_cast<std::uint64_t>(seconds * rate / buffer);
    std::vector<double> times(n), cpu(n);
    int raise_error = 0;
    double all = 0.0;
    Watch watch;
    std::thread render([&] {
        // Live mode leaves the device thread's priority to the audio layer and only flushes
        // subnormals in the callback; the bench asks for the engine's highest class on top, and
        // says when that was refused.
        raise_error = platform::thread::set_current_class(platform::thread::QosClass::user_interactive);
        platform::thread::name_current("bench-render");
        std::vector<float> out(2 * buffer);
        auto drain = [&] {
            rig.drain_taps();
            engine::Back b;
            while (rig.reports.reader.try_pop(b)) { watch(std::move(b)); }
        };
        Pacer pacer{scene_pace(scene), std::chrono::duration<double>(buffer / rate)};
        for (std::uint64_t k = 0; k < warm; ++k) {
            pacer.wait();
            state.render(out, 0);
            drain();
        }
        watch.clear();
        const AllCpu all_cpu;
        for (std::uint64_t k = 0; k < n; ++k) {
            pacer.wait();
            const Timed t = timed([&] { state.render(out, 0); });
            times[k] = t.wall;
            cpu[k] = t.cpu;
            drain();
        }
        all = all_cpu.per_call_us(cpu);
    });
    render.join();
    if (scene == "callback-full") {
        check_full(state.engine(), watch, true, scene.c_str());
    } else {
        check_defaults(state.engine(), scene.c_str());
    }
    std::string label = scene + (raise_error == 0 ? " (nice -10)" : " (not raised: " + std::string(std::strerror(raise_error)) + ")");
    Figures f = figures(times, cpu, buffer);
    f.all_cpu_us = all;
    print_row(label.c_str(), f);
    if (scene == "callback-full") { print_studio(label.c_str(), state.engine()); }
}

// The full-load scene with every deck on the direct path; one deck after the other switches
// to the studio key lock with a key shift mid-play, and back off two seconds later. Per deck:
// the worst quantum of the second before the switch and of the second after it.
void run_switch(double warm_s) {
    platform::thread::flush_denormals();
    std::unique_ptr<engine::Engine> e = engine::make_engine(rate, deck::stretch::VocoderThread::worker);
    Watch watch;
    const engine::BackSink sink = engine::BackSink::of(watch);
    std::vector<std::string> lines = bench::full_load_lines(true);
    std::erase_if(lines, [](const std::string& l) {
        return l.find(R"("t":"mt")") != std::string::npos || l.find(R"("t":"key")") != std::string::npos;
    });
    if (!bench::set_up(*e, lines, sink)) { std::exit(2); }
    std::vector<float> out(2 * quantum);
    std::uint64_t frame = 0;
    OutputHash hash;
    auto step = [&] {
        engine::quantum(*e, out, 2, frame, sink, static_cast<double>(frame) / rate * 1000.0);
        frame += quantum;
    };
    auto send = [&](const std::string& line) {
        const double now = static_cast<double>(frame) / rate;
        for (command::Cmd& cmd : bench::line_cmds(line, now, e->vocoder_thread)) { engine::command(*e, std::move(cmd), sink, now); }
    };
    struct Worst {
        double wall = 0, cpu = 0;
    };
    Pacer pacer{scene_pace("switch"), std::chrono::duration<double>(quantum / rate)};
    auto second = [&] {
        Worst w;
        for (std::uint64_t q = 0; q < static_cast<std::uint64_t>(rate / quantum); ++q) {
            pacer.wait();
            const Timed t = timed(step);
            hash.add(out);
            w.wall = std::max(w.wall, t.wall / 1000.0);
            w.cpu = std::max(w.cpu, t.cpu / 1000.0);
        }
        return w;
    };
    for (std::uint64_t q = 0; q < static_cast<std::uint64_t>(warm_s * rate / quantum); ++q) {
        pacer.wait();
        step();
        hash.add(out);
    }
    std::printf("%-38s %14s %14s %14s %14s\n", "switch to the studio key lock", "before_max_us", "after_max_us",
                "before_cpu_max", "after_cpu_max");
    for (std::uint64_t d = 0; d < engine::deck_count; ++d) {
        const Worst before = second();
        send(bench::studio_line(d));
        send(R"({"t":"key","deck":)" + std::to_string(d) + R"(,"semis":2})");
        const Worst after = second();
        second();
        expect(e->decks[d].studio && e->decks[d].w == 1.0, "switch", "studio key lock after the switch");
        send(R"({"t":"mt","deck":)" + std::to_string(d) + R"(,"on":false})");
        second();
        const std::string label = "deck " + std::to_string(d) + " (full load, chained)";
        std::printf("%-38s %14.1f %14.1f %14.1f %14.1f\n", label.c_str(), before.wall, after.wall, before.cpu,
                    after.cpu);
        std::fflush(stdout);
    }
    print_hash("switch", hash);
}

// The machine beneath a paced thread, with no engine: on every processor a thread pinned to it
// and paced as the rendering thread is (it sleeps until each quantum's deadline, then works for
// 350 us, about the full load's quantum; here the work is only reading the clock). A gap of over
// 200 us between two reads is time the thread did not run. It is the guest's doing when the
// thread was switched out (a context switch) or its processor took more interrupts than in an
// ordinary burst; with neither, the processor itself was stopped beneath the guest. A guest
// whose hypervisor reports no steal counts that time as the running thread's CPU time, so a
// quantum that falls in such a gap shows CPU time equal to its wall time.
void run_probe(double seconds) {
    constexpr double burst_ns = 350e3;
    struct Burst {
        double at_ns = 0, gap_ns = 0, cpu_less_wall_ns = 0;
        long switches = 0;
        long long interrupts = 0;
    };
    const unsigned cpus = platform::thread::processor_count();
    const auto n = static_cast<std::size_t>(seconds * rate / quantum);
    std::vector<std::vector<Burst>> runs(cpus, std::vector<Burst>(n));
    std::vector<int> pin_errors(cpus, 0);
    const long long steal0 = platform::thread::steal_ns();
    std::vector<std::thread> probes;
    for (unsigned cpu = 0; cpu < cpus; ++cpu) {
        probes.emplace_back([&, cpu] {
            pin_errors[cpu] = platform::thread::pin_current(cpu);
            const auto now_ns = [] {
                return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count();
            };
            Pacer pacer{Pace::sleep, std::chrono::duration<double>(quantum / rate)};
            for (Burst& b : runs[cpu]) {
                const long long irq0 = platform::thread::interrupts_on(cpu);
                pacer.wait();
                const long sw0 = platform::thread::involuntary_switches();
                const double c0 = thread_cpu_ns();
                const double t0 = now_ns();
                double last = t0;
                for (double t = t0; t - t0 < burst_ns; t = now_ns()) {
                    b.gap_ns = std::max(b.gap_ns, t - last);
                    last = t;
                }
                b.cpu_less_wall_ns = (thread_cpu_ns() - c0) - (last - t0);
                b.switches = platform::thread::involuntary_switches() - sw0;
                b.interrupts = platform::thread::interrupts_on(cpu) - irq0;
                b.at_ns = t0;
            }
        });
    }
    for (std::thread& t : probes) { t.join(); }
    const long long steal1 = platform::thread::steal_ns();
    std::printf("probe: on each of %u processors, %zu bursts of %.0f us at the quantum's pace; steal reported meanwhile: "
                "%.1f ms\n",
                cpus, n, burst_ns / 1e3, steal0 >= 0 && steal1 >= 0 ? static_cast<double>(steal1 - steal0) / 1e6 : -1.0);
    std::printf("%-10s %22s %40s %10s\n", "processor", "gaps over 0.2/0.5/1 ms", "of them with the guest quiet beneath",
                "longest");
    for (unsigned cpu = 0; cpu < cpus; ++cpu) {
        const std::vector<Burst>& bursts = runs[cpu];
        // An ordinary burst's interrupts (its wake-up timer among them): the 99th percentile of
        // the bursts with no gap.
        std::vector<long long> ordinary;
        for (const Burst& b : bursts) {
            if (b.gap_ns < 50e3) { ordinary.push_back(b.interrupts); }
        }
        std::sort(ordinary.begin(), ordinary.end());
        const long long usual = ordinary.empty() ? 0 : ordinary[ordinary.size() * 99 / 100];
        const double limits_us[] = {200.0, 500.0, 1000.0};
        std::size_t over[3] = {}, beneath[3] = {};
        const Burst* worst = nullptr;
        for (const Burst& b : bursts) {
            const bool guest_quiet = b.switches == 0 && b.interrupts <= usual;
            for (std::size_t k = 0; k < 3; ++k) {
                if (b.gap_ns > limits_us[k] * 1e3) {
                    ++over[k];
                    if (guest_quiet) { ++beneath[k]; }
                }
            }
            if (worst == nullptr || b.gap_ns > worst->gap_ns) { worst = &b; }
        }
        char label[32];
        std::snprintf(label, sizeof label, "%u%s", cpu, pin_errors[cpu] == 0 ? "" : " (free)");
        std::printf("%-10s %8zu / %4zu / %4zu %24zu / %4zu / %4zu %8.1f us", label, over[0], over[1], over[2], beneath[0],
                    beneath[1], beneath[2], worst->gap_ns / 1e3);
        std::printf(" (CPU time less wall time %+.1f us, context switches %ld, interrupts %lld where a burst takes up to %lld)\n",
                    worst->cpu_less_wall_ns / 1e3, worst->switches, worst->interrupts, usual);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const double warm_s = argc > 2 ? std::atof(argv[2]) : 5.0;
    std::vector<std::string> scenes;
    for (int i = 3; i < argc; ++i) { scenes.emplace_back(argv[i]); }
    if (scenes.empty()) { scenes = {"defaults", "full", "full-plain", "callback", "switch"}; }
    if (!(seconds > 0.0) || !(warm_s >= 0.0)) {
        std::fprintf(stderr, "usage: engine_load_bench [seconds=60] [warm-up seconds=5] [scene ...]\n");
        return 2;
    }
    std::printf("%.0f s measured after %.0f s of warm-up, 48 kHz stereo\n", seconds, warm_s);
    bool header = false;
    for (const std::string& s : scenes) {
        if (s == "switch") {
            run_switch(warm_s);
            continue;
        }
        if (s == "probe") {
            run_probe(seconds);
            continue;
        }
        if (!header) {
            print_header();
            header = true;
        }
        if (s == "defaults" || s == "full" || s == "full-plain" || s == "full-inline") {
            run_engine_scene(s, seconds, warm_s);
        } else if (s == "callback") {
            run_callback("callback", seconds, warm_s);
            run_callback("callback-full", seconds, warm_s);
        } else {
            std::fprintf(stderr, "unknown scene: %s\n", s.c_str());
            return 2;
        }
    }
    if (failures != 0) {
        std::fprintf(stderr, "%d checks failed: the figures above do not measure the scene named\n", failures);
        return 1;
    }
    return 0;
}
