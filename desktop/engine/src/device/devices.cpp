/*
 * Reads output devices, their channel counts and extra latency from a platform::audio::Host, and
 * lower-cases UTF-8 device names for name matching. Lower-casing decodes each UTF-8 sequence, maps
 * the code point through the C.UTF-8 locale (ASCII tolower when that locale cannot be made) and
 * re-encodes it. device_extra_ns matches a device by exact name, then loosely. list_outputs builds
 * the entries of the "outputs" list. OutputLister numbers its listings under one mutex, so that
 * concurrent callers share the first listing to start after they came, over one reused Host
 * connection.
 */
#include "device/devices.h"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <limits>

namespace auralith::device {

namespace {

using platform::audio::DeviceInfo;

// Every device, in the system's order; empty when the list cannot be read.
std::vector<DeviceInfo> all_devices(platform::audio::Host& host) {
    auto list = host.devices();
    // A failed device query yields an empty list, so callers find no match rather than an error.
    return list.has_value() ? std::move(*list.value) : std::vector<DeviceInfo>{};
}

// Output channels, 0 for a device without outputs.
std::uint16_t out_channels(platform::audio::Host& host, const DeviceInfo& device) {
    // Devices without outputs are skipped without querying facts.
    if (!device.output) { return 0; }
    return host.facts(device).out_channels;
}

// Decodes one UTF-8 sequence at text[i]; advances i. Invalid input gives U+FFFD.
char32_t decode(std::string_view text, std::size_t& i) {
    // Needs i < text.size().
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // The lead byte fixes the sequence length and supplies its payload bits; a stray continuation
    // byte or a byte from 0xF8 up has no valid length.
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else { ++i; return 0xFFFD; }
    // A truncated or broken sequence advances only one byte, so the following bytes are decoded
    // afresh and each invalid byte gives its own U+FFFD.
    if (i + static_cast<std::size_t>(len) > text.size()) { ++i; return 0xFFFD; }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point each length may carry, indexed by len: C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // i moves past the whole sequence before the range check, so a well-formed but invalid
    // sequence becomes a single U+FFFD.
    i += static_cast<std::size_t>(len);
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { return 0xFFFD; }
    return cp;
}

// Writes 1 to 4 bytes by range; for example U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// glibc's C.UTF-8 carries the Unicode case tables whatever the process locale is.
locale_t utf8_locale() {
    // Made once, on first use, and kept for the life of the process; it is null when the locale
    // cannot be created.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

std::uint64_t saturate_u64(double v) {
    // Written as !(v > 0) so that NaN fails it as well.
    if (!(v > 0.0)) { return 0; }  // negative and NaN
    // The literal is 2^64; converting a double at or above it to uint64_t would be undefined, so
    // it saturates.
    if (v >= 18446744073709551616.0) { return std::numeric_limits<std::uint64_t>::max(); }
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string lower_utf8(std::string_view text) {
    std::string out;
    // A reserve only: case mapping may change a character's byte length.
    out.reserve(text.size());
    const locale_t loc = utf8_locale();
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = decode(text, i);
        if (loc != static_cast<locale_t>(nullptr)) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        } else if (cp < 0x80) {
            cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
        }
        encode(cp, out);
    }
    return out;
}

bool loose_match(std::string_view device_name, std::string_view wanted) {
    const std::string a = lower_utf8(device_name);
    const std::string b = lower_utf8(wanted);
    // An empty string is found in any string, so an empty name or wanted matches everything.
    return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

std::uint64_t device_extra_ns(platform::audio::Host& host, std::string_view name, double rate) {
    struct Output {
        DeviceInfo device;
        std::string name;
    };
    std::vector<Output> outputs;
    for (const DeviceInfo& d : all_devices(host)) {
        if (out_channels(host, d) != 0) { outputs.push_back({d, d.name}); }
    }
    const Output* match = nullptr;
    for (const Output& o : outputs) {
        // Exact byte-for-byte comparison comes first, so a device named exactly wins over an
        // earlier loose match.
        if (o.name == name) {
            match = &o;
            break;
        }
    }
    if (match == nullptr) {
        const std::string wanted = lower_utf8(name);
        for (const Output& o : outputs) {
            // Empty names are skipped because an empty name would loosely match any wanted name.
            if (o.name.empty()) { continue; }
            const std::string have = lower_utf8(o.name);
            if (have.find(wanted) != std::string::npos || wanted.find(have) != std::string::npos) {
                match = &o;
                break;
            }
        }
    }
    if (match == nullptr) { return 0; }
    // Frames over rate give seconds: 480 extra frames at 48000 is 10 ms, 10,000,000 ns. A rate of
    // 0 gives infinity and saturates to the maximum.
    return saturate_u64(static_cast<double>(host.facts(match->device).extra_frames) / rate * 1e9);
}

platform::audio::Result<std::vector<OutputEntry>> list_outputs(platform::audio::Host& host) {
    using R = platform::audio::Result<std::vector<OutputEntry>>;
    auto listed = host.devices();
    if (!listed.has_value()) { return R::fail(listed.error); }
    std::vector<DeviceInfo> outputs;
    std::vector<platform::audio::DeviceFacts> facts;
    for (DeviceInfo& d : *listed.value) {
        if (!d.output) { continue; }
        platform::audio::DeviceFacts f = host.facts(d);
        if (f.out_channels == 0) { continue; }
        // Devices and their facts are moved into parallel vectors that share an index.
        outputs.push_back(std::move(d));
        facts.push_back(std::move(f));
    }
    // The latency of all outputs is read in one call over latency_span; result k belongs to output
    // k.
    const std::vector<double> extra = host.mean_extra_frames(outputs, latency_span);
    std::vector<OutputEntry> out;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const platform::audio::DeviceFacts& f = facts[k];
        OutputEntry e;
        e.name = outputs[k].name;
        e.channels = f.out_channels;
        const double r = f.nominal_rate_hz;
        // Clamps the nominal rate into uint32: NaN and non-positive give 0, and values too large
        // give the maximum.
        e.rate = !(r > 0.0) ? 0u : r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
        e.transport = f.transport;
        // A shorter result leaves the remaining entries at latency 0, as do devices with no rate;
        // 960 frames at 48000 Hz shows as 20 ms.
        const double frames = k < extra.size() ? extra[k] : 0.0;
        e.latency_ms = r > 0.0 && frames > 0.0 ? frames / r * 1000.0 : 0.0;
        out.push_back(std::move(e));
    }
    return R::ok(std::move(out));
}

std::uint64_t device_mean_extra_ns(platform::audio::Host& host, const DeviceInfo& device, double rate) {
    const std::vector<double> extra = host.mean_extra_frames({device}, latency_span);
    // An empty result gives 0.
    return extra.empty() ? 0 : saturate_u64(extra[0] / rate * 1e9);
}

platform::audio::Result<std::vector<OutputEntry>> OutputLister::list() {
    std::unique_lock lock(mutex_);
    // A listing running now started before this call: its result may be older than the request.
    const std::uint64_t wanted = started_ + 1;
    while (finished_ < wanted) {
        if (running_) {
            done_.wait(lock);
            continue;
        }
        running_ = true;
        const std::uint64_t number = ++started_;
        // Unlocked while listing so that later callers can queue; host_ is touched only by the one
        // running listing.
        lock.unlock();
        auto listed = list_now();
        lock.lock();
        latest_ = std::move(listed);
        finished_ = number;
        running_ = false;
        done_.notify_all();
    }
    // Each caller returns its own copy of the shared latest result.
    return latest_;
}

platform::audio::Result<std::vector<OutputEntry>> OutputLister::list_now() {
    // A connection opened just now is not retried when it fails; a reused one is replaced once and
    // listed again.
    const bool fresh = host_ == nullptr;
    if (fresh) { host_ = open_(); }
    auto listed = list_outputs(*host_);
    if (listed.has_value() || fresh) {
        // A failed connection is dropped, so the next listing opens a new one.
        if (!listed.has_value()) { host_.reset(); }
        return listed;
    }
    host_ = open_();
    listed = list_outputs(*host_);
    if (!listed.has_value()) { host_.reset(); }
    return listed;
}

}  // namespace auralith::device
