/*
 * Exercises the sample conversions, the latency helpers, OutputCallback on float and integer
 * buffers, LostHandler and output_plays. The latter two run against a FakeHost whose streams are
 * rendered on demand. An AllocGuard scope wraps individual callback calls to show that the
 * device-thread path does not allocate. The output_plays tests run a background thread as the
 * device, rendering buffers from whichever streams exist; the silent case waits out the full 2 s
 * timeout.
 */
#include "device/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/audio/fake_host.h"
#include "testsupport/alloc_guard.h"

using namespace auralith::device;
using platform::audio::CallbackTime;
using platform::audio::SampleFormat;

namespace {
// A quiet NaN used in the conversion cases; every integer format must map it to its zero level.
const float nan_f = std::numeric_limits<float>::quiet_NaN();
}

TEST(Conversion, integer_formats) {
    struct Case { float s; std::int16_t i16; std::uint16_t u16; std::int32_t i32; };
    // In the cases, 0.5 gives 16384, 49152 and 2^30, and ±1.0 and ±1.5 saturate. -0.00001
    // truncates toward zero: in i16 -0.32768 becomes 0 (so 32768 in u16), and in i32 -21474.83648
    // becomes -21474.
    const Case cases[] = {
        {0.5f, 16384, 49152, 1073741824},
        {1.0f, 32767, 65535, 2147483647},
        {-1.0f, -32768, 0, -2147483647 - 1},
        {1.5f, 32767, 65535, 2147483647},
        {-1.5f, -32768, 0, -2147483647 - 1},
        {0.0f, 0, 32768, 0},
        {nan_f, 0, 32768, 0},
        {-0.00001f, 0, 32768, -21474},  // truncation toward zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(to_i16(c.s), c.i16);
        EXPECT_EQ(to_u16(c.s), c.u16);
        EXPECT_EQ(to_i32(c.s), c.i32);
    }
}

TEST(Conversion, latency_is_the_buffer_duration_truncated) {
    // 512 / 48000 s is 10666666.67 ns, truncated to 10666666.
    const Latency l = buffer_latency(512, 48000);
    EXPECT_EQ(l.seconds, 0u);
    EXPECT_EQ(l.nanos, 10666666u);
    // 96000 frames at 48000 Hz is exactly 2 s, so nanos stays 0.
    const Latency big = buffer_latency(96000, 48000);
    EXPECT_EQ(big.seconds, 2u);
    EXPECT_EQ(big.nanos, 0u);
    EXPECT_EQ(buffer_latency(0, 48000).total_ns(), 0u);
}

// A render body that writes a ramp and records what it was asked for.
struct Body {
    // Records the last slice size, the latency in nanoseconds and the number of calls.
    std::size_t samples = 0;
    std::uint64_t latency_ns = 0;
    int calls = 0;
    RenderBody fn() {
        // Captures this, so the Body must outlive every callback built from fn(). Every sample
        // becomes 0.5, which converts to 16384 in i16 and 49152 in u16.
        return [this](std::span<float> s, Latency l) {
            samples = s.size();
            latency_ns = l.total_ns();
            ++calls;
            for (std::size_t i = 0; i < s.size(); ++i) { s[i] = 0.5f; }
        };
    }
};

TEST(OutputCallback, float_buffers_are_rendered_in_place_whole) {
    Body body;
    // Passing nullptr for errors is allowed because the time is valid and nothing is reported.
    OutputCallback cb(SampleFormat::f32, 2, 48000, body.fn(), nullptr);
    // 5000 stereo frames is more than max_render_frames. The -1.0 prefill shows which samples the
    // body actually wrote.
    std::vector<float> buffer(2 * 5000, -1.0f);
    {
        // Only the call is inside the guard; the constructor runs before it.
        testsupport::AllocGuard guard;
        // Bytes are floats x 4. A playback instant of 1 is nonzero, so the layer's delay path is
        // taken.
        EXPECT_EQ(cb(buffer.data(), buffer.size() * 4, 2, CallbackTime{true, 1}), OutputCallback::status_ok);
    }
    EXPECT_EQ(body.samples, 10000u) << "a float buffer past 4096 frames is handed over whole";
    EXPECT_EQ(buffer.back(), 0.5f);
    // With zero bytes, n is 0 and the body is still called with an empty span; null data is never
    // touched.
    EXPECT_EQ(cb(nullptr, 0, 2, CallbackTime{true, 1}), OutputCallback::status_ok);
    EXPECT_EQ(body.samples, 0u) << "an empty buffer gives an empty slice";
}

TEST(OutputCallback, the_latency_is_the_layers_playback_instant_when_it_gives_one) {
    struct Case {
        const char* name;
        CallbackTime time;
        std::uint64_t want_ns;
    };
    // The first case uses 512 frames at 48000 Hz, giving 10'666'666 ns. The second is playback 181
    // ms minus host time 1 ms, giving 180 ms. The third has playback 4 ms before host time 5 ms,
    // so 0.
    const Case cases[] = {
        {"no playback instant: the buffer's duration", CallbackTime{true, 1'000'000, 0}, 10'666'666},
        {"the server's queue and the sink's latency", CallbackTime{true, 1'000'000, 181'000'000}, 180'000'000},
        {"an instant already past counts as now", CallbackTime{true, 5'000'000, 4'000'000}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The in-place f32 path and the i16 conversion path must report the same latency.
        for (const SampleFormat f : {SampleFormat::f32, SampleFormat::i16}) {
            Body body;
            OutputCallback cb(f, 2, 48000, body.fn(), nullptr);
            // 512 stereo frames sized in the format's own bytes.
            std::vector<std::uint8_t> buffer(512 * 2 * platform::audio::bytes_per_sample(f));
            EXPECT_EQ(cb(buffer.data(), buffer.size(), 2, c.time), OutputCallback::status_ok);
            EXPECT_EQ(body.latency_ns, c.want_ns);
        }
    }
}

TEST(OutputCallback, integer_buffers_convert_at_most_the_conversion_buffer) {
    Body body;
    OutputCallback cb(SampleFormat::i16, 2, 48000, body.fn(), nullptr);
    // 5000 stereo frames prefilled with 7 so untouched samples would show.
    std::vector<std::int16_t> buffer(2 * 5000, 7);
    {
        testsupport::AllocGuard guard;
        cb(buffer.data(), buffer.size() * 2, 2, CallbackTime{true, 1});
    }
    // The body is capped at convert_'s 2 x 4096 = 8192 samples.
    EXPECT_EQ(body.samples, 2u * 4096);
    // 5000 / 48000 s is 104166666.67 ns, truncated to 104166666: the latency uses every device
    // frame, not just the converted ones.
    EXPECT_EQ(body.latency_ns, 104166666u) << "latency of the whole device buffer (5000 frames)";
    // 0.5 x 32768 = 16384.
    EXPECT_EQ(buffer[0], 16384);
    EXPECT_EQ(buffer[2 * 4096 - 1], 16384);
    // Index 8192 is the first sample past the conversion buffer, so it becomes i16 silence, 0.
    EXPECT_EQ(buffer[2 * 4096], 0) << "samples past the conversion buffer are silence";
    EXPECT_EQ(buffer.back(), 0);

    // Mono u16 with 3 samples (6 bytes): 16384 ^ 0x8000 = 49152.
    OutputCallback u(SampleFormat::u16, 1, 48000, body.fn(), nullptr);
    std::vector<std::uint16_t> ubuf(3);
    u(ubuf.data(), 6, 1, CallbackTime{true, 1});
    EXPECT_EQ(ubuf[2], 49152);

    OutputCallback big_u(SampleFormat::u16, 1, 48000, body.fn(), nullptr);
    // 4100 mono samples against a convert_ of 4096 samples, so indices 4096–4099 must become
    // unsigned silence.
    std::vector<std::uint16_t> long_u(4100, 7);
    big_u(long_u.data(), long_u.size() * 2, 1, CallbackTime{true, 1});
    EXPECT_EQ(long_u[4095], 49152);
    EXPECT_EQ(long_u[4096], 32768) << "unsigned silence past the conversion buffer";
}

TEST(OutputCallback, an_undatable_buffer_is_reported_and_silenced) {
    std::vector<std::string> said;
    // said is captured by reference, and the same StreamErrors is shared by both callbacks below.
    auto errors = std::make_shared<StreamErrors>([&](std::string_view w) { said.emplace_back(w); });
    Body body;
    OutputCallback cb(SampleFormat::f32, 2, 48000, body.fn(), errors);
    std::vector<float> buffer(8, -1.0f);
    // 32 bytes is 8 floats. valid is false, so the body must not run.
    EXPECT_EQ(cb(buffer.data(), 32, 2, CallbackTime{false, 0}), OutputCallback::status_bad_time);
    EXPECT_EQ(body.calls, 0);
    EXPECT_EQ(buffer[0], 0.0f) << "an unrendered buffer plays silence, not what it held";
    EXPECT_EQ(buffer[7], 0.0f);
    ASSERT_EQ(said.size(), 1u);
    // An rfind at position 0 checks that the text starts with the prefix.
    EXPECT_EQ(said[0].rfind("stream: ", 0), 0u);
    OutputCallback u(SampleFormat::u16, 2, 48000, body.fn(), errors);
    std::vector<std::uint16_t> ubuf(4, 7);
    EXPECT_EQ(u(ubuf.data(), 8, 2, CallbackTime{false, 0}), OutputCallback::status_bad_time);
    // Undated u16 buffers become 32768 everywhere, not 0.
    EXPECT_EQ(ubuf, std::vector<std::uint16_t>(4, 32768));
}

TEST(LostHandler, pauses_then_reports_once_per_notification) {
    platform::audio::FakeHost host;
    platform::audio::FakeHost::Device d;
    d.info = {"o", "Out", true, false};
    d.output_config = platform::audio::StreamConfig{48000, 2, SampleFormat::f32, 0};
    host.add_device(d);
    std::vector<std::string> said;
    auto errors = std::make_shared<StreamErrors>([&](std::string_view w) { said.emplace_back(w); });
    auto lost = std::make_shared<LostHandler>(errors);
    Body body;
    auto cb = std::make_shared<OutputCallback>(SampleFormat::f32, 2, 48000, body.fn(), errors);
    platform::audio::StreamCallbacks callbacks;
    callbacks.output = cb->as_device_callback();
    // The stream's lost slot forwards to the shared LostHandler.
    callbacks.lost = [lost] { (*lost)(); };
    auto stream = host.open_output(d.info, {48000, 2, SampleFormat::f32, 64}, callbacks);
    ASSERT_TRUE(stream.has_value());
    // Attached only after open, because the stream pointer exists only then.
    lost->attach(stream.value->get());
    ASSERT_TRUE((*stream.value)->start().ok());
    // A non-empty render shows the output callback ran before the loss.
    EXPECT_FALSE(host.streams()[0]->render().empty());
    // The handler pauses the stream and then reports once.
    host.streams()[0]->lose();
    ASSERT_EQ(said.size(), 1u);
    // The StreamErrors prefix followed by the device layer's lost text.
    EXPECT_EQ(said[0], "stream: The requested device is no longer available. For example, it has been unplugged.");
    EXPECT_TRUE(host.streams()[0]->render().empty()) << "no callbacks after the loss";
}

TEST(OutputPlays, succeeds_when_the_device_calls_back_and_fails_after_two_seconds_otherwise) {
    platform::audio::FakeHost host;
    platform::audio::FakeHost::Device d;
    d.info = {"o", "Out", true, false};
    d.output_config = platform::audio::StreamConfig{44100, 2, SampleFormat::i16, 0};
    host.add_device(d);
    // Copies of d that differ only in id, plus one failure each. The device thread below plays
    // only "o", so "s" never calls back, "b" fails to build and "u" has no default configuration.
    platform::audio::FakeHost::Device silent = d;
    silent.info = {"s", "Silent", true, false};
    host.add_device(silent);
    platform::audio::FakeHost::Device broken = d;
    broken.info = {"b", "Broken", true, false};
    broken.build_error = "no such luck";
    host.add_device(broken);
    platform::audio::FakeHost::Device unset = d;
    unset.info = {"u", "Unset", true, false};
    unset.output_config.reset();
    host.add_device(unset);

    // A device thread that plays whatever stream exists on "o".
    std::atomic<bool> stop{false};
    std::vector<std::uint8_t> last;
    // Stands in for the device thread, rendering 256 frames from every stream on "o" about once a
    // millisecond.
    std::thread device([&] {
        while (!stop) {
            for (auto* s : host.streams()) {
                if (s->device().id == "o") {
                    auto b = s->render(256);
                    // Keeps the last buffer actually rendered so its contents can be checked after
                    // the join.
                    if (!b.empty()) { last = b; }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    // A calling device succeeds long before the 2 s limit.
    EXPECT_EQ(output_plays(host, d.info), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    stop = true;
    device.join();
    ASSERT_FALSE(last.empty());
    // i16 silence is zero bytes.
    EXPECT_EQ(last[0], 0) << "the probe writes silence";
    // output_plays sets buffer_frames to 0 before opening.
    EXPECT_EQ(host.builds().back().buffer_frames, 0u) << "the probe runs at the device's own buffer size";
    // The probe resets its stream on return.
    EXPECT_TRUE(host.streams().empty()) << "the probe's stream is closed";

    // Nothing renders "s", so this waits out the full 2 s.
    EXPECT_EQ(output_plays(host, silent.info), "no sound from it in 2 s");
    // Open failures carry the "start: " prefix.
    EXPECT_EQ(output_plays(host, broken.info), "start: no such luck");
    // A missing default configuration carries the "output config: " prefix.
    EXPECT_EQ(output_plays(host, unset.info), "output config: no default output configuration");
}

TEST(OutputPlays, the_probe_plays_the_formats_own_silence) {
    // u16 is included because its silence is not all-zero bytes.
    for (const SampleFormat f : {SampleFormat::u16, SampleFormat::i16, SampleFormat::f32}) {
        SCOPED_TRACE(platform::audio::format_name(f));
        platform::audio::FakeHost host;
        platform::audio::FakeHost::Device d;
        d.info = {"o", "Out", true, false};
        d.output_config = platform::audio::StreamConfig{48000, 2, f, 0};
        host.add_device(d);
        std::atomic<bool> stop{false};
        std::vector<std::uint8_t> last;
        std::thread device([&] {
            // One buffer, then hands off: the probe closes its stream once it has been called back.
            while (!stop && last.empty()) {
                for (auto* s : host.streams()) {
                    auto b = s->render(64);
                    if (!b.empty()) { last = b; }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_EQ(output_plays(host, d.info), std::nullopt);
        stop = true;
        device.join();
        // 64 frames x 2 channels x the format's bytes per sample.
        ASSERT_EQ(last.size(), 64u * 2 * platform::audio::bytes_per_sample(f));
        for (std::size_t i = 0; i < last.size(); i += platform::audio::bytes_per_sample(f)) {
            if (f == SampleFormat::u16) {
                // The sample is read low byte first, so 0x00 followed by 0x80 gives 0x8000.
                ASSERT_EQ(last[i] | (last[i + 1] << 8), 0x8000) << i;
            } else {
                // For i16 and f32, the first byte of each sample must be zero.
                ASSERT_EQ(last[i], 0) << i;
            }
        }
    }
}
