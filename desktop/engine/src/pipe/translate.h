#pragma once
// From command lines to the rendering thread's commands: the mixer and deck words become
// command::Cmd records, their times resolved against the engine clock. Any thread; the
// functions keep no state.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "command/command.h"
#include "pipe/in.h"
#include "rt/clock.h"

namespace auralith::pipe {

template <class W, class... Words>
inline constexpr bool is_one_of = (std::is_same_v<W, Words> || ...);

// The words that the rendering thread applies as a deck command, and as a mixer command.
template <class W>
inline constexpr bool is_deck_word = is_one_of<W, In::Transport, In::Loop, In::Gain, In::Slip, In::Jog, In::JogFeel,
                                               In::Mt, In::Key, In::Trim, In::JogMode>;
template <class W>
inline constexpr bool is_mixer_word = is_one_of<W, In::Param, In::Grid, In::Route, In::Mute>;

// The command of a "param", "grid", "route" or "mute" line; none for every other word and for a
// param whose op word is not one of "value", "set", "ramp", "target", "cancel" (exact case).
// Times: "at" when given, else the engine time of "at_ns" when the clock gives one, else now.
[[nodiscard]] std::optional<command::Cmd> mixer_cmd(const In& in, const rt::HostClock& clock, double now);

// The deck command of a deck word (transport, loop, gain, slip, jog, jogfeel, mt, key, trim,
// jogmode); none for every other word. Transport's time: "at" when given, else the engine time
// of "at_ns" (when not 0), else 0. Loop's time: "at", else the engine time of "at_ns", else
// none. The deck number is copied as it is: refusing decks past 3 is the caller's.
[[nodiscard]] std::optional<command::Cmd> deck_cmd(const In& in, const rt::HostClock& clock);

// Hands one command line to whoever applies it, sorted the same way for every mode (the control
// loop of live and pipe mode, the offline renderer):
//   - a deck word goes to target.deck(cmd, word) as its deck command (see deck_cmd; the deck
//     number is unchecked) with its word;
//   - a mixer word goes to target.mixer(cmd) as its command, none for a param whose op is
//     unknown (see mixer_cmd);
//   - every other word goes to target(line) with its own case.
// The target needs a handler for each of those cases, all returning one type, which dispatch
// returns: a word added to In without its handler fails to build.
// Line is In or const In: the cases reach the target as they stand in the line.
template <class Line, class Target>
decltype(auto) dispatch(Line& in, const rt::HostClock& clock, double now, Target&& target) {
    static_assert(std::is_same_v<std::remove_const_t<Line>, In>);
    return std::visit(
        [&](auto& line) -> decltype(auto) {
            using W = std::decay_t<decltype(line)>;
            if constexpr (is_deck_word<W>) {
                return target.deck(std::move(*deck_cmd(in, clock)), in.word());
            } else if constexpr (is_mixer_word<W>) {
                return target.mixer(mixer_cmd(in, clock, now));
            } else {
                return target(line);
            }
        },
        in.command);
}

}  // namespace auralith::pipe
