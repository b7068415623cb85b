#pragma once
// What a pedal hands its machines, and the two machine interfaces it calls.
//
// A pedal owns twelve machines of one family and turns its knob record into one MachineParams
// per block (Pedal::read_params). Per block it calls prepare (the block's settings) right before
// render; reset clears a machine's signal state when it becomes active, leaves a crossfade or is
// caught by the runaway guard. A delay machine's reset also takes the block's settings as its
// starting point (its delay time jumps to them).
//
// Threads: machines are built on the control thread with their pedal (they allocate there);
// prepare, render and reset run on the thread that renders and never allocate, free, lock or
// block.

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
    // The block's settings; runs right before every render.
    virtual void prepare(const MachineParams& params) noexcept = 0;
    // `frames` samples of each input in, the machine's wet signal only out. in and out never
    // share storage (the pedal renders into its own buffers).
    virtual void render(const float* in_l, const float* in_r, float* out_l, float* out_r,
                        std::size_t frames) noexcept = 0;
    // Clears the signal state; the delay time starts at params.time.
    virtual void reset(const MachineParams& params) noexcept = 0;
};

class ReverbMachine {
public:
    virtual ~ReverbMachine() = default;
    virtual void prepare(const MachineParams& params) noexcept = 0;
    virtual void render(const MachineParams& params, const float* in_l, const float* in_r, float* out_l,
                        float* out_r, std::size_t frames) noexcept = 0;
    virtual void reset() noexcept = 0;
};

// Stand-ins for machine types that are not built yet: prepare and reset do nothing, render
// writes silence.
class SilentDelay final : public DelayMachine {
public:
    void prepare(const MachineParams&) noexcept override {}
    void render(const float*, const float*, float* out_l, float* out_r, std::size_t frames) noexcept override {
        for (std::size_t i = 0; i < frames; ++i) {
            out_l[i] = 0.0f;
            out_r[i] = 0.0f;
        }
    }
    void reset(const MachineParams&) noexcept override {}
};

class SilentReverb final : public ReverbMachine {
public:
    void prepare(const MachineParams&) noexcept override {}
    void render(const MachineParams&, const float*, const float*, float* out_l, float* out_r,
                std::size_t frames) noexcept override {
        for (std::size_t i = 0; i < frames; ++i) {
            out_l[i] = 0.0f;
            out_r[i] = 0.0f;
        }
    }
    void reset() noexcept override {}
};

}  // namespace auralith::pedals::core
