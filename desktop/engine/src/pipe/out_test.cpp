/*
 * Tests the event-line writer against exact expected text: one golden line per event type, the
 * word table in tag order, zero allocations while saying, how mixer reports map to lines and tags,
 * a reader that has gone away, concurrent writers, the queued mode that never waits, and the
 * number format. Most tests say events into a Capture's sink and compare its text. The pipe tests
 * point that same sink at a pipe with set_fd. They read the other end on a thread of its own,
 * because a pipe with no reader fills up and a sink without a queue then waits.
 */
#include "pipe/out.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json_text/json_reader.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/capture.h"
#include "testsupport/lines.h"

namespace auralith::pipe {
namespace {

using json_text::write_number;

using Capture = testsupport::Capture<LineSink>;

// Non-finite values that must come out as JSON null rather than as text no JSON reader accepts.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Two devices for the "outputs" list; the second name holds quotation marks, so escaping is
// checked inside list elements too.
const OutputDevice devices[] = {
    {"Built-in Output", 2, 48000, "built-in", 5.25},
    {"USB \"DJ\" Card", 8, 44100, "usb", 11.0},
};

// Only deck 2 carries a record (id 77); decks 0, 1 and 3 keep id 0 and zero values, but each gets
// its own deck number so the golden line shows all four entries in order.
Out::Pos pos_without_records() {
    Out::Pos p;
    p.host_ns = 123456789;
    p.frame = 48000;
    for (std::uint64_t d = 0; d < 4; ++d) { p.decks[d].deck = d; }
    // Replaces deck 2's whole element, deck number included, after the loop has numbered it.
    p.decks[2] = {2, 77, 12.5, 1.0, true};
    p.load = 0.125;
    p.overs = 1;
    p.gaps = 2;
    p.gap_worst_ms = 3.5;
    p.cb_frames = 256;
    p.cb_first = 512;
    p.holes = 0;
    p.hole_worst_ms = 0.0;
    return p;
}

// One expected line: the name labels failures through SCOPED_TRACE, and the line is compared
// through lines_equal with what the sink wrote.
struct Golden {
    const char* name;
    Out event;
    std::string line;
};

const Golden goldens[] = {
    {"hello carries no queue_frames or default_period_frames key",
     {Out::Hello{"Built-in Output", 48000, 2, 256, true, true, 40123, "shared", 0, 0.0, std::nullopt, std::nullopt,
                 true, true, true}},
     R"({"t":"hello","device":"Built-in Output","rate":48000,"channels":2,"buffer_frames":256,"voice":true,)"
     R"("micin":true,"bulk_port":40123,"mode":"shared","period_frames":0,"latency_ms":0.0,"jogmode":true,)"
     R"("cue_pre":true,"cue_dev":true})"},
    {"hello with both optional fields",
     {Out::Hello{"", 44100, 6, 0, false, false, 0, "pipe", 512, 11.61, 4096u, 480u, false, false, false}},
     R"({"t":"hello","device":"","rate":44100,"channels":6,"buffer_frames":0,"voice":false,"micin":false,)"
     R"("bulk_port":0,"mode":"pipe","period_frames":512,"latency_ms":11.61,"queue_frames":4096,)"
     R"("default_period_frames":480,"jogmode":false,"cue_pre":false,"cue_dev":false})"},
    {"note", {Out::Note{"threads: commands thread: QoS refused (1)"}},
     R"x({"t":"note","what":"threads: commands thread: QoS refused (1)"})x"},
    {"time", {Out::Time{18446744073709551615u, 5, 0}},
     R"({"t":"time","id":18446744073709551615,"host_ns":5,"frame":0})"},
    {"loaded", {Out::Loaded{3, 9, 441000, 44100.0, 10.0, 37}},
     R"({"t":"loaded","deck":3,"id":9,"frames":441000,"rate":44100.0,"seconds":10.0,"decode_ms":37})"},
    {"pos always has four decks",
     {pos_without_records()},
     R"({"t":"pos","host_ns":123456789,"frame":48000,"decks":[)"
     R"({"deck":0,"id":0,"pos":0.0,"rate":0.0,"playing":false},)"
     R"({"deck":1,"id":0,"pos":0.0,"rate":0.0,"playing":false},)"
     R"({"deck":2,"id":77,"pos":12.5,"rate":1.0,"playing":true},)"
     R"({"deck":3,"id":0,"pos":0.0,"rate":0.0,"playing":false}],)"
     R"("load":0.125,"overs":1,"gaps":2,"gap_worst_ms":3.5,"cb_frames":256,"cb_first":512,"holes":0,)"
     R"("hole_worst_ms":0.0})"},
    {"deck pos report flattened after deck and frame",
     {Out::Deck{1, 4800, {DeckReport::Pos{1.5, 1.25, 0.1, true, 1.0, false}}}},
     R"({"t":"deck","deck":1,"frame":4800,"r":"pos","pos":1.5,"rawPos":1.25,"ctxTime":0.1,"playing":true,)"
     R"("trim":1.0,"jog":false})"},
    {"deck anchored", {Out::Deck{0, 1, {DeckReport::Anchored{2.0, 3.0}}}},
     R"({"t":"deck","deck":0,"frame":1,"r":"anchored","pos":2.0,"ctxTime":3.0})"},
    {"deck ended", {Out::Deck{0, 1, {DeckReport::Ended{-0.5, 3.0}}}},
     R"({"t":"deck","deck":0,"frame":1,"r":"ended","pos":-0.5,"ctxTime":3.0})"},
    {"deck lost", {Out::Deck{2, 9, {DeckReport::Lost{21.3, 4, 100.0}}}},
     R"({"t":"deck","deck":2,"frame":9,"r":"lost","ms":21.3,"seq":4,"ctxTime":100.0})"},
    {"deck launch", {Out::Deck{3, 0, {DeckReport::Launch{0.002}}}},
     R"({"t":"deck","deck":3,"frame":0,"r":"launch","shortfall":0.002})"},
    {"deck bend", {Out::Deck{3, 0, {DeckReport::Bend{1e-7}}}},
     R"({"t":"deck","deck":3,"frame":0,"r":"bend","k":1e-7})"},
    {"deck studio", {Out::Deck{3, 0, {DeckReport::Studio{true, 1.06}}}},
     R"({"t":"deck","deck":3,"frame":0,"r":"studio","on":true,"rate":1.06})"},
    {"deck studiostep", {Out::Deck{3, 0, {DeckReport::StudioStep{2.5, true, false, 6.25, 0.97}}}},
     R"({"t":"deck","deck":3,"frame":0,"r":"studiostep","ms":2.5,"jog":true,"settling":false,"omega":6.25,)"
     R"("rate":0.97})"},
    {"deck starved", {Out::Deck{3, 0, {DeckReport::Starved{7.0, 12.0}}}},
     R"({"t":"deck","deck":3,"frame":0,"r":"starved","pos":7.0,"ms":12.0})"},
    {"meter with a NaN peak stays valid JSON", {Out::Meter{4, nan, 0.5, -inf}},
     R"({"t":"meter","channel":4,"peak":null,"fade":0.5,"bite":null})"},
    {"lim", {Out::Lim{"master", 0.891}}, R"({"t":"lim","which":"master","gr":0.891})"},
    {"master", {Out::Master{1.0, inf, 1e300}}, R"({"t":"master","peakL":1.0,"peakR":null,"rms":1e300})"},
    {"pedal", {Out::Pedal{"linetime", "armed", 1.0, 0.5, 2.0, 0.25, 0.0}},
     R"({"t":"pedal","pedal":"linetime","r":"armed","at":1.0,"now":0.5,"bps":2.0,"phase":0.25,"anchor":0.0})"},
    {"micup", {Out::MicUp{"page", 48000, 2}}, R"({"t":"micup","device":"page","rate":48000,"channels":2})"},
    {"micstat",
     {Out::MicStat{12.5, 20.25, 40, 0.001, -120.0, -6.5, 1, 2, 3, 4, 5, 6, 7}},
     R"({"t":"micstat","erl":12.5,"erle":20.25,"delay":40,"residual":0.001,"raw_db":-120.0,"out_db":-6.5,)"
     R"("frames_in":1,"frames_out":2,"ref_frames":3,"ref_dropped":4,"mic_dropped":5,"voices_frames":6,)"
     R"("voices_under":7})"},
    {"dip", {Out::Dip{0.5, 0.25, 96000, "0,2"}}, R"({"t":"dip","fast":0.5,"slow":0.25,"frame":96000,"decks":"0,2"})"},
    {"error text with quotation mark and line feed stays on one line",
     {Out::Error{"bad command: \"x\"\nnext\\ \x01\x1f\t\r\b\f"}},
     R"({"t":"error","what":"bad command: \"x\"\nnext\\ \u0001\u001f\t\r\b\f"})"},
    {"error text with a broken UTF-8 sequence", {Out::Error{"caf\xc3\xa9 \xff \xe2\x82 end"}},
     "{\"t\":\"error\",\"what\":\"caf\xc3\xa9 \\ufffd \\ufffd\\ufffd end\"}"},
    {"bye", {Out::Bye{"stdin closed"}}, R"({"t":"bye","why":"stdin closed"})"},
    {"card", {Out::Card{true, "x"}}, R"({"t":"card","held":true,"why":"x"})"},
    {"cueup", {Out::CueUp{"Phones", 48000, 2, 1, 12.0, "link"}},
     R"({"t":"cueup","device":"Phones","rate":48000,"channels":2,"pair":1,"latency_ms":12.0,"road":"link"})"},
    {"cuefail", {Out::CueFail{"Phones", "busy"}}, R"({"t":"cuefail","device":"Phones","why":"busy"})"},
    {"cuelost", {Out::CueLost{"Phones", "gone"}}, R"({"t":"cuelost","device":"Phones","why":"gone"})"},
    {"cuestat", {Out::CueStat{-3.5, 1.25, 2, 3, 4.0, 5, 6.5, 7.0}},
     R"({"t":"cuestat","ppm":-3.5,"late_ms":1.25,"underruns":2,"jumps":3,"margin_ms":4.0,"dropped":5,)"
     R"("outage_ms":6.5,"main_gap_ms":7.0})"},
    {"outputs with no devices", {Out::Outputs{}}, R"({"t":"outputs","list":[]})"},
    {"outputs with devices", {Out::Outputs{devices}},
     R"({"t":"outputs","list":[{"name":"Built-in Output","channels":2,"rate":48000,"transport":"built-in",)"
     R"("latency_ms":5.25},{"name":"USB \"DJ\" Card","channels":8,"rate":44100,"transport":"usb",)"
     R"("latency_ms":11.0}]})"},
};

// A fresh Capture for each golden, so each capture holds exactly one line and a wrong line cannot
// hide behind the one before it.
TEST(Say, golden_lines_byte_for_byte) {
    for (const Golden& g : goldens) {
        SCOPED_TRACE(g.name);
        Capture capture;
        say(capture.sink(), g.event);
        EXPECT_TRUE(testsupport::lines_equal(capture.text(), {g.line}));
    }
}

// words() must list the words in the variant's index order, since out.cpp picks a word by tag.
// Checking the first and last case through word() catches a shifted table.
TEST(Say, every_event_word_in_tag_order) {
    const std::vector<std::string_view> want = {"hello", "note", "time", "loaded", "pos", "deck", "meter",
                                                "lim", "master", "pedal", "micup", "micstat", "dip", "error",
                                                "bye", "card", "cueup", "cuefail", "cuelost", "cuestat", "outputs"};
    EXPECT_EQ(std::vector<std::string_view>(Out::words().begin(), Out::words().end()), want);
    EXPECT_EQ(Out{Out::Hello{}}.word(), "hello");
    EXPECT_EQ(Out{Out::Outputs{}}.word(), "outputs");
}

// Everything that allocates (the reports, the 49152-byte text) is built before the guard, so the
// guard sees only the saying itself. That includes a line three times the 16384-byte buffer, which
// goes out in pieces.
TEST(Say, allocates_nothing) {
    Capture capture;
    const graph::MixReport reports[] = {
        {graph::MixReport::StripMeter{1, 0.5, 0.25, 0.125}},
        {graph::MixReport::PedalEvent{{pedals::PedalReport::Armed{1, 2, 3, 4, 5}}, 0}},
        {graph::MixReport::Dip{0.5, 0.5}},
    };
    const std::string long_text(3 * LineSink::buffer_bytes, 'x');  // written in pieces
    {
        testsupport::AllocGuard guard;
        for (const Golden& g : goldens) { say(capture.sink(), g.event); }
        for (const auto& r : reports) { say_mix(capture.sink(), r); }
        say(capture.sink(), Out{Out::Error{long_text}});
        EXPECT_EQ(guard.allocations(), 0u);
    }
    const auto lines = testsupport::split_lines(capture.text());
    // The three mixer reports add only two lines, because a dip report says nothing; the long
    // error adds one more.
    ASSERT_EQ(lines.size(), std::size(goldens) + 2 + 1);
    EXPECT_EQ(lines.back(), R"({"t":"error","what":")" + long_text + "\"}");
}

// One mixer report with the line it must give and the tag its tag() must return.
struct MixCase {
    const char* name;
    graph::MixReport report;
    graph::MixTag tag;
    std::string line;  // empty: nothing said
};

// Pedal index 0 gives "linetime", and indexes 1 and 7 both give "skybig". Reports with fewer
// figures than a pedal line (engaged, guard) still write every key, the unset ones as 0.0.
const MixCase mix_cases[] = {
    {"strip meter as it is", {graph::MixReport::StripMeter{5, 0.75, nan, 0.0}}, graph::MixTag::meter,
     R"({"t":"meter","channel":5,"peak":0.75,"fade":null,"bite":0.0})"},
    {"master limiter", {graph::MixReport::MasterGain{0.5}}, graph::MixTag::master_gain,
     R"({"t":"lim","which":"master","gr":0.5})"},
    {"dac limiter", {graph::MixReport::DacGain{0.25}}, graph::MixTag::dac_gain, R"({"t":"lim","which":"dac","gr":0.25})"},
    {"phones limiter", {graph::MixReport::PhonesGain{1.0}}, graph::MixTag::phones_gain,
     R"({"t":"lim","which":"phones","gr":1.0})"},
    {"master meter", {graph::MixReport::MasterMeter{0.5, 0.625, 0.125}}, graph::MixTag::master_meter,
     R"({"t":"master","peakL":0.5,"peakR":0.625,"rms":0.125})"},
    {"armed delay pedal", {graph::MixReport::PedalEvent{{pedals::PedalReport::Armed{4.0, 3.5, 2.0, 0.5, 1.0}}, 0}},
     graph::MixTag::pedal_armed,
     R"({"t":"pedal","pedal":"linetime","r":"armed","at":4.0,"now":3.5,"bps":2.0,"phase":0.5,"anchor":1.0})"},
    {"engaged reverb pedal", {graph::MixReport::PedalEvent{{pedals::PedalReport::Engaged{8.25}}, 1}},
     graph::MixTag::pedal_engaged,
     R"({"t":"pedal","pedal":"skybig","r":"engaged","at":8.25,"now":0.0,"bps":0.0,"phase":0.0,"anchor":0.0})"},
    {"guard of the delay pedal", {graph::MixReport::PedalEvent{{pedals::PedalReport::Guard{}}, 0}},
     graph::MixTag::pedal_guard,
     R"({"t":"pedal","pedal":"linetime","r":"guard","at":0.0,"now":0.0,"bps":0.0,"phase":0.0,"anchor":0.0})"},
    {"pedal index 7 is the reverb pedal", {graph::MixReport::PedalEvent{{pedals::PedalReport::Guard{}}, 7}},
     graph::MixTag::pedal_guard,
     R"({"t":"pedal","pedal":"skybig","r":"guard","at":0.0,"now":0.0,"bps":0.0,"phase":0.0,"anchor":0.0})"},
    {"dip says nothing", {graph::MixReport::Dip{0.1, 0.2}}, graph::MixTag::dip, ""},
};

// Checks the said line and also tag(), so the report's tag and the line say_mix chooses stay in
// step.
TEST(SayMix, each_report_gives_its_line_and_tag) {
    for (const MixCase& c : mix_cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        say_mix(capture.sink(), c.report);
        if (c.line.empty()) {
            EXPECT_EQ(capture.text(), "");
        } else {
            EXPECT_TRUE(testsupport::lines_equal(capture.text(), {c.line}));
        }
        EXPECT_EQ(c.report.tag(), c.tag);
    }
}

// A thread that reads fd into `into` until the writing end closes.
std::thread read_all(int fd, std::string& into) {
    // Reads until read returns 0 (the writing end closed) or fails. `into` is captured by
    // reference: the caller keeps it alive and joins the thread before looking at it.
    return std::thread([fd, &into] {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) { break; }
            into.append(buf, static_cast<std::size_t>(n));
        }
    });
}

// With the read end closed, every write fails; per the header, SIGPIPE is ignored once a sink
// exists, so the test goes on. The 32768-byte text is twice the buffer, so the failure lands in
// the middle of an object.
TEST(Say, a_closed_reader_is_swallowed_and_later_lines_go_on) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    close(fds[0]);  // the host has gone
    Capture capture;
    capture.sink().set_fd(fds[1]);
    const std::string long_text(2 * LineSink::buffer_bytes, 'y');
    say(capture.sink(), Out{Out::Bye{"stdin closed"}});
    say(capture.sink(), Out{Out::Error{long_text}});  // fails in the middle of the object
    close(fds[1]);

    // The same sink on a working descriptor writes whole lines again, with nothing left over.
    testsupport::FileCapture again;
    // The same sink on a working file must deliver just the "after" line. Bytes of the cut line
    // still waiting in the buffer would show up in front of it.
    capture.sink().set_fd(again.fd());
    say(capture.sink(), Out{Out::Note{"after"}});
    EXPECT_TRUE(testsupport::lines_equal(again.text(), {R"({"t":"note","what":"after"})"}));
}

TEST(Say, concurrent_writers_never_split_a_line) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Capture holder;
    LineSink& sink = holder.sink();
    sink.set_fd(fds[1]);

    std::string collected;
    // The reader runs while the writers work; without it the pipe would fill and the writers would
    // wait for ever.
    std::thread reader = read_all(fds[0], collected);

    // Lines longer than the pipe's own atomic size and than the sink's buffer, so only the lock
    // keeps them whole; one writer also sends a header line with a raw block under the lock.
    constexpr int writers = 4;
    constexpr int lines_each = 40;
    std::vector<std::string> texts;
    // Lengths 20000, 20997, 21994 and 22991, each of one letter of its own, so every writer's line
    // is distinct and longer than the 16384-byte buffer.
    for (int w = 0; w < writers; ++w) { texts.emplace_back(20000 + 997 * w, static_cast<char>('a' + w)); }
    // The block ends in a line feed, so split_lines sees it as one line that must directly follow
    // its header.
    const std::string raw_block = std::string(30000, '#') + "\n";
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int k = 0; k < lines_each; ++k) { say(sink, Out{Out::Error{texts[w]}}); }
        });
    }
    threads.emplace_back([&] {
        for (int k = 0; k < lines_each; ++k) {
            // The Lock is held across the header and both halves. The recursive mutex lets say
            // take the lock again inside it, and no other writer gets in between the halves.
            LineSink::Lock lock(sink);
            say(sink, Out{Out::Note{"raw"}});
            lock.write_raw(raw_block.data(), raw_block.size() / 2);
            lock.write_raw(raw_block.data() + raw_block.size() / 2, raw_block.size() - raw_block.size() / 2);
        }
    });
    for (auto& t : threads) { t.join(); }
    // Closed only after every writer has joined; the reader then gets end of file and its thread
    // ends.
    close(fds[1]);
    reader.join();
    close(fds[0]);

    std::map<std::string, int> counts;
    const auto lines = testsupport::split_lines(collected);
    // A missing final line feed would mean the last line was cut.
    ASSERT_FALSE(testsupport::unterminated(collected));
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (lines[k] == R"({"t":"note","what":"raw"})") {
            ASSERT_LT(k + 1, lines.size());
            // The line after each "raw" note must be exactly the block; otherwise another line
            // landed inside it.
            EXPECT_EQ(lines[k + 1] + "\n", raw_block) << "a line landed inside a raw block";
            ++k;
            ++counts["raw"];
            continue;
        }
        ++counts[lines[k]];
    }
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(counts[R"({"t":"error","what":")" + texts[w] + "\"}"], lines_each) << "writer " << w;
    }
    EXPECT_EQ(counts["raw"], lines_each);
    // Four error lines plus "raw" make five keys. Any split or interleaved line would show up as a
    // key of its own.
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(writers + 1)) << "a line was split or mixed";
}

// With a queue, a sink whose reader has stopped never waits: lines and sample blocks that find
// no room are dropped whole and counted, and once the reader has taken everything one note line
// says what was lost. Everything that arrives is whole lines and whole blocks, in order.
TEST(Say, a_queued_sink_never_waits_for_its_reader_and_says_what_it_dropped) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Capture holder;
    LineSink& sink = holder.sink();
    sink.set_fd(fds[1]);
    // An 8192-byte queue, far smaller than what follows, so most lines and blocks find no room.
    sink.set_queue(8192);

    // Far more than the pipe (64 KiB) and the queue hold: returns at once, the reader unread.
    const std::string text(1000, 'x');
    const std::string block(3000, '#');
    const auto t0 = std::chrono::steady_clock::now();
    // 400 error lines of about 1020 bytes and, for every fourth k, a header with a 3000-byte
    // block: 100 blocks in all, well beyond the pipe and the queue together.
    for (int k = 0; k < 400; ++k) {
        say(sink, Out{Out::Error{text}});
        if (k % 4 == 0) {
            const std::string head = R"({"t":"tap","frames":1,"at":)" + std::to_string(k) + "}\n";
            (void)sink.write_block(head.data(), head.size(), block.data(), block.size());
        }
    }
    // The bound is generous; a sink that waited would hang here, since nothing reads yet.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "a writer waited for the reader";
    EXPECT_GT(sink.queued_bytes(), 0u);

    std::string collected;
    std::thread reader = read_all(fds[0], collected);
    // The reader starts before draining, so the queue can empty. Once it has, the sink says its
    // drop note, which therefore comes before "after".
    EXPECT_TRUE(sink.drain(std::chrono::seconds(10)));
    say(sink, Out{Out::Note{"after"}});
    close(fds[1]);
    reader.join();
    close(fds[0]);

    const std::string line = R"({"t":"error","what":")" + text + "\"}";
    std::size_t errors = 0;
    std::size_t blocks = 0;
    std::vector<std::string> notes;
    // Lines, each tap header followed by exactly its block's bytes.
    for (std::size_t at = 0; at < collected.size();) {
        const std::size_t nl = collected.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "a cut line at the end";
        const std::string got = collected.substr(at, nl - at);
        at = nl + 1;
        if (got == line) {
            ++errors;
        } else if (got.rfind(R"({"t":"tap",)", 0) == 0) {
            ASSERT_EQ(collected.substr(at, block.size()), block) << "a block was cut";
            at += block.size();
            ++blocks;
        } else if (got.rfind(R"({"t":"note",)", 0) == 0) {
            notes.push_back(got);
        } else {
            FAIL() << "a cut line: " << got.substr(0, 80);
        }
    }
    // Some lines must have been dropped and some delivered; otherwise the queue was never full or
    // never worked.
    EXPECT_LT(errors, 400u);
    EXPECT_GT(errors, 0u);
    ASSERT_EQ(notes.size(), 2u);
    // Both counts follow from what arrived: 400 lines minus those received, and 100 blocks minus
    // those received.
    EXPECT_EQ(notes[0], R"({"t":"note","what":"standard output was not read: )" + std::to_string(400 - errors) +
                            " event lines and " + std::to_string(100 - blocks) + " sample blocks dropped\"}");
    EXPECT_EQ(notes[1], R"({"t":"note","what":"after"})");
}

// A double and the exact text write_number must give for it.
struct NumberCase {
    double value;
    const char* text;
};

// Integral values keep ".0". The cases show fixed notation from 0.00001 up to 9007199254740992.0,
// and exponent form without "+" or leading zeros at 1e-6 and below and at 1e16 and above. The
// largest, smallest subnormal and negative exponents stay exact, and NaN and infinities give null.
const NumberCase number_cases[] = {
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {1.0, "1.0"},
    {-2.0, "-2.0"},
    {0.1, "0.1"},
    {1.0 / 3.0, "0.3333333333333333"},
    {123456.789, "123456.789"},
    {0.0001, "0.0001"},
    {0.00001, "0.00001"},
    {0.000001, "1e-6"},
    {1.5e-7, "1.5e-7"},
    {1e15, "1000000000000000.0"},
    {1e16, "1e16"},
    {1e17, "1e17"},
    {9007199254740992.0, "9007199254740992.0"},
    {1.7976931348623157e308, "1.7976931348623157e308"},
    {5e-324, "5e-324"},
    {-2.5e-300, "-2.5e-300"},
    {std::numeric_limits<double>::quiet_NaN(), "null"},
    {-std::numeric_limits<double>::infinity(), "null"},
};

TEST(WriteNumber, shortest_form_with_a_fraction_on_integral_values) {
    for (const NumberCase& c : number_cases) {
        SCOPED_TRACE(c.text);
        // 32 chars hold the longest form shown here, such as "1.7976931348623157e308" at 22 chars.
        char buf[32];
        EXPECT_EQ(std::string(buf, write_number(c.value, buf)), c.text);
    }
}

TEST(WriteNumber, reads_back_to_the_same_bits) {
    // A fixed seed, so a failing bit pattern repeats from run to run.
    std::mt19937_64 random(8392829);
    for (int k = 0; k < 200000; ++k) {
        std::uint64_t bits = random();
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        // NaN and infinities are written as null and cannot read back, so they are left to the
        // table above.
        if (!std::isfinite(value)) { continue; }
        char buf[32];
        const std::size_t n = write_number(value, buf);
        // Starts at 1.0 so a parse that leaves it untouched cannot pass for the all-zero bit
        // pattern.
        double back = 1.0;
        const auto res = std::from_chars(buf, buf + n, back);
        // from_chars must take every character written; trailing text would not be valid JSON.
        ASSERT_EQ(res.ptr, buf + n) << std::string(buf, n);
        std::uint64_t back_bits = 0;
        std::memcpy(&back_bits, &back, sizeof back);
        ASSERT_EQ(back_bits, bits) << std::string(buf, n);
        // Valid JSON: a fraction or an exponent is always there.
        const std::string_view text(buf, n);
        // A "." or an "e" must be there, so a reader sees a double rather than an integer.
        ASSERT_TRUE(text.find('.') != std::string_view::npos || text.find('e') != std::string_view::npos) << text;
    }
}

}  // namespace
}  // namespace auralith::pipe
