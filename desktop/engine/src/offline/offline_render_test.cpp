/*
 * Tests for the engine-free offline helpers: render_frames in quantum mode and in device-buffer
 * mode, read_planar and read_text_file. Each test works in its own temporary directory. The render
 * tests pass a fake QuantumStep that records each call or stamps samples, then read the output
 * file back and compare it. The file tests build small raw files, or use the endless and empty
 * device files, to reach each failure text.
 */
#include "offline/offline_render.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/temp_dir.h"

namespace auralith::main {
namespace {

// Views the file's bytes as native floats; a trailing partial float is dropped. The empty check
// keeps memcpy away from a null data pointer.
std::vector<float> floats(const std::string& bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) { std::memcpy(out.data(), bytes.data(), out.size() * 4); }
    return out;
}

TEST(OfflineRender, quanta_and_device_buffers_cover_every_frame_once) {
    struct Case {
        std::uint64_t frames, block, channels;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;  // (a, n) of each quantum
    };
    // In device mode each step fills a whole 128-frame quantum. Example with 300 frames and block
    // 100: the quantum at 0 fills the first buffer and gives 28 frames to the second. The quantum
    // at 128 completes the second buffer and gives 56 frames to the third. The quantum at 256
    // gives the last 44.
    const Case cases[] = {
        {300, 0, 2, {{0, 128}, {128, 128}, {256, 44}}},
        {300, 100, 2, {{0, 128}, {128, 128}, {256, 128}}},
        {256, 128, 1, {{0, 128}, {128, 128}}},
        {130, 1, 3, {{0, 128}, {128, 128}}},
        {0, 0, 2, {}},
        {0, 64, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("frames " + std::to_string(c.frames) + " block " + std::to_string(c.block));
        testsupport::TempDir dir;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
        // Each sample names its frame and channel, so the file shows where every frame came from.
        const QuantumStep step = [&](std::span<float> out, std::uint64_t a) -> std::optional<std::string> {
            const std::uint64_t n = out.size() / c.channels;
            steps.emplace_back(a, n);
            for (std::uint64_t i = 0; i < n; ++i) {
                for (std::uint64_t ch = 0; ch < c.channels; ++ch) {
                    out[i * c.channels + ch] = static_cast<float>((a + i) * 10 + ch);
                }
            }
            return std::nullopt;
        };
        {
            OutFile out;
            ASSERT_FALSE(out.open(dir.file("out.f32")));
            ASSERT_FALSE(render_frames(c.frames, c.block, c.channels, step, out));
            ASSERT_FALSE(out.flush());
        }
        EXPECT_EQ(steps, c.steps);
        const std::vector<float> got = floats(testsupport::TempDir::read(dir.file("out.f32")));
        ASSERT_EQ(got.size(), c.frames * c.channels);
        for (std::uint64_t i = 0; i < c.frames; ++i) {
            for (std::uint64_t ch = 0; ch < c.channels; ++ch) {
                ASSERT_EQ(got[i * c.channels + ch], static_cast<float>(i * 10 + ch)) << i;
            }
        }
    }
}

TEST(OfflineRender, large_blocks_are_taken_as_4096_frames) {
    testsupport::TempDir dir;
    std::uint64_t last = 0;
    // The step ignores its span, so the output stays zeros; only the start frames matter here.
    const QuantumStep step = [&](std::span<float>, std::uint64_t a) -> std::optional<std::string> {
        last = a;
        return std::nullopt;
    };
    OutFile out;
    ASSERT_FALSE(out.open(dir.file("out.f32")));
    ASSERT_FALSE(render_frames(5000, 10000, 2, step, out));
    // Two buffers of 4096 frames; no quantum starts at or past the end: the last at 4992.
    EXPECT_EQ(last, 4992u);
}

TEST(OfflineRender, a_failed_step_keeps_the_buffers_written_before_it) {
    struct Case {
        std::uint64_t block;
        std::size_t frames_kept;
    };
    // Block 0 writes the quanta at 0 and 128 (256 frames) before the step at 256 fails. Block 100
    // writes the buffers at 0 and 100 (200 frames), and the third buffer dies at 256. Block 512's
    // first buffer needs the quantum at 256, so nothing is written.
    for (const Case c : {Case{0, 256}, Case{100, 200}, Case{512, 0}}) {
        SCOPED_TRACE(c.block);
        testsupport::TempDir dir;
        const QuantumStep step = [](std::span<float>, std::uint64_t a) -> std::optional<std::string> {
            if (a == 256) { return std::string("stop"); }
            return std::nullopt;
        };
        std::optional<std::string> failure;
        {
            OutFile out;
            ASSERT_FALSE(out.open(dir.file("out.f32")));
            // The scope ends with the OutFile's destructor, which drains its buffer, so the kept
            // frames reach the file despite the failure.
            failure = render_frames(1000, c.block, 2, step, out);
        }
        EXPECT_EQ(failure, "stop");
        EXPECT_EQ(testsupport::TempDir::read(dir.file("out.f32")).size(), c.frames_kept * 2 * 4);
    }
}

TEST(OfflineRender, planar_files_are_read_plane_by_plane) {
    testsupport::TempDir dir;
    // Seven floats are 28 bytes. Three frames of two channels need 24 and the spare is ignored,
    // while four frames need 32.
    const std::vector<float> samples = {1, 2, 3, 4, 5, 6, 7};  // two planes of three and a spare
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    const std::string path = dir.write("rec.f32", bytes);

    std::vector<deck::Plane> planes;
    ASSERT_FALSE(read_planar(path, 3, 2, planes));
    EXPECT_EQ(planes, (std::vector<deck::Plane>{{1, 2, 3}, {4, 5, 6}}));

    EXPECT_EQ(read_planar(path, 4, 2, planes), "28 bytes, need 32");
    EXPECT_TRUE(planes.empty());
    EXPECT_EQ(read_planar(dir.file("none.f32"), 1, 1, planes), "No such file or directory");
    // 2^62 frames × 4 channels × 4 bytes overflows 64 bits, so the size check refuses it before
    // any file is opened.
    EXPECT_EQ(read_planar(path, std::uint64_t{1} << 62, 4, planes), "4611686018427387904 frames of 4 channels is too large");
    // Not a regular file: its length shows only by reading it.
    EXPECT_EQ(read_planar("/dev/null", 2, 1, planes), "0 bytes, need 8");
    ASSERT_FALSE(read_planar("/dev/zero", 5, 2, planes));
    EXPECT_EQ(planes, (std::vector<deck::Plane>(2, deck::Plane(5, 0.0f))));
}

TEST(OfflineRender, text_files_have_a_size_limit) {
    testsupport::TempDir dir;
    const std::string path = dir.write("s.json", std::string(100, ' '));
    std::string text;
    // A file of exactly max_bytes passes, since only a larger total is refused.
    ASSERT_FALSE(read_text_file(path, 100, text));
    EXPECT_EQ(text.size(), 100u);
    EXPECT_EQ(read_text_file(path, 99, text), "longer than 99 bytes");
    EXPECT_EQ(read_text_file("/dev/zero", 1 << 20, text), "longer than 1048576 bytes");
}

}  // namespace
}  // namespace auralith::main
