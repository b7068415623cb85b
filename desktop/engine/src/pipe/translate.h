#pragma once
// From command lines to the rendering thread's commands: the mixer and deck words become
// command::Cmd records, their times resolved against the engine clock. Any thread; the
// functions keep no state.

#include <optional>

#include "command/command.h"
#include "pipe/in.h"
#include "rt/clock.h"

namespace auralith::pipe {

// The command of a "param", "grid", "route" or "mute" line; none for every other word and for a
// param whose op word is not one of "value", "set", "ramp", "target", "cancel" (exact case).
// Times: "at" when given, else the engine time of "at_ns" when the clock gives one, else now.
[[nodiscard]] std::optional<command::Cmd> mixer_cmd(const In& in, const rt::HostClock& clock, double now);

// The deck command of a deck word (transport, loop, gain, slip, jog, jogfeel, mt, key, trim,
// jogmode); none for every other word. Transport's time: "at" when given, else the engine time
// of "at_ns" (when not 0), else 0. Loop's time: "at", else the engine time of "at_ns", else
// none. The deck number is copied as it is: refusing decks past 3 is the caller's.
[[nodiscard]] std::optional<command::Cmd> deck_cmd(const In& in, const rt::HostClock& clock);

}  // namespace auralith::pipe
