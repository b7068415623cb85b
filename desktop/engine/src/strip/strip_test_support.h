#pragma once
// Helpers for the channel strip tests: rendering a whole signal in chosen block sizes,
// impulse responses and their gain at one frequency.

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

[[nodiscard]] std::vector<float> sine(double freq_hz, double amplitude, std::size_t frames);
[[nodiscard]] std::vector<float> noise(std::size_t frames, double amplitude, unsigned seed);
[[nodiscard]] std::vector<float> constant(std::size_t frames, float value);
// Unit impulse at `at` in `frames` zeros.
[[nodiscard]] std::vector<float> impulse(std::size_t frames, std::size_t at = 0);

// Gain in dB at freq_hz of the (finite) impulse response h.
[[nodiscard]] double response_db(std::span<const float> h, double freq_hz);

// Impulse response (left channel) of the strip after `settle_blocks` blocks of silence with the
// same knobs; `length` frames long.
[[nodiscard]] std::vector<float> impulse_response(const params::StripParams& knobs, std::size_t length = 16384,
                                                  std::size_t settle_blocks = 0);

[[nodiscard]] double db(double linear);

// The knob record every test starts from: defaults with the fader fully up.
[[nodiscard]] params::StripParams unity_knobs(double model);

}  // namespace auralith::strip::test
