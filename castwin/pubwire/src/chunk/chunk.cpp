/*
 * Reassembles RTMP messages from received bytes and cuts outgoing messages into chunks.
 * ChunkReader::push appends bytes, and next() parses one chunk at a time against per chunk stream
 * state in streams_. It commits that state only once a whole chunk is buffered, so a short buffer
 * leaves the reader unchanged. ChunkWriter::emit is written once against a sink offering put and
 * payload, and the three write overloads differ only in the sink: a byte vector, a Gather that
 * copies, or a Gather that refers to a shared payload and holds it. Gather keeps its pieces in
 * order and merges consecutive copied bytes into one piece of its own buffer.
 */
#include "chunk/chunk.h"

#include <algorithm>

namespace pubwire::chunk {

namespace {

// Big-endian 24-bit read, the width of timestamps, deltas and lengths; the caller has already
// checked that three bytes are available.
std::uint32_t be24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | be24(p + 1);
}

// The message stream id is the one header field stored low byte first: 01 00 00 00 reads as 1.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// Where the writer's bytes go: header bytes one at a time, payload pieces whole.
struct VectorSink {
    std::vector<std::uint8_t>& out;
    void put(std::uint8_t b) { out.push_back(b); }
    void payload(std::span<const std::uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); }
};

struct CopySink {
    Gather& out;
    void put(std::uint8_t b) { out.put(b); }
    void payload(std::span<const std::uint8_t> piece) { out.copy(piece.data(), piece.size()); }
};

// Payload pieces are referred to where they lie, though Gather::refer still copies pieces shorter
// than Gather::min_referred; the payload must lie in a buffer the Gather holds.
struct ReferSink {
    Gather& out;
    void put(std::uint8_t b) { out.put(b); }
    void payload(std::span<const std::uint8_t> piece) { out.refer(piece.data(), piece.size()); }
};

// Big-endian through whichever sink emit was given, so header bytes are identical in all three
// write forms.
template <class Sink>
void put24(Sink& out, std::uint32_t v) {
    out.put(static_cast<std::uint8_t>(v >> 16));
    out.put(static_cast<std::uint8_t>(v >> 8));
    out.put(static_cast<std::uint8_t>(v));
}

template <class Sink>
void put32(Sink& out, std::uint32_t v) {
    out.put(static_cast<std::uint8_t>(v >> 24));
    put24(out, v);
}

}  // namespace

void ChunkReader::push(std::span<const std::uint8_t> bytes) {
    // Compaction happens only here, never inside next(), so the pointer next() takes into buf_
    // stays valid for a whole call. A fully consumed buffer is emptied; otherwise the consumed
    // prefix is erased only once it passes 64 KiB, so that small pushes do not shift the unread
    // bytes every time.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 65536) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    received += bytes.size();
}

// Each loop turn consumes at most one chunk and returns as soon as a message completes, so callers
// call again until NeedMore or an error.
ReadResult ChunkReader::next() {
    for (;;) {
        const std::uint64_t avail = buf_.size() - pos_;
        if (avail == 0) return NeedMore{};
        const std::uint8_t* p = buf_.data() + pos_;
        // The top two bits give the header type 0..3. The low six bits give the chunk stream id,
        // where 0 and 1 announce a longer basic header.
        const unsigned fmt = p[0] >> 6;
        std::uint32_t csid = p[0] & 0x3F;
        std::uint64_t at = 1;
        if (csid == 0) {
            if (avail < 2) return NeedMore{};
            // One extra byte covers ids 64..319; for example 0x05 gives 69.
            csid = static_cast<std::uint32_t>(p[1]) + 64;
            at = 2;
        } else if (csid == 1) {
            if (avail < 3) return NeedMore{};
            // Two extra bytes, low byte first: 0x10 0x02 gives 2 * 256 + 16 + 64 = 592.
            csid = static_cast<std::uint32_t>(p[2]) * 256 + p[1] + 64;
            at = 3;
        }
        // Type 0 carries timestamp, length, type id and stream id; type 1 drops the stream id;
        // type 2 keeps only the delta; type 3 carries none.
        static constexpr std::uint64_t header_bytes[4] = {11, 7, 3, 0};
        const std::uint64_t mh = header_bytes[fmt];
        // Every NeedMore return comes before pos_ or any stream state changes, so the same header
        // is parsed again from its start once more bytes arrive.
        if (avail < at + mh) return NeedMore{};

        // Looked up without creating: a chunk that turns out incomplete must leave no trace.
        auto found = streams_.find(csid);
        const InChunkState fresh{};
        // An unknown stream reads as a default state, so types 0 and 1 work on it while types 2
        // and 3, which inherit fields, are refused.
        const InChunkState& st = found != streams_.end() ? found->second : fresh;
        if (fmt >= 2 && !st.seen) return ReadError{err_no_header};

        const std::uint8_t* h = p + at;
        std::uint32_t field = 0;
        std::uint64_t length = st.length;
        std::uint8_t type_id = st.type_id;
        std::uint32_t stream_id = st.stream_id;
        if (fmt <= 2) field = be24(h);
        if (fmt <= 1) {
            length = be24(h + 3);
            type_id = h[6];
        }
        if (fmt == 0) stream_id = le32(h + 7);
        at += mh;

        bool extended = st.extended;
        if (fmt <= 2) {
            // 0xFFFFFF in the 24-bit field means a 4-byte value follows and replaces it: FF FF FF
            // followed by 01 00 00 00 gives 0x01000000.
            extended = field == 0xFFFFFF;
            if (extended) {
                if (avail < at + 4) return NeedMore{};
                field = be32(p + at);
                at += 4;
            }
        } else if (st.extended) {
            // After an extended header, a type 3 chunk repeats the 4-byte value. It must be
            // skipped to reach the payload; the timestamp comes from the stored delta instead.
            if (avail < at + 4) return NeedMore{};
            at += 4;  // repeated extended timestamp, not used
        }

        if (length > max_message_bytes) return ReadError{err_too_large};

        // A type 3 chunk on a stream with collected bytes continues that message. On a stream with
        // none, it starts a new message with the previous length, type and delta.
        const bool continues = fmt == 3 && !st.payload.empty();
        const std::uint64_t have = continues ? st.payload.size() : 0;
        // A chunk carries the chunk size or what is left of the message, whichever is smaller, and
        // a chunk size of 0 counts as 1. For length 5000 at chunk size 4096, the chunks carry 4096
        // and then 904 bytes; a length of 0 takes no bytes and completes at once.
        const std::uint64_t size = std::min(std::max<std::uint64_t>(chunk_size, 1), length - have);
        if (avail < at + size) return NeedMore{};

        // Bytes of an unfinished message that this header abandons no longer count.
        const std::uint64_t discarded = continues ? 0 : st.payload.size();
        // The cap is tested against what collected_ would become, so dropping a 128-byte
        // unfinished message and adding 128 new bytes leaves the total unchanged.
        if (collected_ - discarded + size > max_collected_bytes) return ReadError{err_too_much};

        // Only here, with the whole chunk buffered and checked, is a missing stream entry created.
        InChunkState& s = found != streams_.end() ? found->second : streams_[csid];
        if (!continues) {
            s.payload.clear();
            collected_ -= discarded;
            // Type 0 sets the time and clears the delta; types 1 and 2 store the delta and add it;
            // a new type 3 message adds the stored delta again. Type 0 at 1000, type 2 with 40 and
            // then type 3 give 1000, 1040 and 1080.
            switch (fmt) {
            case 0: s.timestamp = field; s.delta = 0; break;
            case 1:
            case 2: s.delta = field; s.timestamp += field; break;
            default: s.timestamp += s.delta; break;
            }
        }
        s.length = length;
        s.type_id = type_id;
        s.stream_id = stream_id;
        // Type 3 keeps the earlier header's extended flag, so its continuations keep skipping the
        // repeated 4 bytes.
        if (fmt <= 2) s.extended = extended;
        s.seen = true;
        s.payload.insert(s.payload.end(), p + at, p + at + size);
        collected_ += size;
        pos_ += at + size;

        // When the message is incomplete, the loop goes on to the next buffered chunk, which may
        // belong to another chunk stream.
        if (s.payload.size() >= s.length) {
            RtmpMessage m;
            m.payload = std::move(s.payload);
            // The payload is reset explicitly because a moved-from vector is not guaranteed empty,
            // and an empty payload is what marks the next type 3 chunk as a new message.
            s.payload = {};
            // A finished message's bytes leave the cap count, so completed messages never add up
            // toward it.
            collected_ -= m.payload.size();
            m.stream_id = s.stream_id;
            m.timestamp = s.timestamp;
            m.type_id = s.type_id;
            return m;
        }
    }
}

// Consecutive copied bytes grow one own piece; at the start or after a referred piece, a new piece
// begins at the end of own_. Pieces keep an offset rather than a pointer because own_ may
// reallocate as it grows, and piece() resolves the offset when read.
void Gather::grow_own(std::size_t n) {
    if (pieces_.empty() || pieces_.back().data != nullptr) pieces_.push_back(Piece{nullptr, own_.size(), 0});
    pieces_.back().size += n;
    size_ += n;
}

void Gather::put(std::uint8_t byte) {
    grow_own(1);
    own_.push_back(byte);
}

void Gather::copy(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    grow_own(n);
    own_.insert(own_.end(), data, data + n);
}

void Gather::refer(const std::uint8_t* data, std::size_t n) {
    // A short piece is cheaper to copy than to keep as a separate piece, and copied bytes need no
    // held buffer.
    if (n < min_referred) {
        copy(data, n);
        return;
    }
    pieces_.push_back(Piece{data, 0, n});
    size_ += n;
}

void Gather::hold(Shared buffer) { held_.push_back(std::move(buffer)); }

// The held buffers are dropped together with the pieces that point into them.
void Gather::clear() noexcept {
    own_.clear();
    pieces_.clear();
    held_.clear();
    size_ = 0;
}

void Gather::flatten(std::vector<std::uint8_t>& out) const {
    out.reserve(out.size() + size_);
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const auto p = piece(i);
        out.insert(out.end(), p.begin(), p.end());
    }
}

template <class Sink>
bool ChunkWriter::emit(Sink& out, std::uint8_t csid, std::uint32_t timestamp, std::uint8_t type_id,
                       std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
    // This check comes before any state change, so a refused message leaves that chunk stream's
    // state as it was.
    if (csid < 2 || csid > 63 || payload.size() > 0xFFFFFF) return false;
    auto it = streams_.find(csid);
    // A type 1 delta is used only when this chunk stream has sent before, on the same message
    // stream, and time does not go back; otherwise type 0 sends the absolute time. First chunks
    // are never written as type 2 or 3.
    const bool relative = it != streams_.end() && it->second.stream_id == stream_id && timestamp >= it->second.timestamp;
    const std::uint32_t value = relative ? timestamp - it->second.timestamp : timestamp;
    // The new time is stored for type 1 as well, so the next delta is measured from this message.
    streams_[csid] = OutChunkState{timestamp, stream_id};

    // Exactly 0xFFFFFF is extended too, because that field value itself announces an extended
    // timestamp.
    const bool extended = value >= 0xFFFFFF;
    // Because csid is at most 63, the basic header is one byte; 0x40 marks type 1.
    out.put(static_cast<std::uint8_t>(csid | (relative ? 0x40 : 0x00)));
    put24(out, extended ? 0xFFFFFF : value);
    put24(out, static_cast<std::uint32_t>(payload.size()));
    out.put(type_id);
    if (!relative) {
        out.put(static_cast<std::uint8_t>(stream_id));
        out.put(static_cast<std::uint8_t>(stream_id >> 8));
        out.put(static_cast<std::uint8_t>(stream_id >> 16));
        out.put(static_cast<std::uint8_t>(stream_id >> 24));
    }
    if (extended) put32(out, value);

    const std::size_t piece = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_size, 1));
    std::size_t done = 0;
    // A do-while, so an empty payload still gives one header with no payload bytes.
    do {
        if (done > 0) {
            // Each further chunk starts with a type 3 basic header and, when extended, the 4-byte
            // value again. For example, 10000 bytes at chunk size 4096 go out as 4096, 4096 and
            // 1808.
            out.put(static_cast<std::uint8_t>(csid | 0xC0));
            if (extended) put32(out, value);
        }
        const std::size_t n = std::min(piece, payload.size() - done);
        out.payload(payload.subspan(done, n));
        done += n;
    } while (done < payload.size());
    return true;
}

bool ChunkWriter::write(std::vector<std::uint8_t>& out, std::uint8_t csid, std::uint32_t timestamp,
                        std::uint8_t type_id, std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
    VectorSink sink{out};
    return emit(sink, csid, timestamp, type_id, stream_id, payload);
}

bool ChunkWriter::write(Gather& out, std::uint8_t csid, std::uint32_t timestamp, std::uint8_t type_id,
                        std::uint32_t stream_id, std::span<const std::uint8_t> payload) {
    CopySink sink{out};
    return emit(sink, csid, timestamp, type_id, stream_id, payload);
}

bool ChunkWriter::write(Gather& out, std::uint8_t csid, std::uint32_t timestamp, std::uint8_t type_id,
                        std::uint32_t stream_id, const Shared& payload) {
    static const std::vector<std::uint8_t> nothing;
    // A null Shared is written as an empty payload.
    const std::vector<std::uint8_t>& bytes = payload ? *payload : nothing;
    ReferSink sink{out};
    if (!emit(sink, csid, timestamp, type_id, stream_id, bytes)) return false;
    // No piece is longer than the payload, so a payload under min_referred is copied whole and
    // needs no holding. Otherwise the list keeps the buffer alive for the pieces that point into
    // it, even after the caller drops its own reference.
    if (bytes.size() >= Gather::min_referred) out.hold(payload);
    return true;
}

}  // namespace pubwire::chunk
