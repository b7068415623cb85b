// tapewin's cost per minute of recording: a moving 1280x720 window at 30 fps with 48 kHz stereo
// sound from the host, into a fragmented MP4, once with HEVC and once with H.264. The recorder
// runs in this process on the machine's real capture, encoders and file (the H.264 run refuses
// the HEVC session, as a machine without one would), so its threads can be measured by name:
// capture (X grab and BGRx→NV12), the recorder's queue (timing, sound, file writing) and the
// encoder with its own workers. Prints CPU seconds per minute of recording and the stop figures.
//   tapewin_bench [seconds per codec = 60] [beside]
// With "beside", each recording runs next to the live show's other programs: castwin publishing
// the same window, both pictures to one nginx-rtmp on loopback and the wide one again over TLS
// (stunnel) to a second nginx, which is killed a third of the way through and started again at
// half way, and the engine's full load at the audio's pace (engine_load_bench, paced). The
// recorder must then still keep 30 pictures a second, or count the ones it lost in "dropped";
// castwin's own figures beside it (pictures captured a second, the longest gap in what the
// healthy nginx recorded, steal) follow each run.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "channel/channel.h"
#include "platform/clock/clock.h"
#include "recorder.h"
#include "seams.h"
#include "testsupport/capture.h"
#include "testsupport/lines.h"
#include "testsupport/process.h"
#include "testsupport/recording.h"
#include "testsupport/rtmp_server.h"
#include "testsupport/steal.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace channel = castwin::channel;

struct Figures {
    double cpu = 0;
    std::map<std::string, double> byName;
    std::string stopped;
};

Figures record(const std::string& window, const std::string& codec, double seconds, const std::string& out) {
    tapewin::Options options;
    options.windowID = static_cast<std::uint32_t>(std::stoul(window));
    options.out = out;
    options.reqW = 1280;
    options.reqH = 720;
    options.fps = 30;
    testsupport::FileCapture events;
    channel::setEventFd(events.fd());
    std::string why;
    auto q = platform::queue::Queue::start("tapewin", why);
    if (!q) {
        std::fprintf(stderr, "no queue: %s\n", why.c_str());
        std::exit(1);
    }
    tapewin::Seams seams = tapewin::realSeams();
    if (codec == "h264") {
        seams.openEncoder = [real = seams.openEncoder](const platform::video::SessionConfig& c, platform::video::Session::Output o,
                                                       std::string& w) -> std::unique_ptr<tapewin::Encoder> {
            if (c.codec == "hevc") return nullptr;
            return real(c, std::move(o), w);
        };
    }
    std::promise<int> ended;
    seams.exit = [&ended](int code) { ended.set_value(code); };
    auto rec = std::make_unique<tapewin::Recorder>(options, *q, std::move(seams));
    q->post([&] { rec->start(); });
    const std::uint64_t t0 = platform::clock::monotonic_ns();
    q->post([&, t0] { rec->act(channel::ClockFrame{{0.0, static_cast<double>(t0)}}); });
    std::int64_t sent = 0;
    while (platform::clock::monotonic_ns() - t0 < static_cast<std::uint64_t>(seconds * 1e9)) {
        const auto due = static_cast<std::int64_t>((platform::clock::monotonic_ns() - t0) / 1000000) * 48;
        while (sent + 960 <= due) {
            std::vector<float> samples(2 * 960);
            for (int i = 0; i < 960; ++i) {
                samples[static_cast<std::size_t>(2 * i)] = samples[static_cast<std::size_t>(2 * i + 1)] =
                    0.1f * std::sin(0.0576f * static_cast<float>(sent + i));
            }
            q->post([&rec, at = static_cast<double>(sent) / 48000, s = std::move(samples)]() mutable {
                rec->act(channel::SoundFrame{at, std::move(s)});
            });
            sent += 960;
        }
        std::this_thread::sleep_for(10ms);
    }
    Figures f;
    for (const auto& [name, s] : testsupport::thread_cpu_by_name(::getpid())) {
        if (name == "tapewin_bench") continue;  // this program's own thread feeds the sound
        f.byName[name] += s;
        f.cpu += s;
    }
    q->post([&] { rec->stop(); });
    auto done = ended.get_future();
    if (done.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "the recorder did not stop\n");
        std::exit(1);
    }
    std::promise<void> gone;
    q->post([&] {
        rec.reset();
        gone.set_value();
    });
    gone.get_future().wait();
    q.reset();
    for (const auto& line : testsupport::split_lines(events.text())) {
        if (line.starts_with("{\"t\":\"stopped\"")) f.stopped = line;
    }
    channel::setEventFd(1);
    return f;
}

}  // namespace

// castwin publishing both pictures of the window to one nginx and the wide one over TLS to a
// second that is killed and started again, and the engine's full load at the audio's pace, for
// `seconds`.
class Beside {
public:
    Beside(testsupport::Xvfb& xvfb, const std::string& window, double seconds) {
        if (!healthy_.ok() || !cut_.ok() || !ca_.ok() || !front_.ok()) {
            std::fprintf(stderr, "nginx, the test certificate or stunnel did not start\n");
            std::exit(1);
        }
        testsupport::Env env = xvfb.env();
        env.emplace_back("SSL_CERT_FILE", ca_.ca_file());
        castwin_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{testsupport::built("bin/castwin"), "--window", window, "--scale", "vt"}, env);
        for (int i = 0; i < 3; ++i) castwin_->read_line(10s);  // hello, window, opened
        t0_ = platform::clock::monotonic_ns();
        castwin_->write(channel::frameBytes(1, channel::f64le(0.0) + channel::f64le(static_cast<double>(t0_))));
        const std::string tls = "rtmps://localhost:" + std::to_string(front_.port()) + "/live";
        castwin_->write(channel::frameBytes(4, "{\"id\":\"w\",\"base\":\"" + healthy_.url() + "\",\"key\":\"wide\"}"));
        castwin_->write(channel::frameBytes(4, "{\"id\":\"t\",\"base\":\"" + healthy_.url() + "\",\"key\":\"tall\",\"tall\":true}"));
        castwin_->write(channel::frameBytes(4, "{\"id\":\"s\",\"base\":\"" + tls + "\",\"key\":\"wide\"}"));
        engine_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{testsupport::built("bench/engine_load_bench"), std::to_string(seconds + 10), "0", "full"},
            testsupport::Env{{"ENGINE_LOAD_PACED", "1"}});
        sound_ = std::thread([this, seconds] {
            std::int64_t sent = 0;
            const std::vector<float> samples(2 * 960, 0.0f);
            bool killed = false, restarted = false;
            while (!done_) {
                const std::uint64_t now = platform::clock::monotonic_ns();
                const auto due = static_cast<std::int64_t>((now - t0_) / 1000000) * 48;
                for (; sent + 960 <= due; sent += 960) {
                    castwin_->write(channel::frameBytes(2, channel::soundPayload(static_cast<double>(sent) / 48000, samples)));
                }
                const double at = static_cast<double>(now - t0_) / 1e9;
                if (!killed && at > seconds / 3) {
                    cut_.kill();
                    killed = true;
                }
                if (killed && !restarted && at > seconds / 2) restarted_ = restarted = cut_.restart();
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    // Stops them, and says how castwin kept up: pictures captured a second per picture, the
    // longest gap between two pictures the healthy nginx recorded after the first 3 s, and the
    // machine's steal time meanwhile.
    ~Beside() {
        done_ = true;
        sound_.join();
        const double took = static_cast<double>(platform::clock::monotonic_ns() - t0_) / 1e9;
        const double steal = steal_.percent();
        castwin_->write(channel::frameBytes(3, ""));
        const auto r = castwin_->wait(30s, true);
        engine_->signal(SIGKILL);
        engine_->wait(10s, true);
        healthy_.stop();
        cut_.stop();
        const auto captured = [&](const char* picture) {
            const auto at = r.out.find(std::string("\"") + picture + "\":{\"captured\":");
            return at == std::string::npos ? -1.0 : std::atof(r.out.c_str() + at + std::strlen(picture) + 15) / took;
        };
        std::printf("  castwin beside it over %.0f s: captured %.1f wide / %.1f tall a second; longest gap in what the healthy nginx "
                    "recorded after 3 s: %.0f ms wide, %.0f ms tall; steal %.1f%%\n",
                    took, captured("wide"), captured("tall"), gapAfter3s(healthy_.recording("wide")),
                    gapAfter3s(healthy_.recording("tall")), steal);
        std::error_code ignored;
        const auto tlsBytes = std::filesystem::file_size(cut_.recording("wide"), ignored);
        std::printf("  the TLS destination, killed a third of the way and %s at half way: %s bytes recorded since\n",
                    restarted_ ? "started again" : "NOT started again", ignored ? "no" : std::to_string(tlsBytes).c_str());
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

private:
    static double gapAfter3s(const std::string& recording) {
        return static_cast<double>(testsupport::longest_gap_ms(testsupport::video_packets(recording), 3000));
    }

    testsupport::StealMeter steal_;
    testsupport::RtmpServer healthy_, cut_;
    testsupport::TestCa ca_{{"DNS:localhost"}};
    testsupport::TlsFront front_{cut_.port(), ca_};
    std::unique_ptr<testsupport::Child> castwin_, engine_;
    std::uint64_t t0_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<bool> restarted_{false};
    std::thread sound_;
};

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const bool beside = argc > 2 && std::string(argv[2]) == "beside";
    testsupport::Xvfb xvfb;
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    xvfb.use_here();
    testsupport::Child window({testsupport::built("bin/test_window"), "bar", "1280", "720", "204080"}, xvfb.env());
    const auto id = window.read_line(5s);
    if (!id) return 1;
    testsupport::TempDir dir;
    double load[3] = {};
    for (const char* codec : {"hevc", "h264"}) {
        std::unique_ptr<Beside> others;
        if (beside) {
            others = std::make_unique<Beside>(xvfb, *id, seconds);
            std::this_thread::sleep_for(3s);  // castwin's destinations connect and its encoders run
        }
        const auto f = record(*id, codec, seconds, (dir.path() / (std::string(codec) + ".mp4")).string());
        ::getloadavg(load, 3);
        others.reset();
        std::printf("%s: %.1f CPU s per minute of recording (%.2f cores), load average %.1f\n", codec, f.cpu * 60 / seconds,
                    f.cpu / seconds, load[0]);
        for (const auto& [name, s] : f.byName) std::printf("  %-16s %6.1f CPU s per minute\n", name.c_str(), s * 60 / seconds);
        const double dropped = testsupport::number_field(f.stopped, "dropped").value_or(-1);
        const double frames = testsupport::number_field(f.stopped, "frames").value_or(-1);
        std::printf("  %.0f pictures recorded (%.1f a second, %.1f ms CPU each), %.0f dropped\n  %s\n", frames, frames / seconds,
                    frames > 0 ? f.cpu * 1000 / frames : 0.0, dropped, f.stopped.c_str());
    }
    return 0;
}
