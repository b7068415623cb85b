/*
 * Builds the FLV tag bodies an RTMP publisher sends for AAC audio and H.264 video, plus the script
 * data that describes the stream. annexb turns an encoder's Annex B output into length-prefixed
 * NAL units and pulls out the SPS and PPS. Those feed avc_seq_header, and each access unit goes to
 * avc_frame. In the same way, aac_lc_config feeds aac_seq_header ahead of aac_frame. Each function
 * returns a new buffer and keeps no state.
 */
#include "flv/flv.h"

#include <algorithm>

#include "amf/amf.h"

namespace pubwire::flv {

Bytes aac_lc_config(std::uint32_t rate_hz, std::uint32_t channels) {
    static constexpr std::uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};
    // Index 3 is 48000 Hz in the table, which is the fallback for any rate not listed.
    std::uint32_t index = 3;
    for (std::uint32_t i = 0; i < std::size(rates); ++i) {
        if (rates[i] == rate_hz) { index = i; break; }
    }
    // AudioSpecificConfig packs a 5-bit object type (2, AAC LC), a 4-bit rate index and a 4-bit
    // channel count. For 44100 Hz stereo the index is 4, so the bytes are 0x10+2 = 0x12 and
    // 0*0x80+2*8 = 0x10.
    return {static_cast<std::uint8_t>(0x10 + (index >> 1)),
            static_cast<std::uint8_t>((index & 1) * 0x80 + (channels & 0x0F) * 8)};
}

Bytes aac_seq_header(std::span<const std::uint8_t> config) {
    // 0xAF is the FLV audio header for AAC. A second byte of 0 marks the sequence header, and 1
    // marks a raw frame.
    Bytes out{0xAF, 0x00};
    out.insert(out.end(), config.begin(), config.end());
    return out;
}

Bytes aac_frame(std::span<const std::uint8_t> frame) {
    Bytes out;
    out.reserve(2 + frame.size());
    out.push_back(0xAF);
    out.push_back(0x01);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

std::optional<Bytes> avc_seq_header(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
    // sps[1..3] are read below, so four bytes is the minimum. Both lengths go into two-byte
    // fields, hence the 65535 cap.
    if (sps.size() < 4 || sps.size() > 65535 || pps.empty() || pps.size() > 65535) return std::nullopt;
    Bytes out;
    out.reserve(16 + sps.size() + pps.size());
    // The tag header 0x17 0x00 and a zero composition time come first. Next are version 1 and the
    // profile, compatibility and level copied from the SPS. 0xFF selects 4-byte NAL lengths and
    // 0xE1 gives one SPS. With the PPS count and the two length fields, that makes 16 fixed bytes.
    out.insert(out.end(), {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1});
    out.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(sps.size()));
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(0x01);
    out.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

Bytes avc_frame(bool key, std::int32_t composition_ms, std::span<const std::uint8_t> access_unit) {
    // Composition time is a signed 24-bit field. 9000000 clamps to 8388607 = 0x7FFFFF, and -1 is
    // written as 0xFFFFFF, the low three bytes of its two's complement.
    const std::int32_t ct = std::clamp<std::int32_t>(composition_ms, -8388608, 8388607);
    const auto bits = static_cast<std::uint32_t>(ct);
    Bytes out;
    out.reserve(5 + access_unit.size());
    // 0x17 marks a keyframe and 0x27 an inter frame. The next byte, 1, marks coded NAL data rather
    // than a sequence header.
    out.push_back(key ? 0x17 : 0x27);
    out.push_back(0x01);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
    out.push_back(static_cast<std::uint8_t>(bits));
    out.insert(out.end(), access_unit.begin(), access_unit.end());
    return out;
}

Access annexb(std::span<const std::uint8_t> b) {
    Access out;
    if (b.size() < 3) return out;
    struct Start { std::size_t code, unit; };
    std::vector<Start> starts;
    // Each match skips its three bytes. A zero just before 00 00 01 counts as part of a four-byte
    // start code, so the previous unit ends before it. Bytes ahead of the first code are never
    // used.
    for (std::size_t i = 0; i + 3 <= b.size();) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            const std::size_t code = i > 0 && b[i - 1] == 0 ? i - 1 : i;
            starts.push_back({code, i + 3});
            i += 3;
        } else {
            ++i;
        }
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t begin = starts[k].unit;
        std::size_t end = k + 1 < starts.size() ? starts[k + 1].code : b.size();
        while (end > begin && b[end - 1] == 0) --end;
        // Trailing zeros were stripped, so a unit made only of zeros ends up empty and is skipped.
        if (end <= begin) continue;
        const auto unit = b.subspan(begin, end - begin);
        // The low five bits give the NAL type. SPS (7) and PPS (8) are kept apart, and a later one
        // replaces an earlier one. Delimiters (9) are dropped, IDR slices (5) set key, and every
        // other unit goes into data.
        switch (unit[0] & 0x1F) {
        case 7: out.sps = Bytes(unit.begin(), unit.end()); break;
        case 8: out.pps = Bytes(unit.begin(), unit.end()); break;
        case 9: break;
        default: {
            if ((unit[0] & 0x1F) == 5) out.key = true;
            const auto n = static_cast<std::uint32_t>(unit.size());
            // Four-byte big-endian length, so a two-byte unit gets 00 00 00 02.
            out.data.insert(out.data.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
            out.data.insert(out.data.end(), unit.begin(), unit.end());
        }
        }
    }
    return out;
}

Bytes metadata(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t video_kbps,
               std::uint32_t audio_rate_hz, std::uint32_t audio_kbps) {
    using amf::Amf;
    const auto num = [](std::uint32_t v) { return Amf::num(static_cast<double>(v)); };
    Bytes out;
    amf::write(out, Amf::str("@setDataFrame"));
    amf::write(out, Amf::str("onMetaData"));
    // The ECMA array always holds these 13 pairs. Sample size, channel count and stereo are fixed
    // whatever the arguments.
    amf::write(out, Amf::ecma({
                        {"duration", Amf::num(0)},
                        {"width", num(width)},
                        {"height", num(height)},
                        {"videocodecid", Amf::num(7)},
                        {"videodatarate", num(video_kbps)},
                        {"framerate", num(fps)},
                        {"audiocodecid", Amf::num(10)},
                        {"audiodatarate", num(audio_kbps)},
                        {"audiosamplerate", num(audio_rate_hz)},
                        {"audiosamplesize", Amf::num(16)},
                        {"audiochannels", Amf::num(2)},
                        {"stereo", Amf::flag(true)},
                        {"encoder", Amf::str("Skiv Studio")},
                    }));
    return out;
}

}  // namespace pubwire::flv
