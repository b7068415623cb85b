/*
 * Exercises the FakeHost audio host against a ManualClock. It sets up devices and defaults, then
 * opens a fixed-buffer output stream and checks what its callback receives once started and the
 * clock moves. Scripted failures are covered too: a refused buffer size, a start error, a missing
 * config, a failed device list and a repeated device loss. A last table test checks each sample
 * format's name and byte size.
 */
#include "platform/audio/fake_host.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace platform::audio;

namespace {

// Builds an output device whose default config is 48 kHz stereo u16 with buffer size 0, offering
// one range of 2 channels at 8000 to 96000 Hz.
FakeHost::Device output_device(std::string id, std::string name) {
    FakeHost::Device d;
    d.info = DeviceInfo{id, std::move(name), true, false};
    d.output_config = StreamConfig{48000, 2, SampleFormat::u16, 0};
    d.output_ranges = {ConfigRange{2, 8000, 96000, SampleFormat::u16, {}}};
    return d;
}

}  // namespace

TEST(FakeHost, plays_fixed_buffers_at_the_manual_clock) {
    platform::clock::ManualClock clock(1000);
    FakeHost host(&clock);
    host.add_device(output_device("a", "Desk"));
    host.set_default_output("a");
    ASSERT_TRUE(host.default_output().has_value());
    const auto config = host.default_output_config(*host.default_output());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config.value->format, SampleFormat::u16);

    std::uint64_t seen_ns = 0;
    std::size_t seen_bytes = 0;
    StreamCallbacks cb;
    cb.output = [&](void* data, std::size_t bytes, std::uint16_t channels, const CallbackTime& t) {
        seen_ns = t.callback_ns;
        seen_bytes = bytes;
        EXPECT_EQ(channels, 2);
        std::memset(data, 0, bytes);
    };
    StreamConfig want = *config.value;
    want.buffer_frames = 64;
    auto stream = host.open_output(*host.default_output(), want, cb);
    ASSERT_TRUE(stream.has_value()) << stream.error;
    auto* fake = host.streams().at(0);
    EXPECT_TRUE(fake->render().empty()) << "a stream built paused does not call back";
    ASSERT_TRUE((*stream.value)->start().ok());
    // The clock starts at 1000 ns, so advancing by 500 should yield one callback stamped 1500 ns.
    clock.advance(500);
    // One 64-frame block of stereo u16 is 64 × 2 channels × 2 bytes = 256 bytes, which matches
    // seen_bytes below.
    EXPECT_EQ(fake->render().size(), 64u * 2 * 2);
    EXPECT_EQ(seen_ns, 1500u);
    EXPECT_EQ(seen_bytes, 256u);
    // Destroying the Stream through the result's pointer is expected to remove its fake from the
    // host's list.
    stream.value->reset();
    EXPECT_TRUE(host.streams().empty());
}

TEST(FakeHost, scripted_failures) {
    FakeHost host;
    auto refusing = output_device("r", "Refuser");
    refusing.refuse_fixed_buffer = true;
    refusing.start_error = "cannot start";
    host.add_device(refusing);
    auto no_config = output_device("n", "No config");
    no_config.output_config.reset();
    host.add_device(no_config);

    // Device lookups here go by a freshly built DeviceInfo with the same id, not by one the host
    // returned.
    const DeviceInfo r{"r", "Refuser", true, false};
    EXPECT_EQ(host.open_output(r, StreamConfig{48000, 2, SampleFormat::f32, 256}, {}).error,
              "buffer size 256 is not supported");
    auto own = host.open_output(r, StreamConfig{48000, 2, SampleFormat::f32, 0}, {});
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ((*own.value)->start().error, "cannot start");
    EXPECT_FALSE(host.default_output_config(DeviceInfo{"n", "No config", true, false}).has_value());
    EXPECT_FALSE(host.default_output().has_value()) << "no default set";
    // Two open_output calls come before this point: the refused 256-frame build and the accepted
    // build with buffer 0.
    ASSERT_EQ(host.builds().size(), 2u);
    EXPECT_EQ(host.builds()[1].buffer_frames, 0u);

    int lost = 0;
    StreamCallbacks cb;
    cb.lost = [&] { ++lost; };
    auto s = host.open_output(r, StreamConfig{48000, 2, SampleFormat::f32, 0}, cb);
    ASSERT_TRUE(s.has_value());
    // Losing the same stream twice must reach the lost callback only once.
    host.streams().back()->lose();
    host.streams().back()->lose();
    EXPECT_EQ(lost, 1);
    host.fail_device_list(true);
    EXPECT_FALSE(host.devices().has_value());
}

TEST(SampleFormat, names_and_sizes) {
    struct Case { SampleFormat f; const char* name; std::size_t bytes; };
    const Case cases[] = {{SampleFormat::i8, "I8", 1},   {SampleFormat::u16, "U16", 2}, {SampleFormat::i16, "I16", 2},
                          {SampleFormat::i32, "I32", 4}, {SampleFormat::f32, "F32", 4}, {SampleFormat::f64, "F64", 8},
                          {SampleFormat::u64, "U64", 8}};
    for (const Case& c : cases) {
        EXPECT_STREQ(format_name(c.f), c.name);
        EXPECT_EQ(bytes_per_sample(c.f), c.bytes);
    }
}
