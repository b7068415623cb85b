#pragma once
// Gain laws of the channel strip's trim and fader knobs, and the integer choices read from
// float knobs. Each mixer model has its own trim and fader law.

#include <cstdint>

namespace auralith::strip {

// Truncated toward zero; NaN gives 0; values beyond the 64-bit range saturate.
[[nodiscard]] std::int64_t truncate_knob(double v) noexcept;
// Rounded half up; NaN gives 0; saturating like truncate_knob.
[[nodiscard]] std::int64_t round_knob(double v) noexcept;

// Trim gain (linear) of knob t in the given model. Model 3's law depends on the return knob.
// A knob at or below 0.001 (or NaN) gives 0.
[[nodiscard]] double trim_gain(std::int64_t model, double trim, double ret) noexcept;

// Fader gain (linear) of knob f in the given model, with the fader curve knob where the model
// has one. A NaN knob gives 0.
[[nodiscard]] double fader_gain(std::int64_t model, double fader, double curve) noexcept;

}  // namespace auralith::strip
