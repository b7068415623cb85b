/*
 * Tests the channel layer: decoding each frame type at its length and finiteness edges, reading
 * framed input from a pipe, building event JSON, emitting from several threads, the exit gate and
 * the whole-text number readers. The helpers build the host's bytes with the header's own
 * encoders, and describe turns a decoded frame, or its absence, into a short string, so whole
 * tables of cases compare as text. The readFrames tests run the reader on the test thread while a
 * second thread fills the pipe. The emit test points event lines at a pipe and must restore
 * standard output before it closes that pipe.
 */
#include "channel/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace castwin::channel {
namespace {

std::string le32(std::uint32_t v) { return u32le(v); }
std::string le64(double d) { return f64le(d); }
std::string frame(std::uint8_t type, const std::string& payload) { return frameBytes(type, payload); }
// Unlike the header's two-argument soundPayload, this one writes only the header and zero-fills or
// cuts to `size`, so a case can say a frame count that the bytes do or do not cover: 100 stereo
// frames need 100 × 2 × 4 = 800 sample bytes after the 12 header bytes, so 812 is enough and 811
// is one short.
std::string soundPayload(double at, std::uint32_t n, std::size_t size) {
    std::string p = le64(at) + le32(n);
    p.resize(size, '\0');
    return p;
}
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// What a decoded frame says, in a form a table can hold.
std::string describe(const std::optional<Frame>& f) {
    // A payload that decode refuses becomes the text "skipped", so refusals sit in the same table
    // as decoded frames.
    if (!f) return "skipped";
    struct V {
        // std::to_string prints six decimals, which is why the wanted texts read "2.500000" and
        // "1000000000.000000".
        std::string operator()(const ClockFrame& c) { return "clock " + std::to_string(c.pair.ctx) + " " + std::to_string(c.pair.host); }
        // Counts samples, not frames: samples are interleaved left and right, so n = 100 frames
        // shows as "sound 200".
        std::string operator()(const SoundFrame& s) { return "sound " + std::to_string(s.samples.size()); }
        std::string operator()(const StopFrame&) { return "stop"; }
        std::string operator()(const SetOutputFrame& s) { return "setOutput " + std::to_string(s.payload.size()); }
        std::string operator()(const RemoveOutputFrame& r) { return "remove '" + r.id + "'"; }
        std::string operator()(const CapFrame& c) { return "cap " + std::to_string(c.kbps); }
        // Only the width is shown; it is enough to tell a crop apart from the "crop none" that a
        // zero or negative size gives.
        std::string operator()(const CropFrame& c) { return c.rect ? "crop " + std::to_string(c.rect->width) : "crop none"; }
        std::string operator()(const PingFrame& p) { return "ping " + std::to_string(p.id); }
    };
    return std::visit(V{}, *f);
}

struct DecodeCase {
    const char* name;
    std::uint8_t type;
    std::string payload;
    std::string want;
};

TEST(Decode, edgeCases) {
    // Each pair of neighbouring cases sits on either side of a rule. For the sound case with n =
    // 2^29, the samples would take 2^29 × 8 = 2^32 bytes, a size that is 0 in 32-bit arithmetic,
    // while only the 12 header bytes are there; the frame must still be skipped. A Ping shorter
    // than four bytes reads as id 0 rather than being skipped, and a Remove id that is not valid
    // UTF-8 comes out empty.
    const DecodeCase cases[] = {
        {"clock of 15 bytes", 1, std::string(15, '\0'), "skipped"},
        {"clock of 16 bytes", 1, le64(2.5) + le64(1e9), "clock 2.500000 1000000000.000000"},
        {"clock with NaN", 1, le64(nan) + le64(1e9), "skipped"},
        {"clock with infinite host", 1, le64(1) + le64(inf), "skipped"},
        {"cap of 3 bytes", 6, "\x01\x02\x03", "skipped"},
        {"cap of 4 bytes", 6, le32(2500), "cap 2500"},
        {"crop of 31 bytes", 7, std::string(31, '\0'), "skipped"},
        {"crop of 32 bytes", 7, le64(1) + le64(2) + le64(300) + le64(200), "crop 300.000000"},
        {"crop width 0 removes", 7, le64(1) + le64(2) + le64(0) + le64(200), "crop none"},
        {"crop height -1 removes", 7, le64(1) + le64(2) + le64(100) + le64(-1), "crop none"},
        {"crop with NaN", 7, le64(nan) + le64(2) + le64(100) + le64(100), "skipped"},
        {"sound n=100 in 811 bytes", 2, soundPayload(1, 100, 811), "skipped"},
        {"sound n=100 in 812 bytes", 2, soundPayload(1, 100, 812), "sound 200"},
        {"sound n=2^29 in 12 bytes", 2, soundPayload(1, 0x20000000u, 12), "skipped"},
        {"sound n=0 in 12 bytes", 2, soundPayload(1, 0, 12), "sound 0"},
        {"sound of 11 bytes", 2, std::string(11, '\0'), "skipped"},
        {"sound at infinity", 2, soundPayload(inf, 0, 12), "skipped"},
        {"ping empty", 8, "", "ping 0"},
        {"ping 01 00 00 00", 8, std::string("\x01\x00\x00\x00", 4), "ping 1"},
        {"ping of 3 bytes", 8, "\x05\x00\x00", "ping 0"},
        {"stop with payload", 3, "xyz", "stop"},
        {"remove, valid text", 5, "main", "remove 'main'"},
        {"remove, not UTF-8", 5, "ab\xff", "remove ''"},
        {"remove, surrogate", 5, "\xed\xa0\x80", "remove ''"},
        {"set output keeps bytes", 4, std::string("{\0}", 3), "setOutput 3"},
        {"type 0", 0, std::string(1000, 'x'), "skipped"},
        {"type 9", 9, std::string(1000, 'x'), "skipped"},
    };
    for (const DecodeCase& c : cases) {
        // Names the failing case in the report, since every case runs in one test.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(decode(c.type, c.payload)), c.want);
    }
}

TEST(Decode, soundSamplesInOrder) {
    // Two frames, so four interleaved samples follow the header.
    std::string p = le64(0.25) + le32(2);
    const float v[4] = {0.5f, -0.5f, 1.0f, -1.0f};
    for (float f : v) {
        std::uint32_t bits = 0;
        // Copies the float's bit pattern into an integer so le32 can write it in the order the
        // decoder reads floats.
        std::memcpy(&bits, &f, 4);
        p += le32(bits);
    }
    // Bytes past the n frames the header announces are not read as samples.
    p += "trailing bytes are ignored";
    const auto f = decode(2, p);
    ASSERT_TRUE(f);
    const auto& s = std::get<SoundFrame>(*f);
    EXPECT_EQ(s.at, 0.25);
    EXPECT_EQ(s.samples, (std::vector<float>{0.5f, -0.5f, 1.0f, -1.0f}));
}

// Reads what the writer sends through a pipe and lists the decoded frames.
std::vector<std::string> readAll(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The writer has its own thread because a pipe holds only a limited amount: writing a 16 MiB
    // frame before anything reads it would block the test for good.
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t w = ::write(fds[1], bytes.data() + off, bytes.size() - off);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::close(fds[1]);
    });
    std::vector<std::string> seen;
    // Returns once the input ends, which after a cut frame or an oversized length can be before
    // the writer has sent everything.
    readFrames(fds[0], [&](Frame&& f) { seen.push_back(describe(f)); });
    // Drain whatever the reader left so the writer can finish.
    char sink[65536];
    // Reads until the writer closes its end and read returns 0; only then can the writer be
    // joined.
    while (::read(fds[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    ::close(fds[0]);
    return seen;
}

TEST(ReadFrames, largestPayloadReadLargerEndsInput) {
    // A payload of exactly maxPayload bytes is taken, and the Ping after it is still read.
    const std::string big = frame(4, std::string(maxPayload, 'a'));
    EXPECT_EQ(readAll(big + frame(8, le32(7))), (std::vector<std::string>{"setOutput 16777216", "ping 7"}));
    // Only a type byte and a length of maxPayload + 1, with no payload: the length alone ends the
    // input, so the Ping that follows is never seen.
    const std::string tooBig = std::string(1, '\x04') + le32(maxPayload + 1);
    EXPECT_EQ(readAll(frame(8, le32(1)) + tooBig + frame(8, le32(2))), (std::vector<std::string>{"ping 1"}));
}

TEST(ReadFrames, shortFramesSkippedNextOneRead) {
    // Every frame here but the last is short or of an unknown type; each is skipped while its
    // length is still consumed, so the Stop at the end is found and is the only frame seen.
    const std::string bytes = frame(1, std::string(15, '\0')) + frame(6, "abc") + frame(7, std::string(31, '\0')) +
                              frame(9, std::string(1000, 'z')) + frame(0, "") + frame(3, "");
    EXPECT_EQ(readAll(bytes), (std::vector<std::string>{"stop"}));
}

TEST(ReadFrames, cutFramesEndInput) {
    const std::string ping = frame(8, le32(3));
    // A Stop frame is 5 bytes; keeping 3 cuts it inside its header.
    EXPECT_EQ(readAll(ping + frame(3, "").substr(0, 3)), (std::vector<std::string>{"ping 3"}));
    // The header is 5 bytes and the payload 10; keeping 9 cuts the payload after 4 bytes, which
    // ends the input just as a cut header does.
    EXPECT_EQ(readAll(ping + frame(4, "{\"id\":\"a\"}").substr(0, 9)), (std::vector<std::string>{"ping 3"}));
    EXPECT_EQ(readAll(""), (std::vector<std::string>{}));
}

TEST(CropOf, rule) {
    // Exactly four finite numbers with a positive width and height make a crop; three or five
    // numbers, a zero width, or an infinity or NaN anywhere give none.
    EXPECT_EQ(cropOf(std::vector<double>{10, 20, 300, 200}), (Rect{10, 20, 300, 200}));
    EXPECT_FALSE(cropOf(std::vector<double>{10, 20, 300}));
    EXPECT_FALSE(cropOf(std::vector<double>{10, 20, 300, 200, 5}));
    EXPECT_FALSE(cropOf(std::vector<double>{10, 20, 0, 200}));
    EXPECT_FALSE(cropOf(std::vector<double>{inf, 20, 300, 200}));
    EXPECT_FALSE(cropOf(std::vector<double>{0, 0, nan, 200}));
}

TEST(Event, compactLinesWithEscapes) {
    const double frame4[4] = {0, 0, 1280, 720.5};
    EXPECT_EQ(Event("window").numbers("frame", frame4).boolean("onScreen", true).json(),
              R"({"t":"window","frame":[0,0,1280,720.5],"onScreen":true})");
    EXPECT_EQ(Event("error").text("message", "a \"b\"\\\n\x01").boolean("permission", false).json(),
              R"({"t":"error","message":"a \"b\"\\\n\u0001","permission":false})");
    EXPECT_EQ(Event("x").text("bad", "a\xff").number("nan", nan).integer("n", -5).raw("o", Object().integer("k", 1).json()).json(),
              "{\"t\":\"x\",\"bad\":\"a\\ufffd\",\"nan\":null,\"n\":-5,\"o\":{\"k\":1}}");
    EXPECT_EQ(Event("time").number("host_ns", 123456789012.0).json(), R"({"t":"time","host_ns":123456789012})");
}

TEST(Emit, oneLinePerEventFromManyThreads) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    setEventFd(fds[1]);
    std::string all;
    // Drains the pipe while the emitting threads run, so their writes never wait on a full pipe.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(r));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // 4 threads × 50 events with a 300-byte pad give 200 lines, each long enough that
            // interleaved writes would show up as broken lines.
            for (int i = 0; i < 50; ++i) emit(Event("time").integer("id", t * 1000 + i).text("pad", std::string(300, 'p')));
        });
    }
    for (auto& th : threads) th.join();
    // Events go back to standard output before the write end is closed, so the reader thread sees
    // end of file.
    setEventFd(1);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::size_t lines = 0, start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
        const std::string line = all.substr(start, nl - start);
        EXPECT_TRUE(line.starts_with("{\"t\":\"time\"") && line.ends_with("\"}")) << line;
    }
    EXPECT_EQ(lines, 200u);
    // The text must end on a line feed: no partial line is left over.
    EXPECT_EQ(start, all.size());
}

TEST(ExitGate, firstCallerWinsLaterOnesWait) {
    // EXPECT_EXIT runs each block in a child process. Here the code given on a thread other than
    // main becomes the process's exit code.
    EXPECT_EXIT(
        {
            std::thread other([] { exitProcess(4); });
            other.join();
        },
        ::testing::ExitedWithCode(4), "");
    // Eight threads call at once; the first one ends the process with 6, and the others block
    // until it is gone rather than exiting a second time.
    EXPECT_EXIT(
        {
            std::vector<std::thread> ts;
            for (int i = 0; i < 8; ++i) ts.emplace_back([] { exitProcess(6); });
            for (auto& t : ts) t.join();
        },
        ::testing::ExitedWithCode(6), "");
}

TEST(Numbers, wholeTextOnly) {
    // A leading "+" is accepted, but spaces, empty text and a doubled sign are not, and an integer
    // reading rejects "5.0", values past int64 and, for readU32, anything past 4294967295 or
    // negative.
    EXPECT_EQ(readDouble("44100.5"), 44100.5);
    EXPECT_EQ(readDouble("+3"), 3.0);
    EXPECT_FALSE(readDouble(" 3"));
    EXPECT_FALSE(readDouble("3 "));
    EXPECT_FALSE(readDouble(""));
    EXPECT_FALSE(readDouble("++3"));
    EXPECT_EQ(readInt("-5"), -5);
    EXPECT_FALSE(readInt("5.0"));
    EXPECT_FALSE(readInt("99999999999999999999"));
    EXPECT_EQ(readU32("4294967295"), 4294967295u);
    EXPECT_FALSE(readU32("4294967296"));
    EXPECT_FALSE(readU32("-1"));
    // Window ids also in hexadecimal, as xwininfo prints them; junk stays junk.
    EXPECT_EQ(readWindowID("0x1a00007"), 0x1a00007u);
    EXPECT_EQ(readWindowID("0XFFFFFFFF"), 0xffffffffu);
    EXPECT_EQ(readWindowID("27262983"), 27262983u);
    // The hex form needs at least one digit after the prefix, takes no sign, no second prefix,
    // nothing past 32 bits and no non-hex digit; without the prefix, hex letters are rejected.
    for (const char* junk : {"0x", "0x-1", "0x+1", "0x0x1", "0x100000000", "0x1g", " 0x1", "0x1 ", "x1", "1a"}) {
        EXPECT_FALSE(readWindowID(junk)) << junk;
    }
    // Adding 1 to INT64_MAX stays at INT64_MAX instead of wrapping.
    EXPECT_EQ(bump(INT64_MAX), INT64_MAX);
    EXPECT_EQ(bump(5, 2), 7);
}

}  // namespace
}  // namespace castwin::channel
