/*
 * Builds expected chunk bytes by pushing every header and payload byte straight into one vector.
 * It makes the same header choice, the same extended timestamps and the same chunk splits as
 * ChunkWriter. The tests feed both the same messages and require identical output.
 */
#pragma once
// Tests only: the plain chunking that copies every payload byte into one buffer, header by
// header, the way the publisher first wrote its messages. The writer's own forms must give
// these bytes exactly; the tests compare them against it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace pubwire::chunk::reference {

class Writer {
public:
    bool write(std::vector<std::uint8_t>& out, std::uint8_t csid, std::uint32_t timestamp, std::uint8_t type_id,
               std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
        if (csid < 2 || csid > 63 || payload.size() > 0xFFFFFF) return false;
        auto it = streams_.find(csid);
        // Same rule as ChunkWriter: type 1 only for a chunk stream already used, on the same
        // message stream, with no step back in time.
        const bool relative = it != streams_.end() && it->second.stream_id == stream_id && timestamp >= it->second.timestamp;
        const std::uint32_t value = relative ? timestamp - it->second.timestamp : timestamp;
        streams_[csid] = State{timestamp, stream_id};

        const bool extended = value >= 0xFFFFFF;
        out.push_back(static_cast<std::uint8_t>(csid | (relative ? 0x40 : 0x00)));
        put24(out, extended ? 0xFFFFFF : value);
        put24(out, static_cast<std::uint32_t>(payload.size()));
        out.push_back(type_id);
        if (!relative) {
            // Message stream id, low byte first.
            for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(stream_id >> shift));
        }
        if (extended) put32(out, value);
        const std::size_t piece = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_size, 1));
        std::size_t done = 0;
        // Runs once for an empty payload, writing only the header. Every later chunk starts with a
        // type 3 basic header and, when extended, the repeated 4-byte value.
        do {
            if (done > 0) {
                out.push_back(static_cast<std::uint8_t>(csid | 0xC0));
                if (extended) put32(out, value);
            }
            const std::size_t n = std::min(piece, payload.size() - done);
            out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(done),
                       payload.begin() + static_cast<std::ptrdiff_t>(done + n));
            done += n;
        } while (done < payload.size());
        return true;
    }

    std::uint64_t chunk_size = 128;

private:
    struct State {
        std::uint32_t timestamp = 0;
        std::uint32_t stream_id = 0;
    };
    static void put24(std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    static void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    std::map<std::uint8_t, State> streams_;
};

}  // namespace pubwire::chunk::reference
