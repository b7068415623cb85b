// The PulseAudio backing against a private server with null sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include "platform/audio/audio.h"
#include "testsupport/pulse_server.h"

using namespace platform::audio;
using testsupport::NullSink;
using testsupport::PulseServer;

namespace {

// Every test in the suite shares one private server, and each test opens a fresh host against it.
// If the server program is missing, server_ stays null and SetUp skips each test instead of
// failing it.
class PulseHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!PulseServer::available()) { return; }
        PulseServer::Options o;
        // The three null sinks differ in sample format, rate, channel count and transport, so each
        // configuration or facts check can tell which sink's values came back. "studio" is made
        // the default so that default_output has a known answer.
        o.sinks = {NullSink{"studio", "Studio Out", "float32le", 48000, 2, "usb"},
                   NullSink{"six", "Six Pack", "s16le", 44100, 6, ""},
                   NullSink{"wide", "Wide", "s32le", 96000, 2, "pci"}};
        o.default_sink = "studio";
        o.sine_source = true;
        server_ = new PulseServer(o);
        // This must run before any test's SetUp calls open_system_host, which is why it sits in
        // the suite set-up and not in SetUp.
        server_->use_here();
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this is correct whether or not the server was
        // started. Resetting the pointer keeps a later run of the suite from seeing a freed
        // server.
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr) { GTEST_SKIP() << "pulseaudio is not installed"; }
        host_ = open_system_host();
    }

    // Matches on the display name, not the id, and returns the first match. Both a failed listing
    // and a missing name give nullopt, so a test that asserts has_value cannot tell the two apart.
    std::optional<DeviceInfo> device_named(const std::string& name) {
        auto list = host_->devices();
        if (!list.has_value()) { return std::nullopt; }
        for (const DeviceInfo& d : *list.value) {
            if (d.name == name) { return d; }
        }
        return std::nullopt;
    }

    static PulseServer* server_;
    std::unique_ptr<Host> host_;
};

PulseServer* PulseHostTest::server_ = nullptr;

// Counts what an output callback is asked for.
struct Counter {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> frames{0};
    // This goes up once for each rule a callback breaks, so one bad callback can add two.
    std::atomic<std::uint64_t> odd_sizes{0};
    // Holds callback_ns from the most recent call. The rate test also reads it as the
    // device-reported time that goes with the current frame count.
    std::atomic<std::uint64_t> last_ns{0};
    // Set when a callback's time is earlier than the previous call's. It is never cleared, so one
    // step backwards anywhere fails the check.
    std::atomic<bool> time_went_back{false};
};

// Builds an output callback that writes `value` into every float of the buffer, so it only fits
// f32 streams. frame_bytes is bytes per frame: 8 for stereo f32, 24 for six-channel f32. A
// want_bytes of 0 turns off the exact-size check, so only whole frames are checked. For example,
// 256 stereo f32 frames give a want_bytes of 2048.
StreamCallbacks counting(Counter& c, std::size_t frame_bytes, std::size_t want_bytes, float value) {
    StreamCallbacks cb;
    cb.output = [&c, frame_bytes, want_bytes, value](void* data, std::size_t bytes, std::uint16_t, const CallbackTime& t) {
        if (want_bytes != 0 && bytes != want_bytes) { c.odd_sizes.fetch_add(1); }
        if (bytes % frame_bytes != 0) { c.odd_sizes.fetch_add(1); }
        // The previous time is read before it is overwritten, so each call is compared with the
        // one just before it.
        if (t.callback_ns < c.last_ns.load()) { c.time_went_back = true; }
        c.last_ns = t.callback_ns;
        auto* f = static_cast<float*>(data);
        for (std::size_t i = 0; i < bytes / sizeof(float); ++i) { f[i] = value; }
        c.calls.fetch_add(1);
        // Counts whole frames only. A trailing partial frame is dropped here and is already
        // flagged in odd_sizes.
        c.frames.fetch_add(bytes / frame_bytes);
    };
    return cb;
}

// Polls every 5 ms until done() holds or the limit passes. A final check after the deadline means
// a condition that became true during the last sleep still counts as success.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) { return true; }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace

TEST_F(PulseHostTest, lists_devices_defaults_and_configurations) {
    auto list = host_->devices();
    ASSERT_TRUE(list.has_value()) << list.error;
    std::vector<std::string> names;
    for (const DeviceInfo& d : *list.value) { names.push_back(d.name); }
    for (const char* want : {"Studio Out", "Six Pack", "Wide"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
    // Each sink's monitor source would otherwise show up in the listing. Any name containing
    // "Monitor" fails the check.
    for (const std::string& n : names) { EXPECT_EQ(n.find("Monitor"), std::string::npos) << "monitors are hidden: " << n; }

    const auto out = host_->default_output();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->name, "Studio Out");
    EXPECT_TRUE(out->output);
    // Only the presence of a default input is checked here; its properties are tested elsewhere.
    ASSERT_TRUE(host_->default_input().has_value());

    // The expected values mirror the NullSink specs in SetUpTestSuite: "float32le" maps to f32,
    // "s16le" to i16 and "s32le" to i32.
    struct Case { const char* name; std::uint32_t rate; std::uint16_t channels; SampleFormat format; };
    const Case cases[] = {{"Studio Out", 48000, 2, SampleFormat::f32},
                          {"Six Pack", 44100, 6, SampleFormat::i16},
                          {"Wide", 96000, 2, SampleFormat::i32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = device_named(c.name);
        ASSERT_TRUE(d.has_value());
        const auto config = host_->default_output_config(*d);
        ASSERT_TRUE(config.has_value()) << config.error;
        EXPECT_EQ(config.value->rate_hz, c.rate);
        EXPECT_EQ(config.value->channels, c.channels);
        EXPECT_EQ(config.value->format, c.format);
        const auto ranges = host_->output_configs(*d);
        ASSERT_TRUE(ranges.has_value());
        ASSERT_FALSE(ranges.value->empty());
        // The first offered range must carry the sink's own format, so the device's native format
        // comes first.
        EXPECT_EQ(ranges.value->front().format, c.format);
        // Output-only devices must report no input ranges and no default input configuration.
        EXPECT_TRUE(host_->input_configs(*d).value->empty()) << "an output device offers no input ranges";
        EXPECT_FALSE(host_->default_input_config(*d).has_value());
    }
}

TEST_F(PulseHostTest, facts_of_output_devices) {
    struct Case { const char* name; std::uint16_t channels; double rate; const char* transport; };
    // The transport strings are the last field of each NullSink; "Six Pack" was given none, so it
    // expects an empty string.
    const Case cases[] = {{"Studio Out", 2, 48000, "usb"}, {"Six Pack", 6, 44100, ""}, {"Wide", 2, 96000, "pci"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceFacts f = host_->facts(*device_named(c.name));
        EXPECT_EQ(f.out_channels, c.channels);
        EXPECT_EQ(f.nominal_rate_hz, c.rate);
        EXPECT_EQ(f.transport, c.transport);
        // A null sink's latency is how far ahead it renders: at most the 2 s its keep-alive asks.
        EXPECT_LE(f.extra_frames, static_cast<std::uint32_t>(2.1 * c.rate)) << "the sink's own latency";
    }
    // The default input has no output side, so it reports zero output channels.
    const DeviceFacts mic = host_->facts(*host_->default_input());
    EXPECT_EQ(mic.out_channels, 0u);
}

TEST_F(PulseHostTest, fixed_buffer_callbacks_are_reblocked_and_paced) {
    const auto dev = device_named("Studio Out");
    ASSERT_TRUE(dev.has_value());
    Counter c;
    // 256 frames of stereo f32 make 2048 bytes, which is the exact size every callback must
    // receive.
    const StreamConfig config{48000, 2, SampleFormat::f32, 256};
    auto stream = host_->open_output(*dev, config, counting(c, 8, 256 * 8, 0.0f));
    ASSERT_TRUE(stream.has_value()) << stream.error;
    // Waiting 100 ms before start shows that open_output alone starts no callbacks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.calls.load(), 0u) << "a stream built paused does not call back";
    ASSERT_TRUE((*stream.value)->start().ok());
    // 24000 frames is half a second at 48 kHz.
    ASSERT_TRUE(wait_for([&] { return c.frames.load() >= 24000; }, std::chrono::seconds(20)))
        << "half a second of audio within 20 s; got " << c.frames.load() << " frames";
    EXPECT_EQ(c.odd_sizes.load(), 0u) << "every callback gets exactly 256 frames";
    EXPECT_FALSE(c.time_went_back.load());
    ASSERT_TRUE((*stream.value)->pause().ok());
    // The 50 ms gap lets any callback already in flight when pause returned finish before the
    // baseline count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t paused_at = c.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(c.calls.load(), paused_at) << "no callbacks while paused";
    // Destroys the stream inside the test body, while the counter its callback writes to is still
    // alive.
    stream.value->reset();
}

TEST_F(PulseHostTest, blocks_of_one_request_are_heard_a_block_apart) {
    // Pulse asks for several 64-frame blocks at once; they are heard one after another, a block's
    // time apart, after what the server holds in front of them. Dated all alike, their times
    // would saw by a whole request.
    const auto dev = device_named("Studio Out");
    ASSERT_TRUE(dev.has_value());
    // 2500 blocks of 64 frames cover about 3.3 s at 48 kHz. The vector is sized up front so the
    // callback only ever writes into existing slots.
    std::vector<std::uint64_t> times(2500, 0);
    std::atomic<std::size_t> count{0};
    StreamCallbacks cb;
    cb.output = [&](void* data, std::size_t bytes, std::uint16_t, const CallbackTime& t) {
        std::memset(data, 0, bytes);
        // Only the callback thread writes count, so a relaxed read of its own value is enough. The
        // release store publishes times[i] to the acquire load in the waiting thread.
        const std::size_t i = count.load(std::memory_order_relaxed);
        if (i < times.size()) {
            times[i] = t.playback_ns;  // before callback_ns only when the block comes late
            count.store(i + 1, std::memory_order_release);
        }
    };
    auto stream = host_->open_output(*dev, StreamConfig{48000, 2, SampleFormat::f32, 64}, std::move(cb));
    ASSERT_TRUE(stream.has_value()) << stream.error;
    ASSERT_TRUE((*stream.value)->start().ok());
    ASSERT_TRUE(wait_for([&] { return count.load(std::memory_order_acquire) >= times.size(); }, std::chrono::seconds(20)));
    stream.value->reset();
    // One block lasts 64 / 48000 s, about 1,333,333 ns.
    const double block_ns = 64.0 / 48000.0 * 1e9;
    std::size_t bunched = 0;
    // From the second second on: the first requests fill the stream's buffer at once.
    for (std::size_t i = 700; i < times.size(); ++i) {
        ASSERT_GT(times[i - 1], 0u) << "dated by the server's timing";
        ASSERT_GT(times[i], times[i - 1]) << "times never go back, nor stand still";
        // A gap under a quarter of a block, about 333,333 ns, means two blocks got nearly the same
        // time, which is the sawtooth described above.
        if (static_cast<double>(times[i] - times[i - 1]) < block_ns / 4) { ++bunched; }
    }
    // With 1800 blocks examined, at most 90 may bunch together.
    EXPECT_LE(bunched, (times.size() - 700) / 20) << "of " << times.size() - 700 << " blocks";
}

TEST_F(PulseHostTest, streams_are_rendered_on_a_real_time_thread_where_the_system_allows_it) {
    // Whether this process may ask for real time at all: a thread of its own tries.
    bool allowed = false;
    std::thread([&] {
        sched_param p{};
        // Priority 1 is the lowest SCHED_FIFO priority, so this asks for the smallest real-time
        // grant possible.
        p.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }).join();
    if (!allowed) { GTEST_SKIP() << "real-time scheduling is not allowed here"; }
    const auto dev = device_named("Studio Out");
    ASSERT_TRUE(dev.has_value());
    std::atomic<int> policy{-1};
    StreamCallbacks cb;
    cb.output = [&](void* data, std::size_t bytes, std::uint16_t, const CallbackTime&) {
        std::memset(data, 0, bytes);
        int pol = -1;
        sched_param p{};
        // Only the first callback queries its scheduling policy; once policy holds a value, later
        // callbacks skip the query.
        if (policy.load() == -1 && pthread_getschedparam(pthread_self(), &pol, &p) == 0) { policy = pol; }
    };
    auto stream = host_->open_output(*dev, StreamConfig{48000, 2, SampleFormat::f32, 256}, std::move(cb));
    ASSERT_TRUE(stream.has_value()) << stream.error;
    ASSERT_TRUE((*stream.value)->start().ok());
    ASSERT_TRUE(wait_for([&] { return policy.load() != -1; }, std::chrono::seconds(5)));
    // The thread the host renders on must itself run under SCHED_FIFO, not just be allowed to.
    EXPECT_EQ(policy.load(), SCHED_FIFO);
}

TEST_F(PulseHostTest, small_fixed_blocks_keep_the_devices_pace) {
    // 64-frame blocks with only two blocks (or 10 ms) queued underrun on a null sink and lose
    // about 0.75 % of the device's time on every run; with 20 ms queued they keep its pace. A
    // loaded machine can stall any one run, so the best of three counts; a machine that starves
    // audio threads fails every run, so the test runs only when asked for.
    if (std::getenv("AURALITH_REALTIME_TESTS") == nullptr) { GTEST_SKIP() << "set AURALITH_REALTIME_TESTS=1 to run"; }
    const auto dev = device_named("Studio Out");
    ASSERT_TRUE(dev.has_value());
    // best_ppm starts far outside the bound so the loop runs at least once. Each attempt runs only
    // while no earlier one has come within 3000 ppm.
    double best_ppm = 1e9;
    for (int attempt = 0; attempt < 3 && std::fabs(best_ppm) > 3000.0; ++attempt) {
        Counter c;
        const StreamConfig config{48000, 2, SampleFormat::f32, 64};
        auto stream = host_->open_output(*dev, config, counting(c, 8, 64 * 8, 0.0f));
        ASSERT_TRUE(stream.has_value()) << stream.error;
        ASSERT_TRUE((*stream.value)->start().ok());
        ASSERT_TRUE(wait_for([&] { return c.frames.load() >= 24000; }, std::chrono::seconds(20)));
        // The baseline is taken after half a second of warm-up, and time comes from the callbacks'
        // own timestamps, not the wall clock.
        const std::uint64_t f0 = c.frames.load();
        const std::uint64_t t0 = c.last_ns.load();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const std::uint64_t f1 = c.frames.load();
        const std::uint64_t t1 = c.last_ns.load();
        stream.value->reset();
        // Frames per second of callback time. For example, 192000 frames over 4.0 s gives exactly
        // 48000, or 0 ppm. The 0.75 % loss mentioned above is about -7500 ppm, which falls outside
        // the 3000 ppm bound.
        const double rate = static_cast<double>(f1 - f0) / (static_cast<double>(t1 - t0) / 1e9);
        const double ppm = (rate / 48000.0 - 1.0) * 1e6;
        if (std::fabs(ppm) < std::fabs(best_ppm)) { best_ppm = ppm; }
    }
    EXPECT_NEAR(best_ppm, 0.0, 3000.0);
}

TEST_F(PulseHostTest, own_buffer_size_gives_whole_frames) {
    const auto dev = device_named("Six Pack");
    ASSERT_TRUE(dev.has_value());
    Counter c;
    // A buffer size of 0 lets the host choose the block size, so want_bytes is 0 and only whole
    // 24-byte frames (6 channels × 4 bytes) are checked. The stream asks for f32 even though the
    // sink was declared s16le.
    auto stream = host_->open_output(*dev, StreamConfig{44100, 6, SampleFormat::f32, 0}, counting(c, 24, 0, 0.0f));
    ASSERT_TRUE(stream.has_value()) << stream.error;
    ASSERT_TRUE((*stream.value)->start().ok());
    // 22050 frames is half a second at 44.1 kHz.
    ASSERT_TRUE(wait_for([&] { return c.frames.load() >= 22050; }, std::chrono::seconds(20)));
    EXPECT_EQ(c.odd_sizes.load(), 0u);
}

TEST_F(PulseHostTest, played_samples_reach_the_device) {
    const auto dev = device_named("Studio Out");
    Counter c;
    // want_bytes of 1024 is 128 frames × 8 bytes. The value 0.25 is exactly representable in
    // float, so it can be matched within a tiny tolerance.
    auto stream = host_->open_output(*dev, StreamConfig{48000, 2, SampleFormat::f32, 128}, counting(c, 8, 1024, 0.25f));
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream.value)->start().ok());
    // Record the sink's monitor and look for our constant.
    testsupport::Child rec({"/usr/bin/parec", "--device=studio.monitor", "--raw", "--format=float32le", "--rate=48000",
                            "--channels=2"},
                           server_->env());
    // 48000 × 8 bytes is one second of stereo float32 from the monitor.
    const auto bytes = rec.read_bytes(48000 * 8, std::chrono::seconds(20));
    ASSERT_TRUE(bytes.has_value());
    std::size_t hits = 0;
    // Copying each 4-byte sample out with memcpy avoids reading floats from a byte buffer that may
    // not be aligned. More than 10000 hits out of 96000 samples is required.
    for (std::size_t i = 0; i + 4 <= bytes->size(); i += 4) {
        float v;
        std::memcpy(&v, bytes->data() + i, 4);
        if (std::fabs(v - 0.25f) < 1e-6f) { ++hits; }
    }
    EXPECT_GT(hits, 10000u) << "the monitor carries what the stream played";
}

TEST_F(PulseHostTest, unloading_the_device_reports_it_lost_once) {
    testsupport::NullSink extra{"gone", "Soon Gone", "float32le", 48000, 2, ""};
    // add_sink returns the module index that is later passed to unload-module; a negative index
    // means the sink was not added.
    const int module = server_->add_sink(extra);
    ASSERT_GE(module, 0);
    const auto dev = device_named("Soon Gone");
    ASSERT_TRUE(dev.has_value());
    Counter c;
    std::atomic<int> lost{0};
    // This is set only after open_output returns, so a loss reported before then is counted but
    // skips the pause.
    std::atomic<platform::audio::Stream*> playing{nullptr};
    StreamCallbacks cb = counting(c, 8, 0, 0.0f);
    // The engine's handler pauses the stream from inside the notification.
    cb.lost = [&] {
        lost.fetch_add(1);
        if (auto* s = playing.load(); s != nullptr) { (void)s->pause(); }
    };
    auto stream = host_->open_output(*dev, StreamConfig{48000, 2, SampleFormat::f32, 256}, cb);
    ASSERT_TRUE(stream.has_value()) << stream.error;
    playing.store(stream.value->get());
    ASSERT_TRUE((*stream.value)->start().ok());
    ASSERT_TRUE(wait_for([&] { return c.calls.load() > 4; }, std::chrono::seconds(20)));
    // Unloading the module removes the sink while the stream is still playing on it.
    ASSERT_EQ(server_->pactl({"unload-module", std::to_string(module)}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return lost.load() > 0; }, std::chrono::seconds(20)));
    const std::uint64_t after = c.calls.load();
    // The 200 ms window gives a duplicate loss notice or a stray callback time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lost.load(), 1);
    EXPECT_EQ(c.calls.load(), after) << "no callbacks after the loss";
    // Once its device is lost, a stream must refuse to start again.
    EXPECT_FALSE((*stream.value)->start().ok());
}

TEST_F(PulseHostTest, input_stream_hears_the_sine_source) {
    const auto mic = host_->default_input();
    ASSERT_TRUE(mic.has_value());
    const auto config = host_->default_input_config(*mic);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config.value->rate_hz, 48000u);
    std::mutex m;
    std::vector<float> heard;
    std::atomic<std::uint64_t> odd{0};
    StreamCallbacks cb;
    cb.input = [&](const void* data, std::size_t bytes, std::uint16_t, const CallbackTime&) {
        // 480 frames of mono f32 are 1920 bytes; any other size counts as odd.
        if (bytes != 480 * 4) { odd.fetch_add(1); }
        std::lock_guard lock(m);
        const auto* f = static_cast<const float*>(data);
        heard.insert(heard.end(), f, f + bytes / 4);
    };
    auto stream = host_->open_input(*mic, StreamConfig{48000, 1, SampleFormat::f32, 480}, cb);
    ASSERT_TRUE(stream.has_value()) << stream.error;
    ASSERT_TRUE((*stream.value)->start().ok());
    ASSERT_TRUE(wait_for([&] { std::lock_guard lock(m); return heard.size() >= 24000; }, std::chrono::seconds(20)));
    // Stops the stream before heard is read without the lock, so no callback appends during the
    // sum.
    stream.value->reset();
    double energy = 0;
    // Mean square over half a second of mono audio. A threshold of 1e-4 corresponds to an RMS of
    // 0.01.
    for (std::size_t i = 0; i < 24000; ++i) { energy += double(heard[i]) * heard[i]; }
    EXPECT_GT(energy / 24000, 1e-4) << "the sine source is heard";
    EXPECT_EQ(odd.load(), 0u) << "input is re-blocked to 480 frames";
}

TEST_F(PulseHostTest, refusals) {
    const auto dev = device_named("Studio Out");
    struct Case { StreamConfig config; const char* error; };
    // Each case breaks exactly one field of an otherwise valid configuration, and the exact error
    // text is compared.
    const Case cases[] = {
        {{48000, 2, SampleFormat::u16, 256}, "sample format U16 is not supported"},
        {{48000, 0, SampleFormat::f32, 256}, "channel count 0 is not supported"},
        {{0, 2, SampleFormat::f32, 256}, "sample rate 0 is not supported"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_->open_output(*dev, c.config, {}).error, c.error);
    }
    // The configuration is valid, so the refusal comes from "Studio Out" being output-only.
    EXPECT_EQ(host_->open_input(*dev, StreamConfig{48000, 2, SampleFormat::f32, 0}, {}).error, "the device has no input");
    // An id that names no device on the server must be refused before any stream is built.
    EXPECT_EQ(host_->open_output(DeviceInfo{"sink:nothing", "x", true, false}, StreamConfig{}, {}).error,
              "the device is not available");
}

TEST(PulseHostUnreachable, no_server_gives_empty_answers_not_crashes) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/socket", 1);
    // With PULSE_SERVER pointing at a socket path that does not exist, every query below must
    // report absence instead of crashing.
    auto host = open_system_host();
    EXPECT_FALSE(host->devices().has_value());
    EXPECT_FALSE(host->default_output().has_value());
    EXPECT_FALSE(host->open_output(DeviceInfo{"sink:x", "x", true, false}, StreamConfig{}, {}).has_value());
}

// A server that does not answer (stopped here; a connection whose loop thread never ran looks
// the same) is given up with a word after the connection limit instead of holding the caller
// for ever; once it runs again a new connection reaches it.
TEST(PulseHostUnreachable, a_server_that_does_not_answer_is_given_up_with_a_word) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer::Options o;
    o.sinks = {NullSink{"desk", "Desk", "float32le", 48000, 2, ""}};
    o.keep_alive = false;
    PulseServer server(o);
    server.use_here();
    // The server is paused before the host is opened, so the host's connection attempt gets no
    // answer.
    server.pause();
    const auto asked = std::chrono::steady_clock::now();
    auto host = open_system_host();
    // took measures open_system_host alone. It must land between 5 and 7 s, which matches the
    // limit named in the error text.
    const auto took = std::chrono::steady_clock::now() - asked;
    // The server is resumed before devices() is called, so the failure shows that this host gave
    // up for good rather than still waiting.
    server.resume();
    const auto list = host->devices();
    EXPECT_FALSE(list.has_value());
    EXPECT_EQ(list.error, "the audio service did not answer in 5 s");
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(7));
    // A fresh host opened after the resume must reach the server.
    EXPECT_TRUE(open_system_host()->devices().has_value());
}

namespace {

TEST_F(PulseHostTest, aggregateHalvesDefaultsAndStatuses) {
    // The fields are the uid, the display name, then the two members; the last member becomes the
    // clock, as checked below.
    const AggregateSpec spec{"agg-test", "Agg Test", "source:mic", "sink:studio"};
    ASSERT_EQ(host_->create_aggregate(spec), 0);
    const std::vector<Aggregate> aggs = host_->aggregates();
    ASSERT_EQ(aggs.size(), 1u);
    EXPECT_EQ(aggs[0].uid, "agg-test");
    EXPECT_EQ(aggs[0].name, "Agg Test");
    EXPECT_EQ(aggs[0].members, (std::vector<std::string>{"source:mic", "sink:studio"}));
    EXPECT_EQ(aggs[0].clock, "sink:studio");
    ASSERT_TRUE(aggs[0].output.has_value() && aggs[0].input.has_value());
    // The output half's id is "sink:" plus the uid, and the input half's is "source:" plus the uid
    // plus ".in".
    EXPECT_EQ(aggs[0].output->id, "sink:agg-test");
    EXPECT_EQ(aggs[0].input->id, "source:agg-test.in");

    // The engine's view: an output and an input of that name, the output's monitor hidden.
    std::vector<std::string> ids;
    const Result<std::vector<DeviceInfo>> list = host_->devices();
    ASSERT_TRUE(list.has_value());
    for (const DeviceInfo& d : *list.value) { ids.push_back(d.id + "=" + d.name); }
    EXPECT_NE(std::find(ids.begin(), ids.end(), "sink:agg-test=Agg Test"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "source:agg-test.in=Agg Test"), ids.end());
    // Any id or name containing "monitor" fails the check, so the aggregate's output monitor must
    // stay hidden.
    EXPECT_EQ(std::find_if(ids.begin(), ids.end(), [](const std::string& s) { return s.find("monitor") != std::string::npos; }),
              ids.end());

    EXPECT_EQ(host_->set_default_output(*aggs[0].output), 0);
    EXPECT_EQ(host_->set_default_input(*aggs[0].input), 0);
    EXPECT_EQ(host_->default_output()->id, "sink:agg-test");
    EXPECT_EQ(host_->default_input()->id, "source:agg-test.in");
    EXPECT_NE(host_->set_default_output(DeviceInfo{"sink:nothing", "x", true, false}), 0);
    EXPECT_EQ(host_->set_default_output(*aggs[0].input), 3);  // PA_ERR_INVALID: not an output

    // A half that cannot be built takes the other half with it; unsafe text is refused.
    EXPECT_NE(host_->create_aggregate({"agg-two", "Agg Two", "source:nothing", "sink:studio"}), 0);
    // Neither a quote in the name nor a space in the uid is accepted.
    EXPECT_NE(host_->create_aggregate({"agg-two", "Agg' Two", "source:mic", "sink:studio"}), 0);
    EXPECT_NE(host_->create_aggregate({"agg two", "Agg Two", "source:mic", "sink:studio"}), 0);
    // None of the refused specs left an aggregate behind.
    EXPECT_EQ(host_->aggregates().size(), 1u);

    EXPECT_EQ(host_->destroy_aggregate("agg-test"), 0);
    EXPECT_TRUE(host_->aggregates().empty());
    EXPECT_EQ(host_->destroy_aggregate("agg-test"), 5);  // PA_ERR_NOENTITY
    // Puts back the server-wide defaults changed above, since the suite's other tests share this
    // server and expect "studio" as the default output.
    server_->pactl({"set-default-sink", "studio"});
    server_->pactl({"set-default-source", "mic"});
}

}  // namespace
