#pragma once
// The drag-and-drop world of a desktop window, modelled in process: a small object runtime
// (classes with method tables, own or inherited lookup, add and replace an implementation),
// views and windows, pasteboards with typed items, file-promise receivers with a modelled
// promising application, and the old Carbon-style named pasteboards.
//
// Nothing here talks to a window system: tests build the world and send the drag messages
// themselves, as the application's main thread would. The names follow the calls that the
// receiving code makes on a desktop system (class_getInstanceMethod, PasteboardCreate, ...), so
// that code reads as it would there.
//
// Threads: the runtime, the view registry and the named pasteboards are guarded and may be used
// from any thread. A view, window or pasteboard is used by one thread at a time (the one that
// plays the main thread). Promise receivers run their modelled application on the operation
// queue they are given; it writes files and calls the reader there.
//
// Scripted failures stand in for the exceptions of the real calls: a call that "raises" returns
// an Outcome with raised set and a reason (possibly empty), never a C++ exception.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::dragdrop {

// What a call gives back, or that it raised (with its reason, empty when it gave none).
template <class T>
struct Outcome {
    T value{};
    bool raised = false;
    std::string reason;
};

// ---- object runtime -----------------------------------------------------------------------

class Object;
// An implementation: every modelled method takes the receiver, the selector and one argument.
using Imp = std::intptr_t (*)(Object* self, const char* sel, void* arg);

struct Method {
    std::string sel;
    Imp imp = nullptr;
    std::string types;
};

class Class {
public:
    Class(std::string name, Class* superclass) : name_(std::move(name)), superclass_(superclass) {}
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] Class* superclass() const noexcept { return superclass_; }

private:
    friend Method* class_getInstanceMethod(Class* cls, const char* sel);
    friend bool class_addMethod(Class* cls, const char* sel, Imp imp, const char* types);
    friend Method* class_getOwnMethod(Class* cls, const char* sel);
    std::string name_;
    Class* superclass_;
    std::map<std::string, std::unique_ptr<Method>> methods_;  // a Method never moves
};

// A new class, or null when the name is taken. Classes live as long as the process.
Class* objc_allocateClassPair(Class* superclass, const std::string& name);
Class* objc_getClass(const std::string& name);
const char* class_getName(const Class* cls);
// The class's method for sel, its own or the nearest inherited one; null when none.
Method* class_getInstanceMethod(Class* cls, const char* sel);
// Only the class's own method (no inheritance); null when none.
Method* class_getOwnMethod(Class* cls, const char* sel);
Imp method_getImplementation(const Method* method);
const char* method_getTypeEncoding(const Method* method);
// Adds a method to the class itself; false (and no change) when the class already has its own.
bool class_addMethod(Class* cls, const char* sel, Imp imp, const char* types);
// Sets the implementation and returns the one before.
Imp method_setImplementation(Method* method, Imp imp);

class Object {
public:
    explicit Object(Class* cls) : isa_(cls) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    [[nodiscard]] Class* isa() const noexcept { return isa_; }

private:
    Class* isa_;
};

// Sends a message: looks sel up on the receiver's class and calls it. 0 when there is no method.
std::intptr_t objc_msgSend(Object* self, const char* sel, void* arg);

// ---- views and windows --------------------------------------------------------------------

struct Point {
    double x = 0, y = 0;
};
struct Size {
    double width = 0, height = 0;
};

class Window;

class View : public Object, public std::enable_shared_from_this<View> {
public:
    // A view is always held by a shared_ptr; make() also registers it as live.
    static std::shared_ptr<View> make(Class* cls, Point origin_in_window, Size bounds, bool flipped);
    ~View() override;

    [[nodiscard]] std::shared_ptr<Window> window() const { return window_.lock(); }
    [[nodiscard]] const std::vector<std::shared_ptr<View>>& subviews() const noexcept { return subviews_; }
    void addSubview(const std::shared_ptr<View>& child);
    [[nodiscard]] const std::vector<std::string>& registeredDraggedTypes() const noexcept { return types_; }
    void registerForDraggedTypes(const std::vector<std::string>& types) { types_ = types; }
    [[nodiscard]] Size bounds() const noexcept { return bounds_; }
    [[nodiscard]] bool isFlipped() const noexcept { return flipped_; }
    // A point of the window's coordinates in this view's. The model keeps one orientation for
    // both: a drag location is given as the view's own coordinates would read it, so a flipped
    // view's y already counts from its top.
    [[nodiscard]] Point convertPointFromWindow(Point p) const noexcept;

private:
    friend class Window;
    View(Class* cls, Point origin, Size bounds, bool flipped);
    void set_window(const std::shared_ptr<Window>& window);
    std::weak_ptr<Window> window_;
    std::vector<std::shared_ptr<View>> subviews_;
    std::vector<std::string> types_;
    Point origin_;
    Size bounds_;
    bool flipped_;
};

// The live view at an address, or null: an address that is not a live view is never touched.
std::shared_ptr<View> view_at(std::uintptr_t address);

class Window : public Object, public std::enable_shared_from_this<Window> {
public:
    static std::shared_ptr<Window> make(Class* cls);
    [[nodiscard]] std::shared_ptr<View> contentView() const { return content_; }
    void setContentView(const std::shared_ptr<View>& view);

private:
    explicit Window(Class* cls) : Object(cls) {}
    std::shared_ptr<View> content_;
};

// ---- operation queue ----------------------------------------------------------------------

// A pool of worker threads running posted work, several at once. The destructor runs what is
// queued and joins.
class OperationQueue {
public:
    explicit OperationQueue(std::string name, int threads = 4);
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;
    void post(std::function<void()> work);
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

private:
    void run();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// ---- file promises --------------------------------------------------------------------------

// One file that the modelled promising application is asked for, and what it does with it.
struct PromisedFile {
    enum class Act { write, fail, symlink, nothing };
    std::string name;
    Act act = Act::write;
    int delay_ms = 0;           // before it acts, on the operation queue
    std::string contents;       // write: the bytes; symlink: the link's target
    std::optional<std::string> error;  // fail: the error's description (none: an error without one)
};

// An error handed to a promise reader; description may be empty.
struct PromiseError {
    std::string description;
};

class PromiseReceiver {
public:
    // path is where the application put the file: the folder joined with the promised name, or
    // with the next free "name N.ext" when that name is taken (a sending application never writes
    // over a file already there). error is set when the file failed.
    using Reader = std::function<void(const std::string& path, const std::optional<PromiseError>& error)>;

    PromiseReceiver(std::vector<std::string> file_types, std::vector<PromisedFile> files)
        : file_types_(std::move(file_types)), files_(std::move(files)) {}

    [[nodiscard]] const std::vector<std::string>& fileTypes() const noexcept { return file_types_; }
    [[nodiscard]] std::vector<std::string> fileNames() const;
    // Starting raises (with this reason) instead of receiving.
    void raise_on_start(std::string reason) { raises_ = true, reason_ = std::move(reason); }

    // Asks the promising application for every file at folder; each file's reader call runs on
    // queue. raised when the start raised; nothing is then queued. With `asked`, a file whose
    // name it refuses is declined: the application is never asked for it and no reader call comes.
    using Asked = std::function<bool(const std::string& name)>;
    Outcome<bool> receivePromisedFiles(const std::string& folder, OperationQueue& queue, Reader reader,
                                       const Asked& asked = {});

private:
    std::vector<std::string> file_types_;
    std::vector<PromisedFile> files_;
    bool raises_ = false;
    std::string reason_;
};

// ---- pasteboards ----------------------------------------------------------------------------

inline constexpr const char* promised_url_type = "com.apple.pasteboard.promised-file-url";
inline constexpr const char* music_type = "com.apple.tv.metadata";
inline constexpr const char* file_url_type = "public.file-url";
inline constexpr const char* promise_contents_type = "NSPromiseContentsPboardType";
// What a file-promise receiver reads (its readable dragged types).
const std::vector<std::string>& promise_receiver_types();

struct PasteboardItem {
    std::vector<std::pair<std::string, std::string>> data;  // type, bytes; in order
    std::vector<std::string> raising_types;                  // reading these raises
};

class Pasteboard {
public:
    explicit Pasteboard(std::string name) : name_(std::move(name)) {}

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    void addItem(PasteboardItem item) { items_.push_back(std::move(item)); }
    // Adds the receiver and an item of the receivers' type for it.
    void addReceiver(std::shared_ptr<PromiseReceiver> receiver);
    void raise_on_receivers(std::string reason) { receivers_raise_ = true, receivers_reason_ = std::move(reason); }
    // The promised names that AppKit drops at a destination, with their files' bytes.
    void setPromisedNames(std::vector<std::pair<std::string, std::string>> names) { names_ = std::move(names); }
    void raise_on_promised_names(std::string reason) { names_raise_ = true, names_reason_ = std::move(reason); }

    // Every type of every item, each once, in order.
    [[nodiscard]] std::vector<std::string> types() const;
    [[nodiscard]] std::size_t itemCount() const noexcept { return items_.size(); }
    [[nodiscard]] std::vector<std::string> itemTypes(std::size_t index) const;
    // canReadObjectForClasses: the receiver class.
    [[nodiscard]] bool canReadPromiseReceivers() const;
    // canReadObjectForClasses: URL with file URLs only.
    [[nodiscard]] bool canReadFileURLs() const;
    Outcome<std::vector<std::shared_ptr<PromiseReceiver>>> readPromiseReceivers() const;
    // An item's data of a type: none when the item has no such data.
    Outcome<std::optional<std::string>> itemData(std::size_t index, const std::string& type) const;
    // namesOfPromisedFilesDroppedAtDestination: writes the files into folder, each under a free
    // name as the promising application does, and answers the names it wrote.
    Outcome<std::vector<std::string>> namesOfPromisedFilesDroppedAtDestination(const std::string& folder) const;

private:
    std::string name_;
    std::vector<PasteboardItem> items_;
    std::vector<std::shared_ptr<PromiseReceiver>> receivers_;
    bool receivers_raise_ = false;
    std::string receivers_reason_;
    std::vector<std::pair<std::string, std::string>> names_;
    bool names_raise_ = false;
    std::string names_reason_;
};

// What a drag-destination method is given.
struct DraggingInfo {
    std::shared_ptr<Pasteboard> pasteboard;
    Point location;  // in window coordinates
};

// ---- Carbon-style named pasteboards ---------------------------------------------------------

using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus badPasteboardIndexErr = -25131;
inline constexpr OSStatus badPasteboardItemErr = -25132;
inline constexpr OSStatus badPasteboardFlavorErr = -25133;
inline constexpr OSStatus noPasteboardPromiseKeeperErr = -25136;
using PasteboardItemID = std::uintptr_t;

// What the promising application does for a promised item when asked at a paste location.
struct CarbonItem {
    OSStatus identifier_status = noErr;
    std::vector<std::pair<std::string, std::string>> flavors;  // flavor, bytes (fixed data)
    OSStatus flavor_status = noErr;                             // of every data copy
    // When set, copying the promised-file-url flavor with a paste location writes this file
    // there under a free name (contents, or a link to contents) and answers its file URL.
    std::optional<PromisedFile> promised;
};

struct CarbonBoard {
    OSStatus create_status = noErr;
    std::vector<CarbonItem> items;
};

// Scripts the named pasteboard; a name not scripted opens with no items.
void carbon_script(const std::string& name, CarbonBoard board);
void carbon_forget(const std::string& name);

struct CarbonPasteboard;
using PasteboardRef = CarbonPasteboard*;

OSStatus PasteboardCreate(const std::string& name, PasteboardRef* out);
void PasteboardRelease(PasteboardRef ref);
OSStatus PasteboardSynchronize(PasteboardRef ref);
OSStatus PasteboardSetPasteLocation(PasteboardRef ref, const std::string& folder);
OSStatus PasteboardGetItemCount(PasteboardRef ref, std::size_t* count);
// index counts from 1.
OSStatus PasteboardGetItemIdentifier(PasteboardRef ref, std::size_t index, PasteboardItemID* id);
OSStatus PasteboardCopyItemFlavorData(PasteboardRef ref, PasteboardItemID id, const std::string& flavor,
                                      std::string* data);
OSStatus PasteboardCopyItemFlavors(PasteboardRef ref, PasteboardItemID id, std::vector<std::string>* flavors);

// A file: URL for an absolute path, percent-encoding what a URL may not carry.
std::string file_url(const std::string& path);

}  // namespace platform::dragdrop
