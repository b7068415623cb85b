#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/rtguard/rtguard.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/lines.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/pulse_server.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb.h"

using namespace testsupport;

TEST(AllocGuard, fails_the_test_on_an_allocation_or_a_free) {
    auto* early = new int(1);
    EXPECT_NONFATAL_FAILURE(
        {
            AllocGuard guard;
            delete early;
            EXPECT_EQ(guard.allocations(), 1u);
        },
        "1 allocation(s) or free(s) inside an allocation guard");
    AllocGuard quiet;
    int on_stack[16] = {};
    on_stack[3] = 4;
    EXPECT_EQ(quiet.allocations(), 0u);
    EXPECT_EQ(on_stack[3], 4);
}

TEST(AllocGuard, rt_violations_are_counted_across_threads) {
    reset_rt_violations();
    std::thread t([] {
        rtguard::Scope rt;
        // Through a volatile pointer, so the compiler cannot elide the pair.
        int* volatile p = new int(3);
        delete p;
    });
    t.join();
    EXPECT_EQ(rt_violations(), 2u);  // one allocation, one free
    reset_rt_violations();
    std::thread clean([] {
        rtguard::Scope rt;
        {
            rtguard::Pause off;
            auto p = std::make_unique<int>(3);
        }
    });
    clean.join();
    EXPECT_EQ(rt_violations(), 0u);
}

TEST(Lines, byte_exact_matching) {
    struct Case { const char* name; std::string text; std::vector<std::string> want; bool ok; };
    const Case cases[] = {
        {"equal", "a\nb\n", {"a", "b"}, true},
        {"missing newline", "a\nb", {"a", "b"}, false},
        {"extra line", "a\nb\nc\n", {"a", "b"}, false},
        {"one byte differs", "{\"t\":\"x\"}\n", {"{\"t\":\"y\"}"}, false},
        {"trailing space", "a \n", {"a"}, false},
        {"empty", "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<bool>(lines_equal(c.text, c.want)), c.ok);
    }
    EXPECT_EQ(escape_bytes(std::string("a\x01\xff", 3)), "a\\x01\\xff");
}

TEST(TempDir, is_removed_with_its_contents) {
    std::filesystem::path where;
    {
        TempDir dir;
        where = dir.path();
        const std::string f = dir.write("sub.bin", std::string("x\0y", 3));
        EXPECT_EQ(TempDir::read(f), std::string("x\0y", 3));
    }
    EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(Child, echoes_through_pipes_and_reports_exit) {
    Child cat({"/bin/cat"});
    ASSERT_TRUE(cat.write("one\ntwo"));
    EXPECT_EQ(cat.read_line(), "one");
    cat.close_stdin();
    const ProcessResult r = cat.wait();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "two");

    const ProcessResult big = run_process({"/bin/cat"}, std::string(1 << 20, 'z'));
    EXPECT_EQ(big.out.size(), std::size_t{1} << 20);

    const ProcessResult fail = run_process({"/bin/sh", "-c", "echo oops >&2; exit 3"});
    EXPECT_EQ(fail.exit_code, 3);
    EXPECT_EQ(fail.err, "oops\n");
}

TEST(Child, resident_bytes_follow_touched_memory) {
    // A shell that fills 32 MiB of a variable, then waits to be measured.
    Child sh({"/bin/sh", "-c", "echo ready; read x; x=$(head -c 33554432 /dev/zero | tr '\\0' a); echo filled; read y; exit 0"});
    ASSERT_EQ(sh.read_line(), "ready");
    const std::optional<std::uint64_t> before = resident_bytes(sh.pid());
    ASSERT_TRUE(before);
    ASSERT_TRUE(sh.write("\n"));
    ASSERT_EQ(sh.read_line(), "filled");
    const std::optional<std::uint64_t> after = resident_bytes(sh.pid());
    ASSERT_TRUE(after);
    EXPECT_GE(*after, *before + (std::uint64_t{30} << 20));
    sh.close_stdin();
    EXPECT_EQ(sh.wait().exit_code, 0);
}

TEST(Measures, schroeder_rt60_of_an_exponential_decay) {
    const double rate = 48000.0;
    for (double t60 : {0.5, 2.0}) {
        Mono ir = noise(std::size_t(rate * t60 * 1.5), 3, 1.0);
        for (std::size_t i = 0; i < ir.size(); ++i) { ir[i] *= float(std::pow(10.0, -3.0 * double(i) / (rate * t60))); }
        EXPECT_NEAR(schroeder_rt60(ir, rate), t60, 0.02 * t60);
    }
    EXPECT_EQ(schroeder_rt60(Mono(100, 0.0f), rate), 0.0);
}

// The measures are the rulers of every DSP test: check them on signals whose answers are known.
TEST(Measures, known_signals) {
    const double rate = 48000.0;
    const Mono s = sine(48000, 1000.0, rate, 0.5);
    EXPECT_NEAR(frequency(s, rate), 1000.0, 0.01);
    EXPECT_NEAR(amplitude(s), 0.5, 1e-4);
    EXPECT_NEAR(peak(s), 0.5, 1e-4);
    EXPECT_NEAR(magnitude_at(s, 1000.0, rate), 0.5, 1e-3);
    EXPECT_LT(magnitude_at(s, 3000.0, rate), 1e-4);
    EXPECT_NEAR(db(0.5), -6.0206, 1e-4);

    Mono quieter = s;
    for (float& x : quieter) { x *= 0.25f; }
    EXPECT_NEAR(gain_at(s, quieter, 1000.0, rate), db(0.25), 1e-6);

    const Mono i = impulse(16, 3, 0.75f);
    EXPECT_EQ(peak(i), 0.75);
    EXPECT_EQ(peak(i, 4), 0.0);
    EXPECT_EQ(largest_step(i), 0.75);
    EXPECT_EQ(ramp(4, 1.0, 2.0), (Mono{1.0f, 3.0f, 5.0f, 7.0f}));
    // 0.1 per frame from 0.1 at frame 0: half way (0.5) at frame 4, a quarter at 1.5.
    const Mono rising = ramp(20, 0.1, 0.1);
    EXPECT_NEAR(rise_time(rising, 0.5), 4.0, 1e-6);
    EXPECT_NEAR(rise_time(rising, 0.25), 1.5, 1e-6);
    EXPECT_NEAR(rise_time(rising, 0.05), -0.5, 1e-6);  // before frame 0, from the start value
    EXPECT_NEAR(rise_time(ramp(20, 0.9, -0.1), 0.5, 1.0, 0.0), 4.0, 1e-6);  // a falling step
    EXPECT_EQ(rise_time(rising, 0.5, 0.0, 10.0), -1.0);

    const Mono n = noise(1 << 16, 7, 0.5);
    EXPECT_LE(peak(n), 0.5);
    EXPECT_NEAR(rms(n), 0.5 / std::sqrt(3.0), 0.01);
    EXPECT_EQ(n, noise(1 << 16, 7, 0.5));
    const Stereo pair = stereo_noise(64);
    EXPECT_NE(pair.left, pair.right);
}

// Two tones a bin apart in a short range: a plain DFT bin rejects the neighbour, a Hann bin
// reads it with the tone and is far off.
TEST(Measures, a_rectangular_bin_separates_close_tones) {
    const double rate = 48000.0;
    const std::size_t n = 2048;
    const double bin_hz = rate / double(n);
    Mono mix = sine(n, 20.0 * bin_hz, rate, 0.5);
    const Mono other = sine(n, 21.0 * bin_hz, rate, 0.5);
    for (std::size_t i = 0; i < n; ++i) { mix[i] += other[i]; }
    EXPECT_NEAR(magnitude_at(mix, 20.0 * bin_hz, rate, 0, 0, Window::rectangular), 0.5, 1e-4);
    EXPECT_GT(std::fabs(magnitude_at(mix, 20.0 * bin_hz, rate) - 0.5), 0.1);
}

// The rulers of the cue-against-main test: a delay found between two copies of a sound to a
// fraction of a sample, and the breaks of one copy against the other.
TEST(Measures, a_delay_between_two_copies_is_found_between_samples) {
    const double rate = 48000.0;
    const Mono wide = noise(30000, 11, 0.5);
    const Mono narrow = lowpassed_noise(30000, 4000.0, rate, 5, 0.5);
    EXPECT_LE(peak(narrow), 0.75);
    EXPECT_GE(peak(narrow), 0.25);
    EXPECT_LT(magnitude_at(narrow, 8000.0, rate, 0, 0, Window::rectangular), 1e-3);
    for (const Mono* signal : {&wide, &narrow}) {
        for (const double delay : {-37.25, 0.0, 3.5, 200.75}) {
            const std::size_t n = 12000, max_lag = 480, from = 5000;
            Mono ref(signal->begin() + from, signal->begin() + from + n);
            // sig[j] holds the signal at from - max_lag + j - delay: ref shows up `delay` later.
            Mono sig(n + 2 * max_lag);
            for (std::size_t j = 0; j < sig.size(); ++j) {
                sig[j] = static_cast<float>(0.3 * value_at(*signal, double(from) - double(max_lag) + double(j) - delay, 32));
            }
            const Lag found = find_lag(ref, sig, max_lag);
            // White noise between samples is read only approximately; its peak still lands.
            EXPECT_NEAR(found.lag, delay, signal == &wide ? 0.1 : 0.02) << "delay " << delay;
            EXPECT_GT(found.score, 0.95);
        }
    }
    const Mono other = noise(12960, 99, 0.5);
    EXPECT_LT(find_lag(Mono(wide.begin(), wide.begin() + 12000), other, 480).score, 0.1);
    const double x[] = {0.0, 1.0, 2.0, 3.0};
    const double y[] = {1.0, 1.5, 2.0, 2.5};
    EXPECT_NEAR(slope(x, y), 0.5, 1e-12);
}

TEST(Measures, breaks_of_a_copy_against_its_reference) {
    const Mono ref = lowpassed_noise(20000, 3000.0, 48000.0, 9, 0.5);
    Mono copy(ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) { copy[i] = 0.7f * ref[i]; }
    EXPECT_TRUE(breaks_from(copy, ref, 64, 0.3).empty()) << "a copy at another gain does not break";
    Mono holed = copy;
    std::fill(holed.begin() + 5000, holed.begin() + 5100, 0.0f);  // a hole
    for (std::size_t i = 12000; i < ref.size(); ++i) { holed[i] = 0.7f * ref[i - 24]; }  // 0.5 ms repeated
    const auto found = breaks_from(holed, ref, 64, 0.3);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_GE(found[0].at, 5000u);
    EXPECT_LT(found[0].at, 5064u);
    EXPECT_GE(found[0].length, 100u);
    EXPECT_GE(found[1].at, 12000u);
    EXPECT_LT(found[1].at, 12064u);
    EXPECT_GT(found[0].worst, 0.9);
    const auto runs = quiet_runs(holed, 8);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::pair<std::size_t, std::size_t>{5000, 100}));
}

TEST(Xvfb, starts_on_a_display_of_its_own_and_stops) {
    if (!have_program("Xvfb")) { GTEST_SKIP() << "Xvfb is not installed"; }
    std::string socket;
    {
        Xvfb a;
        Xvfb b(640, 480);
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(b.ok());
        EXPECT_NE(a.display(), b.display());
        socket = "/tmp/.X11-unix/X" + a.display().substr(1);
        EXPECT_TRUE(std::filesystem::exists(socket));
    }
    // Stopped with the fixture: its socket goes (the server removes it on the way out).
    for (int i = 0; i < 100 && std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// An idle sink must keep its rate when a stream of another rate connects to it: the tests ask
// for a device's rate and the cue and main outputs expect the one they made.
TEST(PulseServer, an_idle_sink_keeps_its_rate_when_a_stream_of_another_rate_connects) {
    if (!PulseServer::available()) { GTEST_SKIP() << "pulseaudio is not installed"; }
    PulseServer::Options o;
    o.sinks = {{"phones", "Phones", "float32le", 44100, 2, ""}, {"desk", "Desk", "float32le", 48000, 2, ""}};
    o.keep_alive = false;
    PulseServer server(o);
    const struct {
        const char* sink;
        const char* other_rate;
        const char* own_rate;
    } cases[] = {{"phones", "48000", "44100Hz"}, {"desk", "44100", "48000Hz"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        // pacat plays until it is stopped: a second of it is enough to have connected.
        run_process({"/usr/bin/pacat", "--playback", std::string("--device=") + c.sink, "--raw", "--format=s16le",
                     std::string("--rate=") + c.other_rate, "--channels=2", "/dev/zero"},
                    {}, std::chrono::seconds(1), server.env());
        const ProcessResult list = server.pactl({"list", "sinks", "short"});
        const std::size_t line = list.out.find(std::string("\t") + c.sink + "\t");
        ASSERT_NE(line, std::string::npos) << list.out;
        const std::string row = list.out.substr(line, list.out.find('\n', line) - line);
        EXPECT_NE(row.find(c.own_rate), std::string::npos) << row;
    }
}
