#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "rtguard/rtguard.h"
#include "testsupport/alloc_guard.h"
#include "testsupport/lines.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

using namespace testsupport;

TEST(AllocGuard, fails_the_test_on_an_allocation_or_a_free) {
    auto* early = new int(1);
    EXPECT_NONFATAL_FAILURE(
        {
            AllocGuard guard;
            delete early;
            EXPECT_EQ(guard.allocations(), 1u);
        },
        "1 allocation(s) or free(s) inside an allocation guard");
    AllocGuard quiet;
    int on_stack[16] = {};
    on_stack[3] = 4;
    EXPECT_EQ(quiet.allocations(), 0u);
    EXPECT_EQ(on_stack[3], 4);
}

TEST(AllocGuard, rt_violations_are_counted_across_threads) {
    reset_rt_violations();
    std::thread t([] {
        rtguard::Scope rt;
        // Through a volatile pointer, so the compiler cannot elide the pair.
        int* volatile p = new int(3);
        delete p;
    });
    t.join();
    EXPECT_EQ(rt_violations(), 2u);  // one allocation, one free
    reset_rt_violations();
    std::thread clean([] {
        rtguard::Scope rt;
        {
            rtguard::Pause off;
            auto p = std::make_unique<int>(3);
        }
    });
    clean.join();
    EXPECT_EQ(rt_violations(), 0u);
}

TEST(Lines, byte_exact_matching) {
    struct Case { const char* name; std::string text; std::vector<std::string> want; bool ok; };
    const Case cases[] = {
        {"equal", "a\nb\n", {"a", "b"}, true},
        {"missing newline", "a\nb", {"a", "b"}, false},
        {"extra line", "a\nb\nc\n", {"a", "b"}, false},
        {"one byte differs", "{\"t\":\"x\"}\n", {"{\"t\":\"y\"}"}, false},
        {"trailing space", "a \n", {"a"}, false},
        {"empty", "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<bool>(lines_equal(c.text, c.want)), c.ok);
    }
    EXPECT_EQ(escape_bytes(std::string("a\x01\xff", 3)), "a\\x01\\xff");
}

TEST(TempDir, is_removed_with_its_contents) {
    std::filesystem::path where;
    {
        TempDir dir;
        where = dir.path();
        const std::string f = dir.write("sub.bin", std::string("x\0y", 3));
        EXPECT_EQ(TempDir::read(f), std::string("x\0y", 3));
    }
    EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(Child, echoes_through_pipes_and_reports_exit) {
    Child cat({"/bin/cat"});
    ASSERT_TRUE(cat.write("one\ntwo"));
    EXPECT_EQ(cat.read_line(), "one");
    cat.close_stdin();
    const ProcessResult r = cat.wait();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "two");

    const ProcessResult big = run_process({"/bin/cat"}, std::string(1 << 20, 'z'));
    EXPECT_EQ(big.out.size(), std::size_t{1} << 20);

    const ProcessResult fail = run_process({"/bin/sh", "-c", "echo oops >&2; exit 3"});
    EXPECT_EQ(fail.exit_code, 3);
    EXPECT_EQ(fail.err, "oops\n");
}
