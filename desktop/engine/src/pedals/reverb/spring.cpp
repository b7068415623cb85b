/*
 * Spring runs one to three coils, each a loop of a modulated delay read, a dispersion diffuser, a
 * damping low-pass, a low cut and a driven clip. apply_knobs derives each coil's feedback from the
 * decay time, the low-cut loss and a dispersion allowance, and resets coils that come back into
 * use. process sends a predelayed, driven mono input into the active coils and pans their taps to
 * stereo with a gain that shrinks as the coil count grows.
 */
#include "pedals/reverb/spring.h"

#include <cmath>

#include "dsp/dsp.h"

namespace auralith::pedals::reverb {
namespace {

// Diffuser stage lengths in seconds, each stretched per coil by coil_scale.
constexpr std::array<double, 10> stage_seconds{0.00061, 0.00083, 0.00107, 0.00131, 0.00163,
                                               0.00191, 0.00217, 0.00241, 0.00269, 0.00293};
constexpr std::array<double, 3> coil_scale{1.0, 1.07, 1.14};
constexpr std::array<double, 3> coil_seconds{0.037, 0.0437, 0.0513};
constexpr std::array<double, 4> input_drives{1, 2.2, 4.5, 9};


}  // namespace

Coil::Coil(std::size_t index, double sr)
    : diffuser(diffuser_of(stage_seconds, coil_scale[index], sr, 0.58)),
      line(slots(coil_seconds[index] * sr + 64.0)),
      damp(sr),
      low_cut(sr),
      delay(coil_seconds[index] * sr) {
    damp.set_cutoff(5200.0);
}

double Coil::tick(double x, double m) noexcept {
    const std::size_t n = line.size();
    // The modulated delay is held to [1, n - 2] so the read stays inside the ring.
    const double d = dsp::min_of(dsp::max_of(1.0, delay + m), static_cast<double>(n) - 2.0);
    const double t = read_behind(line, d);
    const double f = diffuser.tick(t, 0.0);
    const double a = damp.lowpass(f);
    // The signal minus its own low-pass is the low cut.
    const double v = a - low_cut.lowpass(a);
    // Only the loop is written here; the caller gets t, the tap taken before dispersion.
    line.push(drive_clip((x + v * feedback) * drive, drive));
    return t;
}

void Coil::reset() noexcept {
    diffuser.reset();
    line.reset();
    damp.reset();
    low_cut.reset();
}

Spring::Spring(double sr)
    : base(sr),
      coils{Coil(0, sr), Coil(1, sr), Coil(2, sr)},
      in_line(slots(1.5 * sr + 8.0)) {}

void Spring::reset() noexcept {
    base.reset();
    for (Coil& c : coils) c.reset();
    in_line.reset();
}

void Spring::apply_knobs(const core::MachineParams& p) noexcept {
    const double sr = base.sample_rate;
    const double t = decay_seconds(3, p.decay);
    // d0 sets the cut: 0 gives 300 Hz and 1 gives 300/15 = 20 Hz.
    const double cut = 300.0 * std::pow(1.0 / 15.0, p.d[0]);
    const double dispersion = 1.207142857142857 * sr * 0.01756;
    // Loss of the low cut; at 300 Hz, 500/sqrt(340000) = 0.8575, times 0.99541 gives about 0.854.
    const double loss = 500.0 / std::sqrt(cut * cut + 250000.0) * 0.9954090291002812;
    // Rounds param2 to a count of 1 to 3 springs.
    const std::size_t count = knob_index(2.0 * p.param2, 2) + 1;
    for (std::size_t i = 0; i < coils.size(); ++i) {
        Coil& c = coils[i];
        // Aims for -60 dB after t seconds over the loop plus dispersion, then undoes the low-cut
        // loss, capped at 0.995. E.g. at 48 kHz coil 0 has 1776 + 1017.5 samples; with t 2 s,
        // 10^(-0.0873) = 0.818, and 0.818/0.854 gives about 0.958.
        c.feedback = dsp::min_of(0.995, std::pow(10.0, -3.0 * (c.delay + dispersion) / (sr * t)) / loss);
        c.low_cut.set_cutoff(cut);
        // A spring coming back into use starts from silence instead of its frozen loop.
        if (i >= coil_count && i < count) c.reset();
    }
    coil_count = count;
    in_drive = input_drives[knob_index(3.0 * p.param1, 3)];
    mod_depth = sr * p.mod * 0.0003;
    base.lfo_a.set_rate(0.7);
    base.lfo_b.set_rate(1.1);
    base.set_tone(p.tone);
}

void Spring::process(const core::MachineParams& p, const float* in_l, const float* in_r, float* out_l, float* out_r,
                    std::size_t frames) noexcept {
    const std::size_t n = in_line.size();
    // Predelay held to [1, n - 1] samples.
    const double d = dsp::clamp(p.predelay, 1.0, static_cast<double>(n) - 1.0);
    // Keeps the summed level close: one coil gives 0.9, three give 0.9/sqrt(3) ≈ 0.52.
    const double g = 0.9 / std::sqrt(static_cast<double>(coil_count));
    for (std::size_t i = 0; i < frames; ++i) {
        // The two inputs are averaged into one mono sample.
        in_line.push((static_cast<double>(in_l[i]) + in_r[i]) * 0.5);
        const double slot = in_line.at(dsp::ring_index(dsp::behind(static_cast<double>(in_line.pos()), d, n), n));
        const double u = drive_clip(slot * in_drive, in_drive);
        const double sa = base.lfo_a.tick();
        const double sb = base.lfo_b.tick();
        const double t0 = coils[0].tick(u, sa * mod_depth);
        double l = 0.0;
        double r = 0.0;
        if (coil_count == 1) {
            l = r = g * t0;
        } else {
            const double t1 = coils[1].tick(u, sb * mod_depth);
            if (coil_count == 2) {
                l = g * (0.85 * t0 + 0.35 * t1);
                r = g * (0.35 * t0 + 0.85 * t1);
            } else {
                // Coil 2 swings opposite to coil 0 on the same LFO.
                const double t2 = coils[2].tick(u, -sa * mod_depth);
                l = g * (0.5 * t0 + 0.9 * t1 + 0.15 * t2);
                r = g * (0.5 * t0 + 0.15 * t1 + 0.9 * t2);
            }
        }
        store(base, l, r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
