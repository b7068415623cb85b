/*
 * Runs ffprobe on a recording, turns each packet of its first video stream into a decode time in
 * ms, a size and a key flag, and measures that list: the longest spacing between key frames and
 * the longest gap between packets.
 */
#include "recording.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include "process.h"

namespace testsupport {

std::vector<VideoPacket> video_packets(const std::string& path) {
    const auto r = run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=dts_time,size,flags", "-of", "csv=p=0", path},
                               {}, std::chrono::seconds(60));
    std::vector<VideoPacket> packets;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(','), second = line.find(',', comma + 1);
        // Lines short of two commas, or with no decode time (N/A), are skipped rather than ending
        // the parse.
        if (comma == std::string::npos || second == std::string::npos || line.starts_with("N/A")) continue;
        // ffprobe gives seconds, so "1.2345" becomes 1235 ms after rounding; flags that start with
        // K mark a key frame.
        packets.push_back({std::llround(std::stod(line.substr(0, comma)) * 1000), std::stoul(line.substr(comma + 1, second - comma - 1)),
                           line.substr(second + 1).starts_with("K")});
    }
    return packets;
}

std::int64_t longest_key_spacing_ms(const std::vector<VideoPacket>& packets) {
    std::int64_t last_key = -1, longest = 0;
    for (const auto& p : packets) {
        if (!p.key) continue;
        if (last_key >= 0) longest = std::max(longest, p.ms - last_key);
        last_key = p.ms;
    }
    if (last_key >= 0 && !packets.empty()) longest = std::max(longest, packets.back().ms - last_key);
    return longest;
}

std::int64_t longest_gap_ms(const std::vector<VideoPacket>& packets, std::int64_t after_ms) {
    std::int64_t longest = 0;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        // after_ms counts from the first packet's time, not from zero: with the first packet at
        // 200 ms and after_ms 1000, only gaps ending after 1200 ms count.
        if (packets[i].ms - packets.front().ms > after_ms) longest = std::max(longest, packets[i].ms - packets[i - 1].ms);
    }
    return longest;
}

}  // namespace testsupport
