#pragma once
// Helpers shared by the engine's tests: command builders, a collecting sink, test records.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

#include "deck/record.h"
#include "deck/test_records.h"
#include "engine/back.h"
#include "engine/engine.h"
#include "command/command.h"
#include "testsupport/signals.h"

namespace auralith::engine::test {

// Keeps every Back it is given (allocates: not for guarded stretches).
struct Collector {
    std::vector<Back> backs;
    void operator()(Back&& back) noexcept { backs.push_back(std::move(back)); }
    [[nodiscard]] BackSink sink() noexcept { return BackSink::of(*this); }

    [[nodiscard]] std::vector<deck::DeckReport> deck_events(std::uint64_t deck) const {
        std::vector<deck::DeckReport> out;
        for (const Back& b : backs) {
            if (const auto* e = std::get_if<DeckEvent>(&b.payload); e != nullptr && e->deck == deck) {
                out.push_back(e->report);
            }
        }
        return out;
    }
    template <class Event>
    [[nodiscard]] std::vector<Event> events_of(std::uint64_t deck) const {
        std::vector<Event> out;
        for (const deck::DeckReport& r : deck_events(deck)) {
            if (const auto* e = std::get_if<Event>(&r.event)) { out.push_back(*e); }
        }
        return out;
    }
    [[nodiscard]] std::size_t count(BackTag tag) const {
        std::size_t n = 0;
        for (const Back& b : backs) { n += b.tag() == tag ? 1 : 0; }
        return n;
    }
};

// A record of `frames` frames at `rate` whose left sample i is `a * sin(i * w)` and right
// sample is the negative of it; filled whole unless `filled` is false.
inline deck::RecordBox tone_record(std::uint64_t id, std::uint64_t frames, double rate, bool filled = true,
                                   float a = 0.5f, double w = 0.05) {
    const testsupport::Stereo tone =
        testsupport::opposed(testsupport::sine(frames, w * rate / (2.0 * std::numbers::pi), rate, a));
    deck::RecordBox record = deck::testing::whole_record_box(tone.left, tone.right, rate, id);
    if (!filled) { record->filled.clear(); }
    return record;
}

inline command::Cmd install_cmd(std::uint64_t deck, deck::RecordBox record) {
    return command::Cmd{command::Cmd::Install{deck, std::move(record)}};
}
inline command::Cmd unload_cmd(std::uint64_t deck) { return command::Cmd{command::Cmd::Unload{deck}}; }

inline command::Cmd patch_cmd(std::uint64_t deck, std::uint64_t tid, std::uint64_t off,
                           std::vector<std::vector<float>> planes) {
    auto box = std::make_unique<command::Planes>();
    for (const std::vector<float>& plane : planes) { box->emplace_back(plane.begin(), plane.end()); }
    return command::Cmd{command::Cmd::Patch{deck, tid, off, std::move(box)}};
}

inline command::Cmd param_cmd(std::string_view node, std::string_view name, command::ParamOp op, double value,
                           double at = 0.0, double tau = 0.0) {
    command::Cmd::Param p;
    p.op = op;
    p.node_len = static_cast<std::uint8_t>(std::min(node.size(), command::cmd_name_bytes));
    std::memcpy(p.node.data(), node.data(), p.node_len);
    p.name_len = static_cast<std::uint8_t>(std::min(name.size(), command::cmd_name_bytes));
    std::memcpy(p.name.data(), name.data(), p.name_len);
    p.value = value;
    p.at = at;
    p.tau = tau;
    return command::Cmd{p};
}

// Plays from pos at rate now (immediate, no lateness to catch up).
inline command::Cmd play_cmd(std::uint64_t deck, double pos, double rate, double at, bool playing = true) {
    deck::DeckOp::Transport t;
    t.pos = pos;
    t.rate = rate;
    t.playing = playing;
    t.time = at;
    t.immediate = true;
    return command::Cmd{command::Cmd::Deck{deck, deck::DeckOp{t}}};
}

inline command::Cmd deck_op_cmd(std::uint64_t deck, deck::DeckOp op) {
    return command::Cmd{command::Cmd::Deck{deck, op}};
}

// A cue writer box that the engine may hold and hand back but never looks into; `drops` counts
// how often the box was released.
inline command::WriterBox fake_writer(int& token, int* drops) {
    static int* counter = nullptr;
    counter = drops;
    return command::WriterBox(reinterpret_cast<cue::Writer*>(&token), command::Dropper<cue::Writer>{[](cue::Writer*) noexcept {
                               if (counter != nullptr) { ++*counter; }
                           }});
}

}  // namespace auralith::engine::test
