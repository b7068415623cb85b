// The microphone: device choice, failure texts, the device callbacks and the device's loss.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/audio/fake_host.h"
#include "testsupport/alloc_guard.h"
#include "voice/capture.h"
#include "voice/voice.h"

namespace audio = platform::audio;
using namespace auralith;
using voice::MicFeed;

namespace {

// Builds a fake device that offers only input. Its default configuration is 48000 Hz with the
// given channel count and format and buffer_frames 0. Its only range spans 8000 to 96000 Hz in
// that same format.
audio::FakeHost::Device input(std::string id, std::string name, audio::SampleFormat format = audio::SampleFormat::f32,
                              std::uint16_t channels = 1) {
    audio::FakeHost::Device d;
    d.info = audio::DeviceInfo{id, std::move(name), false, true};
    d.input_config = audio::StreamConfig{48000, channels, format, 0};
    d.input_ranges = {audio::ConfigRange{channels, 8000, 96000, format, {}}};
    return d;
}

// Builds a two-channel f32 output device at 48000 Hz. The choice test adds one named "Speakers" to
// show that a name match on an output is never opened as the microphone.
audio::FakeHost::Device output(std::string id, std::string name) {
    audio::FakeHost::Device d;
    d.info = audio::DeviceInfo{id, std::move(name), true, false};
    d.output_config = audio::StreamConfig{48000, 2, audio::SampleFormat::f32, 0};
    d.output_ranges = {audio::ConfigRange{2, 8000, 96000, audio::SampleFormat::f32, {}}};
    return d;
}

// voice::start on a fake device layer that the test sets up; every start opens its own host.
struct MicRig {
    // Copied into each host that open_host makes, so edits made before a start show up in that
    // start's host.
    std::vector<audio::FakeHost::Device> devices;
    std::string default_input;
    bool list_fails = false;          // the service cannot give its device list
    // Raw pointer to the host owned by what voice::start returns. Read it only while the started
    // Mic is held, never after a failed start.
    audio::FakeHost* host = nullptr;  // the host of the latest start, while its Mic lives
    // Counts calls of open_host. The capture test checks it stays 1 after the device is lost, so
    // losing the device does not reopen a host.
    int hosts_opened = 0;
    // Shared with the processor threads, which may outlive the rig.
    std::shared_ptr<std::atomic<int>> raised = std::make_shared<std::atomic<int>>(0);
    // Shared with the processor. The tests read frames_in, mic_dropped and the running count from
    // it.
    std::shared_ptr<voice::VoiceStats> stats = std::make_shared<voice::VoiceStats>();
    std::shared_ptr<voice::TapSlot> tap = std::make_shared<voice::TapSlot>();
    // Guards errors, which the error callback passed to voice::start appends to; the test reads
    // them after the stream calls return.
    std::mutex errors_mutex;
    std::vector<std::string> errors;

    // Each call opens a fresh FakeHost from the rig's current fields, and every start asks for
    // 48000 Hz. The output ring holds 96000 samples, and only its producer end is handed over.
    voice::MicStart start(std::string_view wanted, std::uint8_t level = 2) {
        voice::Services services;
        // Captures this, so the rig must outlive every call of open_host made by voice::start.
        services.open_host = [this] {
            auto h = std::make_unique<audio::FakeHost>();
            for (const auto& d : devices) { h->add_device(d); }
            h->set_default_input(default_input);
            h->fail_device_list(list_fails);
            host = h.get();
            ++hosts_opened;
            return h;
        };
        // Counts processor starts; the int argument is ignored.
        services.processor_started = [raised = raised](int) { ++*raised; };
        auto out = rt::make_sample_ring(96000);
        return voice::start(wanted, 48000, tap, std::move(out.producer), stats, level,
                            [this](std::string_view what) {
                                std::lock_guard lock(errors_mutex);
                                errors.emplace_back(what);
                            },
                            services);
    }
};

// A feed over a capture ring that the test reads.
struct FeedRig {
    std::shared_ptr<voice::VoiceStats> stats = std::make_shared<voice::VoiceStats>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    rt::SampleConsumer ring;
    std::shared_ptr<MicFeed> feed;

    // Capacity is in samples: 16384 by default, and 4 in the test that fills the ring. The MicFeed
    // gets the producer end, while the rig keeps the consumer end to read what was pushed.
    explicit FeedRig(std::uint16_t channels, std::size_t capacity = 16384) {
        auto ends = rt::make_sample_ring(capacity);
        ring = std::move(ends.consumer);
        feed = std::make_shared<MicFeed>(MicFeed{stop, std::move(ends.producer), stats, channels});
    }
    // Sizes the buffer to what is available, then shrinks it to the count pop actually returned.
    std::vector<float> pushed() {
        std::vector<float> out(ring.available());
        out.resize(ring.pop(out.data(), out.size()));
        return out;
    }
};

}  // namespace

// Matching ignores case and accepts containment either way. An exact name still wins over a loose
// match listed earlier: "Mic" opens "Mic", not "Mic Array". Only when no input matches is the
// default "b" opened.
TEST(MicStart, chooses_the_input_by_exact_then_loose_name_else_the_default) {
    struct Case {
        const char* name;
        std::string wanted;
        std::string opened;
    };
    const Case cases[] = {
        {"any case, either containing the other", "usb", "USB Audio CODEC"},
        {"a device name inside the wanted name", "my usb audio codec here", "USB Audio CODEC"},
        {"exact beats an earlier loose match", "Mic", "Mic"},
        {"nothing matches: the default", "Theremin", "Built-in Input"},
        {"no name: the default", "", "Built-in Input"},
        {"outputs are not inputs", "Speakers", "Built-in Input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, so streams().at(0) is the only stream this start built.
        MicRig rig;
        rig.devices = {output("o", "Speakers"), input("m1", "Mic Array"), input("u", "USB Audio CODEC"),
                       input("m2", "Mic"), input("b", "Built-in Input")};
        rig.default_input = "b";
        auto started = rig.start(c.wanted);
        ASSERT_TRUE(started.mic) << started.error;
        EXPECT_EQ(started.mic->name, c.opened);
        // Checks the device the stream was built on, not only the name the Mic reports.
        EXPECT_EQ(rig.host->streams().at(0)->device().name, c.opened);
        EXPECT_FALSE(started.mic->note.has_value()) << "the microphone adds no note";
    }
}

// Each case spoils one part of an otherwise good device. The error text is prefixed by the step
// that failed.
TEST(MicStart, failures_say_what_failed_and_leave_nothing_running) {
    struct Case {
        const char* name;
        std::function<void(audio::FakeHost::Device&)> spoil;
        std::string want;
    };
    const Case cases[] = {
        {"unreadable configuration", [](auto& d) { d.input_config.reset(); },
         "input config: no default input configuration"},
        {"8-bit unsigned", [](auto& d) { d.input_config->format = audio::SampleFormat::u8; },
         "unsupported mic sample format U8"},
        {"64-bit float", [](auto& d) { d.input_config->format = audio::SampleFormat::f64; },
         "unsupported mic sample format F64"},
        {"refused build", [](auto& d) { d.build_error = "device busy"; }, "build input stream: device busy"},
        {"refused start", [](auto& d) { d.start_error = "cannot start"; }, "mic play: cannot start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicRig rig;
        auto d = input("m", "Mic");
        c.spoil(d);
        rig.devices = {d};
        rig.default_input = "m";
        const auto started = rig.start("");
        EXPECT_FALSE(started.mic);
        EXPECT_EQ(started.error, c.want);
        // The failed start has released its host, and with it any stream it built: a stream
        // left open would report to a host that is gone (which the address sanitizer sees).
        EXPECT_EQ(rig.stats->running.load(), 0u);
    }
    // This rig sets no default input, so a name that matches nothing leaves no device to open.
    MicRig none;
    none.devices = {input("m", "Mic")};
    const auto started = none.start("Theremin");  // no match and no default input
    ASSERT_FALSE(started.mic);
    EXPECT_EQ(started.error, "no input device");

    // The device exists and is the default, but listing fails. The error must name the list, not a
    // missing device.
    MicRig unreachable;
    unreachable.devices = {input("m", "Mic")};
    unreachable.default_input = "m";
    unreachable.list_fails = true;
    const auto refused = unreachable.start("Mic");
    ASSERT_FALSE(refused.mic);
    EXPECT_EQ(refused.error, "input devices: device list unavailable") << "a service that cannot be asked is no missing device";
}

// An i16 stereo device, so each callback buffer is converted from 16-bit and folded from two
// channels.
TEST(MicStart, runs_the_capture_and_reports_stream_errors_and_the_lost_device) {
    MicRig rig;
    rig.devices = {input("m", "Desk Mic", audio::SampleFormat::i16, 2)};
    rig.default_input = "m";
    auto started = rig.start("desk");
    ASSERT_TRUE(started.mic) << started.error;
    const voice::Mic& mic = *started.mic;
    EXPECT_EQ(mic.rate, 48000u);
    EXPECT_EQ(mic.channels, 2);
    EXPECT_EQ(rig.hosts_opened, 1);
    audio::FakeStream* stream = rig.host->streams().at(0);
    EXPECT_EQ(stream->config().buffer_frames, 0u) << "the device's own buffer size";
    EXPECT_TRUE(stream->running());

    // 512 samples is 256 stereo frames, and capture takes its size in bytes (2 per sample). Two
    // captures give frames_in 2 × 256 = 512.
    const std::vector<std::int16_t> buffer(2 * 256, 1000);
    {
        testsupport::AllocGuard guard;  // the device thread's whole path
        ASSERT_TRUE(stream->capture(buffer.data(), buffer.size() * 2));
        // The microphone has no use for the buffer's time: an undatable buffer is heard too.
        ASSERT_TRUE(stream->capture(buffer.data(), buffer.size() * 2, audio::CallbackTime{false, 0}));
    }
    EXPECT_EQ(rig.stats->frames_in.load(), 512u);

    // The stream error is reported once. Losing the device twice reports only one loss message and
    // pauses the stream.
    stream->fail("overload");
    stream->lose();
    stream->lose();
    EXPECT_EQ(rig.errors, (std::vector<std::string>{
                              "mic stream: overload",
                              "mic stream: The requested device is no longer available. For example, it has been unplugged."}));
    EXPECT_FALSE(stream->running()) << "the lost device's stream is paused";
    EXPECT_EQ(rig.hosts_opened, 1);

    // The processor thread started and raised itself; dropping the Mic stops both.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rig.stats->running.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rig.stats->running.load(), 1u);
    // processor_started ran exactly once for this single start.
    EXPECT_EQ(rig.raised->load(), 1);
    started.mic.reset();
    while (rig.stats->running.load() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(rig.stats->running.load(), 0u);
}

// A frame's samples are averaged into one mono sample. With 2 channels and 5 samples, (1+2)/2 =
// 1.5 and (3+4)/2 = 3.5, and the lone 5 is dropped. frames_in counts whole frames only.
TEST(MicFeed, folds_frames_to_their_mean) {
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::vector<float> in;
        std::vector<float> pushed;
    };
    const Case cases[] = {
        {"opposite halves cancel", 2, {0.5f, -0.5f}, {0.0f}},
        {"stereo mean", 2, {1.0f, 0.5f}, {0.75f}},
        {"a trailing partial frame is ignored", 2, {1, 2, 3, 4, 5}, {1.5f, 3.5f}},
        {"mono passes", 1, {0.25f, -1.0f}, {0.25f, -1.0f}},
        {"three channels", 3, {0.3f, 0.6f, 0.9f}, {(0.3f + 0.6f + 0.9f) / 3.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedRig rig(c.channels);
        {
            // The feed call itself must not allocate.
            testsupport::AllocGuard guard;
            (*rig.feed)(c.in.data(), c.in.size());
        }
        EXPECT_EQ(rig.pushed(), c.pushed);
        EXPECT_EQ(rig.stats->frames_in.load(), c.pushed.size());
    }
}

// A ring of 4 samples takes 4 of the 6 mono frames. The 2 refused are counted in mic_dropped,
// while frames_in still counts all 6.
TEST(MicFeed, counts_what_the_full_ring_refuses_and_does_nothing_once_stopped) {
    FeedRig rig(1, 4);
    const std::vector<float> six(6, 0.5f);
    (*rig.feed)(six.data(), six.size());
    EXPECT_EQ(rig.pushed().size(), 4u);
    EXPECT_EQ(rig.stats->mic_dropped.load(), 2u);
    EXPECT_EQ(rig.stats->frames_in.load(), 6u);

    // Once the stop flag is set, a call pushes nothing and touches no counter.
    rig.stop->store(true);
    (*rig.feed)(six.data(), six.size());
    EXPECT_TRUE(rig.pushed().empty());
    EXPECT_EQ(rig.stats->frames_in.load(), 6u) << "late callbacks add nothing";
    EXPECT_EQ(rig.stats->mic_dropped.load(), 2u);
}

// I16 divides by 32768, so 16384 gives 0.5. U16 flips the top bit first, so 32768 gives 0 and
// 49152 gives 0.5. For I32, the largest value over 2^31 rounds to 1.0f, and 1<<30 gives 0.5. F32
// values pass untouched, even -2.0 beyond full scale.
TEST(MicInput, converts_every_served_format_without_allocating) {
    constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
    constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
    const std::vector<std::int16_t> i16{-32768, 16384, 0};
    const std::vector<std::uint16_t> u16{0, 32768, 49152};
    const std::vector<std::int32_t> i32{i32_min, i32_max, 1 << 30};
    const std::vector<float> f32{0.125f, -2.0f};
    struct Case {
        const char* name;
        audio::SampleFormat format;
        const void* data;
        std::size_t bytes;
        std::vector<float> pushed;
    };
    const Case cases[] = {
        {"I16", audio::SampleFormat::i16, i16.data(), i16.size() * 2, {-1.0f, 0.5f, 0.0f}},
        {"U16: the top bit flipped", audio::SampleFormat::u16, u16.data(), u16.size() * 2, {-1.0f, 0.0f, 0.5f}},
        {"I32: the top value rounds to 1 exactly", audio::SampleFormat::i32, i32.data(), i32.size() * 4,
         {-1.0f, 1.0f, 0.5f}},
        {"F32 unchanged", audio::SampleFormat::f32, f32.data(), f32.size() * 4, {0.125f, -2.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedRig rig(1);
        auto callback = voice::mic_input_callback(c.format, rig.feed);
        ASSERT_TRUE(callback.has_value());
        {
            testsupport::AllocGuard guard;
            (*callback)(c.data, c.bytes, 1, audio::CallbackTime{});
        }
        EXPECT_EQ(rig.pushed(), c.pushed);
    }
    // These six formats have no converter, so no callback is made for them.
    for (const auto f : {audio::SampleFormat::u8, audio::SampleFormat::i8, audio::SampleFormat::i64,
                         audio::SampleFormat::u32, audio::SampleFormat::u64, audio::SampleFormat::f64}) {
        EXPECT_FALSE(voice::mic_input_callback(f, FeedRig(1).feed).has_value()) << audio::format_name(f);
    }
}

TEST(MicInput, a_buffer_larger_than_the_conversion_piece_arrives_whole_and_in_order) {
    // Frame f holds f on both sides, so a piece out of place or out of order shows.
    const std::size_t frames = 3 * voice::convert_frames + 77;
    std::vector<std::int16_t> in(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
        // Taking f modulo 30000 keeps each value inside int16. Both sides are equal, so each
        // frame's mean is f % 30000 itself.
        in[2 * f] = in[2 * f + 1] = static_cast<std::int16_t>(f % 30000);
    }
    FeedRig rig(2);
    auto callback = voice::mic_input_callback(audio::SampleFormat::i16, rig.feed);
    ASSERT_TRUE(callback.has_value());
    {
        testsupport::AllocGuard guard;
        (*callback)(in.data(), in.size() * 2 + 1, 2, audio::CallbackTime{});  // a stray byte too
    }
    const auto got = rig.pushed();
    ASSERT_EQ(got.size(), frames);
    for (std::size_t f = 0; f < frames; ++f) {
        // The scale is 1/32768, the same I16 scale that maps 16384 to 0.5 in the conversion test.
        ASSERT_EQ(got[f], static_cast<float>(f % 30000) * 3.05175781e-05f) << f;
    }
    EXPECT_EQ(rig.stats->frames_in.load(), frames);
}
