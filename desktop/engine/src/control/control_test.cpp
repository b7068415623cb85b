/*
 * Tests drive a ControlLoop over a real control channel and command ring, with a manual clock and
 * a frame counter the test sets by hand. Each test feeds parsed lines or patches through the
 * channel's sender and steps the loop pass by pass, or runs it to its end. It then compares the
 * event lines captured from the sink, and the commands popped from the ring's consuming end, with
 * what each word should produce. Pipe mode is the default; live mode adds the loader queues and a
 * fake device side that records what the loop hands it. Tests that fill the ring and the backlog
 * check that order is kept and that each refusal is said once.
 */
#include "control/control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "testsupport/lines.h"
#include "testsupport/capture.h"

namespace auralith::control {
namespace {

using command::Cmd;
using pipe::In;

// Parses a line as the command reader would. A line that fails to parse records a test failure and
// yields a Quit, so the loop ends rather than waiting on a message that never comes.
In parse(std::string_view line) {
    pipe::InResult r = pipe::parse_line(line);
    EXPECT_TRUE(r.ok()) << line << ": " << r.error;
    return r.ok() ? std::move(*r.in) : In{In::Quit{}};
}

// Devices that remember what the loop handed them.
struct FakeDevices final : Devices {
    // Counts calls to poll; the live test checks it against the number of passes it ran.
    int polls = 0;
    std::vector<std::string> calls;
    void poll(Commands&) override { ++polls; }
    void mic(const In::Mic& line, Commands& commands) override {
        calls.push_back(std::string("mic ") + (line.on ? "on" : "off"));
        // A nonzero rate sends a MicStep of rate / 48000, so a 24000 Hz line gives step 0.5, which
        // the live test reads back from the ring.
        if (line.rate != 0) { commands.send(Cmd{Cmd::MicStep{line.rate / 48000.0}}); }
    }
    void cue_out(const In::CueOut& line, Commands&) override { calls.push_back("cueout " + line.device); }
    void outputs() override { calls.push_back("outputs"); }
};

// A loop over a real channel and command ring, with a manual clock and a frame counter the
// test moves. Pipe mode unless live() is asked for.
struct Loop {
    testsupport::Capture<pipe::LineSink> out;
    control::Channel channel = control::make_channel();
    command::CmdRing ring = command::make_cmd_ring();
    rt::ClockPair pair;  // stays (0, 0): at_ns / 1e9
    std::atomic<std::uint64_t> frame_end{0};
    // Starts at 1 s, the same instant as start_ns below, so a time reply's host_ns is just what
    // the test advanced the clock by.
    platform::clock::ManualClock clock{1'000'000'000};
    FakeDevices devices;
    deck::LoadQueues loads;
    std::optional<ControlLoop> loop;

    // Live mode sets say_bye and watch_rendering, and below hands over the loader queues and the
    // fake devices; pipe mode leaves both empty, so loads and mic-on get the device-less refusals.
    explicit Loop(bool live = false, MakeStretcher make_stretcher = {}) {
        // The ring's producer and the channel's receiver move into the ports; the test keeps the
        // consumer and the sender to read from and feed the loop.
        ControlPorts ports{.commands = std::move(ring.producer),
                           .receiver = std::move(channel.receiver),
                           .frame_end = &frame_end,
                           .host_clock = rt::HostClock(pair, 48000.0),
                           .rate = 48000.0,
                           .clock = &clock,
                           .start_ns = 1'000'000'000,
                           .loads = std::nullopt,
                           .devices = nullptr,
                           .sink = &out.sink(),
                           .say_bye = live,
                           .watch_rendering = live};
        if (live) {
            ports.loads = loads;
            ports.devices = &devices;
        }
        // Built in place once the ports are complete; make_stretcher left empty means
        // deck::make_stretcher.
        loop.emplace(std::move(ports), std::move(make_stretcher));
    }

    void send(std::string_view line) { channel.sender.send(control::Msg{parse(line)}); }
    void send_patch(std::uint64_t deck, std::uint64_t tid) {
        // A one-plane patch for the given deck and tid. A deck of 4 or more names no deck, which
        // the patch test relies on.
        channel.sender.send(control::Msg{control::PatchMsg{std::make_unique<command::Planes>(1, deck::Plane{1.0f}), deck, tid, 0}});
    }
    // Runs passes; a pass handles one waiting message at once, so n passes take n messages.
    std::optional<End> settle(int passes = 1) {
        for (int i = 0; i < passes; ++i) {
            if (auto end = loop->pass()) { return end; }
        }
        return std::nullopt;
    }
    std::vector<Cmd> drain() {
        std::vector<Cmd> cmds;
        Cmd cmd;
        // Popping also frees ring slots, which the patch tests use to let a waiting patch go.
        while (ring.consumer.try_pop(cmd)) { cmds.push_back(std::move(cmd)); }
        return cmds;
    }
    std::string text() { return out.text(); }
};

struct WordCase {
    const char* name;
    const char* line;
    std::vector<std::string> lines;  // expected event lines
    int tag;                         // tag of the one command expected, -1 for none
};

// Pipe mode: every word's answer and command, one row per behaviour.
TEST(ControlLoop, pipe_words) {
    // Expected tags follow Cmd's alternatives as these tests use them: 0 install, 1 unload, 2
    // patch, 3 deck op, 4 param, 5 grid, 6 route, 7 mute. The first alloc's 480000 frames at 48000
    // Hz give seconds 10.0.
    const WordCase cases[] = {
        {"alloc installs and says loaded", R"({"t":"alloc","deck":0,"id":7,"frames":480000,"rate":48000})",
         {R"({"t":"loaded","deck":0,"id":7,"frames":480000,"rate":48000.0,"seconds":10.0,"decode_ms":0})"}, 0},
        {"alloc past the limit", R"({"t":"alloc","deck":0,"id":7,"frames":518400001,"rate":48000})",
         {R"({"t":"error","what":"alloc of 518400001 frames refused: past 518400000"})"}, -1},
        {"alloc of no frames", R"({"t":"alloc","deck":0,"id":7,"frames":0,"rate":48000})",
         {R"({"t":"error","what":"alloc deck 0: no frames"})"}, -1},
        {"alloc at rate 0", R"({"t":"alloc","deck":0,"id":7,"frames":10,"rate":0})",
         {R"({"t":"error","what":"alloc deck 0: rate must be a finite number of at least 1 Hz"})"}, -1},
        {"alloc on deck 4", R"({"t":"alloc","deck":4,"id":7,"frames":10,"rate":48000})",
         {R"({"t":"error","what":"alloc deck 4: no such deck"})"}, -1},
        {"load has no disk", R"({"t":"load","deck":2,"id":1,"path":"/x.wav"})",
         {R"({"t":"error","what":"load deck 2: this engine has no disk to read; records arrive as samples"})"}, -1},
        {"mic on refused", R"({"t":"mic","on":true})", {R"({"t":"error","what":"mic: this engine has no mic"})"}, -1},
        {"mic off silent", R"({"t":"mic","on":false})", {}, -1},
        {"mic at a rate no device runs", R"({"t":"mic","on":true,"fed":true,"rate":4294967295})",
         {R"({"t":"error","what":"mic: rate 4294967295 Hz refused: outside 1000 to 768000"})"}, -1},
        {"mic below the least rate", R"({"t":"mic","on":true,"rate":999})",
         {R"({"t":"error","what":"mic: rate 999 Hz refused: outside 1000 to 768000"})"}, -1},
        {"mic off at any rate", R"({"t":"mic","on":false,"rate":4294967295})", {}, -1},
        {"cueout silent", R"({"t":"cueout","device":"x","pair":1})", {}, -1},
        {"outputs silent", R"({"t":"outputs"})", {}, -1},
        {"stall silent", R"({"t":"stall","ms":5})", {}, -1},
        {"unload", R"({"t":"unload","deck":3})", {}, 1},
        {"unload past deck 3", R"({"t":"unload","deck":4})", {R"({"t":"error","what":"unload deck 4: no such deck"})"}, -1},
        {"deck word", R"({"t":"gain","deck":1,"value":0.5})", {}, 3},
        {"deck word past deck 3", R"({"t":"gain","deck":9,"value":0.5})",
         {R"({"t":"error","what":"gain deck 9: no such deck"})"}, -1},
        {"param", R"({"t":"param","node":"master","name":"gain","op":"set","value":1})", {}, 4},
        {"param with an unknown op", R"({"t":"param","node":"master","name":"gain","op":"jump"})", {}, -1},
        {"grid", R"({"t":"grid","phase":0,"bps":2})", {}, 5},
        {"route", R"({"t":"route","deckChannel":[0,1,2,3]})", {}, 6},
        {"mute", R"({"t":"mute","on":true})", {}, 7},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh loop for each row, so no ring contents or printed lines carry over between rows.
        Loop loop;
        loop.send(c.line);
        // One pass handles the single message; nullopt means the word did not end the loop.
        EXPECT_EQ(loop.settle(), std::nullopt);
        std::string expected;
        for (const std::string& l : c.lines) { expected += l + "\n"; }
        EXPECT_EQ(loop.text(), expected);
        std::vector<Cmd> cmds = loop.drain();
        // A negative tag means the word must put nothing on the ring, whether it was refused or is
        // silent.
        if (c.tag < 0) {
            EXPECT_TRUE(cmds.empty());
        } else {
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(cmds[0].tag(), static_cast<std::size_t>(c.tag));
        }
    }
}

TEST(ControlLoop, times_of_deck_and_mixer_commands) {
    Loop loop;
    // 96000 frames at 48000 Hz make "now" 2 s.
    loop.frame_end = 96000;  // now = 2 s
    loop.send(R"({"t":"transport","deck":0,"pos":1,"rate":1,"playing":true,"at_ns":2500000000})");
    loop.send(R"({"t":"transport","deck":0,"pos":1,"rate":1,"playing":true})");
    loop.send(R"({"t":"loop","deck":0,"active":true,"startSec":1,"endSec":2})");
    loop.send(R"({"t":"param","node":"master","name":"gain","op":"set","value":1})");
    loop.send(R"({"t":"param","node":"master","name":"gain","op":"set","value":1,"at_ns":-10000000})");
    loop.settle(5);
    std::vector<Cmd> cmds = loop.drain();
    ASSERT_EQ(cmds.size(), 5u);
    const auto transport = [&](int i) {
        return std::get<deck::DeckOp::Transport>(std::get<Cmd::Deck>(cmds[i].command).op.op);
    };
    // With the pair at (0, 0), at_ns 2500000000 reads as 2.5 engine seconds.
    EXPECT_EQ(transport(0).time, 2.5);
    // A transport with no at_ns carries time 0.0, while a param with none takes now (2.0 below):
    // the two fill a missing time differently.
    EXPECT_EQ(transport(1).time, 0.0);
    EXPECT_EQ(std::get<deck::DeckOp::Loop>(std::get<Cmd::Deck>(cmds[2].command).op.op).time, std::nullopt);
    EXPECT_EQ(std::get<Cmd::Param>(cmds[3].command).at, 2.0);   // now
    // A negative at_ns of -10000000 ns gives -0.01 s, kept as it is rather than raised to now.
    EXPECT_EQ(std::get<Cmd::Param>(cmds[4].command).at, -0.01);  // at_ns read as engine time
}

// A preparation held on the key worker until the test lets it go.
struct HeldPreparation {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;

    MakeStretcher make(bool succeeds) {
        // The maker runs on the key worker. It marks started, then blocks until release();
        // succeeds picks a real stretcher or an empty box.
        return [this, succeeds](double engine_rate, std::int32_t semis) {
            std::unique_lock lock(mutex);
            started = true;
            changed.notify_all();
            // The predicate covers spurious wakeups and a release that lands before this wait
            // begins.
            changed.wait(lock, [&] { return released; });
            return succeeds ? deck::make_stretcher(engine_rate, semis) : deck::StretcherBox{};
        };
    }
    void wait_started() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
    void release() {
        {
            // The flag is set under the lock, so a waiter that checks it cannot miss the change
            // between its check and its wait.
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// A key line's stretcher is prepared off the loop: the key and the lines behind it reach the
// ring while the preparation is still held; the stretcher follows once it is done, and a failed
// one follows empty (the deck then gives the key to its own) with an error line.
TEST(ControlLoop, lines_after_a_key_never_wait_for_its_stretcher) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "prepared" : "failed");
        HeldPreparation held;
        Loop loop(false, held.make(succeeds));
        loop.send(R"({"t":"key","deck":1,"semis":-3})");
        loop.send(R"({"t":"transport","deck":0,"pos":1,"rate":1,"playing":true})");
        loop.settle(2);
        // The key's preparation has begun and is still blocked, so the two commands drained next
        // cannot have waited for it.
        held.wait_started();  // and still held: nothing below can depend on it finishing

        std::vector<Cmd> cmds = loop.drain();
        ASSERT_EQ(cmds.size(), 2u);
        const auto& key = std::get<Cmd::Deck>(cmds[0].command);
        EXPECT_EQ(key.deck, 1u);
        EXPECT_EQ(std::get<deck::DeckOp::Key>(key.op.op).semis, -3);
        // stretcher_follows tells the deck that a Stretcher command comes later for it; the
        // transport line behind carries none.
        EXPECT_TRUE(key.stretcher_follows);
        const auto& play = std::get<Cmd::Deck>(cmds[1].command);
        EXPECT_TRUE(std::holds_alternative<deck::DeckOp::Transport>(play.op.op));
        EXPECT_FALSE(play.stretcher_follows);

        held.release();
        // The Stretcher reaches the ring on some later pass, once the worker has finished, so
        // passes repeat until a third command appears.
        while (cmds.size() < 3) {
            loop.settle();
            for (Cmd& c : loop.drain()) { cmds.push_back(std::move(c)); }
        }
        ASSERT_EQ(cmds.size(), 3u);
        const auto& stretcher = std::get<Cmd::Stretcher>(cmds[2].command);
        EXPECT_EQ(stretcher.deck, 1u);
        EXPECT_EQ(stretcher.semis, -3);
        // A failed preparation still sends a Stretcher, with an empty box, and says an error line.
        EXPECT_EQ(bool(stretcher.box), succeeds);
        EXPECT_EQ(loop.text().find("key deck 1: no stretcher could be prepared at -3 semitones") != std::string::npos,
                  !succeeds)
            << loop.text();
    }
}

TEST(ControlLoop, time_reply_counts_from_the_start_instant) {
    Loop loop;
    // The clock now reads 1 s + 1234 ns against a start instant of 1 s, so the reply's host_ns is
    // 1234; frame is frame_end as set.
    loop.clock.advance(1234);
    loop.frame_end = 512;
    loop.send(R"({"t":"time","id":9})");
    loop.settle();
    EXPECT_TRUE(testsupport::lines_equal(loop.text(), {R"({"t":"time","id":9,"host_ns":1234,"frame":512})"}));
}

// The loop tells the input threads when nothing has rendered for the stall limit (a longer one
// before the first frame), and that rendering runs again as soon as a frame moves.
TEST(ControlLoop, marks_rendering_stopped_while_no_frame_moves) {
    Loop loop(true);
    const Sender& told = loop.channel.sender;
    // Turns a millisecond limit into the nanoseconds the manual clock advances by.
    const auto ns = [](std::chrono::milliseconds limit) {
        return static_cast<std::uint64_t>(std::chrono::nanoseconds(limit).count());
    };
    // The first pass records frame 0 and the instant it was first seen.
    loop.settle();
    // One nanosecond short of render_start_limit (3 s) at frame 0 is still running; one more
    // reaches the limit.
    loop.clock.advance(ns(render_start_limit) - 1);
    loop.settle();
    EXPECT_FALSE(told.rendering_stopped()) << "a device may take long to call back first";
    loop.clock.advance(1);
    loop.settle();
    EXPECT_TRUE(told.rendering_stopped());
    loop.send(R"({"t":"time","id":1})");
    loop.settle();
    // While marked stopped, the loop still answers a time line.
    EXPECT_EQ(testsupport::split_lines(loop.text()).size(), 1u) << "and answers meanwhile";

    // A moved frame clears the mark on the next pass and restarts the count from that instant,
    // under the shorter render_stall_limit.
    loop.frame_end = 128;
    loop.settle();
    EXPECT_FALSE(told.rendering_stopped());
    loop.clock.advance(ns(render_stall_limit) - 1);
    loop.settle();
    EXPECT_FALSE(told.rendering_stopped()) << "the limit counts from the last frame that moved";
    loop.clock.advance(1);
    loop.settle();
    EXPECT_TRUE(told.rendering_stopped());

    // Pipe mode's render thread is the engine's own: a machine that holds it for seconds never
    // makes the input threads refuse a patch.
    Loop piped;
    piped.settle();
    // Pipe mode never watches: thirty seconds with no frame leave the mark clear.
    piped.clock.advance(ns(render_start_limit) * 10);
    piped.settle();
    EXPECT_FALSE(piped.channel.sender.rendering_stopped());
}

TEST(ControlLoop, endings) {
    struct Case {
        const char* name;
        bool live;
        const char* last;  // null: end of input
        End end;
        const char* bye;
    };
    const Case cases[] = {
        {"pipe quit", false, R"({"t":"quit"})", End::quit, ""},
        {"pipe end of input", false, nullptr, End::stdin_closed, ""},
        {"live quit", true, R"({"t":"quit"})", End::quit, "{\"t\":\"bye\",\"why\":\"quit\"}\n"},
        {"live end of input", true, nullptr, End::stdin_closed, "{\"t\":\"bye\",\"why\":\"stdin closed\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop(c.live);
        if (c.last != nullptr) {
            loop.send(c.last);
        } else {
            // An empty message on the channel is the end of input.
            loop.channel.sender.send(std::nullopt);
        }
        // Sent after the ending message, so the drain below must find nothing.
        loop.send(R"({"t":"mute","on":true})");  // after the end: never handled
        EXPECT_EQ(loop.loop->run(), c.end);
        // Pipe mode says no bye; live mode says bye with why "quit" or "stdin closed".
        EXPECT_EQ(loop.text(), c.bye);
        EXPECT_TRUE(loop.drain().empty());
    }
    // Every sender gone counts as the end of input.
    Loop gone;
    // Replacing the test's sender with a default one drops the last sender, so the receiver finds
    // the channel closed.
    gone.channel.sender = control::Sender();
    EXPECT_EQ(gone.loop->run(), End::stdin_closed);
}

TEST(ControlLoop, patches_wait_behind_commands_and_go_one_per_pass) {
    Loop loop;
    // A patch for deck 4 names no deck and is released at once, never queued.
    loop.send_patch(4, 1);  // no such deck: released
    loop.send_patch(0, 1);
    loop.send_patch(1, 2);
    loop.loop->pass();  // takes the deck-4 patch
    loop.loop->pass();  // queues the first
    loop.loop->pass();  // releases the first, queues the second
    EXPECT_EQ(loop.loop->patches_waiting(), 1u);
    std::vector<Cmd> cmds = loop.drain();
    // A patch queued in one pass is released in a later pass, one per pass, so three passes put
    // only the first on the ring.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<Cmd::Patch>(cmds[0].command).tid, 1u);

    // Fill the ring to 64 free slots: the patch waits; one more free slot lets it go.
    for (std::size_t i = 0; i < command::cmd_ring_capacity - patch_ring_reserve; ++i) {
        ASSERT_TRUE(loop.loop->commands().send(Cmd{Cmd::Mute{}}));
    }
    loop.loop->pass();
    EXPECT_EQ(loop.loop->patches_waiting(), 1u);
    Cmd one;
    ASSERT_TRUE(loop.ring.consumer.try_pop(one));
    loop.loop->pass();
    EXPECT_EQ(loop.loop->patches_waiting(), 0u);
}

TEST(ControlLoop, a_patch_never_overtakes_backlogged_commands) {
    Loop loop;
    // capacity + 3 unloads fill the ring and leave 3 in the backlog.
    for (std::size_t i = 0; i < command::cmd_ring_capacity + 3; ++i) { ASSERT_TRUE(loop.loop->commands().send(Cmd{Cmd::Unload{0}})); }
    EXPECT_EQ(loop.loop->commands().backlog_size(), 3u);
    loop.send_patch(0, 1);
    // The mute goes into the backlog behind the unloads, because the backlog is not empty.
    loop.send(R"({"t":"mute","on":true})");
    loop.settle(2);
    std::vector<std::size_t> tags;
    // Alternates draining and passes, for at most 20 rounds, until every unload, the mute and the
    // patch have arrived.
    for (int round = 0; round < 20 && tags.size() < command::cmd_ring_capacity + 5; ++round) {
        for (Cmd& c : loop.drain()) { tags.push_back(c.tag()); }
        loop.settle();
    }
    ASSERT_EQ(tags.size(), command::cmd_ring_capacity + 5);
    // The 1027 unloads, then the mute (backlogged behind them), then the patch.
    EXPECT_EQ(tags[command::cmd_ring_capacity + 2], 1u);
    EXPECT_EQ(tags[command::cmd_ring_capacity + 3], 7u);
    // The patch is released only after every backlogged command ahead of it has reached the ring.
    EXPECT_EQ(tags[command::cmd_ring_capacity + 4], 2u);
}

TEST(ControlLoop, full_backlog_refuses_and_says_so) {
    Loop loop;
    // Every send succeeds until the ring is full and the backlog holds cmd_backlog_limit commands.
    for (std::size_t i = 0; i < command::cmd_ring_capacity + command::cmd_backlog_limit; ++i) {
        ASSERT_TRUE(loop.loop->commands().send(Cmd{Cmd::Mute{}}));
    }
    loop.send(R"({"t":"mute","on":true})");
    // Both the mute and the alloc's install find the backlog full; each says one error line.
    loop.send(R"({"t":"alloc","deck":0,"id":7,"frames":48,"rate":48000})");
    loop.loop->pass();
    loop.loop->pass();
    // The alloc's record is released with its refused command; no "loaded" follows.
    EXPECT_TRUE(testsupport::lines_equal(loop.text(), {R"({"t":"error","what":"command backlog full"})",
                                                        R"({"t":"error","what":"command backlog full"})"}));
}

TEST(ControlLoop, live_hands_devices_and_loads_on) {
    Loop loop(true);
    // 24000 Hz lies within range, so the fake device side sees it and sends MicStep 0.5.
    loop.send(R"({"t":"mic","on":true,"rate":24000})");
    // Refused before the device side sees it: the open microphone stays open.
    loop.send(R"({"t":"mic","on":true,"fed":true,"rate":768001})");
    loop.send(R"({"t":"cueout","device":"phones","pair":1})");
    loop.send(R"({"t":"outputs"})");
    // Only deck 1 with a path reaches the loader's job queue; deck 4 and the pathless line each
    // get a "no path" error.
    loop.send(R"({"t":"load","deck":1,"id":5,"path":"/a.flac"})");
    loop.send(R"({"t":"load","deck":4,"id":5,"path":"/a.flac"})");
    loop.send(R"({"t":"load","deck":0,"id":5})");
    loop.settle(7);
    EXPECT_EQ(loop.devices.calls, (std::vector<std::string>{"mic on", "cueout phones", "outputs"}));
    // poll runs once per pass, so seven passes give at least seven calls.
    EXPECT_GE(loop.devices.polls, 7);
    EXPECT_TRUE(testsupport::lines_equal(loop.text(), {R"({"t":"error","what":"mic: rate 768001 Hz refused: outside 1000 to 768000"})",
                                                        R"({"t":"error","what":"load deck 4: no path"})",
                                                        R"({"t":"error","what":"load deck 0: no path"})"}));
    std::vector<Cmd> cmds = loop.drain();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<Cmd::MicStep>(cmds[0].command).step, 0.5);
    std::optional<deck::LoadJob> job = loop.loads.jobs->pop();
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->deck, 1u);
    EXPECT_EQ(job->path, "/a.flac");

    // A finished load is installed and said.
    loop.loads.done->push(deck::LoadResult{std::make_unique<deck::Record>(deck::Record::empty(5, 4800, 48000.0)), 1, 12});
    loop.loop->pass();
    EXPECT_NE(loop.text().find(R"({"t":"loaded","deck":1,"id":5,"frames":4800,"rate":48000.0,"seconds":0.1,"decode_ms":12})"),
              std::string::npos);
    cmds = loop.drain();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].tag(), 0u);

    // With the backlog full, a finished load is refused once, with one line and no "loaded".
    for (std::size_t i = 0; i < command::cmd_ring_capacity + command::cmd_backlog_limit; ++i) {
        ASSERT_TRUE(loop.loop->commands().send(Cmd{Cmd::Mute{}}));
    }
    const std::size_t said = testsupport::split_lines(loop.text()).size();
    loop.loads.done->push(deck::LoadResult{std::make_unique<deck::Record>(deck::Record::empty(6, 48, 48000.0)), 2, 1});
    loop.loop->pass();
    const std::vector<std::string> lines = testsupport::split_lines(loop.text());
    ASSERT_EQ(lines.size(), said + 1);
    EXPECT_EQ(lines.back(), R"({"t":"error","what":"command backlog full"})");
}

TEST(ControlLoop, noise_levels) {
    EXPECT_EQ(noise_level("low"), 0);
    EXPECT_EQ(noise_level("moderate"), 1);
    EXPECT_EQ(noise_level("off"), 4);
    EXPECT_EQ(noise_level("high"), 2);
    EXPECT_EQ(noise_level(""), 2);
    // Words match exactly and case-sensitively: "Off" falls to the default 2, like an unknown word
    // or the empty one.
    EXPECT_EQ(noise_level("Off"), 2);
}

}  // namespace
}  // namespace auralith::control
