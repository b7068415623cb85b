/*
 * Tests the command reader and the bulk lane by writing framed bytes (command lines, some followed
 * by little-endian float payloads) into a memory file or a loopback socket and checking what comes
 * out the other side. ReaderRun runs run_command_reader to completion on one thread and then
 * drains the control channel, so tests see every message in order and the end-of-input message (an
 * empty optional) last. The BulkLane fixture runs run_bulk_lane on its own thread for each test
 * and ends it in TearDown by shutting the listener down. Error lines go to a Capture sink, so
 * their exact text can be checked.
 */
#include "control/reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "testsupport/capture.h"
#include "testsupport/lines.h"
#include "testsupport/process.h"

namespace auralith::control {

// The readers speak the wire protocol throughout.
using namespace pipe;
using command::Planes;
namespace {

using Capture = testsupport::Capture<LineSink>;

// Builds a payload in the wire's byte order by shifting out the bit pattern a byte at a time, so
// the bytes come out the same on a host of either byte order; each float adds four bytes.
std::string f32(std::span<const float> values) {
    std::string out;
    for (float v : values) {
        unsigned char b[4];
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        for (int k = 0; k < 4; ++k) { b[k] = static_cast<unsigned char>(bits >> (8 * k)); }  // little-endian
        out.append(reinterpret_cast<const char*>(b), 4);
    }
    return out;
}
// Lets tests write a payload as a braced list, e.g. f32({1, 2}) gives eight bytes.
std::string f32(std::initializer_list<float> values) { return f32(std::span<const float>(values.begin(), values.size())); }

// Payload filler: zero bytes decode as 0.0f samples, and they are never a line feed, so they
// cannot be mistaken for a line.
std::string zeros(std::size_t bytes) { return std::string(bytes, '\0'); }

// The command reader over an in-memory stream: its messages, error lines and counters.
struct ReaderRun {
    // Every message the reader sent, in order. A message with no value is the end of input, which
    // run_command_reader sends once just before it returns.
    std::vector<std::optional<Msg>> messages;  // the last one is the end-of-input message
    std::string lines;
    std::shared_ptr<voice::VoiceStats> stats = std::make_shared<voice::VoiceStats>();
    std::shared_ptr<voice::VoiceStats> page_stats = std::make_shared<voice::VoiceStats>();
    // The reader's voice ring and the page-capture ring; capacities are in floats (the voice
    // ring's capacity of 4 in one test holds two stereo frames). A test may replace either before
    // run() to force overflow.
    rt::SampleEnds voices = rt::make_sample_ring(96000);
    rt::SampleEnds page = rt::make_sample_ring(16000);
    // When false, the page slot is left without a feed, as when the host is not feeding the
    // microphone, so "micin" samples have nowhere to go.
    bool with_page = true;
    // Handed to ReaderPorts, so a test can make a patch fail as if out of memory without
    // allocating gigabytes.
    std::uint64_t patch_bytes_limit = UINT64_MAX;

    // Writes bytes into a memory file (a hole of `hole` zero bytes may follow), runs the reader
    // to the end and collects what it sent.
    void run(const std::string& bytes, const std::string& after_hole = "", std::uint64_t hole = 0) {
        // An in-memory file read as the reader's input: it reaches its end after the last byte,
        // which ends the reader just as the host closing standard input would.
        const int fd = memfd_create("stdin", 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Writing past the end leaves a gap that reads back as zero bytes, so a payload of
        // gigabytes can be skipped over without the test holding it in memory.
        if (hole > 0) {
            // A sparse stretch: skipping it reads zeros without holding them in memory.
            ASSERT_EQ(pwrite(fd, after_hole.data(), after_hole.size(), static_cast<off_t>(bytes.size() + hole)),
                      static_cast<ssize_t>(after_hole.size()));
        }
        // The reader starts at the descriptor's current offset, so it must be rewound after the
        // writes.
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        Capture capture;
        Channel channel = make_channel();
        auto slot = std::make_shared<PageSlot>();
        // Moving the producer out leaves `page` holding only its consumer end, which the micin
        // test pops from afterwards.
        if (with_page) { slot->feed = PageFeed{std::move(page.producer), page_stats}; }
        ReaderPorts ports{channel.sender, std::move(voices.producer), stats, slot, &capture.sink(), patch_bytes_limit};
        // Drops the test's own copy of the sender, so the copy inside ports is the only one that
        // sends.
        channel.sender = Sender();
        // Runs synchronously and returns only after sending the end-of-input message, so the
        // zero-timeout drain below finds every message already queued.
        run_command_reader(fd, std::move(ports));
        close(fd);
        std::optional<Msg> msg;
        while (channel.receiver.receive(msg, std::chrono::milliseconds(0)) == Recv::message) {
            messages.push_back(std::move(msg));
        }
        lines = capture.text();
    }

    // The messages before the end-of-input message; fails unless that one came last, once.
    std::vector<Msg> before_end() {
        // Collects the real messages, and checks that the end-of-input message appears exactly
        // once and in the last position.
        std::vector<Msg> out;
        EXPECT_FALSE(messages.empty());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // An empty optional here is the end-of-input message; one found before the last
            // position means the reader went on sending after saying the input had ended.
            if (!messages[i]) {
                EXPECT_EQ(i + 1, messages.size()) << "end of input must be the last message";
                break;
            }
            out.push_back(std::move(*messages[i]));
        }
        // Also catches a run with no end-of-input message at all, which the loop above would let
        // through.
        EXPECT_TRUE(!messages.empty() && !messages.back()) << "no end-of-input message";
        return out;
    }
};

const char* const quit = "{\"t\":\"quit\"}\n";

// Matches only a command message whose variant holds Quit; patches and other commands give false.
bool is_quit(const Msg& m) { return std::holds_alternative<In>(m) && std::get<In>(m).get_if<In::Quit>() != nullptr; }

struct PlaneCase {
    const char* name;
    std::string line;
    std::string payload;
    Planes planes;
};

// Each case pairs a patch line and its payload with the planes expected in the messages. The
// channel count picks how many planes the payload holds: 0 and 1 mean one plane, and 6 still means
// two, as the cases show. The payload is plane after plane, not interleaved.
const PlaneCase plane_cases[] = {
    {"one channel: one plane", R"({"t":"patch","deck":1,"tid":9,"off":4,"frames":2,"channels":1})" "\n",
     f32({0.5f, -0.25f}), {{0.5f, -0.25f}}},
    {"channels 0 counts as one", R"({"t":"patch","deck":1,"tid":9,"off":4,"frames":2,"channels":0})" "\n",
     f32({1.0f, 2.0f}), {{1.0f, 2.0f}}},
    {"two channels: planes one after the other", R"({"t":"patch","deck":1,"tid":9,"off":4,"frames":2,"channels":2})" "\n",
     f32({1, 2, 3, 4}), {{1, 2}, {3, 4}}},
    {"six channels still carry two planes", R"({"t":"patch","deck":1,"tid":9,"off":4,"frames":2,"channels":6})" "\n",
     f32({1, 2, 3, 4}), {{1, 2}, {3, 4}}},
    {"no frames: empty planes", R"({"t":"patch","deck":1,"tid":9,"off":4,"frames":0,"channels":2})" "\n", "",
     {{}, {}}},
    {"payload bytes that look like a line feed are samples",
     R"({"t":"patch","deck":1,"tid":9,"off":4,"frames":1,"channels":1})" "\n", std::string("\n\n\n\n", 4),
     {{0.0f}}},  // replaced below by the exact value of those bytes
};

// Checks one patch message, which must carry planes, against the expected samples; deck, tid and
// off default to those of most test lines.
void expect_patch(const Msg& m, const Planes& planes, std::uint64_t deck = 1,
                  std::uint64_t tid = 9, std::uint64_t off = 4) {
    ASSERT_TRUE(std::holds_alternative<PatchMsg>(m));
    const PatchMsg& p = std::get<PatchMsg>(m);
    EXPECT_EQ(p.deck, deck);
    EXPECT_EQ(p.tid, tid);
    EXPECT_EQ(p.off, off);
    ASSERT_TRUE(p.planes);
    EXPECT_EQ(*p.planes, planes);
}

// The messages with only the first piece of each patch: one per patch line.
std::vector<Msg> leads(std::vector<Msg> msgs) {
    std::vector<Msg> out;
    for (Msg& m : msgs) {
        // Drops every patch piece that does not have lead set. One message per patch line is left,
        // so the bulk tests can count patches without knowing how a payload was cut into pieces.
        if (const auto* p = std::get_if<PatchMsg>(&m); p != nullptr && !p->lead) { continue; }
        out.push_back(std::move(m));
    }
    return out;
}

// Rebuilds a float from four wire bytes, the lowest-weight byte first (the reverse of f32), so the
// expected value matches whatever the reader decodes from bytes that look like line feeds.
float bytes_as_float(const std::string& four) {
    std::uint32_t bits = 0;
    // Going from byte 3 down to byte 0, each step shifts the earlier bytes up by eight bits, so
    // byte 0 ends in the lowest bits.
    for (int k = 3; k >= 0; --k) { bits = (bits << 8) | static_cast<unsigned char>(four[static_cast<std::size_t>(k)]); }
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return f;
}

// A patch arrives as one piece per record plane (a mono payload feeds both), each piece one
// plane; only the last plane's piece marks the frames filled, and only the first speaks for the
// line when it cannot land.
TEST(CommandReader, patch_planes_then_the_next_line) {
    // Takes a copy of each case so that the line-feed case can have its expected planes rewritten
    // without touching the shared table.
    for (PlaneCase c : plane_cases) {
        SCOPED_TRACE(c.name);
        // The line-feed payload's expected sample is whatever float its four bytes encode, worked
        // out at run time rather than written in the table.
        if (c.payload == std::string("\n\n\n\n", 4)) { c.planes = {{bytes_as_float(c.payload)}}; }
        ReaderRun run;
        run.run(c.line + c.payload + quit);
        const auto msgs = run.before_end();
        // Two plane pieces, then the quit that followed the payload. If a payload byte had been
        // read as a line, this count or the empty error text would differ.
        ASSERT_EQ(msgs.size(), 3u);
        for (std::size_t k = 0; k < 2; ++k) {
            // A mono payload feeds both record planes, so for k = 1 the index is capped at plane
            // 0. A stereo payload uses planes 0 and 1.
            expect_patch(msgs[k], {c.planes[std::min<std::size_t>(k, c.planes.size() - 1)]});
            const PatchMsg& p = std::get<PatchMsg>(msgs[k]);
            EXPECT_EQ(p.plane, k);
            // Only the last plane's piece marks the frames filled and only the first is the lead,
            // so the control loop acts on each line once.
            EXPECT_EQ(p.fills, k == 1);
            EXPECT_EQ(p.lead, k == 0);
        }
        EXPECT_TRUE(is_quit(msgs[2]));
        EXPECT_EQ(run.lines, "");
    }
}

// A long payload goes in pieces that end on multiples of the piece length (the first reaching
// the next page with a short one), plane after plane, each allocated whole from the start of a
// page, so that the control loop can move whole pages of it into the record.
TEST(CommandReader, a_long_patch_goes_in_pieces_that_line_up_with_pages) {
    constexpr std::uint64_t off = 1000;
    // Two piece lengths of frames starting at off 1000 do not line up with the piece boundaries,
    // so the cutting has to reach the boundaries with short pieces at both ends.
    constexpr std::uint64_t frames = control::patch_piece_frames * 2;
    std::vector<float> left(frames), right(frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
        left[i] = static_cast<float>(i);
        right[i] = -static_cast<float>(i);
    }
    std::vector<float> both = left;
    both.insert(both.end(), right.begin(), right.end());
    ReaderRun run;
    run.run(R"({"t":"patch","deck":1,"tid":9,"off":1000,"frames":131072,"channels":2})" "\n" + f32(both) + quit);
    const auto msgs = run.before_end();
    // Per plane: 24 frames to frame 1024, 64512 to 65536, 65536 to 131072, 1000 to the end.
    const std::uint64_t starts[] = {off, 1024, control::patch_piece_frames, 2 * control::patch_piece_frames};
    const std::uint64_t ends[] = {1024, control::patch_piece_frames, 2 * control::patch_piece_frames, off + frames};
    // Four pieces per plane times two planes, then quit.
    ASSERT_EQ(msgs.size(), 9u);
    for (std::size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        const PatchMsg& p = std::get<PatchMsg>(msgs[k]);
        // Pieces 0 to 3 carry plane 0 and pieces 4 to 7 carry plane 1, as planes are sent one
        // after the other.
        const std::size_t plane = k / 4;
        EXPECT_EQ(p.plane, plane);
        EXPECT_EQ(p.off, starts[k % 4]);
        ASSERT_EQ(p.planes->size(), 1u);
        const deck::Plane& got = (*p.planes)[0];
        ASSERT_EQ(got.size(), ends[k % 4] - starts[k % 4]);
        // Sample i was written as i on the left plane and -i on the right, so a piece's first
        // sample shows its position in the payload: the piece starting at frame 65536 begins with
        // 64536 (or -64536 on the right plane).
        EXPECT_EQ(got.front(), (plane == 0 ? 1.0f : -1.0f) * static_cast<float>(p.off - off));
        // Each piece's buffer must start on a 4 KiB page, which the control loop's moving of whole
        // pages depends on.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got.data()) % 4096, 0u);
        EXPECT_EQ(p.fills, plane == 1);
        EXPECT_EQ(p.lead, k == 0);
    }
    EXPECT_TRUE(is_quit(msgs[8]));
}

TEST(CommandReader, blank_lines_produce_nothing_and_commands_are_forwarded) {
    ReaderRun run;
    // Empty, space-only and tab-and-CR lines produce no message. A CR before the line feed does
    // not spoil the JSON, and the last line is read even without a line feed.
    run.run("\n   \n\t \r\n" R"({"t":"time","id":5})" "\r\n" R"({"t":"load","deck":0,"id":1,"path":"x"})");
    const auto msgs = run.before_end();
    // Only the two JSON lines produce messages; the blank lines produce neither a message nor an
    // error line.
    ASSERT_EQ(msgs.size(), 2u);  // the last line needs no line feed before the end
    EXPECT_EQ(std::get<In>(msgs[0]).get_if<In::Time>()->id, 5u);
    EXPECT_EQ(std::get<In>(msgs[1]).get_if<In::Load>()->path, "x");
    EXPECT_EQ(run.lines, "");
}

TEST(CommandReader, bad_lines_say_why_and_reading_goes_on) {
    ReaderRun run;
    // Four lines: two objects on one line, a command word in the wrong case, text that is not
    // JSON, then a valid quit. Only the last produces a message.
    run.run(R"({"t":"quit"}{"t":"quit"})" "\n" R"({"t":"Load"})" "\n" "not json\n" + std::string(quit));
    const auto msgs = run.before_end();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(is_quit(msgs[0]));
    const auto lines = testsupport::split_lines(run.lines);
    ASSERT_EQ(lines.size(), 3u);
    // The error text carries the parser's position within the line, so these expectations tie the
    // test to the parser's wording.
    EXPECT_EQ(lines[0], R"({"t":"error","what":"bad command: trailing characters at line 1 column 13"})");
    EXPECT_EQ(lines[1].rfind(R"({"t":"error","what":"bad command: unknown command word \"Load\", expected one of \"load\")", 0), 0u)
        << lines[1];
    // Only a prefix of the unknown-word error is checked, so the list of expected words may grow
    // without breaking the test.
    EXPECT_EQ(lines[2], R"({"t":"error","what":"bad command: expected ident at line 1 column 2"})");
}

TEST(CommandReader, a_refused_feed_or_patch_line_still_skips_its_payload) {
    struct Case {
        const char* name;
        std::string line;
        std::string payload;
    };
    // The payloads hold line feeds and text that would read as commands if taken as lines.
    const std::string trap = "\n{\"t\":\"time\"}\n";
    // In each case the line is refused, but the frame count it states still sets how many payload
    // bytes to skip. The trap inside the payload would add a time command, and an error line for
    // it, if the skip were short.
    const Case cases[] = {
        {"patch with a refused deck", R"({"t":"patch","deck":-1,"tid":0,"off":0,"frames":4,"channels":1})" "\n",
         trap + zeros(16 - trap.size())},
        {"patch with a missing member", R"({"t":"patch","frames":2,"channels":2})" "\n", trap + zeros(16 - trap.size())},
        {"micin with a repeated member", R"({"t":"micin","frames":2,"frames":2})" "\n", trap + zeros(16 - trap.size())},
        {"voicein with text after it", R"({"t":"voicein","frames":2} x)" "\n", trap + zeros(16 - trap.size())},
        {"micin past the frame limit skips only what one line carries",
         R"({"t":"micin","frames":70000,"frames":1})" "\n", zeros(524288)},
    };
    // Every case should yield just the quit after the payload and exactly one error line, the one
    // for the refused line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRun run;
        run.run(c.line + c.payload + quit);
        const auto msgs = run.before_end();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_TRUE(is_quit(msgs[0]));
        // One line means the trap inside the payload was skipped with the rest of the payload, not
        // parsed.
        EXPECT_EQ(testsupport::split_lines(run.lines).size(), 1u) << run.lines;  // the one bad command
    }
}

TEST(CommandReader, a_patch_past_the_limit_is_skipped_with_its_error) {
    ReaderRun run;
    // One frame over patch_frames_limit: it is refused before anything is allocated, and its
    // 2073600004 bytes are skipped.
    const std::string line = R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":518400001,"channels":1})" "\n";
    // The quit is placed after a zero-filled hole of exactly the payload's size, so it is read
    // only if the skip consumed precisely that many bytes.
    run.run(line, quit, 518400001ull * 4);
    const auto msgs = run.before_end();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(is_quit(msgs[0]));
    EXPECT_TRUE(testsupport::lines_equal(
        run.lines, {R"({"t":"error","what":"patch of 518400001 frames refused: past 518400000"})"}));
}

TEST(CommandReader, a_patch_at_the_limit_is_not_refused_by_it) {
    // At exactly the limit the reader goes on to hold the samples; a small memory bound shows
    // which way it went without taking the 2 GB.
    ReaderRun run;
    // One MiB is well under the 2073600000 bytes a mono patch at the limit needs, so accepting the
    // frame count leads straight to the out-of-memory refusal.
    run.patch_bytes_limit = 1 << 20;
    const std::string line = R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":518400000,"channels":1})" "\n";
    run.run(line, quit, 518400000ull * 4);
    const auto msgs = run.before_end();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(is_quit(msgs[0]));
    EXPECT_TRUE(testsupport::lines_equal(
        run.lines, {R"({"t":"error","what":"patch of 518400000 frames refused: out of memory"})"}));
}

// Only rendering frees patch pieces. While it runs the reader waits for it, however long; once
// the control loop says that nothing renders, the waiting patch is refused, the rest of its
// payload skipped and the lines behind it read. A later patch finds the memory still full (the
// pieces sent before wait in the control loop) and is refused at once.
TEST(CommandReader, a_patch_that_would_wait_for_stopped_rendering_is_refused) {
    // The first patch is larger than patch_budget_bytes, so the reader runs out of budget part way
    // through it and waits for rendering to free pieces.
    const std::string first = R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":2880000,"channels":2})" "\n";
    const std::string second = R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":65536,"channels":1})" "\n";
    // 2880000 frames × 2 planes × 4 bytes = 23040000 bytes, more than the 16777216-byte budget.
    const std::uint64_t first_payload = 2880000ull * 2 * 4;  // 60 s of stereo at 48 kHz: 23 MB
    const std::string after = second + zeros(65536 * 4) + quit;
    const int fd = memfd_create("stdin", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(pwrite(fd, after.data(), after.size(), static_cast<off_t>(first.size() + first_payload)),
              static_cast<ssize_t>(after.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);

    Capture capture;
    Channel channel = make_channel();
    // No voice ring, stats or page slot: only patch lines are sent here, so nothing needs them.
    ReaderPorts ports{channel.sender, {}, nullptr, nullptr, &capture.sink()};
    // Drops the test's sender copy, so the reader holds the only one.
    channel.sender = Sender();
    std::thread reader([fd, p = std::move(ports)]() mutable { run_command_reader(fd, std::move(p)); });

    // Every message is kept (as the control loop keeps pieces that rendering has not taken),
    // until the channel stays quiet for `quiet` or the end of input arrives.
    std::vector<std::optional<Msg>> kept;
    // Keeps every message alive, as the control loop would while rendering has not taken the
    // pieces, so no patch memory is ever freed and the budget stays spent.
    auto take_until_quiet = [&](std::chrono::milliseconds quiet) {
        std::optional<Msg> m;
        while (channel.receiver.receive(m, quiet) == Recv::message) {
            const bool end = !m;
            kept.push_back(std::move(m));
            if (end) { return; }
        }
    };
    // Half a second of quiet means the reader is blocked, waiting for budget.
    take_until_quiet(std::chrono::milliseconds(500));
    // 16 MiB / (65536 frames × 4 bytes) = 64 pieces, all from plane 0 of the first patch.
    const std::size_t pieces = patch_budget_bytes / (patch_piece_frames * sizeof(float));
    EXPECT_EQ(kept.size(), pieces) << "the reader waits with the patch memory full";
    EXPECT_EQ(capture.text(), "");

    // Tells the reader that nothing renders. From then on it refuses rather than waits: the rest
    // of the first payload is skipped, and the second patch, still finding the budget full, is
    // refused at once.
    channel.receiver.set_rendering_stopped(true);
    take_until_quiet(std::chrono::seconds(10));
    reader.join();
    close(fd);
    // The 64 pieces, then the quit read after both refused patches, then end of input. The second
    // patch sends no piece at all.
    ASSERT_EQ(kept.size(), pieces + 2);
    ASSERT_TRUE(kept[pieces].has_value());
    EXPECT_TRUE(is_quit(*kept[pieces])) << "the line after the refused patches is read";
    EXPECT_FALSE(kept[pieces + 1].has_value());
    const std::string why = "nothing renders (the output stopped) and 16 MiB of patch samples already wait for it";
    EXPECT_TRUE(testsupport::lines_equal(
        capture.text(), {R"({"t":"error","what":"patch of 2880000 frames refused: )" + why + R"("})",
                         R"({"t":"error","what":"patch of 65536 frames refused: )" + why + R"("})"}));
}

TEST(CommandReader, micin_with_and_without_a_page_capture) {
    const std::string line = R"({"t":"micin","frames":3})" "\n";
    // Three stereo frames, left then right: (1, 0), (0.5, 0.5), (-1, 0).
    const std::string payload = f32({1, 0, 0.5f, 0.5f, -1, 0});
    {
        ReaderRun run;
        run.run(line + payload + quit);
        ASSERT_EQ(run.before_end().size(), 1u);
        EXPECT_EQ(run.page_stats->frames_in.load(), 3u);
        EXPECT_EQ(run.page_stats->mic_dropped.load(), 0u);
        float mono[4] = {};
        // The page ring takes one mono sample per frame, the mean of left and right: (1+0)/2 =
        // 0.5, (0.5+0.5)/2 = 0.5, (-1+0)/2 = -0.5.
        ASSERT_EQ(run.page.consumer.pop(mono, 4), 3u);
        EXPECT_EQ(mono[0], 0.5f);
        EXPECT_EQ(mono[1], 0.5f);
        EXPECT_EQ(mono[2], -0.5f);
    }
    {
        ReaderRun run;
        // With no feed in the slot the payload is still consumed, so the quit after it parses, but
        // no counter or ring moves.
        run.with_page = false;
        run.run(line + payload + quit);
        ASSERT_EQ(run.before_end().size(), 1u);  // the same bytes were consumed
        EXPECT_EQ(run.page_stats->frames_in.load(), 0u);
        EXPECT_EQ(run.stats->frames_in.load(), 0u);
        EXPECT_EQ(run.page.consumer.available(), 0u);
    }
    {
        ReaderRun run;
        // A ring of two samples takes two of the three mono frames. frames_in still counts all
        // three, and mic_dropped counts the one left over.
        run.page = rt::make_sample_ring(2);
        run.run(line + payload + quit);
        ASSERT_EQ(run.before_end().size(), 1u);
        EXPECT_EQ(run.page_stats->frames_in.load(), 3u);
        // The frame that did not fit is counted as dropped, one per sample lost.
        EXPECT_EQ(run.page_stats->mic_dropped.load(), 1u);
    }
}

TEST(CommandReader, micin_of_more_than_65536_frames_takes_524288_bytes) {
    ReaderRun run;
    // One frame over feed_frames_limit. The reader takes only 65536 stereo frames (65536 × 2 × 4 =
    // 524288 bytes), so the quit placed right after those bytes must still parse as a line.
    run.run(std::string(R"({"t":"micin","frames":65537})" "\n") + zeros(524288) + quit);
    const auto msgs = run.before_end();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(is_quit(msgs[0]));
    // The page gets the first 65536 frames; the frame past the limit is neither read nor counted.
    EXPECT_EQ(run.page_stats->frames_in.load(), 65536u);
}

TEST(CommandReader, voicein_into_a_full_ring_counts_what_did_not_fit) {
    ReaderRun run;
    run.voices = rt::make_sample_ring(4);
    // Six floats go to a ring with room for four: the first two frames fit and the third does not.
    run.run(std::string(R"({"t":"voicein","frames":3})" "\n") + f32({1, 2, 3, 4, 5, 6}) + quit);
    ASSERT_EQ(run.before_end().size(), 1u);
    EXPECT_EQ(run.stats->voices_frames.load(), 3u);
    // Both floats of the third frame were refused, yet the counter moves by one for this write.
    EXPECT_EQ(run.stats->voices_under.load(), 1u);  // two floats refused
    float got[4] = {};
    ASSERT_EQ(run.voices.consumer.pop(got, 4), 4u);
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(got[3], 4.0f);
}

TEST(CommandReader, streams_that_cannot_go_on_end_the_input) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string lines;  // said before the end
    };
    // Each case ends the input. A payload cut short ends it with no error line. A frame count
    // whose payload size cannot be formed (2^62 samples for one plane, or 2^61 frames × 2 planes)
    // ends it with a line saying so, even when the line was refused for another reason, because
    // its payload could not be skipped. The trailing quit is never read.
    const Case cases[] = {
        {"payload cut short", std::string(R"({"t":"patch","deck":0,"tid":0,"off":0,"frames":4,"channels":1})" "\n") +
                                  zeros(3), ""},
        {"a size that cannot be formed",
         std::string(R"({"t":"patch","deck":0,"tid":0,"off":0,"frames":4611686018427387904,"channels":1})" "\n") + quit,
         "{\"t\":\"error\",\"what\":\"patch of 4611686018427387904 frames refused: at 1 plane its payload size "
         "cannot be formed (past 2^62 - 1 samples); the input is read no further\"}\n"},
        {"a refused line whose size cannot be formed",
         std::string(R"({"t":"patch","tid":0,"off":0,"frames":2305843009213693952,"channels":2})" "\n") + quit,
         "{\"t\":\"error\",\"what\":\"bad command: missing member \\\"deck\\\" at line 1 column 71\"}\n"
         "{\"t\":\"error\",\"what\":\"patch of 2305843009213693952 frames refused: at 2 planes its payload size "
         "cannot be formed (past 2^62 - 1 samples); the input is read no further\"}\n"},
        {"micin cut short", std::string(R"({"t":"micin","frames":3})" "\n") + zeros(23), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRun run;
        run.run(c.bytes);
        // No message other than the end of input: the quit after the unformable size is never
        // parsed.
        EXPECT_TRUE(run.before_end().empty());
        EXPECT_EQ(run.lines, c.lines);
    }
}

TEST(CommandReader, a_line_that_is_not_utf8_is_refused_and_reading_goes_on) {
    ReaderRun run;
    // A byte that is not valid UTF-8 after the object makes the line fail, and the error gives its
    // column. The line feed still ends the line, so the quit after it is read.
    run.run(std::string("{\"t\":\"quit\"} \xff\n") + quit);
    EXPECT_EQ(run.before_end().size(), 1u) << "the quit after it";
    EXPECT_TRUE(testsupport::lines_equal(
        run.lines, {R"({"t":"error","what":"bad command: line is not valid UTF-8 at line 1 column 14"})"}));
}

TEST(CommandReader, an_overlong_line_is_refused_without_being_held) {
    ReaderRun run;
    // The line is the limit's worth of padding plus its JSON text, so it passes line_bytes_limit.
    // The reader skips it up to its line feed and then reads the quit.
    run.run("{\"t\":\"quit\",\"pad\":\"" + std::string(line_bytes_limit, 'p') + "\"}\n" + quit);
    const auto msgs = run.before_end();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(testsupport::lines_equal(
        run.lines, {R"({"t":"error","what":"bad command: line longer than 16777216 bytes"})"}));
}

TEST(CommandReader, a_closed_channel_ends_the_reader) {
    // The input stays open: a reader that went on reading would wait here for ever.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(write(fds[1], quit, std::strlen(quit)), static_cast<ssize_t>(std::strlen(quit)));
    Channel channel = make_channel();
    // Replacing the receiver with an empty one closes the channel; the reader's first send then
    // fails and must end it.
    channel.receiver = Receiver();
    Capture capture;
    ReaderPorts ports{channel.sender, {}, nullptr, nullptr, &capture.sink()};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        run_command_reader(fds[0], std::move(ports));
        done = true;
    });
    // Waits up to 500 × 10 ms = 5 s. The pipe's write end stays open, so only a failed send can
    // end the reader, not the end of input.
    for (int i = 0; i < 500 && !done; ++i) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
    EXPECT_TRUE(done) << "the reader kept reading after the control loop had gone";
    // Closing the write end gives a stuck reader an end of input, so join cannot hang after the
    // check above has already failed.
    close(fds[1]);  // lets a stuck reader end
    reader.join();
    close(fds[0]);
}

// ---- bulk lane -----------------------------------------------------------------------------

int connect_to(std::uint16_t port) { return platform::net::connect_loopback(port); }

// Loops because a send may take only part of the bytes. The helper used here keeps a closed peer
// from raising a signal that would kill the test.
void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = platform::net::send_no_signal(fd, bytes.data() + sent, bytes.size() - sent);
        // A zero or negative count is an error; the assertion leaves this helper without retrying.
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
}

// Sends bytes on a fresh connection and waits until the lane has read them all and closed it.
void send_and_wait(std::uint16_t port, const std::string& bytes) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, bytes);
    // Half-closing tells the lane there is nothing more. The lane then reads to the end and closes
    // its side.
    shutdown(fd, SHUT_WR);
    char buf[64];
    // Reading until zero waits for the lane to close the connection. By then it has sent every
    // message the bytes gave, so received() can drain without waiting.
    while (read(fd, buf, sizeof buf) > 0) {}
    close(fd);
}

class BulkLane : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = open_bulk_listener();
        ASSERT_GE(listener_.fd, 0);
        ASSERT_NE(listener_.port, 0);
        // The lane gets its own copy of the sender, so the fixture's copy stays alive. The lane
        // uses the default stall limit of 10 s.
        lane_ = std::thread([this, sender = channel_.sender] { run_bulk_lane(listener_.fd, sender, &capture_.sink()); });
    }
    void TearDown() override { stop(); }
    void stop() {
        if (lane_.joinable()) {
            // Shutting the listener down wakes the lane's accept. The lane then closes the
            // listener itself, so the test does not close it.
            shutdown(listener_.fd, SHUT_RDWR);  // the lane ends and closes it
            lane_.join();
        }
    }
    std::vector<Msg> received() {
        std::vector<Msg> out;
        std::optional<Msg> msg;
        while (channel_.receiver.receive(msg, std::chrono::milliseconds(0)) == Recv::message) {
            // The lane forwards only patches, so the test expects no end-of-input message from it.
            EXPECT_TRUE(msg.has_value());
            if (msg) { out.push_back(std::move(*msg)); }
        }
        return out;
    }

    Capture capture_;
    Channel channel_ = make_channel();
    BulkListener listener_;
    std::thread lane_;
};

TEST_F(BulkLane, patches_ride_and_everything_else_is_refused) {
    std::string bytes;
    for (const PlaneCase& c : plane_cases) {
        // The line-feed case is left out; the remaining five cases give ten pieces.
        if (c.payload.size() == 4 && c.payload[0] == '\n') { continue; }
        bytes += c.line + c.payload;
    }
    bytes += quit;
    // A micin line is refused here, but its 16-byte payload is still skipped by the size the line
    // states.
    bytes += R"({"t":"micin","frames":2})" "\n" + zeros(16);  // not read as lines
    bytes += "not json\n";
    // A patch with a refused deck and a 2-frame, 8-byte payload made of line feeds and JSON
    // fragments. The fragments must be skipped, not parsed, or more error lines would appear.
    bytes += R"({"t":"patch","deck":-1,"tid":0,"off":0,"frames":2,"channels":1})" "\n" "\n\n{\"t\":\"";
    bytes += R"({"t":"patch","deck":2,"tid":3,"off":0,"frames":1,"channels":1})" "\n" + f32({0.75f});
    send_and_wait(listener_.port, bytes);

    // Each patch as its two pieces, one per record plane (a mono payload feeds both).
    const auto msgs = received();
    // Two pieces for each of the five table patches and two for the deck-2 patch. The quit, micin,
    // bad text and refused patch produce none.
    ASSERT_EQ(msgs.size(), 12u);
    const deck::Plane pieces[] = {{0.5f, -0.25f}, {0.5f, -0.25f}, {1.0f, 2.0f}, {1.0f, 2.0f}, {1, 2}, {3, 4},
                                  {1, 2},         {3, 4},         {},           {}};
    // The table patches in order: two mono, each fed to both planes, then two with two planes,
    // then the empty one with two empty pieces.
    for (std::size_t k = 0; k < 10; ++k) { expect_patch(msgs[k], {pieces[k]}); }
    expect_patch(msgs[10], {{0.75f}}, 2, 3, 0);
    expect_patch(msgs[11], {{0.75f}}, 2, 3, 0);
    const auto lines = testsupport::split_lines(capture_.text());
    ASSERT_EQ(lines.size(), 4u) << capture_.text();
    EXPECT_EQ(lines[0], R"({"t":"error","what":"bulk lane: only patches ride here"})");
    EXPECT_EQ(lines[1], R"({"t":"error","what":"bulk lane: only patches ride here"})");
    EXPECT_EQ(lines[2], R"({"t":"error","what":"bulk lane: bad line: expected ident at line 1 column 2"})");
    EXPECT_EQ(lines[3].rfind(R"({"t":"error","what":"bulk lane: bad line: invalid value for \"deck\")", 0), 0u);
}

// Connections are served side by side: one that stops in the middle of a line, or of a
// payload, holds up no other.
TEST_F(BulkLane, a_connection_that_stops_half_way_holds_up_no_other) {
    // This client stops in the middle of a line and never sends a line feed, so its thread waits
    // in read_line.
    const int halted_line = connect_to(listener_.port);
    ASSERT_GE(halted_line, 0);
    send_all(halted_line, R"({"t":"patch","deck":0,)");
    const int halted_payload = connect_to(listener_.port);
    ASSERT_GE(halted_payload, 0);
    // The line announces two frames but only one float follows, so this thread waits in
    // read_exact.
    send_all(halted_payload, R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":2,"channels":1})" "\n" + f32({0.25f}));
    const int second = connect_to(listener_.port);
    ASSERT_GE(second, 0);
    send_all(second, R"({"t":"patch","deck":1,"tid":2,"off":8,"frames":1,"channels":1})" "\n" + f32({0.5f}));
    std::vector<Msg> msgs;
    // Polls for up to 5 s. The complete patch from the third connection must arrive while the
    // other two are still stuck.
    for (int i = 0; i < 500 && msgs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        msgs = leads(received());
    }
    ASSERT_EQ(msgs.size(), 1u);
    expect_patch(msgs[0], {{0.5f}}, 1, 2, 8);

    // The halted payload completes later and is delivered whole.
    send_all(halted_payload, f32({0.75f}));
    for (int i = 0; i < 500 && msgs.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (Msg& m : leads(received())) { msgs.push_back(std::move(m)); }
    }
    ASSERT_EQ(msgs.size(), 2u);
    // The two parts sent apart come out as one two-frame plane; the message is counted once, by
    // its lead.
    expect_patch(msgs[1], {{0.25f, 0.75f}}, 0, 1, 0);
    EXPECT_EQ(capture_.text(), "");
    close(halted_line);
    close(halted_payload);
    close(second);
}

// More clients than the lane serves at once: the rest wait in the kernel's queue and are served
// as slots free.
TEST_F(BulkLane, clients_past_the_served_ones_wait_their_turn) {
    std::vector<int> held;
    // Fills every serving slot with a connection that has been accepted but sends nothing further,
    // staying well within the 10 s stall limit.
    for (std::size_t i = 0; i < bulk_connections_limit; ++i) {
        held.push_back(connect_to(listener_.port));
        ASSERT_GE(held.back(), 0);
        // A blank line gives each connection a byte to send, so its thread waits on the next line
        // rather than on the first.
        send_all(held.back(), "\n");  // a blank line: connected and served, nothing sent on
    }
    // The seventeenth connection completes in the kernel's queue, but no thread reads it while all
    // slots are busy.
    const int waiting = connect_to(listener_.port);
    ASSERT_GE(waiting, 0);
    send_all(waiting, R"({"t":"patch","deck":3,"tid":4,"off":0,"frames":1,"channels":1})" "\n" + f32({1.0f}));
    // 300 ms gives a lane that served past its limit time to deliver the waiting patch, which
    // would fail the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(received().empty()) << "every slot was busy";
    // Freeing one slot lets the lane accept the queued connection and deliver its patch.
    close(held.front());
    std::vector<Msg> msgs;
    for (int i = 0; i < 500 && msgs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        msgs = leads(received());
    }
    ASSERT_EQ(msgs.size(), 1u);
    expect_patch(msgs[0], {{1.0f}}, 3, 4, 0);
    for (std::size_t i = 1; i < held.size(); ++i) { close(held[i]); }
    close(waiting);
}

TEST_F(BulkLane, a_patch_past_the_limit_is_skipped_over_the_socket) {
    const int fd = connect_to(listener_.port);
    ASSERT_GE(fd, 0);
    // 518400001 frames of one plane: 2073600004 bytes streamed and thrown away.
    send_all(fd, R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":518400001,"channels":1})" "\n");
    // The payload is all line feeds: if the lane read any of it as lines, error lines would follow
    // and the check below would fail.
    const std::string block(1 << 20, '\n');
    // 518400001 frames × 4 bytes = 2073600004 bytes, sent in blocks of one MiB with a short last
    // block.
    std::uint64_t left = 518400001ull * 4;
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        send_all(fd, block.substr(0, n));
        left -= n;
    }
    // A patch right after the skipped payload must still be read as the next line, which proves
    // the skip took exactly the payload's size.
    send_all(fd, R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":1,"channels":1})" "\n" + f32({1.0f}));
    shutdown(fd, SHUT_WR);
    char buf[16];
    // Waits until the lane has closed the connection, so both the error line and the patch are
    // already out.
    while (read(fd, buf, sizeof buf) > 0) {}
    close(fd);
    const auto msgs = leads(received());
    ASSERT_EQ(msgs.size(), 1u);
    expect_patch(msgs[0], {{1.0f}}, 0, 1, 0);
    EXPECT_TRUE(testsupport::lines_equal(
        capture_.text(), {R"({"t":"error","what":"bulk lane: patch of 518400001 frames refused: past 518400000"})"}));
}

// A patch whose payload size cannot be formed closes its connection with a line saying so; the
// lane serves the next client.
TEST_F(BulkLane, a_size_that_cannot_be_formed_closes_the_connection_with_a_word) {
    const int fd = connect_to(listener_.port);
    ASSERT_GE(fd, 0);
    // 2^64 - 1 frames at 2 planes is past 2^62 - 1 samples. The skip cannot even be sized, so the
    // lane closes the connection.
    send_all(fd, R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":18446744073709551615,"channels":2})" "\n");
    char buf[16];
    // Returns once the lane has closed the socket after writing its error line.
    while (read(fd, buf, sizeof buf) > 0) {}  // closed by the lane
    close(fd);
    // A new client is served normally afterwards, so one bad connection does not stop the lane.
    send_and_wait(listener_.port, R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":1,"channels":1})" "\n" + f32({1.0f}));
    const auto msgs = leads(received());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(testsupport::lines_equal(
        capture_.text(), {R"({"t":"error","what":"bulk lane: patch of 18446744073709551615 frames refused: at 2 planes )"
                          R"(its payload size cannot be formed (past 2^62 - 1 samples); the connection is closed"})"}));
}

TEST_F(BulkLane, a_connection_of_another_user_is_refused) {
    // Only root can start the client under another user and group, so the test skips otherwise.
    if (geteuid() != 0) { GTEST_SKIP() << "needs root to run the client as another user"; }
    const std::string setpriv = testsupport::program_path("setpriv");
    if (setpriv.empty()) { GTEST_SKIP() << "setpriv (util-linux) is not installed"; }
    const std::string client = testsupport::built("bin/pipe_bulk_client");
    const std::string patch = R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":1,"channels":1})" "\n" + f32({1.0f});

    // The client is run under user and group id 65534 with no extra groups, so the lane sees a
    // peer of another user, refuses it and forwards nothing.
    const auto other = testsupport::run_process(
        {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", client, std::to_string(listener_.port)}, patch);
    ASSERT_EQ(other.exit_code, 0) << other.err;
    // The patch the other user sent must not reach the channel.
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(testsupport::lines_equal(
        capture_.text(),
        {R"({"t":"error","what":"bulk lane: connection refused: the peer is not a process of the engine's user"})"}));

    // The same client as the engine's own user is served.
    const auto own = testsupport::run_process({client, std::to_string(listener_.port)}, patch);
    ASSERT_EQ(own.exit_code, 0) << own.err;
    const auto msgs = leads(received());
    ASSERT_EQ(msgs.size(), 1u);
    expect_patch(msgs[0], {{1.0f}}, 0, 1, 0);
}

TEST_F(BulkLane, the_lane_ends_when_the_control_loop_has_gone) {
    // Closing the receiver means the lane's next patch cannot be sent, which must end the lane.
    channel_.receiver = Receiver();
    send_and_wait(listener_.port, R"({"t":"patch","deck":0,"tid":1,"off":0,"frames":1,"channels":1})" "\n" + f32({1.0f}));
    // The join returns only because the lane ended by itself; TearDown then finds the thread no
    // longer joinable and does nothing.
    lane_.join();  // ended by itself
    // The lane closed its listener on the way out, so a new connection fails.
    EXPECT_LT(connect_to(listener_.port), 0) << "the listener is closed";
}

TEST(LoopbackPeer, finds_the_user_of_the_other_end) {
    BulkListener listener = open_bulk_listener();
    ASSERT_GE(listener.fd, 0);
    const int client = connect_to(listener.port);
    ASSERT_GE(client, 0);
    // Accepts directly, without the lane, so both ends of one loopback connection are at hand.
    const int server = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // Both ends belong to this test process, so each end's peer must be the test's own effective
    // user.
    EXPECT_EQ(platform::net::loopback_peer_uid(server), geteuid());
    EXPECT_EQ(platform::net::loopback_peer_uid(client), geteuid());
    close(client);
    close(server);
    close(listener.fd);
}

}  // namespace
}  // namespace auralith::control
