#pragma once
// A stereo unit driven block by block from a test: blocks of given sizes taken in turn (uneven
// sizes catch state that leaks between calls or a skip that assumes one block size), and knob
// records that change at given frames. The unit is reached through a callable, so any unit's
// per-block call fits, with or without the block's time.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "testsupport/signals.h"

namespace testsupport {

// Sizes that no power of two divides evenly, after a whole block.
inline constexpr std::size_t uneven_blocks[] = {128, 7, 64, 13, 128, 128};

// A knob record in force from `frame` on: from the first block that starts at or after it.
template <class Knobs>
struct KnobChange {
    std::size_t frame = 0;
    Knobs knobs{};
};

// Whether a block also ends where a knob change falls, so the change lands on its frame exactly
// (as in the mixer, which splits its block there), or the change waits for the next block.
enum class SplitAtChanges : bool { no, yes };

// Renders `in` through `process` in blocks of `block_sizes`, taken in turn and cut short at the
// end of the input, and returns the output. `process` is called as
//   process(in_left, in_right, out_left, out_right, frames, knobs, first_frame)
// with pointers to the block's first frame, the knobs in force (a default Knobs before the
// first change) and the block's first frame counted from the start of `in`.
template <class Knobs, class Process>
Stereo render_blocks(const Stereo& in, const std::vector<KnobChange<Knobs>>& changes,
                     std::span<const std::size_t> block_sizes, SplitAtChanges split, Process&& process) {
    Stereo out(in.frames());
    Knobs knobs{};
    std::size_t next = 0;
    std::size_t which = 0;
    for (std::size_t s = 0; s < in.frames();) {
        while (next < changes.size() && changes[next].frame <= s) { knobs = changes[next++].knobs; }
        std::size_t n = std::min(block_sizes[which++ % block_sizes.size()], in.frames() - s);
        if (split == SplitAtChanges::yes && next < changes.size()) { n = std::min(n, changes[next].frame - s); }
        process(&in.left[s], &in.right[s], &out.left[s], &out.right[s], n, static_cast<const Knobs&>(knobs), s);
        s += n;
    }
    return out;
}

}  // namespace testsupport
