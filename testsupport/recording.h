#pragma once
// What a recording holds, as ffprobe reads it: the video packets of its first video stream, and
// measures over them that the capture tests and benches share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct VideoPacket {
    std::int64_t ms = 0;  // decoding time
    std::size_t bytes = 0;
    bool key = false;
};

// The video packets of a recording in file order; empty when ffprobe cannot read it.
std::vector<VideoPacket> video_packets(const std::string& path);

// The longest time in ms from one key frame to the next, and from the last one to the last packet.
std::int64_t longest_key_spacing_ms(const std::vector<VideoPacket>& packets);

// The longest time in ms between two packets once `after_ms` of the recording have gone by.
std::int64_t longest_gap_ms(const std::vector<VideoPacket>& packets, std::int64_t after_ms);

}  // namespace testsupport
