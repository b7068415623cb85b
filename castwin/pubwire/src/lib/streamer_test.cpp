/*
 * Checks the streamer's per-destination queues, its bitrate ladder, the status poll and its JSON
 * text, how frames and headers become queued packets, the C entry points and the failure wording.
 * The tests reach internal state through inner() and list destinations directly, so each one fills
 * and reads a queue itself. Most queue checks compare the timestamps left queued, in order. Ladder
 * and rate tests pass explicit clock values, and the measured rate is read against the real clock.
 */
#include "lib/streamer.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/internal.h"
#include "lib/pubwire.h"

namespace pubwire {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Makes a one-byte shared body; the tests only need a body to exist, not particular bytes.
Body body(std::uint8_t tag = 0) { return std::make_shared<const std::vector<std::uint8_t>>(Bytes{tag}); }

// Builds a destination whose queue is open as during a session; with wait_key left true, video is
// refused until a keyframe. The stat clock starts now so the rate window has a start time.
std::shared_ptr<Out> open_out(std::uint32_t variant = 0, bool wait_key = true) {
    auto out = std::make_shared<Out>();
    out->cfg.variant = variant;
    out->queue.open = true;
    out->queue.wait_key = wait_key;
    out->stat.last_at = Clock::now();
    return out;
}

// Returns the queued timestamps front to back, which is how the tests see what push kept or
// dropped.
std::vector<std::int64_t> queued_ts(Out& out) {
    std::vector<std::int64_t> ts;
    for (const Pkt& p : out.queue.packets) ts.push_back(p.ts);
    return ts;
}

// A default Out refuses every kind, and a refusal here is not counted as a drop.
TEST(OutPush, closed_queue_takes_nothing_and_counts_nothing) {
    Out out;
    Variant v;
    out.push({body(), 0, pkt_key}, v);
    out.push({body(), 0, pkt_audio}, v);
    EXPECT_TRUE(out.queue.packets.empty());
    EXPECT_EQ(out.queue.dropped, 0u);
}

// Trace: video at 0 is dropped while waiting for a key, audio at 10 passes, video at 33 is
// dropped, the key at 66 ends the wait, and video at 99 is kept, giving two drops and {10, 66,
// 99}.
TEST(OutPush, video_waits_for_a_keyframe_audio_does_not) {
    auto out = open_out();
    Variant v;
    out->push({body(), 0, pkt_video}, v);
    out->push({body(), 10, pkt_audio}, v);
    out->push({body(), 33, pkt_video}, v);
    out->push({body(), 66, pkt_key}, v);
    out->push({body(), 99, pkt_video}, v);
    EXPECT_EQ(out->queue.dropped, 2u);
    EXPECT_EQ(queued_ts(*out), (std::vector<std::int64_t>{10, 66, 99}));
}

TEST(OutPush, a_packet_wakes_a_waiting_worker_at_once) {
    // A worker waiting for packets the way the real one does (flagged as waiting, with a long
    // limit) must be woken by the first packet whatever its kind: audio that finds the queue
    // empty is not held back for the packet after it.
    struct Case { const char* name; std::uint8_t kind; };
    const Case cases[] = {{"audio", pkt_audio}, {"keyframe", pkt_key}, {"video", pkt_video}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // wait_key is false so that the plain video case reaches the queue instead of being
        // dropped.
        auto out = open_out(0, false);
        Variant v;
        std::atomic<bool> waiting{false};
        Clock::duration waited{};
        std::thread worker([&] {
            std::unique_lock lock(out->queue_mu);
            out->queue.waiting = true;
            waiting = true;
            const auto start = Clock::now();
            // The 5 s limit only guards against a missed wake; a notified wait returns almost at
            // once.
            out->wake.wait_for(lock, 5s, [&] { return !out->queue.packets.empty(); });
            waited = Clock::now() - start;
        });
        while (!waiting.load()) std::this_thread::yield();
        // Taken once the worker waits, which releases the queue's lock.
        out->push({body(), 10, c.kind}, v);
        worker.join();
        // Anything near the 5 s limit means the push did not notify the waiting worker.
        EXPECT_LT(waited, 2s);
        EXPECT_EQ(queued_ts(*out), std::vector<std::int64_t>{10});
    }
}

// Key at 0, audio at 20 and video at 33, then a last video: 1500 after the key stays, but 1501
// removes every video packet (key, 33 and the last) and keeps the audio. That leaves {20} with
// three drops, sets overflow and wait_key, and asks the variant for a keyframe.
TEST(OutPush, video_backlog_limit) {
    struct Case { const char* name; std::int64_t last_ts; bool cut; };
    const Case cases[] = {{"exactly 1500 keeps", 1500, false}, {"1501 removes all video", 1501, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = open_out();
        Variant v;
        out->push({body(), 0, pkt_key}, v);
        out->push({body(), 20, pkt_audio}, v);
        out->push({body(), 33, pkt_video}, v);
        out->push({body(), c.last_ts, pkt_video}, v);
        EXPECT_EQ(out->queue.overflow, c.cut);
        EXPECT_EQ(out->queue.wait_key, c.cut);
        EXPECT_EQ(v.key_request.load(), c.cut);
        if (c.cut) {
            EXPECT_EQ(queued_ts(*out), std::vector<std::int64_t>{20});
            EXPECT_EQ(out->queue.dropped, 3u);
        } else {
            EXPECT_EQ(out->queue.packets.size(), 4u);
            EXPECT_EQ(out->queue.dropped, 0u);
        }
    }
}

TEST(OutPush, steady_video_without_draining_is_cut_once_past_1500) {
    auto out = open_out();
    Variant v;
    int pushed = 0;
    std::int64_t ts = 0;
    // The loop stops on the first push that sets overflow, so pushed counts the packet that caused
    // the cut.
    while (!out->queue.overflow) {
        out->push({body(), ts, pushed == 0 ? pkt_key : pkt_video}, v);
        ++pushed;
        ts += 33;
    }
    // 0, 33, ..., 1518: the push at 1518 (more than 1500 after 0) removes all 47 video packets.
    EXPECT_EQ(pushed, 47);
    // The cut also takes the packet that caused it, so nothing is left.
    EXPECT_TRUE(out->queue.packets.empty());
    EXPECT_EQ(out->queue.dropped, 47u);
    // Until the next keyframe, video is counted and discarded.
    out->push({body(), ts, pkt_video}, v);
    EXPECT_EQ(out->queue.dropped, 48u);
}

// The queue's span, back minus front, may reach 4000 ms for any packet kind; beyond that the front
// goes. In the third case 3990 − (−44) is 4034, so the −44 audio is dropped, and the 4000 key then
// fits. The drop count is pushed minus kept.
TEST(OutPush, window_of_4000_ms) {
    struct Case { const char* name; std::vector<std::pair<std::int64_t, std::uint8_t>> packets; std::vector<std::int64_t> left; };
    const Case cases[] = {
        {"audio span of exactly 4000 stays", {{0, pkt_audio}, {2000, pkt_audio}, {4000, pkt_audio}}, {0, 2000, 4000}},
        {"4001 drops the front", {{0, pkt_audio}, {2000, pkt_audio}, {4001, pkt_audio}}, {2000, 4001}},
        {"negative audio is earlier than all", {{-44, pkt_audio}, {3990, pkt_audio}, {4000, pkt_key}}, {3990, 4000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = open_out(0, false);
        Variant v;
        for (auto [ts, kind] : c.packets) out->push({body(), ts, kind}, v);
        EXPECT_EQ(queued_ts(*out), c.left);
        EXPECT_EQ(out->queue.dropped, c.packets.size() - c.left.size());
    }
}

TEST(OutPush, timestamps_at_the_ends_of_their_range) {
    // The interface lets the caller's times be anything: differences saturate instead of overflowing.
    constexpr std::int64_t lo = INT64_MIN, hi = INT64_MAX;
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, std::uint8_t>> packets;
        std::vector<std::int64_t> left;
        std::int64_t span;
        bool overflow;
    };
    // The fourth case keeps both packets because the span is negative: ts_diff(lo, hi) saturates
    // to lo instead of wrapping.
    const Case cases[] = {
        {"a key at the lowest time, then video at the highest, is a backlog", {{lo, pkt_key}, {hi, pkt_video}}, {}, 0, true},
        {"a key at the lowest time, then audio at the highest: the video goes", {{lo, pkt_key}, {hi, pkt_audio}}, {hi}, 0, true},
        {"audio from the lowest to the highest time is past the window", {{lo, pkt_audio}, {hi, pkt_audio}}, {hi}, 0, false},
        {"a key at the highest time, then audio at the lowest, runs backwards", {{hi, pkt_key}, {lo, pkt_audio}}, {hi, lo}, lo, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = open_out();
        Variant v;
        for (auto [ts, kind] : c.packets) out->push({body(), ts, kind}, v);
        EXPECT_EQ(queued_ts(*out), c.left);
        EXPECT_EQ(out->queue.span(), c.span);
        EXPECT_EQ(out->queue.overflow, c.overflow);
    }
    // ts_diff is a minus b, clamped to the int64 range. For example, −1 − INT64_MIN is exactly
    // INT64_MAX, and −2 − INT64_MIN is one less.
    EXPECT_EQ(ts_diff(hi, lo), hi);
    EXPECT_EQ(ts_diff(lo, hi), lo);
    EXPECT_EQ(ts_diff(lo, lo), 0);
    EXPECT_EQ(ts_diff(-1, lo), hi);
    EXPECT_EQ(ts_diff(-2, lo), hi - 1);
}

// With scales 1.0, 0.75 and 0.55 for levels 0 to 2: the first congested tick steps down at once,
// and a second congested step is taken at 4.0 s but not at 3.9. After the last congestion at 4.0,
// calm ticks climb one level at 24.0 and another at 44.0, 20 s apart.
TEST(Abr, ladder_timings) {
    Abr abr;
    const auto t0 = Clock::now();
    abr.last_congestion = t0;
    struct Step { double at_s; bool congested; float scale; };
    const Step steps[] = {
        {0.0, true, 0.75f}, {3.9, true, 0.75f}, {4.0, true, 0.55f}, {23.9, false, 0.55f},
        {24.0, false, 0.75f}, {43.9, false, 0.75f}, {44.0, false, 1.0f}, {80.0, false, 1.0f},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_s);
        // Converts fractional seconds such as 3.9 into the clock's own duration type.
        const auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at_s));
        EXPECT_EQ(abr.tick(s.congested, now), s.scale);
    }
    // The bottom is level 7.
    for (int i = 0; i < 20; ++i) abr.tick(true, t0 + std::chrono::seconds(100 + 4 * i));
    EXPECT_EQ(abr.level, 7);
}

// One 1920×1080 picture at 30 fps, with its configured rate in kbps.
Config one_variant(std::uint32_t kbps) {
    Config c;
    c.variants.push_back({1920, 1080, 30, kbps});
    return c;
}

// Only lists the destination under the same lock the streamer uses for its list; nothing here
// starts a worker, so packets stay in the queue for the test to read.
void add_out(Streamer& s, const std::shared_ptr<Out>& out) {
    std::lock_guard lock(s.inner()->outs_mu);
    s.inner()->outs.push_back(out);
}

TEST(Poll, targets_per_level_cap_and_floor) {
    // These are 6000 times each level's scale: 1.0, 0.75, 0.55, 0.4, 0.28, 0.2, 0.14 and 0.1.
    const std::uint32_t want[] = {6000, 4500, 3300, 2400, 1680, 1200, 840, 600};
    for (int level = 0; level < 8; ++level) {
        Streamer s(one_variant(6000));
        s.inner()->variants[0]->abr.level = level;
        EXPECT_EQ(s.poll().variants.at(0).first, want[level]) << level;
    }
    struct Case { std::uint32_t kbps; int level; std::uint32_t cap; std::uint32_t want; };
    // 1000 at level 7 would be 100, but the floor of 150 applies. A cap of 2000 lowers the target,
    // and a cap of 100 still gives the 150 floor. A cap of 9000 never raises the target above the
    // configured 6000.
    const Case cases[] = {{1000, 7, 0, 150}, {6000, 0, 2000, 2000}, {6000, 0, 100, 150}, {6000, 0, 9000, 6000}};
    for (const Case& c : cases) {
        Streamer s(one_variant(c.kbps));
        s.inner()->variants[0]->abr.level = c.level;
        s.set_cap(c.cap);
        EXPECT_EQ(s.poll().variants.at(0).first, c.want);
    }
}

// queue_ms is the span 0..span, reported whether the queue is open or closed. Only an open queue's
// span above 700 counts as congestion, but an overflow flag always counts. Each poll clears that
// flag, so a single overflow steps the ladder only once.
TEST(Poll, congestion_by_span_and_overflow) {
    struct Case { const char* name; bool open; std::int64_t span; bool overflow; int level_after; };
    const Case cases[] = {
        {"span 700 is calm", true, 700, false, 0},
        {"span 701 is congested", true, 701, false, 1},
        {"closed queue is never congested by span", false, 3000, false, 0},
        {"overflow counts even when closed", false, 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Streamer s(one_variant(6000));
        auto out = open_out(0, false);
        out->queue.open = c.open;
        out->queue.packets.push_back({body(), 0, pkt_audio});
        out->queue.packets.push_back({body(), c.span, pkt_audio});
        out->queue.overflow = c.overflow;
        add_out(s, out);
        const Poll p = s.poll();
        EXPECT_EQ(p.outs.at(0).queue_ms, c.span);
        EXPECT_EQ(s.inner()->variants[0]->abr.level, c.level_after);
        EXPECT_FALSE(out->queue.overflow);
    }
}

// The overflow on one variant-0 destination steps that picture to 4500 even though a calm sibling
// shares it. The variant-1 destination keeps its own 4000.
TEST(Poll, ladder_is_per_picture_not_per_destination) {
    Config config = one_variant(6000);
    config.variants.push_back({1080, 1920, 30, 4000});
    Streamer s(config);
    auto calm = open_out(0, false);
    auto slow = open_out(0, false);
    slow->queue.overflow = true;
    auto other = open_out(1, false);
    add_out(s, calm);
    add_out(s, slow);
    add_out(s, other);
    const Poll p = s.poll();
    EXPECT_EQ(p.variants.at(0).first, 4500u);
    EXPECT_EQ(p.variants.at(1).first, 4000u);
}

// 1,000,000 bytes over 2 s is 8,000,000 bits / 2 s, or 4000 kbps.
TEST(Poll, measured_rate) {
    Streamer s(one_variant(6000));
    auto out = open_out();
    out->stat.last_at = Clock::now() - 2s;
    out->stat.bytes_total = 1000000;
    add_out(s, out);
    // The window is timed on the real clock: a slow machine stretches the 2 s a little.
    const auto first = s.poll().outs.at(0).kbps;
    EXPECT_NEAR(first, 4000.0, 40.0);
    // 0.3 s later the window has not closed: unchanged.
    out->stat.last_at = Clock::now() - 300ms;
    out->stat.bytes_total += 500000;
    // After only 0.3 s the rate is not recomputed, so the extra 500,000 bytes do not show yet.
    EXPECT_EQ(s.poll().outs.at(0).kbps, first);
}

// Poll hands over a pending keyframe request and clears it, so a second poll reports false.
TEST(Poll, key_request_is_taken) {
    Streamer s(one_variant(6000));
    s.inner()->variants[0]->key_request.store(true);
    EXPECT_TRUE(s.poll().variants.at(0).second);
    EXPECT_FALSE(s.poll().variants.at(0).second);
}

TEST(Json, escapes) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"\n", "\\n"}, {"\t", "\\t"}, {"\x1f", "\\u001f"},
        {"é/\x7f", "é/\x7f"}, {std::string("a\0b", 3), "a\\u0000b"}, {"a\xff", "a\\ufffd"},
    };
    for (const Case& c : cases) EXPECT_EQ(esc(c.in), c.want);
}

TEST(Json, exact_text) {
    Poll p;
    p.variants.push_back({6000, false});
    EXPECT_EQ(p.json(), "{\"outs\":[],\"variants\":[{\"kbps\":6000,\"key\":false}]}");
    // The fields are set in the order id, name, why, detail, dropped, queue_ms, kbps, state, while
    // the JSON writes kbps before dropped and queueMs. State 2 prints as "retry" and 1 as "live".
    p.outs.push_back({"a\"1", "Main", "cannot reach Main -- trying again", "the server refused the connection", 12, -44, 2500, 2});
    p.outs.push_back({"b", "", "", "", 0, 0, 0, 1});
    p.variants.push_back({150, true});
    EXPECT_EQ(p.json(),
              "{\"outs\":[{\"id\":\"a\\\"1\",\"name\":\"Main\",\"state\":\"retry\",\"why\":\"cannot reach Main -- trying again\","
              "\"detail\":\"the server refused the connection\",\"kbps\":2500,\"dropped\":12,\"queueMs\":-44},"
              "{\"id\":\"b\",\"name\":\"\",\"state\":\"live\",\"why\":\"\",\"detail\":\"\",\"kbps\":0,\"dropped\":0,\"queueMs\":0}],"
              "\"variants\":[{\"kbps\":6000,\"key\":false},{\"kbps\":150,\"key\":true}]}");
}

TEST(StreamerVideo, composition_time_and_packets) {
    struct Case { std::int64_t pts, dts; std::uint8_t ct[3]; };
    // Each case gives the composition offset pts − dts, saturated, as three big-endian bytes and
    // clamped to 0..10000 (0x2710). Examples: 40 stays 40, a negative difference becomes 0, and
    // 30000 or a saturated maximum becomes 10000.
    const Case cases[] = {{1040, 1000, {0, 0, 40}}, {1000, 1040, {0, 0, 0}}, {30000, 0, {0, 0x27, 0x10}},
                          {INT64_MAX, INT64_MIN, {0, 0x27, 0x10}}, {INT64_MIN, INT64_MAX, {0, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pts);
        Streamer s(one_variant(6000));
        auto out = open_out(0, false);
        add_out(s, out);
        s.video(0, c.pts, c.dts, false, Bytes{0, 0, 0, 1, 0x41});
        ASSERT_EQ(out->queue.packets.size(), 1u);
        const Pkt& p = out->queue.packets.front();
        // The queued time is the decode time, not the presentation time.
        EXPECT_EQ(p.ts, c.dts);
        EXPECT_EQ(p.kind, pkt_video);
        // Two fixed bytes and the offset come before the frame, which is copied unchanged.
        EXPECT_EQ(*p.body, (Bytes{0x27, 0x01, c.ct[0], c.ct[1], c.ct[2], 0, 0, 0, 1, 0x41}));
    }
}

TEST(StreamerVideo, goes_to_its_variant_audio_to_all) {
    Config config = one_variant(6000);
    config.variants.push_back({1080, 1920, 30, 4000});
    Streamer s(config);
    auto wide = open_out(0, false);
    auto tall = open_out(1, false);
    add_out(s, wide);
    add_out(s, tall);
    // A frame for a variant that does not exist is ignored, and so is an empty frame or empty
    // audio. Audio goes to every destination, so wide gets only 5 and tall gets 0 and 5.
    s.video(1, 0, 0, true, Bytes{0, 0, 0, 1, 0x65});
    s.video(2, 0, 0, true, Bytes{0, 0, 0, 1, 0x65});  // no such variant
    s.video(0, 0, 0, true, Bytes{});                  // empty
    s.audio(5, Bytes{0x21});
    s.audio(6, Bytes{});
    EXPECT_EQ(queued_ts(*wide), std::vector<std::int64_t>{5});
    EXPECT_EQ(queued_ts(*tall), (std::vector<std::int64_t>{0, 5}));
    // One body serves every destination.
    EXPECT_EQ(wide->queue.packets.back().body.get(), tall->queue.packets.back().body.get());
}

// The writer resends a header only when the stored pointer differs from the one it last sent.
// Reinstalling identical bytes would create a new pointer and cause a needless resend, so
// unchanged bytes must keep the same pointer.
TEST(StreamerHeaders, installed_only_when_bytes_change) {
    so_streamer* h = so_new(48000, 128, 1920, 1080, 30, 6000, 0, 0, 0, 0);
    Streamer& s = streamer_of(h);
    so_audio_config_lc(h, 48000, 2);
    const Body first = s.inner()->audio_header;
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Bytes{0xAF, 0x00, 0x11, 0x90}));
    so_audio_config_lc(h, 48000, 2);
    EXPECT_EQ(s.inner()->audio_header.get(), first.get());
    // 40 channels produce the same header as 15.
    so_audio_config_lc(h, 48000, 40);  // channels limited to 15
    EXPECT_EQ(*s.inner()->audio_header, (Bytes{0xAF, 0x00, 0x11, 0xF8}));
    const std::uint8_t one = 0x12;
    so_audio_config(h, &one, 1);  // too short: ignored
    EXPECT_EQ(*s.inner()->audio_header, (Bytes{0xAF, 0x00, 0x11, 0xF8}));

    const Bytes sps{0x67, 0x64, 0x00, 0x1F}, pps{0x68, 0xEE};
    so_video_config(h, 0, sps.data(), sps.size(), pps.data(), pps.size());
    const Body video = s.inner()->variants[0]->video_header;
    ASSERT_TRUE(video);
    so_video_config(h, 0, sps.data(), sps.size(), pps.data(), pps.size());
    EXPECT_EQ(s.inner()->variants[0]->video_header.get(), video.get());
    // None of these three calls replaces the header: the SPS is too short, the data pointer is
    // null, or variant 1 does not exist.
    so_video_config(h, 0, sps.data(), 3, pps.data(), pps.size());  // SPS too short
    so_video_config(h, 0, nullptr, 100, pps.data(), pps.size());   // null pointer is empty
    so_video_config(h, 1, sps.data(), sps.size(), pps.data(), pps.size());  // no variant 1
    EXPECT_EQ(s.inner()->variants[0]->video_header.get(), video.get());
    // The method form reports false when the PPS is empty.
    EXPECT_FALSE(s.video_config(0, sps, Bytes{}));
    so_stop(h);
}

TEST(CInterface, null_handle_and_null_arguments) {
    // Every entry point accepts a null handle. so_poll then returns 0 and leaves the buffer
    // untouched.
    EXPECT_EQ(so_set_output(nullptr, "a", "b", "rtmp://h/a", "k", 0), 1);
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(so_poll(nullptr, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 'x');
    so_remove_output(nullptr, "a");
    so_video_config(nullptr, 0, nullptr, 0, nullptr, 0);
    so_video(nullptr, 0, 0, 0, 1, nullptr, 0);
    so_audio_config(nullptr, nullptr, 0);
    so_audio_config_lc(nullptr, 48000, 2);
    so_audio(nullptr, 0, nullptr, 0);
    so_set_cap(nullptr, 1);
    so_stop(nullptr);

    so_streamer* h = so_new(48000, 128, 1920, 1080, 30, 6000, 0, 0, 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(so_set_output(h, nullptr, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(so_set_output(h, "a", "A", "rtmp://127.0.0.1:1/live", "k", 1), 2);
    EXPECT_EQ(so_set_output(h, "a", "A", "http://127.0.0.1/live", "k", 0), 1);
    // A null data pointer is empty whatever the length says.
    auto out = open_out(0, false);
    add_out(streamer_of(h), out);
    so_video(h, 0, 0, 0, 1, nullptr, 100);
    so_audio(h, 0, nullptr, 100);
    EXPECT_TRUE(out->queue.packets.empty());
    // Copied before returning: the caller may reuse its buffer.
    std::uint8_t frame[6] = {0, 0, 0, 1, 0x65, 0x88};
    so_video(h, 0, 0, 0, 1, frame, sizeof frame);
    frame[5] = 0;
    EXPECT_EQ(out->queue.packets.front().body->back(), 0x88);
    so_stop(h);
}

TEST(CInterface, poll_text_and_its_buffer) {
    so_streamer* h = so_new(48000, 128, 1920, 1080, 30, 6000, 0, 0, 0, 0);
    const std::string want = "{\"outs\":[],\"variants\":[{\"kbps\":6000,\"key\":false}]}";
    // The return value is always the full text length, whatever the buffer's size, as with
    // snprintf. A one-byte buffer gets only the terminator, and an 11-byte buffer gets 10
    // characters plus NUL.
    EXPECT_EQ(so_poll(h, nullptr, 100), want.size());
    char one[1] = {'x'};
    EXPECT_EQ(so_poll(h, one, 1), want.size());
    EXPECT_EQ(one[0], '\0');
    char small[11];
    EXPECT_EQ(so_poll(h, small, sizeof small), want.size());
    EXPECT_EQ(std::string(small), want.substr(0, 10));
    char big[256];
    EXPECT_EQ(so_poll(h, big, sizeof big), want.size());
    EXPECT_EQ(std::string(big), want);
    const auto t0 = Clock::now();
    so_stop(h);
    // No destinations were added, so stop has no worker to wait for.
    EXPECT_LT(Clock::now() - t0, 500ms);  // nothing to wait for
}

TEST(CInterface, two_variants) {
    // The last four arguments describe a second picture; with all of them zero, the earlier tests
    // get a single variant.
    so_streamer* h = so_new(48000, 128, 1920, 1080, 30, 6000, 1080, 1920, 30, 4000);
    char buf[256];
    so_poll(h, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "{\"outs\":[],\"variants\":[{\"kbps\":6000,\"key\":false},{\"kbps\":4000,\"key\":false}]}");
    so_stop(h);
}

TEST(WhyText, by_kind) {
    using conn::FailKind;
    // A stall reads like a drop. With the final flag set, only the dropped text changes; the
    // worker passes that flag after its second counted failure.
    EXPECT_EQ(why_text(FailKind::unreachable, "Twitch", false), "cannot reach Twitch -- trying again");
    EXPECT_EQ(why_text(FailKind::address_refused, "Twitch", false), "Twitch turned the address down -- check the server URL");
    EXPECT_EQ(why_text(FailKind::key_refused, "Twitch", false), "Twitch turned the key down -- check it");
    EXPECT_EQ(why_text(FailKind::dropped, "Twitch", false), "Twitch dropped the stream -- trying again");
    EXPECT_EQ(why_text(FailKind::stalled, "Twitch", false), "Twitch dropped the stream -- trying again");
    EXPECT_EQ(why_text(FailKind::key_refused, "Twitch", true), "Twitch turned the key down -- check it");
    EXPECT_EQ(why_text(FailKind::dropped, "Twitch", true), "Twitch dropped the stream every time -- check it");
}

}  // namespace
}  // namespace pubwire
