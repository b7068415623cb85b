// CPU cost of publishing: seconds of processor time per minute of a 6 Mbit/s H.264 + AAC stream
// published in real time to nginx on loopback, for pubwire (the caller handing frames to the C
// interface plus the destination worker) and for `ffmpeg -re -i <same flv> -c copy -f flv
// rtmp://...`, and their ratio. With several destinations pubwire publishes the one stream to each
// (every packet is shared by all of them), and as many ffmpeg processes run side by side.
// Processor time is split into user time and system time (the kernel's share: system calls and
// the loopback TCP path that a send runs through).
//
//   pubwire_bench [seconds=20] [kbps=6000] [destinations=1] [ours]
//
// With "ours" only pubwire runs (for profiling it with perf or strace).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/internal.h"
#include "lib/pubwire.h"
#include "media_file.h"
#include "testsupport/process.h"
#include "testsupport/rtmp_server.h"
#include "testsupport/temp_dir.h"

namespace {

struct Cpu {
    double user = 0, system = 0;
    [[nodiscard]] double total() const { return user + system; }
    Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system}; }
};

Cpu cpu_seconds(int who) {
    rusage r{};
    ::getrusage(who, &r);
    const auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return {s(r.ru_utime), s(r.ru_stime)};
}

bool queues_open(so_streamer* h) {
    pubwire::Streamer& s = pubwire::streamer_of(h);
    std::lock_guard lock(s.inner()->outs_mu);
    if (s.inner()->outs.empty()) return false;
    for (const auto& out : s.inner()->outs) {
        std::lock_guard q(out->queue_mu);
        if (!out->queue.open) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int kbps = argc > 2 ? std::atoi(argv[2]) : 6000;
    const int destinations = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const bool ours_only = argc > 4 && std::string(argv[4]) == "ours";
    if (!testsupport::RtmpServer::available()) {
        std::fprintf(stderr, "nginx with the RTMP module is not installed\n");
        return 1;
    }
    testsupport::TempDir dir;
    const std::string flv = dir.file("bench.flv");
    std::fprintf(stderr, "making %.0f s of 1920x1080 H.264 at %d kbit/s...\n", seconds, kbps);
    if (const std::string err = pubwire::testing::make_flv(flv, seconds, 1920, 1080, 30, 60, kbps); !err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    const pubwire::testing::Feed feed = pubwire::testing::feed_of(pubwire::testing::read_flv(flv));
    testsupport::RtmpServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }

    // pubwire, fed in real time.
    so_streamer* h = so_new(48000, 128, 1920, 1080, 30, static_cast<std::uint32_t>(kbps), 0, 0, 0, 0);
    so_video_config(h, 0, feed.sps.data(), feed.sps.size(), feed.pps.data(), feed.pps.size());
    so_audio_config(h, feed.audio_config.data(), feed.audio_config.size());
    for (int i = 0; i < destinations; ++i) {
        const std::string id = "bench" + std::to_string(i);
        so_set_output(h, id.c_str(), id.c_str(), server.url().c_str(), ("pubwire_" + id).c_str(), 0);
    }
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!queues_open(h) && std::chrono::steady_clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Cpu ours_before = cpu_seconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    std::int64_t last = 0;
    for (const auto& f : feed.frames) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(f.dts));
        if (f.video) {
            so_video(h, 0, f.pts, f.dts, f.key ? 1 : 0, f.data.data(), f.data.size());
        } else {
            so_audio(h, f.dts, f.data.data(), f.data.size());
        }
        last = f.dts;
    }
    char status[8192];
    so_poll(h, status, sizeof status);
    so_stop(h);
    const Cpu ours = cpu_seconds(RUSAGE_SELF) - ours_before;
    const double media_s = static_cast<double>(last) / 1000.0;
    const double per_min = 60.0 / media_s;
    if (ours_only) {
        std::printf("pubwire: %.3f CPU s per minute (user %.3f, system %.3f)\n", ours.total() * per_min,
                    ours.user * per_min, ours.system * per_min);
        return 0;
    }

    // ffmpeg on the same file, one process per destination, side by side.
    const Cpu theirs_before = cpu_seconds(RUSAGE_CHILDREN);
    std::vector<std::unique_ptr<testsupport::Child>> ffmpegs;
    for (int i = 0; i < destinations; ++i) {
        ffmpegs.push_back(std::make_unique<testsupport::Child>(std::vector<std::string>{
            "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-i", flv, "-c", "copy", "-f", "flv",
            server.url() + "/ffmpeg_bench" + std::to_string(i)}));
    }
    for (auto& f : ffmpegs) {
        const auto r = f->wait(std::chrono::seconds(static_cast<int>(seconds) + 60));
        if (r.exit_code != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
            return 1;
        }
    }
    const Cpu theirs = cpu_seconds(RUSAGE_CHILDREN) - theirs_before;

    std::printf("media: %.1f s at %d kbit/s (1920x1080, 30 fps, AAC 128 kbit/s) to %d destination(s)\n", media_s, kbps,
                destinations);
    std::printf("status at the end: %s\n", status);
    std::printf("pubwire: %.3f CPU s per minute (user %.3f, system %.3f)\n", ours.total() * per_min, ours.user * per_min,
                ours.system * per_min);
    std::printf("ffmpeg -re -c copy x %d: %.3f CPU s per minute (user %.3f, system %.3f)\n", destinations,
                theirs.total() * per_min, theirs.user * per_min, theirs.system * per_min);
    std::printf("ratio pubwire / ffmpeg: %.2f\n", theirs.total() > 0 ? ours.total() / theirs.total() : 0.0);
    return 0;
}
