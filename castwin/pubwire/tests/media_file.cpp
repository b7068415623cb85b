/*
 * Builds and inspects the test media. make_flv runs the ffmpeg command to write an H.264 + AAC
 * FLV, and read_flv splits that file into raw tags. feed_of turns the tags into the parameter
 * sets, audio config and timed frames that the publisher's C interface takes. probe, picture_means
 * and probe_list read a finished recording back through ffprobe or ffmpeg. Each external run goes
 * through testsupport::run_process with a time limit. No state is shared between the functions;
 * read_flv's output is what feed_of expects.
 */
#include "media_file.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "testsupport/process.h"

namespace pubwire::testing {

// Two lavfi inputs give a moving picture and a 440 Hz tone; setting `-g` and `-keyint_min` to the
// same gop with `-sc_threshold 0` places keyframes every gop frames, so gop 30 at 30 fps gives one
// keyframe a second.
std::string make_flv(const std::string& path, double seconds, int width, int height, int fps, int gop, int kbps) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v", "error", "-y",
                                  "-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps),
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                  "-t", std::to_string(seconds),
                                  "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                  "-g", std::to_string(gop), "-keyint_min", std::to_string(gop), "-sc_threshold", "0"};
    // A nonzero kbps asks for a constant rate: target, minimum and maximum are equal and the
    // buffer holds half a second, e.g. 1200 gives -b:v 1200k and -bufsize 600k.
    if (kbps > 0) {
        const std::string rate = std::to_string(kbps) + "k";
        argv.insert(argv.end(), {"-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", std::to_string(kbps / 2) + "k",
                                 "-x264-params", "nal-hrd=cbr"});
    }
    // Audio options and the output path come after both inputs, so they apply to the output file.
    argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ar", "48000", "-f", "flv", path});
    const auto r = testsupport::run_process(argv, {}, std::chrono::seconds(120));
    // An empty string means success, which is why callers compare the result with "".
    return r.exit_code == 0 ? std::string() : "ffmpeg failed: " + r.err;
}

// A missing file reads as zero bytes, fails the size check below and yields no tags.
std::vector<FlvTag> read_flv(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<FlvTag> tags;
    if (b.size() < 13 || b[0] != 'F' || b[1] != 'L' || b[2] != 'V') return tags;
    // FLV header bytes 5..8 hold the header length, big-endian; the added 4 skip PreviousTagSize0,
    // so `at` lands on the first tag (13 for the usual 9-byte header).
    std::size_t at = (std::size_t(b[5]) << 24 | std::size_t(b[6]) << 16 | std::size_t(b[7]) << 8 | b[8]) + 4;
    // Each tag starts with an 11-byte header: type, 24-bit body size, 24-bit time, the time's top
    // 8 bits, then 3 stream id bytes.
    while (at + 11 <= b.size()) {
        FlvTag t;
        t.type = b[at] & 0x1F;
        const std::size_t size = std::size_t(b[at + 1]) << 16 | std::size_t(b[at + 2]) << 8 | b[at + 3];
        // The byte at +7 supplies bits 24..31, above the 24-bit time at +4..+6.
        t.ts = std::uint32_t(b[at + 7]) << 24 | std::uint32_t(b[at + 4]) << 16 | std::uint32_t(b[at + 5]) << 8 | b[at + 6];
        // A tag cut short at the end of the file ends the walk; the tags before it are still
        // returned.
        if (at + 11 + size > b.size()) break;
        t.body.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 11), b.begin() + static_cast<std::ptrdiff_t>(at + 11 + size));
        tags.push_back(std::move(t));
        // Skips the body and the 4-byte PreviousTagSize that follows every tag.
        at += 11 + size + 4;
    }
    return tags;
}

Probe probe(const std::string& path) {
    Probe p;
    // -count_packets makes nb_read_packets available, and csv=p=0 prints bare comma-separated
    // values; the parsing below takes field 0 as the codec name and field 1 as the stream type.
    const auto streams = testsupport::run_process(
        {"/usr/bin/ffprobe", "-v", "error", "-count_packets", "-show_entries",
         "stream=codec_type,codec_name,width,height,sample_rate,channels,nb_read_packets", "-of", "csv=p=0", path},
        {}, std::chrono::seconds(60));
    if (streams.exit_code != 0) {
        p.error = streams.err.empty() ? "ffprobe failed" : streams.err;
        return p;
    }
    std::istringstream lines(streams.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
        // A video row is read as name, type, width, height, packet count.
        if (f.size() >= 5 && f[1] == "video") {
            p.video_codec = f[0];
            p.width = std::stoi(f[2]);
            p.height = std::stoi(f[3]);
            p.video_packets = std::stoi(f[4]);
        } else if (f.size() >= 3 && f[1] == "audio") {
            p.audio_codec = f[0];
            p.audio_packets = std::stoi(f.back());
            if (f.size() >= 5) {
                p.audio_rate = std::stoi(f[2]);
                p.audio_channels = std::stoi(f[3]);
            }
        }
    }
    // A second run prints "dts_time,flags" per video packet; its exit code is not checked, so a
    // failure just leaves both lists empty.
    const auto packets = testsupport::run_process(
        {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=dts_time,flags", "-of", "csv=p=0", path},
        {}, std::chrono::seconds(60));
    std::istringstream times(packets.out);
    for (std::string line; std::getline(times, line);) {
        const auto comma = line.find(',');
        // Lines with no comma or an N/A time are skipped as a whole, so video_dts_s and video_key
        // stay the same length and in step.
        if (comma == std::string::npos || line.compare(0, comma, "N/A") == 0) continue;
        p.video_dts_s.push_back(std::stod(line.substr(0, comma)));
        p.video_key.push_back(line.find('K', comma) != std::string::npos);
    }
    return p;
}

}  // namespace pubwire::testing

namespace pubwire::testing {

Feed feed_of(const std::vector<FlvTag>& tags) {
    Feed feed;
    for (const FlvTag& t : tags) {
        const auto& b = t.body;
        // Only H.264 video tags (codec id 7) and AAC audio tags (sound format 10) are used; every
        // other tag is skipped.
        if (t.type == 9 && b.size() >= 5 && (b[0] & 0x0F) == 7) {
            if (b[1] == 0 && b.size() >= 5 + 8) {
                // AVCDecoderConfigurationRecord: one SPS and one PPS as ffmpeg writes it.
                const std::size_t n_sps = b[5 + 5] & 0x1F;
                // Record byte 5 (body byte 10) holds the SPS count in its low 5 bits; entries
                // begin at record byte 6, each a 16-bit big-endian length and then the bytes.
                std::size_t at = 5 + 6;
                for (std::size_t i = 0; i < n_sps && at + 2 <= b.size(); ++i) {
                    const std::size_t len = std::size_t(b[at]) << 8 | b[at + 1];
                    // assign replaces, so when more than one SPS is listed the last one is kept;
                    // the same holds for the PPS below.
                    feed.sps.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 2), b.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
                    at += 2 + len;
                }
                // The PPS count is the single byte after the last SPS, or 0 when the body ends
                // there.
                const std::size_t n_pps = at < b.size() ? b[at] : 0;
                ++at;
                for (std::size_t i = 0; i < n_pps && at + 2 <= b.size(); ++i) {
                    const std::size_t len = std::size_t(b[at]) << 8 | b[at + 1];
                    feed.pps.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 2), b.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
                    at += 2 + len;
                }
            } else if (b[1] == 1) {
                std::int32_t ct = std::int32_t(b[2]) << 16 | std::int32_t(b[3]) << 8 | b[4];
                // Sign-extends the 24-bit value: 0xFFFFD8 becomes -40, while 0x000021 stays 33.
                if (ct & 0x800000) ct -= 0x1000000;
                Frame f;
                f.video = true;
                // Frame type 1 in the high nibble marks a keyframe.
                f.key = (b[0] >> 4) == 1;
                f.dts = t.ts;
                // Presentation time is decode time plus the offset, e.g. tag time 66 with offset
                // 33 gives pts 99.
                f.pts = t.ts + ct;
                // The body after the 5-byte header holds the length-prefixed NAL units, kept as
                // FLV carries them.
                f.data.assign(b.begin() + 5, b.end());
                feed.frames.push_back(std::move(f));
                ++feed.video_frames;
            }
        } else if (t.type == 8 && b.size() >= 2 && (b[0] >> 4) == 10) {
            // AAC packet type 0 is the AudioSpecificConfig; any other value is taken as a raw
            // frame.
            if (b[1] == 0) {
                feed.audio_config.assign(b.begin() + 2, b.end());
            } else {
                Frame f;
                f.dts = f.pts = t.ts;
                f.data.assign(b.begin() + 2, b.end());
                feed.frames.push_back(std::move(f));
                ++feed.audio_frames;
            }
        }
    }
    return feed;
}

}  // namespace pubwire::testing

namespace pubwire::testing {

// Every picture is scaled to 16x16 gray and written as raw 8-bit bytes, so each takes exactly 256
// bytes; passthrough gives one output picture per decoded picture, none duplicated or dropped.
std::vector<double> picture_means(const std::string& path) {
    const auto r = testsupport::run_process({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-vf", "scale=16:16",
                                             "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                            {}, std::chrono::seconds(60));
    std::vector<double> means;
    // A trailing partial picture is ignored.
    for (std::size_t at = 0; at + 256 <= r.out.size(); at += 256) {
        double sum = 0;
        // The cast to unsigned char keeps pixel values above 127 from turning negative where char
        // is signed.
        for (std::size_t i = 0; i < 256; ++i) sum += static_cast<unsigned char>(r.out[at + i]);
        means.push_back(sum / 256);
    }
    return means;
}

// Empty and N/A lines are skipped; every other line must parse as a number.
std::vector<double> probe_list(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = testsupport::run_process(argv, {}, std::chrono::seconds(60));
    std::vector<double> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line != "N/A") out.push_back(std::stod(line));
    }
    return out;
}

}  // namespace pubwire::testing
