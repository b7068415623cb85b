/*
 * Checks ChunkWriter output against hand-built headers and against reference::Writer, checks
 * Gather's piece layout and buffer holding, and checks ChunkReader's reassembly. Reader tests feed
 * bytes through read_in_pieces, which pushes at chosen cuts and drains after each push. A message
 * split across pushes must therefore come out the same as one pushed whole. Error cases check the
 * fixed error texts and the size caps at their exact edges.
 */
#include "chunk/chunk.h"

#include "chunk/chunk_reference.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace pubwire::chunk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Neighbouring bytes and different seeds give different values, so a misplaced or swapped piece
// changes the compared bytes.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Every message that the reader gives for the bytes, or the error text.
struct Drained {
    std::vector<RtmpMessage> messages;
    const char* error = nullptr;
};

// Calls next() until it asks for more bytes or fails; an error stops draining, and later messages
// are not collected.
void drain(ChunkReader& r, Drained& d) {
    for (;;) {
        auto next = r.next();
        if (std::holds_alternative<NeedMore>(next)) return;
        if (auto* e = std::get_if<ReadError>(&next)) {
            d.error = e->text;
            return;
        }
        d.messages.push_back(std::get<RtmpMessage>(std::move(next)));
    }
}

// Cuts must be increasing offsets. Draining after each push makes messages that span a cut be read
// across pushes.
Drained read_in_pieces(const Bytes& bytes, const std::vector<std::size_t>& cuts, std::uint64_t chunk_size = 128) {
    ChunkReader r;
    r.chunk_size = chunk_size;
    Drained d;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        r.push(std::span(bytes).subspan(from, cut - from));
        drain(r, d);
        from = cut;
    }
    r.push(std::span(bytes).subspan(from));
    drain(r, d);
    return d;
}

// Expected header: 0x06 is type 0 on chunk stream 6, timestamp 5000 = 0x001388, length 10000 =
// 0x002710, type 9, then stream 1 low byte first. The payload splits 4096, 4096 and 1808, each
// later chunk led by 0xC6. The second message is type 1 (0x46) with delta 5033 - 5000 = 33 = 0x21.
TEST(ChunkWriter, long_video_message_vector) {
    ChunkWriter w;
    w.chunk_size = 4096;
    const Bytes payload = pattern(10000);
    Bytes out;
    w.write(out, 6, 5000, 9, 1, payload);

    Bytes want{0x06, 0x00, 0x13, 0x88, 0x00, 0x27, 0x10, 0x09, 0x01, 0x00, 0x00, 0x00};
    want.insert(want.end(), payload.begin(), payload.begin() + 4096);
    want.push_back(0xC6);
    want.insert(want.end(), payload.begin() + 4096, payload.begin() + 8192);
    want.push_back(0xC6);
    want.insert(want.end(), payload.begin() + 8192, payload.end());
    EXPECT_EQ(out, want);

    Bytes next;
    w.write(next, 6, 5033, 9, 1, Bytes{1, 2});
    EXPECT_EQ(next, (Bytes{0x46, 0x00, 0x00, 0x21, 0x00, 0x00, 0x02, 0x09, 1, 2}));
}

struct HeaderCase {
    const char* name;
    std::uint32_t first_ts, first_stream;
    std::uint32_t second_ts, second_stream;
    std::uint8_t want_second_basic;
};

TEST(ChunkWriter, header_type_choice) {
    // 0x43 is a type 1 basic header on chunk stream 3 and 0x03 a type 0 one. With a one-byte
    // payload, that is 1 + 7 + 1 bytes for type 1 and 1 + 11 + 1 for type 0.
    const HeaderCase cases[] = {
        {"same stream and time: type 1 delta 0", 0, 0, 0, 0, 0x43},
        {"later time: type 1", 100, 1, 140, 1, 0x43},
        {"other message stream: type 0", 0, 0, 0, 1, 0x03},
        {"earlier time: type 0", 100, 1, 99, 1, 0x03},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkWriter w;
        Bytes out;
        w.write(out, 3, c.first_ts, 20, c.first_stream, Bytes{9});
        ASSERT_EQ(out[0], 0x03);
        Bytes second;
        w.write(second, 3, c.second_ts, 20, c.second_stream, Bytes{9});
        EXPECT_EQ(second[0], c.want_second_basic);
        EXPECT_EQ(second.size(), c.want_second_basic == 0x43 ? 1u + 7 + 1 : 1u + 11 + 1);
    }
}

TEST(ChunkWriter, two_commands_type0_then_type1_with_zero_delta) {
    ChunkWriter w;
    Bytes out;
    w.write(out, 3, 0, 20, 0, Bytes{0xAA});
    w.write(out, 3, 0, 20, 0, Bytes{0xBB});
    EXPECT_EQ(out, (Bytes{0x03, 0, 0, 0, 0, 0, 1, 20, 0, 0, 0, 0, 0xAA,  //
                          0x43, 0, 0, 0, 0, 0, 1, 20, 0xBB}));
}

TEST(ChunkWriter, extended_timestamp_repeats_after_every_continuation) {
    ChunkWriter w;
    Bytes out;
    const Bytes payload = pattern(300);
    w.write(out, 4, 0x01000000, 8, 1, payload);
    // Timestamp 0x01000000 needs more than 24 bits, so the field reads FF FF FF, the length is 300
    // = 0x00012C, and 01 00 00 00 follows the stream id. At the default chunk size of 128, the
    // payload goes out as 128, 128 and 44 bytes, each continuation being 0xC4 plus the value.
    Bytes want{0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x2C, 0x08, 0x01, 0, 0, 0, 0x01, 0x00, 0x00, 0x00};
    want.insert(want.end(), payload.begin(), payload.begin() + 128);
    want.insert(want.end(), {0xC4, 0x01, 0x00, 0x00, 0x00});
    want.insert(want.end(), payload.begin() + 128, payload.begin() + 256);
    want.insert(want.end(), {0xC4, 0x01, 0x00, 0x00, 0x00});
    want.insert(want.end(), payload.begin() + 256, payload.end());
    EXPECT_EQ(out, want);

    // Exactly 0xFFFFFF is extended too.
    Bytes edge;
    ChunkWriter w2;
    w2.write(edge, 4, 0xFFFFFF, 8, 1, Bytes{7});
    EXPECT_EQ(edge, (Bytes{0x04, 0xFF, 0xFF, 0xFF, 0, 0, 1, 8, 1, 0, 0, 0, 0x00, 0xFF, 0xFF, 0xFF, 7}));
}

TEST(ChunkWriter, refuses_ids_outside_2_to_63_and_oversize_payloads) {
    struct Case { std::uint8_t csid; std::size_t size; bool written; };
    // Ids 1 and 64 would need a longer basic header, and 0x1000000 bytes do not fit the 24-bit
    // length.
    const Case cases[] = {{1, 1, false}, {64, 1, false}, {2, 1, true}, {63, 1, true}, {3, 0x1000000, false}, {3, 0xFFFFFF, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "csid " << int(c.csid) << " size " << c.size);
        ChunkWriter w;
        // Large enough that a 0xFFFFFF-byte payload fits in one chunk.
        w.chunk_size = 1 << 24;
        Bytes out;
        w.write(out, c.csid, 10, 20, 0, Bytes(c.size));
        EXPECT_EQ(!out.empty(), c.written);
        // A refused message leaves no state: the next one on that id is still type 0.
        if (!c.written && c.csid >= 2 && c.csid <= 63) {
            Bytes next;
            w.write(next, c.csid, 10, 20, 0, Bytes{1});
            EXPECT_EQ(next[0] >> 6, 0);
        }
    }
}

TEST(ChunkWriter, empty_payload_is_one_header) {
    ChunkWriter w;
    Bytes out;
    // Header only: type 0 on id 2, timestamp 0, length 0, type 1 and stream 0, followed by no
    // payload bytes.
    w.write(out, 2, 0, 1, 0, {});
    EXPECT_EQ(out, (Bytes{0x02, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

// Writer output read back at every split point and byte by byte.
TEST(ChunkWriter, every_form_gives_the_bytes_of_plain_chunking) {
    // One writer state per form; the same message list, at chunk sizes from one byte to larger
    // than any message, with timestamps that go back, jump past 24 bits, and stream id changes.
    struct Msg { std::uint8_t csid; std::uint32_t ts; std::uint8_t type; std::uint32_t stream; std::size_t size; };
    // Sizes 255 and 256 sit on either side of Gather::min_referred, and 4096 and 4097 on either
    // side of a chunk size. On chunk stream 6, the step to 0xFFFFFE is a plain delta and the step
    // to 0x2000000 an extended delta. The switch to stream 2 is type 0 with an extended absolute
    // time, and the step back to 5 is type 0 again.
    const Msg msgs[] = {
        {2, 0, 1, 0, 4},           {3, 0, 20, 0, 180},        {8, 0, 18, 1, 300},
        {6, 0, 9, 1, 0},           {6, 0, 9, 1, 5000},        {4, 21, 8, 1, 255},
        {4, 42, 8, 1, 256},        {6, 33, 9, 1, 4096},       {6, 66, 9, 1, 4097},
        {4, 10, 8, 1, 370},        {6, 0xFFFFFE, 9, 1, 9000}, {6, 0x2000000, 9, 1, 9000},
        {6, 0x2000021, 9, 1, 600}, {6, 0x2000042, 9, 2, 600}, {6, 5, 9, 2, 12000},
    };
    // Chunk size 1 puts every payload byte in its own chunk; 1 << 20 keeps every message in one
    // chunk.
    for (const std::uint64_t chunk_size : {1ull, 128ull, 255ull, 4096ull, 1ull << 20}) {
        SCOPED_TRACE(chunk_size);
        reference::Writer ref;
        ChunkWriter plain, copied, shared;
        ref.chunk_size = plain.chunk_size = copied.chunk_size = shared.chunk_size = chunk_size;
        Bytes want, got_plain;
        Gather got_copied, got_shared;
        for (std::size_t i = 0; i < std::size(msgs); ++i) {
            const Msg& m = msgs[i];
            const auto body = std::make_shared<const Bytes>(pattern(m.size, static_cast<std::uint8_t>(i)));
            ASSERT_TRUE(ref.write(want, m.csid, m.ts, m.type, m.stream, *body));
            ASSERT_TRUE(plain.write(got_plain, m.csid, m.ts, m.type, m.stream, *body));
            ASSERT_TRUE(copied.write(got_copied, m.csid, m.ts, m.type, m.stream, *body));
            // The shared form receives the pointer itself, so its Gather refers into body and
            // holds it after this loop turn drops its own reference.
            ASSERT_TRUE(shared.write(got_shared, m.csid, m.ts, m.type, m.stream, body));
        }
        EXPECT_EQ(got_plain, want);
        for (const Gather* g : {&got_copied, &got_shared}) {
            Bytes flat;
            g->flatten(flat);
            EXPECT_EQ(g->size(), want.size());
            EXPECT_EQ(flat, want);
        }
    }
}

TEST(Gather, sends_large_shared_payloads_from_where_they_lie) {
    // A shared payload is not copied: its chunks are pieces inside the caller's buffer, which the
    // list keeps alive after the caller lets go; pieces too short to be worth it are copied.
    ChunkWriter w;
    w.chunk_size = 4096;
    Gather g;
    // The chunks are 4096, 4096 and 100 bytes. The first two are referred, and the 100-byte tail
    // is under min_referred and copied, so only offsets 0 and 4096 lie inside the buffer.
    constexpr std::size_t size = 2 * 4096 + 100;  // two full chunks and a 100-byte tail
    auto body = std::make_shared<const Bytes>(pattern(size));
    const std::uint8_t* const at = body->data();
    ASSERT_TRUE(w.write(g, 6, 0, 9, 1, body));
    // From here on, only the Gather's held reference keeps the buffer alive, which the flatten
    // below depends on.
    body.reset();
    std::vector<std::size_t> inside;
    for (std::size_t i = 0; i < g.pieces(); ++i) {
        const auto p = g.piece(i);
        if (p.data() >= at && p.data() < at + size) inside.push_back(static_cast<std::size_t>(p.data() - at));
    }
    EXPECT_EQ(inside, (std::vector<std::size_t>{0, 4096}));
    Bytes flat;
    g.flatten(flat);
    // 12 bytes of type 0 header, the payload, and one basic header byte before each of the two
    // continuation chunks.
    ASSERT_EQ(flat.size(), 12u + size + 2);
    const Bytes want = pattern(size);
    EXPECT_TRUE(std::equal(flat.begin() + 12, flat.begin() + 12 + 4096, want.begin()));
    EXPECT_TRUE(std::equal(flat.end() - 100, flat.end(), want.end() - 100));

    g.clear();
    EXPECT_TRUE(g.empty());
    EXPECT_EQ(g.pieces(), 0u);
}

TEST(ChunkReader, reads_writer_output_at_every_split_and_byte_by_byte) {
    ChunkWriter w;
    Bytes stream;
    std::vector<RtmpMessage> sent;
    const auto add = [&](std::uint8_t csid, std::uint32_t ts, std::uint8_t type, std::uint32_t msid, Bytes payload) {
        w.write(stream, csid, ts, type, msid, payload);
        sent.push_back(RtmpMessage{std::move(payload), msid, ts, type});
    };
    // The second message on id 3 is type 1 with delta 0. The first message on id 6 is extended and
    // spans two chunks with the value repeated, while the second is a small type 1 delta. Id 4
    // carries an empty payload, 129 bytes need a one-byte second chunk, and 63 is the largest
    // one-byte id.
    add(3, 0, 20, 0, pattern(300, 1));
    add(3, 0, 20, 0, pattern(5, 2));
    add(6, 0x01000005, 9, 1, pattern(200, 3));
    add(4, 10, 8, 1, {});
    add(6, 0x01000040, 9, 1, pattern(129, 4));
    add(63, 7, 18, 2, pattern(128, 5));

    // Whole, then every single split point.
    {
        const Drained d = read_in_pieces(stream, {});
        EXPECT_EQ(d.error, nullptr);
        EXPECT_EQ(d.messages, sent);
    }
    // Cutting at every offset splits each header field and each payload boundary once.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        const Drained d = read_in_pieces(stream, {cut});
        ASSERT_EQ(d.error, nullptr) << "cut " << cut;
        ASSERT_EQ(d.messages, sent) << "cut " << cut;
    }
    // Cuts after every byte, so each push holds a single byte.
    std::vector<std::size_t> every(stream.size() - 1);
    std::iota(every.begin(), every.end(), 1);
    const Drained bytewise = read_in_pieces(stream, every);
    EXPECT_EQ(bytewise.error, nullptr);
    EXPECT_EQ(bytewise.messages, sent);
}

TEST(ChunkReader, incomplete_chunk_changes_nothing) {
    // A type 0 chunk cut short gives nothing; pushing the rest gives the message once.
    ChunkWriter w;
    Bytes stream;
    w.write(stream, 5, 77, 20, 0, pattern(50));
    // Cut 0 pushes nothing, cut 1 leaves only the basic header, and larger cuts split the message
    // header and then the payload.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        ChunkReader r;
        r.push(std::span(stream).first(cut));
        ASSERT_TRUE(std::holds_alternative<NeedMore>(r.next()));
        // A second call still gives nothing, showing that the first left no partial state behind.
        ASSERT_TRUE(std::holds_alternative<NeedMore>(r.next()));
        r.push(std::span(stream).subspan(cut));
        auto m = r.next();
        ASSERT_TRUE(std::holds_alternative<RtmpMessage>(m)) << "cut " << cut;
        EXPECT_EQ(std::get<RtmpMessage>(m).timestamp, 77u);
        EXPECT_TRUE(std::holds_alternative<NeedMore>(r.next()));
    }
}

TEST(ChunkReader, errors) {
    struct Case { const char* name; Bytes in; const char* error; };
    // The length bytes 0x10 0x00 0x01 make 1048577, one past max_message_bytes.
    const Case cases[] = {
        {"type 3 first on its chunk stream", {0xC3, 0x00}, err_no_header},
        {"type 2 first on its chunk stream", {0x83, 0, 0, 1}, err_no_header},
        {"1048577-byte message", {0x03, 0, 0, 0, 0x10, 0x00, 0x01, 20, 0, 0, 0, 0}, err_too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkReader r;
        r.push(c.in);
        auto next = r.next();
        ASSERT_TRUE(std::holds_alternative<ReadError>(next));
        EXPECT_STREQ(std::get<ReadError>(next).text, c.error);
    }
    // 1048576 bytes are accepted.
    ChunkReader r;
    // Length 0x100000 = 1048576 passes the check; only one payload byte is present, so the reader
    // waits for more.
    r.push(Bytes{0x03, 0, 0, 0, 0x10, 0x00, 0x00, 20, 0, 0, 0, 0, 1});
    EXPECT_TRUE(std::holds_alternative<NeedMore>(r.next()));
}

TEST(ChunkReader, timestamps_of_types_0_2_3) {
    // Type 0 at 1000, type 2 delta 40, then a type 3 message: 1000, 1040, 1080.
    const Bytes in{0x03, 0x00, 0x03, 0xE8, 0, 0, 1, 20, 0, 0, 0, 0, 0xA1,  //
                   0x83, 0x00, 0x00, 0x28, 0xA2,                          //
                   0xC3, 0xA3};
    // 0x83 is type 2 on chunk stream 3 with delta 0x28 = 40. 0xC3 is type 3 on a stream with
    // nothing collected, so it starts a new message and adds 40 again.
    const Drained d = read_in_pieces(in, {});
    ASSERT_EQ(d.messages.size(), 3u);
    EXPECT_EQ(d.messages[0].timestamp, 1000u);
    EXPECT_EQ(d.messages[1].timestamp, 1040u);
    EXPECT_EQ(d.messages[2].timestamp, 1080u);
    EXPECT_EQ(d.messages[2].payload, Bytes{0xA3});
}

TEST(ChunkReader, server_chunk_size_4096) {
    // A 5000-byte message as one 4096-byte chunk and one type 3 chunk of 904 bytes.
    const Bytes payload = pattern(5000);
    // 5000 = 0x001388; with the reader's chunk size at 4096, the type 3 chunk carries the
    // remaining 904 bytes.
    Bytes in{0x03, 0, 0, 0, 0x00, 0x13, 0x88, 20, 0, 0, 0, 0};
    in.insert(in.end(), payload.begin(), payload.begin() + 4096);
    in.push_back(0xC3);
    in.insert(in.end(), payload.begin() + 4096, payload.end());
    const Drained d = read_in_pieces(in, {}, 4096);
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].payload, payload);
}

TEST(ChunkReader, long_basic_headers) {
    struct Case { Bytes basic; std::uint32_t csid; };
    // Low bits 1 with 0x10 0x02: id 0x0210 + 64 = 592. Low bits 0 with 0x05: id 69.
    const Case cases[] = {{{0x01, 0x10, 0x02}, 592}, {{0x00, 0x05}, 69}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csid);
        // A message on that id, then a type 3 message on the same id leans on its header.
        Bytes in = c.basic;
        // Timestamp 5, length 1, type 20 and stream 0, followed by one payload byte.
        in.insert(in.end(), {0, 0, 5, 0, 0, 1, 20, 0, 0, 0, 0, 0xEE});
        Bytes again = c.basic;
        // Sets type 3 but keeps the low bits, so the same long basic header form names the same
        // id.
        again[0] |= 0xC0;
        in.insert(in.end(), again.begin(), again.end());
        in.push_back(0xEF);
        const Drained d = read_in_pieces(in, {});
        EXPECT_EQ(d.error, nullptr);
        ASSERT_EQ(d.messages.size(), 2u);
        // The type 3 message starts new and adds the stored delta of 0 to 5.
        EXPECT_EQ(d.messages[1].timestamp, 5u);
        EXPECT_EQ(d.messages[1].payload, Bytes{0xEF});
    }
}

TEST(ChunkReader, new_header_discards_an_unfinished_message) {
    // A type 1 header 0x43 with length 2 arrives on id 3 while 128 of 256 bytes are collected. The
    // collected bytes are dropped, and only the new two-byte message comes out.
    Bytes in{0x03, 0, 0, 0, 0, 1, 0, 20, 0, 0, 0, 0};  // 256-byte message
    const Bytes first = pattern(128);
    in.insert(in.end(), first.begin(), first.end());
    in.insert(in.end(), {0x43, 0, 0, 0, 0, 0, 2, 20, 0xD1, 0xD2});
    const Drained d = read_in_pieces(in, {});
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].payload, (Bytes{0xD1, 0xD2}));
}

TEST(ChunkReader, chunk_size_zero_counts_as_one) {
    ChunkReader r;
    r.chunk_size = 0;
    // Length 2 is read one byte per chunk: 0xA1 in the first chunk, and 0xA2 after the type 3
    // header 0xC3.
    r.push(Bytes{0x03, 0, 0, 0, 0, 0, 2, 20, 0, 0, 0, 0, 0xA1, 0xC3, 0xA2});
    Drained d;
    drain(r, d);
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].payload, (Bytes{0xA1, 0xA2}));
}

TEST(ChunkReader, unfinished_messages_across_streams_are_capped) {
    // A hostile server opens a 1 MiB message on many chunk streams and never finishes one: the
    // reader fails once the unfinished bytes pass the cap instead of holding them all.
    ChunkReader r;
    // Each stream gets a 1 MiB header and 15 chunks of 64 KiB, one chunk short of finishing. The 4
    // MiB cap holds exactly 64 such chunks, so the 65th is refused and pushed ends at the cap plus
    // one piece.
    r.chunk_size = 65536;
    const Bytes piece(65536, 0x5A);
    const char* error = nullptr;
    std::uint64_t pushed = 0;
    for (std::uint8_t csid = 3; csid < 63 && error == nullptr; ++csid) {
        for (int k = 0; k < 15 && error == nullptr; ++k) {
            Bytes chunk;
            if (k == 0) chunk = {csid, 0, 0, 0, 0x10, 0x00, 0x00, 20, 0, 0, 0, 0};
            else chunk = {static_cast<std::uint8_t>(0xC0 | csid)};
            chunk.insert(chunk.end(), piece.begin(), piece.end());
            r.push(chunk);
            pushed += piece.size();
            auto next = r.next();
            if (auto* e = std::get_if<ReadError>(&next)) error = e->text;
        }
    }
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, err_too_much);
    EXPECT_LE(pushed, max_collected_bytes + piece.size());
}

TEST(ChunkReader, finished_messages_free_their_share_of_the_cap) {
    // Many full-size messages in a row never hit the cap.
    ChunkWriter w;
    w.chunk_size = 65536;
    ChunkReader r;
    r.chunk_size = 65536;
    // Eight 1 MiB messages make 8 MiB, twice the cap. Each message completes within one next()
    // call and gives its bytes back to the count.
    const Bytes payload = pattern(1048576);
    for (int i = 0; i < 8; ++i) {
        Bytes out;
        w.write(out, static_cast<std::uint8_t>(3 + i), 0, 20, 0, payload);
        r.push(out);
        auto m = r.next();
        ASSERT_TRUE(std::holds_alternative<RtmpMessage>(m)) << i;
    }
}

TEST(ChunkReader, counts_received_bytes) {
    ChunkReader r;
    // received counts every pushed byte, whether or not it has been parsed.
    r.push(Bytes(10));
    r.push(Bytes(5));
    EXPECT_EQ(r.received, 15u);
}

}  // namespace
}  // namespace pubwire::chunk
