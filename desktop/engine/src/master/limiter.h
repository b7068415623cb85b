#pragma once
// The stereo peak limiter at the end of every output path. It keeps the output at or below 0.98
// with one of two laws, can put a soft clipper with a -3 dB trim in front of itself, and ends
// with a soft knee above 0.98 so that no output sample ever exceeds 1. About fifteen times a
// second it hands back the lowest gain it applied, for the "lim" reports.
//
// Knobs (`params::LimiterParams`, read once per block):
//   on    >= 0.5 limiting active; below, the gain returns to 1 (clipper and knee still act)
//   model >= 0.5 soft clipper and -3 dB trim in front of the limiter
//   law   >= 0.5 simple attack/release law; below, the hold law: the target gain falls at once,
//                holds for 25 ms, then rises with a 50 ms fast envelope, while a slow envelope
//                (100 ms fall on repeated bursts, 2.5 s or 0.25 s rise) lowers the gain on
//                dense material
//
// Built on the control thread; process() and reset() run on the rendering thread only. Nothing
// allocates.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "params/params.h"

namespace auralith::master {

class MasterLimiter {
public:
    explicit MasterLimiter(double sample_rate_hz) noexcept;

    // Audio thread. Processes `frames` stereo frames. A null in_l or in_r means no input: both
    // outputs are zeroed, nothing else changes and nothing is reported. in == out is allowed.
    // Returns the lowest gain (or clip ratio) of the report period that ended in this block, or
    // none when no period ended.
    std::optional<double> process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                                  std::size_t frames, const params::LimiterParams& knobs) noexcept;

    // Forgets what the signal left: the gain returns to 1, the envelopes and the hold and burst
    // counters start over, and the report period's lowest gain to 1. The report period's clock
    // runs on, so that the reports keep their pace.
    void reset() noexcept;

    [[nodiscard]] double applied_gain() const noexcept { return applied_gain_; }
    [[nodiscard]] double sample_rate() const noexcept { return sample_rate_; }

private:
    double sample_rate_;
    double applied_gain_ = 1.0;   // gain applied to the current sample
    double period_min_ = 1.0;     // lowest gain or clip ratio since the last report
    std::uint64_t period_count_ = 0;
    double hold_gain_ = 1.0;      // held target gain (hold law)
    std::int64_t hold_left_ = 0;  // samples the held target still holds
    double fast_ = 1.0;           // fast envelope (hold law)
    double slow_ = 1.0;           // slow envelope (hold law)
    std::int64_t since_deep_ = 0;           // samples since the last deep over, capped at W
    std::int64_t since_over_ = 1000000000;  // samples since the last over, capped at H
    std::int64_t since_burst_ = 1000000000; // samples since the last burst began, capped at W
    bool repeat_ = false;  // the last burst began within W samples of the one before
};

}  // namespace auralith::master
