#pragma once
// FLV tag bodies (the bytes after an FLV tag header) that RTMP audio and video messages carry,
// and the "onMetaData" data message that opens every stream. Pure functions: they read their
// arguments and return new buffers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pubwire::flv {

using Bytes = std::vector<std::uint8_t>;

// An access unit split out of an Annex B byte stream.
struct Access {
    Bytes data;                // length-prefixed NAL units (4-byte big-endian lengths)
    std::optional<Bytes> sps;  // the last sequence parameter set found
    std::optional<Bytes> pps;  // the last picture parameter set found
    bool key = false;          // an IDR slice was found
};

// Two-byte AudioSpecificConfig of AAC LC; an unlisted rate counts as 48000.
[[nodiscard]] Bytes aac_lc_config(std::uint32_t rate_hz, std::uint32_t channels);
[[nodiscard]] Bytes aac_seq_header(std::span<const std::uint8_t> config);
[[nodiscard]] Bytes aac_frame(std::span<const std::uint8_t> frame);
// None when the SPS is not 4..65535 bytes or the PPS not 1..65535 bytes.
[[nodiscard]] std::optional<Bytes> avc_seq_header(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);
[[nodiscard]] Bytes avc_frame(bool key, std::int32_t composition_ms, std::span<const std::uint8_t> access_unit);
[[nodiscard]] Access annexb(std::span<const std::uint8_t> bytes);
[[nodiscard]] Bytes metadata(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t video_kbps,
                             std::uint32_t audio_rate_hz, std::uint32_t audio_kbps);

}  // namespace pubwire::flv
