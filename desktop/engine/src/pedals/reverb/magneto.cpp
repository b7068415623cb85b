/*
 * Runs a multi-head tape echo. Each sample the active heads read the tape ring through
 * gliding_tap, all sharing one wow-plus-flutter offset, and the heads are mixed to stereo. The
 * last head's signal is filtered, scaled by feedback, saturated and pushed back onto the tape
 * together with the mono input. apply_knobs places the heads as fractions of the decay span and
 * must run before process, which only reads what it set. reset clears the state, snaps each head
 * to its target and raises fresh, so the next apply_knobs also places the heads directly.
 */
#include "pedals/reverb/magneto.h"

#include <cmath>

namespace auralith::pedals::reverb {
namespace {

constexpr std::array<std::uint64_t, 3> head_counts{3, 4, 6};
// Irregular head places as fractions of the span. Head k takes entry knob_index(5k/(heads-1));
// heads comes from head_counts, so heads-1 is at least 2 and the division is never by zero.
constexpr std::array<double, 6> head_ratios{0.19, 0.31, 0.47, 0.61, 0.83, 1.0};

}  // namespace

Magneto::Magneto(double sr)
    : base(sr),
      tape(slots(2.0 * sr)),
      diff_l(diffuser_of({0.0031, 0.0053, 0.0079, 0.0113}, sr, 0.0)),
      diff_r(diffuser_of({0.0037, 0.0059, 0.0083, 0.0121}, sr, 0.0)),
      fb_lp(sr),
      fb_hp(sr),
      glide_coef(1.0 - std::exp(-1.0 / (0.04 * sr))) {
    fb_lp.set_cutoff(dsp::min_of(6500.0, 0.45 * sr));
    flutter.sr = sr;
    flutter.phase = 0.3;
}

void Magneto::reset() noexcept {
    base.reset();
    tape.reset();
    diff_l.reset();
    diff_r.reset();
    fb_lp.reset();
    fb_hp.reset();
    flutter.phase = 0.0;
    head_delay = head_target;
    fresh = true;
}

void Magneto::apply_knobs(const core::MachineParams& p) noexcept {
    const double sr = base.sample_rate;
    const double span = decay_seconds(9, p.decay) * sr;
    heads = head_counts[knob_index(2.0 * p.param1, 2)];
    irregular = p.d[0] >= 0.5f;
    for (std::size_t k = 0; k < heads; ++k) {
        const double kk = static_cast<double>(k);
        const double place = irregular ? head_ratios[knob_index(5.0 * kk / static_cast<double>(heads - 1), 5)]
                                       : (kk + 1.0) / static_cast<double>(heads);
        head_target[k] = static_cast<float>(place * span);
        // A head jumps to its target only on the first placement, or when its slot was unused
        // (delay 0). Otherwise process glides it, which avoids clicks when the knobs move.
        if (fresh || head_delay[k] == 0.0f) head_delay[k] = head_target[k];
    }
    fresh = false;
    // A predelay of 1.5*sr samples gives the largest feedback, 0.93; half of that gives 0.465.
    feedback = 0.93 * p.predelay / (1.5 * sr);
    const double g = 0.7 * p.param2;
    diff_l.set_gain(g);
    diff_r.set_gain(g);
    fb_hp.set_cutoff(300.0 * std::pow(1.0 / 15.0, p.d[1]));
    wow_depth = 0.002 * p.mod * sr;
    flutter_depth = 0.0005 * p.mod * sr;
    base.lfo_a.set_rate(0.5);
    flutter.set_rate(6.1);
    base.set_tone(p.tone);
}

void Magneto::process(const core::MachineParams&, const float* in_l, const float* in_r, float* out_l, float* out_r,
                     std::size_t frames) noexcept {
    const std::size_t count = heads;
    // Keeps the summed level steady as the head count changes: 4 heads give 0.5, 6 heads about
    // 0.41.
    const double level = 1.0 / std::sqrt(static_cast<double>(count));
    const bool diffuse = diff_l.gain > 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double m = base.lfo_a.tick() * wow_depth + flutter.tick() * flutter_depth;
        double l = 0.0;
        double r = 0.0;
        double x = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            const double e = gliding_tap(head_delay[k], head_target[k], glide_coef, m, tape);
            // The last head sits in the centre and is the only head fed back. The other heads
            // alternate 80/20 left and right.
            if (k + 1 == count) {
                l += 0.5 * e;
                r += 0.5 * e;
                x = e;
            } else if (k % 2 == 0) {
                l += 0.8 * e;
                r += 0.2 * e;
            } else {
                l += 0.2 * e;
                r += 0.8 * e;
            }
        }
        const double lp = fb_lp.lowpass(x);
        // Subtracting fb_hp's low-pass from lp removes the lows below that cutoff, so the loop
        // gets both darker and thinner on each pass.
        const double y = drive_clip((lp - fb_hp.lowpass(lp)) * feedback * fb_drive, fb_drive);
        // The write comes after every head has read, so even the shortest head reads samples from
        // earlier frames.
        tape.push((static_cast<double>(in_l[i]) + in_r[i]) * 0.5 + y);
        l *= level;
        r *= level;
        if (diffuse) {
            l = diff_l.tick(l, 0.0);
            r = diff_r.tick(r, 0.0);
        }
        store(base, l, r, out_l, out_r, i);
    }
}

}  // namespace auralith::pedals::reverb
