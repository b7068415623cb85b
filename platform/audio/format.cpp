/*
 * Maps each SampleFormat to its short name and its size in bytes. It also works out how long a
 * callback's buffer waits before it is heard.
 */
#include "platform/audio/audio.h"

#include <limits>

namespace platform::audio {

const char* format_name(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::i8: return "I8";
        case SampleFormat::i16: return "I16";
        case SampleFormat::i32: return "I32";
        case SampleFormat::i64: return "I64";
        case SampleFormat::u8: return "U8";
        case SampleFormat::u16: return "U16";
        case SampleFormat::u32: return "U32";
        case SampleFormat::u64: return "U64";
        case SampleFormat::f32: return "F32";
        case SampleFormat::f64: return "F64";
    }
    // Reached only for a value outside the listed enumerators; such a value is named F32.
    return "F32";
}

std::size_t bytes_per_sample(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::i8:
        case SampleFormat::u8: return 1;
        case SampleFormat::i16:
        case SampleFormat::u16: return 2;
        case SampleFormat::i32:
        case SampleFormat::u32:
        case SampleFormat::f32: return 4;
        case SampleFormat::i64:
        case SampleFormat::u64:
        case SampleFormat::f64: return 8;
    }
    // Same fallback as format_name: an unlisted value counts as 4 bytes.
    return 4;
}

// Uses a stamped playback instant when there is one, clamped to 0 if it is not after the callback.
// Otherwise it uses the buffer's own length: 480 frames at 48000 Hz gives 10,000,000 ns. A zero,
// negative or NaN rate gives 0.
std::uint64_t playback_delay_ns(const CallbackTime& time, std::size_t frames, double rate_hz) noexcept {
    if (time.playback_ns != 0) { return time.playback_ns > time.callback_ns ? time.playback_ns - time.callback_ns : 0; }
    if (!(rate_hz > 0.0)) { return 0; }
    const double ns = static_cast<double>(frames) / rate_hz * 1e9;
    // Saturates instead of converting a double beyond the uint64 range.
    if (ns >= 18446744073709551615.0) { return std::numeric_limits<std::uint64_t>::max(); }
    return static_cast<std::uint64_t>(ns);
}

}  // namespace platform::audio
