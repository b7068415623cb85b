#pragma once
// Test media: short H.264 + AAC FLV files made by the ffmpeg command at test time, read back tag
// by tag, and probed with ffprobe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pubwire::testing {

struct FlvTag {
    std::uint8_t type = 0;  // 8 audio, 9 video, 18 data
    std::uint32_t ts = 0;   // milliseconds
    std::vector<std::uint8_t> body;
};

// Makes `path` with ffmpeg: `seconds` of a moving test picture at width x height and fps (H.264,
// keyframe every `gop` frames) and a stereo 48 kHz AAC tone; `kbps` is the video bit rate
// (0: the encoder's default quality). Gives ffmpeg's error text on failure, empty on success.
std::string make_flv(const std::string& path, double seconds, int width, int height, int fps, int gop, int kbps = 0);

// Every tag of an FLV file; empty when it cannot be read.
std::vector<FlvTag> read_flv(const std::string& path);

struct Probe {
    std::string video_codec, audio_codec;
    int width = 0, height = 0;
    int video_packets = 0, audio_packets = 0;
    int audio_rate = 0, audio_channels = 0;
    std::vector<double> video_dts_s;  // decode times of the video packets, in order
    std::vector<bool> video_key;      // keyframe flags of the video packets, in order
    std::string error;                // ffprobe's complaint, empty when it read the file
};

// What ffprobe reads in a media file.
Probe probe(const std::string& path);

// Each decoded picture's mean luma, in order, from pictures scaled down to 16 x 16.
std::vector<double> picture_means(const std::string& path);

// The numbers that ffprobe prints one per line for these arguments (after "-v error").
std::vector<double> probe_list(const std::vector<std::string>& args);

}  // namespace pubwire::testing

namespace pubwire::testing {

// What the caller of the C interface hands over for one FLV file: parameter sets, the audio
// config, and the frames with their times.
struct Frame {
    bool video = false;
    bool key = false;
    std::int64_t pts = 0, dts = 0;  // ms; audio uses dts
    std::vector<std::uint8_t> data;  // length-prefixed NAL units, or one raw AAC frame
};

struct Feed {
    std::vector<std::uint8_t> sps, pps, audio_config;
    std::vector<Frame> frames;  // in file order
    int video_frames = 0, audio_frames = 0;
};

// Splits the tags of an ffmpeg-made FLV into the C interface's inputs.
Feed feed_of(const std::vector<FlvTag>& tags);

}  // namespace pubwire::testing
