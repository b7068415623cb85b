/*
 * Runs a two-branch reverb tank. The mono sum goes through a predelay line and four input
 * allpasses. It then feeds two cross-coupled branches; each branch has a modulated allpass, a
 * delay, a damping lowpass, an optional low cut, a second allpass and a second delay. The setters
 * only store targets and coefficients. decay_gain and the four loop allpass gains change only in
 * refresh_decay, so call it after set_decay, set_damping, set_low_cut or set_diffusion_limit.
 * fresh marks a tank that has not ticked since it was built or reset; while it is set, set_size
 * and set_predelay jump instead of gliding.
 */
#include "pedals/core/tank.h"

#include <algorithm>
#include <cmath>

#include "dsp/dsp.h"

namespace auralith::pedals::core {
namespace {

// Reference lengths are in samples at this rate. For example, scaled(4453, 48000) = round(7182.02)
// = 7182.
constexpr double reference_rate = 29761.0;
constexpr double ln_thousandth = -6.907755278982137;  // ln 0.001
constexpr double held_gain = 0.9995;

// Linear read `d` samples behind the write position, d held to [1, N - 2].
[[gnu::always_inline]] inline double tap(const dsp::Ring& ring, double d) noexcept {
    const std::size_t n = ring.size();
    // The upper bound n - 2 keeps the interpolated neighbour slot inside the ring.
    const double at = dsp::clamp(d, 1.0, static_cast<double>(n - 2));
    return dsp::lerp_at(ring.data(), n, dsp::behind(static_cast<double>(ring.pos()), at, n));
}

dsp::Ring ring_of(std::size_t len) {
    return dsp::Ring(len);
}

}  // namespace

std::size_t Tank::scaled(double reference, double sr) noexcept {
    return static_cast<std::size_t>(std::max<std::uint64_t>(2, dsp::round_half_up_u64(reference * sr / reference_rate)));
}

// The predelay ring holds 1.5 s plus 8 slots. delay_total sums the four branch rings for
// raw_decay_gain.
Tank::Tank(double sr)
    : pre_line(ring_of(std::max<std::size_t>(2, static_cast<std::size_t>(std::ceil(dsp::max_of(1.5 * sr, 0.0))) + 8))),
      in_ap{AllPass(static_cast<double>(scaled(142, sr)), 0.75), AllPass(static_cast<double>(scaled(107, sr)), 0.75),
            AllPass(static_cast<double>(scaled(379, sr)), 0.625), AllPass(static_cast<double>(scaled(277, sr)), 0.625)},
      ap_a1(static_cast<double>(scaled(672, sr)), 0.7),
      delay_a1(ring_of(scaled(4453, sr))),
      ap_a2(static_cast<double>(scaled(1800, sr)), 0.5),
      delay_a2(ring_of(scaled(3720, sr))),
      ap_b1(static_cast<double>(scaled(908, sr)), 0.7),
      delay_b1(ring_of(scaled(4217, sr))),
      ap_b2(static_cast<double>(scaled(2656, sr)), 0.5),
      delay_b2(ring_of(scaled(3163, sr))),
      sample_rate(sr),
      smooth_coef(1.0 - std::exp(-1.0 / (0.04 * sr))),
      delay_total(static_cast<double>(delay_a1.size() + delay_a2.size() + delay_b1.size() + delay_b2.size())) {
    // Gains are computed for a 2 s decay so the tank is usable before any setter runs.
    decay_time = 2.0;
    refresh_decay();
}

void Tank::tick(double in_l, double in_r, double mod_a, double mod_b, double pre_mod) noexcept {
    // After the first tick, size and predelay changes glide instead of jumping.
    fresh = false;
    pre_line.push((in_l + in_r) * 0.5);

    // gliding is taken before the step, so the sample on which predelay snaps still uses the
    // interpolated read.
    const bool gliding = predelay != predelay_target;
    if (gliding) {
        predelay += (predelay_target - predelay) * smooth_coef;
        if (std::fabs(predelay_target - predelay) < 0.01) predelay = predelay_target;
    }
    if (size != size_target) {
        size += (size_target - size) * smooth_coef;
        if (std::fabs(size_target - size) < 1e-5) size = size_target;
    }

    const std::size_t pn = pre_line.size();
    const double d = dsp::max_of(1.0, predelay + pre_mod);
    double v = 0.0;
    // A still, unmodulated predelay reads a single slot. The clamp can go to pn - 1 here because
    // no neighbour slot is read.
    if (pre_mod != 0.0 || gliding) {
        v = tap(pre_line, d);
    } else {
        const double at = dsp::clamp(d, 1.0, static_cast<double>(pn - 1));
        v = pre_line.at(dsp::ring_index(dsp::behind(static_cast<double>(pre_line.pos()), at, pn), pn));
    }
    for (AllPass& ap : in_ap) v = ap.tick(v);

    // Branch A, fed by branch B of the previous sample.
    {
        // Branch A takes branch B's output from the previous sample. Together the two branches
        // form one recirculating loop.
        const double a = ap_a1.tick_mod(v + out_b, mod_a);
        delay_a1.push(a);
        const double r = tap(delay_a1, size * static_cast<double>(delay_a1.size()));
        // The damping is a one-pole lowpass. The low cut below subtracts a second one-pole
        // lowpass, which leaves a highpass.
        damp_a = dsp::flush18((r - damp_a) * damp_coef + damp_a);
        double x = damp_a * decay_gain;
        if (low_cut_on) {
            low_cut_a = dsp::flush18((x - low_cut_a) * low_cut_coef + low_cut_a);
            x -= low_cut_a;
        }
        delay_a2.push(ap_a2.tick(x));
        // decay_gain is applied twice per branch, so four times per trip around both branches.
        out_a = dsp::flush18(tap(delay_a2, size * static_cast<double>(delay_a2.size())) * decay_gain);
    }
    // Branch B, fed by this sample's branch A.
    {
        const double b = ap_b1.tick_mod(v + out_a, mod_b);
        delay_b1.push(b);
        const double r = tap(delay_b1, size * static_cast<double>(delay_b1.size()));
        damp_b = dsp::flush18((r - damp_b) * damp_coef + damp_b);
        double x = damp_b * decay_gain;
        if (low_cut_on) {
            low_cut_b = dsp::flush18((x - low_cut_b) * low_cut_coef + low_cut_b);
            x -= low_cut_b;
        }
        delay_b2.push(ap_b2.tick(x));
        out_b = dsp::flush18(tap(delay_b2, size * static_cast<double>(delay_b2.size())) * decay_gain);
    }

    const auto at = [this](const dsp::Ring& ring, double k) {
        return tap(ring, size * static_cast<double>(ring.size()) * k);
    };
    // Each side sums four taps at fixed fractions of its own branch's rings, with one tap
    // inverted.
    out_l = 0.6 * at(delay_a1, 0.61) + 0.6 * at(delay_a1, 0.28) - 0.6 * at(delay_a2, 0.81) + 0.6 * at(delay_a2, 0.44);
    out_r = 0.6 * at(delay_b1, 0.7) + 0.6 * at(delay_b1, 0.33) - 0.6 * at(delay_b2, 0.87) + 0.6 * at(delay_b2, 0.52);
}

void Tank::refresh_decay() noexcept {
    const double span = decay_time * sample_rate;
    const auto loop_gain = [span](const AllPass& ap, double limit) {
        // A loop allpass gain is the gain that falls by 60 dB over decay_time for its delay,
        // capped by the limit. For example, a 1084-sample delay with a 2 s decay at 48 kHz gives
        // exp(-0.078) ≈ 0.925 before the cap.
        return dsp::min_of(limit, std::exp(static_cast<double>(ap.delay) / span * ln_thousandth));
    };
    ap_a1.gain = loop_gain(ap_a1, diffusion_limit);
    ap_b1.gain = loop_gain(ap_b1, diffusion_limit);
    ap_a2.gain = loop_gain(ap_a2, 0.72 * diffusion_limit);
    ap_b2.gain = loop_gain(ap_b2, 0.72 * diffusion_limit);
    const double raw = raw_decay_gain();
    decay_gain = raw < held_gain ? raw : held_gain;  // NaN gives the held value too
}

double Tank::raw_decay_gain() const noexcept {
    // s is the loop length in samples: the size-scaled rings plus each loop allpass's delay,
    // lengthened by 0.5*g/(1-g) for its recirculation.
    double s = size * delay_total;
    for (const AllPass* ap : {&ap_a1, &ap_b1, &ap_a2, &ap_b2}) {
        const double g = ap->gain;
        s += static_cast<double>(ap->delay) * (1.0 + 0.5 * g / (1.0 - g));
    }
    // g is the gain one full loop needs for a 60 dB drop over decay_time. It is then divided by
    // the squared damping and low-cut magnitudes at 500 Hz, because each filter runs twice per
    // loop. The fourth root spreads the result over the four decay_gain passes. A damp_hz of 0
    // gives bd = 0 and an infinite result, which refresh_decay holds at held_gain.
    const double g = std::pow(10.0, -3.0 * s / (sample_rate * decay_time));
    const double q = 500.0 / damp_hz;
    const double bd = 1.0 / std::sqrt(1.0 + q * q);
    const double bc = low_cut_on ? 500.0 / std::sqrt(low_cut_hz * low_cut_hz + 250000.0) : 1.0;
    return std::pow(g / (bd * bd * bc * bc), 0.25);
}

void Tank::set_size(double x) noexcept {
    size_target = dsp::clamp(x, 0.05, 1.0);
    // Small size changes glide. A jump of more than 0.2, or any change while fresh, is taken at
    // once.
    if (fresh || std::fabs(size_target - size) > 0.2) size = size_target;
}

void Tank::set_decay(double t) noexcept {
    // Only stored; it takes effect in refresh_decay.
    decay_time = dsp::max_of(0.02, t);
}

void Tank::set_damping(double hz) noexcept {
    damp_hz = dsp::max_of(hz, 0.0);
    // damp_hz also feeds raw_decay_gain, so refresh_decay should follow this call.
    damp_coef = 1.0 - std::exp(-dsp::two_pi * damp_hz / sample_rate);
}

void Tank::set_low_cut(double x) noexcept {
    const double k = dsp::max_of(x, 0.0);
    // A setting of 0.98 or more turns the low cut off. Below that, 0 gives 400 Hz and 0.5 gives
    // about 89 Hz.
    if (k >= 0.98) {
        low_cut_on = false;
        return;
    }
    low_cut_on = true;
    low_cut_hz = 400.0 * std::pow(0.05, k);
    low_cut_coef = 1.0 - std::exp(-dsp::two_pi * low_cut_hz / sample_rate);
}

void Tank::set_diffusion_limit(double c) noexcept {
    diffusion_limit = c;
}

void Tank::set_predelay(double p) noexcept {
    // The limit of size - 4 keeps the read, plus a pre_mod swing, inside the ring.
    predelay_target = dsp::clamp(p, 0.0, static_cast<double>(pre_line.size() - 4));
    if (fresh) predelay = predelay_target;
}

void Tank::reset() noexcept {
    pre_line.reset();
    for (AllPass& ap : in_ap) ap.reset();
    for (AllPass* ap : {&ap_a1, &ap_a2, &ap_b1, &ap_b2}) ap->reset();
    for (dsp::Ring* r : {&delay_a1, &delay_a2, &delay_b1, &delay_b2}) r->reset();
    out_a = out_b = 0.0;
    damp_a = damp_b = 0.0;
    low_cut_a = low_cut_b = 0.0;
    out_l = out_r = 0.0;
    // Glides end at once. Gains and filter coefficients are kept, and fresh makes the next setters
    // jump.
    size = size_target;
    predelay = predelay_target;
    fresh = true;
}

}  // namespace auralith::pedals::core
