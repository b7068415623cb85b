#pragma once
// castwin's command line and the process-wide settings read from it. Set once on the main
// thread before any other work begins, read-only afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "channel/channel.h"

namespace castwin {

inline constexpr const char* usageText =
    "usage: castwin --window <id> [--crop x,y,w,h] [--rate 48000] [--kbps 5800]";

struct Options {
    std::map<std::string, std::string> args;
    std::uint32_t windowID = 0;
    std::optional<channel::Rect> firstCrop;
    double rate = 48000;
    std::int64_t wideKbps = 5800;
    std::int64_t tallKbps = 4500;
    std::string rateControl = "cbr";
    std::string scaleMode = "gpu";
    std::optional<std::int64_t> minQP, maxQP;
    double chipBudgetMs = 6;
    bool chipLog = false;
    std::optional<std::string> dumpDir;
    std::int64_t fps = 30;
    std::int64_t slotMs = 33;
    double holdNs = 1.5e8;
    std::int64_t audioKbps = 160;
};

// The usage error's text, when the command line cannot run castwin.
struct UsageError {
    std::string message;
};

// Reads the command line. A missing or zero window and a sound rate that is not finite or not
// in [0, 2^32) are usage errors; unreadable numbers fall back to their defaults.
std::variant<Options, UsageError> readOptions(int argc, const char* const* argv);

}  // namespace castwin
