#include "fx/color_bank.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "dsp/dsp.h"

namespace auralith::fx {

namespace {

std::uint32_t bit(ColorPoint p) noexcept { return static_cast<std::uint32_t>(p); }

}  // namespace

ColorBank::ColorBank(double sample_rate_hz)
    : effects_{ColorFx(sample_rate_hz), ColorFx(sample_rate_hz), ColorFx(sample_rate_hz)} {
    current_ = 0;
    pool_ = {1, 2, 0};
    pool_count_ = 2;
    fading_count_ = 0;
    fade_len_ = std::max<std::int64_t>(dsp::round_half_up_i64(0.02 * sample_rate_hz), 1);
    fade_in_ = fade_len_;
    kinds_ = 0;
    active_ = false;
}

ColorPoint ColorBank::point_of(std::int64_t type) noexcept {
    if (type == 4) { return ColorPoint::after_compressor; }
    if (type == 1) { return ColorPoint::after_fader; }
    return ColorPoint::after_eq;
}

std::int64_t ColorBank::wanted_type(int model, double color_type, double color_on) noexcept {
    // Rounded half up; NaN counts as 0. Any index past the six types passes the signal through,
    // so saturating absurd values changes nothing audible.
    const double index = std::isnan(color_type) ? 0.0 : dsp::clamp(dsp::round_half_up(color_type), -1.0, 1e9);
    if (model == 2 && color_on >= 0.5 && index >= 0.0) { return static_cast<std::int64_t>(index); }
    return -1;
}

std::uint8_t ColorBank::take_from_pool() noexcept {
    // Three effects always suffice: the current one, at most two fading, the rest pooled.
    assert(pool_count_ > 0);
    if (pool_count_ == 0) { return current_; }
    --pool_count_;
    return pool_[pool_count_];
}

// Removes fading entry k (later entries move up), marks its effect unused, clears it and pools
// it.
void ColorBank::retire_fading(std::size_t k) noexcept {
    const std::uint8_t fx = fading_[k].fx;
    for (std::size_t j = k + 1; j < fading_count_; ++j) { fading_[j - 1] = fading_[j]; }
    --fading_count_;
    ColorFx& effect = effects_[fx];
    effect.set_none();
    effect.reset();
    pool_[pool_count_++] = fx;
}

void ColorBank::apply_knobs(int model, double color_type, double color_on, double color,
                            double color_param) noexcept {
    const std::int64_t wanted = wanted_type(model, color_type, color_on);
    const bool open = wanted >= 0 && std::fabs(color - 0.5) > 0.002;

    if (wanted == effects_[current_].type()) {
        ColorFx& cur = effects_[current_];
        const bool was_active = active_;
        const bool sounding = cur.apply_knobs(wanted, open, color, color_param);
        active_ = cur.type() >= 0 && (open || sounding);
        // An idle effect opened by the colour knob fades in like a newly selected one; cutting
        // in at once would step (the resonant type jumps to most of its wet mix).
        if (active_ && !was_active) { fade_in_ = 0; }
    } else {
        ColorFx& old = effects_[current_];
        if (old.type() >= 0 && (old.is_open() || old.tail() > 0.0)) {
            if (fading_count_ == max_fading) { retire_fading(0); }
            const std::uint8_t next = take_from_pool();
            if (next != current_) {
                const std::int64_t countdown = old.type() >= 2 ? fade_len_ : -1;
                fading_[fading_count_++] = Fading{current_, countdown};
                current_ = next;
            }
        }
        ColorFx& cur = effects_[current_];
        if (open) {
            fade_in_ = 0;
            cur.apply_knobs(wanted, true, color, color_param);
            active_ = cur.type() >= 0;
        } else {
            fade_in_ = fade_len_;
            const bool sounding = cur.apply_knobs(wanted, false, color, color_param);
            active_ = sounding && cur.type() >= 0;
        }
    }
    kinds_ = active_ ? bit(point_of(effects_[current_].type())) : 0;

    std::size_t k = 0;
    while (k < fading_count_) {
        ColorFx& fx = effects_[fading_[k].fx];
        if (fading_[k].countdown < 0) {
            if (!fx.apply_knobs(fx.type(), false, color, color_param)) {
                retire_fading(k);
                continue;
            }
        } else if (open) {
            fx.apply_knobs(fx.type(), true, color, color_param);
        } else {
            // The section has just closed (switched off, or left model 2). Closing would set
            // the amount to 0 and make the effect dry at once, a click that the fade is there
            // to avoid; it keeps its last open settings while it fades.
            fx.apply_knobs(fx.type(), fx.is_open(), fx.color(), fx.param());
        }
        kinds_ |= bit(point_of(fx.type()));
        ++k;
    }
}

double ColorBank::tick(ColorPoint point, int channel, std::size_t i, double x) noexcept {
    const std::uint32_t p = bit(point);
    if ((kinds_ & p) == 0) { return x; }
    const double len = static_cast<double>(fade_len_);
    const double step = static_cast<double>(i) + 1.0;
    for (std::size_t k = 0; k < fading_count_; ++k) {
        ColorFx& fx = effects_[fading_[k].fx];
        if (bit(point_of(fx.type())) != p) { continue; }
        const double y = fx.tick(channel, x);
        if (fading_[k].countdown < 0) {
            x = y;
        } else {
            const double w = std::max((static_cast<double>(fading_[k].countdown) - step) / len, 0.0);
            x = x + (y - x) * w;
        }
    }
    ColorFx& cur = effects_[current_];
    if (active_ && bit(point_of(cur.type())) == p) {
        const double y = cur.tick(channel, x);
        const double q = static_cast<double>(fade_in_) + step;
        x = q < len ? x + (y - x) * q / len : y;
    }
    return x;
}

void ColorBank::process(ColorPoint point, int channel, double* samples, std::size_t frames) noexcept {
    if (!uses(point)) { return; }
    for (std::size_t i = 0; i < frames; ++i) { samples[i] = tick(point, channel, i, samples[i]); }
}

void ColorBank::end_block(std::size_t frames) noexcept {
    const auto n = static_cast<std::int64_t>(std::min<std::size_t>(frames, 1u << 30));
    fade_in_ = std::min(fade_in_ + n, fade_len_);
    std::size_t k = 0;
    while (k < fading_count_) {
        if (fading_[k].countdown >= 0) {
            fading_[k].countdown -= n;
            if (fading_[k].countdown <= 0) {
                retire_fading(k);
                continue;
            }
        }
        ++k;
    }
}

void ColorBank::reset() noexcept {
    while (fading_count_ > 0) { retire_fading(fading_count_ - 1); }
    effects_[current_].reset();
    fade_in_ = fade_len_;
    kinds_ = 0;
    active_ = false;
}

}  // namespace auralith::fx
