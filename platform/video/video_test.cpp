#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "video/encoder.h"
#include "video/frame.h"
#include "video/scale.h"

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

}  // namespace
}  // namespace platform::video
