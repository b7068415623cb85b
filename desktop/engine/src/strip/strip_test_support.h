#pragma once
// Helpers for the channel strip tests: rendering a whole signal in chosen block sizes and the
// strip's impulse responses. Signals and measures come from the shared test kit.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "strip/strip.h"

namespace auralith::strip::test {

constexpr double rate = 48000.0;

struct Rendered {
    std::vector<float> left, right, pre_left, pre_right;
    // (index of the block that reported, values)
    std::vector<std::pair<std::size_t, StripMeter>> meters;
};

// Runs the signal through the strip in blocks whose sizes cycle through `blocks`.
Rendered render(ChannelStrip& strip, std::span<const float> left, std::span<const float> right,
                const params::StripParams& knobs, std::initializer_list<std::size_t> blocks = {128},
                bool with_pre = true);

// Same input on both channels.
inline Rendered render_mono(ChannelStrip& strip, std::span<const float> in, const params::StripParams& knobs,
                            std::initializer_list<std::size_t> blocks = {128}) {
    return render(strip, in, in, knobs, blocks);
}

[[nodiscard]] std::vector<float> constant(std::size_t frames, float value);

// Impulse response (left channel) of the strip after `settle_blocks` blocks of silence with the
// same knobs; `length` frames long.
[[nodiscard]] std::vector<float> impulse_response(const params::StripParams& knobs, std::size_t length = 16384,
                                                  std::size_t settle_blocks = 0);

// The knob record every test starts from: defaults with the fader fully up.
[[nodiscard]] params::StripParams unity_knobs(double model);

}  // namespace auralith::strip::test
