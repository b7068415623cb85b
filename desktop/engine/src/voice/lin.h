#pragma once
// Lin: the streaming linear resampler of the voice processor, one per stream (render left,
// render right, capture). It turns a stream at the input rate into 48000 Hz by reading the
// input at positions step apart (step = input rate / 48000).
//
// The stream is resampled as one: the last sample of each block is kept for the next, so a
// position between two blocks interpolates between them, and the output never depends on how
// the input was split into blocks. The cost is one input sample of delay; a step of 1 copies.
//
// Processor thread only; run() appends to a vector, which grows only past its reserved room.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace auralith::voice {

class Lin {
public:
    explicit Lin(double step) noexcept : step_(step) {}

    [[nodiscard]] double step() const noexcept { return step_; }
    // Read position relative to the next block's first sample; -1 <= pos, where -1 is the
    // carried sample of the block before.
    [[nodiscard]] double pos() const noexcept { return static_cast<double>(emitted_) * step_ - static_cast<double>(consumed_); }

    // Appends the resampled block of n input samples to out.
    void run(const float* in, std::size_t n, std::vector<float>& out) {
        if (n == 0) { return; }
        if (std::fabs(step_ - 1.0) < 1e-9) {
            out.insert(out.end(), in, in + n);
            return;
        }
        // Output k reads the stream at k * step, worked out afresh each time rather than summed,
        // so that the rounding, too, is the same however the stream was cut. Positions before
        // n - 1 have both neighbours here; the rest wait for the next block.
        const double end = static_cast<double>(n - 1);
        for (;;) {
            const double pos = static_cast<double>(emitted_) * step_ - static_cast<double>(consumed_);
            if (!(pos < end)) { break; }
            const double floor_pos = std::floor(pos);
            const auto i = static_cast<std::ptrdiff_t>(floor_pos);
            const float a = i < 0 ? carried_ : in[i];
            const float b = in[i + 1];
            const auto frac = static_cast<float>(pos - floor_pos);
            out.push_back((b - a) * frac + a);
            ++emitted_;
        }
        consumed_ += n;
        carried_ = in[n - 1];
    }

private:
    double step_;
    std::uint64_t emitted_ = 0;   // output samples so far
    std::uint64_t consumed_ = 0;  // input samples before the next block
    float carried_ = 0.0f;
};

}  // namespace auralith::voice
