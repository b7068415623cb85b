#include "loader/loader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtguard/rtguard.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/lines.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "platform/net/net.h"

namespace auralith::loader {
namespace {

using testsupport::TempDir;

std::vector<std::string> ffmpeg_argv(const std::vector<std::string>& args) {
    static const std::string program = testsupport::program_path("ffmpeg");
    std::vector<std::string> argv = {program.empty() ? "/usr/bin/ffmpeg" : program, "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs the ffmpeg command.
void ffmpeg(const std::vector<std::string>& args) {
    const auto r = testsupport::run_process(ffmpeg_argv(args), {}, std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << "ffmpeg " << ::testing::PrintToString(args) << ": " << r.err;
}

// Runs several ffmpeg commands at once (making test files one by one would take most of the
// test's time).
void ffmpeg_all(const std::vector<std::vector<std::string>>& jobs) {
    constexpr std::size_t at_once = 6;
    for (std::size_t first = 0; first < jobs.size(); first += at_once) {
        std::vector<std::unique_ptr<testsupport::Child>> running;
        for (std::size_t i = first; i < std::min(jobs.size(), first + at_once); ++i) {
            running.push_back(std::make_unique<testsupport::Child>(ffmpeg_argv(jobs[i])));
        }
        for (std::size_t i = 0; i < running.size(); ++i) {
            const auto r = running[i]->wait(std::chrono::seconds(60));
            ASSERT_EQ(r.exit_code, 0) << "ffmpeg " << ::testing::PrintToString(jobs[first + i]) << ": " << r.err;
        }
    }
}

// Test signals: two rising and falling chirps, so that a decoder's delay shows as one clear
// lag (a steady tone would match at every period), and left and right never look alike.
constexpr double left_amp = 0.5, right_amp = 0.3;
double left_ref(double t) { return left_amp * std::sin(2.0 * M_PI * (200.0 * t + 900.0 * t * t)); }
double right_ref(double t) { return right_amp * std::sin(2.0 * M_PI * (1500.0 * t - 400.0 * t * t)); }
const char* const stereo_exprs =
    "0.5*sin(2*PI*(200*t+900*t*t))|0.3*sin(2*PI*(1500*t-400*t*t))";

std::string source(const char* exprs, int rate, double seconds) {
    return std::string("aevalsrc=exprs=") + exprs + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

// A test file made from the chirps (or other expressions) with the given encoder arguments.
struct Made {
    std::string name;
    int rate;
    double seconds;
    std::vector<std::string> codec;
    const char* exprs = stereo_exprs;
};

std::vector<std::string> make_args(const TempDir& dir, const Made& m) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", source(m.exprs, m.rate, m.seconds)};
    args.insert(args.end(), m.codec.begin(), m.codec.end());
    args.push_back(dir.file(m.name));
    return args;
}

std::string make_file(const TempDir& dir, const Made& m) {
    ffmpeg(make_args(dir, m));
    return dir.file(m.name);
}

void make_files(const TempDir& dir, const std::vector<Made>& list) {
    std::vector<std::vector<std::string>> jobs;
    for (const Made& m : list) { jobs.push_back(make_args(dir, m)); }
    ffmpeg_all(jobs);
}

// The reference signal sampled at `rate`, long enough for any lag searched below.
std::vector<double> sampled(double (*ref)(double), int rate, std::size_t n) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) { out[i] = ref(static_cast<double>(i) / rate); }
    return out;
}

// Largest difference from the reference over its frames, the decoded plane read from `lag`
// on; a plane that ends early counts as wrong.
double max_error(const deck::Plane& plane, const std::vector<double>& ref, std::size_t lag = 0) {
    double worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const double x = lag + i < plane.size() ? plane[lag + i] : 1e9;
        worst = std::max(worst, std::fabs(x - ref[i]));
    }
    return worst;
}

// Normalised correlation of the decoded plane from `lag` on with the reference over frames
// [from, to), and the decoded-to-reference energy ratio in dB over the same span.
struct Match { double correlation = 0.0; double energy_db = 0.0; };
Match match_at(const deck::Plane& plane, const std::vector<double>& ref, std::size_t lag,
               std::size_t from, std::size_t to) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = from; i < to && i < ref.size() && lag + i < plane.size(); ++i) {
        const double x = plane[lag + i], y = ref[i];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    Match m;
    if (xx > 0 && yy > 0) {
        m.correlation = xy / std::sqrt(xx * yy);
        m.energy_db = 10.0 * std::log10(xx / yy);
    }
    return m;
}

// The lag (decoder and encoder delay) at which the plane best matches the reference, searched
// over a 2048-frame window a tenth of a second in.
std::size_t best_lag(const deck::Plane& plane, const std::vector<double>& ref, int rate,
                     std::size_t max_lag) {
    const std::size_t from = static_cast<std::size_t>(rate) / 10, to = from + 2048;
    std::size_t best = 0;
    double best_corr = -2.0;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        const double c = match_at(plane, ref, lag, from, to).correlation;
        if (c > best_corr) { best_corr = c; best = lag; }
    }
    return best;
}

enum class Kind { exact, adpcm, lossy };

struct CodecCase {
    const char* name;
    const char* file;
    int rate;
    std::vector<std::string> codec;
    Kind kind;
    // exact: largest sample error (the format's quantisation step, below); frames past the
    //        source's that a block format pads with.
    // lossy: smallest delay the decoded record must keep (encoder delay plus decoder delay).
    double tolerance;
    std::size_t extra_frames;
    std::size_t min_lag;
};

// Tolerances of the sample-exact formats: half a step of the stored resolution (16 bit:
// 2^-16 = 1.5e-5; 8 bit: 2^-8 = 0.0039), for A-law and mu-law half the companding step of the
// segment that holds 0.5 (2^-5 / 2 = 0.0156). The 4-bit ADPCM codecs only follow the signal
// (their step adapts, so the error is large where a block starts on a steep slope): they are
// checked like the lossy codecs, but at no delay.
const CodecCase codec_cases[] = {
    {"WAV 16-bit", "s16.wav", 44100, {"-c:a", "pcm_s16le"}, Kind::exact, 1.6e-5, 0, 0},
    {"WAV 8-bit", "u8.wav", 22050, {"-c:a", "pcm_u8"}, Kind::exact, 0.0040, 0, 0},
    {"WAV 24-bit", "s24.wav", 48000, {"-c:a", "pcm_s24le"}, Kind::exact, 1e-6, 0, 0},
    {"WAV 32-bit", "s32.wav", 44100, {"-c:a", "pcm_s32le"}, Kind::exact, 1e-6, 0, 0},
    {"WAV float", "f32.wav", 96000, {"-c:a", "pcm_f32le"}, Kind::exact, 1e-6, 0, 0},
    {"WAV double", "f64.wav", 44100, {"-c:a", "pcm_f64le"}, Kind::exact, 1e-6, 0, 0},
    {"WAV A-law", "alaw.wav", 8000, {"-c:a", "pcm_alaw"}, Kind::exact, 0.0157, 0, 0},
    {"WAV mu-law", "mulaw.wav", 8000, {"-c:a", "pcm_mulaw"}, Kind::exact, 0.0157, 0, 0},
    {"WAV IMA ADPCM", "ima.wav", 44100, {"-c:a", "adpcm_ima_wav"}, Kind::adpcm, 0, 2048, 0},
    {"WAV MS ADPCM", "msadpcm.wav", 44100, {"-c:a", "adpcm_ms"}, Kind::adpcm, 0, 2048, 0},
    {"AIFF", "a.aiff", 44100, {"-c:a", "pcm_s16be"}, Kind::exact, 1.6e-5, 0, 0},
    {"FLAC", "a.flac", 44100, {"-c:a", "flac"}, Kind::exact, 1.6e-5, 0, 0},
    {"FLAC 24-bit", "a24.flac", 96000, {"-c:a", "flac", "-sample_fmt", "s32"}, Kind::exact, 1e-6, 0, 0},
    {"Ogg FLAC", "f.oga", 48000, {"-c:a", "flac", "-f", "ogg"}, Kind::exact, 1.6e-5, 0, 0},
    {"Matroska FLAC", "a.mkv", 44100, {"-c:a", "flac"}, Kind::exact, 1.6e-5, 0, 0},
    {"Matroska PCM", "pcm.mka", 44100, {"-c:a", "pcm_s16le"}, Kind::exact, 1.6e-5, 0, 0},
    {"MP2", "a.mp2", 48000, {"-c:a", "mp2", "-b:a", "256k"}, Kind::lossy, 0, 4096, 480},
    {"MP3", "a.mp3", 44100, {"-c:a", "libmp3lame", "-b:a", "192k"}, Kind::lossy, 0, 4096, 1105},
    {"Ogg Vorbis", "v.ogg", 44100, {"-c:a", "libvorbis", "-q:a", "6"}, Kind::lossy, 0, 4096, 0},
    {"AAC ADTS", "a.aac", 44100, {"-c:a", "aac", "-b:a", "192k", "-f", "adts"}, Kind::lossy, 0, 4096, 1024},
    {"AAC M4A", "a.m4a", 48000, {"-c:a", "aac", "-b:a", "192k"}, Kind::lossy, 0, 4096, 1024},
    {"WebM Vorbis", "a.webm", 48000, {"-c:a", "libvorbis", "-q:a", "6"}, Kind::lossy, 0, 4096, 0},
    {"Matroska MP3", "mp3.mka", 44100, {"-c:a", "libmp3lame", "-b:a", "192k"}, Kind::lossy, 0, 4096, 529},
    // Opus has its own decoder here; the record keeps its pre-skip like every other delay.
    {"Ogg Opus", "o.opus", 48000, {"-c:a", "libopus", "-b:a", "160k"}, Kind::lossy, 0, 4096, 312},
};

class LoaderFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new TempDir(); }
    static void TearDownTestSuite() { delete dir_; dir_ = nullptr; }
    static TempDir* dir_;
};
TempDir* LoaderFiles::dir_ = nullptr;

TEST_F(LoaderFiles, every_container_and_codec_decodes_to_its_source) {
    constexpr double seconds = 1.0;
    std::vector<Made> files;
    for (const CodecCase& c : codec_cases) { files.push_back({c.file, c.rate, seconds, c.codec}); }
    make_files(*dir_, files);
    for (const CodecCase& c : codec_cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_->file(c.file);
        const auto source_frames = static_cast<std::size_t>(c.rate * seconds);
        const Decoded d = decode_file(path, 77);
        ASSERT_EQ(d.failure, Failure::none) << d.reason();
        ASSERT_TRUE(d.record);
        const deck::Record& r = *d.record;
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.id, 77u);
        ASSERT_EQ(r.planes.size(), 2u);
        EXPECT_EQ(r.planes[0].size(), r.frames);
        EXPECT_EQ(r.planes[1].size(), r.frames);
        EXPECT_EQ(r.filled, (std::vector<deck::FrameRange>{{0, r.frames}}));
        EXPECT_GE(r.frames, source_frames);
        EXPECT_LE(r.frames, source_frames + c.extra_frames);
        const std::vector<double> left_want = sampled(left_ref, c.rate, source_frames);
        const std::vector<double> right_want = sampled(right_ref, c.rate, source_frames);
        if (c.kind == Kind::exact) {
            EXPECT_LE(max_error(r.planes[0], left_want), c.tolerance);
            EXPECT_LE(max_error(r.planes[1], right_want), c.tolerance);
            continue;
        }
        // Lossy: the delay the encoder and decoder add stays at the start of the record, so
        // the match is found at a lag of at least that delay. Past it, a codec at these bit
        // rates keeps this band-limited chirp with correlation above 0.99 (an error 20 dB
        // below the signal) and its level within 1 dB; a swapped or missing channel gives a
        // correlation near 0.
        const std::size_t lag = best_lag(r.planes[0], left_want, c.rate, 4096);
        if (c.kind == Kind::adpcm) {
            EXPECT_EQ(lag, 0u);
        }
        EXPECT_GE(lag, c.min_lag);
        const std::size_t from = static_cast<std::size_t>(c.rate) / 20;
        const std::size_t to = source_frames - static_cast<std::size_t>(c.rate) / 20;
        const Match left = match_at(r.planes[0], left_want, lag, from, to);
        const Match right = match_at(r.planes[1], right_want, lag, from, to);
        EXPECT_GT(left.correlation, 0.99);
        EXPECT_GT(right.correlation, 0.99);
        EXPECT_LT(std::fabs(left.energy_db), 1.0);
        EXPECT_LT(std::fabs(right.energy_db), 1.0);
        for (std::size_t i = 0; i + 1 < lag && i < 64; ++i) {
            ASSERT_LT(std::fabs(r.planes[0][i]), 0.05f) << "frame " << i << " is before the signal";
        }
    }
}

TEST_F(LoaderFiles, mono_is_duplicated_and_channels_past_two_are_dropped) {
    const char* mono = "0.5*sin(2*PI*(200*t+900*t*t))";
    // Six channels: left and right chirps first, then four loud tones that must not leak.
    const char* six = "0.5*sin(2*PI*(200*t+900*t*t))|0.3*sin(2*PI*(1500*t-400*t*t))|0.9*sin(2*PI*100*t)|"
                      "0.9*sin(2*PI*3000*t)|0.9|-0.9";
    struct Case { const char* name; const char* file; const char* exprs; std::vector<std::string> codec;
                  bool lossy; };
    const Case cases[] = {
        {"mono WAV", "m.wav", mono, {"-c:a", "pcm_s16le"}, false},
        {"mono FLAC", "m.flac", mono, {}, false},
        {"mono MP3", "m.mp3", mono, {"-c:a", "libmp3lame", "-b:a", "128k"}, true},
        {"six-channel WAV", "six.wav", six, {"-c:a", "pcm_s16le"}, false},
        {"six-channel FLAC", "six.flac", six, {}, false},
        {"six-channel AAC", "six.m4a", six, {"-c:a", "aac", "-b:a", "768k"}, true},
    };
    std::vector<Made> files;
    for (const Case& c : cases) { files.push_back({c.file, 44100, 1.0, c.codec, c.exprs}); }
    make_files(*dir_, files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_->file(c.file);
        const Decoded d = decode_file(path, 1);
        ASSERT_EQ(d.failure, Failure::none) << d.reason();
        const deck::Record& r = *d.record;
        ASSERT_EQ(r.planes.size(), 2u);
        const bool is_mono = c.exprs == mono;
        if (is_mono) {
            EXPECT_EQ(r.planes[0], r.planes[1]);
        }
        const std::vector<double> left_want = sampled(left_ref, 44100, 44100);
        const std::vector<double> right_want = sampled(is_mono ? left_ref : right_ref, 44100, 44100);
        if (!c.lossy) {
            EXPECT_EQ(r.frames, 44100u);
            EXPECT_LE(max_error(r.planes[0], left_want), 1.6e-5);
            EXPECT_LE(max_error(r.planes[1], right_want), 1.6e-5);
            continue;
        }
        const std::size_t lag = best_lag(r.planes[0], left_want, 44100, 4096);
        EXPECT_GT(match_at(r.planes[0], left_want, lag, 2205, 41895).correlation, 0.99);
        EXPECT_GT(match_at(r.planes[1], right_want, lag, 2205, 41895).correlation, 0.99);
    }
}

TEST_F(LoaderFiles, a_file_cut_short_keeps_what_was_decoded_before_the_cut) {
    struct Case { const char* name; const char* file; std::vector<std::string> codec; bool exact; };
    const Case cases[] = {
        {"WAV", "cut.wav", {"-c:a", "pcm_s16le"}, true},
        {"FLAC", "cut.flac", {}, true},
        {"Matroska FLAC", "cut.mkv", {"-c:a", "flac"}, true},
        {"MP3", "cut.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, false},
        {"Ogg Vorbis", "cut.ogg", {"-c:a", "libvorbis"}, false},
        {"AAC ADTS", "cut.aac", {"-c:a", "aac", "-f", "adts"}, false},
        {"M4A, index first", "cut.m4a", {"-c:a", "aac", "-movflags", "+faststart"}, false},
    };
    constexpr int rate = 44100;
    constexpr std::size_t full = 3 * rate;
    std::vector<Made> files;
    for (const Case& c : cases) { files.push_back({c.file, rate, 3.0, c.codec}); }
    make_files(*dir_, files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_->file(c.file);
        // Cut at 60% of the bytes, at an odd offset so that the cut splits a packet.
        const auto size = std::filesystem::file_size(path);
        std::filesystem::resize_file(path, size * 6 / 10 | 1);
        const Decoded d = decode_file(path, 1);
        ASSERT_EQ(d.failure, Failure::none) << d.reason();
        const deck::Record& r = *d.record;
        // Ogg spends its first pages on the codec's tables, so less than 60% of the audio is
        // left there; a quarter is left in every case.
        EXPECT_GT(r.frames, full / 4);
        EXPECT_LT(r.frames, full * 7 / 10);
        EXPECT_EQ(r.filled, (std::vector<deck::FrameRange>{{0, r.frames}}));
        if (c.exact) {
            EXPECT_LE(max_error(r.planes[0], sampled(left_ref, rate, r.frames)), 1.6e-5);
            EXPECT_LE(max_error(r.planes[1], sampled(right_ref, rate, r.frames)), 1.6e-5);
        }
    }
}

TEST_F(LoaderFiles, damaged_packets_in_the_middle_are_skipped) {
    // kept: the least share of the frames that must survive.
    struct Case { const char* name; const char* file; std::vector<std::string> codec; double kept; };
    const Case cases[] = {
        {"MP3", "bad.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 0.8},
        {"FLAC", "bad.flac", {}, 0.8},
        {"AAC ADTS", "bad.aac", {"-c:a", "aac", "-f", "adts"}, 0.8},
        {"Matroska FLAC", "bad.mka", {"-c:a", "flac"}, 0.8},
        // The Ogg reader gives no packet after a page whose checksum fails: the record keeps
        // what came before the damage, as for a file cut short.
        {"Ogg Vorbis", "bad.ogg", {"-c:a", "libvorbis"}, 0.25},
    };
    constexpr int rate = 44100;
    constexpr std::size_t full = 3 * rate;
    std::vector<Made> files;
    for (const Case& c : cases) { files.push_back({c.file, rate, 3.0, c.codec}); }
    make_files(*dir_, files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_->file(c.file);
        // 600 bytes of noise over the middle of the file.
        std::string bytes = TempDir::read(path);
        std::uint32_t x = 12345;
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 600; ++i) {
            x = x * 1664525u + 1013904223u;
            bytes[i] = static_cast<char>(x >> 24);
        }
        dir_->write(c.file, bytes);
        const Decoded d = decode_file(path, 1);
        ASSERT_EQ(d.failure, Failure::none) << d.reason();
        // What the damage cost is dropped; the rest of the file is still there.
        EXPECT_GT(static_cast<double>(d.record->frames), c.kept * full);
        EXPECT_LT(d.record->frames, full + 4096);
        const auto& left = d.record->planes[0];
        double tail = 0;
        for (std::size_t i = left.size() - rate / 4; i < left.size(); ++i) { tail += left[i] * left[i]; }
        EXPECT_GT(tail, 0.0) << "the record ends in silence";
    }
}

TEST_F(LoaderFiles, the_extension_is_only_a_hint) {
    make_files(*dir_, {{"hint.wav", 44100, 0.5, {"-c:a", "pcm_s16le"}}, {"hint.mp3", 44100, 0.5, {"-c:a", "libmp3lame"}}});
    const std::string wav = dir_->file("hint.wav");
    const std::string mp3 = dir_->file("hint.mp3");
    struct Case { const char* name; std::string from; const char* as; double rate; };
    const Case cases[] = {
        {"no extension", wav, "noext", 44100.0},
        {"MP3 named .wav", mp3, "really-mp3.wav", 44100.0},
        {"WAV named .mp3", wav, "really-wav.mp3", 44100.0},
        {"dot-file", wav, ".hidden", 44100.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_->file(c.as);
        std::filesystem::copy_file(c.from, path, std::filesystem::copy_options::overwrite_existing);
        const Decoded d = decode_file(path, 1);
        ASSERT_EQ(d.failure, Failure::none) << d.reason();
        EXPECT_EQ(d.record->rate, c.rate);
        EXPECT_GE(d.record->frames, 22050u);
    }
}

TEST(FileHint, extension_of_the_last_component) {
    struct Case { const char* path; const char* want; };
    const Case cases[] = {
        {"/music/a.mp3", "mp3"}, {"a.tar.flac", "flac"}, {"/music.d/track", ""},
        {"/music/.hidden", ""},  {"/music/..", ""},      {"/x/file.", ""},
        {"noext", ""},           {"", ""},               {"dir/a.M4A", "M4A"},
        {"a.\xff\xfe", ""},      {"a.\xc3\xa9", "\xc3\xa9"},
    };
    for (const Case& c : cases) { EXPECT_EQ(file_hint(c.path), c.want) << c.path; }
}

TEST_F(LoaderFiles, files_that_give_no_record_fail_with_their_reason) {
    const std::string empty = dir_->write("empty.wav", "");
    const std::string text = dir_->write("notes.txt", "these are not the samples you are looking for\n");
    const std::string fake = dir_->write("notes.mp3", "these are not the samples you are looking for\n");
    std::string image = dir_->file("cover.png");
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", image});
    std::string video = dir_->file("video.mkv");
    ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.2", "-c:v", "ffv1", video});
    std::string silent = dir_->file("nothing.wav");
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "0", "-c:a", "pcm_s16le", silent});
    std::filesystem::create_directory(dir_->file("folder.wav"));
    const std::string fifo = dir_->file("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case { const char* name; std::string path; std::string reason; };
    const Case cases[] = {
        {"missing", dir_->file("missing.flac"), "open: No such file or directory"},
        {"a folder", dir_->file("folder.wav"), "open: Is a directory"},
        // Opening a named pipe for reading would wait for a writer; a device could be the
        // engine's own standard input.
        {"a named pipe", fifo, "open: not a regular file"},
        {"a device", "/dev/zero", "open: not a regular file"},
        {"the engine's input", "/dev/stdin", "open: not a regular file"},
        {"empty", empty, "probe: not an audio file"},
        {"text", text, "probe: not an audio file"},
        // The extension makes the probe try MP3, which then fails with the decoder's text.
        {"text named .mp3", fake, "probe: "},
        {"an image", image, "probe: not an audio file we read (png_pipe)"},
        {"video only", video, "no audio track"},
        {"no frames", silent, "no samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode_file(c.path, 1);
        EXPECT_FALSE(d.record);
        if (c.reason.ends_with(": ")) {  // only the prefix is ours
            EXPECT_TRUE(d.reason().starts_with(c.reason)) << d.reason();
            EXPECT_GT(d.reason().size(), c.reason.size());
        } else {
            EXPECT_EQ(d.reason(), c.reason);
        }
    }
}

TEST_F(LoaderFiles, a_file_past_the_frame_limit_is_refused) {
    // The limit is 518400000 frames in the engine; here a small one shows both checks: the
    // container's own length before decoding, and the count while decoding when the container
    // gives only a rough guess (ADTS AAC and MP3 without an index estimate from the bit rate).
    make_files(*dir_, {{"long.wav", 8000, 0.5, {"-c:a", "pcm_s16le"}},  // 4000 frames
                       {"long.aac", 8000, 0.5, {"-c:a", "aac", "-f", "adts"}},
                       {"long.mp3", 8000, 0.5, {"-c:a", "libmp3lame", "-write_xing", "0"}}});
    const std::string wav = dir_->file("long.wav");
    const std::string aac = dir_->file("long.aac");
    const std::string mp3 = dir_->file("long.mp3");
    struct Case { const char* name; std::string path; std::uint64_t limit; std::string reason; };
    const Case cases[] = {
        {"WAV at the limit", wav, 4000, ""},
        {"WAV one past", wav, 3999, "too long: about 4000 frames, past 3999"},
        {"WAV far past", wav, 100, "too long: about 4000 frames, past 100"},
        {"ADTS counted", aac, 2000, "too long: past 2000 frames"},
        {"MP3 counted", mp3, 2000, "too long: past 2000 frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode_file(c.path, 1, DecodeOptions{c.limit});
        EXPECT_EQ(d.reason(), c.reason);
        EXPECT_EQ(static_cast<bool>(d.record), c.reason.empty());
    }
    EXPECT_EQ(DecodeOptions{}.max_frames, 518400000u);
}

// A loopback listener that must never see a connection.
class Listener {
public:
    Listener() {
        const platform::net::Listener l = platform::net::listen_loopback(8, 0, true);
        fd_ = l.fd;
        port_ = l.port;
    }
    ~Listener() { ::close(fd_); }
    [[nodiscard]] int port() const { return port_; }
    // Connections made so far (each is accepted and closed).
    int connections() {
        int n = 0;
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) { ::close(c); }
        return n;
    }
private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(LoaderFiles, a_path_is_only_ever_a_local_file) {
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    const std::string at = "127.0.0.1:" + std::to_string(listener.port());
    const std::string real = make_file(*dir_, {"real.wav", 44100, 0.2, {"-c:a", "pcm_s16le"}});
    // Lists and playlists that name the real file or the listener: read as local files they
    // are not audio, and nothing they name is opened.
    const std::string hls = dir_->write(
        "list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://" + at + "/seg.ts\n#EXTINF:1,\n" +
                         real + "\n#EXT-X-ENDLIST\n");
    const std::string concat = dir_->write("list.ffconcat", "ffconcat version 1.0\nfile " + real + "\n");
    const std::string sdp = dir_->write("s.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                                  "m=audio " + std::to_string(listener.port()) + " RTP/AVP 0\n");
    struct Case { const char* name; std::string path; std::string reason; };
    const Case cases[] = {
        {"http", "http://" + at + "/a.mp3", "open: No such file or directory"},
        {"tcp", "tcp://" + at, "open: No such file or directory"},
        {"rtmp", "rtmp://" + at + "/live/a", "open: No such file or directory"},
        {"concat of a real file", "concat:" + real + "|" + real, "open: No such file or directory"},
        {"file: prefix", "file:" + real, "open: No such file or directory"},
        {"subfile of a real file", "subfile,,start,0,end,0,,:" + real, "open: No such file or directory"},
        {"HLS playlist", hls, "probe: not an audio file we read (hls)"},
        {"concat list", concat, "probe: not an audio file we read (concat)"},
        {"session description", sdp, "probe: not an audio file we read (sdp)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode_file(c.path, 1);
        EXPECT_FALSE(d.record);
        EXPECT_EQ(d.reason(), c.reason);
    }
    EXPECT_EQ(listener.connections(), 0);
    // The real file itself loads.
    EXPECT_EQ(decode_file(real, 1).failure, Failure::none);
}

// Collects the loader's error lines.
struct Errors {
    std::mutex mutex;
    std::vector<std::string> lines;
    ErrorSink sink() {
        return [this](const std::string& what) {
            std::lock_guard lock(mutex);
            lines.push_back(what);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
    // The lines once `count` have come (each deck's lane says its own), or after 30 s.
    std::vector<std::string> wait(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (taken().size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return taken();
    }
};

// Waits (a bounded while) until `done` holds a result; takes it.
std::optional<deck::LoadResult> wait_loaded(deck::DoneQueue& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto r = take_loaded(done)) { return r; }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// Waits for one finished load per id and expects them in that order.
void expect_loaded_in_order(deck::DoneQueue& done, const std::vector<std::uint64_t>& ids) {
    for (const std::uint64_t id : ids) {
        SCOPED_TRACE(id);
        const auto r = wait_loaded(done);
        ASSERT_TRUE(r && r->record);
        EXPECT_EQ(r->record->id, id);
    }
}

TEST_F(LoaderFiles, loads_finish_in_the_order_queued_and_failures_say_their_deck) {
    make_files(*dir_, {{"big.flac", 44100, 20.0, {}}, {"small.wav", 22050, 0.1, {"-c:a", "pcm_s16le"}}});
    const std::string big = dir_->file("big.flac");
    const std::string small = dir_->file("small.wav");
    deck::LoadQueues queues;
    Errors errors;
    // Queued before the thread starts, so both wait for it together.
    ASSERT_FALSE(queue_load(*queues.jobs, 1, 501, big));
    ASSERT_FALSE(queue_load(*queues.jobs, 2, 502, dir_->file("gone.mp3")));
    ASSERT_FALSE(queue_load(*queues.jobs, 1, 503, small));
    LoaderThread loader(queues, errors.sink());

    auto first = wait_loaded(*queues.done);
    ASSERT_TRUE(first);
    auto second = wait_loaded(*queues.done);
    ASSERT_TRUE(second);
    EXPECT_EQ(loaded_of(*first).id, 501u);
    EXPECT_EQ(loaded_of(*first).deck, 1u);
    EXPECT_EQ(loaded_of(*first).frames, 20u * 44100u);
    EXPECT_EQ(loaded_of(*first).seconds, 20.0);
    EXPECT_EQ(loaded_of(*second).id, 503u);
    EXPECT_EQ(loaded_of(*second).rate, 22050.0);
    EXPECT_EQ(errors.wait(1), std::vector<std::string>{"load deck 2: open: No such file or directory"});
    EXPECT_FALSE(take_loaded(*queues.done));
}

TEST_F(LoaderFiles, stopping_cuts_a_decode_short_without_a_line) {
    const std::string path = make_file(*dir_, {"stop.flac", 44100, 30.0, {}});
    std::atomic<bool> cancel{true};
    const Decoded d = decode_file(path, 1, DecodeOptions{max_record_frames, &cancel});
    EXPECT_EQ(d.failure, Failure::cancelled);
    EXPECT_FALSE(d.record);

    deck::LoadQueues queues;
    Errors errors;
    {
        LoaderThread loader(queues, errors.sink());
        ASSERT_FALSE(queue_load(*queues.jobs, 0, 1, path));
        while (queues.jobs->size() != 0) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    }  // stops at once, whether the decode had finished or not
    EXPECT_TRUE(errors.taken().empty());
    EXPECT_LE(queues.done->size(), 1u);
}

TEST(LoadPath, a_load_line_is_queued_only_with_a_deck_and_a_path) {
    struct Case { std::uint64_t deck; const char* path; std::optional<std::string> error; };
    const Case cases[] = {
        {0, "/m/a.mp3", std::nullopt},
        {3, "/m/b.flac", std::nullopt},
        {4, "/m/a.mp3", "load deck 4: no path"},
        {1, "", "load deck 1: no path"},
        {99, "", "load deck 99: no path"},
    };
    deck::LoaderQueue jobs;
    std::size_t queued = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(queue_load(jobs, c.deck, 10 + c.deck, c.path), c.error) << c.deck << " " << c.path;
        if (!c.error) {
            ++queued;
            auto job = jobs.pop();
            ASSERT_TRUE(job);
            EXPECT_EQ(job->deck, c.deck);
            EXPECT_EQ(job->id, 10 + c.deck);
            EXPECT_EQ(job->path, c.path);
        }
        EXPECT_EQ(jobs.size(), 0u);
    }
    EXPECT_EQ(queued, 2u);
}

TEST(LoadPath, the_loaded_line_carries_the_record_and_the_decode_time) {
    TempDir dir;
    const int fd = ::open(dir.file("lines").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        pipe::LineSink sink(fd);
        deck::LoadResult result{std::make_unique<deck::Record>(deck::Record::empty(42, 441000, 44100.0)), 3, 17};
        pipe::say(sink, pipe::Out{loaded_of(result)});
        deck::LoadResult odd{std::make_unique<deck::Record>(deck::Record::empty(7, 3, 8000.0)), 0, 0};
        pipe::say(sink, pipe::Out{loaded_of(odd)});
        error_lines(sink)("load deck 2: open: No such file or directory");
    }
    ::close(fd);
    EXPECT_TRUE(testsupport::lines_equal(
        TempDir::read(dir.file("lines")),
        {R"({"t":"loaded","deck":3,"id":42,"frames":441000,"rate":44100.0,"seconds":10.0,"decode_ms":17})",
         R"({"t":"loaded","deck":0,"id":7,"frames":3,"rate":8000.0,"seconds":0.000375,"decode_ms":0})",
         R"({"t":"error","what":"load deck 2: open: No such file or directory"})"}));
}

TEST(LoadPath, finished_loads_are_installed_in_order_and_said_only_when_accepted) {
    TempDir dir;
    const int fd = ::open(dir.file("lines").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    deck::DoneQueue done;
    done.push({std::make_unique<deck::Record>(deck::Record::empty(11, 48000, 48000.0)), 0, 5});
    done.push({std::make_unique<deck::Record>(deck::Record::empty(12, 22050, 44100.0)), 1, 6});
    done.push({std::make_unique<deck::Record>(deck::Record::empty(13, 8000, 8000.0)), 2, 7});
    std::vector<std::uint64_t> installed;
    std::vector<deck::RecordBox> kept;
    {
        pipe::LineSink sink(fd);
        // The backlog refuses the second install.
        const Install install = [&](std::uint64_t deck, deck::RecordBox& record) {
            if (record->id == 12) { return false; }
            installed.push_back(deck);
            kept.push_back(std::move(record));
            return true;
        };
        EXPECT_EQ(hand_on_loaded(done, install, sink), 3u);
        EXPECT_EQ(hand_on_loaded(done, install, sink), 0u);
    }
    ::close(fd);
    EXPECT_EQ(installed, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_TRUE(testsupport::lines_equal(
        TempDir::read(dir.file("lines")),
        {R"({"t":"loaded","deck":0,"id":11,"frames":48000,"rate":48000.0,"seconds":1.0,"decode_ms":5})",
         R"({"t":"error","what":"command backlog full"})",
         R"({"t":"loaded","deck":2,"id":13,"frames":8000,"rate":8000.0,"seconds":1.0,"decode_ms":7})"}));
}

// A decoder the test holds inside its work until released.
struct HeldDecoder {
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    Decoder decoder() {
        return [this](const deck::LoadJob& job) {
            {
                std::unique_lock lock(mutex);
                inside = true;
                cv.notify_all();
                cv.wait(lock, [this] { return release; });
            }
            Decoded d;
            d.record = std::make_unique<deck::Record>(deck::Record::empty(job.id, 480, 48000.0));
            d.record->filled = {{0, 480}};
            return d;
        };
    }
    void wait_inside() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return inside; });
    }
    void let_go() {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    }
};

TEST(LoaderThread, a_decode_in_progress_holds_no_lock_that_anyone_waits_for) {
    deck::LoadQueues queues;
    Errors errors;
    HeldDecoder held;
    LoaderThread loader(queues, errors.sink(), held.decoder());
    ASSERT_FALSE(queue_load(*queues.jobs, 0, 9, "held"));
    held.wait_inside();
    // While the loader decodes: the control loop's poll of the done queue finds it free (not
    // busy) and empty, and more jobs can be queued.
    deck::LoadResult out;
    for (int i = 0; i < 100; ++i) { ASSERT_EQ(queues.done->try_pop(out), rt::Poll::empty); }
    ASSERT_FALSE(queue_load(*queues.jobs, 0, 10, "next"));  // the same deck: it waits its turn
    // A rendering-thread stand-in runs meanwhile without a lock, an allocation or a wait.
    std::atomic<bool> ran{false};
    testsupport::reset_rt_violations();
    std::thread render([&] {
        rtguard::Scope rt;
        float block[256] = {};
        for (int q = 0; q < 1000; ++q) {
            for (float& s : block) { s = s * 0.5f + 0.25f; }
        }
        ran.store(block[0] > 0.0f);
    });
    render.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(testsupport::rt_violations(), 0u);
    held.let_go();
    expect_loaded_in_order(*queues.done, {9, 10});
    EXPECT_TRUE(errors.taken().empty());
}

// What the stand-in decoders below give: a record of one silent frame.
Decoded one_frame_record(std::uint64_t id) {
    Decoded d;
    d.record = std::make_unique<deck::Record>(deck::Record::empty(id, 1, 48000.0));
    return d;
}

// A decode that takes long on one deck holds up no load on another; the loads of one deck
// still finish in the order queued.
TEST(LoaderThread, a_long_decode_on_one_deck_holds_up_no_other_deck) {
    deck::LoadQueues queues;
    Errors errors;
    std::atomic<bool> release{false};
    Decoder stubborn = [&release](const deck::LoadJob& job) {
        while (job.path == "stubborn" && !release.load()) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
        return one_frame_record(job.id);
    };
    LoaderThread loader(queues, errors.sink(), stubborn);
    ASSERT_FALSE(queue_load(*queues.jobs, 0, 1, "stubborn"));
    ASSERT_FALSE(queue_load(*queues.jobs, 0, 2, "after it"));
    ASSERT_FALSE(queue_load(*queues.jobs, 1, 3, "other deck"));
    auto other = wait_loaded(*queues.done);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->record->id, 3u);
    EXPECT_FALSE(take_loaded(*queues.done)) << "deck 0's second load waits for its first";
    release.store(true);
    expect_loaded_in_order(*queues.done, {1, 2});
    EXPECT_TRUE(errors.taken().empty());
}

TEST(LoaderThread, decode_ms_counts_the_whole_job) {
    deck::LoadQueues queues;
    Errors errors;
    Decoder slow = [](const deck::LoadJob& job) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return one_frame_record(job.id);
    };
    LoaderThread loader(queues, errors.sink(), slow);
    ASSERT_FALSE(queue_load(*queues.jobs, 2, 1, "x"));
    auto r = wait_loaded(*queues.done);
    ASSERT_TRUE(r);
    EXPECT_GE(r->decode_ms, 30u);
    EXPECT_EQ(r->deck, 2u);
}

TEST(LoaderThread, a_decoder_that_throws_costs_only_its_job) {
    deck::LoadQueues queues;
    Errors errors;
    Decoder odd = [](const deck::LoadJob& job) -> Decoded {
        if (job.path == "throw") { throw std::runtime_error("boom"); }
        return one_frame_record(job.id);
    };
    LoaderThread loader(queues, errors.sink(), odd);
    // On one deck, so the lane that threw is the one that goes on.
    ASSERT_FALSE(queue_load(*queues.jobs, 3, 1, "throw"));
    ASSERT_FALSE(queue_load(*queues.jobs, 3, 2, "fine"));
    auto r = wait_loaded(*queues.done);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record->id, 2u);
    EXPECT_EQ(errors.taken(), std::vector<std::string>{"load deck 3: decode: internal error"});
}

}  // namespace
}  // namespace auralith::loader
