/*
 * Runs the cue road end to end on a fake device layer. Each case builds a Road, whose ports borrow
 * its FakeHost and collect cuelost and cuestat reports under one mutex, then starts a supervisor
 * for one request and polls the shared results list for its single result. A Player thread stands
 * in for the device by rendering the running fake stream every 10 ms; it has to be stopped before
 * the road may release that stream. The cases then check the result text or the Started report,
 * timing windows, the host's builds and open streams, and what the road reported afterwards.
 */
#include "device/road.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/audio/fake_host.h"
#include "platform/clock/clock.h"
#include "testsupport/process.h"

using namespace auralith;
using namespace std::chrono_literals;
using platform::audio::ConfigRange;
using platform::audio::FakeHost;
using platform::audio::FakeStream;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;
using Clock = std::chrono::steady_clock;

namespace {

// Output device with one default config (buffer_frames 0) and one range of its own channels and
// format from 8000 to 192000 Hz; the "Desk Mic" case swaps the two info flags and is then not
// found as an output.
FakeHost::Device output(std::string id, std::string name, std::uint32_t rate = 44100, std::uint16_t channels = 2,
                        SampleFormat format = SampleFormat::f32) {
    FakeHost::Device d;
    d.info = {id, std::move(name), true, false};
    d.output_config = StreamConfig{rate, channels, format, 0};
    d.output_ranges = {ConfigRange{channels, 8000, 192000, format, {}}};
    d.facts.out_channels = channels;
    d.facts.nominal_rate_hz = rate;
    return d;
}

// Wall seconds since t, as a double, for the timing windows.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One cue road on a fake device layer, with what it reported.
struct Road {
    FakeHost host;
    // Handed to the supervisor in the request; the road's one result lands here.
    std::shared_ptr<cue::CueResults> results = std::make_shared<cue::CueResults>();
    // Guards lost, stats and lost_for, which the road's thread writes while the test reads them.
    std::mutex mutex;
    std::vector<std::string> lost;
    std::vector<cue::CueStats> stats;
    std::string lost_for;

    // The request's id is 7, which every result must carry back; the lambdas capture this, so a
    // Road has to outlive every call the road makes through them.
    void start(std::string device, std::uint64_t pair = 0) {
        device::RoadPorts ports;
        ports.open_host = [this] { return host.borrow(); };
        ports.make_status = [this](const std::string& name) {
            return device::CueStatus{[this, name](std::string_view why) {
                                         std::lock_guard lock(mutex);
                                         lost.emplace_back(why);
                                         lost_for = name;
                                     },
                                     [this](const cue::CueStats& s) {
                                         std::lock_guard lock(mutex);
                                         stats.push_back(s);
                                     }};
        };
        device::start_supervisor(
            cue::SupervisorRequest{"Main", std::move(device), pair, platform::clock::monotonic_ns(), results, 48000.0, 7, false},
            std::move(ports));
    }

    // Polls every 1 ms and expects exactly one entry; on timeout it records a failure and returns
    // a default CueResult, which the callers' holds_alternative checks then reject.
    cue::CueResult result(std::chrono::seconds limit = 10s) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            auto got = results->take();
            if (!got.empty()) {
                EXPECT_EQ(got.size(), 1u);
                return std::move(got.front());
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "no result";
        return {};
    }

    // Copies under the lock so the caller can compare without holding it.
    std::vector<std::string> lost_lines() {
        std::lock_guard lock(mutex);
        return lost;
    }

    // Waits until the road has said one cuelost (or the limit passes).
    bool wait_lost(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (!lost_lines().empty()) { return true; }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // The newest stream the host holds, or null once the road has released them all.
    FakeStream* stream() {
        const auto s = host.streams();
        return s.empty() ? nullptr : s.back();
    }
};

// Plays the road's fake stream as a device would: a buffer every 10 ms, dated on the monotonic
// clock, until stopped (always before the road may release the stream).
class Player {
public:
    // thread_ is declared last, so road_, done_ and last_ are all set up before run() starts on
    // the new thread.
    explicit Player(Road& road) : road_(road), thread_([this] { run(); }) {}
    ~Player() { stop(); }
    // Safe to call twice: after the first join the thread is no longer joinable, and the
    // destructor calls it again.
    void stop() {
        done_ = true;
        if (thread_.joinable()) { thread_.join(); }
    }
    [[nodiscard]] Clock::time_point last() const { return last_.load(); }

private:
    void run() {
        while (!done_) {
            // Renders only while the road has the stream running, since it is built paused; 441
            // frames at 44100 Hz make 10 ms, matching the sleep.
            if (FakeStream* s = road_.stream(); s != nullptr && s->running()) {
                (void)s->render(441, platform::audio::CallbackTime{true, platform::clock::monotonic_ns()});
                // The time of the last render, which the stop-calling-back case measures the loss
                // from.
                last_ = Clock::now();
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    Road& road_;
    std::atomic<bool> done_{false};
    std::atomic<Clock::time_point> last_{Clock::time_point{}};
    std::thread thread_;
};

}  // namespace

// Each setup shapes the host before the road starts. "phones" reaching the sample-format check
// shows that a case-insensitive partial name finds "USB Phones". Every case must leave no stream
// open.
TEST(CueRoad, failures_before_the_first_callback_give_their_texts) {
    struct Case {
        const char* asked;
        void (*setup)(FakeHost&);
        const char* why;
    };
    const Case cases[] = {
        {"Nope", [](FakeHost& h) { h.add_device(output("a", "Phones")); }, "output device 'Nope' not found"},
        {"Desk Mic",
         [](FakeHost& h) {
             FakeHost::Device d;
             d.info = {"m", "Desk Mic", false, true};
             h.add_device(d);
         },
         "output device 'Desk Mic' not found"},
        {"Phones",
         [](FakeHost& h) {
             h.add_device(output("a", "Phones"));
             h.fail_device_list(true);
         },
         "output devices: device list unavailable"},
        {"Phones",
         [](FakeHost& h) {
             auto d = output("a", "Phones");
             d.output_config.reset();
             h.add_device(d);
         },
         "output config: no default output configuration"},
        {"phones", [](FakeHost& h) { h.add_device(output("a", "USB Phones", 48000, 2, SampleFormat::i8)); }, "sample format I8"},
        {"Phones",
         [](FakeHost& h) {
             auto d = output("a", "Phones");
             d.build_error = "busy";
             h.add_device(d);
         },
         "build: busy"},
        {"Phones",
         [](FakeHost& h) {
             auto d = output("a", "Phones");
             d.start_error = "cannot start";
             h.add_device(d);
         },
         "play: cannot start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Road r;
        c.setup(r.host);
        const auto t0 = Clock::now();
        r.start(c.asked);
        cue::CueResult got = r.result();
        // Within 200 ms; the sanitizer builds start the road's thread several times slower.
        EXPECT_LE(seconds_since(t0), testsupport::real_time_build ? 0.2 : 1.0);
        EXPECT_EQ(got.id, 7u);
        EXPECT_EQ(got.device, c.asked);
        ASSERT_TRUE(std::holds_alternative<std::string>(got.result));
        EXPECT_EQ(std::get<std::string>(got.result), c.why);
        EXPECT_TRUE(r.host.streams().empty()) << "nothing is left open";
    }
}

// The silent case must fail between 2.0 and 2.3 s, and the 4.5 s build between 4.0 and 4.2 s.
TEST(CueRoad, a_silent_or_slow_device_fails_after_its_wait) {
    struct Case {
        const char* why;
        std::uint32_t build_delay_ms;
        double earliest_s, latest_s;
    };
    // Never calls back: nobody plays the fake stream. Opens after 4.5 s: the supervisor gives up
    // at 4 s, and the late road finds nobody waiting and lets the device go.
    const Case cases[] = {
        {"the device did not play", 0, 2.0, 2.3},
        {"the device did not open in 4 s", 4500, 4.0, 4.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Road r;
        auto d = output("a", "Phones");
        d.build_delay_ms = c.build_delay_ms;
        r.host.add_device(d);
        const auto t0 = Clock::now();
        r.start("Phones");
        cue::CueResult got = r.result();
        const double took = seconds_since(t0);
        ASSERT_TRUE(std::holds_alternative<std::string>(got.result));
        EXPECT_EQ(std::get<std::string>(got.result), c.why);
        EXPECT_GE(took, c.earliest_s);
        EXPECT_LE(took, c.latest_s);
        // The road (detached when it was given up) is done with the device layer once its one
        // build has come and gone.
        const auto until = Clock::now() + 10s;
        // Waits up to 10 s for the single build to finish and its stream to be released, then 50
        // ms more, so a stray second build or a late stream still shows up.
        while ((r.host.builds().size() != 1 || !r.host.streams().empty()) && Clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(r.host.builds().size(), 1u);
        EXPECT_TRUE(r.host.streams().empty());
    }
}

// Latency worked numbers: 64 / 44100 gives 1.4512 ms; with the 64-frame build refused, the
// device's own 512 frames give 11.61 ms; 441 extra frames add 10 ms. Pair 3 on 4 channels is
// reported as pair 0. Pair 2 keeps its number only through the 6-channel f32 range, and the
// 8-channel range is left aside because its format is i16.
TEST(CueRoad, cueup_reports_the_device_its_latency_and_pair) {
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::uint64_t pair;
        bool refuse_64;
        std::uint32_t extra_frames;
        std::uint16_t wider_range;  // a range of the default format with more channels; 0: none
        std::uint64_t want_pair;
        double want_latency_ms;
        std::uint16_t want_channels;
    };
    const Case cases[] = {
        {"64-frame block", 2, 0, false, 0, 0, 0, 1.4512471655328798, 2},
        {"the device's own block", 2, 0, true, 0, 0, 0, 11.609977324263038, 2},
        {"pair 3 on 4 channels", 4, 3, false, 0, 0, 0, 1.4512471655328798, 4},
        {"pair 1 on 4 channels, 10 ms extra", 4, 1, false, 441, 0, 1, 1.4512471655328798 + 10.0, 4},
        {"pair 2 on a 6-channel range", 2, 2, false, 0, 6, 2, 1.4512471655328798, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road r;
        auto d = output("a", "USB Phones", 44100, c.channels);
        d.refuse_fixed_buffer = c.refuse_64;
        d.facts.extra_frames = c.extra_frames;
        if (c.wider_range != 0) {
            d.output_ranges.push_back(ConfigRange{c.wider_range, 44100, 48000, SampleFormat::f32, {}});
            d.output_ranges.push_back(ConfigRange{8, 44100, 48000, SampleFormat::i16, {}});  // another format
        }
        r.host.add_device(d);
        // The player has to run before the supervisor waits for the first callback, or the result
        // would be "the device did not play".
        Player player(r);
        r.start("usb phones", c.pair);
        cue::CueResult got = r.result();
        player.stop();
        ASSERT_TRUE(std::holds_alternative<cue::Started>(got.result)) << std::get<std::string>(got.result);
        cue::Started& s = std::get<cue::Started>(got.result);
        EXPECT_EQ(s.up.device, "USB Phones");
        EXPECT_EQ(s.up.rate, 44100u);
        EXPECT_EQ(s.up.channels, c.want_channels);
        // The stream was built with the channel count that cueup reports.
        EXPECT_EQ(r.host.builds().back().channels, c.want_channels);
        EXPECT_EQ(s.up.pair, c.want_pair);
        EXPECT_DOUBLE_EQ(s.up.latency_ms, c.want_latency_ms);
        EXPECT_EQ(s.up.road, "pulse");
        EXPECT_TRUE(s.writer);
        const auto builds = r.host.builds();
        // The first build always asks for 64 frames; when the device refuses, the second asks for
        // 0, the device's own size.
        EXPECT_EQ(builds.front().buffer_frames, 64u);
        EXPECT_EQ(builds.back().buffer_frames, c.refuse_64 ? 0u : 64u);

        // Dropping the output ends the road quietly and releases the device.
        std::shared_ptr<cue::Link> link = s.out->link();
        // Closing happens within reset: the link is closed and the stream released before the next
        // line checks them.
        s.out.reset();
        EXPECT_TRUE(link->closed.load());
        EXPECT_TRUE(r.host.streams().empty());
        EXPECT_TRUE(r.lost_lines().empty());
    }
}

// Each case ends an already playing stream with the player stopped, so only the end itself can
// trigger the loss. The undatable buffer must come out as silence. Exactly one cuelost must arrive
// within 200 ms and stay single, even after 100 ms more and after the output is dropped.
TEST(CueRoad, a_lost_or_undatable_device_ends_the_road_with_one_cuelost) {
    struct Case {
        const char* name;
        void (*end)(FakeStream&);
        const char* why;
    };
    const Case cases[] = {
        {"unplugged", [](FakeStream& s) { s.lose(); },
         "stream: The requested device is no longer available. For example, it has been unplugged."},
        {"stream error", [](FakeStream& s) { s.fail("overflow"); }, "stream: overflow"},
        {"undatable buffer",
         [](FakeStream& s) {
             const auto b = s.render(64, platform::audio::CallbackTime{false, 0});
             for (std::size_t i = 0; i < b.size(); ++i) { ASSERT_EQ(b[i], 0) << "silence, never stale sound"; }
         },
         "stream: the buffer's host time cannot be converted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road r;
        r.host.add_device(output("a", "Phones"));
        Player player(r);
        r.start("Phones");
        cue::CueResult got = r.result();
        ASSERT_TRUE(std::holds_alternative<cue::Started>(got.result));
        cue::Started& s = std::get<cue::Started>(got.result);
        player.stop();
        const auto t0 = Clock::now();
        c.end(*r.stream());
        ASSERT_TRUE(r.wait_lost(500ms));
        EXPECT_LE(seconds_since(t0), 0.2);
        EXPECT_TRUE(s.out->link()->closed.load()) << "the engine retires the writer";
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(r.lost_lines(), std::vector<std::string>{c.why});
        EXPECT_EQ(r.lost_for, "Phones");
        EXPECT_TRUE(r.host.streams().empty()) << "the road released its stream";
        s.out.reset();
        EXPECT_EQ(r.lost_lines().size(), 1u);
    }
}

// After 200 ms of playing the player stops; cuelost must come 1.0 to 1.1 s after the last render,
// which leaves room for the 50 ms watch period.
TEST(CueRoad, a_device_that_stops_calling_back_is_lost_after_a_second) {
    Road r;
    r.host.add_device(output("a", "Phones"));
    Player player(r);
    r.start("Phones");
    cue::CueResult got = r.result();
    ASSERT_TRUE(std::holds_alternative<cue::Started>(got.result));
    std::this_thread::sleep_for(200ms);
    player.stop();
    const auto last = player.last();
    ASSERT_TRUE(r.wait_lost(3s));
    const double after = seconds_since(last);
    EXPECT_GE(after, 1.0);
    EXPECT_LE(after, 1.1);
    EXPECT_EQ(r.lost_lines(), std::vector<std::string>{"the device stopped calling back"});
}

// Figures raised before the first report must appear in it at about 5 s. The second period only
// raises main_gap to 1000 us, so its report shows 1.0 ms and no outage, while dropped stays at 256
// because it is cumulative.
TEST(CueRoad, reports_figures_every_5_s_for_that_period_only) {
    Road r;
    r.host.add_device(output("a", "Phones"));
    Player player(r);
    const auto t0 = Clock::now();
    r.start("Phones");
    cue::CueResult got = r.result();
    ASSERT_TRUE(std::holds_alternative<cue::Started>(got.result));
    cue::Started& s = std::get<cue::Started>(got.result);
    const std::shared_ptr<cue::Link> link = s.out->link();
    cue::raise_to(link->main_gap_us, 3000);
    cue::raise_to(link->outage_us, 2500);
    link->dropped.fetch_add(256);
    // Polls every 5 ms for the n-th report until 12 s after t0; -1 on timeout makes the
    // EXPECT_NEAR checks fail.
    const auto first_seen = [&](std::size_t n) {
        while (seconds_since(t0) < 12.0) {
            {
                std::lock_guard lock(r.mutex);
                if (r.stats.size() >= n) { return seconds_since(t0); }
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1.0;
    };
    const double one = first_seen(1);
    cue::raise_to(link->main_gap_us, 1000);
    const double two = first_seen(2);
    player.stop();
    s.out.reset();
    EXPECT_NEAR(one, 5.0, 0.3);
    EXPECT_NEAR(two - one, 5.0, 0.1);
    std::lock_guard lock(r.mutex);
    ASSERT_EQ(r.stats.size(), 2u);
    EXPECT_DOUBLE_EQ(r.stats[0].main_gap_ms, 3.0);
    EXPECT_DOUBLE_EQ(r.stats[0].outage_ms, 2.5);
    EXPECT_EQ(r.stats[0].dropped, 256u);
    EXPECT_DOUBLE_EQ(r.stats[0].margin_ms, 1.0);
    EXPECT_DOUBLE_EQ(r.stats[1].main_gap_ms, 1.0) << "each report covers its own period";
    EXPECT_DOUBLE_EQ(r.stats[1].outage_ms, 0.0);
    EXPECT_EQ(r.stats[1].dropped, 256u) << "counters run on";
    // Read under the lock still held from above.
    EXPECT_TRUE(r.lost.empty());
}
