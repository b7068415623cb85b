#pragma once
// Device queries: which devices exist, a device's output channel count, name and extra output
// latency, matching a device by name, and the output devices that the "outputs" line lists.
// Every call asks the audio device layer afresh; a failed query gives 0 or an empty value and is
// never reported, except the list of outputs, which says why it could not be read.
//
// Thread: any; the functions keep no state. OutputLister: any, its listers take turns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// How long a device's latency is read for the figure a host is told: some ten of a pipe sink's
// pages (it writes one every 10 to 12 ms, its FIFO swinging by up to 16 ms between), so that
// where in a page the reads began and ended moves the mean by well under a millisecond. 40 ms
// left it 1.5 ms off at times.
inline constexpr std::chrono::milliseconds latency_span{100};

// Every output device (channels above 0), in device order, each with its latency as a stream
// playing there meets it (read over latency_span); the layer's reason when the device list
// cannot be read.
platform::audio::Result<std::vector<OutputEntry>> list_outputs(platform::audio::Host& host);

// The device's latency as a stream playing there meets it (read over latency_span), in
// nanoseconds at rate; 0 when it cannot be read. Saturates as device_extra_ns.
std::uint64_t device_mean_extra_ns(platform::audio::Host& host, const platform::audio::DeviceInfo& device, double rate);

// The connection every output lister lists through. A burst of "outputs" lines lists over this
// one connection rather than opening one each: a sound server takes a bounded number of clients
// (PulseAudio refuses those past 64), and a refused lister could only say it failed. One listing
// runs at a time; a lister that comes while one runs takes the result of the next listing, which
// starts after it came, together with every other lister that waited for that one (so a burst
// costs two listings, not a hundred). A connection that fails to list (the server went away
// since) is replaced once, then its reason is the answer.
class OutputLister {
public:
    using Open = std::function<std::unique_ptr<platform::audio::Host>()>;
    explicit OutputLister(Open open) : open_(std::move(open)) {}

    // A listing that started after the call.
    platform::audio::Result<std::vector<OutputEntry>> list();

private:
    platform::audio::Result<std::vector<OutputEntry>> list_now();

    Open open_;
    std::unique_ptr<platform::audio::Host> host_;  // only the running listing uses it
    std::mutex mutex_;
    std::condition_variable done_;
    bool running_ = false;        // under mutex_, as the three below
    std::uint64_t started_ = 0;   // listings started so far
    std::uint64_t finished_ = 0;  // the number of the latest finished listing
    platform::audio::Result<std::vector<OutputEntry>> latest_;
};

}  // namespace auralith::device
