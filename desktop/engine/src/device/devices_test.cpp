#include "device/devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "platform/audio/fake_host.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"

using namespace auralith::device;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;

namespace {

FakeHost::Device out(std::string id, std::string name, std::uint16_t channels, std::uint32_t extra, double rate = 48000) {
    FakeHost::Device d;
    d.info = {id, std::move(name), channels != 0, channels == 0};
    d.facts.out_channels = channels;
    d.facts.nominal_rate_hz = rate;
    d.facts.extra_frames = extra;
    return d;
}

}  // namespace

TEST(DeviceExtra, exact_match_anywhere_beats_an_earlier_loose_match) {
    FakeHost host;
    host.add_device(out("m", "Studio Out Mic", 0, 999));   // input only: never matched
    host.add_device(out("a", "Studio Out 2", 2, 480));     // contains "Studio Out"
    host.add_device(out("b", "Studio Out", 2, 96));
    host.add_device(out("c", "", 2, 48));
    struct Case { const char* wanted; std::uint64_t ns; };
    const Case cases[] = {
        {"Studio Out", 2'000'000},   // exact, though "Studio Out 2" comes first
        {"studio", 10'000'000},      // loose: contained in the first output's name
        {"STUDIO OUT 2 XL", 10'000'000},  // loose: the device's name is contained in the wanted one
        {"", 1'000'000},             // the empty name matches the nameless device exactly
        {"nothing", 0},
        {"mic", 0},                  // only the input-only device would match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(device_extra_ns(host, c.wanted, 48000.0), c.ns);
    }
    EXPECT_EQ(device_extra_ns(host, "Studio Out", -1.0), 0u) << "negative gives 0";
    EXPECT_EQ(device_extra_ns(host, "Studio Out", 0.0), std::numeric_limits<std::uint64_t>::max()) << "saturates";
}

TEST(DeviceExtra, lower_casing_is_unicode_aware_and_survives_bad_bytes) {
    EXPECT_EQ(lower_utf8("ÉCOUTE Ö"), "écoute ö");
    EXPECT_EQ(lower_utf8("ΣΤΟΥΝΤΙΟ"), "στουντιο");
    EXPECT_EQ(lower_utf8(std::string("a\xff" "B", 3)), "a\xef\xbf\xbd" "b");
    EXPECT_TRUE(loose_match("Écoute Pro", "écoute"));
    FakeHost host;
    host.add_device(out("x", std::string(10000, 'x') + "\xc3", 2, 48));
    EXPECT_EQ(device_extra_ns(host, std::string("\xc3\x28\xa0\xa1", 4), 48000.0), 0u);
}

TEST(Outputs, lists_output_devices_with_their_facts) {
    FakeHost host;
    host.add_device(out("m", "Mic", 0, 0));
    host.add_device(out("a", "Desk", 2, 480, 48000));
    host.add_device(out("u", "Unknown rate", 8, 480, 0));
    auto wide = out("w", "Wide", 2, 0, 96000);
    wide.facts.transport = "usb";
    host.add_device(wide);
    const auto list = list_outputs(host).value.value_or(std::vector<OutputEntry>{});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Desk");
    EXPECT_DOUBLE_EQ(list[0].latency_ms, 10.0);
    EXPECT_EQ(list[1].rate, 0u);
    EXPECT_EQ(list[1].latency_ms, 0.0);
    EXPECT_EQ(list[2].transport, "usb");

    host.fail_device_list(true);
    const auto failed = list_outputs(host);
    EXPECT_FALSE(failed.has_value()) << "a list that cannot be read is not an empty list";
    EXPECT_EQ(failed.error, "device list unavailable");
}

// The listers' shared connection: one for a burst of listers at once, replaced when it no longer
// lists (its server went away), and the reason said when a new one cannot list either.
TEST(OutputLister, a_burst_shares_one_connection_and_a_dead_one_is_replaced) {
    FakeHost first;
    FakeHost second;
    for (FakeHost* h : {&first, &second}) { h->add_device(out("a", "Desk", 2, 480)); }
    std::atomic<int> opens{0};
    OutputLister lister([&] { return (opens++ == 0 ? first : second).borrow(); });

    std::vector<std::thread> burst;
    std::atomic<int> listed{0};
    for (int i = 0; i < 100; ++i) {
        burst.emplace_back([&] {
            const auto r = lister.list();
            if (r.has_value() && r.value->size() == 1 && (*r.value)[0].name == "Desk") { ++listed; }
        });
    }
    for (std::thread& t : burst) { t.join(); }
    EXPECT_EQ(listed.load(), 100);
    EXPECT_EQ(opens.load(), 1);

    first.fail_device_list(true);  // the first connection's server is gone
    const auto replaced = lister.list();
    ASSERT_TRUE(replaced.has_value()) << replaced.error;
    EXPECT_EQ(replaced.value->size(), 1u);
    EXPECT_EQ(opens.load(), 2);

    second.fail_device_list(true);
    const auto failed = lister.list();
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error, "device list unavailable");
    EXPECT_EQ(opens.load(), 3) << "replaced once, not more";
    second.fail_device_list(false);
    EXPECT_TRUE(lister.list().has_value()) << "a later list opens afresh";
}

// A lister that comes while a listing runs does not take that listing's result, which may have
// read the devices before the request: a device plugged in just before "outputs" is listed.
TEST(OutputLister, a_request_during_a_listing_gets_a_listing_that_started_after_it) {
    FakeHost host;
    host.add_device(out("a", "Desk", 2, 480));
    host.delay_device_list(300);
    OutputLister lister([&] { return host.borrow(); });
    const auto names = [](const platform::audio::Result<std::vector<OutputEntry>>& listed) {
        std::vector<std::string> out;
        for (const OutputEntry& e : listed.value.value_or(std::vector<OutputEntry>{})) { out.push_back(e.name); }
        return out;
    };
    std::vector<std::string> first_names;
    std::thread first([&] { first_names = names(lister.list()); });
    while (host.device_lists_read() == 0) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }  // it has read the list
    host.add_device(out("b", "Phones", 2, 480));
    const std::vector<std::string> second_names = names(lister.list());
    first.join();
    EXPECT_EQ(first_names, (std::vector<std::string>{"Desk"}));
    EXPECT_EQ(second_names, (std::vector<std::string>{"Desk", "Phones"}));
}

TEST(Outputs, lists_the_sinks_of_a_real_server) {
    if (!testsupport::PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    testsupport::PulseServer::Options o;
    o.sinks = {{"desk", "Desk", "float32le", 48000, 2, "usb"}, {"hall", "Hall PA", "s16le", 44100, 6, ""}};
    o.sine_source = true;
    testsupport::PulseServer server(o);
    server.use_here();
    auto host = platform::audio::open_system_host();
    const auto list = list_outputs(*host).value.value_or(std::vector<OutputEntry>{});
    ASSERT_EQ(list.size(), 2u) << "the microphone is not an output";
    EXPECT_EQ(list[0].name, "Desk");
    EXPECT_EQ(list[0].channels, 2);
    EXPECT_EQ(list[0].rate, 48000u);
    EXPECT_EQ(list[0].transport, "usb");
    EXPECT_EQ(list[1].name, "Hall PA");
    EXPECT_EQ(list[1].channels, 6);
    EXPECT_EQ(list[1].rate, 44100u);
    // A null sink's latency is how far ahead it renders: up to the 2 s its keep-alive stream asks.
    EXPECT_GE(list[1].latency_ms, 0.0);
    EXPECT_LE(list[1].latency_ms, 2100.0);

    // A playing pipe sink's latency is what its FIFO holds: 16 KiB of float stereo, 42.7 ms, less
    // at most the one page the sink writes at a time (10.7 ms).
    ASSERT_GE(server.add_pipe_sink({"booth", "Booth Pipe", "float32le", 48000, 2, ""}), 0);
    testsupport::PipeDrain drain(server.pipe_of("booth"), 48000.0, 8, testsupport::PipeDrain::Options{16384, 0});
    testsupport::Child player({"/usr/bin/pacat", "--playback", "--device=booth", "--raw", "--format=float32le",
                               "--rate=48000", "--channels=2", "/dev/zero"},
                              server.env());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto with_pipe = list_outputs(*host).value.value_or(std::vector<OutputEntry>{});
    ASSERT_EQ(with_pipe.size(), 3u);
    EXPECT_EQ(with_pipe[2].name, "Booth Pipe");
    EXPECT_GE(with_pipe[2].latency_ms, 42.6 - 10.7 - 1.0);
    EXPECT_LE(with_pipe[2].latency_ms, 42.7 + 1.0);
    const double extra_ms = static_cast<double>(device_extra_ns(*host, "booth", 48000.0)) / 1e6;
    EXPECT_GE(extra_ms, 42.6 - 10.7 - 1.0);
    EXPECT_LE(extra_ms, 42.7 + 1.0);
}
