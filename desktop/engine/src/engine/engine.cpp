#include "engine/engine.h"

// Making an engine and giving it its inputs, on the control thread. What runs on the rendering
// thread lies in command.cpp (commands between quanta) and quantum.cpp (the render call).

#include <utility>

namespace auralith::engine {

namespace {

std::array<deck::Deck, deck_count> make_decks(double rate, deck::stretch::VocoderThread vocoder_thread) {
    return {deck::make_deck(rate, vocoder_thread), deck::make_deck(rate, vocoder_thread),
            deck::make_deck(rate, vocoder_thread), deck::make_deck(rate, vocoder_thread)};
}

std::array<dsp::Stereo, deck_count> make_deck_outs() {
    return {dsp::Stereo(quantum_frames), dsp::Stereo(quantum_frames), dsp::Stereo(quantum_frames),
            dsp::Stereo(quantum_frames)};
}

}  // namespace

Engine::Engine(double rate_hz, deck::stretch::VocoderThread vocoder_thread_)
    : mixer(rate_hz),
      decks(make_decks(rate_hz, vocoder_thread_)),
      deck_outs(make_deck_outs()),
      rate(rate_hz),
      vocoder_thread(vocoder_thread_) {
    for (std::vector<deck::FrameRange>& list : filled_lists) { list.reserve(filled_room + 1); }
    filled_scratch.reserve(filled_room + 1);
}

void drain_events(Engine& engine, std::uint64_t deck, const BackSink& sink) noexcept {
    for (const deck::DeckReport& report : engine.events.span()) { sink(deck_event(report, deck)); }
    engine.events.clear();
}

std::unique_ptr<Engine> make_engine(double rate, deck::stretch::VocoderThread vocoder_thread) {
    return std::make_unique<Engine>(rate, vocoder_thread);
}

void attach_voices(Engine& engine, rt::SampleConsumer ring) {
    engine.voices = voice::make_voices_reader(engine.rate, std::move(ring));
}

}  // namespace auralith::engine
