/*
 * Drives a ChannelStrip the way a host would, for tests. render cuts whole signals into blocks,
 * collects the post and pre outputs, and records each meter report with the index of its block.
 * impulse_response and unity_knobs build on it.
 */
#include "strip/strip_test_support.h"

#include "testsupport/signals.h"

namespace auralith::strip::test {

Rendered render(ChannelStrip& strip, std::span<const float> left, std::span<const float> right,
                const params::StripParams& knobs, std::initializer_list<std::size_t> blocks, bool with_pre) {
    Rendered r;
    // The length comes from left alone. right must be at least as long, since its subspans are
    // taken at the same offsets.
    const std::size_t total = left.size();
    r.left.resize(total);
    r.right.resize(total);
    r.pre_left.resize(total);
    r.pre_right.resize(total);
    std::size_t pos = 0, block = 0;
    auto size_it = blocks.begin();
    while (pos < total) {
        // Sizes cycle and the last block is cut to what is left: 300 frames with {128, 64} run as
        // 128, 64, 108.
        const std::size_t n = std::min(*size_it, total - pos);
        if (++size_it == blocks.end()) {
            size_it = blocks.begin();
        }
        const StereoIn in{left.subspan(pos, n), right.subspan(pos, n)};
        const StereoOut post{std::span<float>(r.left).subspan(pos, n), std::span<float>(r.right).subspan(pos, n)};
        const StereoOut pre{std::span<float>(r.pre_left).subspan(pos, n),
                            std::span<float>(r.pre_right).subspan(pos, n)};
        // Without pre, the pre vectors are never handed to the strip and stay the zeros that
        // resize gave them.
        if (auto m = strip.process(&in, post, with_pre ? &pre : nullptr, knobs)) {
            r.meters.emplace_back(block, *m);
        }
        pos += n;
        ++block;
    }
    return r;
}

std::vector<float> constant(std::size_t frames, float value) { return std::vector<float>(frames, value); }

std::vector<float> impulse_response(const params::StripParams& knobs, std::size_t length, std::size_t settle_blocks) {
    ChannelStrip strip(rate);
    if (settle_blocks > 0) {
        // render_mono cuts this into its default 128-frame blocks, so exactly settle_blocks blocks
        // run on the same strip before the impulse.
        const auto silence = constant(settle_blocks * 128, 0.0f);
        (void)render_mono(strip, silence, knobs);
    }
    const auto in = testsupport::impulse(length);
    return render_mono(strip, in, knobs).left;
}

params::StripParams unity_knobs(double model) {
    params::StripParams p;
    p.model = model;
    p.fader = 1.0;
    return p;
}

}  // namespace auralith::strip::test
