// The publisher through its C interface, with H.264 and AAC made by ffmpeg at test time,
// publishing to a real nginx with the RTMP module: two destinations, a destination killed and
// restarted, a refused publish, a slow destination behind a throttling relay, and removal while
// retrying.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "lib/internal.h"
#include "lib/pubwire.h"
#include "media_file.h"
#include "relay.h"
#include "testsupport/rtmp_server.h"
#include "testsupport/temp_dir.h"

namespace pubwire {
namespace {

using namespace std::chrono_literals;
using testsupport::RtmpServer;
using testing::Feed;
using testing::Frame;

// Times on the caller's clock start far from 0: stream times must start at the first keyframe.
constexpr std::int64_t clock_origin_ms = 100000;

// Holds one so_poll JSON snapshot and reads it with regular expressions rather than a JSON parser;
// each per-destination accessor looks only inside that destination's object.
struct Status {
    std::string json;
    std::string state(const std::string& id) const { return field(id, "state"); }
    std::string why(const std::string& id) const { return field(id, "why"); }
    std::string detail(const std::string& id) const { return field(id, "detail"); }
    long long number(const std::string& id, const std::string& key) const {
        const std::string v = field(id, key);
        // -1 stands for a missing field, so a test can compare with 0 without mistaking absence
        // for zero.
        return v.empty() ? -1 : std::stoll(v);
    }
    // Matches only the start of a destination object, so the id appearing elsewhere as a value
    // does not count.
    bool has(const std::string& id) const { return json.find("{\"id\":\"" + id + "\"") != std::string::npos; }
    // Gives the kbps of the variant-th {"kbps":N,"key":...} object after "variants":, or 0 when
    // there are fewer; e.g. variants 1200 then 800 give target(1) = 800.
    std::uint32_t target(std::size_t variant) const {
        const std::regex re("\\{\"kbps\":([0-9]+),\"key\":(true|false)\\}");
        const auto begin = json.find("\"variants\":");
        std::size_t i = 0;
        for (auto it = std::sregex_iterator(json.begin() + static_cast<std::ptrdiff_t>(begin), json.end(), re);
             it != std::sregex_iterator(); ++it, ++i) {
            if (i == variant) return static_cast<std::uint32_t>(std::stoul((*it)[1]));
        }
        return 0;
    }

private:
    std::string field(const std::string& id, const std::string& key) const {
        const auto at = json.find("{\"id\":\"" + id + "\"");
        if (at == std::string::npos) return {};
        // Only the text from the id up to the first '}' after it is searched.
        const auto end = json.find('}', at);
        const std::string obj = json.substr(at, end - at);
        // The value is either a quoted string, escapes allowed, or an optionally negative integer;
        // group 2 is the string without its quotes, group 1 the whole number.
        const std::regex re("\"" + key + "\":(\"((?:[^\"\\\\]|\\\\.)*)\"|-?[0-9]+)");
        std::smatch m;
        if (!std::regex_search(obj, m, re)) return {};
        return m[2].matched ? m[2].str() : m[1].str();
    }
};

Status poll(so_streamer* h) {
    std::vector<char> buf(65536);
    const std::size_t n = so_poll(h, buf.data(), buf.size());
    // The returned length must stay below the buffer size; the buffer is then read as a C string.
    EXPECT_LT(n, buf.size());
    return {std::string(buf.data())};
}

// Checks every 20 ms until pred holds or the limit passes, then once more, so a condition met
// right at the deadline still counts.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// Reaches into the streamer's internals under outs_mu to find a destination by id; the returned
// shared_ptr keeps the Out alive after it leaves the list, so tests can still watch its done flag.
std::shared_ptr<Out> out_of(so_streamer* h, const std::string& id) {
    Streamer& s = streamer_of(h);
    std::lock_guard lock(s.inner()->outs_mu);
    for (const auto& o : s.inner()->outs) {
        if (o->cfg.id == id) return o;
    }
    return nullptr;
}

// queue.open is read under queue_mu, the same lock that guards the queue.
bool queue_open(const std::shared_ptr<Out>& out) {
    std::lock_guard lock(out->queue_mu);
    return out->queue.open;
}

// The variant number selects which picture's SPS and PPS are set; there is one audio config.
void configure(so_streamer* h, const Feed& feed, std::uint32_t variant) {
    so_video_config(h, variant, feed.sps.data(), feed.sps.size(), feed.pps.data(), feed.pps.size());
    so_audio_config(h, feed.audio_config.data(), feed.audio_config.size());
}

// Hands the frames over in real time, `loops` times in a row with running times; audio comes
// from the first feed only. `keep_going` may end it early.
void play(so_streamer* h, const std::vector<std::pair<const Feed*, std::uint32_t>>& feeds, int loops,
          const std::function<bool()>& keep_going = [] { return true; }) {
    struct Item { std::int64_t dts; const Frame* frame; std::uint32_t variant; bool audio_allowed; };
    std::vector<Item> items;
    std::int64_t length = 0;
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        for (const Frame& f : feeds[i].first->frames) {
            // Audio of later feeds is left out so each audio frame is handed over once.
            if (!f.video && i > 0) continue;
            items.push_back({f.dts, &f, feeds[i].second, i == 0});
            // A loop's length is the latest decode time plus 40 ms, so the next loop begins after
            // it; e.g. a last dts of 2966 gives 3006, added once per loop.
            length = std::max(length, f.dts + 40);
        }
    }
    // stable_sort merges the feeds by decode time but keeps file order among equal times, so a
    // feed's own frames never swap.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.dts < b.dts; });
    const auto start = std::chrono::steady_clock::now();
    for (int loop = 0; loop < loops; ++loop) {
        // Handed-over times start at clock_origin_ms and rise by length each loop, so they keep
        // increasing across loops.
        const std::int64_t offset = clock_origin_ms + loop * length;
        for (const Item& it : items) {
            if (!keep_going()) return;
            // Sleeps until the frame's time after start, so frames go out at their real pace; a
            // late caller finds sleep_until returning at once and catches up.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(offset - clock_origin_ms + it.dts));
            const Frame& f = *it.frame;
            if (f.video) {
                so_video(h, it.variant, f.pts + offset, f.dts + offset, f.key ? 1 : 0, f.data.data(), f.data.size());
            } else {
                so_audio(h, f.dts + offset, f.data.data(), f.data.size());
            }
        }
    }
}

// The media is made once per suite and shared through static raw pointers; each test gets its own
// RtmpServer in SetUp.
class Publish : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the server nothing is made; SetUp then skips before dereferencing the null
        // pointers.
        if (!RtmpServer::available()) return;
        media_ = new testsupport::TempDir;
        const std::string wide = media_->file("wide.flv"), tall = media_->file("tall.flv");
        error_ = new std::string(testing::make_flv(wide, 3.0, 640, 360, 30, 30, 1200));
        // The tall file is made only when the wide one succeeded, so error_ holds the first
        // failure.
        if (error_->empty()) *error_ = testing::make_flv(tall, 3.0, 360, 640, 30, 30, 800);
        if (error_->empty()) {
            wide_ = new Feed(testing::feed_of(testing::read_flv(wide)));
            tall_ = new Feed(testing::feed_of(testing::read_flv(tall)));
        }
    }
    static void TearDownTestSuite() {
        delete wide_;
        delete tall_;
        delete error_;
        delete media_;
        wide_ = tall_ = nullptr;
        error_ = nullptr;
        media_ = nullptr;
    }
    void SetUp() override {
        if (!RtmpServer::available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
        // Fails every test with ffmpeg's error text when the media could not be made.
        ASSERT_EQ(*error_, "");
        ASSERT_FALSE(wide_->sps.empty());
        ASSERT_FALSE(wide_->pps.empty());
        ASSERT_FALSE(wide_->audio_config.empty());
        // A 3 s clip at 30 fps gives about 90 video frames; this checks the clip came out long
        // enough.
        ASSERT_GT(wide_->video_frames, 60);
        server_ = std::make_unique<RtmpServer>();
        ASSERT_TRUE(server_->ok()) << server_->error();
    }

    // Waits until the destination's session has opened its queue.
    static void wait_open(so_streamer* h, const std::string& id) {
        auto out = out_of(h, id);
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(wait_for([&] { return queue_open(out); }, 10s)) << poll(h).json;
    }

    // so_stop, then waits for the destinations' workers to be gone.
    static void stop(so_streamer* h, const std::vector<std::string>& ids) {
        // The Outs are looked up before so_stop so that their done flags can still be watched
        // after it.
        std::vector<std::shared_ptr<Out>> outs;
        for (const auto& id : ids) outs.push_back(out_of(h, id));
        so_stop(h);
        for (const auto& o : outs) {
            if (o) {
                EXPECT_TRUE(wait_for([&] { return o->done.load(); }, 10s));
            }
        }
    }

    // Checks codecs and picture size, a video packet count within one of the frames fed, and a
    // start at a keyframe at time 0 with non-decreasing decode times, which is what
    // clock_origin_ms tests.
    static void expect_recording(const testing::Probe& p, int width, int height, int video_frames) {
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.video_codec, "h264");
        EXPECT_EQ(p.audio_codec, "aac");
        EXPECT_EQ(p.width, width);
        EXPECT_EQ(p.height, height);
        EXPECT_NEAR(p.video_packets, video_frames, 1);
        ASSERT_FALSE(p.video_dts_s.empty());
        EXPECT_NEAR(p.video_dts_s.front(), 0.0, 0.001);
        EXPECT_TRUE(p.video_key.front());
        EXPECT_TRUE(std::is_sorted(p.video_dts_s.begin(), p.video_dts_s.end()));
    }

    static inline testsupport::TempDir* media_ = nullptr;
    static inline std::string* error_ = nullptr;
    static inline Feed* wide_ = nullptr;
    static inline Feed* tall_ = nullptr;
    std::unique_ptr<RtmpServer> server_;
};

// Two variants of opposite shape go to two destinations on one server, each with its own key, and
// each recording is looked up by that key.
TEST_F(Publish, two_destinations_record_both_pictures) {
    so_streamer* h = so_new(48000, 128, 640, 360, 30, 1200, 360, 640, 30, 800);
    configure(h, *wide_, 0);
    configure(h, *tall_, 1);
    ASSERT_EQ(so_set_output(h, "wide", "Wide", server_->url().c_str(), "wide_key", 0), 0);
    ASSERT_EQ(so_set_output(h, "tall", "Tall", server_->url().c_str(), "tall_key", 1), 0);
    wait_open(h, "wide");
    wait_open(h, "tall");
    play(h, {{wide_, 0}, {tall_, 1}}, 1);
    EXPECT_TRUE(wait_for([&] { const Status s = poll(h); return s.state("wide") == "live" && s.state("tall") == "live"; }, 3s))
        << poll(h).json;
    const Status s = poll(h);
    EXPECT_EQ(s.number("wide", "dropped"), 0);
    EXPECT_EQ(s.number("tall", "dropped"), 0);
    stop(h, {"wide", "tall"});
    // Gives the server time to finish the recordings before they are probed.
    std::this_thread::sleep_for(300ms);

    expect_recording(testing::probe(server_->recording("wide_key")), 640, 360, wide_->video_frames);
    expect_recording(testing::probe(server_->recording("tall_key")), 360, 640, tall_->video_frames);
    // Audio reaches the wide destination from the first feed only, so its count is compared with
    // the wide feed's audio frames.
    const auto audio = testing::probe(server_->recording("wide_key")).audio_packets;
    EXPECT_NEAR(audio, wide_->audio_frames, 1);
}

TEST_F(Publish, nginx_killed_mid_stream_comes_back_at_a_keyframe) {
    so_streamer* h = so_new(48000, 128, 640, 360, 30, 1200, 0, 0, 0, 0);
    // Shortened timings let live and retry show within the test's few seconds.
    Timing t;
    t.live_after = 1000ms;
    t.first_backoff = 500ms;
    set_timing(h, t);
    configure(h, *wide_, 0);
    ASSERT_EQ(so_set_output(h, "main", "Main", server_->url().c_str(), "main_key", 0), 0);
    wait_open(h, "main");
    std::atomic<bool> playing{true};
    // 100 loops outlast the test; clearing playing ends the player early.
    std::thread player([&] { play(h, {{wide_, 0}}, 100, [&] { return playing.load(); }); });

    EXPECT_TRUE(wait_for([&] { return poll(h).state("main") == "live"; }, 5s)) << poll(h).json;
    server_->kill();
    Status seen;
    EXPECT_TRUE(wait_for([&] { seen = poll(h); return seen.state("main") == "retry"; }, 5s)) << seen.json;
    EXPECT_EQ(seen.why("main"), "Main dropped the stream -- trying again");
    const std::string detail = seen.detail("main");
    // Either detail is accepted, since the kill may reach the publisher as a close or as a cut
    // connection.
    EXPECT_TRUE(detail == "the platform closed the stream" || detail == "the connection was cut") << detail;

    ASSERT_TRUE(server_->restart()) << server_->error();
    bool key_asked = false;
    // Notes whether any snapshot, while waiting for live again, asked a variant for a keyframe.
    EXPECT_TRUE(wait_for([&] {
        const Status s = poll(h);
        key_asked = key_asked || s.json.find("\"key\":true") != std::string::npos;
        return s.state("main") == "live";
    }, 10s)) << poll(h).json;
    EXPECT_TRUE(key_asked);
    // Lets a second of stream reach the restarted server before stopping.
    std::this_thread::sleep_for(1s);
    playing = false;
    player.join();
    stop(h, {"main"});
    std::this_thread::sleep_for(300ms);

    // The recording after the restart starts at a keyframe at time 0 and runs forward.
    const testing::Probe p = testing::probe(server_->recording("main_key"));
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.video_codec, "h264");
    ASSERT_FALSE(p.video_dts_s.empty());
    EXPECT_TRUE(p.video_key.front());
    EXPECT_NEAR(p.video_dts_s.front(), 0.0, 0.001);
    EXPECT_TRUE(std::is_sorted(p.video_dts_s.begin(), p.video_dts_s.end()));
}

TEST_F(Publish, frozen_server_is_declared_stalled_one_write_limit_after_writing_blocked) {
    // Product timings: the 10 s write limit counts from the first byte that could not be
    // written, however many partial writes follow.
    so_streamer* h = so_new(48000, 128, 640, 360, 30, 1200, 0, 0, 0, 0);
    configure(h, *wide_, 0);
    ASSERT_EQ(so_set_output(h, "main", "Main", server_->url().c_str(), "main_key", 0), 0);
    wait_open(h, "main");
    std::atomic<bool> playing{true};
    std::thread player([&] { play(h, {{wide_, 0}}, 100, [&] { return playing.load(); }); });
    EXPECT_TRUE(wait_for([&] { return poll(h).state("main") == "live"; }, 10s)) << poll(h).json;

    server_->freeze();
    const auto frozen_at = std::chrono::steady_clock::now();
    // Once the socket buffers are full the worker sits in a write and its queue backs up; the
    // write blocked a little before this is seen.
    EXPECT_TRUE(wait_for([&] { return poll(h).number("main", "queueMs") > 300; }, 20s)) << poll(h).json;
    // The lower bound below counts from the freeze and the upper from the seen backlog, so
    // together they bracket the moment writing blocked.
    const auto backed_up_at = std::chrono::steady_clock::now();
    Status s;
    EXPECT_TRUE(wait_for([&] { s = poll(h); return s.state("main") == "retry"; }, 25s)) << s.json;
    const auto declared_at = std::chrono::steady_clock::now();
    EXPECT_EQ(s.why("main"), "Main dropped the stream -- trying again");
    EXPECT_EQ(s.detail("main"), "the line stopped carrying data");
    EXPECT_GE(declared_at - frozen_at, 10s);
    EXPECT_LE(declared_at - backed_up_at, 11s);

    playing = false;
    player.join();
    // Thawed only after the player has stopped; stop then waits for the worker to finish.
    server_->thaw();
    stop(h, {"main"});
}

TEST_F(Publish, refused_publish_fails_after_two_attempts) {
    // nginx answers a denied publish with "NetStream.Publish.Start" and hangs up at once: a
    // session that drops before it is live, twice, is given up. It is reported as a drop.
    so_streamer* h = so_new(48000, 128, 640, 360, 30, 1200, 0, 0, 0, 0);
    configure(h, *wide_, 0);
    ASSERT_EQ(so_set_output(h, "shut", "Closed", server_->url("closed").c_str(), "any_key", 0), 0);
    Status s;
    EXPECT_TRUE(wait_for([&] { s = poll(h); return s.state("shut") == "retry"; }, 5s)) << s.json;
    EXPECT_EQ(s.why("shut"), "Closed dropped the stream -- trying again");
    EXPECT_TRUE(wait_for([&] { s = poll(h); return s.state("shut") == "failed"; }, 8s)) << s.json;
    EXPECT_EQ(s.why("shut"), "Closed dropped the stream every time -- check it");
    const std::string detail = s.detail("shut");
    EXPECT_TRUE(detail == "the platform closed the stream" || detail == "the connection was cut") << detail;
    // Neither the stream key nor the destination URL may appear in the status text.
    EXPECT_EQ(s.json.find("any_key"), std::string::npos);
    EXPECT_EQ(s.json.find(server_->url("closed")), std::string::npos);
    stop(h, {"shut"});
}

TEST_F(Publish, slow_destination_steps_the_ladder_down_while_another_keeps_every_frame) {
    // A quarter of the clip's rate gets through the relay.
    std::size_t video_bytes = 0;
    for (const Frame& f : wide_->frames) video_bytes += f.video ? f.data.size() : 0;
    // Video bytes per second of the 3 s clip, quartered: e.g. 450000 bytes give 37500 bytes per
    // second.
    const std::size_t rate = video_bytes / 3 / 4;
    testing::ThrottleRelay relay(server_->port(), rate);
    const std::string slow_url = "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live";

    so_streamer* h = so_new(48000, 128, 640, 360, 30, 1200, 0, 0, 0, 0);
    configure(h, *wide_, 0);
    ASSERT_EQ(so_set_output(h, "fast", "Fast", server_->url().c_str(), "fast_key", 0), 0);
    ASSERT_EQ(so_set_output(h, "slow", "Slow", slow_url.c_str(), "slow_key", 0), 0);
    wait_open(h, "fast");
    wait_open(h, "slow");
    auto slow = out_of(h, "slow");

    std::atomic<bool> playing{true};
    // Two loops; the player clears playing when done, which ends the sampling loop below.
    std::thread player([&] { play(h, {{wide_, 0}}, 2); playing = false; });
    std::uint32_t lowest = 1200;
    long long slow_queue = 0, slow_dropped = 0;
    while (playing.load()) {
        const Status s = poll(h);
        // Keeps the lowest target of variant 0 seen while playing, to show the ladder stepped
        // down.
        lowest = std::min(lowest, s.target(0));
        slow_queue = std::max(slow_queue, s.number("slow", "queueMs"));
        slow_dropped = std::max(slow_dropped, s.number("slow", "dropped"));
        // The fast destination must not drop a single frame while the slow one backs up.
        EXPECT_EQ(s.number("fast", "dropped"), 0) << s.json;
        std::this_thread::sleep_for(250ms);
    }
    player.join();
    EXPECT_TRUE(wait_for([&] { return poll(h).state("fast") == "live"; }, 2s));
    EXPECT_LE(lowest, 900u);  // at least one step down: 1200 x 0.75
    // The slow queue must have held more than 700 ms, and frames must have been dropped for it.
    EXPECT_GT(slow_queue, 700);
    EXPECT_GT(slow_dropped, 0);
    stop(h, {"fast"});
    std::this_thread::sleep_for(300ms);
    // Two loops were played, so the fast recording should hold twice the clip's video frames.
    expect_recording(testing::probe(server_->recording("fast_key")), 640, 360, 2 * wide_->video_frames);
    (void)slow;  // ends once the relay goes away
}

TEST_F(Publish, removal_while_retrying) {
    so_streamer* h = so_new(48000, 128, 640, 360, 30, 1200, 0, 0, 0, 0);
    const std::uint16_t port = testsupport::free_port();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
    // Nothing is set to listen on the free port, so each connect is refused and the destination
    // keeps retrying.
    ASSERT_EQ(so_set_output(h, "gone", "Gone", url.c_str(), "k", 0), 0);
    Status s;
    EXPECT_TRUE(wait_for([&] { s = poll(h); return s.state("gone") == "retry"; }, 5s)) << s.json;
    EXPECT_EQ(s.why("gone"), "cannot reach Gone -- trying again");
    EXPECT_EQ(s.detail("gone"), "the server refused the connection");
    auto out = out_of(h, "gone");
    so_remove_output(h, "gone");
    // Removal takes the destination out of the status at once, and its worker ends within a second
    // even though it was between attempts.
    EXPECT_FALSE(poll(h).has("gone"));
    EXPECT_TRUE(wait_for([&] { return out->done.load(); }, 1s));
    so_stop(h);
}

}  // namespace
}  // namespace pubwire
