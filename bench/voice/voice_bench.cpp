// Cost of the voice processor per 10 ms frame pair (one stereo reference frame and one
// microphone frame through the speech processor), with the rings and the resampling of a turn,
// for the noise suppressor off and at each level. The microphone hears a room's echo of the
// far end and a voice of its own, so the canceller is working.
//
//   build/release/bench/voice_bench

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "testsupport/signals.h"
#include "voice/processor.h"
#include "voice/speech.h"

using namespace auralith;

namespace {

constexpr std::uint32_t rate = 48000;
constexpr std::size_t frame = voice::speech_frame;

void frame_pair(benchmark::State& state) {
    const auto level = static_cast<std::uint8_t>(state.range(0));
    const std::size_t frames = 100;  // one second, replayed
    const auto far = testsupport::speechlike_noise(frames * frame, rate, 7, 0.5);
    const auto near = testsupport::speechlike_noise(frames * frame, rate, 11, 0.1);
    std::vector<float> pairs(2 * far.size());
    std::vector<float> mic(far.size());
    for (std::size_t i = 0; i < far.size(); ++i) {
        pairs[2 * i] = pairs[2 * i + 1] = far[i];
        mic[i] = near[i] + (i >= 1920 ? 0.5f * far[i - 1920] : 0.0f);
    }
    auto stats = std::make_shared<voice::VoiceStats>();
    auto tap = std::make_shared<voice::TapSlot>();
    auto tap_ring = rt::make_sample_ring(rate * 4);
    tap->ring = std::move(tap_ring.consumer);
    auto capture = rt::make_sample_ring(rate * 2);
    auto out = rt::make_sample_ring(96000);
    auto made = voice::Speech::create(level);
    if (!made.speech) {
        state.SkipWithError(made.error.c_str());
        return;
    }
    voice::VoiceTurns turns(std::move(made.speech), rate, std::move(capture.consumer), rate, tap, std::move(out.producer),
                            stats);
    std::vector<float> drain(frame);
    std::size_t k = 0;
    for (auto _ : state) {
        tap_ring.producer.push(pairs.data() + 2 * k * frame, 2 * frame);
        capture.producer.push(mic.data() + k * frame, frame);
        turns.turn(0);  // no heard instant published: nothing is held back
        out.consumer.pop(drain.data(), frame);
        k = (k + 1) % frames;
    }
    state.SetLabel(level == 4 ? "suppressor off" : "suppressor level " + std::to_string(level));
}

}  // namespace

BENCHMARK(frame_pair)->Arg(4)->Arg(0)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
