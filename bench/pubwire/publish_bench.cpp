// CPU cost of publishing: seconds of processor time per minute of a 6 Mbit/s H.264 + AAC stream
// published in real time to nginx on loopback, for pubwire (the caller handing frames to the C
// interface plus the destination worker) and for `ffmpeg -re -i <same flv> -c copy -f flv
// rtmp://...`, and their ratio.
//
//   pubwire_bench [seconds=20] [kbps=6000]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/internal.h"
#include "lib/pubwire.h"
#include "media_file.h"
#include "testsupport/process.h"
#include "testsupport/rtmp_server.h"
#include "testsupport/temp_dir.h"

namespace {

double cpu_seconds(int who) {
    rusage r{};
    ::getrusage(who, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

bool queue_open(so_streamer* h) {
    pubwire::Streamer& s = pubwire::streamer_of(h);
    std::lock_guard lock(s.inner()->outs_mu);
    if (s.inner()->outs.empty()) return false;
    auto& out = *s.inner()->outs.front();
    std::lock_guard q(out.queue_mu);
    return out.queue.open;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int kbps = argc > 2 ? std::atoi(argv[2]) : 6000;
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
    so_set_output(h, "bench", "Bench", server.url().c_str(), "pubwire_bench", 0);
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!queue_open(h) && std::chrono::steady_clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double ours_before = cpu_seconds(RUSAGE_SELF);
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
    char status[4096];
    so_poll(h, status, sizeof status);
    so_stop(h);
    const double ours = cpu_seconds(RUSAGE_SELF) - ours_before;
    const double media_s = static_cast<double>(last) / 1000.0;

    // ffmpeg on the same file.
    const double theirs_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto r = testsupport::run_process({"/usr/bin/ffmpeg", "-v", "error", "-re", "-i", flv, "-c", "copy", "-f", "flv",
                                             server.url() + "/ffmpeg_bench"},
                                            {}, std::chrono::seconds(static_cast<int>(seconds) + 60));
    const double theirs = cpu_seconds(RUSAGE_CHILDREN) - theirs_before;
    if (r.exit_code != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
        return 1;
    }

    const double per_min = 60.0 / media_s;
    std::printf("media: %.1f s at %d kbit/s (1920x1080, 30 fps, AAC 128 kbit/s)\n", media_s, kbps);
    std::printf("status at the end: %s\n", status);
    std::printf("pubwire: %.3f CPU s per minute\n", ours * per_min);
    std::printf("ffmpeg -re -c copy: %.3f CPU s per minute\n", theirs * per_min);
    std::printf("ratio pubwire / ffmpeg: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
    return 0;
}
