#include "testsupport/pulse_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

bool PulseServer::available() { return have_program("pulseaudio") && have_program("pactl") && have_program("pacat"); }

std::string PulseServer::sink_args(const NullSink& sink) {
    std::string props = "device.description='" + sink.description + "'";
    if (!sink.bus.empty()) { props += " device.bus=" + sink.bus; }
    return "sink_name=" + sink.name + " format=" + sink.format + " rate=" + std::to_string(sink.rate) +
           " channels=" + std::to_string(sink.channels) + " sink_properties=\"" + props + "\"";
}

PulseServer::PulseServer(const Options& options) : keep_alive_enabled_(options.keep_alive) {
    const std::string script = dir_.file("test.pa");
    {
        std::ofstream pa(script);
        pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_.file("native") << "\n";
    }
    ::mkdir(dir_.file("cfg").c_str(), 0700);
    // The daemon's own settings (PULSE_CONFIG: it reads no file from the test's home). An idle
    // sink or source would otherwise take the rate of the next stream that connects to it when
    // that rate is the server's default or alternate one or a multiple of it (a 44100 Hz test sink
    // turns 48000 Hz behind the test's back). A default and alternate rate of neither the 44.1
    // nor the 48 kHz family leaves every device at the rate its test made it with.
    const std::string conf = dir_.file("daemon.conf");
    {
        std::ofstream c(conf);
        c << "default-sample-rate = 37800\nalternate-sample-rate = 37800\navoid-resampling = no\n";
    }
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                                 "--disallow-exit", "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr",
                                 "--log-level=error"},
        Env{{"HOME", dir_.path().string()},
            {"XDG_RUNTIME_DIR", dir_.path().string()},
            {"XDG_CONFIG_HOME", dir_.file("cfg")},
            {"PULSE_CONFIG", conf},
            {"PULSE_SERVER", ""},
            {"DISPLAY", ""}});
    bool up = false;
    for (int i = 0; i < 750 && !up; ++i) {  // up to 15 s on a loaded machine
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        up = ::access(dir_.file("native").c_str(), F_OK) == 0 && pactl({"info"}).exit_code == 0;
    }
    if (!up) { throw std::runtime_error("pulseaudio did not start: " + daemon_->err()); }
    // The server gives its null sinks' threads real-time scheduling itself, but neither its main
    // thread, which takes the clients' data, nor a pipe sink's thread, which inherits the main
    // thread's: on a busy machine they fall behind and the devices underrun streams whose clients
    // were on time (every underrun steps the device's timeline). Real time for them too, where
    // allowed; pipe sinks loaded from here on inherit it.
    sched_param param{};
    param.sched_priority = 2;
    (void)::sched_setscheduler(daemon_->pid(), SCHED_FIFO, &param);
    if (options.sine_source) {
        // Loaded here rather than in the script, so that a test can unload it by its index.
        const ProcessResult r = pactl({"load-module", "module-sine-source", "source_name=mic rate=48000 frequency=440"});
        if (r.exit_code != 0) { throw std::runtime_error("could not load the sine source: " + r.err); }
        modules_.emplace_back("mic", std::atoi(r.out.c_str()));
        // The server cannot rename a source, so a named sine is a remap of it; unloading the sine
        // takes the remap with it.
        if (!options.sine_name.empty()) {
            const ProcessResult named = pactl({"load-module", "module-remap-source",
                                               "source_name=named-mic master=mic source_properties=\"device.description='" +
                                                   options.sine_name + "'\""});
            if (named.exit_code != 0) { throw std::runtime_error("could not name the sine source: " + named.err); }
            modules_.emplace_back("named-mic", std::atoi(named.out.c_str()));
        }
    }
    for (const NullSink& sink : options.sinks) {
        if (add_sink(sink) < 0) { throw std::runtime_error("could not load null sink " + sink.name); }
    }
    if (!options.default_sink.empty()) { pactl({"set-default-sink", options.default_sink}); }
}

PulseServer::~PulseServer() {
    keep_alive_.clear();  // kills the keep-alive players
    if (daemon_) {
        daemon_->signal(SIGTERM);
        daemon_->signal(SIGCONT);  // a paused server ends too
        daemon_->wait(std::chrono::seconds(5), true);
    }
}

std::string PulseServer::server() const { return "unix:" + dir_.file("native"); }

Env PulseServer::env() const {
    return Env{{"PULSE_SERVER", server()}, {"PULSE_RUNTIME_PATH", dir_.path().string()}, {"HOME", dir_.path().string()},
               {"XDG_CONFIG_HOME", dir_.file("cfg")}};
}

void PulseServer::use_here() const {
    for (const auto& [k, v] : env()) { ::setenv(k.c_str(), v.c_str(), 1); }
}

ProcessResult PulseServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {}, std::chrono::seconds(10), env());
}

int PulseServer::add_sink(const NullSink& sink) {
    // pactl splits its arguments itself, so the whole module argument goes as one word.
    const ProcessResult r = pactl({"load-module", "module-null-sink", sink_args(sink)});
    if (r.exit_code != 0) { return -1; }
    const int index = std::atoi(r.out.c_str());
    modules_.emplace_back(sink.name, index);
    if (keep_alive_enabled_) { start_keep_alive(sink); }
    return index;
}

int PulseServer::add_echo_source(const std::string& name, const std::string& sink_name, const std::string& description) {
    const ProcessResult r =
        pactl({"load-module", "module-remap-source",
               "source_name=" + name + " master=" + sink_name + ".monitor source_properties=\"device.description='" +
                   description + "'\""});
    if (r.exit_code != 0) { return -1; }
    const int index = std::atoi(r.out.c_str());
    modules_.emplace_back(name, index);
    return index;
}

int PulseServer::module_of(const std::string& sink_name) const {
    for (const auto& [name, index] : modules_) {
        if (name == sink_name) { return index; }
    }
    return -1;
}

int PulseServer::module_named(const std::string& module) const {
    const ProcessResult r = pactl({"list", "short", "modules"});
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = std::min(r.out.find('\n', at), r.out.size());
        const std::string line = r.out.substr(at, end - at);
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(tab + 1, module.size() + 1, module + "\t") == 0) {
            return std::atoi(line.c_str());
        }
        at = end + 1;
    }
    return -1;
}

int PulseServer::add_pipe_sink(const NullSink& sink) {
    const std::string fifo = dir_.file(sink.name + ".fifo");
    const ProcessResult r = pactl({"load-module", "module-pipe-sink", "file=" + fifo + " " + sink_args(sink)});
    if (r.exit_code != 0) { return -1; }
    const int index = std::atoi(r.out.c_str());
    modules_.emplace_back(sink.name, index);
    return index;
}

void PulseServer::stall_for(std::chrono::microseconds span) const {
    daemon_->signal(SIGSTOP);
    std::this_thread::sleep_for(span);
    daemon_->signal(SIGCONT);
}

void PulseServer::pause() const {
    if (daemon_) { daemon_->signal(SIGSTOP); }
}

void PulseServer::resume() const {
    if (daemon_) { daemon_->signal(SIGCONT); }
}

void PulseServer::kill() {
    if (!daemon_) { return; }
    daemon_->signal(SIGKILL);
    (void)daemon_->wait(std::chrono::seconds(5), true);
    daemon_.reset();
}

std::string PulseServer::pipe_of(const std::string& sink_name) const { return dir_.file(sink_name + ".fifo"); }

namespace {
std::uint64_t monotonic_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}
}  // namespace

PipeDrain::PipeDrain(const std::string& fifo, double frames_per_second, std::size_t frame_bytes, Options options)
    : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
      keep_bytes_(options.keep_frames * frame_bytes),
      kept_(keep_bytes_) {
    if (fd_ < 0) { throw std::runtime_error("cannot open " + fifo); }
    // The pipe sink grows its FIFO to the largest pipe the system allows (over a second of sound)
    // and fills it as fast as its streams deliver: with no device clock behind it, the streams'
    // first seconds would play in a burst. A set size leaves the pace to the drain, and that much
    // sound queued in front of it. The sink keeps writing, so empty the pipe until the new size
    // fits what is left in it.
    std::vector<char> scratch(1 << 16);
    const int size = static_cast<int>(std::max<std::size_t>(options.pipe_bytes, 4096));
    for (int i = 0; i < 1000 && ::fcntl(fd_, F_SETPIPE_SZ, size) < 0; ++i) {
        while (::read(fd_, scratch.data(), scratch.size()) > 0) {}
    }
    start_ns_ = monotonic_now_ns();
    frames_per_second_ = frames_per_second;
    late_.reserve(4096);
    thread_ = std::thread([this, frames_per_second, frame_bytes] { run(frames_per_second, frame_bytes); });
}

PipeDrain::~PipeDrain() {
    stop_ = true;
    if (thread_.joinable()) { thread_.join(); }
    if (fd_ >= 0) { ::close(fd_); }
}

std::vector<char> PipeDrain::kept() const {
    const std::size_t n = kept_bytes_.load(std::memory_order_acquire);
    return {kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<char> PipeDrain::kept_from(std::size_t from) const {
    const std::size_t n = kept_bytes_.load(std::memory_order_acquire);
    if (from >= n) { return {}; }
    return {kept_.begin() + static_cast<std::ptrdiff_t>(from), kept_.begin() + static_cast<std::ptrdiff_t>(n)};
}

void PipeDrain::run(double frames_per_second, std::size_t frame_bytes) {
    // Frames leave a turn at a time, so each leaves up to a turn after it was due, and what the
    // sink says it holds is that much more than what is still to be heard. The turn slides
    // against the sink's own cadence, so that error wanders: turns of 1 ms made the heard times
    // wander by some 0.5 ms over 20 s. A quarter of a millisecond keeps it a quarter as large.
    constexpr auto turn = std::chrono::microseconds(250);
    // A device's clock does not wait behind a busy machine: real-time scheduling where allowed
    // (a late turn catches up, but in one burst that the sink then pulls from its streams at once).
    sched_param param{};
    param.sched_priority = 3;
    (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    std::vector<char> buffer(1 << 16);
    std::uint64_t taken_bytes = 0;
    std::uint64_t due_before = 0;  // frames due at the previous turn
    bool caught_up = false;
    while (!stop_) {
        const std::uint64_t turn_ns = monotonic_now_ns();
        const double due_frames = static_cast<double>(turn_ns - start_ns_) / 1e9 * frames_per_second;
        const auto due_bytes = static_cast<std::uint64_t>(due_frames) * frame_bytes;
        const std::uint64_t first = taken_bytes / frame_bytes;
        while (taken_bytes < due_bytes) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(due_bytes - taken_bytes, buffer.size()));
            const ssize_t got = ::read(fd_, buffer.data(), want);
            if (got <= 0) { break; }  // the device is behind: it catches up on the next turn
            const auto n = static_cast<std::size_t>(got);
            if (taken_bytes < keep_bytes_) {
                const std::size_t k = std::min<std::size_t>(n, keep_bytes_ - static_cast<std::size_t>(taken_bytes));
                std::memcpy(kept_.data() + taken_bytes, buffer.data(), k);
                kept_bytes_.store(static_cast<std::size_t>(taken_bytes) + k, std::memory_order_release);
            }
            taken_bytes += n;
        }
        frames_ = taken_bytes / frame_bytes;
        // Frames the previous turn wanted but did not find leave now. Before the sink first kept
        // up nothing was playing: that wait is the start, not lateness.
        const std::uint64_t late_end = std::min<std::uint64_t>(taken_bytes / frame_bytes, due_before);
        if (caught_up && late_end > first) {
            std::lock_guard lock(late_mutex_);
            late_.push_back({first, late_end - first, turn_ns});
        }
        due_before = static_cast<std::uint64_t>(due_frames);
        // Behind by what is due but was not there (or not taken) at the end of the turn.
        const double due_now = static_cast<double>(monotonic_now_ns() - start_ns_) / 1e9 * frames_per_second;
        const double behind = due_now - static_cast<double>(taken_bytes / frame_bytes);
        const auto behind_ns = static_cast<std::uint64_t>(std::max(behind, 0.0) / frames_per_second * 1e9);
        // Counted from the first time the sink kept up (before it, nothing was playing yet).
        if (behind_ns < 2'000'000) { caught_up = true; }
        if (caught_up && behind_ns > worst_behind_ns_.load()) { worst_behind_ns_ = behind_ns; }
        int held = 0;
        if (::ioctl(fd_, FIONREAD, &held) == 0 && held >= 0) {
            held_bytes_ += static_cast<std::uint64_t>(held);
            ++held_turns_;
        }
        std::this_thread::sleep_for(turn);
    }
}

double PipeDrain::held_ms(const Held& from, const Held& to, double frames_per_second, std::size_t frame_bytes) {
    if (to.turns <= from.turns) { return std::nan(""); }
    const double bytes = static_cast<double>(to.bytes - from.bytes) / static_cast<double>(to.turns - from.turns);
    return bytes / static_cast<double>(frame_bytes) / frames_per_second * 1000.0;
}

std::vector<PipeDrain::LateTake> PipeDrain::late_takes() const {
    std::lock_guard lock(late_mutex_);
    return late_;
}

namespace {
// The late take holding frame (whole index), or none.
const PipeDrain::LateTake* take_of(double frame, const std::vector<PipeDrain::LateTake>& late) {
    if (frame < 0.0) { return nullptr; }
    const auto k = static_cast<std::uint64_t>(frame);
    const auto after = std::upper_bound(late.begin(), late.end(), k,
                                        [](std::uint64_t f, const PipeDrain::LateTake& t) { return f < t.first; });
    if (after == late.begin()) { return nullptr; }
    const PipeDrain::LateTake& t = *std::prev(after);
    return k < t.first + t.frames ? &t : nullptr;
}
}  // namespace

double PipeDrain::left_ns(double frame, const std::vector<LateTake>& late) const {
    const double due = static_cast<double>(start_ns_) + frame / frames_per_second_ * 1e9;
    const LateTake* t = take_of(frame, late);
    return t != nullptr ? std::max(due, static_cast<double>(t->at_ns)) : due;
}

double PipeDrain::frame_at(double t_ns, const std::vector<LateTake>& late) const {
    const double nominal = (t_ns - static_cast<double>(start_ns_)) / 1e9 * frames_per_second_;
    const LateTake* t = take_of(nominal, late);
    return t != nullptr && t_ns < static_cast<double>(t->at_ns) ? static_cast<double>(t->first) : nominal;
}

void PulseServer::start_keep_alive(const NullSink& sink) {
    // At the sink's own rate and channel count: a stream at another rate would let the server
    // switch an idle sink to that rate.
    keep_alive_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/pacat", "--playback", "--device=" + sink.name, "--raw", "--format=s16le",
                                 "--rate=" + std::to_string(sink.rate), "--channels=" + std::to_string(sink.channels),
                                 "--client-name=keep-alive", "/dev/zero"},
        env()));
}

}  // namespace testsupport
