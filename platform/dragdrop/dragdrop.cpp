/*
 * Models drag-and-drop in memory: a class and method registry with message dispatch, views and
 * windows found by address, a worker queue, promised files made in a folder, pasteboards, and
 * named pasteboards that answer status codes. Classes, live views and named boards sit in
 * process-wide registries, each behind its own never-destroyed mutex. A promise receiver posts one
 * job per asked file to an OperationQueue; each job makes its file under a free name and hands the
 * path or error to the reader. A named pasteboard copies its scripted board when created and makes
 * a promised file only when that item's URL flavor is read.
 */
#include "platform/dragdrop/dragdrop.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

namespace platform::dragdrop {

// ---- object runtime -----------------------------------------------------------------------

namespace {
// Guards the class registry, method lookups and implementation swaps, so a method table read on
// any thread is never seen half changed.
std::mutex& runtime_mutex() {
    static auto* m = new std::mutex;  // never destroyed: views may die during static destruction
    return *m;
}
// Owns every class ever made, keyed by name; nothing removes one, so Class pointers handed out
// stay valid for the whole process.
std::map<std::string, std::unique_ptr<Class>>& classes() {
    static auto* c = new std::map<std::string, std::unique_ptr<Class>>;
    return *c;
}
}  // namespace

// An empty name or one already registered answers null, so each name maps to exactly one class;
// the map keeps ownership and the caller gets a borrowed pointer.
Class* objc_allocateClassPair(Class* superclass, const std::string& name) {
    std::lock_guard lock(runtime_mutex());
    auto& all = classes();
    if (name.empty() || all.count(name) != 0) {
        return nullptr;
    }
    auto cls = std::make_unique<Class>(name, superclass);
    Class* raw = cls.get();
    all.emplace(name, std::move(cls));
    return raw;
}

Class* objc_getClass(const std::string& name) {
    std::lock_guard lock(runtime_mutex());
    auto it = classes().find(name);
    return it == classes().end() ? nullptr : it->second.get();
}

const char* class_getName(const Class* cls) { return cls == nullptr ? "nil" : cls->name().c_str(); }

// Searches only this class's own table, unlike class_getInstanceMethod, which also climbs the
// superclasses.
Method* class_getOwnMethod(Class* cls, const char* sel) {
    if (cls == nullptr || sel == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(runtime_mutex());
    auto it = cls->methods_.find(sel);
    return it == cls->methods_.end() ? nullptr : it->second.get();
}

// Walks from cls up the superclass chain and returns the first match, so a subclass's method hides
// a superclass's method of the same selector; a null cls answers null.
Method* class_getInstanceMethod(Class* cls, const char* sel) {
    if (sel == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(runtime_mutex());
    for (Class* c = cls; c != nullptr; c = c->superclass()) {
        auto it = c->methods_.find(sel);
        if (it != c->methods_.end()) {
            return it->second.get();
        }
    }
    return nullptr;
}

Imp method_getImplementation(const Method* method) {
    if (method == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(runtime_mutex());
    return method->imp;
}

const char* method_getTypeEncoding(const Method* method) { return method == nullptr ? nullptr : method->types.c_str(); }

// Refuses a null class, selector or implementation, and a selector this class already has; a
// superclass holding the same selector does not count, which is how a subclass overrides.
bool class_addMethod(Class* cls, const char* sel, Imp imp, const char* types) {
    if (cls == nullptr || sel == nullptr || imp == nullptr) {
        return false;
    }
    std::lock_guard lock(runtime_mutex());
    if (cls->methods_.count(sel) != 0) {
        return false;
    }
    // A null type encoding is stored as an empty string, so method_getTypeEncoding never answers
    // null for a method that exists.
    cls->methods_.emplace(sel, std::make_unique<Method>(Method{sel, imp, types == nullptr ? "" : types}));
    return true;
}

// Swaps in imp and answers the previous implementation so the caller can keep it and call through;
// a null method or imp changes nothing and answers null.
Imp method_setImplementation(Method* method, Imp imp) {
    if (method == nullptr || imp == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(runtime_mutex());
    Imp before = method->imp;
    method->imp = imp;
    return before;
}

// A null receiver, or a selector found nowhere in the chain, answers 0 without calling anything;
// otherwise the implementation gets the receiver, selector and argument unchanged.
std::intptr_t objc_msgSend(Object* self, const char* sel, void* arg) {
    if (self == nullptr) {
        return 0;
    }
    // The lookup and the implementation read each take the lock and release it, so the call runs
    // unlocked and may itself add or swap methods without deadlocking on the non-recursive mutex.
    Imp imp = method_getImplementation(class_getInstanceMethod(self->isa(), sel));
    return imp == nullptr ? 0 : imp(self, sel, arg);
}

// ---- views and windows --------------------------------------------------------------------

namespace {
std::mutex& views_mutex() {
    static auto* m = new std::mutex;  // never destroyed: views may die during static destruction
    return *m;
}
// Raw addresses of every view made through View::make and not yet destroyed; view_at searches this
// set.
std::set<const View*>& live_views() {
    static auto* v = new std::set<const View*>;
    return *v;
}
}  // namespace

View::View(Class* cls, Point origin, Size bounds, bool flipped)
    : Object(cls), origin_(origin), bounds_(bounds), flipped_(flipped) {}

// Registers the view only once a shared_ptr owns it, so view_at can get an owner back through
// weak_from_this.
std::shared_ptr<View> View::make(Class* cls, Point origin_in_window, Size bounds, bool flipped) {
    std::shared_ptr<View> view(new View(cls, origin_in_window, bounds, flipped));
    std::lock_guard lock(views_mutex());
    live_views().insert(view.get());
    return view;
}

// Unregisters under the same lock view_at holds, so a lookup either finds the view before this
// point or not at all.
View::~View() {
    std::lock_guard lock(views_mutex());
    live_views().erase(this);
}

// Turns an integer back into an owning pointer only when it is the address of a registered view;
// any address not in the set answers null.
std::shared_ptr<View> view_at(std::uintptr_t address) {
    std::lock_guard lock(views_mutex());
    // Compared as addresses only: nothing is read through an address that is not in the set.
    auto it = std::find_if(live_views().begin(), live_views().end(),
                           [address](const View* v) { return reinterpret_cast<std::uintptr_t>(v) == address; });
    if (it == live_views().end()) {
        return nullptr;
    }
    // A view whose last owner is going away is still in the set until its destructor takes
    // the lock: lock() then answers null.
    return const_cast<View*>(*it)->weak_from_this().lock();
}

// Ignores null and the view itself. The child takes the parent's current window, which may be
// none, and passes it down to its own subviews.
void View::addSubview(const std::shared_ptr<View>& child) {
    if (child == nullptr || child.get() == this) {
        return;
    }
    subviews_.push_back(child);
    child->set_window(window_.lock());
}

// Kept weakly (addSubview reads it with lock()), so views do not keep their window alive; the
// recursion gives every descendant the same window.
void View::set_window(const std::shared_ptr<Window>& window) {
    window_ = window;
    for (const auto& child : subviews_) {
        child->set_window(window);
    }
}

// Subtracts the view's origin: window point (110, 40) in a view at (100, 20) becomes (10, 20).
Point View::convertPointFromWindow(Point p) const noexcept {
    return Point{p.x - origin_.x, p.y - origin_.y};
}

// Always created inside a shared_ptr, because setContentView calls shared_from_this.
std::shared_ptr<Window> Window::make(Class* cls) { return std::shared_ptr<Window>(new Window(cls)); }

// Hands this window to the new content view and its whole subtree; null only clears the content.
void Window::setContentView(const std::shared_ptr<View>& view) {
    content_ = view;
    if (view != nullptr) {
        view->set_window(shared_from_this());
    }
}

// ---- operation queue ----------------------------------------------------------------------

OperationQueue::OperationQueue(std::string name, int threads) : name_(std::move(name)) {
    // Starts at least one worker even for a zero or negative count, so posted work always runs.
    for (int i = 0; i < std::max(threads, 1); ++i) {
        threads_.emplace_back([this] { run(); });
        // Thread names are at most 15 bytes.
        pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
    }
}

// Workers drain whatever is already queued before they exit, because run returns only on an empty
// queue. Destruction therefore waits for all posted work, including any delays it sleeps through.
OperationQueue::~OperationQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        t.join();
    }
}

// Callable from any thread; each post wakes one waiting worker.
void OperationQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

// Work runs outside the lock so it may post more work. With several threads, items start in
// posting order but may finish in any order.
void OperationQueue::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            if (work_.empty()) {
                return;
            }
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

// ---- file promises --------------------------------------------------------------------------

namespace {
// "name N.ext", the name a desktop application takes for the Nth file of a name that is taken.
std::string numbered_name(const std::string& name, int n) {
    // Splits at the last dot unless there is none or the name starts with it. With n = 2,
    // 'song.mp3' gives 'song 2.mp3', 'a.tar.gz' gives 'a.tar 2.gz' and '.hidden' gives '.hidden
    // 2'.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return name + " " + std::to_string(n);
    }
    return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

// Makes something new in folder under name, never over what is there: a sending application
// that finds the name taken takes the next free one ("same 2.mp3", "same 3.mp3", ...), as the
// desktop's own applications do. make(path) answers 0 or the errno of its exclusive create.
// Answers the path made, or none when it failed for another reason than a taken name.
constexpr int max_numbered_names = 10000;
// The first try uses the name as given and numbering starts at 2. After max_numbered_names tries
// that all hit a taken name, it gives up with none.
template <class Make>
std::optional<std::string> make_at_free_name(const std::string& folder, const std::string& name, Make make) {
    for (int n = 1; n <= max_numbered_names; ++n) {
        const std::string path = folder + "/" + (n == 1 ? name : numbered_name(name, n));
        const int error = make(path);
        if (error == 0) {
            return path;
        }
        if (error != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Writes bytes to a file made by this call (O_EXCL): 0 or the errno of the failed step.
int write_new_file(const std::string& path, const std::string& bytes) {
    // O_EXCL makes the create fail with EEXIST on any existing entry, so nothing is overwritten
    // and make_at_free_name can move on to the next name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    std::size_t done = 0;
    // Loops because write may take fewer bytes than asked; on EINTR the same remainder is retried.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that makes no progress is reported as EIO, so the loop cannot spin.
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            return error == EEXIST ? EIO : error;  // EEXIST means "name taken" to the caller
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close also counts as a failure, and EEXIST is renamed here too so the caller stops
    // trying names.
    return ::close(fd) == 0 ? 0 : (errno == EEXIST ? EIO : errno);
}

// symlink fails with EEXIST on a taken name just as the exclusive create does, so links are
// numbered the same way; the target is not checked.
int link_new(const std::string& path, const std::string& target) {
    return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// Where the promising application put a file, and its error when it failed.
struct Acted {
    std::string path;
    std::optional<PromiseError> error;
};

// Every act answers a path: the one actually made, or folder/name as asked when nothing was made
// or the act failed.
Acted act_on(const PromisedFile& file, const std::string& folder) {
    const std::string asked = folder + "/" + file.name;
    switch (file.act) {
    case PromisedFile::Act::write: {
        auto path = make_at_free_name(folder, file.name,
                                      [&](const std::string& p) { return write_new_file(p, file.contents); });
        if (!path) {
            return {asked, PromiseError{"could not write " + file.name}};
        }
        return {*path, std::nullopt};
    }
    case PromisedFile::Act::symlink: {
        auto path = make_at_free_name(folder, file.name,
                                      [&](const std::string& p) { return link_new(p, file.contents); });
        if (!path) {
            return {asked, PromiseError{"could not link " + file.name}};
        }
        return {*path, std::nullopt};
    }
    // A scripted failure carries its own message, empty when none was scripted, and never touches
    // the folder.
    case PromisedFile::Act::fail:
        return {asked, PromiseError{file.error.value_or("")}};
    // Reports success at the asked path without making anything.
    case PromisedFile::Act::nothing:
        return {asked, std::nullopt};
    }
    return {asked, std::nullopt};
}
}  // namespace

std::vector<std::string> PromiseReceiver::fileNames() const {
    std::vector<std::string> names;
    names.reserve(files_.size());
    for (const auto& f : files_) {
        names.push_back(f.name);
    }
    return names;
}

Outcome<bool> PromiseReceiver::receivePromisedFiles(const std::string& folder, OperationQueue& queue, Reader reader,
                                                    const Asked& asked) {
    // A receiver scripted to raise answers the raising outcome with its reason and posts nothing.
    if (raises_) {
        return {false, true, reason_};
    }
    // Files the asked predicate rejects are skipped; an empty predicate takes all of them.
    for (const PromisedFile& file : files_) {
        if (asked && !asked(file.name)) {
            continue;
        }
        // The job copies file, folder and reader, so it outlives this call and the receiver's
        // list. It runs on a queue thread, sleeps the file's delay there, and calls the reader
        // from that thread.
        queue.post([file, folder, reader] {
            if (file.delay_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(file.delay_ms));
            }
            Acted acted = act_on(file, folder);
            reader(acted.path, acted.error);
        });
    }
    // Answers success as soon as the jobs are posted, before any file exists.
    return {true, false, {}};
}

// ---- pasteboards ----------------------------------------------------------------------------

const std::vector<std::string>& promise_receiver_types() {
    static const std::vector<std::string> types{"com.apple.NSFilePromiseItemMetaData",
                                                "com.apple.pasteboard.promised-file-content-type"};
    return types;
}

// Each receiver adds one item carrying both promise types. The second type holds the receiver's
// first file type, or is empty when it has none.
void Pasteboard::addReceiver(std::shared_ptr<PromiseReceiver> receiver) {
    PasteboardItem item;
    const std::string content_type = receiver->fileTypes().empty() ? "" : receiver->fileTypes().front();
    item.data.emplace_back(promise_receiver_types()[0], "");
    item.data.emplace_back(promise_receiver_types()[1], content_type);
    items_.push_back(std::move(item));
    receivers_.push_back(std::move(receiver));
}

// Collects the types of all items in first-seen order; the linear search keeps duplicates out.
std::vector<std::string> Pasteboard::types() const {
    std::vector<std::string> out;
    for (const auto& item : items_) {
        for (const auto& [type, bytes] : item.data) {
            if (std::find(out.begin(), out.end(), type) == out.end()) {
                out.push_back(type);
            }
        }
    }
    return out;
}

std::vector<std::string> Pasteboard::itemTypes(std::size_t index) const {
    std::vector<std::string> out;
    if (index < items_.size()) {
        for (const auto& [type, bytes] : items_[index].data) {
            out.push_back(type);
        }
    }
    return out;
}

// True when either promise type appears on any item.
bool Pasteboard::canReadPromiseReceivers() const {
    const auto all = types();
    return std::any_of(promise_receiver_types().begin(), promise_receiver_types().end(),
                       [&](const std::string& t) { return std::find(all.begin(), all.end(), t) != all.end(); });
}

// Needs the file URL type with a value starting 'file:'; the type alone with other bytes is not
// enough.
bool Pasteboard::canReadFileURLs() const {
    for (const auto& item : items_) {
        for (const auto& [type, bytes] : item.data) {
            if (type == file_url_type && bytes.rfind("file:", 0) == 0) {
                return true;
            }
        }
    }
    return false;
}

Outcome<std::vector<std::shared_ptr<PromiseReceiver>>> Pasteboard::readPromiseReceivers() const {
    if (receivers_raise_) {
        return {{}, true, receivers_reason_};
    }
    return {receivers_, false, {}};
}

// An index past the end and a type the item lacks both answer the default outcome. A type scripted
// to raise answers the raising outcome before the data is read. For a repeated type, the first
// entry wins.
Outcome<std::optional<std::string>> Pasteboard::itemData(std::size_t index, const std::string& type) const {
    if (index >= items_.size()) {
        return {};
    }
    const PasteboardItem& item = items_[index];
    if (std::find(item.raising_types.begin(), item.raising_types.end(), type) != item.raising_types.end()) {
        return {std::nullopt, true, "reading " + type + " raised"};
    }
    for (const auto& [t, bytes] : item.data) {
        if (t == type) {
            return {bytes, false, {}};
        }
    }
    return {};
}

// Writes each scripted name with its bytes in the folder and numbers taken names. The answer is
// relative to folder, dropping the folder and its slash: when 'same.mp3' is taken, 'same 2.mp3' is
// answered. A write that fails answers the scripted name unchanged.
Outcome<std::vector<std::string>> Pasteboard::namesOfPromisedFilesDroppedAtDestination(const std::string& folder) const {
    if (names_raise_) {
        return {{}, true, names_reason_};
    }
    std::vector<std::string> out;
    for (const auto& [name, bytes] : names_) {
        // The names answered are the ones written: a taken name gives "name 2.ext".
        auto path = make_at_free_name(folder, name, [&](const std::string& p) { return write_new_file(p, bytes); });
        out.push_back(path ? path->substr(folder.size() + 1) : name);
    }
    return {out, false, {}};
}

// ---- Carbon-style named pasteboards ---------------------------------------------------------

struct CarbonPasteboard {
    // A private copy of the scripted board, so later carbon_script calls do not change a reference
    // that is already open.
    CarbonBoard board;
    // Folder where promised files are made; empty until PasteboardSetPasteLocation is called, and
    // promised flavors fail while it is empty.
    std::string paste_location;
};

namespace {
std::mutex& carbon_mutex() {
    static auto* m = new std::mutex;  // never destroyed: views may die during static destruction
    return *m;
}
// Scripted boards by name; a name never scripted opens as a default-constructed CarbonBoard.
std::map<std::string, CarbonBoard>& carbon_boards() {
    static auto* b = new std::map<std::string, CarbonBoard>;
    return *b;
}
}  // namespace

// Replaces any board already scripted under this name; references already open keep their own
// copy.
void carbon_script(const std::string& name, CarbonBoard board) {
    std::lock_guard lock(carbon_mutex());
    carbon_boards()[name] = std::move(board);
}

void carbon_forget(const std::string& name) {
    std::lock_guard lock(carbon_mutex());
    carbon_boards().erase(name);
}

// Copies the board out under the lock and builds the reference afterwards, so the scripted create
// status decides the result without holding the lock. The caller owns *out and frees it with
// PasteboardRelease.
OSStatus PasteboardCreate(const std::string& name, PasteboardRef* out) {
    if (out == nullptr) {
        return badPasteboardIndexErr;
    }
    *out = nullptr;
    CarbonBoard board;
    {
        std::lock_guard lock(carbon_mutex());
        auto it = carbon_boards().find(name);
        if (it != carbon_boards().end()) {
            board = it->second;
        }
    }
    // A scripted create failure leaves *out null.
    if (board.create_status != noErr) {
        return board.create_status;
    }
    *out = new CarbonPasteboard{std::move(board), {}};
    return noErr;
}

void PasteboardRelease(PasteboardRef ref) { delete ref; }

OSStatus PasteboardSynchronize(PasteboardRef ref) { return ref == nullptr ? badPasteboardIndexErr : noErr; }

OSStatus PasteboardSetPasteLocation(PasteboardRef ref, const std::string& folder) {
    if (ref == nullptr) {
        return badPasteboardIndexErr;
    }
    ref->paste_location = folder;
    return noErr;
}

OSStatus PasteboardGetItemCount(PasteboardRef ref, std::size_t* count) {
    if (ref == nullptr || count == nullptr) {
        return badPasteboardIndexErr;
    }
    *count = ref->board.items.size();
    return noErr;
}

// Identifiers are 1-based and equal the index. Zero or an index past the count gives
// badPasteboardIndexErr, and an item may be scripted to fail here.
OSStatus PasteboardGetItemIdentifier(PasteboardRef ref, std::size_t index, PasteboardItemID* id) {
    if (ref == nullptr || id == nullptr || index == 0 || index > ref->board.items.size()) {
        return badPasteboardIndexErr;
    }
    const CarbonItem& item = ref->board.items[index - 1];
    if (item.identifier_status != noErr) {
        return item.identifier_status;
    }
    *id = index;
    return noErr;
}

OSStatus PasteboardCopyItemFlavorData(PasteboardRef ref, PasteboardItemID id, const std::string& flavor,
                                      std::string* data) {
    if (ref == nullptr || data == nullptr || id == 0 || id > ref->board.items.size()) {
        return badPasteboardItemErr;
    }
    const CarbonItem& item = ref->board.items[id - 1];
    if (item.flavor_status != noErr) {
        return item.flavor_status;
    }
    // The promise is kept afresh on every read: the file is made again at the paste location, so a
    // second read of the same item makes a numbered copy. Any failure becomes
    // noPasteboardPromiseKeeperErr.
    if (flavor == promised_url_type && item.promised.has_value()) {
        if (ref->paste_location.empty()) {
            return noPasteboardPromiseKeeperErr;
        }
        const Acted acted = act_on(*item.promised, ref->paste_location);
        if (acted.error.has_value()) {
            return noPasteboardPromiseKeeperErr;
        }
        *data = file_url(acted.path);
        return noErr;
    }
    // Plain flavors answer the first entry of that name; a flavor the item lacks gives
    // badPasteboardFlavorErr.
    for (const auto& [f, bytes] : item.flavors) {
        if (f == flavor) {
            *data = bytes;
            return noErr;
        }
    }
    return badPasteboardFlavorErr;
}

// Lists the scripted flavors in order, then appends the promised URL flavor once when the item has
// a promise and does not already list it.
OSStatus PasteboardCopyItemFlavors(PasteboardRef ref, PasteboardItemID id, std::vector<std::string>* flavors) {
    if (ref == nullptr || flavors == nullptr || id == 0 || id > ref->board.items.size()) {
        return badPasteboardItemErr;
    }
    const CarbonItem& item = ref->board.items[id - 1];
    flavors->clear();
    for (const auto& [f, bytes] : item.flavors) {
        flavors->push_back(f);
    }
    if (item.promised.has_value() &&
        std::find(flavors->begin(), flavors->end(), promised_url_type) == flavors->end()) {
        flavors->push_back(promised_url_type);
    }
    return noErr;
}

std::string file_url(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble first, then low nibble: byte 0xC3 becomes '%C3'.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace platform::dragdrop
