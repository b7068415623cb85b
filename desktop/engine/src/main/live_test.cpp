/*
 * Tests starting live mode against a fake audio host, checking three things: the event lines
 * written to a captured sink, the streams the fake host built, and the result that start_live
 * returns. Captured puts a LineSink on a file in a temporary directory so that a test can read
 * back every line. Start wires a FakeHost, that sink and a recording probe into StartOptions.
 * hello builds the expected hello line, varying only the device name, the channel count and the
 * buffer size. The last test runs run_live in a child process through EXPECT_EXIT, and the parent
 * reads the file after the child exits.
 */
#include "main/live.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "audio/fake_host.h"
#include "testsupport/lines.h"
#include "testsupport/temp_dir.h"

using namespace auralith;
using platform::audio::ConfigRange;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

namespace {

// Members are initialised in declaration order, and each one uses the one before it: dir gives
// path, path gives file, and file gives the descriptor for sink. Reordering them would open a file
// in a directory that does not exist yet. "w+" truncates the file and also allows reading.
struct Captured {
    testsupport::TempDir dir;
    std::string path = dir.file("lines");
    FILE* file = std::fopen(path.c_str(), "w+");
    pipe::LineSink sink{fileno(file)};
    ~Captured() { std::fclose(file); }
    std::string text() { return testsupport::TempDir::read(path); }
};

// A fake output device with a 48 kHz stereo default configuration and a single range offering 2
// channels at 8000 to 96000 Hz, in the given sample format.
FakeHost::Device output(std::string id, std::string name, SampleFormat format = SampleFormat::f32) {
    FakeHost::Device d;
    d.info = {id, std::move(name), true, false};
    d.output_config = StreamConfig{48000, 2, format, 0};
    d.output_ranges = {ConfigRange{2, 8000, 96000, format, {}}};
    return d;
}

// The other fields are fixed at the values these tests expect when the options are left at their
// defaults.
std::string hello(std::string_view device, int channels, int buffer_frames) {
    return std::string(R"({"t":"hello","device":")") + std::string(device) + R"(","rate":48000,"channels":)" +
           std::to_string(channels) + R"(,"buffer_frames":)" + std::to_string(buffer_frames) +
           R"(,"voice":true,"micin":true,"bulk_port":0,"mode":"shared","period_frames":0,"latency_ms":0.0,)"
           R"("jogmode":true,"cue_pre":true,"cue_dev":true})";
}

// The probe is replaced so that no device has to play. It records each probed id and returns an
// empty optional, which start_live takes as a device that started; the test with the real probe
// shows that a failed probe yields an error line instead. bulk_lane is off for every test.
struct Start {
    FakeHost host;
    Captured lines;
    live::StartOptions options;
    std::vector<std::string> probed;

    Start() {
        options.host = &host;
        options.sink = &lines.sink;
        options.bulk_lane = false;
        options.probe = [this](platform::audio::Host&, const platform::audio::DeviceInfo& d) {
            probed.push_back(d.id);
            return std::optional<std::string>();
        };
    }
};

}  // namespace

// "desk" picks "USB Desk" although the default is "def", and only that named device is probed.
// "+512" gives a 512-frame buffer. The period follows from 512 / 48000 s = 10.666… ms, which is
// 10'666'666 ns once truncated.
TEST(LiveStart, says_hello_with_the_chosen_device_raised_channels_and_the_block) {
    Start s;
    auto dev = output("def", "Built-in");
    dev.output_ranges.push_back(ConfigRange{6, 44100, 48000, SampleFormat::f32, {}});
    s.host.add_device(dev);
    s.host.add_device(output("usb", "USB Desk"));
    s.host.set_default_output("def");
    s.options.requested_device = "desk";
    s.options.block_env = "+512";
    const auto r = live::start_live(s.options);
    ASSERT_TRUE(r.started) << r.fatal;
    EXPECT_TRUE(testsupport::lines_equal(s.lines.text(), {hello("USB Desk", 2, 512)}));
    EXPECT_EQ(s.probed, std::vector<std::string>{"usb"});
    ASSERT_EQ(s.host.streams().size(), 1u);
    EXPECT_TRUE(s.host.streams()[0]->running());
    EXPECT_EQ(s.host.streams()[0]->config().buffer_frames, 512u);
    EXPECT_EQ(r.started->shared.snapshot->period_ns.load(), 10'666'666u);

    // With no device or block requested, the default device is used at the default 256 frames. Its
    // extra 6-channel range raises the channel count from 2 to 6.
    Start raised;
    raised.host.add_device(dev);
    raised.host.set_default_output("def");
    const auto r2 = live::start_live(raised.options);
    ASSERT_TRUE(r2.started);
    EXPECT_TRUE(testsupport::lines_equal(raised.lines.text(), {hello("Built-in", 6, 256)}));
    EXPECT_EQ(raised.host.streams()[0]->config().channels, 6);
}

// The refused 256-frame build is followed by a second build at 0 frames, meaning the device's own
// block. The hello line then reports 0, while the period is still derived from 512 frames.
TEST(LiveStart, retries_a_refused_block_at_the_devices_own) {
    Start s;
    auto dev = output("def", "Built-in");
    dev.refuse_fixed_buffer = true;
    s.host.add_device(dev);
    s.host.set_default_output("def");
    const auto r = live::start_live(s.options);
    ASSERT_TRUE(r.started) << r.fatal;
    EXPECT_TRUE(testsupport::lines_equal(
        s.lines.text(),
        {R"({"t":"error","what":"build stream at 256 frames: buffer size 256 is not supported; trying the device's own block"})",
         hello("Built-in", 2, 0)}));
    const auto builds = s.host.builds();
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_EQ(builds[0].buffer_frames, 256u);
    EXPECT_EQ(builds[1].buffer_frames, 0u);
    EXPECT_EQ(r.started->shared.snapshot->period_ns.load(), 10'666'666u) << "512 frames assumed at the own block";
    // The retry's rings are the ones in use: a rendered buffer reaches the tap ring.
    ASSERT_FALSE(s.host.streams()[0]->render(300).empty());
    EXPECT_EQ(r.started->tap.available(), 4u * 300);
}

// Each case must leave started empty, set the given fatal text and write exactly the listed lines.
// The f64 case shows that the format check runs on both build attempts, giving four lines.
TEST(LiveStart, device_failures_end_start_up_with_an_error_line) {
    struct Case {
        const char* name;
        void (*setup)(FakeHost::Device&);
        bool has_default;
        std::vector<std::string> lines;
        const char* fatal;
    };
    const Case cases[] = {
        {"no default output", [](FakeHost::Device&) {}, false, {R"({"t":"error","what":"no output device"})"},
         "device: none"},
        {"unreadable configuration", [](FakeHost::Device& d) { d.output_config.reset(); }, true,
         {R"({"t":"error","what":"output config: no default output configuration"})"},
         "device: output config"},
        {"refused twice", [](FakeHost::Device& d) { d.build_error = "device busy"; }, true,
         {R"({"t":"error","what":"build stream at 256 frames: device busy; trying the device's own block"})",
          R"({"t":"error","what":"build stream: device busy"})"},
         "device: build stream"},
        {"unsupported format", [](FakeHost::Device& d) { d.output_config->format = SampleFormat::f64; }, true,
         {R"({"t":"error","what":"unsupported sample format F64"})",
          R"({"t":"error","what":"build stream at 256 frames: unsupported sample format F64; trying the device's own block"})",
          R"({"t":"error","what":"unsupported sample format F64"})",
          R"({"t":"error","what":"build stream: unsupported sample format F64"})"},
         "device: build stream"},
        {"does not play", [](FakeHost::Device& d) { d.start_error = "no server"; }, true,
         {R"({"t":"error","what":"play: no server"})"}, "device: play"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Start per case, so hosts, probes and line files are not shared between cases.
        Start s;
        auto dev = output("def", "Built-in");
        c.setup(dev);
        s.host.add_device(dev);
        if (c.has_default) { s.host.set_default_output("def"); }
        const auto r = live::start_live(s.options);
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.fatal, c.fatal);
        EXPECT_TRUE(testsupport::lines_equal(s.lines.text(), c.lines));
    }
}

TEST(LiveStart, a_named_device_that_never_plays_falls_back_to_the_default) {
    Start s;
    // Because the fake device never plays here, this test waits out the probe's 2-second limit
    // before falling back.
    s.options.probe = {};  // the real probe: a fake device plays only when a test renders it
    s.host.add_device(output("def", "Built-in"));
    s.host.add_device(output("mute", "Silent Box"));
    s.host.set_default_output("def");
    s.options.requested_device = "Silent Box";
    const auto r = live::start_live(s.options);
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(testsupport::lines_equal(
        s.lines.text(),
        {R"({"t":"error","what":"output device 'Silent Box' did not start (no sound from it in 2 s); using the default"})",
         hello("Built-in", 2, 256)}));
    ASSERT_EQ(s.host.streams().size(), 1u) << "the probe's stream is closed before the real one is built";
    EXPECT_EQ(s.host.streams()[0]->device().id, "def");
}

// EXPECT_EXIT runs the block in a child process. The file is read in the parent afterwards, so it
// shows the error line and the bye line written before the exit with status 2.
TEST(LiveStart, a_start_up_failure_exits_with_status_2_after_error_and_bye) {
    testsupport::TempDir dir;
    const std::string path = dir.file("lines");
    EXPECT_EXIT(
        {
            FILE* f = std::fopen(path.c_str(), "w");
            pipe::LineSink sink(fileno(f));
            FakeHost host;
            host.add_device(output("o", "Out"));  // but no default output
            live::StartOptions options;
            options.host = &host;
            options.sink = &sink;
            live::run_live(options);
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_TRUE(testsupport::lines_equal(testsupport::TempDir::read(path),
                                         {R"({"t":"error","what":"no output device"})",
                                          R"({"t":"bye","why":"device: none"})"}));
}
