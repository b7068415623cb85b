/*
 * Tests drive the in-process drag-and-drop model the way receiving code would, with no window
 * system involved. They cover five areas: the object runtime's class creation, method lookup,
 * override and replacement; views, windows and the live-view registry; typed pasteboard items and
 * scripted raises; promise receivers whose modelled application writes files on an OperationQueue;
 * and the Carbon-style named pasteboards. Promise tests poll shared counters or vectors under a
 * mutex, because reader calls arrive on queue workers. Every test that scripts a named Carbon
 * board forgets it at the end, since that registry lives for the whole process.
 */
#include "platform/dragdrop/dragdrop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "testsupport/temp_dir.h"

namespace dd = platform::dragdrop;

namespace {

// Three implementations that differ only in their return value, so the number objc_msgSend returns
// shows which implementation it reached.
std::intptr_t answer_one(dd::Object*, const char*, void*) { return 1; }
std::intptr_t answer_two(dd::Object*, const char*, void*) { return 2; }
std::intptr_t answer_three(dd::Object*, const char*, void*) { return 3; }

TEST(DragdropRuntime, lookupAddAndReplace) {
    dd::Class* base = dd::objc_allocateClassPair(nullptr, "RtBase");
    dd::Class* sub = dd::objc_allocateClassPair(base, "RtSub");
    ASSERT_NE(base, nullptr);
    ASSERT_NE(sub, nullptr);
    // Class names are process-wide, so asking for "RtBase" a second time gives null rather than a
    // second class.
    EXPECT_EQ(dd::objc_allocateClassPair(nullptr, "RtBase"), nullptr) << "a taken name";
    EXPECT_EQ(dd::objc_getClass("RtSub"), sub);

    // The type encoding is an opaque string to the runtime; the test only checks that it comes
    // back unchanged from method_getTypeEncoding.
    ASSERT_TRUE(dd::class_addMethod(base, "go:", answer_one, "q24@0:8@16"));
    EXPECT_FALSE(dd::class_addMethod(base, "go:", answer_two, "q24@0:8@16")) << "the class has its own";

    // RtSub has no method of its own yet, so class_getInstanceMethod walks to RtBase while
    // class_getOwnMethod still answers null.
    dd::Method* inherited = dd::class_getInstanceMethod(sub, "go:");
    ASSERT_NE(inherited, nullptr);
    EXPECT_EQ(dd::class_getOwnMethod(sub, "go:"), nullptr);
    EXPECT_STREQ(dd::method_getTypeEncoding(inherited), "q24@0:8@16");
    EXPECT_EQ(dd::method_getImplementation(inherited), &answer_one);

    // Overriding in the subclass leaves the superclass alone.
    ASSERT_TRUE(dd::class_addMethod(sub, "go:", answer_two, dd::method_getTypeEncoding(inherited)));
    // Views serve as message receivers here only because they are Objects built with a chosen
    // class.
    auto base_view = dd::View::make(base, {}, {1, 1}, false);
    auto sub_view = dd::View::make(sub, {}, {1, 1}, false);
    EXPECT_EQ(dd::objc_msgSend(base_view.get(), "go:", nullptr), 1);
    EXPECT_EQ(dd::objc_msgSend(sub_view.get(), "go:", nullptr), 2);

    // The replacement targets RtBase's own method, so base_view now answers 3; the old
    // implementation comes back as the return value.
    EXPECT_EQ(dd::method_setImplementation(dd::class_getOwnMethod(base, "go:"), answer_three), &answer_one);
    EXPECT_EQ(dd::objc_msgSend(base_view.get(), "go:", nullptr), 3);
    // A selector no class in the chain has makes objc_msgSend answer 0 instead of failing.
    EXPECT_EQ(dd::objc_msgSend(sub_view.get(), "missing:", nullptr), 0);
}

TEST(DragdropViews, liveViewsWindowsAndPoints) {
    dd::Class* cls = dd::objc_allocateClassPair(nullptr, "VwView");
    auto window = dd::Window::make(dd::objc_allocateClassPair(nullptr, "VwWindow"));
    auto root = dd::View::make(cls, {0, 0}, {400, 300}, false);
    // The child sits at (100,50) in the window and is flipped, but the model keeps a single
    // orientation for all views.
    auto child = dd::View::make(cls, {100, 50}, {200, 100}, true);
    root->addSubview(child);
    window->setContentView(root);
    EXPECT_EQ(child->window(), window) << "a subview added before the window is set learns it";

    // The address as a plain integer, the form view_at looks up.
    const auto address = reinterpret_cast<std::uintptr_t>(child.get());
    EXPECT_EQ(dd::view_at(address), child);
    // Eight bytes into a live view is not the start of any registered view, so nothing is found.
    EXPECT_EQ(dd::view_at(address + 8), nullptr);

    // (150,75) minus the child's origin (100,50) gives (50,25); the flip changes nothing.
    const dd::Point p = child->convertPointFromWindow({150, 75});
    EXPECT_DOUBLE_EQ(p.x, 50);
    EXPECT_DOUBLE_EQ(p.y, 25);

    // The test's shared_ptr is the window's only owner, so resetting it frees the window, and the
    // child's weak link then reads as null.
    std::weak_ptr<dd::Window> weak = window;
    window.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(child->window(), nullptr);
    root.reset();
    child.reset();
    // Once the last owners are gone, the view's destructor has taken it out of the registry.
    EXPECT_EQ(dd::view_at(address), nullptr) << "a freed view is not found";
}

TEST(DragdropPasteboard, typesReadsAndRaises) {
    dd::Pasteboard board("drag");
    dd::PasteboardItem url;
    url.data = {{dd::file_url_type, "file:///a.mp3"}, {"public.utf8-plain-text", "a"}};
    dd::PasteboardItem odd;
    odd.data = {{dd::promised_url_type, "x"}};
    odd.raising_types = {dd::promised_url_type};
    board.addItem(url);
    board.addItem(odd);
    // types() lists each type once in first-seen order: the URL item's two types, then the odd
    // item's one.
    EXPECT_EQ(board.types(), (std::vector<std::string>{dd::file_url_type, "public.utf8-plain-text", dd::promised_url_type}));
    EXPECT_TRUE(board.canReadFileURLs());
    EXPECT_FALSE(board.canReadPromiseReceivers());
    EXPECT_EQ(board.itemData(0, "public.utf8-plain-text").value, std::optional<std::string>("a"));
    EXPECT_FALSE(board.itemData(0, "none").value.has_value());
    // Reading a type listed in raising_types gives raised rather than data.
    EXPECT_TRUE(board.itemData(1, dd::promised_url_type).raised);

    // addReceiver also adds an item of the receivers' type, which is what makes
    // canReadPromiseReceivers turn true.
    board.addReceiver(std::make_shared<dd::PromiseReceiver>(std::vector<std::string>{"public.mp3"},
                                                            std::vector<dd::PromisedFile>{}));
    EXPECT_TRUE(board.canReadPromiseReceivers());
    EXPECT_EQ(board.readPromiseReceivers().value.size(), 1u);
    board.raise_on_receivers("busy");
    EXPECT_TRUE(board.readPromiseReceivers().raised);
    EXPECT_EQ(board.readPromiseReceivers().reason, "busy");
}

TEST(DragdropPromise, theApplicationWritesOnTheQueue) {
    testsupport::TempDir dir;
    dd::OperationQueue queue("dd-test");
    // The good file waits 5 ms on the queue before writing, so its reader call may come after the
    // others.
    dd::PromisedFile good{"a.mp3", dd::PromisedFile::Act::write, 5, "abc", {}};
    dd::PromisedFile bad{"b.mp3", dd::PromisedFile::Act::fail, 0, {}, std::string("disk full")};
    dd::PromisedFile link{"c.mp3", dd::PromisedFile::Act::symlink, 0, "/etc/passwd", {}};
    dd::PromiseReceiver receiver({"public.mp3"}, {good, bad, link});
    EXPECT_EQ(receiver.fileNames(), (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3"}));

    std::mutex m;
    std::map<std::string, std::string> seen;
    std::atomic<int> calls{0};
    // Reader calls run on queue workers, so seen and calls are written under the mutex or
    // atomically.
    auto started = receiver.receivePromisedFiles(dir.path().string(), queue,
        [&](const std::string& path, const std::optional<dd::PromiseError>& error) {
            std::lock_guard lock(m);
            seen[std::filesystem::path(path).filename()] = error ? "error " + error->description : "ok";
            ++calls;
        });
    EXPECT_FALSE(started.raised);
    // Polls for up to 400 × 5 ms = 2 s until all three reader calls have come.
    for (int i = 0; i < 400 && calls < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(m);
    EXPECT_EQ(seen["a.mp3"], "ok");
    // A failed file still gets a reader call, carrying its error's description.
    EXPECT_EQ(seen["b.mp3"], "error disk full");
    EXPECT_EQ(seen["c.mp3"], "ok");
    EXPECT_EQ(testsupport::TempDir::read(dir.path() / "a.mp3"), "abc");
    struct stat st{};
    // lstat rather than stat inspects the link itself, not its target.
    ASSERT_EQ(::lstat(dir.file("c.mp3").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    dd::PromiseReceiver raising({"public.mp3"}, {good});
    raising.raise_on_start("no keeper");
    // With the start raising, receivePromisedFiles queues nothing and hands back the scripted
    // reason.
    auto refused = raising.receivePromisedFiles(dir.path().string(), queue, [](auto&, auto&) {});
    EXPECT_TRUE(refused.raised);
    EXPECT_EQ(refused.reason, "no keeper");

    // A declined name is never asked for: no file, no reader call.
    testsupport::TempDir other;
    std::atomic<int> told{0};
    // The asked callback declines a.mp3, so only b.mp3 and c.mp3 produce reader calls, and no file
    // appears in the fresh folder.
    auto some = receiver.receivePromisedFiles(other.path().string(), queue, [&](auto&, auto&) { ++told; },
                                              [](const std::string& name) { return name != "a.mp3"; });
    EXPECT_FALSE(some.raised);
    for (int i = 0; i < 400 && told < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The extra wait gives a stray third call time to arrive before checking for exactly two.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(told, 2);
    EXPECT_FALSE(std::filesystem::exists(other.path() / "a.mp3"));
}

// A sending application never writes over a file in the folder: each way it writes takes the
// next free name, and says which.
TEST(DragdropPromise, aTakenNameGivesTheNextFreeOne) {
    testsupport::TempDir dir;
    // Taking same.mp3 beforehand forces every write under that name onto a numbered name.
    dir.write("same.mp3", "already there");
    const std::string folder = dir.path().string();

    // With a single worker the files are handled one after another, so the numbers follow the
    // promised order.
    dd::OperationQueue queue("dd-test", 1);  // one worker: the files come in the order promised
    dd::PromiseReceiver receiver({"public.mp3"}, {{"same.mp3", dd::PromisedFile::Act::write, 0, "one", {}},
                                                  {"same.mp3", dd::PromisedFile::Act::write, 0, "two", {}},
                                                  {"same.mp3", dd::PromisedFile::Act::symlink, 0, "/etc/passwd", {}},
                                                  {".hidden", dd::PromisedFile::Act::write, 0, "h1", {}},
                                                  {".hidden", dd::PromisedFile::Act::write, 0, "h2", {}}});
    std::mutex m;
    std::vector<std::string> paths;
    auto started = receiver.receivePromisedFiles(folder, queue, [&](const std::string& path, const auto& error) {
        EXPECT_FALSE(error.has_value()) << path;
        std::lock_guard lock(m);
        paths.push_back(std::filesystem::path(path).filename());
    });
    ASSERT_FALSE(started.raised);
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(m);
            if (paths.size() == 5) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard lock(m);
        // Sorting makes the comparison independent of arrival order; ".hidden" sorts before "same"
        // because '.' precedes 's'.
        std::sort(paths.begin(), paths.end());
        // same.mp3 was taken, so its writes get 2, 3 and 4. The first .hidden was free, and the
        // second gets " 2" appended after the whole name.
        EXPECT_EQ(paths, (std::vector<std::string>{".hidden", ".hidden 2", "same 2.mp3", "same 3.mp3", "same 4.mp3"}));
    }
    EXPECT_EQ(testsupport::TempDir::read(dir.path() / "same.mp3"), "already there");
    EXPECT_EQ(testsupport::TempDir::read(dir.path() / "same 2.mp3"), "one");
    EXPECT_EQ(testsupport::TempDir::read(dir.path() / "same 3.mp3"), "two");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "same 4.mp3"));
    EXPECT_EQ(testsupport::TempDir::read(dir.path() / ".hidden 2"), "h2");

    dd::Pasteboard board("names");
    // namesOfPromisedFilesDroppedAtDestination follows the same rule, continuing from 5 because 2
    // to 4 are now taken.
    board.setPromisedNames({{"same.mp3", "five"}, {"same.mp3", "six"}});
    auto names = board.namesOfPromisedFilesDroppedAtDestination(folder);
    EXPECT_EQ(names.value, (std::vector<std::string>{"same 5.mp3", "same 6.mp3"}));
    EXPECT_EQ(testsupport::TempDir::read(dir.path() / "same 6.mp3"), "six");

    dd::CarbonItem item;
    item.promised = dd::PromisedFile{"same.mp3", dd::PromisedFile::Act::write, 0, "seven", {}};
    dd::carbon_script("carbon-same", dd::CarbonBoard{dd::noErr, {item}});
    dd::PasteboardRef ref = nullptr;
    ASSERT_EQ(dd::PasteboardCreate("carbon-same", &ref), dd::noErr);
    EXPECT_EQ(dd::PasteboardSetPasteLocation(ref, folder), dd::noErr);
    std::string data;
    // Copying the promised-file-url flavor once a paste location is set writes the file as "same
    // 7.mp3", the next number still free.
    ASSERT_EQ(dd::PasteboardCopyItemFlavorData(ref, 1, dd::promised_url_type, &data), dd::noErr);
    EXPECT_EQ(data, dd::file_url(dir.file("same 7.mp3")));
    EXPECT_EQ(testsupport::TempDir::read(dir.path() / "same 7.mp3"), "seven");
    dd::PasteboardRelease(ref);
    dd::carbon_forget("carbon-same");
}

TEST(DragdropCarbon, namedBoardsAndPasteLocation) {
    testsupport::TempDir dir;
    dd::CarbonBoard board;
    dd::CarbonItem item;
    item.promised = dd::PromisedFile{"track one.m4a", dd::PromisedFile::Act::write, 0, "data", {}};
    board.items.push_back(item);
    dd::CarbonItem broken;
    // The second item's identifier_status makes PasteboardGetItemIdentifier at index 2 fail with
    // that status.
    broken.identifier_status = dd::badPasteboardItemErr;
    board.items.push_back(broken);
    dd::carbon_script("carbon-test", board);

    dd::PasteboardRef ref = nullptr;
    ASSERT_EQ(dd::PasteboardCreate("carbon-test", &ref), dd::noErr);
    std::size_t count = 0;
    EXPECT_EQ(dd::PasteboardGetItemCount(ref, &count), dd::noErr);
    EXPECT_EQ(count, 2u);
    dd::PasteboardItemID id = 0;
    EXPECT_EQ(dd::PasteboardGetItemIdentifier(ref, 2, &id), dd::badPasteboardItemErr);
    ASSERT_EQ(dd::PasteboardGetItemIdentifier(ref, 1, &id), dd::noErr);
    std::string data;
    // Without a paste location the promised flavor cannot be made, so the copy answers
    // noPasteboardPromiseKeeperErr.
    EXPECT_EQ(dd::PasteboardCopyItemFlavorData(ref, id, dd::promised_url_type, &data), dd::noPasteboardPromiseKeeperErr)
        << "no paste location yet";
    EXPECT_EQ(dd::PasteboardSetPasteLocation(ref, dir.path().string()), dd::noErr);
    ASSERT_EQ(dd::PasteboardCopyItemFlavorData(ref, id, dd::promised_url_type, &data), dd::noErr);
    EXPECT_EQ(data, dd::file_url(dir.file("track one.m4a")));
    // file_url percent-encodes the space in the name.
    EXPECT_NE(data.find("track%20one.m4a"), std::string::npos);
    EXPECT_EQ(testsupport::TempDir::read(dir.path() / "track one.m4a"), "data");
    std::vector<std::string> flavors;
    EXPECT_EQ(dd::PasteboardCopyItemFlavors(ref, id, &flavors), dd::noErr);
    // The item has no fixed flavors, so its only listed flavor is the promised-file-url one.
    EXPECT_EQ(flavors, std::vector<std::string>{dd::promised_url_type});
    dd::PasteboardRelease(ref);

    dd::carbon_script("carbon-refused", dd::CarbonBoard{-4960, {}});
    // A scripted create_status comes back from PasteboardCreate, and ref is left null.
    EXPECT_EQ(dd::PasteboardCreate("carbon-refused", &ref), -4960);
    EXPECT_EQ(ref, nullptr);
    dd::carbon_forget("carbon-test");
    dd::carbon_forget("carbon-refused");
}

}  // namespace
