/*
 * Tests for catchwell's drop receiver: name and file-URL checks, event posting, DropFolder
 * creation, copying and removal, settled, finish_legacy, and drag hooks on a platform::dragdrop
 * class runtime. Events reach the tests through collect, installed with set_delivery, which copies
 * each one into g_seen under g_mutex and wakes take. take waits for a count of events and drains
 * them. The Receiver fixture points TMPDIR at its own temporary directory so DropFolder::make
 * builds there, scales catchwell's sleeps by 0.001, and undoes all three in TearDown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "events.h"
#include "folder.h"
#include "receiver.h"
#include "testsupport/temp_dir.h"

namespace cw = catchwell;
namespace dd = platform::dragdrop;

namespace {

// A copy of a DropEvent's fields, so the event can be freed inside collect; text is empty when the
// event's text pointer is null.
struct Seen {
    int kind;
    double id, x, y;
    std::optional<std::string> text;
};

std::mutex g_mutex;
std::condition_variable g_arrived;
std::vector<Seen> g_seen;

// Delivery callback: copies e under the mutex, wakes waiters, then frees e, so nothing kept in
// g_seen points into it.
bool collect(cw::DropEvent* e) noexcept {
    {
        std::lock_guard lock(g_mutex);
        g_seen.push_back({e->kind, e->id, e->x, e->y,
                          e->text != nullptr ? std::optional<std::string>(e->text) : std::nullopt});
    }
    // Notified after the lock is released, so a woken take does not block again at once on
    // g_mutex.
    g_arrived.notify_all();
    cw::free_event(e);
    return true;
}

// Waits until n events have arrived and takes them.
std::vector<Seen> take(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // On timeout this returns whatever has arrived, possibly fewer than n, so callers check the
    // size; with n 0 and a zero limit it just drains.
    std::unique_lock lock(g_mutex);
    g_arrived.wait_for(lock, limit, [&] { return g_seen.size() >= n; });
    std::vector<Seen> out = std::move(g_seen);
    // A moved-from vector has an unspecified state, so clear makes it empty.
    g_seen.clear();
    return out;
}

// A private temporary directory for the drop folders, events collected, sleeps shrunk.
class Receiver : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned; an
        // empty copy is restored as unset.
        old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        cw::set_delivery(collect);
        cw::set_sleep_scale(0.001);
        // Drops any events left over from an earlier test.
        take(0, std::chrono::seconds(0));
    }
    void TearDown() override {
        cw::set_delivery(nullptr);
        cw::set_sleep_scale(1);
        if (old_tmp_.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    }
    // Uses EXPECT, not ASSERT, so callers still get nullptr on failure and must check it; why
    // carries make's reason.
    std::shared_ptr<cw::DropFolder> folder() {
        std::string why;
        auto f = cw::DropFolder::make(why);
        EXPECT_NE(f, nullptr) << why;
        return f;
    }
    testsupport::TempDir tmp_;
    // A separate directory for source files and link targets, which must survive when a drop
    // folder is removed.
    testsupport::TempDir outside_;
    std::string old_tmp_;
};

TEST(CatchwellNames, safeNamesAndFileUrls) {
    // Only the exact names "." and ".." are refused, so "..a" below passes; any slash or empty
    // name fails.
    for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_FALSE(cw::safe_name(bad)) << bad;
    }
    // The length 3 keeps the embedded zero byte in the view.
    EXPECT_FALSE(cw::safe_name(std::string_view("a\0b", 3)));
    EXPECT_TRUE(cw::safe_name("..a"));
    EXPECT_TRUE(cw::safe_name("track 1.m4a"));

    struct UrlCase { const char* url; std::optional<std::string> path; };
    // Accepted: an empty or localhost host, any case in the scheme, the single-slash form, with
    // query and fragment dropped. Refused: another host or scheme, a %00, a bad or short escape,
    // no path, a relative path.
    const UrlCase cases[] = {
        {"file:///Users/a/Music/x%20y.m4a", "/Users/a/Music/x y.m4a"},
        {"file://localhost/tmp/a", "/tmp/a"},
        {"FILE:///tmp/a?x#y", "/tmp/a"},
        {"file:/tmp/a", "/tmp/a"},
        {"file://server/tmp/a", std::nullopt},
        {"http:///tmp/a", std::nullopt},
        {"file:///tmp/a%00b", std::nullopt},
        {"file:///tmp/%zz", std::nullopt},
        {"file:///tmp/%4", std::nullopt},
        {"file://localhost", std::nullopt},
        {"file:relative/a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cw::path_of_file_url(c.url), c.path) << c.url;
    }
    EXPECT_EQ(cw::last_component("/a/b/c.mp3"), "c.mp3");
    // A trailing slash is ignored.
    EXPECT_EQ(cw::last_component("/a/b/"), "b");
}

TEST_F(Receiver, postFromManyThreadsKeepsEachThreadsOrderAndStopsCleanly) {
    // 4 threads times 2000 posts gives 8000 events; each carries its thread as id and its index as
    // x, with text on even indices only.
    constexpr int threads = 4;
    constexpr int each = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([t] {
            for (int i = 0; i < each; ++i) cw::post(cw::event_log, i % 2 == 0 ? std::optional<std::string_view>("x") : std::nullopt, t, i, 0);
        });
    }
    for (auto& p : posters) p.join();
    auto events = take(threads * each);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(threads * each));
    // Threads interleave, but each thread's x values must arrive as 0, 1, 2 and so on.
    std::vector<double> next(threads, 0);
    for (const auto& e : events) {
        const auto t = static_cast<std::size_t>(e.id);
        EXPECT_EQ(e.x, next[t]);
        EXPECT_EQ(e.text.has_value(), static_cast<int>(e.x) % 2 == 0);
        next[t] = e.x + 1;
    }
    // Turning delivery off while others post: nothing arrives afterwards, nothing crashes.
    std::atomic<bool> stop{false};
    std::thread poster([&] { while (!stop) cw::post(cw::event_log, "late", 0, 0, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cw::set_delivery(nullptr);
    // Drains what was delivered before switching off; anything arriving after this shows up in the
    // final take.
    take(0, std::chrono::seconds(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    poster.join();
    EXPECT_TRUE(take(0, std::chrono::seconds(0)).empty());
}

TEST_F(Receiver, dropFolderIsPrivateAndRefusesAPlantedBase) {
    auto f = folder();
    ASSERT_NE(f, nullptr);
    const std::filesystem::path path = f->path();
    // The folder is named by an uppercase UUID inside a fixed directory under TMPDIR.
    EXPECT_EQ(path.parent_path(), tmp_.path() / "skiv-promised");
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The 07777 mask also covers the setuid, setgid and sticky bits, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Removal deletes a link planted inside, never its target, and removes the folder.
    const std::string target = outside_.write("keep.txt", "keep");
    ASSERT_EQ(::symlink(target.c_str(), f->child("link").c_str()), 0);
    ASSERT_EQ(::mkdir(f->child("sub").c_str(), 0700), 0);
    // A directory link one level down as well, so removal must not descend through links at any
    // depth.
    ASSERT_EQ(::symlink(outside_.path().c_str(), (f->child("sub") + "/dirlink").c_str()), 0);
    EXPECT_FALSE(f->regular_size("link").has_value()) << "a link is not a regular file";
    f->remove();
    EXPECT_FALSE(std::filesystem::exists(path));
    // The file behind the removed link still holds its content.
    EXPECT_EQ(testsupport::TempDir::read(target), "keep");

    // A base that is a link to somewhere else is not used.
    std::filesystem::remove_all(tmp_.path() / "skiv-promised");
    // The base directory name now points into outside_.
    ASSERT_EQ(::symlink(outside_.path().c_str(), (tmp_.path() / "skiv-promised").c_str()), 0);
    std::string why;
    EXPECT_EQ(cw::DropFolder::make(why), nullptr);
    // make refuses with no reason text.
    EXPECT_TRUE(why.empty());
    EXPECT_TRUE(std::filesystem::is_empty(outside_.path() / "") ||
                std::filesystem::exists(outside_.path() / "keep.txt"));
    // outside_ still holds only keep.txt, so nothing was created through the link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside_.path()), {}), 1) << "nothing made there";
}

TEST_F(Receiver, copiesOnlyRegularFilesAndNeverOverwrites) {
    auto f = folder();
    const std::string source = outside_.write("a.mp3", "abc");
    // copy_in returns nullopt on success and a reason string otherwise.
    EXPECT_EQ(f->copy_in(source, "a.mp3"), std::nullopt);
    EXPECT_EQ(testsupport::TempDir::read(f->child("a.mp3")), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(f->child("a.mp3").c_str(), &st), 0);
    // The copy gets mode 0600 whatever the source's mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second copy to an existing name fails rather than replacing it.
    EXPECT_TRUE(f->copy_in(source, "a.mp3").has_value()) << "O_EXCL";
    ASSERT_EQ(::mkfifo(outside_.file("fifo").c_str(), 0600), 0);
    // A FIFO is refused with an empty reason, and nothing is left behind under its name.
    EXPECT_EQ(f->copy_in(outside_.file("fifo"), "fifo"), std::string()) << "refused without a reason";
    EXPECT_TRUE(f->missing("fifo"));
    // A target name that safe_name refuses is not copied.
    EXPECT_TRUE(f->copy_in(source, "..").has_value());
}

TEST_F(Receiver, settledNeedsFourEqualNonZeroSizesOfARegularFile) {
    auto f = folder();
    outside_.write("x", "");
    std::filesystem::copy_file(outside_.file("x"), f->child("empty"));
    const std::string full = outside_.write("full", "12345");
    ASSERT_EQ(f->copy_in(full, "full"), std::nullopt);
    ASSERT_EQ(::symlink(f->child("full").c_str(), f->child("link").c_str()), 0);
    // Only the copied non-empty regular file settles; a zero size, a link to a settled file, or a
    // missing name does not.
    EXPECT_TRUE(cw::settled(*f, "full"));
    EXPECT_FALSE(cw::settled(*f, "empty"));
    EXPECT_FALSE(cw::settled(*f, "link"));
    EXPECT_FALSE(cw::settled(*f, "absent"));
}

TEST_F(Receiver, finishLegacyCopiesDuplicatesBesideEachOther) {
    auto f = folder();
    for (const char* sub : {"a", "b", "c"}) std::filesystem::create_directory(outside_.path() / sub);
    const std::string one = outside_.write("a/track.mp3", "first");
    const std::string two = outside_.write("b/track.mp3", "second");
    const std::string three = outside_.write("c/track.mp3", "third");
    const std::string inside = f->child("made.m4a");
    std::filesystem::copy_file(one, inside);
    // A path inside the folder named again, or naming a copy already made, is not reported twice.
    cw::finish_legacy({f, {inside, one, inside, two, f->child("track.mp3"), three, "/nowhere/.."},
                       std::chrono::milliseconds(60000), 7, {0.5, 0.25}});
    // Seven paths give seven events, one per path, in path order.
    auto events = take(7);
    ASSERT_EQ(events.size(), 7u);
    // In order: inside stays as it is; one becomes track.mp3; inside again and the already-made
    // track.mp3 fail as never came; two and three get "track 2" and "track 3"; "/nowhere/.."
    // cannot be copied.
    const std::pair<cw::EventKind, std::string> want[] = {
        {cw::event_file, inside},
        {cw::event_file, f->child("track.mp3")},
        {cw::event_failure, "the file never came"},
        {cw::event_file, f->child("track 2.mp3")},
        {cw::event_failure, "the file never came"},
        {cw::event_file, f->child("track 3.mp3")},
        {cw::event_failure, "the file could not be copied"},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].kind, want[i].first);
        EXPECT_EQ(events[i].text, want[i].second);
    }
    for (const auto& e : events) {
        // Every event carries the call's id 7 and point (0.5, 0.25).
        EXPECT_EQ(e.id, 7);
        EXPECT_EQ(e.x, 0.5);
        EXPECT_EQ(e.y, 0.25);
    }
    // A clashing name is numbered from 2 before the extension, and each numbered copy holds its
    // own source's content.
    EXPECT_EQ(testsupport::TempDir::read(f->child("track 2.mp3")), "second");
    EXPECT_EQ(testsupport::TempDir::read(f->child("track 3.mp3")), "third");
}

TEST_F(Receiver, cloudWaitTakesTheFirstVisibleFileOrRemovesTheFolder) {
    auto f = folder();
    outside_.write("x", "");
    std::filesystem::copy_file(outside_.file("x"), f->child(".hidden"));
    ASSERT_EQ(f->copy_in(outside_.write("song.m4a", "data"), "song.m4a"), std::nullopt);
    // With no paths, finish_legacy looks in the folder itself and reports the first file whose
    // name does not start with a dot.
    cw::finish_legacy({f, {}, std::chrono::milliseconds(60000), 1, {}});
    auto events = take(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, cw::event_file);
    EXPECT_EQ(events[0].text, f->child("song.m4a"));

    auto empty = folder();
    std::filesystem::copy_file(outside_.file("x"), empty->child(".DS_Store"));
    // Only a dot file, so the wait fails with the cloud message and the folder is removed.
    cw::finish_legacy({empty, {}, std::chrono::milliseconds(60000), 1, {}});
    events = take(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "in the cloud: download it in Music first");
    EXPECT_FALSE(std::filesystem::exists(empty->path()));
}

// Originals that say which class they belong to.
std::intptr_t original_a(dd::Object*, const char*, void*) { return 101; }
std::intptr_t original_b(dd::Object*, const char*, void*) { return 202; }

// With imp, the class gets every drag selector with its type encoding; with null imp it only
// inherits from super.
dd::Class* page_class(const std::string& name, dd::Class* super, dd::Imp imp) {
    dd::Class* cls = dd::objc_allocateClassPair(super, name);
    if (imp != nullptr) {
        for (const auto& sel : cw::drag_selectors()) {
            dd::class_addMethod(cls, sel.c_str(), imp, cw::drag_type_encoding(sel.c_str()));
        }
    }
    return cls;
}

struct Page {
    std::shared_ptr<dd::Window> window;
    std::shared_ptr<dd::View> view;
};

Page page(dd::Class* cls) {
    // Each window gets a class named with a new UUID, so repeated calls allocate distinct class
    // names.
    Page p{dd::Window::make(dd::objc_allocateClassPair(nullptr, "Win" + cw::new_uuid())), nullptr};
    p.view = dd::View::make(cls, {0, 0}, {200, 100}, false);
    p.view->registerForDraggedTypes({"public.file-url"});
    p.window->setContentView(p.view);
    return p;
}

// attach takes a view as its address in integer form.
std::uintptr_t address(const Page& p) { return reinterpret_cast<std::uintptr_t>(p.view.get()); }

TEST_F(Receiver, everyClassForwardsToItsOwnOriginal) {
    // The runner runs each job at once on the calling thread, so attach's work is done when it
    // returns.
    cw::setup([](std::function<void()> job) { job(); });
    dd::Class* a = page_class("CoreWebContentsViewA", nullptr, original_a);
    dd::Class* b = page_class("CoreViewB", nullptr, original_b);
    dd::Class* sub = page_class("CoreWebContentsViewSubOfA", a, nullptr);
    dd::Class* later_sub = page_class("CoreLaterSubOfA", a, nullptr);
    Page pa = page(a), pb = page(b), ps = page(sub), pl = page(later_sub);
    // attach returns the class name it hooked, or "" when it hooks nothing.
    EXPECT_EQ(cw::attach(address(pa), 1), "CoreWebContentsViewA");
    EXPECT_EQ(cw::attach(address(pb), 2), "CoreViewB");
    EXPECT_EQ(cw::attach(address(ps), 3), "CoreWebContentsViewSubOfA");
    // The address of a Page struct is not a view, so attach refuses it.
    EXPECT_EQ(cw::attach(reinterpret_cast<std::uintptr_t>(&pa), 4), "") << "not a live view";

    // A drag of plain file URLs is never taken: each class reaches its own original.
    dd::DraggingInfo plain{std::make_shared<dd::Pasteboard>("plain"), {10, 10}};
    dd::PasteboardItem item;
    item.data = {{dd::file_url_type, "file:///tmp/a.mp3"}};
    plain.pasteboard->addItem(item);
    // A pasteboard of plain file URLs holds no promises, so every hook passes the call on.
    for (const auto& sel : cw::drag_selectors()) {
        SCOPED_TRACE(sel);
        EXPECT_EQ(dd::objc_msgSend(pa.view.get(), sel.c_str(), &plain), 101);
        EXPECT_EQ(dd::objc_msgSend(pb.view.get(), sel.c_str(), &plain), 202);
        // sub's own hook, added at its attach, must reach A's implementation without calling
        // itself through A's hook.
        EXPECT_EQ(dd::objc_msgSend(ps.view.get(), sel.c_str(), &plain), 101) << "through A's hook, no recursion";
        EXPECT_EQ(dd::objc_msgSend(pl.view.get(), sel.c_str(), &plain), 101) << "an unhooked subclass";
    }
    // The subclass's hook is its own; the superclass keeps A's.
    for (const auto& sel : cw::drag_selectors()) {
        EXPECT_NE(dd::class_getOwnMethod(sub, sel.c_str()), nullptr);
        // sub got its own methods from attach; later_sub was never attached and only inherits.
        EXPECT_EQ(dd::class_getOwnMethod(later_sub, sel.c_str()), nullptr);
    }
    // Re-attaching changes no original.
    EXPECT_EQ(cw::attach(address(pa), 5), "CoreWebContentsViewA");
    // A second attach with a new id still reaches 101.
    EXPECT_EQ(dd::objc_msgSend(pa.view.get(), "draggingEntered:", &plain), 101);
}

TEST_F(Receiver, aClassMissingAMethodStaysHookedWithItsOriginals) {
    cw::setup([](std::function<void()> job) { job(); });
    dd::Class* partial = dd::objc_allocateClassPair(nullptr, "CorePartial");
    for (const auto& sel : cw::drag_selectors()) {
        if (sel != "concludeDragOperation:") {
            dd::class_addMethod(partial, sel.c_str(), original_b, cw::drag_type_encoding(sel.c_str()));
        }
    }
    Page p = page(partial);
    // attach refuses a class that lacks any drag selector and hooks none of the ones it has; a
    // repeat refuses the same way.
    EXPECT_EQ(cw::attach(address(p), 1), "");
    EXPECT_EQ(cw::attach(address(p), 1), "") << "still missing; nothing saved twice";
    dd::class_addMethod(partial, "concludeDragOperation:", original_b, "v24@0:8@16");
    // Once the selector exists, attach hooks the class.
    EXPECT_EQ(cw::attach(address(p), 1), "CorePartial");
    dd::DraggingInfo plain{std::make_shared<dd::Pasteboard>("plain2"), {}};
    for (const auto& sel : cw::drag_selectors()) {
        EXPECT_EQ(dd::objc_msgSend(p.view.get(), sel.c_str(), &plain), 202) << sel;
    }
}

TEST_F(Receiver, promiseDropFromEveryThreadReachesTheSink) {
    cw::setup([](std::function<void()> job) { job(); });
    Page p = page(page_class("CoreDropView", nullptr, original_a));
    ASSERT_EQ(cw::attach(address(p), 9), "CoreDropView");
    auto board = std::make_shared<dd::Pasteboard>("promises");
    std::vector<dd::PromisedFile> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back({"f" + std::to_string(i) + ".mp3", dd::PromisedFile::Act::write, i % 3, "abc", {}});
    }
    board->addReceiver(std::make_shared<dd::PromiseReceiver>(std::vector<std::string>{"public.mp3"}, files));
    dd::DraggingInfo info{board, {50, 25}};
    // A promise drag is taken: the call returns 1.
    EXPECT_EQ(dd::objc_msgSend(p.view.get(), "performDragOperation:", &info), 1);
    // 13 is one drop event plus one file event per promised file.
    auto events = take(13);
    ASSERT_EQ(events.size(), 13u);
    EXPECT_EQ(events[0].kind, cw::event_drop);
    // Drop text is the file count and the type.
    EXPECT_EQ(events[0].text, "12 public.mp3");
    // x is 50/200 = 0.25; y is 1 - 25/100 = 0.75, measured from the opposite edge to the drop
    // point's y.
    EXPECT_DOUBLE_EQ(events[0].x, 0.25);
    EXPECT_DOUBLE_EQ(events[0].y, 0.75);
    std::set<std::string> folders;
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, cw::event_file);
        folders.insert(std::filesystem::path(*events[i].text).parent_path());
    }
    // All twelve files land in one folder.
    EXPECT_EQ(folders.size(), 1u);
}

}  // namespace
