/*
 * Tests the start-up helpers against a FakeHost whose devices, defaults and device-list failures
 * are set per case, plus runs of the built engine against a real PulseAudio server. Chooser wraps
 * choose_output with callbacks that record every error line and every probed device id, and lets a
 * case make the probe fail. Helpers that write lines are checked by writing through a LineSink
 * into a file in a temporary directory and reading it back. bye_exit runs inside EXPECT_EXIT
 * because it ends the process.
 */
#include "live/startup.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/audio/fake_host.h"
#include "testsupport/capture.h"
#include "testsupport/lines.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"
#include "testsupport/temp_dir.h"
#include "platform/thread/thread.h"

using namespace auralith::startup;
using platform::audio::ConfigRange;
using platform::audio::DeviceInfo;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

namespace {

// Builds an output-only device with a 48 kHz stereo f32 default. Without ranges, choose_output
// never picks it by name, since a name match needs output ranges.
FakeHost::Device output(std::string id, std::string name, bool with_ranges = true) {
    FakeHost::Device d;
    d.info = {id, std::move(name), true, false};
    d.output_config = StreamConfig{48000, 2, SampleFormat::f32, 0};
    if (with_ranges) { d.output_ranges = {ConfigRange{2, 8000, 96000, SampleFormat::f32, {}}}; }
    return d;
}

// One Chooser per case, so said and probed start empty each time.
struct Chooser {
    FakeHost host;
    std::vector<std::string> said;
    std::vector<std::string> probed;
    std::optional<std::string> probe_failure;

    // Both lambdas capture this, so the Chooser must outlive the call. The probe records the
    // device id before answering with probe_failure, where empty means success.
    std::optional<DeviceInfo> choose(std::string_view name) {
        return choose_output(
            host, name, [this](std::string_view w) { said.emplace_back(w); },
            [this](platform::audio::Host&, const DeviceInfo& d) {
                probed.push_back(d.id);
                return probe_failure;
            });
    }
};

// Captures what a LineSink writes, through a temporary file.
}  // namespace

// Each case pairs a value with the block it must give. The bounds 32 and 4096 are kept, 31 and
// 4097 fall back, and a leading '+' is allowed but '-' and spaces are not. 4294967296 overflows 32
// bits and falls back, and leading zeros still parse.
TEST(Startup, block_size_from_the_environment) {
    struct Case { const char* value; std::uint32_t block; };
    const Case cases[] = {{nullptr, 256}, {"31", 256},   {"4097", 256},      {"word", 256}, {"+512", 512},
                          {" 512", 256},  {"512 ", 256}, {"32", 32},         {"4096", 4096}, {"", 256},
                          {"+", 256},     {"-64", 256},  {"4294967296", 256}, {"0000128", 128}};
    for (const Case& c : cases) {
        // Labels failures with the value, or "(unset)" for the null case.
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        EXPECT_EQ(block_from_env(c.value), c.block);
    }
}

// Only the first --device counts, and a trailing --device with nothing after it gives an empty
// name.
TEST(Startup, requested_device_is_the_argument_after_the_first_device_word) {
    const char* a[] = {"auralith", "--lowlat", "--device", "Desk", "--device", "Other"};
    EXPECT_EQ(requested_device(6, a), "Desk");
    const char* b[] = {"auralith", "--device"};
    EXPECT_EQ(requested_device(2, b), "");
    const char* c[] = {"auralith"};
    EXPECT_EQ(requested_device(1, c), "");
}

// The device order makes the rules visible. "studio" loosely matches "Studio Out 2" because it
// comes first in list order, while "Studio Out" picks b exactly even though a precedes it. t1 has
// no output ranges, so the exact name "Twin" lands on t2.
TEST(Startup, choosing_the_output_device) {
    struct Case {
        const char* name;
        const char* requested;
        const char* want;  // chosen device id, "" for none
        std::vector<std::string> said;
        bool probe_fails = false;
    };
    const Case cases[] = {
        {"exact", "Studio Out", "b", {}},
        {"exact needs output ranges: the second of two equal names", "Twin", "t2", {}},
        {"loose: part of the name in another case", "studio", "a", {}},
        {"loose: the wanted name contains the device's", "My Studio Out 2 XL", "a", {}},
        {"not found", "Nothing", "def", {"output device 'Nothing' not found; using the default"}},
        {"probe fails", "Studio Out", "def",
         {"output device 'Studio Out' did not start (no sound from it in 2 s); using the default"}, true},
        {"empty name: the default, no line", "", "def", {}},
        {"odd bytes do not matter", "\xff\xfe\x01 studio \xc3", "def",
         {"output device '\xff\xfe\x01 studio \xc3' not found; using the default"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh chooser and host for each case, all with "def" as the default.
        Chooser ch;
        ch.host.add_device(output("a", "Studio Out 2"));
        ch.host.add_device(output("b", "Studio Out"));
        ch.host.add_device(output("t1", "Twin", false));
        ch.host.add_device(output("t2", "Twin"));
        ch.host.add_device(output("def", "Built-in"));
        ch.host.set_default_output("def");
        // With the probe failing, the exactly matched b is probed and rejected, and def comes back
        // with one line.
        if (c.probe_fails) { ch.probe_failure = "no sound from it in 2 s"; }
        const auto got = ch.choose(c.requested);
        // ASSERT rather than EXPECT, since every case has a default to fall back on and got is
        // dereferenced next.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->id, c.want);
        EXPECT_EQ(ch.said, c.said);
    }
    // With the device list failing, even a name that would match exactly gets the default, with no
    // line and no probe.
    Chooser unreadable;
    unreadable.host.add_device(output("def", "Built-in"));
    unreadable.host.set_default_output("def");
    unreadable.host.fail_device_list(true);
    EXPECT_EQ(unreadable.choose("Built-in")->id, "def");
    EXPECT_TRUE(unreadable.said.empty()) << "an unreadable list falls back without a line";
    EXPECT_TRUE(unreadable.probed.empty());

    // A host with no devices and no default gives no device, for the empty name and for a
    // 100000-byte name alike.
    Chooser none;
    EXPECT_FALSE(none.choose("").has_value());
    const std::string huge(100000, 'x');
    EXPECT_FALSE(none.choose(huge).has_value());
}

// Each range tests one filter: the 16-channel range misses 48000 Hz and the 12-channel one is i16.
// So f32 at 48000 raises 2 to 8, i16 raises it to 12, and at 192000 no range holds the rate and 2
// stays.
TEST(Startup, channel_raising) {
    const std::vector<ConfigRange> ranges = {
        {8, 8000, 48000, SampleFormat::f32, {}},
        {16, 8000, 44100, SampleFormat::f32, {}},  // rate range misses 48000
        {12, 8000, 96000, SampleFormat::i16, {}},  // other format
        {6, 8000, 96000, SampleFormat::f32, {}},
    };
    EXPECT_EQ(raised_channels(2, 48000, SampleFormat::f32, ranges), 8);
    EXPECT_EQ(raised_channels(10, 48000, SampleFormat::f32, ranges), 10) << "never lowered";
    EXPECT_EQ(raised_channels(2, 48000, SampleFormat::i16, ranges), 12);
    EXPECT_EQ(raised_channels(2, 192000, SampleFormat::f32, ranges), 2);
}

// A mic with two ranges, a broken device whose header must carry an error, and an output that must
// be left out.
TEST(Startup, input_listing) {
    FakeHost host;
    FakeHost::Device mic;
    mic.info = {"m", "USB Mic", false, true};
    mic.input_config = StreamConfig{48000, 1, SampleFormat::i16, 0};
    mic.input_ranges = {ConfigRange{1, 8000, 48000, SampleFormat::i16, {true, 64, 4096}},
                        ConfigRange{2, 44100, 44100, SampleFormat::f32, {}}};
    host.add_device(mic);
    FakeHost::Device broken = mic;
    broken.info = {"b", "Broken", false, true};
    // Removing the default configuration makes the default-config query fail for this device only.
    broken.input_config.reset();
    broken.input_ranges = {ConfigRange{2, 48000, 48000, SampleFormat::f32, {}}};
    host.add_device(broken);
    host.add_device(output("o", "Speakers"));  // no input ranges: not listed
    host.set_default_input("m");
    // The mic is marked "* " as the default. Known buffer ranges print as Range { min, max } and
    // unknown ones as Unknown.
    EXPECT_TRUE(testsupport::lines_equal(list_inputs(host).value.value_or("(no list)"), {
        "* USB Mic: default 48000 Hz, 1 ch, I16",
        "      8000-48000 Hz, 1 ch, I16, buffer Range { min: 64, max: 4096 }",
        "      44100-44100 Hz, 2 ch, F32, buffer Unknown",
        "  Broken: default error: no default input configuration",
        "      48000-48000 Hz, 2 ch, F32, buffer Unknown",
    }));
    // An empty default name marks nothing, so the first line starts with two spaces.
    host.set_default_input("");
    EXPECT_EQ(list_inputs(host).value.value_or("").rfind("  USB Mic", 0), 0u) << "no default input: nothing is marked";
    // A list that cannot be read is not a machine without inputs.
    host.fail_device_list(true);
    // The failure carries the fake's reason, not an empty listing.
    const auto failed = list_inputs(host);
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error, "device list unavailable");
}

// Channels 0 makes an input-only device that the lister leaves out. The expected line shows 480
// extra frames at 48000 Hz as latency 10.0 ms, and 0.0 when the rate is unknown or there are no
// extra frames.
TEST(Startup, outputs_line_lists_output_devices_with_their_facts) {
    FakeHost host;
    const auto add = [&](std::string id, std::string name, std::uint16_t channels, std::uint32_t extra, double rate,
                         std::string transport = "") {
        FakeHost::Device d;
        d.info = {id, std::move(name), channels != 0, channels == 0};
        d.facts.out_channels = channels;
        d.facts.nominal_rate_hz = rate;
        d.facts.extra_frames = extra;
        d.facts.transport = std::move(transport);
        host.add_device(d);
    };
    add("m", "Mic", 0, 0, 48000);  // input only: not listed
    add("a", "Desk", 2, 480, 48000);
    add("u", "Unknown rate", 8, 480, 0);
    add("w", "Wide", 2, 0, 96000, "usb");

    struct Case {
        const char* name;
        bool list_fails;
        const char* said;
    };
    const Case cases[] = {
        {"listed", false,
         "{\"t\":\"outputs\",\"list\":[{\"name\":\"Desk\",\"channels\":2,\"rate\":48000,\"transport\":\"\","
         "\"latency_ms\":10.0},{\"name\":\"Unknown rate\",\"channels\":8,\"rate\":0,\"transport\":\"\","
         "\"latency_ms\":0.0},{\"name\":\"Wide\",\"channels\":2,\"rate\":96000,\"transport\":\"usb\","
         "\"latency_ms\":0.0}]}\n"},
        // Never an empty list for a list that could not be read.
        {"unreadable", true, "{\"t\":\"error\",\"what\":\"output devices: device list unavailable\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.fail_device_list(c.list_fails);
        // The lister borrows the same FakeHost each time, so the list_fails switch set just above
        // takes effect.
        auralith::device::OutputLister lister([&] { return host.borrow(); });
        testsupport::TempDir dir;
        const std::string path = dir.file("out.txt");
        FILE* f = std::fopen(path.c_str(), "w");
        {
            auralith::pipe::LineSink sink(fileno(f));
            say_outputs(lister, sink);
        }
        std::fclose(f);
        EXPECT_EQ(testsupport::TempDir::read(path), c.said);
    }
}

// The first call uses the standard output sink and checks only the exit code. The second writes to
// a file inside the death-test child, and the parent reads that file to see that the bye line came
// out before _exit.
TEST(Startup, bye_exit_says_bye_and_ends_with_the_code) {
    EXPECT_EXIT(bye_exit("device: none", 2), ::testing::ExitedWithCode(2), "");
    testsupport::TempDir dir;
    const std::string path = dir.file("bye");
    EXPECT_EXIT(
        {
            FILE* f = std::fopen(path.c_str(), "w");
            auralith::pipe::LineSink sink(fileno(f));
            bye_exit(sink, "device: play", 2);
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(testsupport::TempDir::read(path), "{\"t\":\"bye\",\"why\":\"device: play\"}\n");
}

// Starts a private PulseAudio server with one sink and a sine source and runs the built binary
// with --mics against it. It expects the default input marked first at 48000 Hz, mono, F32, and no
// sink name anywhere in the output.
TEST(Startup, mics_mode_lists_the_inputs_of_a_real_server) {
    if (!testsupport::PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    testsupport::PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, ""}};
    o.sine_source = true;
    testsupport::PulseServer server(o);
    const auto r = testsupport::run_process({testsupport::built("bin/auralith"), "--mics"}, {},
                                            std::chrono::seconds(20), server.env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = testsupport::split_lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines[0].rfind("* ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(": default 48000 Hz, 1 ch, F32"), std::string::npos) << lines[0];
    EXPECT_EQ(r.out.find("Desk"), std::string::npos) << "outputs and monitors are not inputs";

    // No server to ask: a reason and a failed exit, not an empty listing that reads as no inputs.
    testsupport::TempDir gone;
    // Pointing PULSE_SERVER at a socket path in an empty directory, with HOME there too, leaves no
    // server to reach. The engine must exit with 2, write nothing to standard output, and put a
    // reason on standard error.
    const auto failed = testsupport::run_process({testsupport::built("bin/auralith"), "--mics"}, {},
                                                 std::chrono::seconds(20),
                                                 {{"PULSE_SERVER", "unix:" + gone.file("native")}, {"HOME", gone.path().string()}});
    EXPECT_EQ(failed.exit_code, 2);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.rfind("input devices: ", 0), 0u) << failed.err;
    EXPECT_GT(failed.err.size(), std::string("input devices: \n").size()) << "with the reason";
}
