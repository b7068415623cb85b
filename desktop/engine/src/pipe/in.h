#pragma once
// Command lines: what the host asks of the engine, one JSON object per line whose member "t"
// names one of the command words. The reader types the members and nothing more; ranges that
// depend on the engine (decks, record lengths, devices) are checked by whoever applies the
// command.
//
// Member names keep their wire spelling (startSec, jogMode, ...) so that each field reads as the
// protocol names it; "route" fills the mix graph's own routing record, spelt as the mixer spells
// it (deckChannel is deck_channel).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "graph/route.h"
#include "common/json_text/json_reader.h"

namespace auralith::pipe {

struct InResult;

struct In {
    struct Load {
        std::uint64_t deck = 0;
        std::uint64_t id = 0;
        std::string path;  // empty: no file given
        bool operator==(const Load&) const = default;
    };
    struct Alloc {
        std::uint64_t deck = 0;
        std::uint64_t id = 0;
        std::uint64_t frames = 0;
        double rate = 0.0;
        bool operator==(const Alloc&) const = default;
    };
    struct Patch {
        std::uint64_t deck = 0;
        std::uint64_t tid = 0;
        std::uint64_t off = 0;
        std::uint64_t frames = 0;
        std::uint64_t channels = 0;  // one plane below 2, else two
        std::optional<std::string> pcm;
        bool operator==(const Patch&) const = default;
    };
    struct Unload {
        std::uint64_t deck = 0;
        bool operator==(const Unload&) const = default;
    };
    struct Transport {
        std::uint64_t deck = 0;
        double pos = 0.0;
        double rate = 0.0;
        bool playing = false;
        std::int64_t at_ns = 0;  // 0: none given
        std::optional<double> at;
        bool immediate = false;
        bool seamless = false;
        bool ramp = false;
        bool releaseJog = false;
        bool operator==(const Transport&) const = default;
    };
    struct Loop {
        std::uint64_t deck = 0;
        bool active = false;
        double startSec = 0.0;
        double endSec = 0.0;
        std::int64_t at_ns = 0;
        std::optional<double> at;
        bool operator==(const Loop&) const = default;
    };
    struct Gain {
        std::uint64_t deck = 0;
        double value = 0.0;
        bool operator==(const Gain&) const = default;
    };
    struct Slip {
        std::uint64_t deck = 0;
        bool value = false;
        bool operator==(const Slip&) const = default;
    };
    struct Jog {
        std::uint64_t deck = 0;
        bool active = false;
        std::optional<bool> scratch;
        std::optional<double> hand;
        bool deadStop = false;
        bool operator==(const Jog&) const = default;
    };
    struct JogFeel {
        std::uint64_t deck = 0;
        std::optional<double> mass;
        std::optional<double> touch;
        std::optional<double> brake;
        bool operator==(const JogFeel&) const = default;
    };
    struct Mt {
        std::uint64_t deck = 0;
        bool on = false;
        std::optional<bool> studio;
        bool operator==(const Mt&) const = default;
    };
    struct Key {
        std::uint64_t deck = 0;
        std::int32_t semis = 0;
        bool operator==(const Key&) const = default;
    };
    struct Trim {
        std::uint64_t deck = 0;
        double value = 0.0;
        bool operator==(const Trim&) const = default;
    };
    struct JogMode {
        std::uint64_t deck = 0;
        bool cdj = false;
        bool operator==(const JogMode&) const = default;
    };
    struct Param {
        std::string node;
        std::string name;
        std::string op;
        double value = 0.0;
        std::int64_t at_ns = 0;
        std::optional<double> at;
        double tau = 0.0;
        bool operator==(const Param&) const = default;
    };
    struct Grid {
        std::int64_t at_ns = 0;
        std::optional<double> at;
        double phase = 0.0;
        double bps = 0.0;
        bool operator==(const Grid&) const = default;
    };
    // The mixer's own routing record, read as it stands (no range is checked here).
    using Route = graph::Route;
    struct Mute {
        bool on = false;
        bool operator==(const Mute&) const = default;
    };
    struct Stall {
        double ms = 0.0;
        bool operator==(const Stall&) const = default;
    };
    struct Time {
        std::uint64_t id = 0;
        bool operator==(const Time&) const = default;
    };
    struct Mic {
        bool on = false;
        std::string device;
        std::uint32_t rate = 0;
        std::string ns;
        bool fed = false;
        bool operator==(const Mic&) const = default;
    };
    struct MicIn {
        std::uint64_t frames = 0;
        bool operator==(const MicIn&) const = default;
    };
    struct VoiceIn {
        std::uint64_t frames = 0;
        bool operator==(const VoiceIn&) const = default;
    };
    struct CueOut {
        std::string device;
        std::uint64_t pair = 0;
        bool operator==(const CueOut&) const = default;
    };
    struct Outputs {
        bool operator==(const Outputs&) const = default;
    };
    struct Quit {
        bool operator==(const Quit&) const = default;
    };

    // One case per command word; in.cpp keeps each word's row (word, members, builder) in this
    // order.
    using Command = std::variant<Load, Alloc, Patch, Unload, Transport, Loop, Gain, Slip, Jog, JogFeel,
                                 Mt, Key, Trim, JogMode, Param, Grid, Route, Mute, Stall, Time, Mic,
                                 MicIn, VoiceIn, CueOut, Outputs, Quit>;

    Command command;

    bool operator==(const In&) const = default;

    [[nodiscard]] std::size_t index() const noexcept { return command.index(); }
    [[nodiscard]] std::string_view word() const noexcept;
    // Every command word, in the order of Command's cases.
    [[nodiscard]] static std::span<const std::string_view> words() noexcept;
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept { return std::get_if<T>(&command); }
    template <class T>
    [[nodiscard]] T* get_if() noexcept { return std::get_if<T>(&command); }

    // Reads one command from a reader that stands at the start of a value (white space may
    // come first). On success the reader stands just past the object. Any text gives either a
    // command or a reason; nothing is thrown except std::bad_alloc.
    static InResult deserialize(json_text::JsonReader& reader);
};

// A command, or the reason it was refused (with line and column). Exactly one is set.
struct InResult {
    std::optional<In> in;
    std::string error;
    [[nodiscard]] bool ok() const noexcept { return in.has_value(); }
};

// Whole-line use: one command and nothing after it but space, tab, line feed or carriage
// return. Never throws: a failed allocation is a refusal too.
InResult parse_line(std::string_view line) noexcept;

}  // namespace auralith::pipe
