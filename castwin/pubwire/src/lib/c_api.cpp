// The eleven so_ functions. Nothing thrown inside the library crosses into C: every entry point
// is noexcept and contains what it can; texts and buffers are copied before returning.

#include "lib/pubwire.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "amf/amf.h"
#include "flv/flv.h"
#include "lib/internal.h"
#include "lib/streamer.h"

// The handle behind the opaque type in pubwire.h, so C code sees only a pointer; so_stop is what
// frees it.
struct so_streamer {
    pubwire::Streamer streamer;
};

namespace {

// A null text becomes empty; otherwise the bytes up to the first NUL go through amf::utf8_lossy.
std::string text_of(const char* s) {
    if (s == nullptr) return {};
    const auto n = std::strlen(s);
    return pubwire::amf::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(s), n));
}

// A null pointer yields an empty span whatever n says, so audio and video treat it as nothing to
// send.
std::span<const std::uint8_t> bytes_of(const std::uint8_t* p, std::size_t n) {
    if (p == nullptr) return {};
    return {p, n};
}

}  // namespace

extern "C" {

so_streamer* so_new(uint32_t audio_rate, uint32_t audio_kbps, uint32_t width0, uint32_t height0, uint32_t fps0,
                    uint32_t kbps0, uint32_t width1, uint32_t height1, uint32_t fps1, uint32_t kbps1) noexcept {
    try {
        pubwire::Config config;
        config.audio_rate = audio_rate;
        config.audio_kbps = audio_kbps;
        config.variants.push_back({width0, height0, fps0, kbps0});
        // With width1 of 0 there is one variant only: later calls naming variant 1 get 2 from
        // so_set_output and are ignored by the media calls.
        if (width1 != 0) config.variants.push_back({width1, height1, fps1, kbps1});
        return new so_streamer{pubwire::Streamer(config)};
    } catch (...) {
        // Only memory exhaustion gets here; a null handle is never returned.
        std::abort();
    }
}

int32_t so_set_output(so_streamer* s, const char* id, const char* name, const char* url, const char* key,
                      uint32_t variant) noexcept {
    if (s == nullptr) return 1;
    try {
        // Streamer::set_output's code (0, 1 or 2) is passed straight through.
        return s->streamer.set_output({text_of(id), text_of(name), text_of(url), text_of(key), variant});
    } catch (...) {
        return 1;
    }
}

void so_remove_output(so_streamer* s, const char* id) noexcept {
    if (s == nullptr) return;
    try {
        s->streamer.remove_output(text_of(id));
    } catch (...) {
    }
}

void so_video_config(so_streamer* s, uint32_t variant, const uint8_t* sps, size_t sps_len, const uint8_t* pps,
                     size_t pps_len) noexcept {
    if (s == nullptr) return;
    try {
        (void)s->streamer.video_config(variant, bytes_of(sps, sps_len), bytes_of(pps, pps_len));
    } catch (...) {
    }
}

void so_video(so_streamer* s, uint32_t variant, int64_t pts_ms, int64_t dts_ms, int32_t key, const uint8_t* data,
              size_t len) noexcept {
    if (s == nullptr) return;
    try {
        s->streamer.video(variant, pts_ms, dts_ms, key != 0, bytes_of(data, len));
    } catch (...) {
    }
}

void so_audio_config(so_streamer* s, const uint8_t* config, size_t len) noexcept {
    if (s == nullptr) return;
    try {
        s->streamer.audio_config(bytes_of(config, len));
    } catch (...) {
    }
}

void so_audio_config_lc(so_streamer* s, uint32_t sample_rate, uint32_t channels) noexcept {
    if (s == nullptr) return;
    try {
        // Channel counts above 15 become 15 before the config is built.
        s->streamer.audio_config(pubwire::flv::aac_lc_config(sample_rate, channels < 15 ? channels : 15));
    } catch (...) {
    }
}

void so_audio(so_streamer* s, int64_t ts_ms, const uint8_t* data, size_t len) noexcept {
    if (s == nullptr) return;
    try {
        s->streamer.audio(ts_ms, bytes_of(data, len));
    } catch (...) {
    }
}

void so_set_cap(so_streamer* s, uint32_t kbps) noexcept {
    if (s == nullptr) return;
    // No try block: set_cap only stores an atomic value.
    s->streamer.set_cap(kbps);
}

size_t so_poll(so_streamer* s, char* buf, size_t capacity) noexcept {
    if (s == nullptr) return 0;
    std::string text;
    try {
        text = s->streamer.poll().json();
    } catch (...) {
        // A poll that throws reports empty text, so 0 is returned and the buffer, if any, gets
        // just a NUL.
        text.clear();
    }
    if (buf != nullptr && capacity >= 1) {
        // Example: with 40 bytes of text and capacity 16, 15 bytes and a NUL are written and 40 is
        // returned, telling the caller that a capacity of 41 would hold it all. With a null buffer
        // or capacity 0 nothing is written, but the length still comes back.
        const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

void so_stop(so_streamer* s) noexcept {
    if (s == nullptr) return;
    try {
        s->streamer.stop();
    } catch (...) {
    }
    // Freed even if stop threw or some workers outlasted the wait; those workers hold their own
    // references to the shared state.
    delete s;
}

}  // extern "C"

namespace pubwire {

Streamer& streamer_of(so_streamer* handle) { return handle->streamer; }

// Writes straight into the shared Inner that workers read their timings from.
void set_timing(so_streamer* handle, const Timing& timing) { handle->streamer.inner()->timing = timing; }

}  // namespace pubwire
