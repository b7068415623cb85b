#pragma once
// A private PulseAudio server for one test: null sinks of chosen formats, rates and channel
// counts, an optional sine source as a microphone, a silent keep-alive stream on each sink (an
// idle null sink can stall for over a second after its first write). Devices keep the rates
// they were made with, and the server's threads run in real time where the system allows it.
// Reached through the PULSE_SERVER of env(); stopped by its process id.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
        // "mic": a 440 Hz mono sine at 48000 Hz, amplitude 0.5. It renders 2 s at a time, so it
        // arrives in bursts.
        bool sine_source = false;
        // Also offer the sine under this description ("named-mic"); empty: only the module's own.
        std::string sine_name;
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
    // A microphone that hears what the sink plays (a remap of its monitor), named description;
    // returns its module index, or -1.
    int add_echo_source(const std::string& name, const std::string& sink_name, const std::string& description);
    // Module index of a sink or source loaded at start ("mic" for the sine source), by add_sink or
    // by add_echo_source, or -1.
    [[nodiscard]] int module_of(const std::string& sink_name) const;
    // Index of the first loaded module of that name (e.g. "module-sine-source"), or -1.
    [[nodiscard]] int module_named(const std::string& module) const;
    // Loads a sink that writes what it plays into a FIFO (module-pipe-sink), no keep-alive: the
    // device runs exactly as fast as the FIFO is drained (PipeDrain). Returns its module index,
    // or -1.
    int add_pipe_sink(const NullSink& sink);
    // The FIFO of a pipe sink.
    [[nodiscard]] std::string pipe_of(const std::string& sink_name) const;
    // Stops the whole server for `span` and lets it go on: a sound server that a busy machine
    // did not run for that long.
    void stall_for(std::chrono::microseconds span) const;
    // Stops the whole server (SIGSTOP) until resume(): a sound server that does not answer. Its
    // clients keep their connections; new ones are accepted by the system and wait.
    void pause() const;
    void resume() const;
    // Ends the server at once (SIGKILL): every client loses its connection and its streams.
    void kill();

private:
    static std::string sink_args(const NullSink& sink);
    void start_keep_alive(const NullSink& sink);

    TempDir dir_;
    std::unique_ptr<Child> daemon_;
    std::vector<std::unique_ptr<Child>> keep_alive_;
    std::vector<std::pair<std::string, int>> modules_;
    bool keep_alive_enabled_ = true;
};

// Drains a pipe sink's FIFO at a set pace on CLOCK_MONOTONIC, as a device with its own clock
// would: frames_per_second of frame_bytes each, from construction until destruction. Frame k is
// due to leave the device at start_ns() + k / frames_per_second; one that the sink had not yet
// written when it was due leaves late, when the drain next finds it (left_ns). The drain keeps
// the first keep_frames frames it took, and logs how far behind that pace it ever fell (its own
// stalls, or a sink that had nothing to give).
class PipeDrain {
public:
    struct Options {
        std::size_t pipe_bytes = 4096;  // the FIFO's size: how much the sink holds in front of the drain
        std::size_t keep_frames = 0;
    };
    PipeDrain(const std::string& fifo, double frames_per_second, std::size_t frame_bytes)
        : PipeDrain(fifo, frames_per_second, frame_bytes, Options{}) {}
    PipeDrain(const std::string& fifo, double frames_per_second, std::size_t frame_bytes, Options options);
    ~PipeDrain();
    PipeDrain(const PipeDrain&) = delete;
    PipeDrain& operator=(const PipeDrain&) = delete;

    [[nodiscard]] std::uint64_t frames() const noexcept { return frames_.load(); }
    // CLOCK_MONOTONIC ns at which frame 0 was due.
    [[nodiscard]] std::uint64_t start_ns() const noexcept { return start_ns_; }
    // The kept frames taken so far (raw bytes, frame_bytes each), copied.
    [[nodiscard]] std::vector<char> kept() const;
    // The kept bytes from byte `from` on, copied (empty when none are there yet): for a reader
    // that follows the drain as it goes.
    [[nodiscard]] std::vector<char> kept_from(std::size_t from) const;
    // The most the drain was ever behind its pace after a turn, in ns, from the first turn it
    // was not (before that the sink had not started).
    [[nodiscard]] std::uint64_t worst_behind_ns() const noexcept { return worst_behind_ns_.load(); }
    // A run of frames that were not in the FIFO when they were due (the drain's previous turn
    // found it short of them) and left when a later turn took them.
    struct LateTake {
        std::uint64_t first = 0;   // frame index
        std::uint64_t frames = 0;
        std::uint64_t at_ns = 0;   // CLOCK_MONOTONIC ns of the turn that took them
    };
    [[nodiscard]] std::vector<LateTake> late_takes() const;
    // CLOCK_MONOTONIC ns at which frame k left: when it was due, or, when it came late, when it
    // was taken (late_takes: pass a copy taken after the frame was drained). A frame due within
    // one turn (about 0.25 ms) of the turn that took it counts as on time.
    [[nodiscard]] double left_ns(double frame, const std::vector<LateTake>& late) const;
    // The frame (fractional) that left at t_ns: the inverse of left_ns; a moment inside a late
    // take's wait gives that take's first frame.
    [[nodiscard]] double frame_at(double t_ns, const std::vector<LateTake>& late) const;
    [[nodiscard]] double frames_per_second() const noexcept { return frames_per_second_; }
    // What the FIFO held in front of the drain after each turn, added up, and the turns counted:
    // two readings give the mean over the time between them (held_ms), what a frame the sink
    // writes then waits on average before it leaves: the sink's latency as its streams meet it.
    struct Held {
        std::uint64_t bytes = 0;  // summed over turns
        std::uint64_t turns = 0;
    };
    [[nodiscard]] Held held() const noexcept { return Held{held_bytes_.load(), held_turns_.load()}; }
    // The mean of what the FIFO held between two readings, in ms of sound; NaN without a turn.
    [[nodiscard]] static double held_ms(const Held& from, const Held& to, double frames_per_second,
                                        std::size_t frame_bytes);

private:
    void run(double frames_per_second, std::size_t frame_bytes);
    int fd_ = -1;
    std::uint64_t start_ns_ = 0;
    double frames_per_second_ = 0.0;
    mutable std::mutex late_mutex_;
    std::vector<LateTake> late_;
    std::size_t keep_bytes_ = 0;
    std::vector<char> kept_;  // keep_bytes_ long; the first kept_bytes_ of it are filled
    std::atomic<std::size_t> kept_bytes_{0};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> worst_behind_ns_{0};
    std::atomic<std::uint64_t> held_bytes_{0};
    std::atomic<std::uint64_t> held_turns_{0};
    std::thread thread_;
};

}  // namespace testsupport
