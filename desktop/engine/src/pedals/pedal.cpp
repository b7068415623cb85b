/*
 * Runs one delay or reverb pedal per block. process() copies the input, lets select_machine follow
 * the type knob (starting a crossfade from the outgoing machine), and lets run_machines handle
 * sleep, the machines and the crossfade into the wet buffers. It then guards against runaway
 * output, picks the bypass gate target and writes the dry/wet mix. The order matters: params_ is
 * read before any machine runs, fade_params_ is saved before params_ changes, and gate_target
 * reads last block's gate_ before write_output ramps it. Reports go into a fixed four-slot ring
 * that the owner drains with pop_report.
 */
#include "pedals/pedal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "dsp/dsp.h"
#include "pedals/delay/machines.h"
#include "pedals/machine_params.h"
#include "pedals/reverb/machines.h"

namespace auralith::pedals {
namespace {

// mix^exponent gives 0.5 at mix 0.75: ln 0.5 / ln 0.75.
constexpr double mix_exponent = 2.409420839653209;
// Below this magnitude a block counts as silent (NaN counts as loud).
constexpr double silent_below = 1e-12;

// The same 0..11 check guards reset_machine and decides whether a new type gets an active machine.
bool is_machine(std::int64_t type) noexcept {
    return type >= 0 && type < static_cast<std::int64_t>(Pedal::machine_count);
}

// Largest magnitude of a block compared in 64 bits, with NaN counting as loud.
bool quiet(const float* v, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (!(std::fabs(static_cast<double>(v[i])) < silent_below)) return false;
    }
    return true;
}

// Negated compare: NaN or any magnitude at or above 1e6 trips the guard.
bool runaway(const float* v, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double m = std::fabs(static_cast<double>(v[i]));
        if (!(m < Pedal::runaway_level)) return true;
    }
    return false;
}

// Only the pedal's own family is built; the other array stays empty and is never indexed.
Pedal::DelayMachines built_delays(bool is_delay, double sr) {
    Pedal::DelayMachines m;
    if (is_delay) {
        for (std::size_t i = 0; i < Pedal::machine_count; ++i) m[i] = delay::make_machine(i, sr);
    }
    return m;
}

Pedal::ReverbMachines built_reverbs(bool is_delay, double sr) {
    Pedal::ReverbMachines m;
    if (!is_delay) {
        for (std::size_t i = 0; i < Pedal::machine_count; ++i) m[i] = reverb::make_machine(i, sr);
    }
    return m;
}

}  // namespace

Pedal::Pedal(bool is_delay, double sample_rate_hz)
    : Pedal(is_delay, sample_rate_hz, built_delays(is_delay, sample_rate_hz),
            built_reverbs(is_delay, sample_rate_hz)) {}

Pedal::Pedal(double sample_rate_hz, DelayMachines machines)
    : Pedal(true, sample_rate_hz, std::move(machines), ReverbMachines{}) {}

Pedal::Pedal(double sample_rate_hz, ReverbMachines machines)
    : Pedal(false, sample_rate_hz, DelayMachines{}, std::move(machines)) {}

// With a 48 kHz rate the initialisers give a 1440-sample fade, a 144000-sample sleep delay and a 6
// ms one-pole gate coefficient of about 0.00347.
Pedal::Pedal(bool is_delay, double sample_rate_hz, DelayMachines delays, ReverbMachines reverbs)
    : is_delay_(is_delay),
      delays_(std::move(delays)),
      reverbs_(std::move(reverbs)),
      wet_l_(max_frames, 0.0f),
      wet_r_(max_frames, 0.0f),
      fade_l_(max_frames, 0.0f),
      fade_r_(max_frames, 0.0f),
      in_l_(max_frames, 0.0f),
      in_r_(max_frames, 0.0f),
      silence_(max_frames, 0.0f),
      reports_{PedalReport{PedalReport::Guard{}}, PedalReport{PedalReport::Guard{}},
               PedalReport{PedalReport::Guard{}}, PedalReport{PedalReport::Guard{}}},
      sample_rate_(sample_rate_hz),
      fade_len_(std::max<std::int64_t>(dsp::round_half_up_i64(0.03 * sample_rate_hz), 1)),
      sleep_after_(dsp::round_half_up(3.0 * sample_rate_hz)),
      gate_coef_(1.0 - std::exp(-1.0 / (0.006 * sample_rate_hz))) {
    static_assert(report_room == 4);
    // At 1 Hz the 30 ms fade rounds to 0, so it is held at one sample.
    if (fade_len_ < 2) fade_len_ = 1;
    const auto len = static_cast<std::size_t>(fade_len_);
    fade_sin_.resize(len + 1);
    fade_cos_.resize(len + 1);
    for (std::size_t k = 0; k <= len; ++k) {
        // k is the count of fade samples left: k = fade_len gives sin 0, cos 1 (all outgoing), and
        // k = 0 gives sin 1, cos 0 (all incoming). Because sin² + cos² = 1, the crossfade keeps
        // the power constant.
        const double theta = (1.0 - static_cast<double>(k) / static_cast<double>(fade_len_)) * (dsp::pi / 2.0);
        fade_sin_[k] = std::sin(theta);
        fade_cos_[k] = std::cos(theta);
    }
    for (std::size_t i = 0; i < machine_count; ++i) {
        // An empty slot gets a silent machine, so run_machine and reset_machine can call through
        // every slot of the family without a null check.
        if (is_delay_ && !delays_[i]) delays_[i] = std::make_unique<core::SilentDelay>();
        if (!is_delay_ && !reverbs_[i]) reverbs_[i] = std::make_unique<core::SilentReverb>();
    }
    // Starting values; process() reads the knobs before any machine runs.
    if (is_delay_) {
        params_.time = 0.4 * sample_rate_hz;
        params_.repeats = 0.35;
        params_.speed = 0.3;
        params_.depth = 0.2;
    } else {
        params_.decay = 0.75;
        params_.tone = 0.5;
        params_.mod = 0.25;
        params_.param1 = 0.7;
        params_.param2 = 0.6;
    }
    params_.mix = 1.0;
}

double Pedal::wet_gain(double mix) noexcept {
    if (mix >= 1.0) return 1.0;
    // Mix 0.5 gives 0.5^2.409, about 0.188 wet and 0.812 dry; a NaN mix fails both tests and gives
    // 0.
    if (mix > 0.0) return std::pow(mix, mix_exponent);
    return 0.0;
}

void Pedal::read_params(const params::PedalKnobs& knobs) noexcept {
    // Reads current_type_, so select_machine must set the type before calling this.
    params_ = machine_params(knobs, is_delay_, current_type_, tempo.bps, sample_rate_);
}

void Pedal::reset_machine(std::int64_t index, const MachineParams& params) noexcept {
    // An index of -1 or outside 0..11 is a no-op, so callers can pass active_ and fading_ without
    // checking them.
    if (!is_machine(index)) return;
    const auto i = static_cast<std::size_t>(index);
    if (is_delay_) {
        delays_[i]->reset(params);
    } else {
        reverbs_[i]->reset();
    }
}

void Pedal::run_machine(std::int64_t index, const MachineParams& params, const float* in_l, const float* in_r,
                        bool into_wet, std::size_t n) noexcept {
    // No range check here: callers pass only active_ or fading_ once they are 0 or above, and both
    // come from is_machine.
    const auto i = static_cast<std::size_t>(index);
    float* out_l = into_wet ? wet_l_.data() : fade_l_.data();
    float* out_r = into_wet ? wet_r_.data() : fade_r_.data();
    if (is_delay_) {
        delays_[i]->apply_knobs(params);
        delays_[i]->process(in_l, in_r, out_l, out_r, n);
    } else {
        reverbs_[i]->apply_knobs(params);
        reverbs_[i]->process(params, in_l, in_r, out_l, out_r, n);
    }
}

void Pedal::process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                    std::size_t frames, const params::PedalKnobs& knobs, double now_s) noexcept {
    const std::size_t n = std::min(frames, max_frames);

    // The input is copied first, so that input and output may share storage.
    const float* x_l = silence_.data();
    const float* x_r = silence_.data();
    if (in_l != nullptr && in_r != nullptr) {
        std::copy_n(in_l, n, in_l_.data());
        std::copy_n(in_r, n, in_r_.data());
        x_l = in_l_.data();
        x_r = in_r_.data();
    }

    select_machine(knobs);
    // With a type outside 0..11 and nothing fading, the output is zeros, not the dry signal.
    if (active_ < 0 && fading_ < 0) {
        asleep_ = false;
        std::fill_n(out_l, n, 0.0f);
        std::fill_n(out_r, n, 0.0f);
        return;
    }
    const bool rest = run_machines(x_l, x_r, n);
    // A resting block leaves the wet buffers holding zeros, so the runaway scan is skipped.
    if (!rest) { guard_runaway(n); }

    // The mix law: a NaN mix gives f = 0.
    const double f = wet_gain(knobs.mix);
    const double dry = 1.0 - f;
    const double g = gate_target(knobs.bypass, now_s, n);
    write_output(x_l, x_r, out_l, out_r, n, f, dry, g);
}

// Follows the knobs' machine type: a change starts the 30 ms crossfade from the outgoing machine.
void Pedal::select_machine(const params::PedalKnobs& knobs) noexcept {
    // current_type_ starts at -2, so the first block with an ordinary type counts as a change and
    // loads params_.
    const std::int64_t type = dsp::round_half_up_i64(knobs.type);
    if (type != current_type_) {
        // params_ still holds what the outgoing machine ran with in the previous block.
        fade_params_ = params_;
        current_type_ = type;
        read_params(knobs);
        // A machine still fading from an earlier change is reset and dropped, so only the machine
        // that was active fades out.
        reset_machine(fading_, params_);
        if (active_ >= 0) {
            fading_ = active_;
            fade_left_ = fade_len_;
        } else {
            fading_ = -1;
            fade_left_ = 0;
        }
        // An invalid new type leaves no active machine, and the old one fades into silence.
        active_ = is_machine(type) ? type : -1;
        reset_machine(active_, params_);
        // Clearing the silence count keeps the new machine from falling asleep at once.
        silent_run_ = 0.0;
    } else if (active_ >= 0 || fading_ >= 0) {
        read_params(knobs);
    }
}

// Sleep, run and the silence count; true when the pedal rests and wrote nothing this block.
bool Pedal::run_machines(const float* x_l, const float* x_r, std::size_t n) noexcept {
    const bool silent_in = quiet(x_l, n) && quiet(x_r, n);
    // Sleep needs no fade in progress, more than sleep_after_ quiet samples so far, and quiet
    // input in this block.
    asleep_ = fading_ < 0 && silent_run_ > sleep_after_ && silent_in;
    // The block is skipped only if the wet buffers already hold at least n zeros: after a sleeping
    // block of 128 frames, a 256-frame block still writes its zeros once.
    const bool rest = asleep_ && idle_skip_ && wet_zeros_ >= n;
    if (rest) {
        silent_run_ += static_cast<double>(n);
        ++skipped_blocks_;
    } else if (asleep_) {
        std::fill_n(wet_l_.data(), n, 0.0f);
        std::fill_n(wet_r_.data(), n, 0.0f);
        wet_zeros_ = std::max(wet_zeros_, n);
        silent_run_ += static_cast<double>(n);
    } else {
        // A machine is about to write the wet buffers, so no zero prefix can be assumed.
        wet_zeros_ = 0;
        if (active_ >= 0) {
            run_machine(active_, params_, x_l, x_r, true, n);
        } else {
            std::fill_n(wet_l_.data(), n, 0.0f);
            std::fill_n(wet_r_.data(), n, 0.0f);
        }
        if (fading_ >= 0) {
            run_machine(fading_, fade_params_, x_l, x_r, false, n);
            // Example at 48 kHz: the first faded sample has k = 1440 and is all outgoing machine;
            // once fade_left_ reaches 0 mid-block, the rest of the block uses k = 0 and is all
            // incoming machine.
            for (std::size_t j = 0; j < n; ++j) {
                // fade_left_ stays within [0, fade_len_]: set to fade_len_, counted down to 0.
                const auto k = static_cast<std::size_t>(fade_left_);
                const double s = fade_sin_[k];
                const double c = fade_cos_[k];
                wet_l_[j] = static_cast<float>(static_cast<double>(wet_l_[j]) * s + static_cast<double>(fade_l_[j]) * c);
                wet_r_[j] = static_cast<float>(static_cast<double>(wet_r_[j]) * s + static_cast<double>(fade_r_[j]) * c);
                if (fade_left_ > 0) --fade_left_;
            }
            // The outgoing machine is reset when its fade ends, so a later return to that type
            // starts clean.
            if (fade_left_ <= 0) {
                reset_machine(fading_, fade_params_);
                fading_ = -1;
            }
        }
        // Any sound in the input or the wet output restarts the count towards sleep.
        if (silent_in && quiet(wet_l_.data(), n) && quiet(wet_r_.data(), n)) {
            silent_run_ += static_cast<double>(n);
        } else {
            silent_run_ = 0.0;
        }
    }
    return rest;
}

// A machine whose output runs away is reset and silenced for the block, and says so.
void Pedal::guard_runaway(std::size_t n) noexcept {
    if (runaway(wet_l_.data(), n) || runaway(wet_r_.data(), n)) {
        // Both machines are reset with the settings each was running with.
        reset_machine(active_, params_);
        reset_machine(fading_, fade_params_);
        std::fill_n(wet_l_.data(), n, 0.0f);
        std::fill_n(wet_r_.data(), n, 0.0f);
        push_report({PedalReport::Guard{}});
    }
}

// Bypass and the armed gate: the gain the output moves towards in this block.
double Pedal::gate_target(double bypass, double now_s, std::size_t n) noexcept {
    const double b = bypass;
    // Any bypass change disarms, so each new armed state computes a fresh engage time.
    if (!(b == last_bypass_)) {
        engage_at_ = -1.0;
        last_bypass_ = b;
    }
    double g = 0.0;
    // Bypass below 0.5 is on, from 0.5 to below 1.5 is off (g 0), and 1.5 and up is armed; a NaN
    // bypass fails every test and stays at 0.
    if (b < 0.5) {
        g = 1.0;
    } else if (b >= 1.5) {
        if (engage_at_ < 0.0) {
            const double rate = tempo.bps > 0.01 ? tempo.bps : 2.0;
            const double beat = (now_s - tempo.anchor) * rate + tempo.phase;
            double at = now_s;
            // In the first half of a beat the gate engages now; later in the beat it waits for the
            // next whole beat. With bps 2, phase 0 and anchor 0, now 1.1 s is beat 2.2 and engages
            // at once, while 1.3 s is beat 2.6 and engages at 1.5 s.
            if (!(beat - std::floor(beat) <= 0.5)) {
                at = (std::ceil(beat) - tempo.phase) / rate + tempo.anchor;
            }
            // A clock that gives no finite time (NaN, or a huge bps) engages now, not never.
            at = dsp::max_of(now_s, at);
            if (!std::isfinite(at)) at = now_s;
            engage_at_ = at;
            push_report({PedalReport::Armed{at, now_s, rate, tempo.phase, tempo.anchor}});
        }
        const double end = now_s + static_cast<double>(n) / sample_rate_;
        // The gate opens in the first block whose end passes the engage time. The Engaged report
        // is queued while the ramp is still below half gain.
        if (end > engage_at_) {
            g = 1.0;
            if (gate_ < 0.5) push_report({PedalReport::Engaged{engage_at_}});
        }
    }
    return g;
}

void Pedal::write_output(const float* x_l, const float* x_r, float* out_l, float* out_r, std::size_t n, double f,
                         double dry, double g) noexcept {
    if (gate_ != g) {
        for (std::size_t j = 0; j < n; ++j) {
            // A one-pole ramp per sample towards g, with a 6 ms time constant.
            gate_ += (g - gate_) * gate_coef_;
            out_l[j] = static_cast<float>((static_cast<double>(x_l[j]) * dry + static_cast<double>(wet_l_[j]) * f) * gate_);
            out_r[j] = static_cast<float>((static_cast<double>(x_r[j]) * dry + static_cast<double>(wet_r_[j]) * f) * gate_);
        }
        // Snapping to g once it is within 1e-4 lets later blocks take the cheaper branches below.
        if (std::fabs(gate_ - g) < 1e-4) gate_ = g;
    } else if (g == 0.0) {
        std::fill_n(out_l, n, 0.0f);
        std::fill_n(out_r, n, 0.0f);
    } else {
        for (std::size_t j = 0; j < n; ++j) {
            out_l[j] = static_cast<float>(static_cast<double>(x_l[j]) * dry + static_cast<double>(wet_l_[j]) * f);
            out_r[j] = static_cast<float>(static_cast<double>(x_r[j]) * dry + static_cast<double>(wet_r_[j]) * f);
        }
    }
}

bool Pedal::pop_report(PedalReport& report) noexcept {
    if (report_count_ == 0) return false;
    report = reports_[report_head_];
    // The head wraps modulo four; report_count_ tracks how many slots are filled.
    report_head_ = (report_head_ + 1) % report_room;
    --report_count_;
    return true;
}

bool Pedal::push_report(const PedalReport& report) noexcept {
    // When the ring is full the new report is dropped and false is returned.
    if (report_count_ == report_room) return false;
    reports_[(report_head_ + report_count_) % report_room] = report;
    ++report_count_;
    return true;
}

}  // namespace auralith::pedals
