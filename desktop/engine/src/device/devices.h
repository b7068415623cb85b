#pragma once
// Device queries: which devices exist, a device's output channel count, name and extra output
// latency, matching a device by name, and the output devices that the "outputs" line lists.
// Every call asks the audio device layer afresh; a failed query gives 0 or an empty value and is
// never reported.
//
// Thread: any; the functions keep no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.h"

namespace auralith::device {

// Lower-cases UTF-8 text character by character (simple Unicode case mapping); invalid
// sequences become U+FFFD.
std::string lower_utf8(std::string_view text);

// The loose name rule: either lower-cased name contains the other.
bool loose_match(std::string_view device_name, std::string_view wanted);

// Extra output latency of the output device best matching name (exact name first, then the
// loose rule over devices with a non-empty name), in nanoseconds at rate; 0 when nothing
// matches. Saturates: negative or NaN gives 0.
std::uint64_t device_extra_ns(platform::audio::Host& host, std::string_view name, double rate);

// One entry of the "outputs" list, owning its texts.
struct OutputEntry {
    std::string name;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::string transport;
    double latency_ms = 0.0;
};

// Every output device (channels above 0), in device order.
std::vector<OutputEntry> list_outputs(platform::audio::Host& host);

}  // namespace auralith::device
