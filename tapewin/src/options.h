#pragma once
// tapewin's command line and the process-wide settings read from it. Set once on the main
// thread before any other work begins, read-only afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "channel/channel.h"

namespace tapewin {

inline constexpr const char* usageText = "usage: tapewin --window <id> --out <file.mp4> --width W --height H";

struct Options {
    std::map<std::string, std::string> args;
    std::uint32_t windowID = 0;
    std::string out;
    std::int64_t reqW = 0;
    std::int64_t reqH = 0;
    std::int64_t fps = 60;
    std::optional<castwin::channel::Rect> crop;
    double rate = 48000;
};

struct UsageError {
    std::string message;
};

// 2 below 2, else the value rounded down to an even number.
constexpr std::int64_t even(std::int64_t value) noexcept { return value < 2 ? 2 : value / 2 * 2; }

// Reads the command line. "window", "out", "width" and "height" are required and must parse; a
// frame rate below 1 and a sound rate that is not finite, not above 0 or not below 2^31 cannot
// be recorded and are usage errors too. An unreadable "fps" or "rate" falls back to its default.
std::variant<Options, UsageError> readOptions(int argc, const char* const* argv);

}  // namespace tapewin
