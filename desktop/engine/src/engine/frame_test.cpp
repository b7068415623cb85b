#include "engine/frame.h"
#include "params/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "engine/test_support.h"
#include "common/rtguard/rtguard.h"
#include "testsupport/alloc_guard.h"

using namespace auralith;
using namespace auralith::engine;
using namespace auralith::engine::test;

namespace {

constexpr double rate = 48000.0;

// An engine with the rings around it, as a rendering thread holds them.
struct Rig {
    std::unique_ptr<Engine> engine;
    Carry carry;
    command::CmdRing cmds = command::make_cmd_ring();
    ReportEnds reports = make_report_ring();
    PositionSnapshot snapshot;
    std::uint64_t frame = 0;
    std::vector<Back> drained;

    explicit Rig(std::uint64_t channels, std::unique_ptr<Engine> e = nullptr)
        : engine(e ? std::move(e) : make_engine(rate)), carry(channels) {}

    void push(command::Cmd cmd) { ASSERT_TRUE(cmds.producer.try_push(cmd)); }

    // One device buffer of `frames` frames; returns it.
    std::vector<float> render(std::size_t frames) {
        std::vector<float> out(frames * carry.channels(), std::numeric_limits<float>::quiet_NaN());
        render_into(out);
        return out;
    }
    // One device buffer into out, as the rendering thread sees it (nothing allocated here).
    void render_into(std::span<float> out) {
        render_block(*engine, carry, cmds.consumer, reports.writer, snapshot, out,
                     static_cast<double>(frame) / rate * 1000.0, carry.channels(), frame);
        frame += out.size() / carry.channels();
    }
    void drain() {
        Back b;
        while (reports.reader.try_pop(b)) { drained.push_back(std::move(b)); }
    }
};

// A session with two decks, automation, a loop, a trim change, a key shift, mute, route and
// grid changes, every command placed at a multiple of 4096 frames (a quantum that starts a new
// device buffer of every size tested, so each size applies it at the same quantum).
std::map<std::uint64_t, std::function<std::vector<command::Cmd>()>> session() {
    std::map<std::uint64_t, std::function<std::vector<command::Cmd>()>> s;
    s[0] = [] {
        std::vector<command::Cmd> v;
        v.push_back(install_cmd(0, tone_record(1, 96000, rate, true, 0.5f, 0.031)));
        v.push_back(install_cmd(1, tone_record(2, 96000, 44100.0, true, 0.4f, 0.07)));
        v.push_back(play_cmd(0, 0.1, 1.0, 0.0));
        v.push_back(param_cmd("deckGain0", "gain", command::ParamOp::ramp, 0.25, 0.3));
        return v;
    };
    s[4096] = [] {
        std::vector<command::Cmd> v;
        v.push_back(play_cmd(1, 0.0, 1.02, 4096 / rate));
        const deck::DeckOp loop{deck::DeckOp::Loop{true, 0.15, 0.2, std::nullopt}};
        v.push_back(deck_op_cmd(0, loop));
        v.push_back(param_cmd("strip1", "eqHi", command::ParamOp::target, 0.9, 0.1, 0.05));
        return v;
    };
    s[8192] = [] {
        std::vector<command::Cmd> v;
        const deck::DeckOp trim{deck::DeckOp::Trim{1.05}};
        v.push_back(deck_op_cmd(1, trim));
        const deck::DeckOp key{deck::DeckOp::Key{3}};
        v.push_back(deck_op_cmd(0, key));
        v.push_back(command::Cmd{command::Cmd::Grid{0.1, 0.0, 2.0}});
        return v;
    };
    s[12288] = [] {
        std::vector<command::Cmd> v;
        v.push_back(command::Cmd{command::Cmd::Mute{true}});
        return v;
    };
    s[16384] = [] {
        std::vector<command::Cmd> v;
        v.push_back(command::Cmd{command::Cmd::Mute{false}});
        command::Cmd::Route r;
        r.deck_channel = {1, 0, 2, 3};
        r.out_channels = 2;
        r.phones_pair = 1;
        v.push_back(command::Cmd{r});
        v.push_back(patch_cmd(1, 2, 1000, {std::vector<float>(500, 0.0f)}));
        return v;
    };
    s[20480] = [] {
        std::vector<command::Cmd> v;
        v.push_back(unload_cmd(0));
        v.push_back(param_cmd("chanGain1", "gain", command::ParamOp::set, 0.5, 0.45));
        return v;
    };
    return s;
}

struct Rendered {
    std::vector<float> out;
    std::vector<float> tap;
};

Rendered render_session(std::size_t buffer_frames, std::size_t total_frames, bool bypass) {
    Rig rig(2);
    rig.engine->mixer_bypass = bypass;
    auto s = session();
    Rendered r;
    while (rig.frame < total_frames) {
        // Commands for frame S wait in the ring before the call whose buffer holds frame S.
        for (auto it = s.begin(); it != s.end() && it->first < rig.frame + buffer_frames;) {
            for (command::Cmd& c : it->second()) { rig.push(std::move(c)); }
            it = s.erase(it);
        }
        const std::vector<float> out = rig.render(buffer_frames);
        r.out.insert(r.out.end(), out.begin(), out.end());
        const auto tap = rig.carry.tap_staged();
        EXPECT_EQ(rig.carry.staged(), buffer_frames);
        r.tap.insert(r.tap.end(), tap.begin(), tap.end());
        rig.drain();
    }
    r.out.resize(total_frames * 2);
    r.tap.resize(total_frames * 2);
    return r;
}

bool bit_identical(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(RenderBlock, every_buffer_size_gives_bit_identical_output) {
    constexpr std::size_t total = 24576;
    // Through the mixer, and with the decks summed straight out (which shows the decks play).
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "decks summed" : "mixer");
        const Rendered want = render_session(128, total, bypass);
        if (bypass) {
            double energy = 0.0;
            for (float v : want.out) { energy += static_cast<double>(v) * v; }
            EXPECT_GT(energy, 1.0) << "the session should make sound";
        }
        for (std::size_t size : {1u, 100u, 512u, 4096u}) {
            SCOPED_TRACE(size);
            const Rendered got = render_session(size, total, bypass);
            EXPECT_TRUE(bit_identical(got.out, want.out));
            EXPECT_TRUE(bit_identical(got.tap, want.tap));
        }
    }
}

TEST(RenderBlock, a_carry_keeps_the_tail_and_commands_wait_for_the_next_quantum) {
    Rig rig(2);
    rig.push(install_cmd(0, tone_record(1, 48000, rate)));
    rig.render(100);
    EXPECT_EQ(rig.carry.filled(), 128u);
    EXPECT_EQ(rig.carry.next(), 100u);

    // A transport without a time catches up by the engine time of the quantum it lands in: the
    // anchor shows exactly which boundary applied it.
    rig.push(play_cmd(0, 0.0, 1.0, 0.0));
    rig.render(20);  // still inside the first quantum
    EXPECT_FALSE(rig.engine->decks[0].playing);
    EXPECT_EQ(rig.carry.next(), 120u);
    rig.render(100);  // 8 more from the held quantum, then the second quantum
    EXPECT_TRUE(rig.engine->decks[0].playing);
    EXPECT_EQ(rig.engine->decks[0].anchor_time, 128.0 / rate);
    EXPECT_EQ(rig.carry.next(), 92u);

    // With 512-frame buffers a command waiting before the call lands at its first quantum.
    Rig big(2);
    big.push(install_cmd(0, tone_record(1, 48000, rate)));
    big.render(512);
    big.push(play_cmd(0, 0.0, 1.0, 0.0));
    big.render(512);
    EXPECT_EQ(big.engine->decks[0].anchor_time, 512.0 / rate);
    EXPECT_EQ(big.carry.next(), 128u);
}

// The work before one quantum is bounded whatever waits in the ring: at most
// commands_per_quantum commands, and nothing after a patch; the rest waits, in order, for the
// next quanta.
TEST(RenderBlock, a_quantum_takes_a_bounded_share_of_the_waiting_commands) {
    Rig rig(2);
    rig.push(install_cmd(0, tone_record(1, 48000, rate, false)));
    rig.push(patch_cmd(0, 1, 0, {std::vector<float>(100, 0.5f)}));
    rig.push(patch_cmd(0, 1, 100, {std::vector<float>(100, 0.5f)}));
    rig.push(play_cmd(0, 0.0, 1.0, 0.0));
    rig.render(128);
    ASSERT_EQ(rig.engine->decks[0].record->filled.size(), 1u);
    EXPECT_EQ(rig.engine->decks[0].record->filled[0], (deck::FrameRange{0, 100})) << "one patch per quantum";
    rig.render(128);
    EXPECT_EQ(rig.engine->decks[0].record->filled[0], (deck::FrameRange{0, 200}));
    EXPECT_FALSE(rig.engine->decks[0].playing) << "the transport waits behind the patch";
    rig.render(128);
    EXPECT_TRUE(rig.engine->decks[0].playing);

    // 600 param events: 256, 256, then the rest.
    for (int i = 0; i < 600; ++i) {
        rig.push(param_cmd("strip1", "fader", command::ParamOp::set, 1.0, 100.0 + i));
    }
    const params::Param* fader = rig.engine->mixer.params.resolve("strip1", "fader");
    for (std::size_t want : {commands_per_quantum, 2 * commands_per_quantum, std::size_t{600}}) {
        rig.render(128);
        EXPECT_EQ(fader->events().size(), want);
    }
}

TEST(RenderBlock, a_buffer_longer_than_the_staging_is_filled_but_staged_only_to_4096) {
    Rig rig(2);
    std::vector<float> out(5000 * 2 + 1, std::numeric_limits<float>::quiet_NaN());
    render_block(*rig.engine, rig.carry, rig.cmds.consumer, rig.reports.writer, rig.snapshot, out, 0.0, 2, 0);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) { ASSERT_FALSE(std::isnan(out[i])) << i; }
    EXPECT_TRUE(std::isnan(out.back()));  // the odd sample past the last whole frame
    EXPECT_EQ(rig.carry.staged(), 4096u);
    EXPECT_EQ(rig.carry.tap_staged().size(), 2u * 4096u);
}

TEST(RenderBlock, cue_frames_are_staged_only_while_a_cue_writer_is_installed) {
    Rig rig(2);
    rig.render(256);
    EXPECT_FALSE(rig.carry.cue_live());
    EXPECT_TRUE(rig.carry.cue_staged().empty());
    for (float v : rig.carry.cue_block()) { ASSERT_EQ(v, 0.0f); }

    int token = 0;
    rig.push(command::Cmd{command::Cmd::CueSwap{fake_writer(token, nullptr)}});
    rig.render(256);
    // The writer arrived with the first quantum of this buffer, after the buffer began.
    EXPECT_FALSE(rig.carry.cue_live());
    rig.render(300);
    EXPECT_TRUE(rig.carry.cue_live());
    EXPECT_EQ(rig.carry.cue_staged().size(), 600u);
    rig.push(command::Cmd{command::Cmd::CueSwap{}});
    rig.render(128);
    rig.drain();
    EXPECT_EQ(std::count_if(rig.drained.begin(), rig.drained.end(),
                            [](const Back& b) { return b.tag() == BackTag::retired_writer; }),
              1);
}

TEST(RenderBlock, positions_are_published_through_the_loop_and_saturated) {
    struct Case {
        const char* name;
        std::function<void(deck::Deck&)> set;
        std::uint64_t pos, rate, id;
        bool playing;
    };
    // Published at t_end = 0 (an empty buffer renders nothing and publishes).
    const Case cases[] = {
        {"backward in a loop wraps to its end",
         [](deck::Deck& d) {
             d.anchor_pos = 9.5, d.rate = -1.0, d.playing = true, d.looping = true, d.loop_start = 10.0,
             d.loop_end = 12.0;
         },
         11500000, 0, 0, true},
        {"forward past the loop wraps to its start",
         [](deck::Deck& d) {
             d.anchor_pos = 12.5, d.rate = 1.0, d.playing = true, d.looping = true, d.loop_start = 10.0,
             d.loop_end = 12.0;
         },
         10500000, 1000000, 0, true},
        {"forward below the loop start is unchanged",
         [](deck::Deck& d) {
             d.anchor_pos = 9.5, d.rate = 1.0, d.playing = true, d.looping = true, d.loop_start = 10.0,
             d.loop_end = 12.0;
         },
         9500000, 1000000, 0, true},
        {"a loop that does not open never wraps",
         [](deck::Deck& d) { d.anchor_pos = 13.0, d.looping = true, d.loop_start = 12.0, d.loop_end = 12.0; }, 13000000,
         1000000, 0, false},
        {"a negative position stores 0",
         [](deck::Deck& d) { d.anchor_pos = -3.0, d.anchor_time = 0.0, d.rate = 2.0; }, 0, 2000000, 0, false},
        {"the anchor formula while playing",
         [](deck::Deck& d) { d.anchor_pos = 1.0, d.anchor_time = -2.0, d.rate = 0.5, d.trim = 2.0, d.playing = true; },
         3000000, 500000, 0, true},
        {"a touched platter holds its position",
         [](deck::Deck& d) { d.anchor_pos = 1.0, d.held_pos = 7.25, d.jog = true, d.playing = true, d.rate = 3.0; },
         7250000, 3000000, 0, true},
        {"huge values saturate",
         [](deck::Deck& d) { d.anchor_pos = 1e300, d.rate = std::numeric_limits<double>::infinity(); },
         std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0, false},
        {"NaN stores 0", [](deck::Deck& d) { d.anchor_pos = std::nan(""), d.rate = std::nan(""); }, 0, 0, 0, false},
    };
    Rig rig(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deck::Deck& d = rig.engine->decks[2];
        d.anchor_pos = 0, d.anchor_time = 0, d.rate = 1, d.trim = 1, d.playing = false, d.looping = false;
        d.jog = false, d.settling = false;
        c.set(d);
        std::vector<float> none;
        render_block(*rig.engine, rig.carry, rig.cmds.consumer, rig.reports.writer, rig.snapshot, none, 0.0, 2, 0);
        EXPECT_EQ(rig.snapshot.pos[2].load(), c.pos);
        EXPECT_EQ(rig.snapshot.rate[2].load(), c.rate);
        EXPECT_EQ(rig.snapshot.id[2].load(), c.id);
        EXPECT_EQ(rig.snapshot.playing[2].load(), c.playing);
    }
    rig.engine->decks[2].playing = false;
    rig.push(install_cmd(3, tone_record(77, 100, rate)));
    rig.render(1);
    EXPECT_EQ(rig.snapshot.id[3].load(), 77u);
}

TEST(RenderBlock, a_full_report_ring_drops_reports_and_never_frees_on_the_rendering_thread) {
    Rig rig(2);
    rig.reports = make_report_ring(2);
    // Three records retire in one quantum into a ring of two: the third waits in the overflow.
    for (std::uint64_t id = 1; id <= 4; ++id) { rig.push(install_cmd(0, tone_record(id, 10, rate))); }
    std::vector<float> out(2 * 128);
    {
        testsupport::AllocGuard guard;
        rig.render_into(out);
        rig.render_into(out);
    }
    EXPECT_EQ(rig.reports.reader.counts().overflowed.load(), 1u);
    EXPECT_EQ(rig.reports.reader.counts().leaked.load(), 0u);
    rig.drain();
    EXPECT_EQ(std::count_if(rig.drained.begin(), rig.drained.end(),
                            [](const Back& b) { return b.tag() == BackTag::retired_record; }),
              3);
}

// Every kind of command, over and over, while the engine renders under the allocation guard.
TEST(RenderBlock, rendering_with_every_command_kind_neither_allocates_nor_frees) {
    Rig rig(2);
    rt::SampleEnds voices = rt::make_sample_ring(96000);
    attach_voices(*rig.engine, std::move(voices.consumer));
    std::vector<float> voice(2 * 960, 0.1f);
    int token = 0;
    std::vector<float> out(512 * 2);

    auto deck_ops = [](std::uint64_t d, int round) {
        std::vector<deck::DeckOp> ops;
        ops.push_back(deck::DeckOp{deck::DeckOp::Transport{0.2, 1.0 + 0.01 * round, true, 0.0, true, false, round % 2 == 0, false}});
        ops.push_back(deck::DeckOp{deck::DeckOp::Loop{round % 2 == 1, 0.1, 0.3, std::optional<double>(0.5 + round)}});
        ops.push_back(deck::DeckOp{deck::DeckOp::Gain{0.8}});
        ops.push_back(deck::DeckOp{deck::DeckOp::Slip{true}});
        ops.push_back(deck::DeckOp{deck::DeckOp::Jog{round % 3 == 0, round % 2 == 0, 0.9, false}});
        ops.push_back(deck::DeckOp{deck::DeckOp::JogFeel{1.2, 0.8, 0.05}});
        ops.push_back(deck::DeckOp{deck::DeckOp::Mt{round % 2 == 0, true}});
        ops.push_back(deck::DeckOp{deck::DeckOp::Key{round % 5 - 2}});
        ops.push_back(deck::DeckOp{deck::DeckOp::Trim{1.0 + 0.02 * (round % 3)}});
        ops.push_back(deck::DeckOp{deck::DeckOp::JogMode{round % 2 == 1}});
        std::vector<command::Cmd> cmds;
        for (const deck::DeckOp& o : ops) { cmds.push_back(deck_op_cmd(d, o)); }
        return cmds;
    };

    const command::ParamOp param_ops[] = {command::ParamOp::value, command::ParamOp::set, command::ParamOp::ramp,
                                       command::ParamOp::target, command::ParamOp::cancel};
    std::uint64_t guarded_allocations = 0;
    for (int round = 0; round < 24; ++round) {
        const std::uint64_t d = static_cast<std::uint64_t>(round % 4);
        const double now = static_cast<double>(rig.frame) / rate;
        std::vector<command::Cmd> batch;
        batch.push_back(install_cmd(d, tone_record(100 + round, 24000, 44100.0, round % 2 == 0)));
        batch.push_back(patch_cmd(d, 100 + round, 1000, {std::vector<float>(2000, 0.3f)}));
        for (command::Cmd& c : deck_ops(d, round)) { batch.push_back(std::move(c)); }
        for (command::ParamOp op : param_ops) {
            batch.push_back(param_cmd("deckGain1", "gain", op, 0.7, now + 0.05, 0.01));
            batch.push_back(param_cmd("strip2", "fader", op, 0.6, now + 0.02, 0.01));
            batch.push_back(param_cmd("linetime", "mix", op, 0.5, now + 0.01, 0.02));
        }
        batch.push_back(command::Cmd{command::Cmd::Grid{now, 0.5, 2.1}});
        command::Cmd::Route route;
        route.deck_channel = {static_cast<std::uint64_t>(round % 6), 1, 2, 3};
        route.out_channels = round % 3 == 0 ? 4 : 2;
        route.phones_pair = 1;
        route.pedals = round % 2 == 0;
        route.a9 = round % 3 == 1;
        batch.push_back(command::Cmd{route});
        batch.push_back(command::Cmd{command::Cmd::Mute{round % 4 == 3}});
        batch.push_back(command::Cmd{command::Cmd::MicStep{round % 2 == 0 ? 1.0 : 0.91875}});
        batch.push_back(command::Cmd{command::Cmd::CueSwap{round % 3 == 2 ? command::WriterBox{} : fake_writer(token, nullptr)}});
        if (round % 6 == 5) { batch.push_back(unload_cmd((d + 1) % 4)); }
        for (command::Cmd& c : batch) { rig.push(std::move(c)); }

        for (int b = 0; b < 8; ++b) {
            voices.producer.push(voice.data(), voice.size() / (round % 3 == 0 ? 4 : 1));
            {
                testsupport::AllocGuard guard;
                rig.render_into(out);
                guarded_allocations += guard.allocations();
            }
        }
        rig.drain();  // frees the retired objects here, off the rendering thread
    }
    EXPECT_EQ(guarded_allocations, 0u);
    EXPECT_EQ(rig.reports.reader.counts().dropped.load(), 0u);
    EXPECT_GT(rig.drained.size(), 0u);
}

// The three threads as they run in the engine: the control thread queues commands, the rendering
// thread renders and retires, the reports thread frees what comes back and reads positions.
TEST(RenderBlock, objects_pass_between_threads_through_the_rings_and_all_come_back) {
    Rig rig(2);
    testsupport::reset_rt_violations();
    constexpr std::uint64_t installs = 150;
    std::atomic<bool> stop_render{false};
    std::atomic<bool> stop_reports{false};
    std::atomic<std::uint64_t> records_back{0};
    std::atomic<std::uint64_t> planes_back{0};

    std::thread render([&] {
        std::vector<float> out(2 * 256);
        rtguard::Scope guard;
        while (!stop_render.load()) { rig.render_into(out); }
    });
    std::thread reports([&] {
        Back b;
        std::uint64_t seen = 0;
        for (;;) {
            const bool last = stop_reports.load();
            while (rig.reports.reader.try_pop(b)) {
                if (b.tag() == BackTag::retired_record) { records_back.fetch_add(1); }
                if (b.tag() == BackTag::retired_planes) { planes_back.fetch_add(1); }
                b = Back{};  // frees the retired object here
            }
            seen += rig.snapshot.pos[0].load(std::memory_order_relaxed);
            if (last) { break; }
            std::this_thread::yield();
        }
        static_cast<void>(seen);
    });

    auto send = [&](command::Cmd cmd) {
        while (!rig.cmds.producer.try_push(cmd)) { std::this_thread::yield(); }
    };
    for (std::uint64_t i = 1; i <= installs; ++i) {
        send(install_cmd(0, tone_record(i, 4096, rate, false)));
        send(play_cmd(0, 0.0, 1.0, 0.0));
        send(patch_cmd(0, i, 0, {std::vector<float>(512, 0.5f)}));
        send(param_cmd("deckGain0", "gain", command::ParamOp::value, static_cast<double>(i % 2)));
    }
    while (rig.cmds.producer.free() < rig.cmds.producer.capacity()) { std::this_thread::yield(); }
    stop_render.store(true);
    render.join();
    stop_reports.store(true);
    reports.join();

    EXPECT_EQ(records_back.load(), installs - 1);  // the last record stays installed
    EXPECT_EQ(planes_back.load(), installs);
    EXPECT_EQ(testsupport::rt_violations(), 0u);
    EXPECT_EQ(rig.reports.reader.counts().leaked.load(), 0u);
    ASSERT_TRUE(rig.engine->decks[0].record);
    EXPECT_EQ(rig.engine->decks[0].record->id, installs);
}

}  // namespace
