// castwin's picture path beside the ffmpeg command doing the same two encodes, in the same run.
//
// A moving 1280x720 window (the test window's bar) on Xvfb; castwin publishes both pictures
// (1920x1080 at 5800 kbit/s, 1080x1920 letterboxed at 4500) and AAC to nginx-rtmp on loopback
// with --scale vt. Then, on the same window, the ffmpeg command with the same work: x11grab at
// 30 a second, one conversion to NV12, scaled to both pictures, libx264 veryfast with zero
// latency, High, two threads each, AAC. The two take turns, `seconds` each, for `rounds`
// rounds; each turn is measured after two seconds of warming up. Per turn: cores, pictures a
// second (castwin: captured, and what nginx recorded; ffmpeg: what nginx recorded), the load
// average and the machine's steal time. The figure is castwin's cores over ffmpeg's in the same
// round (the median of the rounds), with castwin's captured share of 30 a second (its lowest
// round, of the picture that captured fewer); beside it the
// processor time per picture pair recorded, since the ffmpeg command, one picture at a time
// through grab, scale and both encoders, records fewer than 30 a second on a busy machine.
//
//   castwin_bench [seconds = 20] [rounds = 3] [bar|noise|still]
// ("still" is a window that never changes: every picture castwin encodes is a repeat.)
//   castwin_bench quality [seconds = 20] [bar|noise]
// The second form measures the wide picture's quality: castwin dumps the luma of 45 of the
// pictures it encodes (--dump), and each is held against the frame nginx recorded at its time
// (decoded by ffmpeg): the mean, lowest and highest PSNR of the luma in dB. The bar is so plain
// that x264 gives it back exactly at this rate (99 dB): noise is the figure that moves.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "platform/clock/clock.h"
#include "testsupport/process.h"
#include "testsupport/recording.h"
#include "testsupport/rtmp_server.h"
#include "testsupport/steal.h"
#include "testsupport/temp_dir.h"
#include "testsupport/xvfb.h"

namespace {

using namespace std::chrono_literals;

constexpr int windowW = 1280, windowH = 720;

std::string le64(double d) { return castwin::channel::f64le(d); }
std::string frame(std::uint8_t type, const std::string& payload) { return castwin::channel::frameBytes(type, payload); }

double cpuSeconds(pid_t pid) {
    double total = 0;
    for (const auto& [name, s] : testsupport::thread_cpu_by_name(pid)) total += s;
    return total;
}

double loadAverage() {
    double load[3] = {};
    ::getloadavg(load, 3);
    return load[0];
}

// The video packets recorded within [from, to) s of the recording's first one.
int packetsBetween(const std::vector<testsupport::VideoPacket>& packets, double fromS, double toS) {
    if (packets.empty()) return 0;
    int n = 0;
    for (const auto& p : packets) {
        const double s = static_cast<double>(p.ms - packets.front().ms) / 1000;
        if (s >= fromS && s < toS) ++n;
    }
    return n;
}

struct Castwin {
    testsupport::Child child;
    std::uint64_t t0 = 0;
    std::int64_t sent = 0;
    std::vector<float> samples = std::vector<float>(2 * 960);
    std::string lines;  // what it said so far

    Castwin(const std::string& window, const testsupport::Xvfb& xvfb, const std::string& url, const std::string& suffix,
            const std::vector<std::string>& extra = {})
        : child([&] {
              std::vector<std::string> argv{testsupport::built("bin/castwin"), "--window", window, "--scale", "vt"};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }(),
                xvfb.env()) {
        for (int i = 0; i < 3; ++i) child.read_line(10s);  // hello, window, opened
        t0 = platform::clock::monotonic_ns();
        child.write(frame(1, le64(0.0) + le64(static_cast<double>(t0))));
        child.write(frame(4, "{\"id\":\"w\",\"base\":\"" + url + "\",\"key\":\"wide" + suffix + "\"}"));
        child.write(frame(4, "{\"id\":\"t\",\"base\":\"" + url + "\",\"key\":\"tall" + suffix + "\",\"tall\":true}"));
    }
    // Feeds the sound at its pace for `seconds` and keeps what castwin says.
    void run(double seconds) {
        const std::uint64_t end = platform::clock::monotonic_ns() + static_cast<std::uint64_t>(seconds * 1e9);
        while (platform::clock::monotonic_ns() < end) {
            const auto due = static_cast<std::int64_t>((platform::clock::monotonic_ns() - t0) / 1000000) * 48;
            while (sent + 960 <= due) {
                for (int i = 0; i < 960; ++i) {
                    samples[static_cast<std::size_t>(2 * i)] = samples[static_cast<std::size_t>(2 * i + 1)] =
                        0.1f * std::sin(0.0576f * static_cast<float>(sent + i));
                }
                child.write(frame(2, castwin::channel::soundPayload(static_cast<double>(sent) / 48000, samples)));
                sent += 960;
            }
            while (auto line = child.read_line(1ms)) lines += *line + "\n";
            std::this_thread::sleep_for(8ms);
        }
    }
    std::string stop() {
        child.write(frame(3, ""));
        return child.wait(30s, true).out;
    }
};

// The captured count of a picture in the last "stream" line said.
double capturedOf(const std::string& lines, const char* picture) {
    const auto at = lines.rfind("{\"t\":\"stream\"");
    if (at == std::string::npos) return -1;
    const std::string line = lines.substr(at, lines.find('\n', at) - at);
    const auto p = line.find(std::string("\"") + picture + "\":{");
    if (p == std::string::npos) return -1;
    const auto c = line.find("\"captured\":", p);
    return c == std::string::npos ? -1 : std::atof(line.c_str() + c + 11);
}

struct Turn {
    double cores = 0, wide = 0, tall = 0, recorded = 0, load = 0, steal = 0, keyGap = 0;
    std::map<std::string, double> threads;
};

Turn castwinTurn(const std::string& window, const testsupport::Xvfb& xvfb, testsupport::RtmpServer& nginx, double seconds,
                 int round) {
    const std::string suffix = std::to_string(round);
    Castwin c(window, xvfb, nginx.url(), suffix);
    c.run(2);
    const double cpu0 = cpuSeconds(c.child.pid());
    std::map<std::string, double> threads0 = testsupport::thread_cpu_by_name(c.child.pid());
    const double wide0 = capturedOf(c.lines, "wide"), tall0 = capturedOf(c.lines, "tall");
    const std::uint64_t from = platform::clock::monotonic_ns();
    const testsupport::StealMeter steal;
    c.run(seconds);
    const double took = static_cast<double>(platform::clock::monotonic_ns() - from) / 1e9;
    Turn t;
    t.cores = (cpuSeconds(c.child.pid()) - cpu0) / took;
    for (const auto& [name, s] : testsupport::thread_cpu_by_name(c.child.pid())) {
        const std::string group = name.starts_with("stream-") && name != "stream-stop" ? std::string("stream-<id>") : name;
        t.threads[group] += (s - threads0[name]) / took;
    }
    t.steal = steal.percent();
    t.load = loadAverage();
    // "stream" comes once a second: the counts span the whole seconds between two of them.
    t.wide = (capturedOf(c.lines, "wide") - wide0) / took;
    t.tall = (capturedOf(c.lines, "tall") - tall0) / took;
    c.stop();
    const auto wide = testsupport::video_packets(nginx.recording("wide" + suffix));
    const auto tall = testsupport::video_packets(nginx.recording("tall" + suffix));
    t.keyGap = static_cast<double>(std::max(testsupport::longest_key_spacing_ms(wide), testsupport::longest_key_spacing_ms(tall))) / 1000;
    t.recorded = packetsBetween(wide, 3, 3 + seconds - 1) / (seconds - 1);
    return t;
}

Turn ffmpegTurn(const testsupport::Xvfb& xvfb, testsupport::RtmpServer& nginx, double seconds, int round) {
    const std::string suffix = std::to_string(round);
    std::vector<std::string> ff{"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                                "-framerate", "30", "-video_size", std::to_string(windowW) + "x" + std::to_string(windowH), "-i",
                                xvfb.display() + "+0,0", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                "-filter_complex",
                                "[0:v]format=nv12,split=2[a][b];[a]scale=1920:1080[w];[b]scale=1080:608,pad=1080:1920:0:656[t]"};
    const std::string rates[2] = {"5800k", "4500k"};
    for (int v = 0; v < 2; ++v) {
        const std::vector<std::string> out{"-map", v == 0 ? "[w]" : "[t]", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast",
                                           "-tune", "zerolatency", "-profile:v", "high", "-g", "60", "-b:v", rates[v],
                                           "-maxrate", rates[v], "-bufsize", rates[v], "-threads", "2", "-c:a", "aac",
                                           "-b:a", "160k", "-f", "flv", nginx.url() + "/" + (v == 0 ? "ffwide" : "fftall") + suffix};
        ff.insert(ff.end(), out.begin(), out.end());
    }
    testsupport::Child ffmpeg(ff, xvfb.env());
    std::this_thread::sleep_for(2s);
    const double cpu0 = cpuSeconds(ffmpeg.pid());
    const auto from = std::chrono::steady_clock::now();
    const testsupport::StealMeter steal;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    Turn t;
    t.cores = (cpuSeconds(ffmpeg.pid()) - cpu0) / took;
    t.steal = steal.percent();
    t.load = loadAverage();
    ffmpeg.signal(SIGINT);
    ffmpeg.wait(30s, true);
    t.recorded = packetsBetween(testsupport::video_packets(nginx.recording("ffwide" + suffix)), 3, 3 + seconds - 1) / (seconds - 1);
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// PSNR of the luma of width x height pictures; 99 for identical ones.
double psnr(const std::vector<std::uint8_t>& a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

int quality(const std::string& mode, const std::string& window, const testsupport::Xvfb& xvfb, testsupport::RtmpServer& nginx, double seconds) {
    testsupport::TempDir dir;
    const std::string dumps = (dir.path() / "dump").string();
    {
        Castwin c(window, xvfb, nginx.url(), "q", {"--dump", dumps});
        c.run(seconds);
        c.stop();
    }
    constexpr int w = 1920, h = 1080;
    const std::string rec = nginx.recording("wideq");
    const std::string raw = (dir.path() / "decoded.y").string();
    // Every recorded frame as it was sent (no frame rate conversion), as planar 4:2:0 with its
    // levels untouched (gray would stretch video range to full).
    testsupport::run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", rec, "-map", "0:v", "-fps_mode",
                              "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", raw},
                             {}, std::chrono::seconds(120));
    const auto packets = testsupport::video_packets(rec);
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t frameBytes = static_cast<std::size_t>(w) * h;  // the luma, first in each frame
    const std::size_t frames = decoded.size() / (frameBytes * 3 / 2);
    std::vector<double> figures;
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
        const std::string name = entry.path().filename().string();  // f-<ms>.y
        const std::int64_t ms = std::atoll(name.c_str() + 2);
        std::ifstream f(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> dumped((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (dumped.size() != frameBytes) continue;
        // nginx's recording may start its clock at a later first message: the recorded frame at
        // the dump's time is found as the best match among those within 100 ms of the same
        // distance from the start.
        double best = -1;
        for (std::size_t i = 0; i < frames && i < packets.size(); ++i) {
            if (std::llabs(packets[i].ms - packets.front().ms - ms) > 100) continue;
            best = std::max(best, psnr(dumped, decoded.data() + i * frameBytes * 3 / 2, frameBytes));
        }
        if (best >= 0) figures.push_back(best);
    }
    if (figures.empty()) {
        std::fprintf(stderr, "no picture to compare (%zu decoded, %zu packets)\n", frames, packets.size());
        return 1;
    }
    double sum = 0;
    for (const double f : figures) sum += f;
    std::sort(figures.begin(), figures.end());
    std::printf("%s window, wide picture at 5800 kbit/s, luma PSNR of %zu pictures against what nginx recorded: mean %.2f dB, lowest %.2f, highest %.2f\n",
                mode.c_str(), figures.size(), sum / static_cast<double>(figures.size()), figures.front(), figures.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool qualityRun = argc > 1 && std::string(argv[1]) == "quality";
    const int first = qualityRun ? 2 : 1;
    const double seconds = argc > first ? std::atof(argv[first]) : 20.0;
    const int rounds = !qualityRun && argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string mode = argc > first + (qualityRun ? 1 : 2) ? argv[first + (qualityRun ? 1 : 2)] : "bar";
    if (!testsupport::RtmpServer::available()) {
        std::fprintf(stderr, "nginx with the RTMP module is not installed\n");
        return 1;
    }
    testsupport::Xvfb xvfb;
    testsupport::RtmpServer nginx;
    if (!xvfb.ok() || !nginx.ok()) {
        std::fprintf(stderr, "Xvfb or nginx did not start\n");
        return 1;
    }
    testsupport::Child window({testsupport::built("bin/test_window"), mode, std::to_string(windowW), std::to_string(windowH), "204080"},
                              xvfb.env());
    const auto id = window.read_line(5s);
    if (!id) return 1;
    if (qualityRun) return quality(mode, *id, xvfb, nginx, seconds);
    std::printf("%s window %dx%d, both pictures, %.0f s a turn, %d rounds, %u processors\n", mode.c_str(), windowW, windowH, seconds,
                rounds, std::thread::hardware_concurrency());
    std::vector<double> ratios, perPicture, shares;
    for (int r = 1; r <= rounds; ++r) {
        const Turn c = castwinTurn(*id, xvfb, nginx, seconds, r);
        const Turn f = ffmpegTurn(xvfb, nginx, seconds, r);
        const double ratio = f.cores > 0 ? c.cores / f.cores : 0;
        ratios.push_back(ratio);
        // Processor time per picture pair recorded: ffmpeg falls behind on a busy machine.
        const double castwinMs = c.recorded > 0 ? 1000 * c.cores / c.recorded : 0;
        const double ffmpegMs = f.recorded > 0 ? 1000 * f.cores / f.recorded : 0;
        perPicture.push_back(ffmpegMs > 0 ? castwinMs / ffmpegMs : 0);
        shares.push_back(std::min(c.wide, c.tall) / 30);
        std::printf("round %d: castwin %.2f cores, captured %.1f wide / %.1f tall a second, %.1f recorded, key frames at most %.2f s apart (load %.1f, steal %.1f%%)\n",
                    r, c.cores, c.wide, c.tall, c.recorded, c.keyGap, c.load, c.steal);
        for (const auto& [name, cores] : c.threads) {
            if (cores >= 0.005) std::printf("           %-16s %.3f cores\n", name.c_str(), cores);
        }
        std::printf("         ffmpeg %.2f cores, %.1f recorded a second (load %.1f, steal %.1f%%)\n", f.cores, f.recorded, f.load, f.steal);
        std::printf("         castwin / ffmpeg: %.2f of the cores; per picture pair recorded %.1f / %.1f ms = %.2f\n", ratio, castwinMs,
                    ffmpegMs, perPicture.back());
    }
    std::printf("median castwin / ffmpeg: %.2f of the cores, %.2f of the time per picture pair; castwin captured at least %.0f%% of 30 a second (lowest round)\n",
                median(ratios), median(perPicture), 100 * *std::min_element(shares.begin(), shares.end()));
    return 0;
}
