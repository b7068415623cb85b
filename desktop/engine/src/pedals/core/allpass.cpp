/*
 * Runs the allpass section and the diffuser chain built from it. A section reads its ring either a
 * whole number of samples back (tick) or at an interpolated, modulated distance (tick_mod). It
 * stores w = x - g*r and returns g*w + r. The diffuser passes a sample through its sections in
 * order and scales one shared modulation value by each stage's weight.
 */
#include "pedals/core/allpass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dsp/dsp.h"

namespace auralith::pedals::core {

AllPass::AllPass(double length_samples, double g)
    : delay(static_cast<std::size_t>(std::max<std::uint64_t>(2, dsp::round_half_up_u64(length_samples)))),
      len(delay + 128),
      gain(g) {
    buf.assign(len, 0.0f);
}

double AllPass::tick_mod(double x, double m) noexcept {
    // Example: delay 2 and m = -200 ask for 202, which is held to len - 2 = 128; m = 9 asks for
    // -7, which is held to 1.
    const double d = dsp::clamp(static_cast<double>(delay) - m, 1.0, static_cast<double>(len - 2));
    const double p = dsp::wrap_once(static_cast<double>(pos) - d, len);
    const double r = dsp::lerp_at(buf.data(), len, p);
    const double w = dsp::flush18(x - gain * r);
    buf[pos] = static_cast<float>(w);
    if (++pos >= len) pos = 0;
    return gain * w + r;
}

double AllPass::tick(double x) noexcept {
    // delay is always below len, so one conditional wrap is enough to keep the index in range.
    const std::size_t at = pos >= delay ? pos - delay : pos + len - delay;
    const double r = buf[at];
    const double w = dsp::flush18(x - gain * r);
    buf[pos] = static_cast<float>(w);
    if (++pos >= len) pos = 0;
    return gain * w + r;
}

void AllPass::reset() noexcept {
    for (float& s : buf) s = 0.0f;
    pos = 0;
}

Diffuser::Diffuser(std::span<const double> lengths, double g) {
    stages.reserve(lengths.size());
    weights.reserve(lengths.size());
    for (std::size_t j = 0; j < lengths.size(); ++j) {
        stages.emplace_back(lengths[j], g);
        // The fractional part of 0.618*j spreads the weights over [0.6, 1.0); for j = 1, 0.618*0.4
        // + 0.6 gives 0.8472.
        const double k = 0.618 * static_cast<double>(j);
        weights.push_back((k - std::floor(k)) * 0.4 + 0.6);
    }
}

double Diffuser::tick(double x, double m) noexcept {
    // With m at exactly 0, each stage takes the whole-sample tick, so the output matches a chain
    // of plain ticks exactly.
    if (m != 0.0) {
        for (std::size_t j = 0; j < stages.size(); ++j) x = stages[j].tick_mod(x, weights[j] * m);
    } else {
        for (AllPass& s : stages) x = s.tick(x);
    }
    return x;
}

void Diffuser::set_gain(double g) noexcept {
    gain = g;
    for (AllPass& s : stages) s.gain = g;
}

void Diffuser::reset() noexcept {
    for (AllPass& s : stages) s.reset();
}

}  // namespace auralith::pedals::core
