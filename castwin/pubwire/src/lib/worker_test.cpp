// Destination workers against scripted servers on loopback, with short timings.

#include <gtest/gtest.h>

#include <thread>

#include "chunk/chunk_reference.h"
#include "fake_server.h"
#include "flv/flv.h"
#include "lib/streamer.h"

namespace pubwire {
namespace {

using namespace std::chrono_literals;
using amf::Amf;
using testing::Bytes;
using testing::FakeServer;
using testing::Peer;

const std::string key = "sk_live_4242";

Timing short_timing() {
    Timing t;
    t.limits.connect = 1000ms;
    t.limits.read = 100ms;
    t.limits.answer = 1000ms;
    t.limits.goodbye_write = 300ms;
    t.first_backoff = 100ms;
    t.backoff_limit = 400ms;
    t.live_after = 300ms;
    t.pass_wait = 20ms;
    t.stop_tick = 10ms;
    t.stop_wait = 1000ms;
    return t;
}

Config config() {
    Config c;
    c.variants.push_back({1920, 1080, 30, 6000});
    c.audio_rate = 48000;
    c.audio_kbps = 160;
    return c;
}

std::shared_ptr<Out> out_of(Streamer& s, const std::string& id) {
    std::lock_guard lock(s.inner()->outs_mu);
    for (const auto& o : s.inner()->outs) {
        if (o->cfg.id == id) return o;
    }
    return nullptr;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

bool queue_open(Out& out) {
    std::lock_guard lock(out.queue_mu);
    return out.queue.open;
}

OutView view_of(Streamer& s, const std::string& id) {
    for (const OutView& v : s.poll().outs) {
        if (v.id == id) return v;
    }
    return {};
}

const Bytes sps{0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
const Bytes au{0, 0, 0, 2, 0x65, 0x88};
const Bytes aac{0x21, 0x10, 0x04};

// Both headers set and destination "a" at url with its session running (its queue open); null
// when it did not open.
std::shared_ptr<Out> running(Streamer& s, const std::string& url) {
    s.audio_config(Bytes{0x11, 0x90});
    if (!s.video_config(0, sps, pps) || s.set_output({"a", "A", url, key, 0}) != 0) return nullptr;
    auto out = out_of(s, "a");
    return out && wait_for([&] { return queue_open(*out); }) ? out : nullptr;
}

// Media messages (types 8, 9, 18) a server read, with its stream timestamps.
struct Seen {
    std::uint8_t type;
    std::uint32_t ts;
    Bytes head;  // first two payload bytes
};

std::vector<Seen> media_of(const std::vector<chunk::RtmpMessage>& messages) {
    std::vector<Seen> seen;
    for (const auto& m : messages) {
        if (m.type_id == 8 || m.type_id == 9 || m.type_id == 18) {
            seen.push_back({m.type_id, m.timestamp, Bytes(m.payload.begin(), m.payload.begin() + std::min<std::size_t>(2, m.payload.size()))});
        }
    }
    return seen;
}

// A server that accepts the publish and keeps every message it reads in 2 s.
struct RecordingServer {
    std::vector<chunk::RtmpMessage> messages;
    FakeServer server{[this](Peer& p) {
        p.handshake();
        p.accept_publish();
        p.drain(2s);
        messages = p.messages;
    }};
};

std::vector<std::pair<std::uint8_t, std::uint32_t>> types_and_times(const std::vector<chunk::RtmpMessage>& messages) {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> got;
    for (const Seen& m : media_of(messages)) got.emplace_back(m.type, m.ts);
    return got;
}

TEST(Worker, stream_timestamps_start_at_the_first_keyframe) {
    std::vector<chunk::RtmpMessage> messages;
    std::atomic<bool> done_reading{false};
    FakeServer server([&](Peer& p) {
        p.handshake();
        p.accept_publish();
        p.drain(3s);
        messages = p.messages;
        done_reading = true;
    });
    Streamer s(config(), short_timing());
    auto out = running(s, server.url());
    ASSERT_TRUE(out);

    s.audio(-44, aac);                // priming: before the base
    s.audio(-22, aac);
    s.video(0, 90, 90, false, au);    // no keyframe yet: counted
    s.video(0, 100, 100, true, au);   // base
    s.audio(110, aac);
    s.video(0, 133, 133, false, au);
    s.video(0, 123, 123, false, au);  // back by 10 ms: written at the previous time
    s.audio(90, aac);                 // below the base: silently dropped
    s.video(0, 90, 90, false, au);    // below the base: counted, keyframe requested
    std::this_thread::sleep_for(300ms);
    s.stop();
    ASSERT_TRUE(wait_for([&] { return done_reading.load(); }));
    server.join();

    const auto seen = media_of(messages);
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, 18);  // metadata first
    std::vector<std::pair<std::uint8_t, std::uint32_t>> got;
    for (std::size_t i = 1; i < seen.size(); ++i) got.emplace_back(seen[i].type, seen[i].ts);
    // Headers come first (video, audio) at time 0; the video dropped below the base is not sent.
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> want{
        {9, 0}, {8, 0}, {9, 0}, {8, 10}, {9, 33}, {9, 33}};
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(seen[1].head, (Bytes{0x17, 0x00}));
    EXPECT_EQ(seen[2].head, (Bytes{0xAF, 0x00}));
    std::lock_guard lock(out->queue_mu);
    EXPECT_EQ(out->queue.dropped, 2u);  // 90 before the keyframe and 90 below the base
}

// A keyframe lags the sound of its moment (the picture takes longer to encode): the sound queued
// before it is written behind it from its time on; the sound before its time is not.
TEST(Worker, sound_queued_before_the_first_keyframe_follows_it_from_its_time) {
    RecordingServer rec;
    Streamer s(config(), short_timing());
    auto out = running(s, rec.server.url());
    ASSERT_TRUE(out);
    for (std::int64_t ts : {940, 960, 981, 1002, 1024}) s.audio(ts, aac);
    s.video(0, 981, 981, true, au);
    s.audio(1045, aac);
    s.video(0, 1014, 1014, false, au);
    std::this_thread::sleep_for(200ms);
    s.stop();
    rec.server.join();
    EXPECT_EQ(types_and_times(rec.messages),
              (std::vector<std::pair<std::uint8_t, std::uint32_t>>{
                  {18, 0}, {9, 0}, {8, 0}, {9, 0}, {8, 0}, {8, 21}, {8, 43}, {8, 64}, {9, 33}}));
}

TEST(Worker, keyframe_before_the_video_header_sets_the_base_but_is_dropped) {
    RecordingServer rec;
    Streamer s(config(), short_timing());
    ASSERT_EQ(s.set_output({"a", "A", rec.server.url(), key, 0}), 0);
    auto out = out_of(s, "a");
    ASSERT_TRUE(wait_for([&] { return queue_open(*out); }));
    s.video(0, 1000, 1000, true, au);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(s.poll().variants[0].second);  // keyframe requested
    ASSERT_TRUE(s.video_config(0, sps, pps));
    s.video(0, 1500, 1500, true, au);
    std::this_thread::sleep_for(200ms);
    s.stop();
    rec.server.join();
    EXPECT_EQ(types_and_times(rec.messages), (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{18, 0}, {9, 0}, {9, 500}}));
}

TEST(Worker, timestamps_at_the_ends_of_their_range) {
    // A base at the lowest time and packets at the highest: the relative time is limited to
    // 4294967295 on both tracks, without a 64-bit overflow on the way.
    RecordingServer rec;
    Streamer s(config(), short_timing());
    auto out = running(s, rec.server.url());
    ASSERT_TRUE(out);
    const auto taken = [&] {
        std::lock_guard lock(out->queue_mu);
        return out->queue.packets.empty();
    };
    s.video(0, INT64_MIN, INT64_MIN, true, au);
    // Taken before the next push, which the queue's backlog limit would otherwise cut.
    ASSERT_TRUE(wait_for(taken));
    s.audio(INT64_MAX, aac);
    s.video(0, INT64_MAX, INT64_MAX, false, au);
    ASSERT_TRUE(wait_for(taken));
    std::this_thread::sleep_for(100ms);
    s.stop();
    rec.server.join();
    EXPECT_EQ(types_and_times(rec.messages), (std::vector<std::pair<std::uint8_t, std::uint32_t>>{
                       {18, 0}, {9, 0}, {8, 0}, {9, 0}, {8, 4294967295u}, {9, 4294967295u}}));
    std::lock_guard lock(out->queue_mu);
    EXPECT_EQ(out->queue.dropped, 0u);
}

TEST(Worker, becomes_live_after_its_time_with_a_keyframe) {
    FakeServer server([&](Peer& p) {
        p.handshake();
        p.accept_publish();
        p.drain(3s);
    });
    Streamer s(config(), short_timing());
    ASSERT_TRUE(s.video_config(0, sps, pps));
    ASSERT_EQ(s.set_output({"a", "A", server.url(), key, 0}), 0);
    auto out = out_of(s, "a");
    ASSERT_TRUE(wait_for([&] { return queue_open(*out); }));
    std::this_thread::sleep_for(400ms);
    // No video at all: not live however long it runs.
    EXPECT_EQ(view_of(s, "a").state, state_starting);
    s.video(0, 0, 0, true, au);
    EXPECT_TRUE(wait_for([&] { return view_of(s, "a").state == state_live; }, 1s));
    const OutView v = view_of(s, "a");
    EXPECT_EQ(v.why, "");
    EXPECT_EQ(v.detail, "");
    s.stop();
}

struct FailCase {
    const char* name;
    FakeServer::Script script;
    std::uint8_t final_state;
    std::string why, detail;
};

TEST(Worker, failures_and_their_status) {
    const auto refuse_key = [](Peer& p) {
        p.handshake();
        for (;;) {
            auto said = p.next_command();
            if (!said) return;
            if (said->name == "connect") p.send_command(0, {Amf::str("_result"), Amf::num(1)});
            if (said->name == "createStream") p.send_command(0, {Amf::str("_result"), Amf::num(4), Amf::nil(), Amf::num(1)});
            if (said->name == "publish") {
                p.send_command(1, {Amf::str("onStatus"), Amf::num(0), Amf::nil(),
                                   testing::status_object("error", "NetStream.Publish.BadName")}, 5);
            }
        }
    };
    const FailCase cases[] = {
        {"key refused twice", refuse_key, state_failed, "Main turned the key down -- check it", "NetStream.Publish.BadName"},
        {"hung up after the publish twice, before live",
         [](Peer& p) { p.handshake(); p.accept_publish(); p.next(200ms); p.close(); },
         state_failed, "Main dropped the stream every time -- check it", "the platform closed the stream"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.script, 5);
        Streamer s(config(), short_timing());
        ASSERT_TRUE(s.video_config(0, sps, pps));
        ASSERT_EQ(s.set_output({"a", "Main", server.url(), key, 0}), 0);
        auto out = out_of(s, "a");
        // The first failure puts it into retry with the same texts; the second into failed.
        EXPECT_TRUE(wait_for([&] { return view_of(s, "a").state == state_retry; }));
        EXPECT_TRUE(wait_for([&] { return out->done.load(); }));
        const OutView v = view_of(s, "a");
        EXPECT_EQ(v.state, c.final_state);
        EXPECT_EQ(v.why, c.why);
        EXPECT_EQ(v.detail, c.detail);
        server.join();
        EXPECT_EQ(server.accepted(), 2);
        // The same call starts a failed destination afresh.
        EXPECT_EQ(s.set_output({"a", "Main", server.url(), key, 0}), 0);
        EXPECT_NE(out_of(s, "a"), out);
        s.stop();
    }
}

TEST(Worker, refusals_that_do_not_count_retry_for_ever) {
    struct Case { const char* name; FakeServer::Script script; std::string why, detail; };
    const Case cases[] = {
        {"reset right after the handshake", [](Peer& p) { p.handshake(); p.next(); p.reset(); },
         "cannot reach Main -- trying again", "the connection was cut while connecting"},
        {"address refused", [](Peer& p) {
             p.handshake();
             p.next_command();
             p.send_command(0, {Amf::str("_error"), Amf::num(1), Amf::nil(),
                                testing::status_object("error", "NetConnection.Connect.Rejected")});
             p.drain(500ms); },
         "Main turned the address down -- check the server URL", "NetConnection.Connect.Rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.script, 4);
        Streamer s(config(), short_timing());
        ASSERT_EQ(s.set_output({"a", "Main", server.url(), key, 0}), 0);
        EXPECT_TRUE(wait_for([&] { return server.accepted() >= 4; }));
        const OutView v = view_of(s, "a");
        EXPECT_EQ(v.state, state_retry);
        EXPECT_EQ(v.why, c.why);
        EXPECT_EQ(v.detail, c.detail);
        s.stop();
    }
}

TEST(Worker, live_sessions_reset_the_failure_count) {
    // Three sessions that each go live and are then hung up on never make the destination fail.
    FakeServer server([](Peer& p) {
        p.handshake();
        p.accept_publish();
        p.drain(600ms);
        p.close();
    }, 3);
    Streamer s(config(), short_timing());
    ASSERT_TRUE(s.video_config(0, sps, pps));
    ASSERT_EQ(s.set_output({"a", "Main", server.url(), key, 0}), 0);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (std::int64_t ts = 0; feeding.load(); ts += 100) {
            s.video(0, ts, ts, true, au);
            std::this_thread::sleep_for(20ms);
        }
    });
    bool saw_live = false;
    const auto deadline = Clock::now() + 6s;
    while (Clock::now() < deadline && server.accepted() < 3) {
        if (view_of(s, "a").state == state_live) saw_live = true;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(saw_live);
    EXPECT_EQ(server.accepted(), 3);
    EXPECT_TRUE(wait_for([&] { return view_of(s, "a").state == state_retry; }));
    EXPECT_NE(view_of(s, "a").state, state_failed);
    feeding = false;
    feeder.join();
    s.stop();
}

TEST(Worker, removal_during_back_off_ends_the_worker_without_a_status_change) {
    Timing t = short_timing();
    t.first_backoff = 5000ms;
    Streamer s(config(), t);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(testing::refused_port()) + "/live";
    ASSERT_EQ(s.set_output({"a", "Main", url, key, 0}), 0);
    auto out = out_of(s, "a");
    ASSERT_TRUE(wait_for([&] { return view_of(s, "a").state == state_retry; }));
    EXPECT_EQ(view_of(s, "a").detail, "the server refused the connection");
    const auto t0 = Clock::now();
    s.remove_output("a");
    EXPECT_TRUE(wait_for([&] { return out->done.load(); }, 2s));
    EXPECT_LT(Clock::now() - t0, 500ms);
    EXPECT_TRUE(s.poll().outs.empty());
    std::lock_guard lock(out->stat_mu);
    EXPECT_EQ(out->stat.state, state_retry);
}

TEST(Worker, stop_while_opening_waits_at_most_its_limit) {
    FakeServer server([](Peer&) { std::this_thread::sleep_for(1500ms); });  // never answers the handshake
    Timing t = short_timing();
    t.limits.read = 2000ms;
    t.stop_wait = 300ms;
    Streamer s(config(), t);
    ASSERT_EQ(s.set_output({"a", "Main", server.url(), key, 0}), 0);
    ASSERT_TRUE(wait_for([&] { return server.accepted() == 1; }));
    const auto t0 = Clock::now();
    s.stop();
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1000ms);
}

TEST(Worker, stop_or_removal_while_waiting_for_answers_ends_the_worker_at_once) {
    // The server shakes hands and then says nothing; the opening connection gives up at its next
    // look at the stop flag (after one read limit at most) when the publisher stops or the
    // destination is removed, long before its answer limit.
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "stopped");
        std::atomic<bool> connected{false};
        FakeServer server([&](Peer& p) {
            p.handshake();
            connected = p.next_command().has_value();
            p.drain(3s);
        });
        Timing t = short_timing();
        t.limits.answer = 5000ms;
        t.limits.read = 200ms;
        t.stop_wait = 2000ms;
        Streamer s(config(), t);
        ASSERT_EQ(s.set_output({"a", "Main", server.url(), key, 0}), 0);
        ASSERT_TRUE(wait_for([&] { return connected.load(); }));
        std::shared_ptr<Out> out;
        {
            std::lock_guard lock(s.inner()->outs_mu);
            out = s.inner()->outs.front();
        }
        const auto t0 = Clock::now();
        if (remove) {
            s.remove_output("a");
            EXPECT_TRUE(wait_for([&] { return out->done.load(); }));
        } else {
            s.stop();
            EXPECT_TRUE(out->done.load());
        }
        EXPECT_LT(Clock::now() - t0, 1000ms);
        s.stop();
    }
}

TEST(Worker, same_settings_keep_the_worker_new_settings_replace_it) {
    FakeServer server([](Peer& p) { p.handshake(); p.accept_publish(); p.drain(3s); }, 3);
    Streamer s(config(), short_timing());
    ASSERT_EQ(s.set_output({"a", "A", server.url(), key, 0}), 0);
    ASSERT_EQ(s.set_output({"b", "B", server.url(), key, 0}), 0);
    auto first = out_of(s, "a");
    ASSERT_EQ(s.set_output({"a", "A", server.url(), key, 0}), 0);
    EXPECT_EQ(out_of(s, "a"), first);
    // A bad URL leaves the running destination alone.
    EXPECT_EQ(s.set_output({"a", "A", "rtmp://", key, 0}), 1);
    EXPECT_EQ(out_of(s, "a"), first);
    EXPECT_FALSE(first->stop.load());
    // Another name replaces it, and it moves to the end of the list.
    ASSERT_EQ(s.set_output({"a", "A2", server.url(), key, 0}), 0);
    EXPECT_TRUE(first->stop.load());
    EXPECT_TRUE(wait_for([&] { return first->done.load(); }));
    const Poll p = s.poll();
    ASSERT_EQ(p.outs.size(), 2u);
    EXPECT_EQ(p.outs[0].id, "b");
    EXPECT_EQ(p.outs[1].name, "A2");
    s.stop();
}

TEST(Worker, the_key_never_reaches_the_status_text) {
    FakeServer server([](Peer& p) {
        p.handshake();
        p.next_command();
        p.send_command(0, {Amf::str("_error"), Amf::num(1), Amf::nil(),
                           testing::status_object("error", "NetConnection.Connect.Rejected:" + key)});
        p.drain(500ms);
    });
    Streamer s(config(), short_timing());
    ASSERT_EQ(s.set_output({"a", "Main", server.url(), key, 0}), 0);
    ASSERT_TRUE(wait_for([&] { return view_of(s, "a").state == state_retry; }));
    const std::string text = s.poll().json();
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("NetConnection.Connect.Rejected:[key]"), std::string::npos) << text;
    s.stop();
}

TEST(Worker, bytes_on_the_wire_match_plain_chunking_whoever_writes_them) {
    // Three destinations of one stream. Two read at once, so a caller's thread writes each packet
    // itself as it comes; one does not read while the stream starts, so its first keyframe (larger
    // than the socket buffers) is left half written by the caller and finished by the worker, and
    // every packet after it queues up and goes out merged into the worker's gathered writes. Each
    // server must receive exactly what plain chunking of the messages in order gives, down to
    // the goodbye.
    struct Dest { const char* name; std::chrono::milliseconds pause; Bytes got; std::unique_ptr<FakeServer> server; };
    Dest dests[] = {{"reads at once", 0ms, {}, nullptr},
                    {"not read while the stream starts", 400ms, {}, nullptr},
                    {"reads at once too", 0ms, {}, nullptr}};
    for (Dest& d : dests) {
        d.server = std::make_unique<FakeServer>([&d](Peer& p) {
            p.handshake();
            p.accept_publish();
            std::this_thread::sleep_for(d.pause);
            d.got = p.read_rest();
        });
    }
    Streamer s(config(), short_timing());
    s.audio_config(Bytes{0x11, 0x90});
    ASSERT_TRUE(s.video_config(0, sps, pps));
    for (std::size_t i = 0; i < std::size(dests); ++i) {
        const std::string id(1, static_cast<char>('a' + i));
        ASSERT_EQ(s.set_output({id, id, dests[i].server->url(), key, 0}), 0);
        auto out = out_of(s, id);
        ASSERT_TRUE(wait_for([&] { return queue_open(*out); }));
    }

    // Audio every 21 ms and video every 33 ms over one second (under the backlog limit, so that
    // nothing queued is dropped), small and large bodies, some longer than one chunk.
    struct Sent { bool video; std::int64_t ts; Bytes body; };
    std::vector<Sent> sent;
    const auto filled = [](std::size_t n, std::uint8_t seed) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
        return b;
    };
    const Bytes first_key = filled(3 << 20, 1);
    s.video(0, 0, 0, true, first_key);
    sent.push_back({true, 0, flv::avc_frame(true, 0, first_key)});
    std::int64_t audio_ts = 0, video_ts = 33;
    for (int n = 0; video_ts < 1000 || audio_ts < 1000; ++n) {
        if (audio_ts <= video_ts) {
            const Bytes frame = filled(3 + static_cast<std::size_t>(n % 5) * 90, static_cast<std::uint8_t>(n));
            s.audio(audio_ts, frame);
            sent.push_back({false, audio_ts, flv::aac_frame(frame)});
            audio_ts += 21;
        } else {
            const std::size_t sizes[] = {6, 200, 5000, 9000, 300};
            const Bytes au_bytes = filled(sizes[n % 5], static_cast<std::uint8_t>(n));
            s.video(0, video_ts, video_ts, false, au_bytes);
            sent.push_back({true, video_ts, flv::avc_frame(false, 0, au_bytes)});
            video_ts += 33;
        }
    }
    for (Dest& d : dests) {
        const auto drained = [&] {
            auto out = out_of(s, std::string(1, static_cast<char>('a' + (&d - dests))));
            std::lock_guard lock(out->queue_mu);
            return out->queue.packets.empty();
        };
        EXPECT_TRUE(wait_for(drained));
    }
    std::this_thread::sleep_for(100ms);
    s.stop();

    chunk::reference::Writer ref;
    ref.chunk_size = 4096;
    Bytes want;
    // What was said before on the stream's and the commands' chunk streams: publish, createStream.
    ref.write(want, 8, 0, 20, 1, Bytes(1));
    ref.write(want, 3, 0, 20, 0, Bytes(1));
    want.clear();
    ref.write(want, 8, 0, 18, 1, flv::metadata(1920, 1080, 30, 6000, 48000, 160));
    ref.write(want, 6, 0, 9, 1, *s.inner()->variants[0]->video_header);
    ref.write(want, 4, 0, 8, 1, *s.inner()->audio_header);
    for (const Sent& m : sent) ref.write(want, m.video ? 6 : 4, static_cast<std::uint32_t>(m.ts), m.video ? 9 : 8, 1, m.body);
    for (const auto& values : {std::vector<Amf>{Amf::str("FCUnpublish"), Amf::num(6), Amf::nil(), Amf::str(key)},
                               std::vector<Amf>{Amf::str("deleteStream"), Amf::num(7), Amf::nil(), Amf::num(1)}}) {
        Bytes body;
        for (const Amf& v : values) amf::write(body, v);
        ref.write(want, 3, 0, 20, 0, body);
    }
    for (Dest& d : dests) {
        SCOPED_TRACE(d.name);
        d.server->join();
        ASSERT_EQ(d.got.size(), want.size());
        const auto diff = std::mismatch(d.got.begin(), d.got.end(), want.begin());
        EXPECT_EQ(diff.first, d.got.end()) << "first difference at byte " << (diff.first - d.got.begin());
    }
}

TEST(Worker, a_packet_goes_out_as_it_comes_not_with_the_next) {
    // The worker waits up to 3 s for packets; a packet that arrives alone, audio or video, must
    // reach the server long before that.
    Timing t = short_timing();
    t.pass_wait = 3000ms;
    std::mutex mu;
    std::vector<std::pair<std::uint8_t, Clock::time_point>> arrived;
    FakeServer server([&](Peer& p) {
        p.handshake();
        p.accept_publish();
        while (auto m = p.next(10s)) {
            // Frames only: their second byte is 1, a header's is 0.
            std::lock_guard lock(mu);
            if ((m->type_id == 8 || m->type_id == 9) && m->payload.size() > 1 && m->payload[1] == 1) {
                arrived.emplace_back(m->type_id, Clock::now());
            }
        }
    });
    Streamer s(config(), t);
    auto out = running(s, server.url());
    ASSERT_TRUE(out);
    const auto count = [&] {
        std::lock_guard lock(mu);
        return arrived.size();
    };
    // One packet at a time, each alone in the stream until it has arrived.
    struct Step { const char* name; bool video; std::int64_t ts; };
    const Step steps[] = {{"keyframe", true, 0}, {"audio", false, 10}, {"video", true, 33}, {"audio again", false, 31}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = count();
        const auto pushed = Clock::now();
        if (step.video) {
            s.video(0, step.ts, step.ts, step.ts == 0, au);
        } else {
            s.audio(step.ts, aac);
        }
        ASSERT_TRUE(wait_for([&] { return count() == before + 1; }, 5s));
        std::lock_guard lock(mu);
        EXPECT_EQ(arrived.back().first, step.video ? 9 : 8);
        EXPECT_LT(arrived.back().second - pushed, 1000ms);
    }
    s.stop();
    server.join();
}

}  // namespace
}  // namespace pubwire
