#pragma once
// What a deck command asks of one deck: the deck words the host sends, resolved by the control
// loop and carried to the rendering thread inside a command record.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

namespace auralith::deck {

// The deck part of a deck command, one case per deck word in the order of the words. Fields
// as in the command line, except that transport and loop carry one resolved time.
struct DeckOp {
    struct Transport {
        double pos = 0.0;
        double rate = 0.0;
        bool playing = false;
        double time = 0.0;  // engine seconds, 0 when none
        bool immediate = false;
        bool seamless = false;
        bool ramp = false;
        bool releaseJog = false;
    };
    struct Loop {
        bool active = false;
        double startSec = 0.0;
        double endSec = 0.0;
        std::optional<double> time;
    };
    struct Gain {
        double value = 0.0;
    };
    struct Slip {
        bool value = false;
    };
    struct Jog {
        bool active = false;
        std::optional<bool> scratch;
        std::optional<double> hand;
        bool deadStop = false;
    };
    struct JogFeel {
        std::optional<double> mass;
        std::optional<double> touch;
        std::optional<double> brake;
    };
    struct Mt {
        bool on = false;
        std::optional<bool> studio;
    };
    struct Key {
        std::int32_t semis = 0;
    };
    struct Trim {
        double value = 0.0;
    };
    struct JogMode {
        bool cdj = false;
    };

    std::variant<Transport, Loop, Gain, Slip, Jog, JogFeel, Mt, Key, Trim, JogMode> op;
};

static_assert(std::is_trivially_copyable_v<DeckOp>);

}  // namespace auralith::deck
