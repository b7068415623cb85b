// Decode throughput of the file loader: seconds of audio decoded into a record per second of
// wall time (the "audio_s_per_s" counter), for a 5-minute 44.1 kHz stereo MP3 (192 kb/s) and
// FLAC made with the ffmpeg command at start, against the ffmpeg command decoding the same
// file to 32-bit floats:
//
//   ffmpeg -nostdin -v error -i FILE -f f32le -y /dev/null
//
// The audio is pink noise with a tone on each side, a hard case for both codecs (FLAC cannot
// shrink noise much, so it has more bytes to read per second than music usually has).
//
//   build/release/bench/loader_bench
//   build/release/bench/loader_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loader/loader.h"

extern char** environ;

namespace {

constexpr double seconds_of_audio = 300.0;

std::filesystem::path work_dir;

// Runs a program to its end; true when it exits with 0.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) { args.push_back(const_cast<char*>(a.c_str())); }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) { return false; }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) { return false; }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string make(const std::string& name, const std::vector<std::string>& codec) {
    const std::string path = (work_dir / name).string();
    const std::string d = std::to_string(seconds_of_audio);
    std::vector<std::string> argv = {
        "ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_complex",
        "anoisesrc=c=pink:a=0.2:r=44100:s=1:d=" + d + ",volume=1[n1];"
        "anoisesrc=c=pink:a=0.2:r=44100:s=2:d=" + d + "[n2];"
        "sine=f=440:r=44100:d=" + d + "[t1];sine=f=660:r=44100:d=" + d + "[t2];"
        "[n1][t1]amix=inputs=2:normalize=0[l];[n2][t2]amix=inputs=2:normalize=0[r];"
        "[l][r]join=inputs=2:channel_layout=stereo[out]",
        "-map", "[out]"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(path);
    if (!run(argv)) {
        std::fprintf(stderr, "loader_bench: ffmpeg could not make %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

void decode_with_loader(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        auralith::loader::Decoded d = auralith::loader::decode_file(path, 1);
        if (!d.record) {
            state.SkipWithError(d.reason().c_str());
            return;
        }
        benchmark::DoNotOptimize(d.record->planes[0].data());
        state.counters["frames"] = static_cast<double>(d.record->frames);
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(seconds_of_audio, benchmark::Counter::kIsIterationInvariantRate);
}

void decode_with_ffmpeg_command(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        if (!run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "f32le", "-y", "/dev/null"})) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    state.counters["audio_s_per_s"] =
        benchmark::Counter(seconds_of_audio, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/loader-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) { return 1; }
    work_dir = pattern;

    const std::string mp3 = make("five.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"});
    const std::string flac = make("five.flac", {"-c:a", "flac"});

    for (const auto& [name, path] : {std::pair{"mp3", mp3}, std::pair{"flac", flac}}) {
        benchmark::RegisterBenchmark((std::string("loader/") + name).c_str(), decode_with_loader, path)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
        benchmark::RegisterBenchmark((std::string("ffmpeg_command/") + name).c_str(), decode_with_ffmpeg_command, path)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
    }
    // The command's own start-up, on a file a tenth of a second long: most of the command's
    // time on short files, and part of it on long ones.
    const std::string tiny = (work_dir / "tiny.flac").string();
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=r=44100:d=0.1", tiny})) { return 1; }
    benchmark::RegisterBenchmark("ffmpeg_command/start_up_0.1s_flac", [tiny](benchmark::State& state) {
        for (auto _ : state) {
            if (!run({"ffmpeg", "-nostdin", "-v", "error", "-i", tiny, "-f", "f32le", "-y", "/dev/null"})) {
                state.SkipWithError("ffmpeg failed");
                return;
            }
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
    return 0;
}
