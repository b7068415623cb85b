/*
 * Tests placeOf's letterbox arithmetic and Picture against real scalers and a real encoder:
 * forward-only timestamps, what encode requires, setRate bookkeeping, the chip budget handover,
 * cpu mode, and pass-through of frames already at the picture's size. Units collects sink output
 * under a mutex, since output arrives on the session's thread.
 */
#include "picture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace castwin {
namespace {

namespace video = platform::video;

// Example, 16:10 into wide: aspect 1.6 < 1.778, so h = 1080, w = 2 * llround(864) = 1728 and x =
// 96. Into tall: aspect 1.6 > 0.5625, so w = 1080, h = 2 * llround(337.5) = 676 and y = 622. For
// 2x100000 the computed width is 0, raised to 2, and x = 959 & ~1 = 958.
TEST(PlaceOf, fitsAndLetterboxes) {
    struct Case { const char* name; int sw, sh; std::int64_t w, h; video::Place want; };
    const Case cases[] = {
        {"720p wide", 1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
        {"720p tall", 1280, 720, 1080, 1920, {0, 656, 1080, 608}},
        {"square wide", 1000, 1000, 1920, 1080, {420, 0, 1080, 1080}},
        {"square tall", 1000, 1000, 1080, 1920, {0, 420, 1080, 1080}},
        {"16:10 wide", 2560, 1600, 1920, 1080, {96, 0, 1728, 1080}},
        {"16:10 tall", 2560, 1600, 1080, 1920, {0, 622, 1080, 676}},
        {"sliver wide", 3, 1000, 1920, 1080, {958, 0, 4, 1080}},
        {"sliver tall", 3, 1000, 1080, 1920, {536, 0, 6, 1920}},
        {"thread never under 2", 2, 100000, 1920, 1080, {958, 0, 2, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = placeOf(c.sw, c.sh, c.w, c.h);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want);
    }
    EXPECT_FALSE(placeOf(1, 1000, 1920, 1080));
    EXPECT_FALSE(placeOf(1000, 1, 1920, 1080));
}

// The sink is called from the session's thread, so the vector is filled under the lock; the tests
// read it only after complete.
struct Units {
    std::mutex lock;
    std::vector<video::AccessUnit> got;
    Picture::Sink sink() {
        return [this](std::uint32_t, const video::AccessUnit& u) {
            std::lock_guard<std::mutex> hold(lock);
            got.push_back(u);
        };
    }
};

// A blank NV12 frame shared as a picture, so it can stand in for either fit overload.
video::Picture grey(int w, int h) {
    auto p = std::make_shared<video::Nv12>(w, h);
    p->fillBlack();
    return p;
}

// complete runs before the checks so that every unit has reached the sink. rateMode is "cbr"
// because the default Options ask for cbr.
TEST(Picture, timestampsOnlyMoveForward) {
    Options options;
    options.scaleMode = "vt";
    Units units;
    Picture p(0, 320, 240, 800, options, units.sink());
    ASSERT_FALSE(p.openEncoder());
    p.wanted = true;
    p.latest = grey(320, 240);
    for (std::int64_t ms : {40, 40, 30}) p.encode(ms);
    p.complete();
    ASSERT_EQ(units.got.size(), 3u);
    EXPECT_EQ(units.got[0].ms, 40);
    EXPECT_EQ(units.got[1].ms, 41);
    EXPECT_EQ(units.got[2].ms, 42);
    EXPECT_TRUE(units.got[0].key) << "the first frame is forced to be a keyframe";
    EXPECT_FALSE(units.got[1].key);
    EXPECT_EQ(p.moved, 2);
    EXPECT_EQ(p.movedMax, 12);
    EXPECT_EQ(p.encoded.load(), 3);
    EXPECT_EQ(p.rateMode, "cbr");
}

// Each encode lacks one condition: a session, wanted, or a latest picture. lastMs staying -1 shows
// each call returned before any timestamp bookkeeping.
TEST(Picture, encodesOnlyWhenWantedWithSessionAndPicture) {
    Options options;
    Units units;
    Picture p(1, 320, 240, 800, options, units.sink());
    p.wanted = true;
    p.latest = grey(320, 240);
    p.encode(10);  // no session
    ASSERT_TRUE(p.makeSession());
    p.wanted = false;
    p.encode(20);
    p.wanted = true;
    p.latest.reset();
    p.encode(30);
    p.complete();
    EXPECT_TRUE(units.got.empty());
    EXPECT_EQ(p.lastMs, -1);
}

// 0 and -5 are refused and 800 is the current rate, so kbpsLow stays at its starting maximum.
TEST(Picture, setRate) {
    Options options;
    Units units;
    Picture p(0, 320, 240, 800, options, units.sink());
    for (std::int64_t k : {0, -5, 800}) p.setRate(k);
    EXPECT_EQ(p.kbps, 800);
    EXPECT_EQ(p.kbpsLow, std::numeric_limits<std::int64_t>::max());
    p.setRate(600);
    p.setRate(700);
    EXPECT_EQ(p.kbps, 700);
    EXPECT_EQ(p.kbpsLow, 600);
}

// A budget of 1e-9 ms puts run 15 over three times the budget, so the mode leaves gpu on that run
// and no chip run follows. With 1e9 the chip does all 20 runs, plus the extra fit, for 21.
TEST(Picture, chipBudgetKeepsOrHandsOverToVt) {
    struct Case { const char* name; double budget; int fits; const char* how; };
    const Case cases[] = {
        {"a budget far above the chip's time", 1e9, 20, "gpu"},
        {"a budget far below it gives up on the 15th run", 1e-9, 15, "vt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.chipBudgetMs = c.budget;
        Units units;
        Picture p(0, 192, 108, 800, options, units.sink());
        auto native = grey(128, 72);
        for (int i = 0; i < c.fits; ++i) {
            ASSERT_TRUE(p.fit(*native)) << platform::gpu::Shrink::why();
            // The budget is first judged on run 15, so the first fourteen fits stay on the chip in
            // both cases.
            if (i < 14) {
                EXPECT_EQ(p.how, "gpu");
            }
        }
        EXPECT_EQ(p.how, c.how);
        EXPECT_EQ(p.shrink.runs, 15 + (c.fits - 15) * (c.how == std::string("gpu"))) << "the giving-up run is the chip's";
        EXPECT_TRUE(p.fit(*native));
        EXPECT_EQ(p.shrink.runs, c.fits + (c.how == std::string("gpu"))) << "no chip run after giving up";
    }
}

// In cpu mode the chip is never run. A frame 1 pixel wide has no place, so fit returns null.
TEST(Picture, cpuFromTheStartStays) {
    Options options;
    options.scaleMode = "cpu";
    Units units;
    Picture cpu(0, 192, 108, 800, options, units.sink());
    auto native = grey(128, 72);
    EXPECT_TRUE(cpu.fit(*native));
    EXPECT_EQ(cpu.how, "cpu");
    EXPECT_EQ(cpu.shrink.runs, 0);
    EXPECT_FALSE(cpu.fit(*grey(1, 72)));
}

// A frame of the wide picture's size (a 1920x1080 window) is the wide picture itself, no copy,
// in every scaler mode; the tall one gets a picture of its own with the frame in its band.
TEST(Picture, aFrameOfThePicturesSizeIsTakenAsItIs) {
    // In every mode the frame returned for the wide picture is the same pointer, and no chip run
    // is counted.
    for (const char* how : {"gpu", "vt", "cpu"}) {
        SCOPED_TRACE(how);
        Options options;
        options.scaleMode = how;
        Units units;
        Picture wide(0, 1920, 1080, 5800, options, units.sink());
        Picture tall(1, 1080, 1920, 4500, options, units.sink());
        auto frame = grey(1920, 1080);
        EXPECT_EQ(wide.fit(frame), frame);
        EXPECT_EQ(wide.shrink.runs, 0);
        const auto band = tall.fit(frame);
        ASSERT_TRUE(band);
        EXPECT_NE(band, frame);
        EXPECT_EQ(band->width(), 1080);
        EXPECT_EQ(band->height(), 1920);
        // A smaller frame is still scaled into a pooled picture of the wide size.
        const auto scaled = wide.fit(grey(1280, 720));
        ASSERT_TRUE(scaled);
        EXPECT_EQ(scaled->width(), 1920);
    }
}

}  // namespace
}  // namespace castwin
