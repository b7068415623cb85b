/*
 * Runs the scaler probe. It reads four even sizes from the raw arguments, reads exactly one NV12
 * picture of the input size from the file, and copies its rows into a strided Nv12. The picture is
 * fitted through a Picture once untimed and 30 times timed; the last result is written tightly
 * packed to the out file, and a scaleprobe event reports the mode, the mean time and the chip's
 * mean time.
 */
#include "probe.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>
#include <vector>

#include "channel/channel.h"
#include "picture.h"

namespace castwin {

namespace {

// A missing key and an unreadable value both give 0, which sizeOk refuses.
std::int64_t intOption(const Options& options, const char* key) {
    const auto it = options.args.find(key);
    return it == options.args.end() ? 0 : channel::readInt(it->second).value_or(0);
}

// Sizes from the command line: even, at least 2 and small enough that a picture's bytes stay
// far from overflowing.
bool sizeOk(std::int64_t v) { return v >= 2 && v <= 16384 && v % 2 == 0; }

}  // namespace

int runScaleProbe(const Options& options) {
    const std::int64_t w = intOption(options, "w"), h = intOption(options, "h");
    const std::int64_t ow = intOption(options, "ow"), oh = intOption(options, "oh");
    const auto out = options.args.find("out");
    const std::string in = options.args.at("scaleprobe");
    std::vector<char> bytes;
    bool ok = sizeOk(w) && sizeOk(h) && sizeOk(ow) && sizeOk(oh) && out != options.args.end();
    if (ok) {
        // Only the picture's own bytes are read: a pipe never ends.
        bytes.resize(static_cast<std::size_t>(w * h * 3 / 2));
        std::ifstream file(in, std::ios::binary);
        // A file shorter than one picture counts as a usage error, just like bad sizes or a
        // missing --out.
        ok = file.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) && file.gcount() == std::ssize(bytes);
    }
    if (!ok) {
        channel::failUsage(probeUsageText);
        return channel::exitUsage;
    }
    std::unique_ptr<platform::video::Nv12> source;
    try {
        // A failed allocation ends with the no-start code rather than an exception.
        source = std::make_unique<platform::video::Nv12>(static_cast<int>(w), static_cast<int>(h));
    } catch (const std::bad_alloc&) {
        return channel::exitNoStart;
    }
    for (std::int64_t r = 0; r < h; ++r) {
        // Rows are copied one by one because the Nv12's stride may be wider than w. The chroma
        // plane has h/2 rows of w bytes.
        std::copy_n(bytes.data() + r * w, w, source->luma() + r * source->stride());
    }
    for (std::int64_t r = 0; r < h / 2; ++r) {
        std::copy_n(bytes.data() + w * h + r * w, w, source->chroma() + r * source->stride());
    }
    // The sink does nothing and no session is opened: the Picture is used only to scale. The 1000
    // kbps is never read.
    Picture picture(0, ow, oh, 1000, options, [](std::uint32_t, const platform::video::AccessUnit&) {});
    // The first fit stays outside the timing, so pool creation and first-run setup are not
    // averaged in. The mode may still change during the timed runs, and the event reports where it
    // ended.
    platform::video::Picture kept = picture.fit(*source);
    const double t0 = channel::hostNowNs();
    for (int i = 0; i < 30; ++i) kept = picture.fit(*source);
    const double t1 = channel::hostNowNs();
    // Nanoseconds to milliseconds, averaged over the 30 timed runs.
    const double ms = (t1 - t0) / 1e6 / 30;
    if (!kept) {
        channel::fail("the shrink made no picture (" + platform::gpu::Shrink::why() + ")", false);
        return channel::exitNoStart;
    }
    std::vector<char> result;
    result.reserve(static_cast<std::size_t>(ow * oh * 3 / 2));
    const auto* luma = reinterpret_cast<const char*>(kept->luma());
    const auto* chroma = reinterpret_cast<const char*>(kept->chroma());
    // Each row is cut to ow bytes, so the file has the same packed layout as the input.
    for (std::int64_t r = 0; r < oh; ++r) result.insert(result.end(), luma + r * kept->stride(), luma + r * kept->stride() + ow);
    for (std::int64_t r = 0; r < oh / 2; ++r) result.insert(result.end(), chroma + r * kept->stride(), chroma + r * kept->stride() + ow);
    // A failed write is not reported: the caller reads the file.
    std::ofstream(out->second, std::ios::binary | std::ios::trunc).write(result.data(), std::ssize(result));

    channel::Event line("scaleprobe");
    line.integer("w", w).integer("h", h).integer("ow", ow).integer("oh", oh).text("how", picture.how).number("ms", hundredths(ms));
    // The chip's mean per run; 0 when the chip never ran, as in vt or cpu mode.
    if (picture.shrink.runs > 0) {
        line.number("gpuMs", hundredths(picture.shrink.gpuMs / static_cast<double>(picture.shrink.runs)));
    } else {
        line.integer("gpuMs", 0);
    }
    line.text("why", platform::gpu::Shrink::why());
    channel::emit(line);
    return channel::exitDone;
}

}  // namespace castwin
