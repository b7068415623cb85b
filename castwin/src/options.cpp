/*
 * Turns the command line into Options: walkOptions gives a name-to-value map, each field reads its
 * entry with a default, and a missing window ID or an unusable rate returns the usage text
 * instead.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace castwin {
namespace {

std::string valueOr(const std::map<std::string, std::string>& args, const std::string& key, const char* fallback) {
    const auto it = args.find(key);
    return it == args.end() ? std::string(fallback) : it->second;
}

// Bit rates go to the publisher as u32; 1000000 kbit/s is far above any real stream.
std::int64_t kbpsOf(const std::map<std::string, std::string>& args, const std::string& key, std::int64_t fallback) {
    const std::int64_t kbps = channel::readInt(valueOr(args, key, "")).value_or(fallback);
    // Missing or unreadable values take the fallback; anything below 501 becomes 500 and anything
    // above 1000000 becomes 1000000, so 300 gives 500.
    return std::clamp<std::int64_t>(kbps < 501 ? 500 : kbps, 500, 1000000);
}

std::optional<std::int64_t> optionalInt(const std::map<std::string, std::string>& args, const std::string& key) {
    const auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return channel::readInt(it->second);
}

}  // namespace

std::variant<Options, UsageError> readOptions(int argc, const char* const* argv) {
    Options o;
    o.args = channel::walkOptions(argc, argv);
    const auto& args = o.args;
    o.windowID = channel::readWindowID(valueOr(args, "window", "")).value_or(0);
    // The window ID may be absent or 0 only when scaleprobe is given.
    if (o.windowID == 0 && !args.contains("scaleprobe")) return UsageError{usageText};

    o.firstCrop = channel::cropOfText(valueOr(args, "crop", ""));

    o.rate = channel::readDouble(valueOr(args, "rate", "48000")).value_or(48000);
    // The rate reaches the publisher as a u32 with its fraction dropped.
    if (!std::isfinite(o.rate) || o.rate < 0 || o.rate >= 4294967296.0) return UsageError{usageText};

    o.wideKbps = kbpsOf(args, "kbps", 5800);
    o.tallKbps = kbpsOf(args, "tallkbps", 4500);
    o.rateControl = valueOr(args, "rc", "cbr");
    o.scaleMode = valueOr(args, "scale", "gpu");
    // Both stay empty when the option is absent.
    o.minQP = optionalInt(args, "minqp");
    o.maxQP = optionalInt(args, "maxqp");
    o.chipBudgetMs = channel::readDouble(valueOr(args, "chipbudget", "")).value_or(6);
    // Only the exact value 1 turns the log on.
    o.chipLog = valueOr(args, "chiplog", "") == "1";
    if (const auto it = args.find("dump"); it != args.end()) o.dumpDir = it->second;
    return o;
}

}  // namespace castwin
