#pragma once
// A private PulseAudio server for one test: null sinks of chosen formats, rates and channel
// counts, an optional sine source as a microphone, a silent keep-alive stream on each sink (an
// idle null sink can stall for over a second after its first write). Reached through the
// PULSE_SERVER of env(); stopped by its process id.

#include <memory>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

struct NullSink {
    std::string name;         // the sink's key
    std::string description;  // the name people see
    std::string format = "float32le";
    unsigned rate = 48000;
    unsigned channels = 2;
    std::string bus;          // device.bus, e.g. "usb"; empty for none
};

class PulseServer {
public:
    struct Options {
        std::vector<NullSink> sinks;
        std::string default_sink;      // empty: the server's choice
        bool sine_source = false;      // "mic": a 440 Hz sine at 48000 Hz
        bool keep_alive = true;
    };

    // Whether the server program is installed.
    static bool available();

    // Starts the server; throws std::runtime_error when it does not come up.
    explicit PulseServer(const Options& options);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    [[nodiscard]] std::string server() const;  // "unix:/.../native"
    [[nodiscard]] Env env() const;             // PULSE_SERVER and friends, for children
    // Sets PULSE_SERVER in this process, so in-process clients find the server.
    void use_here() const;

    // Runs pactl against this server.
    ProcessResult pactl(const std::vector<std::string>& args) const;
    // Loads another null sink; returns its module index, or -1.
    int add_sink(const NullSink& sink);
    // Module index of a sink loaded at start or by add_sink, or -1.
    [[nodiscard]] int module_of(const std::string& sink_name) const;
    // Index of the first loaded module of that name (e.g. "module-sine-source"), or -1.
    [[nodiscard]] int module_named(const std::string& module) const;

private:
    static std::string sink_args(const NullSink& sink);
    void start_keep_alive(const NullSink& sink);

    TempDir dir_;
    std::unique_ptr<Child> daemon_;
    std::vector<std::unique_ptr<Child>> keep_alive_;
    std::vector<std::pair<std::string, int>> modules_;
    bool keep_alive_enabled_ = true;
};

}  // namespace testsupport
