#pragma once
// RTMP chunk stream: messages cut into chunks (ChunkWriter) and reassembled from chunks
// (ChunkReader). No I/O and no message meanings: callers choose chunk stream ids, message types
// and chunk sizes. The writer appends to a byte vector, or to a Gather list that refers to large
// payloads where they lie instead of copying them.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace pubwire::chunk {

struct RtmpMessage {
    std::vector<std::uint8_t> payload;
    std::uint32_t stream_id = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t type_id = 0;
    friend bool operator==(const RtmpMessage&, const RtmpMessage&) = default;
};

struct InChunkState {
    std::vector<std::uint8_t> payload;  // collected bytes of the message in progress
    std::uint64_t length = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t delta = 0;
    std::uint32_t stream_id = 0;
    std::uint8_t type_id = 0;
    bool seen = false;
    bool extended = false;
};

// Nothing (more bytes needed), a message, or a fixed error text after which the stream cannot be
// parsed further.
struct NeedMore {};
struct ReadError { const char* text; };
using ReadResult = std::variant<NeedMore, RtmpMessage, ReadError>;

inline constexpr const char* err_no_header = "a chunk leans on a header that never came";
inline constexpr const char* err_too_large = "a message larger than a publisher is ever sent";
inline constexpr const char* err_too_much = "the server left more unfinished messages than a publisher holds";

// A publisher only receives small answers; longer messages are refused.
inline constexpr std::uint64_t max_message_bytes = 1048576;
// Bytes collected for unfinished messages across all chunk streams: a server that opens many
// chunk streams and never finishes their messages cannot make the reader hold more.
inline constexpr std::uint64_t max_collected_bytes = 4 * 1048576;

class ChunkReader {
public:
    // Takes a copy of freshly received bytes.
    void push(std::span<const std::uint8_t> bytes);
    // One message, nothing (the incomplete chunk is not consumed), or an error.
    [[nodiscard]] ReadResult next();

    std::uint64_t chunk_size = 128;
    std::uint64_t received = 0;

    [[nodiscard]] std::size_t buffered() const noexcept { return buf_.size() - pos_; }

private:
    std::vector<std::uint8_t> buf_;
    std::map<std::uint32_t, InChunkState> streams_;
    std::uint64_t pos_ = 0;
    std::uint64_t collected_ = 0;  // sum of every stream's collected payload
};

// A payload that several destinations send: made once, never changed, shared by all of them.
using Shared = std::shared_ptr<const std::vector<std::uint8_t>>;

// Bytes ready for one gathered write, as pieces in order: chunk headers and small payloads copied
// into the list's own buffer, larger payload pieces referred to inside the shared buffers the
// list holds until it is cleared.
class Gather {
public:
    // Payload pieces shorter than this are copied: a copy is cheaper than another piece.
    static constexpr std::size_t min_referred = 256;

    void put(std::uint8_t byte);
    void copy(const std::uint8_t* data, std::size_t n);
    // `data` lies inside a buffer this list holds.
    void refer(const std::uint8_t* data, std::size_t n);
    void hold(Shared buffer);
    void clear() noexcept;

    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t pieces() const noexcept { return pieces_.size(); }
    [[nodiscard]] std::span<const std::uint8_t> piece(std::size_t i) const noexcept {
        const Piece& p = pieces_[i];
        return {p.data != nullptr ? p.data : own_.data() + p.offset, p.size};
    }
    // Every byte in order, in one buffer.
    void flatten(std::vector<std::uint8_t>& out) const;

private:
    struct Piece {
        const std::uint8_t* data = nullptr;  // null: in own_ at offset
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    void grow_own(std::size_t n);

    std::vector<std::uint8_t> own_;
    std::vector<Piece> pieces_;
    std::vector<Shared> held_;
    std::size_t size_ = 0;
};

struct OutChunkState {
    std::uint32_t timestamp = 0;
    std::uint32_t stream_id = 0;
};

class ChunkWriter {
public:
    // Appends the chunks of one message to `out`; a chunk stream id outside 2..63 or a payload
    // longer than 0xFFFFFF bytes writes nothing, changes nothing and gives false.
    bool write(std::vector<std::uint8_t>& out, std::uint8_t chunk_stream_id, std::uint32_t timestamp,
               std::uint8_t type_id, std::uint32_t stream_id, std::span<const std::uint8_t> payload);
    // The same bytes as pieces of a gathered write, the payload copied.
    bool write(Gather& out, std::uint8_t chunk_stream_id, std::uint32_t timestamp, std::uint8_t type_id,
               std::uint32_t stream_id, std::span<const std::uint8_t> payload);
    // The same bytes, the payload referred to and held by `out` rather than copied.
    bool write(Gather& out, std::uint8_t chunk_stream_id, std::uint32_t timestamp, std::uint8_t type_id,
               std::uint32_t stream_id, const Shared& payload);

    std::uint64_t chunk_size = 128;

private:
    template <class Sink>
    bool emit(Sink& out, std::uint8_t chunk_stream_id, std::uint32_t timestamp, std::uint8_t type_id,
              std::uint32_t stream_id, std::span<const std::uint8_t> payload);

    std::map<std::uint8_t, OutChunkState> streams_;
};

}  // namespace pubwire::chunk
