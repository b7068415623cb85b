#include "graph/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testsupport/alloc_guard.h"

namespace auralith::graph {
namespace {

constexpr double rate = 48000.0;
constexpr std::size_t n = 128;

std::array<dsp::Stereo, 4> silent_decks() {
    return {dsp::Stereo(n), dsp::Stereo(n), dsp::Stereo(n), dsp::Stereo(n)};
}

TEST(Mixer, render_writes_every_sample_of_the_device_buffer) {
    Mixer mixer(rate);
    const auto decks = silent_decks();
    for (std::uint64_t channels : {1u, 2u, 3u, 4u, 6u}) {
        std::vector<float> out(n * channels + channels - 1, 7.0f);  // a ragged tail too
        mixer.render(decks, out, channels, 0.0);
        for (float x : out) ASSERT_EQ(x, 0.0f) << channels << " channels";
    }
}

}  // namespace
}  // namespace auralith::graph
