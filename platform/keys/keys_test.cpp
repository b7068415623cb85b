/*
 * Tests Keyboard against a virtual X server from testsupport::Xvfb and skips when none can be
 * started. One test presses keys through a second connection (HeldKeys) and polls state() until
 * the expected modifiers appear. The other checks that open fails on display :9999 and that
 * state() keeps giving none once the server is gone.
 */
#include "platform/keys/keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testsupport/xkeys.h"
#include "testsupport/xvfb.h"

namespace platform::keys {
namespace {

// One step of the table: the keys held during it and the modifiers state() should then show. An
// empty keys list is used to check that nothing is held.
struct HeldCase {
    const char* name;
    std::vector<std::string> keys;
    Modifiers want;
};

TEST(Keyboard, readsTheHeldModifiers) {
    testsupport::Xvfb x;
    if (!x.ok()) { GTEST_SKIP() << "Xvfb is not available"; }
    const std::unique_ptr<Keyboard> kb = Keyboard::open(x.display());
    ASSERT_NE(kb, nullptr);
    // The cases run in order on one Keyboard, each with a fresh HeldKeys. "released again" expects
    // nothing held right after the control-and-shift case, so it checks that those keys do not
    // stay down once that case ends.
    const HeldCase cases[] = {
        {"nothing", {}, {false, false, false}},
        {"left shift", {"Shift_L"}, {false, true, false}},
        {"right control", {"Control_R"}, {true, false, false}},
        {"left alt", {"Alt_L"}, {false, false, true}},
        {"control and shift", {"Control_L", "Shift_R"}, {true, true, false}},
        {"released again", {}, {false, false, false}},
        {"a letter is no modifier", {"a"}, {false, false, false}},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HeldKeys keys(x.display());
        ASSERT_TRUE(keys.ok());
        for (const std::string& k : c.keys) { ASSERT_TRUE(keys.press(k)); }
        // The server tells the change to the reading connection on its own schedule: read until
        // it shows (or a second has passed).
        std::optional<Modifiers> m;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        do {
            m = kb->state();
            // An empty result means the display was lost; asserting here also keeps the checks
            // after the loop from reading an empty optional.
            ASSERT_TRUE(m.has_value());
            if (m->control == c.want.control && m->shift == c.want.shift && m->alt == c.want.alt) { break; }
            // The 2 ms pause caps the loop at roughly 500 reads in the one-second window.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < until);
        // If the deadline passes, the last read is checked, so the failure shows which modifier
        // never arrived.
        EXPECT_EQ(m->control, c.want.control);
        EXPECT_EQ(m->shift, c.want.shift);
        EXPECT_EQ(m->alt, c.want.alt);
    }
}

TEST(Keyboard, aLostDisplayIsReportedNotFatal) {
    EXPECT_EQ(Keyboard::open(":9999"), nullptr);
    auto x = std::make_unique<testsupport::Xvfb>();
    if (!x->ok()) { GTEST_SKIP() << "Xvfb is not available"; }
    const std::unique_ptr<Keyboard> kb = Keyboard::open(x->display());
    ASSERT_NE(kb, nullptr);
    ASSERT_TRUE(kb->state().has_value());
    // Destroying the Xvfb while kb still holds its connection is how the display is lost. Two
    // reads follow to show that the none result holds and the process goes on.
    x.reset();
    EXPECT_FALSE(kb->state().has_value());
    EXPECT_FALSE(kb->state().has_value());
}

}  // namespace
}  // namespace platform::keys
