/*
 * Turns the parsed command line into Options, returning the one usage error as soon as a required
 * option is missing or unreadable, or when the frame rate or sound rate is out of range.
 */
#include "options.h"

#include <cmath>

namespace tapewin {
namespace {

namespace channel = castwin::channel;

const std::string* find(const std::map<std::string, std::string>& args, const char* key) {
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &it->second;
}

}  // namespace

std::variant<Options, UsageError> readOptions(int argc, const char* const* argv) {
    Options o;
    // o.args keeps every option as walkOptions gave it, and the fields below are read from that
    // map.
    o.args = channel::walkOptions(argc, argv);
    const auto& args = o.args;
    const UsageError usage{usageText};

    const std::string* window = find(args, "window");
    const auto id = window ? channel::readWindowID(*window) : std::nullopt;
    if (!id) return usage;
    o.windowID = *id;
    const std::string* out = find(args, "out");
    if (!out) return usage;
    o.out = *out;
    const std::string* width = find(args, "width");
    const auto w = width ? channel::readInt(*width) : std::nullopt;
    if (!w) return usage;
    o.reqW = *w;
    const std::string* height = find(args, "height");
    const auto h = height ? channel::readInt(*height) : std::nullopt;
    if (!h) return usage;
    o.reqH = *h;

    const std::string* fps = find(args, "fps");
    // An unreadable fps such as 29.97 falls back to 60, but a readable 0 or -5 fails the check
    // below.
    o.fps = (fps ? channel::readInt(*fps) : std::nullopt).value_or(60);
    if (o.fps < 1) return usage;

    // A crop that cropOfText cannot read leaves crop empty; it never causes a usage error.
    if (const std::string* crop = find(args, "crop")) o.crop = channel::cropOfText(*crop);

    const std::string* rate = find(args, "rate");
    o.rate = (rate ? channel::readDouble(*rate) : std::nullopt).value_or(48000);
    // The sound track's time scale is the rate as a signed 32-bit integer.
    if (!std::isfinite(o.rate) || o.rate <= 0 || o.rate >= 2147483648.0) return usage;
    return o;
}

}  // namespace tapewin
