#pragma once
// A pedal unit of the mixer: the delay pedal ("linetime") or the reverb pedal ("skybig").
//
// The mixer runs each pedal once per block on a send bus, hands it the block's knob record and
// the block's start time, and afterwards takes the pedal's queued reports. The owner writes the
// tempo clock between blocks (a grid command sets beats per second unchanged, the phase and the
// anchor time).
//
// This build carries the host's shape only: process() passes its input through unchanged and
// queues no reports. The machines and their knob model come later and keep this interface.
//
// Threads: construction on the control thread (it allocates); process() and pop_report() on
// the thread that renders, where they never allocate, free, lock or block.

#include <array>
#include <cstddef>

#include "params/knobs.h"
#include "pedals/report.h"

namespace auralith::pedals {

class Pedal {
public:
    // Longest block process() accepts.
    static constexpr std::size_t max_frames = 256;
    // Room of the report queue: a block queues at most three reports (armed, engaged, guard)
    // and the owner empties the queue after every block.
    static constexpr std::size_t report_room = 4;

    // is_delay builds the delay pedal, otherwise the reverb pedal.
    Pedal(bool is_delay, double sample_rate_hz);

    // One block of `frames` (at most max_frames; longer blocks are cut to it) stereo frames.
    // in_l/in_r may both be null (no input: the output is silence). in == out is allowed. now_s
    // is the engine time of the block's first frame.
    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                 std::size_t frames, const params::PedalKnobs& knobs, double now_s) noexcept;

    // Takes the oldest queued report; false when the queue is empty.
    bool pop_report(PedalReport& report) noexcept;

    // Tempo clock: the beat position at engine time t is (t - anchor)·bps + phase; a bps at or
    // below 0.01 counts as 2 beats per second.
    struct Tempo {
        double bps = 0;
        double phase = 0;
        double anchor = 0;
    } tempo;

    [[nodiscard]] bool is_delay() const noexcept { return is_delay_; }
    [[nodiscard]] double sample_rate() const noexcept { return sample_rate_; }

private:
    bool push_report(const PedalReport& report) noexcept;

    bool is_delay_;
    double sample_rate_;
    std::array<PedalReport, report_room> reports_;
    std::size_t report_head_ = 0;
    std::size_t report_count_ = 0;
};

}  // namespace auralith::pedals
