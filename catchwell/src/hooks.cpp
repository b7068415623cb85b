#include "receiver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "events.h"

namespace catchwell {

namespace {

enum Selector : int { sel_entered, sel_updated, sel_exited, sel_prepare, sel_perform, sel_conclude, sel_count };

constexpr const char* selector_names[sel_count] = {
    "draggingEntered:", "draggingUpdated:", "draggingExited:",
    "prepareForDragOperation:", "performDragOperation:", "concludeDragOperation:",
};

constexpr std::intptr_t drag_operation_copy = 1;

// Each hooked class gets a slot: its own six hook functions, which know the class they were
// installed on and forward to that class's saved implementations. A subclass hooked after its
// superclass saves the inherited hook as its original, so a call that is not taken walks up the
// hooks one class at a time and ends at the page's own method; nothing recurses.
constexpr int slot_count = 64;

struct Slot {
    std::atomic<dd::Class*> cls{nullptr};
    std::array<std::atomic<dd::Imp>, sel_count> original{};
};
std::array<Slot, slot_count> g_slots;

struct State {
    std::mutex mutex;  // guards windows, wrapped and the slot table's assignment
    std::vector<std::pair<std::weak_ptr<dd::Window>, double>> windows;
    std::set<std::string> wrapped;
    std::unique_ptr<dd::OperationQueue> queue;
    SerialPost legacy;
};
// Set up once and never freed: readers and legacy jobs may outlive everything else.
std::atomic<State*> g_state{nullptr};

State* state() noexcept { return g_state.load(std::memory_order_acquire); }

// The id registered for a window, when it is.
std::optional<double> registered_id(const std::shared_ptr<dd::Window>& window) {
    State* s = state();
    if (s == nullptr || window == nullptr) {
        return std::nullopt;
    }
    std::lock_guard lock(s->mutex);
    for (const auto& [weak, id] : s->windows) {
        if (weak.lock() == window) {
            return id;
        }
    }
    return std::nullopt;
}

// A drag the module takes: a view in a registered window, and promises without file URLs.
std::optional<double> taken(dd::Object* self, const dd::DraggingInfo* info) {
    if (self == nullptr || info == nullptr || info->pasteboard == nullptr) {
        return std::nullopt;
    }
    auto* view = static_cast<dd::View*>(self);
    auto id = registered_id(view->window());
    if (!id || !promise_only(*info)) {
        return std::nullopt;
    }
    return id;
}

std::intptr_t forward(int slot, Selector sel, dd::Object* self, void* arg) {
    dd::Imp original = g_slots[static_cast<std::size_t>(slot)].original[sel].load(std::memory_order_acquire);
    return original == nullptr ? 0 : original(self, selector_names[sel], arg);
}

// The paths already reported for one drop: its readers run several at once on the queue, and
// each path is reported once, so that two files of a drop are never one file to the host.
class ReportedPaths {
public:
    // True the first time path is offered.
    bool first(const std::string& path) {
        std::lock_guard lock(mutex_);
        return paths_.insert(path).second;
    }

private:
    std::mutex mutex_;
    std::set<std::string> paths_;
};

// Starts the receivers of a file-promise drop into a new folder.
void perform_promises(const std::vector<std::shared_ptr<dd::PromiseReceiver>>& receivers, double id, Position at) {
    std::size_t count = 0;
    std::vector<std::string> types;
    for (const auto& r : receivers) {
        count += std::max<std::size_t>(r->fileNames().size(), 1);
        types.insert(types.end(), r->fileTypes().begin(), r->fileTypes().end());
    }
    post(event_drop, std::to_string(count) + " " + joined(types, ","), id, at.x, at.y);
    if (receivers.empty()) {
        post(event_failure, "the drag carried no file", id, at.x, at.y);
        return;
    }
    std::string why;
    std::shared_ptr<DropFolder> folder = DropFolder::make(why);
    if (folder == nullptr) {
        post(event_failure, why.empty() ? "no folder to receive it in" : why, id, at.x, at.y);
        return;
    }
    State* s = state();
    auto reported = std::make_shared<ReportedPaths>();
    int started = 0;
    for (const auto& receiver : receivers) {
        // A name that could leave the folder is declined alone: the promising application is never
        // asked for it, and the receiver's other files come as usual.
        const auto names = receiver->fileNames();
        const auto refused = static_cast<std::size_t>(
            std::count_if(names.begin(), names.end(), [](const std::string& n) { return !safe_name(n); }));
        for (std::size_t i = 0; i < refused; ++i) {
            post(event_failure, "the file could not be received", id, at.x, at.y);
        }
        if (refused > 0 && refused == names.size()) {
            continue;
        }
        auto reader = [folder, reported, id, at](const std::string& path,
                                                 const std::optional<dd::PromiseError>& error) {
            if (error.has_value()) {
                post(event_failure, error->description.empty() ? "the file never came" : error->description, id,
                     at.x, at.y);
                return;
            }
            const std::string name = last_component(path);
            // A path already reported is a second promise written over the first file: that
            // file is not this one, so this one never came.
            if (path != folder->child(name) || !folder->regular_size(name).has_value() || !reported->first(path)) {
                post(event_failure, "the file never came", id, at.x, at.y);
                return;
            }
            post(event_file, path, id, at.x, at.y);
        };
        auto start = receiver->receivePromisedFiles(folder->path(), *s->queue, reader,
                                                    [](const std::string& name) { return safe_name(name); });
        if (start.raised) {
            // Files of receivers already started are being reported from this folder: keep it.
            if (started == 0) {
                folder->remove();
            }
            post(event_failure, start.reason.empty() ? "the file could not be received" : start.reason, id, at.x,
                 at.y);
            return;
        }
        ++started;
    }
    // Nothing was asked of any application: the folder would stay empty for good.
    if (started == 0) {
        folder->remove();
    }
}

std::intptr_t hook_entered(int slot, Selector sel, dd::Object* self, void* arg) {
    auto* info = static_cast<dd::DraggingInfo*>(arg);
    if (auto id = taken(self, info)) {
        const Position at = drop_position(*static_cast<dd::View*>(self), *info);
        post(event_over, std::nullopt, *id, at.x, at.y);
        return drag_operation_copy;
    }
    return forward(slot, sel, self, arg);
}

std::intptr_t hook_exited(int slot, dd::Object* self, void* arg) {
    if (auto id = taken(self, static_cast<dd::DraggingInfo*>(arg))) {
        post(event_left, std::nullopt, *id, 0, 0);
        return 0;
    }
    return forward(slot, sel_exited, self, arg);
}

std::intptr_t hook_prepare(int slot, dd::Object* self, void* arg) {
    if (taken(self, static_cast<dd::DraggingInfo*>(arg))) {
        return 1;
    }
    return forward(slot, sel_prepare, self, arg);
}

std::intptr_t hook_perform(int slot, dd::Object* self, void* arg) {
    auto* info = static_cast<dd::DraggingInfo*>(arg);
    auto id = taken(self, info);
    if (!id) {
        return forward(slot, sel_perform, self, arg);
    }
    const Position at = drop_position(*static_cast<dd::View*>(self), *info);
    auto read = info->pasteboard->readPromiseReceivers();
    const std::vector<std::shared_ptr<dd::PromiseReceiver>> receivers =
        read.raised ? std::vector<std::shared_ptr<dd::PromiseReceiver>>{} : read.value;
    const auto types = info->pasteboard->types();
    const bool has_url = std::find(types.begin(), types.end(), dd::promised_url_type) != types.end();
    const bool has_music = std::find(types.begin(), types.end(), dd::music_type) != types.end();
    if (receivers.empty() && !has_url && has_music) {
        post(event_drop, std::string("1 ") + dd::music_type, *id, at.x, at.y);
        post(event_log, "Music's list with no promise: a track in the cloud only", *id, at.x, at.y);
        post(event_failure, "in the cloud: download it in Music first", *id, at.x, at.y);
        return 1;
    }
    if (receivers.empty() && has_url) {
        perform_legacy(*info, *id, at);
        return 1;
    }
    perform_promises(receivers, *id, at);
    return 1;
}

std::intptr_t hook_conclude(int slot, dd::Object* self, void* arg) {
    if (taken(self, static_cast<dd::DraggingInfo*>(arg))) {
        return 0;
    }
    return forward(slot, sel_conclude, self, arg);
}

template <int S>
struct Hooks {
    static std::intptr_t entered(dd::Object* self, const char*, void* arg) { return hook_entered(S, sel_entered, self, arg); }
    static std::intptr_t updated(dd::Object* self, const char*, void* arg) { return hook_entered(S, sel_updated, self, arg); }
    static std::intptr_t exited(dd::Object* self, const char*, void* arg) { return hook_exited(S, self, arg); }
    static std::intptr_t prepare(dd::Object* self, const char*, void* arg) { return hook_prepare(S, self, arg); }
    static std::intptr_t perform(dd::Object* self, const char*, void* arg) { return hook_perform(S, self, arg); }
    static std::intptr_t conclude(dd::Object* self, const char*, void* arg) { return hook_conclude(S, self, arg); }
};

template <std::size_t... S>
constexpr std::array<std::array<dd::Imp, sel_count>, sizeof...(S)> make_hook_table(std::index_sequence<S...>) {
    return {{{Hooks<S>::entered, Hooks<S>::updated, Hooks<S>::exited, Hooks<S>::prepare, Hooks<S>::perform,
              Hooks<S>::conclude}...}};
}
constexpr auto g_hooks = make_hook_table(std::make_index_sequence<slot_count>{});

// The slot of a class, assigned on first use; -1 when every slot is taken. Caller holds the lock.
int slot_of(dd::Class* cls) {
    for (int i = 0; i < slot_count; ++i) {
        if (g_slots[static_cast<std::size_t>(i)].cls.load() == cls) return i;
    }
    for (int i = 0; i < slot_count; ++i) {
        dd::Class* none = nullptr;
        if (g_slots[static_cast<std::size_t>(i)].cls.compare_exchange_strong(none, cls)) return i;
    }
    return -1;
}

// Puts the slot's hook in place of the class's method for sel (added to the class itself when
// the method is inherited) and saves what was there. A hook already in place of this class keeps
// the original saved when it was put there. Answers whether an original is saved.
bool wrap(int slot, Selector sel) {
    Slot& s = g_slots[static_cast<std::size_t>(slot)];
    if (s.original[sel].load() != nullptr) {
        return true;
    }
    dd::Class* cls = s.cls.load();
    dd::Method* m = dd::class_getInstanceMethod(cls, selector_names[sel]);
    if (m == nullptr) {
        return false;
    }
    const dd::Imp hook = g_hooks[static_cast<std::size_t>(slot)][sel];
    const dd::Imp previous = dd::method_getImplementation(m);
    if (previous == hook) {
        return false;  // never save a hook as its own class's original
    }
    s.original[sel].store(previous, std::memory_order_release);
    if (!dd::class_addMethod(cls, selector_names[sel], hook, dd::method_getTypeEncoding(m))) {
        dd::method_setImplementation(m, hook);
    }
    return true;
}

}  // namespace

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

const std::vector<std::string>& drag_selectors() {
    static const std::vector<std::string> names(std::begin(selector_names), std::end(selector_names));
    return names;
}

const char* drag_type_encoding(const char* sel) {
    const std::string_view s = sel == nullptr ? "" : sel;
    if (s == "draggingEntered:" || s == "draggingUpdated:") return "Q24@0:8@16";
    if (s == "prepareForDragOperation:" || s == "performDragOperation:") return "c24@0:8@16";
    return "v24@0:8@16";
}

bool setup(SerialPost legacy) {
    if (state() != nullptr) {
        return true;
    }
    auto* s = new State;
    s->queue = std::make_unique<dd::OperationQueue>("skiv.catchwell", 4);
    s->legacy = std::move(legacy);
    State* none = nullptr;
    if (!g_state.compare_exchange_strong(none, s)) {
        delete s;
    }
    return true;
}

bool is_set_up() noexcept { return state() != nullptr; }

std::shared_ptr<dd::View> drag_view(const std::shared_ptr<dd::View>& root) {
    std::deque<std::shared_ptr<dd::View>> queue{root};
    std::shared_ptr<dd::View> fallback;
    while (!queue.empty()) {
        auto view = queue.front();
        queue.pop_front();
        if (view == nullptr) continue;
        if (!view->registeredDraggedTypes().empty()) {
            if (std::string_view(dd::class_getName(view->isa())).find("WebContentsView") != std::string_view::npos) {
                return view;
            }
            if (fallback == nullptr) fallback = view;
        }
        queue.insert(queue.end(), view->subviews().begin(), view->subviews().end());
    }
    return fallback;
}

bool promise_only(const dd::DraggingInfo& info) {
    if (info.pasteboard == nullptr) {
        return false;
    }
    const dd::Pasteboard& pb = *info.pasteboard;
    const auto types = pb.types();
    const auto has = [&](const char* t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    const bool candidate = pb.canReadPromiseReceivers() || has(dd::promised_url_type) || has(dd::music_type);
    return candidate && !pb.canReadFileURLs();
}

Position drop_position(const dd::View& view, const dd::DraggingInfo& info) {
    const dd::Point p = view.convertPointFromWindow(info.location);
    const dd::Size size = view.bounds();
    Position at{size.width > 0 ? p.x / size.width : 0, size.height > 0 ? p.y / size.height : 0};
    if (!view.isFlipped()) {
        at.y = 1 - at.y;
    }
    return at;
}

std::string attach(std::uintptr_t view_address, double id) {
    State* s = state();
    if (s == nullptr) {
        return "";
    }
    std::shared_ptr<dd::View> view = dd::view_at(view_address);
    if (view == nullptr) {
        return "";
    }
    std::shared_ptr<dd::Window> window = view->window();
    if (window == nullptr) {
        return "";
    }
    std::shared_ptr<dd::View> root = window->contentView();
    std::shared_ptr<dd::View> target = drag_view(root != nullptr ? root : view);
    if (target == nullptr) {
        return "";
    }
    std::lock_guard lock(s->mutex);
    const std::string name = dd::class_getName(target->isa());
    if (s->wrapped.count(name) == 0) {
        const int slot = slot_of(target->isa());
        if (slot < 0) {
            return "";
        }
        bool all = true;
        for (int sel = 0; sel < sel_count; ++sel) {
            all = wrap(slot, static_cast<Selector>(sel)) && all;
        }
        if (!all) {
            return "";
        }
        s->wrapped.insert(name);
    }
    std::vector<std::string> types = target->registeredDraggedTypes();
    std::vector<std::string> more = dd::promise_receiver_types();
    more.emplace_back(dd::promised_url_type);
    more.emplace_back(dd::music_type);
    for (const auto& t : more) {
        if (std::find(types.begin(), types.end(), t) == types.end()) {
            types.push_back(t);
        }
    }
    target->registerForDraggedTypes(types);
    // Windows that are gone drop out here as well as in every lookup.
    std::erase_if(s->windows, [&](const auto& entry) {
        auto w = entry.first.lock();
        return w == nullptr || w == window;
    });
    s->windows.emplace_back(window, id);
    return name;
}

void detach(double id) {
    State* s = state();
    if (s == nullptr) {
        return;
    }
    std::lock_guard lock(s->mutex);
    auto it = std::find_if(s->windows.begin(), s->windows.end(), [&](const auto& e) {
        return e.second == id && !e.first.expired();
    });
    if (it != s->windows.end()) {
        s->windows.erase(it);
    }
}

bool run_on_legacy(std::function<void()> job) {
    State* s = state();
    if (s == nullptr || !s->legacy) {
        return false;
    }
    s->legacy(std::move(job));
    return true;
}

}  // namespace catchwell
