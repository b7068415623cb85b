// castwin's cost on a moving 1920x1080 window: both pictures and AAC published to nginx-rtmp on
// loopback in real time, with --scale vt. Prints castwin's CPU per thread group (capture, the
// work queue with fitting, AAC and publisher calls, x264 per picture, publisher workers), the
// captured frames per second per picture and the stop statistics. Beside it, on the same window
// and in the same minute, the ffmpeg command with libx264 doing the same work (X grab, both
// pictures at the same rates, veryfast with zero latency, AAC) to the same nginx; then the share
// of key frames and the longest time between two in what nginx recorded of each.
//   castwin_bench [seconds = 60]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "platform/clock/clock.h"
#include "testsupport/process.h"
#include "testsupport/rtmp_server.h"
#include "testsupport/xvfb.h"

namespace {

using namespace std::chrono_literals;

std::string le64(double d) { return castwin::channel::f64le(d); }
std::string frame(std::uint8_t type, const std::string& payload) { return castwin::channel::frameBytes(type, payload); }

double cpuSeconds(pid_t pid) {
    double total = 0;
    for (const auto& [name, s] : testsupport::thread_cpu_by_name(pid)) total += s;
    return total;
}

// Key frames in a recording as ffprobe reads it: their share of the video packets and the
// longest time from one to the next.
void keyFigures(const std::string& what, const std::string& path) {
    const auto r = testsupport::run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "packet=dts_time,flags", "-of", "csv=p=0", path},
                                            {}, std::chrono::seconds(60));
    std::istringstream lines(r.out);
    int packets = 0, keys = 0;
    double lastKey = -1, longest = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos || line.substr(0, comma) == "N/A") continue;
        ++packets;
        if (line[comma + 1] != 'K') continue;
        const double t = std::stod(line.substr(0, comma));
        if (lastKey >= 0) longest = std::max(longest, t - lastKey);
        lastKey = t;
        ++keys;
    }
    std::printf("  %-14s %5d pictures, %3d key frames (%.1f%%), at most %.2f s apart\n", what.c_str(), packets, keys,
                packets > 0 ? 100.0 * keys / packets : 0.0, longest);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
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
    testsupport::Child window({testsupport::built("bin/test_window"), "bar", "1920", "1080", "204080"}, xvfb.env());
    const auto id = window.read_line(5s);
    if (!id) return 1;
    testsupport::Child castwin({testsupport::built("bin/castwin"), "--window", *id, "--scale", "vt"}, xvfb.env());
    for (int i = 0; i < 3; ++i) castwin.read_line(10s);  // hello, window, opened
    const std::uint64_t t0 = platform::clock::monotonic_ns();
    castwin.write(frame(1, le64(0.0) + le64(static_cast<double>(t0))));
    castwin.write(frame(4, "{\"id\":\"w\",\"base\":\"" + nginx.url() + "\",\"key\":\"wide\"}"));
    castwin.write(frame(4, "{\"id\":\"t\",\"base\":\"" + nginx.url() + "\",\"key\":\"tall\",\"tall\":true}"));
    // The same work by the ffmpeg command, on the same window in the same minute.
    const std::string rates[2][3] = {{"5800k", "5800k", "5800k"}, {"4500k", "4500k", "4500k"}};
    std::vector<std::string> ff{"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                                "-framerate", "30", "-video_size", "1920x1080", "-i", xvfb.display() + "+0,0", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000", "-filter_complex",
                                "[0:v]format=nv12,split=2[w][s];[s]scale=1080:608,pad=1080:1920:0:656[t]"};
    for (int v = 0; v < 2; ++v) {
        const std::vector<std::string> out{"-map", v == 0 ? "[w]" : "[t]", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast",
                                           "-tune", "zerolatency", "-profile:v", "high", "-g", "60", "-b:v", rates[v][0],
                                           "-maxrate", rates[v][1], "-bufsize", rates[v][2], "-threads", "2", "-c:a", "aac",
                                           "-b:a", "160k", "-f", "flv", nginx.url() + (v == 0 ? "/ffwide" : "/fftall")};
        ff.insert(ff.end(), out.begin(), out.end());
    }
    testsupport::Child ffmpeg(ff, xvfb.env());
    std::int64_t sent = 0;
    std::vector<float> samples(2 * 960);
    while (platform::clock::monotonic_ns() - t0 < static_cast<std::uint64_t>(seconds * 1e9)) {
        const auto due = static_cast<std::int64_t>((platform::clock::monotonic_ns() - t0) / 1000000) * 48;
        while (sent + 960 <= due) {
            for (int i = 0; i < 960; ++i) {
                samples[static_cast<std::size_t>(2 * i)] = samples[static_cast<std::size_t>(2 * i + 1)] =
                    0.1f * std::sin(0.0576f * static_cast<float>(sent + i));
            }
            castwin.write(frame(2, castwin::channel::soundPayload(static_cast<double>(sent) / 48000, samples)));
            sent += 960;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The publisher's destination threads are named by destination: one group for all of them.
    std::map<std::string, double> cpu;
    for (const auto& [name, s] : testsupport::thread_cpu_by_name(castwin.pid())) {
        cpu[name.starts_with("stream-") && name != "stream-stop" ? std::string("stream-<id>") : name] += s;
    }
    const double ffmpegCpu = cpuSeconds(ffmpeg.pid());
    ffmpeg.signal(SIGINT);
    castwin.write(frame(3, ""));
    const auto r = castwin.wait(30s, true);
    ffmpeg.wait(30s, true);
    double total = 0;
    for (const auto& [name, s] : cpu) total += s;
    std::printf("castwin CPU over %.0f s: %.2f cores (%.1f CPU s)\n", seconds, total / seconds, total);
    for (const auto& [name, s] : cpu) std::printf("  %-16s %6.1f CPU s  %.3f cores\n", name.c_str(), s, s / seconds);
    const auto at = r.out.find("{\"t\":\"stopped\"");
    if (at != std::string::npos) std::printf("%s\n", r.out.substr(at, r.out.find('\n', at) - at).c_str());
    for (const char* word : {"\"wide\":{\"captured\":", "\"tall\":{\"captured\":"}) {
        const auto w = r.out.find(word);
        if (w != std::string::npos) {
            const double captured = std::stod(r.out.substr(w + std::strlen(word)));
            std::printf("%s %.1f captured per second\n", word, captured / seconds);
        }
    }
    std::printf("ffmpeg + libx264 over the same %.0f s: %.2f cores (%.1f CPU s)\n", seconds, ffmpegCpu / seconds, ffmpegCpu);
    nginx.stop();
    std::printf("what nginx recorded:\n");
    for (const char* key : {"wide", "tall", "ffwide", "fftall"}) keyFigures(std::string(key[0] == 'f' ? "ffmpeg " : "castwin ") + (key[0] == 'f' ? key + 2 : key), nginx.recording(key));
    return r.exit_code;
}
