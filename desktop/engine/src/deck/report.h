#pragma once
// A deck event raised by the engine while a deck renders or a deck command runs, said to the
// host inside a "deck" line. Fixed size and trivially copyable: it leaves the rendering thread
// through the report ring.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace auralith::deck {

struct DeckReport {
    struct Pos {
        double pos = 0.0;
        double rawPos = 0.0;
        double ctxTime = 0.0;
        bool playing = false;
        double trim = 0.0;
        bool jog = false;
    };
    struct Anchored {
        double pos = 0.0;
        double ctxTime = 0.0;
    };
    struct Ended {
        double pos = 0.0;
        double ctxTime = 0.0;
    };
    struct Lost {
        double ms = 0.0;
        std::uint64_t seq = 0;
        double ctxTime = 0.0;
    };
    struct Launch {
        double shortfall = 0.0;
    };
    struct Bend {
        double k = 0.0;
    };
    struct Studio {
        bool on = false;
        double rate = 0.0;
    };
    struct StudioStep {
        double ms = 0.0;
        bool jog = false;
        bool settling = false;
        double omega = 0.0;
        double rate = 0.0;
    };
    struct Starved {
        double pos = 0.0;
        double ms = 0.0;
    };

    // In this order; the "r" word of each is words[index].
    using Event = std::variant<Pos, Anchored, Ended, Lost, Launch, Bend, Studio, StudioStep, Starved>;
    static constexpr std::array<std::string_view, 9> words = {
        "pos", "anchored", "ended", "lost", "launch", "bend", "studio", "studiostep", "starved"};

    Event event;

    [[nodiscard]] std::string_view word() const noexcept { return words[event.index()]; }
};

static_assert(std::is_trivially_copyable_v<DeckReport>);

}  // namespace auralith::deck
