// A record made by "alloc" and filled by patches, played through the engine: the deck goes
// silent where the audio has not arrived yet and says for how long once it has.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/engine.h"
#include "engine/test_support.h"

namespace auralith::deck {
namespace {

using namespace auralith::engine::test;

constexpr double rate = 48000.0;

TEST(EngineStarvation, a_half_patched_alloc_starves_to_silence_and_recovers_with_one_event) {
    auto engine = engine::make_engine(rate);
    engine->mixer_bypass = true;
    Collector out;
    std::uint64_t frame = 0;
    std::vector<float> left;
    auto now = [&] { return double(frame) / rate; };
    auto step = [&](double seconds) {
        std::vector<float> buf(256, std::numeric_limits<float>::quiet_NaN());
        for (double t = 0; t < seconds; t += 128.0 / rate) {
            engine::quantum(*engine, buf, 2, frame, out.sink(), 1000.0 + now() * 1000.0);
            for (std::size_t i = 0; i < 128; ++i) { left.push_back(buf[2 * i]); }
            frame += 128;
        }
    };

    // An alloc of 2 s whose first second is patched. Its unfilled memory holds stale audio
    // (the tone itself): only the filled ranges may decide what sounds.
    const std::uint64_t frames = 96000;
    const auto full = tone_record(9, frames, rate);
    engine::command(*engine, install_cmd(0, tone_record(9, frames, rate, false)), out.sink(), now());
    auto half = [&](std::uint64_t from, std::uint64_t to) {
        std::vector<std::vector<float>> planes(2);
        for (int c = 0; c < 2; ++c) {
            planes[c].assign(full->planes[c].begin() + std::ptrdiff_t(from), full->planes[c].begin() + std::ptrdiff_t(to));
        }
        return patch_cmd(0, 9, from, std::move(planes));
    };
    engine::command(*engine, half(0, 48000), out.sink(), now());
    engine::command(*engine, play_cmd(0, 0.8, 1.0, now()), out.sink(), now());
    step(0.5);

    // 0.2 s of audio, then the block that reads past the patched second ramps down over 2 ms
    // and everything after it is silent.
    const std::size_t starved_block = (9600 - 2) / 128 * 128;
    EXPECT_EQ(left[100], full->planes[0][38400 + 100]);
    EXPECT_NE(left[starved_block - 1], 0.0f);
    for (std::size_t i = starved_block + 96; i < left.size(); ++i) { ASSERT_EQ(left[i], 0.0f) << i; }
    EXPECT_TRUE(out.events_of<deck::DeckReport::Starved>(0).empty());

    // The rest arrives: the deck comes back where it would be by now, and says once how long
    // it was silent.
    const double patched_at = now();
    engine::command(*engine, half(48000, frames), out.sink(), now());
    step(0.1);
    const auto starved = out.events_of<deck::DeckReport::Starved>(0);
    ASSERT_EQ(starved.size(), 1u);
    EXPECT_NEAR(starved[0].ms, (patched_at - double(starved_block) / rate) * 1000.0, 1e-6);
    EXPECT_NEAR(starved[0].pos, 1.0, 128.0 / rate);
    const std::size_t back = std::size_t(patched_at * rate) + 96;
    EXPECT_EQ(left[back], full->planes[0][std::size_t(0.8 * rate) + back]);
}

}  // namespace
}  // namespace auralith::deck
