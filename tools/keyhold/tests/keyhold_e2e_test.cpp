// keyhold through its real command line on a private X server, with keys held through one XTEST
// connection: which key it watches, the lines it writes, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "testsupport/process.h"
#include "testsupport/xkeys.h"
#include "testsupport/xvfb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::HeldKeys;
using testsupport::Xvfb;

std::string keyhold() { return testsupport::built("tools/keyhold/keyhold"); }

// Long enough for several samples: a line that was due has been written by then.
constexpr auto quiet = 100ms;

// keyhold's only way out: exit code 0, nothing on standard error.
void expectCleanEnd(const testsupport::ProcessResult& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.err, "");
}

// A private X server and one XTEST connection holding keys on it.
class KeyholdX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x_.ok()) { GTEST_SKIP() << "Xvfb is not available"; }
        keys_ = std::make_unique<HeldKeys>(x_.display());
        ASSERT_TRUE(keys_->ok());
    }
    // keyhold with these arguments, past its "ready".
    std::unique_ptr<Child> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), keyhold());
        auto child = std::make_unique<Child>(args, x_.env());
        EXPECT_EQ(child->read_line(), "ready");
        return child;
    }

    Xvfb x_;
    std::unique_ptr<HeldKeys> keys_;
};

struct Step {
    std::string key;   // keysym name
    bool press;
    std::string line;  // what keyhold says next; empty: nothing
};

struct WatchCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
};

TEST_F(KeyholdX, watchesTheNamedModifier) {
    const WatchCase cases[] = {
        {"no argument watches control", {},
         {{"Shift_L", true, ""}, {"Control_L", true, "1"}, {"Shift_L", false, ""}, {"Control_L", false, "0"}}},
        {"a capital letter watches control", {"Shift"},
         {{"Shift_L", true, ""}, {"Control_R", true, "1"}, {"Control_R", false, "0"}, {"Shift_L", false, ""}}},
        {"an unknown name watches control", {"meta", "shift"}, {{"Control_L", true, "1"}, {"Control_L", false, "0"}}},
        {"option is alt", {"option"}, {{"Control_L", true, ""}, {"Alt_L", true, "1"}, {"Alt_L", false, "0"}}},
        {"alt", {"alt"}, {{"Alt_L", true, "1"}, {"Alt_L", false, "0"}}},
        {"shift with control also held", {"shift"},
         {{"Control_L", true, ""}, {"Shift_L", true, "1"}, {"Control_L", false, ""}, {"Shift_L", false, "0"}}},
        {"one of two shift keys released", {"shift"},
         {{"Shift_L", true, "1"}, {"Shift_R", true, ""}, {"Shift_L", false, ""}, {"Shift_R", false, "0"}}},
    };
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Child> child = start(c.args);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.key + (s.press ? " down" : " up"));
            ASSERT_TRUE(s.press ? keys_->press(s.key) : keys_->release(s.key));
            if (s.line.empty()) {
                EXPECT_EQ(child->read_line(quiet), std::nullopt);
            } else {
                EXPECT_EQ(child->read_line(2s), s.line);
            }
        }
        const testsupport::ProcessResult r = child->wait(5s);
        expectCleanEnd(r);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(KeyholdX, aKeyHeldAtStartIsToldAtOnce) {
    ASSERT_TRUE(keys_->press("Control_L"));
    // The best of three starts: a busy machine may stall any one process for longer than this.
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 3; ++run) {
        const std::unique_ptr<Child> child = start();
        const auto ready = std::chrono::steady_clock::now();
        ASSERT_EQ(child->read_line(2s), "1");
        best = std::min(best, std::chrono::steady_clock::now() - ready);
    }
    EXPECT_LT(best, 30ms);
}

TEST_F(KeyholdX, theEndOfInputEndsItWithoutALastLine) {
    const std::unique_ptr<Child> child = start();
    ASSERT_TRUE(child->write("anything at all\n"));
    ASSERT_TRUE(keys_->press("Control_L"));
    ASSERT_EQ(child->read_line(2s), "1");
    const testsupport::ProcessResult r = child->wait(5s);  // closes standard input
    expectCleanEnd(r);
    EXPECT_EQ(r.out, "");
}

TEST_F(KeyholdX, aClosedOutputEndsItAtTheNextChange) {
    const std::unique_ptr<Child> child = start();
    child->close_stdout();
    std::this_thread::sleep_for(quiet);
    ASSERT_TRUE(keys_->press("Control_L"));
    expectCleanEnd(child->wait(5s, true));
}

// Started with its standard output closed (`keyhold >&-`), keyhold cannot say "ready": it ends at
// once with exit code 0, and none of its lines reach the display's connection, which the system
// would otherwise have given the free descriptor 1. The time is the best of five straight to the
// server (the tap in between adds its own hops); what reaches the display is read through the tap.
TEST(Keyhold, aClosedOutputAtStartEndsItAtOnceAndTheDisplayHearsNothing) {
    const Xvfb x;
    if (!x.ok()) { GTEST_SKIP() << "Xvfb is not available"; }
    const auto closedOutput = [&](const testsupport::Env& env) {
        Child child({"/bin/sh", "-c", "exec \"$0\" >&-", keyhold()}, env);
        const testsupport::ProcessResult r = child.wait(5s, true);  // standard input stays open
        expectCleanEnd(r);
        EXPECT_EQ(r.out, "");
    };
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        closedOutput(x.env());
        best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    if (testsupport::real_time_build) { EXPECT_LT(best, 100ms); }
    const testsupport::XTap tap(x);
    ASSERT_TRUE(tap.ok());
    closedOutput(tap.env());
    EXPECT_EQ(tap.connections(), 1) << "keyhold opens the display before it speaks";
    EXPECT_EQ(tap.sent().find("ready"), std::string::npos);
}

TEST(Keyhold, aLostDisplayReleasesTheKeyAndKeepsRunning) {
    auto x = std::make_unique<Xvfb>();
    if (!x->ok()) { GTEST_SKIP() << "Xvfb is not available"; }
    auto keys = std::make_unique<HeldKeys>(x->display());
    Child child({keyhold(), "shift"}, x->env());
    ASSERT_EQ(child.read_line(), "ready");
    ASSERT_TRUE(keys->press("Shift_L"));
    ASSERT_EQ(child.read_line(2s), "1");
    x.reset();
    EXPECT_EQ(child.read_line(2s), "0");
    EXPECT_EQ(child.read_line(quiet), std::nullopt);
    expectCleanEnd(child.wait(5s));
}

TEST(Keyhold, noDisplayMeansReleasedAndSilent) {
    Child child({keyhold()}, {{"DISPLAY", ":9999"}});
    ASSERT_EQ(child.read_line(), "ready");
    EXPECT_EQ(child.read_line(quiet), std::nullopt);
    const testsupport::ProcessResult r = child.wait(5s);
    expectCleanEnd(r);
    EXPECT_EQ(r.out, "");
}

}  // namespace
