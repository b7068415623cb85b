#pragma once
// The strip's colour section as the frame drives it: the colour bank with its three effects,
// built with the strip and switched on by the strip's first model-2 block (until then the
// section is absent: nothing runs at the insertion points and the clearing calls do nothing).

#include <cstddef>
#include <cstdint>

#include "fx/color_bank.h"
#include "params/params.h"
#include "strip/smoothing.h"

namespace auralith::strip {

class ColourSection {
public:
    // Control thread: builds the bank (its effects' rings and reverbs) for the sample rate.
    explicit ColourSection(double sample_rate_hz) : bank_(sample_rate_hz) {}

    // Rendering thread, models 0 to 3 (and the other indices, which run model 0's chain), before
    // the samples of the block.
    void apply_knobs(std::int64_t model, const params::StripParams& knobs, const SmoothedKnobs& smoothed) noexcept {
        if (!present_) {
            if (model != 2) {
                return;
            }
            present_ = true;
        }
        // Only "is it model 2" matters to the bank; other indices run as model 0.
        const int m = model >= 0 && model <= 3 ? static_cast<int>(model) : 0;
        bank_.apply_knobs(m, knobs.colorType, knobs.colorOn, smoothed[Smooth::color], smoothed[Smooth::colorParam]);
    }
    // Sample i of channel ch arriving at an insertion point: after the compressor, after model
    // 2's equaliser or isolator, or after the fader.
    [[nodiscard]] double tick(fx::ColorPoint point, int ch, std::size_t i, double x) noexcept {
        return present_ && bank_.uses(point) ? bank_.tick(point, ch, i, x) : x;
    }
    // Rendering thread, models 0 to 3, after both channels of a block of n frames.
    void end_block(std::size_t frames) noexcept {
        if (present_) {
            bank_.end_block(frames);
        }
    }
    // After a NaN output: fading effects return to the pool and the current one is reset.
    void reset() noexcept {
        if (present_) {
            bank_.reset();
        }
    }

    [[nodiscard]] bool present() const noexcept { return present_; }
    // Nothing runs at any insertion point in this block (from apply_knobs to the block's end):
    // every tick() gives its input back.
    [[nodiscard]] bool idle() const noexcept { return !present_ || bank_.kinds() == 0; }
    [[nodiscard]] const fx::ColorBank& bank() const noexcept { return bank_; }

private:
    fx::ColorBank bank_;
    bool present_ = false;
};

}  // namespace auralith::strip
