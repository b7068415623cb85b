#pragma once
// What a pedal hands its machines, and the two machine interfaces it calls.
//
// A pedal owns twelve machines of one family and turns its knob record into one MachineParams
// per block (Pedal::read_params). Per block it calls apply_knobs (the block's settings) right
// before process; reset clears a machine's signal state when it becomes active, leaves a
// crossfade or is caught by the runaway guard. A delay machine's reset also takes the block's
// settings as its starting point (its delay time jumps to them).
//
// The machines take the engine's unit shape without a prepare: they are set up and allocate in
// their constructors, built on the control thread with their pedal. apply_knobs, process and
// reset run on the thread that renders and never allocate, free, lock or block.

#include <array>
#include <cstddef>

namespace auralith::pedals::core {

// The record the machines read. The seven 64-bit slots carry the delay meaning in the delay
// pedal and the reverb meaning in the reverb pedal; both sets of names are kept so that each
// machine reads the names it knows (the other family's names stay 0).
struct MachineParams {
    // d0..d7 after the machine's default (for values below 0) and the clamp to at most 1.
    std::array<float, 8> d{};

    // Delay family.
    double time = 0.0;     // delay time in samples, within the machine's range
    double repeats = 0.0;  // as the knob comes
    double filter = 0.0;
    double grit = 0.0;
    double speed = 0.0;
    double depth = 0.0;

    // Reverb family.
    double decay = 0.0;     // the knob, or the tempo-synced decay of Magneto and Nonlinear
    double predelay = 0.0;  // samples
    double tone = 0.0;
    double mod = 0.0;
    double param1 = 0.0;
    double param2 = 0.0;

    // Both families: the knob as it comes (the pedal applies it; machines may read it).
    double mix = 0.0;
};

class DelayMachine {
public:
    virtual ~DelayMachine() = default;
    // Applies the block's knobs; runs right before every process.
    virtual void apply_knobs(const MachineParams& params) noexcept = 0;
    // `frames` samples of each input in, the machine's wet signal only out. in and out never
    // share storage (the pedal renders into its own buffers).
    virtual void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                        std::size_t frames) noexcept = 0;
    // Clears the signal state; the delay time starts at params.time.
    virtual void reset(const MachineParams& params) noexcept = 0;
};

class ReverbMachine {
public:
    virtual ~ReverbMachine() = default;
    virtual void apply_knobs(const MachineParams& params) noexcept = 0;
    virtual void process(const MachineParams& params, const float* in_l, const float* in_r, float* out_l,
                        float* out_r, std::size_t frames) noexcept = 0;
    virtual void reset() noexcept = 0;
};

// Stand-ins for machine types that are not built yet: apply_knobs and reset do nothing, process
// writes silence.
class SilentDelay final : public DelayMachine {
public:
    void apply_knobs(const MachineParams&) noexcept override {}
    void process(const float*, const float*, float* out_l, float* out_r, std::size_t frames) noexcept override {
        for (std::size_t i = 0; i < frames; ++i) {
            out_l[i] = 0.0f;
            out_r[i] = 0.0f;
        }
    }
    void reset(const MachineParams&) noexcept override {}
};

class SilentReverb final : public ReverbMachine {
public:
    void apply_knobs(const MachineParams&) noexcept override {}
    void process(const MachineParams&, const float*, const float*, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        for (std::size_t i = 0; i < frames; ++i) {
            out_l[i] = 0.0f;
            out_r[i] = 0.0f;
        }
    }
    void reset() noexcept override {}
};

}  // namespace auralith::pedals::core
