#pragma once
// ColorBank: the colour section of a channel strip. It holds three ColorFx and moves them between
// the current effect, the list of effects still fading or ringing out after a type switch, and a
// pool of spares, so that switching types never creates an effect on the rendering thread.
//
// Switching types is click-free: the old effect fades to dry over 20 ms in series with the new
// one fading in, except reverb (0) and echo (1) tails, which keep sounding fully wet until their
// own level has died away.
//
// How the strip drives it, per block of n frames in models 0 to 3 (model 4 skips the section):
//   bank.apply_knobs(model, knobs.colorType, knobs.colorOn, smoothed color, smoothed colorParam);
//   per channel c, per sample i, at each insertion point p of the strip's chain:
//       if (bank.uses(p)) x = bank.tick(p, c, i, x);
//   bank.end_block(n);
// and bank.reset() when the strip clears its state (a NaN output, entering model 4).
//
// Threads: the constructor allocates (three effects with their echo rings and reverbs) and runs
// where the strip is built. Everything else runs on the rendering thread and never allocates.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fx/color_fx.h"

namespace auralith::fx {

// Insertion points in the strip's chain, as bits of ColorBank::kinds().
enum class ColorPoint : std::uint32_t {
    after_compressor = 1,  // point 1: right after the compressor (type 4)
    after_eq = 2,          // point 2: after model 2's equaliser or isolator, before the cue tap
    after_fader = 4,       // point 3: right after the fader (type 1)
};

class ColorBank {
public:
    static constexpr std::size_t effect_count = 3;
    static constexpr std::size_t max_fading = 2;

    explicit ColorBank(double sample_rate_hz);

    ColorBank(ColorBank&&) noexcept = default;
    ColorBank& operator=(ColorBank&&) noexcept = default;
    ColorBank(const ColorBank&) = delete;
    ColorBank& operator=(const ColorBank&) = delete;

    // Before the block's samples. `model` is the strip's model index; `color_type` and
    // `color_on` are the knobs as they arrive; `color` and `color_param` are the strip's
    // smoothed knobs.
    void apply_knobs(int model, double color_type, double color_on, double color,
                     double color_param) noexcept;

    // Whether anything runs at `point` this block.
    [[nodiscard]] bool uses(ColorPoint point) const noexcept {
        return (kinds_ & static_cast<std::uint32_t>(point)) != 0;
    }

    // Per sample: sample i (0-based within the block) of `channel` (0 left, 1 right) arriving at
    // `point`.
    double tick(ColorPoint point, int channel, std::size_t i, double x) noexcept;

    // Per block: tick over a whole channel block, in place (samples[i] is sample i).
    void process(ColorPoint point, int channel, double* samples, std::size_t frames) noexcept;

    // After both channels of the block: the fades advance by the block's frames.
    void end_block(std::size_t frames) noexcept;

    // Clears the sound: fading effects go back to the pool, the current one is reset.
    void reset() noexcept;

    // The insertion point of an effect type.
    [[nodiscard]] static ColorPoint point_of(std::int64_t type) noexcept;
    // The type the section wants this block: colorType rounded half up (NaN as 0) in model 2
    // with colorOn at 0.5 or above, else -1.
    [[nodiscard]] static std::int64_t wanted_type(int model, double color_type, double color_on) noexcept;

    // Inspection.
    [[nodiscard]] const ColorFx& current() const noexcept { return effects_[current_]; }
    [[nodiscard]] std::size_t fading_count() const noexcept { return fading_count_; }
    [[nodiscard]] std::size_t pool_count() const noexcept { return pool_count_; }
    [[nodiscard]] const ColorFx& fading(std::size_t k) const noexcept { return effects_[fading_[k].fx]; }
    [[nodiscard]] const ColorFx& pooled(std::size_t k) const noexcept { return effects_[pool_[k]]; }
    [[nodiscard]] std::int64_t fading_countdown(std::size_t k) const noexcept { return fading_[k].countdown; }
    [[nodiscard]] std::int64_t fade_len() const noexcept { return fade_len_; }
    [[nodiscard]] std::int64_t fade_in() const noexcept { return fade_in_; }
    [[nodiscard]] std::uint32_t kinds() const noexcept { return kinds_; }
    [[nodiscard]] bool active() const noexcept { return active_; }

private:
    struct Fading {
        std::uint8_t fx = 0;
        std::int64_t countdown = 0;  // samples left, or -1 for a tail that rings out by itself
    };

    void retire_fading(std::size_t k) noexcept;
    std::uint8_t take_from_pool() noexcept;

    std::array<ColorFx, effect_count> effects_;
    std::uint8_t current_ = 0;
    std::array<std::uint8_t, effect_count> pool_{};
    std::size_t pool_count_ = 0;
    std::array<Fading, effect_count> fading_{};
    std::size_t fading_count_ = 0;
    std::int64_t fade_len_ = 1;
    std::int64_t fade_in_ = 1;
    std::uint32_t kinds_ = 0;
    bool active_ = false;
};

}  // namespace auralith::fx
