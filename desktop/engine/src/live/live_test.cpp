/*
 * Tests live start-up against a FakeHost, and the device side's handling of cue outputs and
 * microphones. The LiveStart tests fill a Start fixture's options, call live::start_live or
 * live::run_live, and then compare the captured JSON lines, the streams the fake host built and
 * the returned state. The LiveDevices tests drive a LiveDevices built by DeviceSide the way the
 * control loop does: they send a cue_out or mic request, poll until results arrive, then inspect
 * the lines, the commands sent through the ring and the shared slots.
 */
#include "live/live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/audio/fake_host.h"
#include "testsupport/capture.h"
#include "testsupport/lines.h"
#include "testsupport/temp_dir.h"

using namespace auralith;
using platform::audio::ConfigRange;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

namespace {

// Builds an output device whose default config is 48000 Hz stereo, with one range of 2 channels
// from 8000 to 96000 Hz in the given format.
FakeHost::Device output(std::string id, std::string name, SampleFormat format = SampleFormat::f32) {
    FakeHost::Device d;
    d.info = {id, std::move(name), true, false};
    d.output_config = StreamConfig{48000, 2, format, 0};
    d.output_ranges = {ConfigRange{2, 8000, 96000, format, {}}};
    return d;
}

// The hello line start-up is expected to write under the Start fixture's options; only the device
// name, channels and block vary between tests.
std::string hello(std::string_view device, int channels, int buffer_frames) {
    return std::string(R"({"t":"hello","device":")") + std::string(device) + R"(","rate":48000,"channels":)" +
           std::to_string(channels) + R"(,"buffer_frames":)" + std::to_string(buffer_frames) +
           R"(,"voice":true,"micin":true,"bulk_port":0,"mode":"shared","period_frames":0,"latency_ms":0.0,)"
           R"("jogmode":true,"cue_pre":true,"cue_dev":true})";
}

// Start-up wired to the fake host and a captured sink, with the bulk lane off; the probe records
// each probed id and returns no error text, so a probed device is accepted.
struct Start {
    FakeHost host;
    testsupport::Capture<pipe::LineSink> lines;
    live::StartOptions options;
    std::vector<std::string> probed;

    Start() {
        options.host = &host;
        options.sink = &lines.sink();
        options.bulk_lane = false;
        options.probe = [this](platform::audio::Host&, const platform::audio::DeviceInfo& d) {
            probed.push_back(d.id);
            return std::optional<std::string>();
        };
    }
};

}  // namespace

// "desk" selects "USB Desk" by part of its name with case ignored, and "+512" sets the block to
// 512 frames; the 6-channel range on the default device is unused because that device is not
// chosen.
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
    // 512 frames at 48000 Hz last 512 / 48000 s, about 10.67 ms, which truncates to 10'666'666 ns.
    EXPECT_EQ(r.started->shared.snapshot->period_ns.load(), 10'666'666u);

    // With no request and no block setting, the default device is used at its highest offered
    // channel count (6) with a block of 256 frames.
    Start raised;
    raised.host.add_device(dev);
    raised.host.set_default_output("def");
    const auto r2 = live::start_live(raised.options);
    ASSERT_TRUE(r2.started);
    EXPECT_TRUE(testsupport::lines_equal(raised.lines.text(), {hello("Built-in", 6, 256)}));
    EXPECT_EQ(raised.host.streams()[0]->config().channels, 6);
}

// The first build asks for 256 frames and is refused, so start-up writes an error line and builds
// again with 0, the device's own block; hello then reports 0.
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

// Each case injects one device fault; start-up must return no started state, a fatal text naming
// the failed stage, and exactly the listed error lines.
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
        Start s;
        auto dev = output("def", "Built-in");
        c.setup(dev);
        s.host.add_device(dev);
        // Without a default output there is nothing to open, so the "no default output" case stops
        // at "device: none".
        if (c.has_default) { s.host.set_default_output("def"); }
        const auto r = live::start_live(s.options);
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.fatal, c.fatal);
        EXPECT_TRUE(testsupport::lines_equal(s.lines.text(), c.lines));
    }
}

// The named device never renders, so the real probe gives up on it and start-up falls back to the
// default device.
TEST(LiveStart, a_named_device_that_never_plays_falls_back_to_the_default) {
    Start s;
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

// EXPECT_EXIT runs the block in a child process, so the lines go to a file the parent can read
// afterwards; run_live is expected to write the error, then a bye carrying the fatal text, and
// exit with status 2.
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

namespace {

// The device side as the control loop holds it: a command ring whose consumer the test drains, a
// captured sink, and the slots LiveDevices shares with the engine and the voice processor.
struct DeviceSide {
    testsupport::Capture<pipe::LineSink> lines;
    command::CmdRing ring = command::make_cmd_ring();
    // Members initialise in declaration order, so ring already exists when its producer is moved
    // in here; its consumer stays in ring for sent().
    control::Commands commands{std::move(ring.producer), lines.sink()};
    std::shared_ptr<std::atomic<bool>> mic_on = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<voice::TapSlot> render_tap = std::make_shared<voice::TapSlot>();
    std::shared_ptr<control::VoiceOutSlot> voice_out = std::make_shared<control::VoiceOutSlot>();
    std::shared_ptr<voice::VoiceStats> stats = std::make_shared<voice::VoiceStats>();
    std::shared_ptr<control::PageSlot> page = std::make_shared<control::PageSlot>();
    // What each microphone's and each cue road's own host offers: inputs only, so every named
    // cue output is not found.
    std::vector<FakeHost::Device> inputs;
    // Runs before each connection opens: a test holds it to play a server that does not answer.
    std::function<void()> before_open;
    std::unique_ptr<live::LiveDevices> devices;

    explicit DeviceSide(std::chrono::milliseconds mic_limit = live::mic_open_limit) {
        live::LiveDevices::Ports p;
        p.mic_limit = mic_limit;
        // Each connection gets a new FakeHost with the test's inputs, each made the default input
        // in turn, so the last one listed is the default; before_open runs first so a test can
        // make the open block.
        p.open_host = [this] {
            if (before_open) { before_open(); }
            auto host = std::make_unique<FakeHost>();
            for (const auto& d : inputs) {
                host->add_device(d);
                host->set_default_input(d.info.id);
            }
            return host;
        };
        p.sink = &lines.sink();
        p.engine_rate = 48000.0;
        p.main_device = "Main";
        p.mic_on = mic_on;
        p.stats = stats;
        p.render_tap = render_tap;
        p.voice_out = voice_out;
        p.page = page;
        devices = std::make_unique<live::LiveDevices>(std::move(p));
    }

    // Calls feed on the commands first, then pops everything in the ring in order, so each call
    // returns only what was sent since the last call.
    std::vector<command::Cmd> sent() {
        commands.feed();
        std::vector<command::Cmd> out;
        command::Cmd c;
        while (ring.consumer.try_pop(c)) { out.push_back(std::move(c)); }
        return out;
    }

    // Polls as the control loop does until the microphone that opens has answered.
    void poll_mic() {
        // The 10 s cap makes a stuck opening fail the test instead of hanging it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (devices->mic_opening() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            devices->poll(commands);
        }
    }

    // Polls until `count` supervisor results have been handled.
    void poll_results(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Count what waits without taking it, then let the device side take it all.
            auto taken = devices->cue_results()->take();
            const std::size_t waiting = taken.size();
            for (auto& r : taken) { devices->cue_results()->add(std::move(r)); }
            // A single poll handles every waiting result at once; if the count is never reached
            // within 10 s, the function returns without polling.
            if (waiting >= count) {
                devices->poll(commands);
                return;
            }
        }
    }
};

}  // namespace

// Ids run in request order: A is 1, X is 2 and B is 3.
TEST(LiveDevices, cue_outputs_answer_only_the_latest_request) {
    DeviceSide d;
    // One output opens at a time: B waits for A's result, C replaces B, and only the last is
    // opened after A and answered.
    d.devices->cue_out({"Phones A", 1}, d.commands);
    d.devices->cue_out({"Phones X", 1}, d.commands);
    d.devices->cue_out({"Phones B", 1}, d.commands);
    d.poll_results(1);  // A's result, stale: nothing is said and B starts
    EXPECT_EQ(d.lines.text(), "");
    d.poll_results(1);
    EXPECT_EQ(d.devices->cue_id(), 3u);
    EXPECT_TRUE(testsupport::lines_equal(
        d.lines.text(), {R"({"t":"cuefail","device":"Phones B","why":"output device 'Phones B' not found"})"}));
    EXPECT_TRUE(d.sent().empty()) << "a failed output swaps nothing";

    // A started output for the current request is swapped in and announced; a stale one is not.
    auto started = [](std::uint64_t id, std::string device) {
        auto link = std::make_shared<cue::Link>();
        auto ring = rt::make_sample_ring(16);
        cue::Started s{std::make_unique<cue::CueOut>(link, std::thread()),
                       cue::box_writer(std::make_unique<cue::Writer>(48000.0, 0, std::move(ring.producer), link)),
                       cue::Up{device, "direct", 1, 12.5, 44100, 2}};
        return cue::CueResult{id, std::move(device), std::move(s)};
    };
    // C's own "not found" result is handled first; then the stale started result for 3 and the
    // current one for 4 go in together, and a single poll must send exactly one CueSwap.
    d.devices->cue_out({"Phones C", 2}, d.commands);  // id 4
    d.poll_results(1);                                 // no such device
    d.devices->cue_results()->add(started(3, "Phones B"));
    d.devices->cue_results()->add(started(4, "Phones C"));
    d.devices->poll(d.commands);
    auto sent = d.sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].tag(), 9u);
    EXPECT_TRUE(std::get<command::Cmd::CueSwap>(sent[0].command).writer) << "the current output's writer";
    EXPECT_EQ(testsupport::split_lines(d.lines.text()).back(),
              R"({"t":"cueup","device":"Phones C","rate":44100,"channels":2,"pair":1,"latency_ms":12.5,"road":"direct"})");

    // An empty device removes the output: a swap without a writer and no line.
    const auto before = d.lines.text();
    // Removal takes effect inside cue_out itself, with no poll needed.
    d.devices->cue_out({"", 0}, d.commands);
    sent = d.sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].tag(), 9u);
    EXPECT_FALSE(std::get<command::Cmd::CueSwap>(sent[0].command).writer);
    EXPECT_EQ(d.lines.text(), before);
}

// The first output (id 1) is swapped in normally; the second (id 2) arrives while the command
// backlog is full.
TEST(LiveDevices, a_refused_cue_swap_keeps_the_playing_output_and_drops_the_new_one) {
    DeviceSide d;
    const auto started = [](std::uint64_t id, std::shared_ptr<std::atomic<bool>>& stop) {
        auto link = std::make_shared<cue::Link>();
        auto ring = rt::make_sample_ring(16);
        auto out = std::make_unique<cue::CueOut>(link, std::thread());
        stop = out->stop_flag();
        cue::Started s{std::move(out), cue::box_writer(std::make_unique<cue::Writer>(48000.0, 0, std::move(ring.producer), link)),
                       cue::Up{"Phones", "pulse", 0, 1.5, 44100, 2}};
        return cue::CueResult{id, "Phones", std::move(s)};
    };
    std::shared_ptr<std::atomic<bool>> first_stop, second_stop;
    d.devices->cue_out({"Phones", 0}, d.commands);  // id 1
    d.poll_results(1);
    d.devices->cue_results()->add(started(1, first_stop));
    d.devices->poll(d.commands);
    ASSERT_EQ(d.sent().size(), 1u);
    EXPECT_FALSE(first_stop->load());

    // The engine stops taking commands until the backlog is full.
    while (d.commands.offer(command::Cmd{command::cmds::CueSwap{}})) {}
    d.devices->cue_out({"Phones", 0}, d.commands);  // id 2
    d.poll_results(1);
    const auto before = testsupport::split_lines(d.lines.text()).size();
    d.devices->cue_results()->add(started(2, second_stop));
    d.devices->poll(d.commands);
    const auto lines = testsupport::split_lines(d.lines.text());
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), R"({"t":"error","what":"command backlog full"})") << "and no cueup";
    // The new output's stop flag is set on another thread, so this loop waits up to 5 s for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!second_stop->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(second_stop->load()) << "the new output went to a dropper";
    EXPECT_FALSE(first_stop->load()) << "the playing output stays";
}

// The fixture lists no inputs, so the opening fails with "no input device".
TEST(LiveDevices, a_microphone_that_cannot_start_leaves_nothing_held) {
    DeviceSide d;
    d.devices->mic({true, "Desk Mic", 44100, "low", false}, d.commands);
    d.poll_mic();
    EXPECT_TRUE(testsupport::lines_equal(d.lines.text(), {R"({"t":"error","what":"mic: no input device"})"}));
    EXPECT_FALSE(d.devices->mic_held());
    EXPECT_FALSE(d.mic_on->load());
    EXPECT_FALSE(d.voice_out->ring.has_value()) << "the voice output slot is emptied again";
    // The microphone's rate step is still sent despite the failure: 44100 / 48000 = 0.91875.
    const auto sent = d.sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].tag(), 8u);
    EXPECT_DOUBLE_EQ(std::get<command::Cmd::MicStep>(sent[0].command).step, 44100.0 / 48000.0);

    DeviceSide off;
    off.devices->mic({false, "", 0, "", false}, off.commands);
    EXPECT_EQ(off.lines.text(), "") << "mic off with none held says nothing";
}

// One case opens a named input; the other uses the page's capture (the last field true, rate 0),
// which reports 8000 Hz mono and also fills the page feed slot.
TEST(LiveDevices, a_microphone_or_the_pages_capture_runs_until_mic_off) {
    struct Case {
        const char* name;
        pipe::In::Mic line;
        std::string micup;
        bool fed;
    };
    const Case cases[] = {
        {"named input", {true, "desk", 0, "off", false},
         R"({"t":"micup","device":"Desk Mic","rate":44100,"channels":2})", false},
        {"the page's capture at rate 0", {true, "", 0, "", true},
         R"({"t":"micup","device":"the page's capture","rate":8000,"channels":1})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake input runs at 44100 Hz stereo with i32 samples; the named case reports those
        // values, found by matching "desk".
        DeviceSide d;
        FakeHost::Device mic;
        mic.info = {"m", "Desk Mic", false, true};
        mic.input_config = StreamConfig{44100, 2, SampleFormat::i32, 0};
        mic.input_ranges = {ConfigRange{2, 44100, 44100, SampleFormat::i32, {}}};
        d.inputs = {mic};
        d.devices->mic(c.line, d.commands);
        d.poll_mic();
        EXPECT_TRUE(testsupport::lines_equal(d.lines.text(), {c.micup}));
        EXPECT_TRUE(d.devices->mic_held());
        EXPECT_TRUE(d.mic_on->load());
        EXPECT_TRUE(d.voice_out->ring.has_value());
        EXPECT_EQ(d.page->feed.has_value(), c.fed);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The voice processor starts on its own thread, so this waits for the running count to
        // reach 1.
        while (d.stats->running.load() == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(d.stats->running.load(), 1u) << "its voice processor runs";

        // Mic off clears the held microphone and every slot right away; the processor stops later,
        // so the next loop waits using the same deadline.
        d.devices->mic({false, "", 0, "", false}, d.commands);
        EXPECT_FALSE(d.devices->mic_held());
        EXPECT_FALSE(d.mic_on->load());
        EXPECT_FALSE(d.voice_out->ring.has_value());
        EXPECT_FALSE(d.page->feed.has_value());
        while (d.stats->running.load() != 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(d.stats->running.load(), 0u) << "and ends on the stop flag";
    }
}

// A sound server that does not answer holds no "mic" line: the line returns at once, and the
// opening is said as timed out at its limit with nothing held; a later "mic" line, or "mic" off,
// goes at once too, and a microphone that opens after its line was given up is never said.
TEST(LiveDevices, a_microphone_that_does_not_open_in_time_holds_up_nothing) {
    // A 300 ms limit keeps the time-out short, and before_open blocks each opener until the
    // promise is set, which stands in for a server that never answers.
    DeviceSide d(std::chrono::milliseconds(300));
    FakeHost::Device mic;
    mic.info = {"m", "Desk Mic", false, true};
    mic.input_config = StreamConfig{48000, 1, SampleFormat::f32, 0};
    mic.input_ranges = {ConfigRange{1, 48000, 48000, SampleFormat::f32, {}}};
    d.inputs = {mic};
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    d.before_open = [answered] { answered.wait(); };

    const auto asked = std::chrono::steady_clock::now();
    d.devices->mic({true, "Desk Mic", 0, "", false}, d.commands);
    // The request must return quickly even though the opener blocks.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(100));
    EXPECT_TRUE(d.devices->mic_opening());
    d.poll_mic();
    // 300 is not a whole number of seconds, so the time-out text gives milliseconds.
    EXPECT_TRUE(testsupport::lines_equal(d.lines.text(),
                                         {R"({"t":"error","what":"mic: the device did not open in 300 ms"})"}));
    EXPECT_FALSE(d.devices->mic_held());
    EXPECT_FALSE(d.mic_on->load());
    EXPECT_FALSE(d.voice_out->ring.has_value());

    // Asked again and turned off while the server still says nothing: no line at all.
    d.devices->mic({true, "Desk Mic", 0, "", false}, d.commands);
    d.devices->mic({false, "", 0, "", false}, d.commands);
    EXPECT_FALSE(d.devices->mic_opening());
    EXPECT_FALSE(d.voice_out->ring.has_value());
    // Releasing the blocked opener lets it finish; nobody wants its outcome, so no micup line may
    // follow, and the 200 ms sleep gives it time to finish.
    answer.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    d.devices->poll(d.commands);
    EXPECT_EQ(testsupport::split_lines(d.lines.text()).size(), 1u) << d.lines.text();
    EXPECT_FALSE(d.devices->mic_held());

    // The server answers now: the next line opens the microphone.
    d.devices->mic({true, "Desk Mic", 0, "", false}, d.commands);
    d.poll_mic();
    EXPECT_EQ(testsupport::split_lines(d.lines.text()).back(), R"({"t":"micup","device":"Desk Mic","rate":48000,"channels":1})");
    EXPECT_TRUE(d.devices->mic_held());
    EXPECT_TRUE(d.mic_on->load());
}
