#pragma once
// The strip's colour section as seen by the frame: the per-block preparation, the three
// insertion points and the clearing calls. Until the colour effects are built this passes the
// signal through and keeps no state; the frame calls exactly these places.

#include <cstddef>
#include <cstdint>

#include "strip/smoothing.h"

namespace auralith::strip {

class ColourSection {
public:
    // Rendering thread, models 0 to 3, before the samples of the block.
    void begin_block(std::int64_t /*model*/, const params::StripParams& /*knobs*/,
                     const SmoothedKnobs& /*smoothed*/) noexcept {}
    // Insertion point 1 (after the compressor), 2 (model 2, after its equaliser or isolator)
    // or 3 (after the fader); sample i of channel ch.
    [[nodiscard]] double apply(int /*point*/, int /*ch*/, std::size_t /*i*/, double x) noexcept { return x; }
    // Rendering thread, models 0 to 3, after both channels of a block of n frames.
    void end_block(std::size_t /*frames*/) noexcept {}
    // After a NaN output: every effect forgets its history.
    void reset() noexcept {}
    // Entering model 4: fading effects return to the pool, the current one is reset.
    void clear_for_model4() noexcept {}
};

}  // namespace auralith::strip
