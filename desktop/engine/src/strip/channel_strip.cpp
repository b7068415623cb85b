#include "strip/strip.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "dsp/quantum.h"
#include "strip/paired.h"

namespace auralith::strip {

// Everything the per-sample loops read, computed once per block.
struct ChannelStrip::Block {
    std::size_t n = 0;
    std::int64_t model = 0;
    std::int64_t filter_mode = 0;
    double trim_from = 0.0, trim_to = 0.0;
    double fader_from = 0.0, fader_to = 0.0;
    Compressor comp;
    EqPlan eq;
    bool cue_pre = false;
    double cue_start = 0.0;
    double mode_fade_start = 1.0;
    CrunchStage crunch;
    Model3Block m3;
    McBlock m4;
    // Per channel: cue and mode-fade positions left by the channel.
    double cue_end[2] = {0.0, 0.0};
    double mode_fade_end[2] = {1.0, 1.0};
};

namespace {

// Linear ramp from `from` to `to` over the block; the last sample lands on `to` exactly.
inline double ramp_at(double from, double to, std::size_t i, std::size_t n) noexcept {
    if (from == to || i + 1 == n) {
        return to;  // a held gain skips the division (the formula would give `to` exactly)
    }
    return from + (to - from) * static_cast<double>(i + 1) / static_cast<double>(n);
}

// Soft clip above 2.4 toward 4.0, used by models 1 and 3; NaN passes.
inline double soft_limit(double y) noexcept { return dsp::soft_knee(y, 2.4, 1.6); }

bool has_nan(const float* v, std::size_t n) noexcept {
    bool bad = false;
    for (std::size_t i = 0; i < n; ++i) {
        bad |= std::isnan(v[i]);
    }
    return bad;
}

void zero(std::span<float> s) noexcept { std::fill(s.begin(), s.end(), 0.0f); }

// True when every sample is +0 exactly (a -0 or a NaN is not silence here: it can change the
// sign or the state of what follows).
bool all_plus_zero(const float* v, std::size_t n) noexcept {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bits |= std::bit_cast<std::uint32_t>(v[i]);
    }
    return bits == 0;
}

// True when the n floats at a and at b share any byte.
bool overlaps(const float* a, const float* b, std::size_t n) noexcept {
    const auto lo_a = reinterpret_cast<std::uintptr_t>(a), lo_b = reinterpret_cast<std::uintptr_t>(b);
    const std::size_t bytes = n * sizeof(float);
    return lo_a < lo_b + bytes && lo_b < lo_a + bytes;
}

// The larger of a period peak and a block's peak, as the per-sample "if larger" gives it.
double merge_peak(double period, double block) noexcept { return block > period ? block : period; }

}  // namespace

// The last idle block the strip ran: its knobs and outputs, and a copy of the strip's bytes
// after it. It lives outside the strip so that the strip's bytes change only with its state.
struct ChannelStrip::IdleWatch {
    static constexpr std::size_t max_frames = dsp::quantum_frames;

    bool enabled = true;
    bool candidate = false;  // the copy is the state after an idle block of these knobs
    bool settled = false;    // ... and the block after it left the state unchanged
    std::uint64_t skipped = 0;
    params::StripParams knobs{};
    std::size_t frames = 0;
    bool with_pre = false;
    Ran ran{};
    double block_peak = 0.0;
    double block_bite = 0.0;
    float out[4][max_frames] = {};  // post left, post right, pre left, pre right
    alignas(ChannelStrip) unsigned char state[sizeof(ChannelStrip)] = {};
};

ChannelStrip::ChannelStrip(double sample_rate_hz)
    : sample_rate_(sample_rate_hz),
      colour_(sample_rate_hz),
      mode_step_(1.0 / (0.008 * sample_rate_hz)),
      cue_step_(1.0 / (0.008 * sample_rate_hz)) {
    model3_.reset();
    model4_.create(sample_rate_hz);
    idle_ = std::make_unique<IdleWatch>();
}

ChannelStrip::~ChannelStrip() = default;
ChannelStrip::ChannelStrip(ChannelStrip&&) noexcept = default;
ChannelStrip& ChannelStrip::operator=(ChannelStrip&&) noexcept = default;

void ChannelStrip::set_idle_skip(bool on) noexcept {
    idle_->enabled = on;
    idle_->candidate = false;
    idle_->settled = false;
}

std::uint64_t ChannelStrip::skipped_blocks() const noexcept { return idle_->skipped; }

void ChannelStrip::reset() noexcept {
    forget_chains();
    last_out_[0] = last_out_[1] = 0.0;
    peak_ = 0.0;
    bite_ = 0.0;
    // The watched block's state is gone: the next idle block runs.
    idle_->candidate = false;
    idle_->settled = false;
}

void ChannelStrip::smooth(const params::StripParams& p, std::size_t frames) noexcept {
    const SmoothedKnobs targets = smoothing_targets(p);
    if (!smoothed_ready_) {
        smoothed_ready_ = true;
        smoothed_ = targets;
        // A 12 ms time constant measured in blocks of the first block's length.
        smooth_coef_ = 1.0 - std::exp(-static_cast<double>(frames) / (0.012 * sample_rate_));
    }
    for (std::size_t k = 0; k < targets.v.size(); ++k) {
        double& s = smoothed_.v[k];
        const double t = targets.v[k];
        if (k == static_cast<std::size_t>(Smooth::pFreq) && (t < 0.0 || s < 0.0)) {
            s = t;  // the sweep switches on and off at once
            continue;
        }
        s += (t - s) * smooth_coef_;
        if (std::fabs(s - t) < 1e-4) {
            s = t;
        }
        // A NaN or infinite knob must not stick: the next good value takes over at once.
        if (!std::isfinite(s)) {
            s = t;
        }
    }
}

void ChannelStrip::clear_channel(int ch) noexcept {
    eq_.reset(ch);
    filter_[ch][0].reset();
    filter_[ch][1].reset();
    if (iso_designed_) {
        iso_[ch].reset();
    }
    crunch_[ch] = CrunchHistory{};
    comp_env_[ch] = 0.0;
}

void ChannelStrip::forget_shared() noexcept {
    colour_.reset();
    if (has_model3_) {
        model3_.reset();
    }
}

void ChannelStrip::forget_chains() noexcept {
    for (int ch = 0; ch < 2; ++ch) {
        model4_.reset(ch);
        clear_channel(ch);
    }
    forget_shared();
}

void ChannelStrip::enter_model4() noexcept {
    if (!has_model4_) {
        model4_.create(sample_rate_);
        has_model4_ = true;
    }
    forget_chains();
}

void ChannelStrip::filter_mode_bookkeeping(std::int64_t m) noexcept {
    if (m == 0 && mode_last_ > 0) {
        for (int ch = 0; ch < 2; ++ch) {
            for (StripSvf& f : filter_[ch]) {
                f.ic1 = f.ic2 = 0.0;
            }
            crunch_[ch].prev = 0.0;
        }
    } else if (m > 0 && mode_last_ == 0 && (m == 1 || (m % 2 == 1 && m >= 9))) {
        // A low-pass switched on starts where the signal stands, so it does not click. The
        // oversampling midpoint starts there too: left at 0, its first half-step would dip
        // toward 0 and tick audibly.
        for (int ch = 0; ch < 2; ++ch) {
            filter_[ch][0].ic2 = last_out_[ch];
            crunch_[ch].prev = last_out_[ch];
        }
    }
    mode_last_ = m;
}

template <ChannelStrip::Chain chain>
void ChannelStrip::run_channel(int ch, const float* in, float* post, float* pre, Block& b) noexcept {
    const std::size_t n = b.n;
    double cue = b.cue_start;
    double fade = b.mode_fade_start;
    double& env = comp_env_[ch];
    StripSvf& svf = filter_[ch][0];
    for (std::size_t i = 0; i < n; ++i) {
        const double gt = ramp_at(b.trim_from, b.trim_to, i, n);
        const double gf = ramp_at(b.fader_from, b.fader_to, i, n);
        const double x = gt * static_cast<double>(in[i]);
        const double a = b.comp.on ? b.comp.tick(x, env) : x;
        double v = colour_.tick(fx::ColorPoint::after_compressor, ch, i, a);

        if constexpr (chain == Chain::model0 || chain == Chain::model1 || chain == Chain::other) {
            v = eq_.tick<EqWalk::models_01>(ch, b.eq, v);
        }
        if constexpr (chain == Chain::model2) {
            v = eq_.tick<EqWalk::model_2>(ch, b.eq, v);
            if (b.eq.iso) {
                v = iso_[ch].tick(v, b.eq);
            }
            v = colour_.tick(fx::ColorPoint::after_eq, ch, i, v);
        }
        if constexpr (chain == Chain::model0) {
            svf.tick(v);
            const double e = v;
            const auto select = [&](std::int64_t mode) noexcept {
                return mode == 0 ? e : (mode == 1 ? svf.lp : (mode == 2 ? svf.hp : svf.bp));
            };
            v = select(mode_cur_);
            if (fade < 1.0) {
                fade = std::min(fade + mode_step_, 1.0);
                if (fade < 1.0) {
                    const double p = select(mode_prev_);
                    v = p + (v - p) * fade;
                }
            }
        }
        if constexpr (chain == Chain::model3) {
            v = model3_.pre_fader(b.m3, ch, v, bite_);
        }
        const double s = v;

        if (pre != nullptr) {
            cue = b.cue_pre ? std::min(cue + cue_step_, 1.0) : std::max(cue - cue_step_, 0.0);
            pre[i] = static_cast<float>(cue == 0.0 ? s : (cue == 1.0 ? a : s + (a - s) * cue));
        }
        const double as = std::fabs(s);
        if (as > peak_) {
            peak_ = as;
        }

        double y = gf * s;
        y = colour_.tick(fx::ColorPoint::after_fader, ch, i, y);
        if constexpr (chain == Chain::model1) {
            if (b.crunch.mode >= 1) {
                y = run_crunch(b.crunch, crunch_[ch], filter_[ch][0], filter_[ch][1], y, bite_);
            }
        }
        if constexpr (chain == Chain::model3) {
            y = model3_.post_fader(b.m3, ch, y);
        }
        if constexpr (chain == Chain::model1 || chain == Chain::model3) {
            y = soft_limit(y);
        } else {
            y = clamp_keep_nan(y, -8.0, 8.0);
        }
        post[i] = static_cast<float>(y);
    }
    b.cue_end[ch] = cue;
    b.mode_fade_end[ch] = fade;
}

// run_channel with both channels in one pass, for the chains that need nothing per channel
// between their stages (model 0, the other indices and model 3, with the colour section idle).
// What the channels share (the gain ramps, the cue position) is worked out once per sample;
// Stages holds the model's own state as pairs and stores it back when the block is done.
template <class Stages>
void ChannelStrip::run_pair(const float* const (&in)[2], float* const (&post)[2], float* const (&pre)[2], Block& b,
                            Stages& stages, double (&peaks)[2]) noexcept {
    const std::size_t n = b.n;
    const bool cue_out = pre[0] != nullptr;
    double cue = b.cue_start;
    double peak[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
        const double gt = ramp_at(b.trim_from, b.trim_to, i, n);
        const double gf = ramp_at(b.fader_from, b.fader_to, i, n);
        const Pair x = gt * Pair{static_cast<double>(in[0][i]), static_cast<double>(in[1][i])};
        Pair a = x;
        if (b.comp.on) {
            a = Pair{b.comp.tick(x[0], comp_env_[0]), b.comp.tick(x[1], comp_env_[1])};
        }
        const Pair s = stages.pre_fader(a);
        if (cue_out) {
            cue = b.cue_pre ? std::min(cue + cue_step_, 1.0) : std::max(cue - cue_step_, 0.0);
            const Pair c = cue == 0.0 ? s : (cue == 1.0 ? a : s + (a - s) * cue);
            pre[0][i] = static_cast<float>(c[0]);
            pre[1][i] = static_cast<float>(c[1]);
        }
        const Pair y = stages.post_fader(gf * s);
        for (int ch = 0; ch < 2; ++ch) {
            const double as = std::fabs(s[ch]);
            if (as > peak[ch]) {
                peak[ch] = as;
            }
            post[ch][i] = static_cast<float>(y[ch]);
        }
    }
    peaks[0] = peak[0];
    peaks[1] = peak[1];
    b.cue_end[0] = b.cue_end[1] = cue;
}

// Model 0's equaliser bank and filter crossfade (with_filter), or the other indices' bank only.
template <bool with_filter>
struct ChannelStrip::Model0Pair {
    ChannelStrip& strip;
    const EqPlan& plan;
    BiquadPair eq0, eq1, eq2, eq3, eq4, eq5;
    SvfPair svf;
    double fade;

    Model0Pair(ChannelStrip& s, const Block& b) noexcept
        : strip(s), plan(b.eq), eq0(s.eq_.slot(0)), eq1(s.eq_.slot(1)), eq2(s.eq_.slot(2)),
          eq3(s.eq_.slot(3)), eq4(s.eq_.slot(4)), eq5(s.eq_.slot(5)), svf(s.filter_[0][0], s.filter_[1][0]),
          fade(b.mode_fade_start) {}

    void store(Block& b) const noexcept {
        eq0.store(strip.eq_.slot(0));
        eq1.store(strip.eq_.slot(1));
        eq2.store(strip.eq_.slot(2));
        eq3.store(strip.eq_.slot(3));
        eq4.store(strip.eq_.slot(4));
        eq5.store(strip.eq_.slot(5));
        if constexpr (with_filter) {
            svf.store(strip.filter_[0][0], strip.filter_[1][0]);
        }
        b.mode_fade_end[0] = b.mode_fade_end[1] = fade;
    }

    Pair select(std::int64_t mode, Pair e) const noexcept {
        return mode == 0 ? e : (mode == 1 ? svf.lp : (mode == 2 ? svf.hp : svf.bp));
    }

    Pair pre_fader(Pair a) noexcept {
        const Pair lo = eq1.tick(eq0.tick(a));
        Pair v = plan.low_used ? lo : a;
        v = eq3.tick(eq2.tick(v));
        const Pair hi = eq5.tick(eq4.tick(v));
        v = plan.high_used ? hi : v;
        if constexpr (with_filter) {
            svf.tick(v);
            const Pair e = v;
            v = select(strip.mode_cur_, e);
            if (fade < 1.0) {
                fade = std::min(fade + strip.mode_step_, 1.0);
                if (fade < 1.0) {
                    const Pair p = select(strip.mode_prev_, e);
                    v = p + (v - p) * fade;
                }
            }
        }
        return v;
    }

    static Pair post_fader(Pair y) noexcept {
        return Pair{clamp_keep_nan(y[0], -8.0, 8.0), clamp_keep_nan(y[1], -8.0, 8.0)};
    }
};

// Model 3's stages; the drive's input peaks are kept per channel.
struct ChannelStrip::Model3Stages {
    Model3Pair parts;
    const Model3Block& block;
    double bite[2] = {0.0, 0.0};

    Model3Stages(const Model3Parts& p, const Block& b) noexcept : parts(p), block(b.m3) {}

    Pair pre_fader(Pair a) noexcept { return parts.pre_fader(block, a, bite); }
    Pair post_fader(Pair y) noexcept {
        const Pair v = parts.post_fader(block, y);
        return Pair{soft_limit(v[0]), soft_limit(v[1])};
    }
};

void ChannelStrip::run_model4_channel(int ch, const float* in, float* post, float* pre, const Block& b) noexcept {
    const std::size_t n = b.n;
    const bool isolator = model4_.isolator_active(b.m4, ch);
    for (std::size_t i = 0; i < n; ++i) {
        const double gt = ramp_at(b.trim_from, b.trim_to, i, n);
        const double gf = ramp_at(b.fader_from, b.fader_to, i, n);
        const double s = model4_.tick(b.m4, ch, isolator, gt * static_cast<double>(in[i]));
        if (pre != nullptr) {
            pre[i] = static_cast<float>(s);  // model 4 always cues pre-fader
        }
        const double as = std::fabs(s);
        if (as > peak_) {
            peak_ = as;
        }
        post[i] = static_cast<float>(gf * s);  // no output limiter in this model
    }
    if (isolator) {
        model4_.settle(b.m4, ch);
    }
}

std::optional<StripMeter> ChannelStrip::process(const StereoIn* input, const StereoOut& post, const StereoOut* pre,
                                                const params::StripParams& p) noexcept {
    std::size_t n = std::min(post.left.size(), post.right.size());
    if (pre != nullptr) {
        n = std::min({n, pre->left.size(), pre->right.size()});
    }
    if (input != nullptr) {
        n = std::min({n, input->left.size(), input->right.size()});
    }
    // Mismatched slices are a caller fault; what lies past the common length stays silent.
    zero(post.left.subspan(n));
    zero(post.right.subspan(n));
    if (pre != nullptr) {
        zero(pre->left.subspan(n));
        zero(pre->right.subspan(n));
    }

    // Read before anything is written: the input may be the output.
    const bool zero_in = idle_->enabled && input != nullptr && n > 0 &&
                         all_plus_zero(input->left.data(), n) && all_plus_zero(input->right.data(), n);
    Ran ran{};
    std::optional<Ran> done;
    if (zero_in && skip_block(*input, post, pre, p, n, ran)) {
        done = ran;
    } else {
        // The block's own peaks are gathered from zero and merged into the period's after it:
        // the same maximum the per-sample comparison gives, and the idle watch learns the
        // block's share.
        const double period_peak = peak_;
        const double period_bite = bite_;
        peak_ = 0.0;
        bite_ = 0.0;
        peak_dropped_ = false;
        done = process_chains(input, post, pre, p, n);
        if (done && idle_->enabled) {
            watch_block(zero_in, post, pre, p, *done);
        }
        peak_ = peak_dropped_ ? peak_ : merge_peak(period_peak, peak_);
        bite_ = merge_peak(period_bite, bite_);
        peak_dropped_ = false;
    }
    if (!done) {
        return std::nullopt;
    }

    meter_count_ += done->frames;
    if (static_cast<double>(meter_count_) >= sample_rate_ / 30.0) {
        const StripMeter m{peak_, done->fader, bite_};
        meter_count_ = 0;
        peak_ = 0.0;
        bite_ = 0.0;
        return m;
    }
    return std::nullopt;
}

bool ChannelStrip::skip_block(const StereoIn& input, const StereoOut& post, const StereoOut* pre,
                              const params::StripParams& p, std::size_t n, Ran& ran) noexcept {
    IdleWatch& w = *idle_;
    if (!w.settled || n != w.frames || (pre != nullptr) != w.with_pre ||
        std::memcmp(&p, &w.knobs, sizeof p) != 0) {
        return false;
    }
    // An input that is also an output was read while the outputs were written; the watched
    // block may not have been like that, so such a block runs.
    const float* in_ch[2] = {input.left.data(), input.right.data()};
    const float* out_ch[4] = {post.left.data(), post.right.data(), pre != nullptr ? pre->left.data() : nullptr,
                              pre != nullptr ? pre->right.data() : nullptr};
    for (const float* i : in_ch) {
        for (const float* o : out_ch) {
            if (i == o) {
                return false;
            }
        }
    }
    std::copy_n(w.out[0], n, post.left.data());
    std::copy_n(w.out[1], n, post.right.data());
    if (pre != nullptr) {
        std::copy_n(w.out[2], n, pre->left.data());
        std::copy_n(w.out[3], n, pre->right.data());
    }
    peak_ = merge_peak(peak_, w.block_peak);
    bite_ = merge_peak(bite_, w.block_bite);
    ran = w.ran;
    ++w.skipped;
    return true;
}

void ChannelStrip::watch_block(bool zero_in, const StereoOut& post, const StereoOut* pre,
                               const params::StripParams& p, const Ran& ran) noexcept {
    IdleWatch& w = *idle_;
    const std::size_t n = ran.frames;
    if (!zero_in || peak_dropped_ || n > IdleWatch::max_frames || colour_.present()) {
        w.candidate = false;
        w.settled = false;
        return;
    }
    const bool same_block =
        w.candidate && n == w.frames && (pre != nullptr) == w.with_pre && std::memcmp(&p, &w.knobs, sizeof p) == 0;
    if (same_block && state_bytes(false)) {
        // The state before this block (the copy) is the state after it: a fixed point. The
        // next such block gives this one's output again and leaves the state where it is.
        w.settled = true;
    } else {
        w.settled = false;
        (void)state_bytes(true);
        w.candidate = true;
        std::memcpy(&w.knobs, &p, sizeof p);
        w.frames = n;
        w.with_pre = pre != nullptr;
    }
    w.ran = ran;
    w.block_peak = peak_;
    w.block_bite = bite_;
    std::copy_n(post.left.data(), n, w.out[0]);
    std::copy_n(post.right.data(), n, w.out[1]);
    if (pre != nullptr) {
        std::copy_n(pre->left.data(), n, w.out[2]);
        std::copy_n(pre->right.data(), n, w.out[3]);
    }
}

// The meter fields change with every block without touching the sound: they are set aside
// while the bytes are compared or copied.
bool ChannelStrip::state_bytes(bool take_copy) noexcept {
    const double peak = peak_, bite = bite_;
    const std::size_t count = meter_count_;
    peak_ = 0.0;
    bite_ = 0.0;
    meter_count_ = 0;
    bool same = true;
    if (take_copy) {
        std::memcpy(idle_->state, static_cast<const void*>(this), sizeof(ChannelStrip));
    } else {
        same = std::memcmp(idle_->state, static_cast<const void*>(this), sizeof(ChannelStrip)) == 0;
    }
    peak_ = peak;
    bite_ = bite;
    meter_count_ = count;
    return same;
}

std::optional<ChannelStrip::Ran> ChannelStrip::process_chains(const StereoIn* input, const StereoOut& post,
                                                         const StereoOut* pre, const params::StripParams& p,
                                                         std::size_t n) noexcept {
    if (input == nullptr) {
        zero(post.left);
        zero(post.right);
        if (pre != nullptr) {
            zero(pre->left);
            zero(pre->right);
        }
        return std::nullopt;
    }
    if (n == 0) {
        return std::nullopt;  // an empty block changes nothing
    }

    const std::int64_t model = truncate_knob(p.model);
    smooth(p, n);
    track_model4_entry(model);

    Block b;
    b.n = n;
    b.model = model;
    ramp_gains(p, b);

    const Channels io{{input->left.data(), input->right.data()},
                      {post.left.data(), post.right.data()},
                      {pre != nullptr ? pre->left.data() : nullptr, pre != nullptr ? pre->right.data() : nullptr}};
    if (model == 4) {
        run_model4_block(io, p, b);
    } else {
        const Chain chain = prepare_chain_block(p, b);
        run_chain_block(chain, io, b);
        if (pre != nullptr) {
            cue_pos_ = b.cue_end[1];
        }
        if (chain == Chain::model0) {
            mode_fade_ = b.mode_fade_end[1];
        }
        colour_.end_block(n);
    }
    return Ran{n, b.fader_to};
}

// Model 4 keeps its own state across blocks only while it stays selected: entering it again
// starts it afresh.
void ChannelStrip::track_model4_entry(std::int64_t model) noexcept {
    if (model == 4) {
        if (!model4_entered_) {
            enter_model4();
            model4_entered_ = true;
        }
    } else {
        model4_entered_ = false;
    }
}

// Trim and fader gains ramp across the block from where the previous block ended; the first
// block starts at its own gains.
void ChannelStrip::ramp_gains(const params::StripParams& p, Block& b) noexcept {
    b.trim_to = trim_gain(b.model, p.trim, p.ret);
    b.fader_to = fader_gain(b.model, p.fader, p.fCurve);
    if (trim_prev_ < 0.0) {
        trim_prev_ = b.trim_to;
        fader_prev_ = b.fader_to;
    }
    b.trim_from = trim_prev_;
    b.fader_from = fader_prev_;
    trim_prev_ = b.trim_to;
    fader_prev_ = b.fader_to;
}

void ChannelStrip::run_model4_block(const Channels& io, const params::StripParams& p, Block& b) noexcept {
    const std::size_t n = b.n;
    b.m4 = model4_.block(smoothed_, p.fOn, p.fType, sample_rate_);
    for (int ch = 0; ch < 2; ++ch) {
        run_model4_channel(ch, io.in[ch], io.post[ch], io.pre[ch], b);
        last_out_[ch] = io.post[ch][n - 1];
        if (has_nan(io.post[ch], n) || model4_.poisoned(ch)) {
            std::fill_n(io.post[ch], n, 0.0f);
            if (io.pre[ch] != nullptr) {
                std::fill_n(io.pre[ch], n, 0.0f);
            }
            model4_.reset(ch);
            last_out_[ch] = 0.0;
            peak_ = 0.0;
            peak_dropped_ = true;
        }
    }
    mode_last_ = 0;
}

// The block's constants for models 0 to 3 and the others: filter mode, compressor, colour,
// EQ design, the filter and its mode crossfade, crunch and model 3's parts.
ChannelStrip::Chain ChannelStrip::prepare_chain_block(const params::StripParams& p, Block& b) noexcept {
    const std::int64_t model = b.model;
    const Chain chain = model == 0   ? Chain::model0
                        : model == 1 ? Chain::model1
                        : model == 2 ? Chain::model2
                        : model == 3 ? Chain::model3
                                     : Chain::other;
    b.filter_mode = truncate_knob(p.filterMode);
    b.comp = Compressor::for_block(p.comp, sample_rate_);
    colour_.apply_knobs(model, p, smoothed_);
    const bool iso_mode = model == 2 && p.eqIso >= 0.5;
    b.eq = eq_.apply_knobs(model, smoothed_, iso_mode, sample_rate_);
    if (iso_mode && !iso_designed_) {
        iso_[0].design(sample_rate_);
        iso_[1].design(sample_rate_);
        iso_designed_ = true;
    }
    b.eq.iso = iso_mode && iso_designed_;
    if (chain == Chain::model0) {
        const double cutoff = 20.0 * std::pow(1000.0, smoothed_[Smooth::filterFreq]);
        const double q = 0.7 + 7.0 * smoothed_[Smooth::filterRes];
        filter_[0][0].design(cutoff, q, sample_rate_);
        filter_[1][0].design(cutoff, q, sample_rate_);
        if (b.filter_mode != mode_cur_) {
            // An interrupted crossfade keeps fading from the older mode until half way.
            if (mode_fade_ >= 0.5) {
                mode_prev_ = mode_cur_;
            }
            mode_cur_ = b.filter_mode;
            mode_fade_ = 0.0;
        }
    } else {
        filter_mode_bookkeeping(b.filter_mode);
    }
    if (chain == Chain::model1) {
        b.crunch = CrunchStage::for_block(b.filter_mode, smoothed_[Smooth::filterFreq], smoothed_[Smooth::filterRes],
                                          smoothed_[Smooth::crunch], sample_rate_, filter_);
        if (b.crunch.crunch) {
            anchor_crunch(crunch_[0], b.crunch.pre);
            anchor_crunch(crunch_[1], b.crunch.pre);
        }
    }
    if (chain == Chain::model3) {
        if (!has_model3_) {
            model3_ = Model3Parts{};
            has_model3_ = true;
        }
        b.m3 = model3_.prepare_block(smoothed_, b.filter_mode, p.mfOn, p.ret, p.lowCut, sample_rate_);
    }
    b.cue_pre = p.cuePre >= 0.5;
    b.cue_start = cue_pos_;
    b.mode_fade_start = mode_fade_;
    return chain;
}

// Both channels through the chain, as one pair when they may run together, else one after the
// other; a channel whose output holds a NaN is silenced and its state cleared.
void ChannelStrip::run_chain_block(Chain chain, const Channels& io, Block& b) noexcept {
    const std::size_t n = b.n;
    // Both channels run as one pair unless something needs them one after the other: the
    // colour section's effects run one channel at a time; a right input that is also a left
    // output must read what the left channel wrote; model 3's pair needs both channels' ramp
    // positions to agree.
    const bool pairs = pairing_ && (chain == Chain::model0 || chain == Chain::other ||
                                    (chain == Chain::model3 && model3_.ramps_agree() && n <= dsp::quantum_frames));
    const bool paired = pairs && colour_.idle() && !overlaps(io.in[1], io.post[0], n) &&
                        (io.pre[0] == nullptr || !overlaps(io.in[1], io.pre[0], n));
    double pair_peaks[2] = {0.0, 0.0};
    double pair_bites[2] = {0.0, 0.0};
    // In model 3 a NaN on the left clears both channels' model-3 state before the right
    // channel runs: the right input and envelope are kept so that it can run again from there.
    float right_in[dsp::quantum_frames];
    const double right_env = comp_env_[1];
    bool rerun_right = false;
    if (paired) {
        if (chain == Chain::model0) {
            Model0Pair<true> stages(*this, b);
            run_pair(io.in, io.post, io.pre, b, stages, pair_peaks);
            stages.store(b);
        } else if (chain == Chain::other) {
            Model0Pair<false> stages(*this, b);
            run_pair(io.in, io.post, io.pre, b, stages, pair_peaks);
            stages.store(b);
        } else {
            std::copy_n(io.in[1], n, right_in);
            Model3Stages stages(model3_, b);
            run_pair(io.in, io.post, io.pre, b, stages, pair_peaks);
            stages.parts.store(model3_);
            pair_bites[0] = stages.bite[0];
            pair_bites[1] = stages.bite[1];
        }
    }
    for (int ch = 0; ch < 2; ++ch) {
        if (paired && !(ch == 1 && rerun_right)) {
            peak_ = merge_peak(peak_, pair_peaks[ch]);
            bite_ = merge_peak(bite_, pair_bites[ch]);
        } else if (paired) {
            comp_env_[1] = right_env;
            run_channel<Chain::model3>(1, right_in, io.post[1], io.pre[1], b);
        } else {
            switch (chain) {
            case Chain::model0: run_channel<Chain::model0>(ch, io.in[ch], io.post[ch], io.pre[ch], b); break;
            case Chain::model1: run_channel<Chain::model1>(ch, io.in[ch], io.post[ch], io.pre[ch], b); break;
            case Chain::model2: run_channel<Chain::model2>(ch, io.in[ch], io.post[ch], io.pre[ch], b); break;
            case Chain::model3: run_channel<Chain::model3>(ch, io.in[ch], io.post[ch], io.pre[ch], b); break;
            case Chain::other: run_channel<Chain::other>(ch, io.in[ch], io.post[ch], io.pre[ch], b); break;
            }
        }
        last_out_[ch] = io.post[ch][n - 1];
        // Every sample is inspected: a NaN anywhere in the block means the state is suspect.
        if (has_nan(io.post[ch], n)) {
            std::fill_n(io.post[ch], n, 0.0f);
            if (io.pre[ch] != nullptr) {
                std::fill_n(io.pre[ch], n, 0.0f);
            }
            clear_channel(ch);
            forget_shared();
            last_out_[ch] = 0.0;
            peak_ = 0.0;
            peak_dropped_ = true;
            rerun_right = paired && chain == Chain::model3;
        }
    }
}

}  // namespace auralith::strip
