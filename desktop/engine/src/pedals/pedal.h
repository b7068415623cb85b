#pragma once
// A pedal unit of the mixer: the delay pedal ("linetime") or the reverb pedal ("skybig").
//
// Each pedal owns the twelve machines of its family (type index 0..11). Once per block it turns
// the knob record into the machines' MachineParams, runs the selected machine (and, for 30 ms
// after a change of type, the previous one under an equal-power crossfade, still with the
// settings it ran with before the change), lets the machine
// sleep after 3 s of silence, replaces runaway output (1e6 or NaN) by silence and resets the
// machines, mixes dry and wet by the mix law and gates the result by the bypass state. An armed
// bypass (bypass 1.5 and up) engages on the next beat of the pedal's tempo clock.
//
// The owner writes the tempo clock between blocks and takes every queued report after each
// process() call.
//
// Threads: construction on the control thread (the machines, scratch blocks and rings are built
// there); process(), read_params() and pop_report() on the thread that renders, where they never
// allocate, free, lock or block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "params/params.h"
#include "pedals/core/machine.h"
#include "pedals/report.h"

namespace auralith::pedals {

using core::MachineParams;

class Pedal {
public:
    // Longest block process() accepts.
    static constexpr std::size_t max_frames = 256;
    // Room of the report queue: a block queues at most three reports (armed, engaged, guard)
    // and the owner empties the queue after every block.
    static constexpr std::size_t report_room = 4;
    static constexpr std::size_t machine_count = 12;
    // Wet output at or above this magnitude (or NaN) trips the runaway guard.
    static constexpr double runaway_level = 1e6;

    using DelayMachines = std::array<std::unique_ptr<core::DelayMachine>, machine_count>;
    using ReverbMachines = std::array<std::unique_ptr<core::ReverbMachine>, machine_count>;

    // is_delay builds the delay pedal, otherwise the reverb pedal, with all twelve machines.
    Pedal(bool is_delay, double sample_rate_hz);
    // For tests: a pedal of the given machines (an empty entry gets a silent stand-in).
    Pedal(double sample_rate_hz, DelayMachines machines);
    Pedal(double sample_rate_hz, ReverbMachines machines);

    Pedal(const Pedal&) = delete;
    Pedal& operator=(const Pedal&) = delete;

    // One block of `frames` stereo frames (at most max_frames; longer blocks are cut to it).
    // in_l/in_r may both be null: the machines then get silence and their tails ring on. The
    // input is copied first, so in == out is allowed. now_s is the engine time of the block's
    // first frame.
    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                 std::size_t frames, const params::PedalKnobs& knobs, double now_s) noexcept;

    // Takes the oldest queued report; false when the queue is empty.
    bool pop_report(PedalReport& report) noexcept;

    // Wet gain of the mix law: 1 for mix >= 1, 0 for mix <= 0 (and NaN), else
    // mix^2.409420839653209 (mix 0.75 gives 0.5). The dry gain is 1 minus it.
    [[nodiscard]] static double wet_gain(double mix) noexcept;

    // Writes params() from the knobs for the block's type (set by process before the call).
    void read_params(const params::PedalKnobs& knobs) noexcept;
    [[nodiscard]] const MachineParams& params() const noexcept { return params_; }

    // Tempo clock: the beat position at engine time t is (t - anchor)·bps + phase; a bps at or
    // below 0.01 counts as 2 beats per second.
    struct Tempo {
        double bps = 2.0;
        double phase = 0;
        double anchor = 0;
    } tempo;

    [[nodiscard]] bool is_delay() const noexcept { return is_delay_; }
    [[nodiscard]] double sample_rate() const noexcept { return sample_rate_; }
    [[nodiscard]] std::int64_t fade_len() const noexcept { return fade_len_; }
    [[nodiscard]] double sleep_after() const noexcept { return sleep_after_; }
    [[nodiscard]] double gate_coef() const noexcept { return gate_coef_; }
    [[nodiscard]] double gate() const noexcept { return gate_; }
    // A sleeping pedal runs no machine, and its wet blocks are zeros: once they are, a later
    // sleeping block neither writes them again nor scans them for a runaway (zeros cannot run
    // away). The mix, the bypass gate and the reports still run, so output and report lines are
    // those of the pedal that does it all. Tests switch skipping off to compare against it.
    void set_idle_skip(bool on) noexcept { idle_skip_ = on; }
    [[nodiscard]] std::uint64_t skipped_blocks() const noexcept { return skipped_blocks_; }
    [[nodiscard]] bool asleep() const noexcept { return asleep_; }

    // Type index of the running and of the fading machine; -1 for none.
    [[nodiscard]] std::int64_t active() const noexcept { return active_; }
    [[nodiscard]] std::int64_t fading() const noexcept { return fading_; }

private:
    Pedal(bool is_delay, double sample_rate_hz, DelayMachines delays, ReverbMachines reverbs);

    void run_machine(std::int64_t index, const MachineParams& params, const float* in_l, const float* in_r,
                     bool into_wet, std::size_t n) noexcept;
    void reset_machine(std::int64_t index, const MachineParams& params) noexcept;
    void select_machine(const params::PedalKnobs& knobs) noexcept;
    bool run_machines(const float* x_l, const float* x_r, std::size_t n) noexcept;
    void guard_runaway(std::size_t n) noexcept;
    double gate_target(double bypass, double now_s, std::size_t n) noexcept;
    void write_output(const float* x_l, const float* x_r, float* out_l, float* out_r, std::size_t n, double f,
                      double dry, double g) noexcept;
    bool push_report(const PedalReport& report) noexcept;

    bool is_delay_;
    MachineParams params_;
    // The settings the fading machine ran with before the change, kept for its whole fade: the new
    // type's own d-knob defaults and time range would change its sound at the very sample the
    // crossfade starts from.
    MachineParams fade_params_;
    DelayMachines delays_;
    ReverbMachines reverbs_;
    std::int64_t active_ = -1;
    std::int64_t fading_ = -1;
    // wet, fade and input copies (left, right) and silence: max_frames each.
    std::vector<float> wet_l_, wet_r_, fade_l_, fade_r_, in_l_, in_r_, silence_;
    // sin and cos of the crossfade angle (1 - k/fade_len)*pi/2 for k = 0..fade_len samples left.
    std::vector<double> fade_sin_, fade_cos_;
    std::array<PedalReport, report_room> reports_;
    std::size_t report_head_ = 0;
    std::size_t report_count_ = 0;
    double sample_rate_;
    std::int64_t fade_left_ = 0;
    std::int64_t fade_len_;
    std::int64_t current_type_ = -2;
    double gate_ = 1.0;
    double engage_at_ = -1.0;
    double last_bypass_ = 0.0;
    double silent_run_ = 0.0;
    double sleep_after_;
    double gate_coef_;
    bool asleep_ = false;
    // Frames at the start of wet_l_/wet_r_ known to hold +0 (0 once a machine wrote them).
    std::size_t wet_zeros_ = 0;
    bool idle_skip_ = true;
    std::uint64_t skipped_blocks_ = 0;
};

}  // namespace auralith::pedals
