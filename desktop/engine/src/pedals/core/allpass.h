#pragma once
// Allpass sections and chains of them (diffusers), the smearing blocks of the pedal machines.
//
// Rings hold 32-bit floats; all arithmetic is 64-bit and a value is rounded to 32 bits only when
// it is stored. Every value stored into an allpass ring passes the 1e-18 denormal flush.
//
// Threads: built on the control thread (allocates); everything else on the thread that renders
// and never allocates.

#include <cstddef>
#include <span>
#include <vector>

namespace auralith::pedals::core {

// One allpass section: w = x - g*r, stored; output g*w + r, with r the ring read `delay` samples
// back (before the write).
struct AllPass {
    std::vector<float> buf;  // the ring, len slots
    std::size_t delay = 2;   // nominal delay in whole samples, at least 2
    std::size_t len = 130;   // delay + 128: room for modulation
    std::size_t pos = 0;     // next slot to write
    double gain = 0.0;       // the allpass coefficient g

    // Delay max(2, round half up(length_samples)) (NaN and negatives give 2).
    AllPass(double length_samples, double g);

    // Read at distance delay - m (m > 0 shortens it), held to [1, len - 2] (a NaN distance reads
    // at 1), with linear interpolation.
    [[nodiscard]] double tick_mod(double x, double m) noexcept;
    // Read at exactly `delay`, whole samples.
    [[nodiscard]] double tick(double x) noexcept;
    // Zeroes the ring; pos 0. The gain stays.
    void reset() noexcept;
};

// A chain of allpass stages sharing one modulation signal, each stage with its own weight.
struct Diffuser {
    std::vector<AllPass> stages;
    // Weight j is frac(0.618*j)*0.4 + 0.6: 0.6, 0.8472, 0.6944, ...
    std::vector<double> weights;
    // The gain last given to all stages (tick never reads it).
    double gain = 0.0;

    Diffuser() = default;
    // One stage per length (samples; rounded half up, at least 2), all with gain g.
    Diffuser(std::span<const double> lengths, double g);

    // x through every stage in order; stage j is modulated by weights[j]*m, or takes the whole-
    // sample step when m is 0. An empty diffuser returns x.
    [[nodiscard]] double tick(double x, double m) noexcept;
    void set_gain(double g) noexcept;
    void reset() noexcept;
};

}  // namespace auralith::pedals::core
