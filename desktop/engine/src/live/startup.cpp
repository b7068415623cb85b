/*
 * Turns the engine's start-up inputs into decisions and messages: the block size from an
 * environment string, the output device from a --device argument, a raised channel count, the text
 * listing of input devices and the outputs line. choose_output reads the host's device list and
 * tries an exact name match, then a loose one, among devices with output ranges. It hands a found
 * device to the caller's probe and otherwise falls back to host.default_output() with one error
 * line. bye_exit and the panic hook end the process, each saying a bye line first.
 * install_panic_hook keeps the previous terminate handler in a file-level variable, which
 * panic_terminate calls before aborting.
 */
#include "live/startup.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include "device/devices.h"
#include "platform/thread/thread.h"

namespace auralith::startup {

using platform::audio::ConfigRange;
using platform::audio::DeviceInfo;
using platform::audio::Host;

// Parses digit by digit into a 64-bit accumulator and stops as soon as it passes 2^32-1, so a long
// string cannot wrap. Leading zeros are accepted ("0000128" gives 128). Any sign other than one
// leading '+', and any space, returns 256.
std::uint32_t block_from_env(const char* value) noexcept {
    constexpr std::uint32_t fallback = 256;
    if (value == nullptr) { return fallback; }
    const char* p = value;
    if (*p == '+') { ++p; }
    if (*p == '\0') { return fallback; }
    std::uint64_t n = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') { return fallback; }
        n = n * 10 + static_cast<std::uint64_t>(*p - '0');
        if (n > 0xFFFFFFFFull) { return fallback; }  // not an unsigned 32-bit number
    }
    // The range is checked only after the whole string has parsed: "31" parses to 31 and gives
    // 256, while "4096" is kept.
    return n >= 32 && n <= 4096 ? static_cast<std::uint32_t>(n) : fallback;
}

// Only the first "--device" counts, and a later one is never looked at. When it is the last
// argument the result is empty, which choose_output treats the same as no request.
std::string requested_device(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--device") == 0) { return i + 1 < argc ? std::string(argv[i + 1]) : std::string(); }
    }
    return {};
}

namespace {

// A device counts as an output only when the host gives it at least one output range; a failed
// range query counts the same as none.
bool has_output_ranges(Host& host, const DeviceInfo& d) {
    const auto ranges = host.output_configs(d);
    return ranges.has_value() && !ranges.value->empty();
}

}  // namespace

// The exact pass runs to the end before the loose pass starts, so an exact name wins even when an
// earlier device matches loosely. Within a pass, the first device in host order wins. The result
// is empty only when host.default_output() is empty.
std::optional<DeviceInfo> choose_output(Host& host, std::string_view requested, const SayError& say_error,
                                        const Probe& probe) {
    if (!requested.empty()) {
        const auto list = host.devices();
        if (list.has_value()) {  // an unreadable list means the default, without a word
            std::optional<DeviceInfo> found;
            for (const DeviceInfo& d : *list.value) {
                if (d.name == requested && has_output_ranges(host, d)) {
                    found = d;
                    break;
                }
            }
            if (!found.has_value()) {
                for (const DeviceInfo& d : *list.value) {
                    if (device::loose_match(d.name, requested) && has_output_ranges(host, d)) {
                        found = d;
                        break;
                    }
                }
            }
            if (!found.has_value()) {
                say_error("output device '" + std::string(requested) + "' not found; using the default");
            } else if (const std::optional<std::string> why = probe(host, *found); why.has_value()) {
                say_error("output device '" + std::string(requested) + "' did not start (" + *why + "); using the default");
            } else {
                return found;
            }
        }
    }
    return host.default_output();
}

// Starts from channels and replaces it only with a larger count, so the result is never below the
// input. For example, ranges {8 ch f32 8000-48000, 6 ch f32} with 2 ch at 48000 f32 give 8.
std::uint16_t raised_channels(std::uint16_t channels, std::uint32_t rate, platform::audio::SampleFormat format,
                              const std::vector<ConfigRange>& ranges) {
    std::uint16_t best = channels;
    for (const ConfigRange& r : ranges) {
        if (r.format == format && r.min_rate_hz <= rate && rate <= r.max_rate_hz && r.channels > best) {
            best = r.channels;
        }
    }
    return best;
}

// Devices are listed in the host's order, and those without input ranges (or whose range query
// fails) are skipped. The default is marked by comparing names, so with no default input
// default_name is empty and only a device with an empty name could be marked. A failing default
// config keeps the device listed; its header line carries the error text instead.
platform::audio::Result<std::string> list_inputs(Host& host) {
    const std::optional<DeviceInfo> def = host.default_input();
    const std::string default_name = def.has_value() ? def->name : std::string();
    std::string out;
    const auto list = host.devices();
    // A failed list is returned as a failure, not as an empty string, so the caller can tell it
    // apart from a machine without inputs.
    if (!list.has_value()) { return platform::audio::Result<std::string>::fail(list.error); }
    for (const DeviceInfo& d : *list.value) {
        const auto ranges = host.input_configs(d);
        if (!ranges.has_value() || ranges.value->empty()) { continue; }
        out += d.name == default_name ? "* " : "  ";
        out += d.name;
        out += ": default ";
        const auto config = host.default_input_config(d);
        if (config.has_value()) {
            out += std::to_string(config.value->rate_hz) + " Hz, " + std::to_string(config.value->channels) + " ch, " +
                   platform::audio::format_name(config.value->format);
        } else {
            out += "error: " + config.error;
        }
        out += '\n';
        for (const ConfigRange& r : *ranges.value) {
            out += "      " + std::to_string(r.min_rate_hz) + "-" + std::to_string(r.max_rate_hz) + " Hz, " +
                   std::to_string(r.channels) + " ch, " + platform::audio::format_name(r.format) + ", buffer ";
            // Buffer sizes are printed only when the range reports them as known.
            out += r.buffer.known ? "Range { min: " + std::to_string(r.buffer.min_frames) +
                                        ", max: " + std::to_string(r.buffer.max_frames) + " }"
                                  : std::string("Unknown");
            out += '\n';
        }
    }
    return platform::audio::Result<std::string>::ok(std::move(out));
}

// Copies each entry into the pipe's OutputDevice field by field, then says exactly one line: the
// whole list, or one error prefixed with "output devices: ".
void say_outputs(device::OutputLister& lister, pipe::LineSink& sink) {
    const auto listed = lister.list();
    if (!listed.has_value()) {
        const std::string what = "output devices: " + listed.error;
        pipe::say(sink, pipe::Out{pipe::Out::Error{what}});
        return;
    }
    std::vector<pipe::OutputDevice> list;
    list.reserve(listed.value->size());
    for (const device::OutputEntry& e : *listed.value) {
        list.push_back(pipe::OutputDevice{e.name, e.channels, e.rate, e.transport, e.latency_ms});
    }
    pipe::say(sink, pipe::Out{pipe::Out::Outputs{list}});
}

// The sink is drained up to pipe::event_drain_limit before _exit so that the bye line gets
// written; _exit then skips atexit handlers and static destructors.
void bye_exit(pipe::LineSink& sink, std::string_view why, int code) {
    pipe::say(sink, pipe::Out{pipe::Out::Bye{why}});
    (void)sink.drain(pipe::event_drain_limit);
    ::_exit(code);
}

// Same as the other form, on the process's standard output sink.
void bye_exit(std::string_view why, int code) { bye_exit(pipe::standard_output(), why, code); }

namespace {
// The handler that was in place before install_panic_hook ran; null when there was none.
std::terminate_handler previous_terminate = nullptr;

// Runs inside std::terminate. It says bye on standard output, then passes control to the previous
// handler, with std::abort as the end if that handler returns or none was set.
void panic_terminate() {
    pipe::say(pipe::Out{pipe::Out::Bye{"panic"}});
    if (previous_terminate != nullptr) { previous_terminate(); }
    std::abort();
}
}  // namespace

// Keeps the handler that std::set_terminate replaces so that panic_terminate can hand on to it.
void install_panic_hook() { previous_terminate = std::set_terminate(&panic_terminate); }

}  // namespace auralith::startup
