#include "testsupport/pulse_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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
        if (options.sine_source) {
            pa << "load-module module-sine-source source_name=mic rate=48000 frequency=440\n";
        }
    }
    ::mkdir(dir_.file("cfg").c_str(), 0700);
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                                 "--disallow-exit", "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr",
                                 "--log-level=error"},
        Env{{"HOME", dir_.path().string()},
            {"XDG_RUNTIME_DIR", dir_.path().string()},
            {"XDG_CONFIG_HOME", dir_.file("cfg")},
            {"PULSE_SERVER", ""},
            {"DISPLAY", ""}});
    bool up = false;
    for (int i = 0; i < 750 && !up; ++i) {  // up to 15 s on a loaded machine
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        up = ::access(dir_.file("native").c_str(), F_OK) == 0 && pactl({"info"}).exit_code == 0;
    }
    if (!up) { throw std::runtime_error("pulseaudio did not start: " + daemon_->err()); }
    for (const NullSink& sink : options.sinks) {
        if (add_sink(sink) < 0) { throw std::runtime_error("could not load null sink " + sink.name); }
    }
    if (!options.default_sink.empty()) { pactl({"set-default-sink", options.default_sink}); }
}

PulseServer::~PulseServer() {
    keep_alive_.clear();  // kills the keep-alive players
    if (daemon_) {
        daemon_->signal(SIGTERM);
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
