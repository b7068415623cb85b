#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <mutex>

#include "platform/video/encoder.h"
#include "platform/video/frame.h"
#include "platform/video/scale.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace platform::video {
namespace {

Picture uniform(int w, int h, std::uint8_t y, std::uint8_t c = 128) {
    auto p = std::make_shared<Nv12>(w, h);
    for (int r = 0; r < h; ++r) std::fill_n(p->luma() + static_cast<std::size_t>(r) * p->stride(), w, y);
    for (int r = 0; r < h / 2; ++r) std::fill_n(p->chroma() + static_cast<std::size_t>(r) * p->stride(), w, c);
    return p;
}

TEST(Pool, reusesAndGrowsPastItsKeep) {
    auto pool = Pool::make(1920, 1080, 6);
    std::vector<Picture> out;
    for (int i = 0; i < 9; ++i) out.push_back(pool->take());
    EXPECT_EQ(pool->made(), 9u);
    EXPECT_EQ(out[0]->stride() % 64, 0);
    out.clear();
    for (int i = 0; i < 6; ++i) out.push_back(pool->take());
    EXPECT_EQ(pool->made(), 9u) << "six kept pictures came back";
    out.push_back(pool->take());
    EXPECT_EQ(pool->made(), 10u);
    pool.reset();
    out.clear();  // pictures outliving their pool are freed
}

TEST(Scaler, fitsIntoThePlaceAndLeavesBlackAround) {
    const Place place{958, 0, 4, 1080};
    for (Quality q : {Quality::bicubic, Quality::lanczos}) {
        Scaler scaler;
        Nv12 out(1920, 1080);
        auto src = uniform(64, 1000, 200, 100);
        ASSERT_TRUE(scaler.fit(*src, out, place, q));
        EXPECT_EQ(out.luma()[500 * out.stride() + 957], 16);
        EXPECT_NEAR(out.luma()[500 * out.stride() + 959], 200, 2);
        EXPECT_EQ(out.luma()[500 * out.stride() + 962], 16);
        EXPECT_NEAR(out.chroma()[250 * out.stride() + 958], 100, 2);
        EXPECT_EQ(out.chroma()[250 * out.stride() + 956], 128);
    }
}

// A pooled picture comes back holding its last contents: a fit leaves the place's pixels and
// black everywhere else in both planes, whatever was there, with nothing spilt past the place.
TEST(Scaler, paintsEveryBorderOfAReusedPicture) {
    struct Case {
        const char* what;
        int width, height;
        Place place;
    };
    const Case cases[] = {
        {"letterbox band of the tall picture", 1080, 1920, {0, 656, 1080, 608}},
        {"pillarbox of a square window", 1920, 1080, {420, 0, 1080, 1080}},
        {"narrow column", 1920, 1080, {958, 0, 4, 1080}},
        {"the whole picture", 1920, 1080, {0, 0, 1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Nv12 out(c.width, c.height);
        auto used = uniform(c.width, c.height, 77, 33);
        std::copy_n(used->luma(), static_cast<std::size_t>(used->stride()) * c.height * 3 / 2, out.luma());
        Scaler scaler;
        ASSERT_TRUE(scaler.fit(*uniform(1280, 720, 200, 100), out, c.place, Quality::bicubic));
        int wrongLuma = 0, wrongChroma = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const bool inside = x >= c.place.x && x < c.place.x + c.place.width && y >= c.place.y && y < c.place.y + c.place.height;
                const int v = out.luma()[static_cast<std::size_t>(y) * out.stride() + x];
                wrongLuma += inside ? std::abs(v - 200) > 2 : v != 16;
                if (y % 2 == 0) {
                    const int u = out.chroma()[static_cast<std::size_t>(y / 2) * out.stride() + x];
                    wrongChroma += inside ? std::abs(u - 100) > 2 : u != 128;
                }
            }
        }
        EXPECT_EQ(wrongLuma, 0);
        EXPECT_EQ(wrongChroma, 0);
    }
}

TEST(Scaler, bgrxToVideoRange709) {
    struct Case { std::uint8_t b, g, r; int y, cb, cr; };
    const Case cases[] = {{0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 128, 128}, {0, 0, 255, 63, 102, 240}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> img(16 * 16 * 4);
        for (std::size_t i = 0; i < img.size(); i += 4) img[i] = c.b, img[i + 1] = c.g, img[i + 2] = c.r, img[i + 3] = 0;
        Nv12 out(8, 8);
        Scaler scaler;
        ASSERT_TRUE(scaler.fromBgrx(img.data(), 16, 16, 64, out));
        EXPECT_NEAR(out.luma()[3 * out.stride() + 3], c.y, 2);
        EXPECT_NEAR(out.chroma()[out.stride() + 2], c.cb, 2);
        EXPECT_NEAR(out.chroma()[out.stride() + 3], c.cr, 2);
    }
}

TEST(AnnexB, lengthsAndParameterSetsApart) {
    const std::vector<std::uint8_t> in = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 8, 7, 0, 0, 1, 0x06, 5};
    std::vector<std::uint8_t> avcc, sps, pps;
    annexBToAvcc(in, avcc, sps, pps);
    EXPECT_EQ(sps, (std::vector<std::uint8_t>{0x67, 1, 2}));
    EXPECT_EQ(pps, (std::vector<std::uint8_t>{0x68, 3}));
    EXPECT_EQ(avcc, (std::vector<std::uint8_t>{0, 0, 0, 4, 0x65, 9, 8, 7, 0, 0, 0, 2, 0x06, 5}));
}

TEST(Session, encodesInOrderWithForcedKeysAndFlushes) {
    std::mutex lock;
    std::vector<AccessUnit> units;
    std::string why;
    SessionConfig config{640, 360, 30, 800, "cbr", std::nullopt, std::nullopt, 2};
    auto session = Session::open(config, [&](const AccessUnit& u) {
        std::lock_guard<std::mutex> hold(lock);
        units.push_back(u);
    }, why);
    ASSERT_TRUE(session) << why;
    EXPECT_EQ(session->rateMode(), "cbr");
    auto pool = Pool::make(640, 360);
    for (int i = 0; i < 20; ++i) {
        Picture p = pool->take();
        p->fillBlack();
        std::fill_n(p->luma() + static_cast<std::size_t>(i * 10) * p->stride(), 640, 235);
        if (i == 10) session->setRate(600);
        EXPECT_TRUE(session->encode(p, 33 * i, i == 0 || i == 12));
    }
    session->complete();
    EXPECT_FALSE(session->encode(pool->take(), 1000, false));
    ASSERT_EQ(units.size(), 20u);
    for (std::size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units[i].ms, static_cast<std::int64_t>(33 * i));
        EXPECT_EQ(units[i].key, i == 0 || i == 12);
        EXPECT_EQ(units[i].key, !units[i].sps.empty() && !units[i].pps.empty());
        // Walk the lengths: they must cover the data exactly.
        std::size_t at = 0;
        while (at + 4 <= units[i].data.size()) {
            const std::size_t n = (std::size_t{units[i].data[at]} << 24) | (std::size_t{units[i].data[at + 1]} << 16) |
                                  (std::size_t{units[i].data[at + 2]} << 8) | units[i].data[at + 3];
            const int type = units[i].data[at + 4] & 0x1F;
            EXPECT_NE(type, 7);
            EXPECT_NE(type, 8);
            at += 4 + n;
        }
        EXPECT_EQ(at, units[i].data.size());
    }
    EXPECT_EQ(units[0].sps[0] & 0x1F, 7);
    EXPECT_EQ(units[0].sps[1], 100) << "High profile";
}

TEST(Session, otherRateControlsAverage) {
    std::string why;
    for (const char* rc : {"vbr", "abr", "x"}) {
        auto s = Session::open(SessionConfig{320, 240, 30, 500, rc, 20, 40, 1}, [](const AccessUnit&) {}, why);
        ASSERT_TRUE(s) << why;
        EXPECT_EQ(s->rateMode(), "abr");
    }
    EXPECT_FALSE(Session::open(SessionConfig{0, 0, 30, 500, "cbr", {}, {}, 1}, [](const AccessUnit&) {}, why));
}

// Pictures an encoder cannot predict from one another: fresh noise each time, the kind of
// change a scene-cut detector takes for a new scene.
class Noise {
public:
    Noise(int w, int h) : pool_(Pool::make(w, h)) {}
    Picture next() {
        Picture p = pool_->take();
        for (int r = 0; r < p->height(); ++r) {
            std::uint8_t* row = p->luma() + static_cast<std::size_t>(r) * p->stride();
            for (int x = 0; x < p->width(); ++x) row[x] = static_cast<std::uint8_t>(80 + step() % 96);
        }
        for (int r = 0; r < p->height() / 2; ++r) std::fill_n(p->chroma() + static_cast<std::size_t>(r) * p->stride(), p->width(), 128);
        return p;
    }
    std::uint32_t step() {
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 17;
        seed_ ^= seed_ << 5;
        return seed_;
    }

private:
    std::shared_ptr<Pool> pool_;
    std::uint32_t seed_ = 2463534242u;
};

struct Encoded {
    std::int64_t ms = 0;
    bool key = false;
    std::size_t bytes = 0;
};

// A session at `preset` that keeps what it encodes, in order: each unit's figures, and all
// their bytes one after another (a stream a decoder reads when the config asks for Annex B).
struct Recorded {
    std::mutex lock;
    std::vector<Encoded> units;
    std::string stream;
    std::unique_ptr<Session> session;

    Recorded(SessionConfig config, const char* preset) {
        std::string why;
        config.preset = preset;
        session = Session::open(config, [this](const AccessUnit& u) {
            std::lock_guard<std::mutex> hold(lock);
            units.push_back({u.ms, u.key, u.data.size()});
            stream.append(u.data.begin(), u.data.end());
        }, why);
        EXPECT_TRUE(session) << why;
    }
};

// Key frames come on the picture count (60 at 30 a second) and on time (2 s), whichever is
// first, and nowhere else but where asked: not on noise, not on uneven gaps between pictures.
TEST(Session, keyFramesOnPictureCountAndTimeOnly) {
    for (const char* preset : {"veryfast", "ultrafast"}) {
        SCOPED_TRACE(preset);
        struct Case {
            const char* what;
            int leastGapMs, mostGapMs;
            int pictures;
            int forcedAt;  // a key asked for at this picture, or -1
        };
        const Case cases[] = {
            {"50 a second", 20, 20, 300, -1},
            {"30 a second", 33, 33, 400, -1},
            {"22 a second", 45, 45, 300, -1},
            {"uneven, 20 to 30 a second", 20, 80, 300, 100},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Recorded rec(SessionConfig{320, 180, 30, 1500, "cbr", {}, {}, 1}, preset);
            ASSERT_TRUE(rec.session);
            auto& session = rec.session;
            auto& units = rec.units;
            Noise noise(320, 180);
            std::int64_t ms = 0;
            for (int i = 0; i < c.pictures; ++i) {
                ASSERT_TRUE(session->encode(noise.next(), ms, i == c.forcedAt));
                ms += c.leastGapMs + static_cast<int>(noise.step() % static_cast<std::uint32_t>(c.mostGapMs - c.leastGapMs + 1));
            }
            session->complete();
            ASSERT_EQ(units.size(), static_cast<std::size_t>(c.pictures));
            EXPECT_TRUE(units.front().key);
            std::size_t keys = 0, last = 0;  // key frames after the first; the last one
            for (std::size_t i = 0; i < units.size(); ++i) {
                if (static_cast<int>(i) == c.forcedAt) { EXPECT_TRUE(units[i].key); }
                if (i == 0 || !units[i].key) continue;
                ++keys;
                EXPECT_LE(units[i].ms - units[last].ms, 2000) << "picture " << i;
                EXPECT_LE(i - last, 60u) << "picture " << i;
                // On time and no earlier, unless asked.
                if (static_cast<int>(i) != c.forcedAt) {
                    EXPECT_TRUE(i - last >= 58 || units[i].ms - units[last].ms >= 1800) << "picture " << i;
                }
                last = i;
            }
            EXPECT_LE(units.back().ms - units[last].ms, 2000);
            EXPECT_LE(units.size() - 1 - last, 60u);
            EXPECT_GE(keys, static_cast<std::size_t>(units.back().ms / 2000));
        }
    }
}

// A rate change reaches the running encoder in every rate control: within 3 s what it makes
// holds within 15% of the new rate, down and up again, at castwin's preset as at the default.
TEST(Session, followsRateChangesInEveryMode) {
    for (const char* preset : {"veryfast", "ultrafast"}) {
        for (const char* rc : {"cbr", "vbr", "abr"}) {
            SCOPED_TRACE(std::string(preset) + " " + rc);
            Recorded rec(SessionConfig{640, 360, 30, 3000, rc, {}, {}, 2}, preset);
            ASSERT_TRUE(rec.session);
            auto& session = rec.session;
            auto& units = rec.units;
            Noise noise(640, 360);
            const int rates[] = {3000, 600, 2000};
            for (int part = 0; part < 3; ++part) {
                if (part > 0) session->setRate(rates[part]);
                for (int i = 0; i < 180; ++i) ASSERT_TRUE(session->encode(noise.next(), (part * 180 + i) * 100 / 3, false));
            }
            session->complete();
            for (int part = 0; part < 3; ++part) {
                // The last 3 of each part's 6 seconds.
                const std::int64_t from = part * 6000 + 3000, to = part * 6000 + 6000;
                std::size_t bytes = 0;
                for (const auto& u : units) bytes += u.ms >= from && u.ms < to ? u.bytes : 0;
                const double kbps = static_cast<double>(bytes) * 8 / 3000;
                EXPECT_NEAR(kbps, rates[part], 0.15 * rates[part]) << "part " << part;
            }
        }
    }
}

// The same picture handed in again is coded as an unchanged copy: a few dozen bytes that decode
// to the picture before. (x264 still codes the macroblocks the last picture left coarser than
// the repeat's quantiser: after a key frame, whose next picture's quantiser jumps, a repeat or
// two are refined; in a steady run nearly all are copies, against a quarter without.)
// Through a still stretch the rate control keeps its course: the key frames due there stay in
// the measure of the others (they came out at a few hundred bytes once repeats pulled the
// quantiser up).
TEST(Session, aRepeatIsAnUnchangedCopyThatLeavesTheRateControlAlone) {
    constexpr int width = 640, height = 360, slots = 240, stillFrom = 120;
    SessionConfig config{width, height, 30, 1500, "cbr", {}, {}, 2};
    config.annexB = true;
    Recorded rec(config, "ultrafast");
    ASSERT_TRUE(rec.session);
    auto& session = rec.session;
    const auto& units = rec.units;
    Noise noise(width, height);
    std::vector<bool> repeat(slots);
    Picture picture;
    for (int i = 0; i < slots; ++i) {
        repeat[i] = i % 4 != 0 || (i > stillFrom);
        if (!repeat[i]) picture = noise.next();
        ASSERT_TRUE(session->encode(picture, i * 100 / 3, false));
    }
    session->complete();
    ASSERT_EQ(units.size(), static_cast<std::size_t>(slots));

    constexpr std::size_t copyBytes = 100;
    int repeats = 0, copies = 0;
    double keyBytes = 0;
    int keys = 0;
    for (int i = 0; i < slots; ++i) {
        if (units[i].key && i > 0 && i < stillFrom) {
            keyBytes += static_cast<double>(units[i].bytes);
            ++keys;
        }
        if (!repeat[i] || units[i].key) continue;
        ++repeats;
        copies += units[i].bytes < copyBytes ? 1 : 0;
    }
    EXPECT_GE(copies, repeats * 2 / 3) << "of " << repeats << " repeats";
    ASSERT_GT(keys, 0);
    for (int i = stillFrom; i < slots; ++i) {
        if (units[i].key) { EXPECT_GT(static_cast<double>(units[i].bytes), keyBytes / keys / 10) << "key frame " << i; }
    }

    testsupport::TempDir dir;
    const std::string file = dir.write("repeats.h264", rec.stream);
    const auto decoded = testsupport::run_process(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"}, {}, std::chrono::seconds(60));
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    const std::size_t frame = static_cast<std::size_t>(width) * height;
    ASSERT_EQ(decoded.out.size(), frame * slots);
    for (int i = 1; i < slots; ++i) {
        if (!repeat[i] || units[i].key || units[i].bytes >= copyBytes) continue;
        const char* a = decoded.out.data() + frame * static_cast<std::size_t>(i - 1);
        const char* b = decoded.out.data() + frame * static_cast<std::size_t>(i);
        std::size_t differ = 0;
        for (std::size_t k = 0; k < frame; ++k) differ += a[k] != b[k] ? 1 : 0;
        EXPECT_LT(differ, frame / 100) << "repeat " << i << " differs from the picture before it";
    }
}

}  // namespace
}  // namespace platform::video
