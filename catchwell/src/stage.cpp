// The test build of the plug-in: the host's three functions plus "stage", which builds the
// modelled world (classes, windows, views, pasteboards, promising applications), sends drag
// messages as the application's main thread would, and reads the log of the messages that
// reached the page's own methods.

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dragdrop/dragdrop.h"
#include "platform/thread/thread.h"
#include "events.h"
#include "plugin.h"
#include "receiver.h"

namespace catchwell {
namespace {

namespace dd = platform::dragdrop;

// Windows, views and pasteboards take their handles from the one shared counter next, starting at
// 1. So no two objects of any kind share a number, and -1 or 0 never names one. log collects
// page-method calls until takeLog empties it.
struct World {
    int next = 1;
    std::map<int, std::shared_ptr<dd::Window>> windows;
    std::map<int, std::shared_ptr<dd::View>> views;
    std::map<int, std::shared_ptr<dd::Pasteboard>> boards;
    std::vector<std::string> log;
};
World& world() {
    static auto* w = new World;  // the stage's world lives as long as the process
    return *w;
}

// The page's own drag methods: one set per labelled class, each logging "<label> <selector>".
constexpr int original_count = 32;
// Slot N holds the label that original<N> logs under. A slot is taken once and never reused.
std::array<std::string, original_count> g_labels;
// The next free slot. defineClass and addMethods both stop taking slots at 32.
int g_labels_used = 0;

// The value send() returns when a page's own method runs: 16 for these two selectors, 0 for the
// rest.
std::intptr_t original_answer(const char* sel) {
    const std::string_view s = sel;
    return (s == "draggingEntered:" || s == "draggingUpdated:") ? 16 : 0;
}

// A method implementation receives only the object, selector and argument, so each label needs its
// own function. N fixes which slot this instantiation logs under.
template <int N>
std::intptr_t original(dd::Object*, const char* sel, void*) {
    world().log.push_back(g_labels[N] + " " + sel);
    return original_answer(sel);
}

// Expands 0..31 into the 32 instantiations at compile time, so that g_originals[n] logs under
// g_labels[n].
template <std::size_t... N>
constexpr std::array<dd::Imp, sizeof...(N)> make_originals(std::index_sequence<N...>) {
    return {original<static_cast<int>(N)>...};
}
constexpr auto g_originals = make_originals(std::make_index_sequence<original_count>{});

// ---- argument helpers --------------------------------------------------------------------

napi_value undefined(napi_env env) {
    napi_value v = nullptr;
    napi_get_undefined(env, &v);
    return v;
}
napi_value number(napi_env env, double d) {
    napi_value v = nullptr;
    napi_create_double(env, d, &v);
    return v;
}
napi_value boolean(napi_env env, bool b) {
    napi_value v = nullptr;
    napi_get_boolean(env, b, &v);
    return v;
}
napi_value string(napi_env env, const std::string& s) {
    napi_value v = nullptr;
    napi_create_string_utf8(env, s.data(), s.size(), &v);
    return v;
}

// A null handle, which Args gives for a missing argument, reads as undefined.
napi_valuetype type_of(napi_env env, napi_value v) {
    napi_valuetype t = napi_undefined;
    if (v != nullptr) napi_typeof(env, v, &t);
    return t;
}

// A string, or the bytes of a Buffer.
std::optional<std::string> bytes_of(napi_env env, napi_value v) {
    // Reads the length first, then copies with room for the terminator that Node-API writes.
    if (type_of(env, v) == napi_string) {
        size_t n = 0;
        napi_get_value_string_utf8(env, v, nullptr, 0, &n);
        std::string s(n, '\0');
        napi_get_value_string_utf8(env, v, s.data(), n + 1, &n);
        return s;
    }
    bool buffer = false;
    // A Buffer gives its raw bytes unchanged, so pasteboard data need not be valid UTF-8.
    if (v != nullptr && napi_is_buffer(env, v, &buffer) == napi_ok && buffer) {
        void* data = nullptr;
        size_t n = 0;
        napi_get_buffer_info(env, v, &data, &n);
        return std::string(static_cast<const char*>(data), n);
    }
    // Any other type gives none, and text_of then uses its fallback.
    return std::nullopt;
}
std::string text_of(napi_env env, napi_value v, const std::string& fallback = "") {
    return bytes_of(env, v).value_or(fallback);
}
// Only a number is read. Anything else, including a numeric string, gives the fallback.
double number_of(napi_env env, napi_value v, double fallback = 0) {
    double d = fallback;
    if (type_of(env, v) == napi_number) napi_get_value_double(env, v, &d);
    return d;
}
bool bool_of(napi_env env, napi_value v) {
    bool b = false;
    if (type_of(env, v) == napi_boolean) napi_get_value_bool(env, v, &b);
    return b;
}
// Gives nullptr when object is not an object or lacks the property, so nested reads of a missing
// field all fall back.
napi_value field(napi_env env, napi_value object, const char* name) {
    if (type_of(env, object) != napi_object) return nullptr;
    bool has = false;
    napi_value v = nullptr;
    if (napi_has_named_property(env, object, name, &has) != napi_ok || !has) return nullptr;
    napi_get_named_property(env, object, name, &v);
    return v;
}
std::vector<napi_value> elements(napi_env env, napi_value array) {
    std::vector<napi_value> out;
    bool is_array = false;
    // Anything other than an array gives an empty list.
    if (array == nullptr || napi_is_array(env, array, &is_array) != napi_ok || !is_array) return out;
    uint32_t n = 0;
    napi_get_array_length(env, array, &n);
    for (uint32_t i = 0; i < n; ++i) {
        napi_value v = nullptr;
        napi_get_element(env, array, i, &v);
        out.push_back(v);
    }
    return out;
}
std::vector<std::string> strings_of(napi_env env, napi_value array) {
    std::vector<std::string> out;
    for (napi_value v : elements(env, array)) out.push_back(text_of(env, v));
    return out;
}
napi_value array_of(napi_env env, const std::vector<std::string>& items) {
    napi_value a = nullptr;
    napi_create_array_with_length(env, items.size(), &a);
    for (std::size_t i = 0; i < items.size(); ++i) napi_set_element(env, a, static_cast<uint32_t>(i), string(env, items[i]));
    return a;
}

// Holds up to six arguments. An index past those the call passed reads as nullptr, which every
// helper treats as missing.
struct Args {
    std::array<napi_value, 6> v{};
    size_t count = 6;
    Args(napi_env env, napi_callback_info info) { napi_get_cb_info(env, info, &count, v.data(), nullptr, nullptr); }
    napi_value operator[](std::size_t i) const { return i < count ? v[i] : nullptr; }
};

// Only windows are kept through this function; views and boards take their number from the same
// counter inline.
int keep(std::map<int, std::shared_ptr<dd::Window>>& m, std::shared_ptr<dd::Window> w) { int id = world().next++; m[id] = std::move(w); return id; }

template <class T>
std::shared_ptr<T> find(const std::map<int, std::shared_ptr<T>>& m, napi_env env, napi_value handle) {
    // A handle that is not a number becomes -1, which no object has.
    auto it = m.find(static_cast<int>(number_of(env, handle, -1)));
    return it == m.end() ? nullptr : it->second;
}

dd::PromisedFile promised_of(napi_env env, napi_value f) {
    dd::PromisedFile file;
    file.name = text_of(env, field(env, f, "name"));
    const std::string act = text_of(env, field(env, f, "act"), "write");
    // Any act other than the three named ones, or no act at all, means write.
    file.act = act == "fail" ? dd::PromisedFile::Act::fail
             : act == "symlink" ? dd::PromisedFile::Act::symlink
             : act == "nothing" ? dd::PromisedFile::Act::nothing
                                : dd::PromisedFile::Act::write;
    file.delay_ms = static_cast<int>(number_of(env, field(env, f, "delayMs")));
    file.contents = text_of(env, field(env, f, "contents"));
    // error is set only from a string, so a missing one keeps the default.
    if (napi_value e = field(env, f, "error"); type_of(env, e) == napi_string) file.error = text_of(env, e);
    return file;
}

// ---- the stage's functions -----------------------------------------------------------------

// defineClass(name, superName | null, label | null) -> boolean: with a label the class gets the
// six drag methods of a page, logging under that label.
napi_value defineClass(napi_env env, napi_callback_info info) {
    Args a(env, info);
    // Without a string super name, the class has no superclass.
    dd::Class* super = type_of(env, a[1]) == napi_string ? dd::objc_getClass(text_of(env, a[1])) : nullptr;
    dd::Class* cls = dd::objc_allocateClassPair(super, text_of(env, a[0]));
    if (cls == nullptr) return boolean(env, false);
    // Without a label, or once 32 labels are taken, the class is made without page methods and
    // still answers true.
    if (type_of(env, a[2]) == napi_string && g_labels_used < original_count) {
        const int n = g_labels_used++;
        g_labels[static_cast<std::size_t>(n)] = text_of(env, a[2]);
        for (const auto& sel : drag_selectors()) {
            // Every drag selector gets the same implementation, which logs the selector it was
            // called with.
            dd::class_addMethod(cls, sel.c_str(), g_originals[static_cast<std::size_t>(n)], drag_type_encoding(sel.c_str()));
        }
    }
    return boolean(env, true);
}

// removeMethod is not modelled; addMethods(className, label, [selectors]) adds page methods later.
napi_value addMethods(napi_env env, napi_callback_info info) {
    Args a(env, info);
    dd::Class* cls = dd::objc_getClass(text_of(env, a[0]));
    // Each call takes a new label slot, even for an empty selector list.
    if (cls == nullptr || g_labels_used >= original_count) return boolean(env, false);
    const int n = g_labels_used++;
    g_labels[static_cast<std::size_t>(n)] = text_of(env, a[1]);
    for (const auto& sel : strings_of(env, a[2])) {
        dd::class_addMethod(cls, sel.c_str(), g_originals[static_cast<std::size_t>(n)], drag_type_encoding(sel.c_str()));
    }
    return boolean(env, true);
}

napi_value makeWindow(napi_env env, napi_callback_info) {
    // Made on the first call only; every stage window shares this class.
    static dd::Class* cls = dd::objc_allocateClassPair(nullptr, "StageWindow");
    return number(env, keep(world().windows, dd::Window::make(cls)));
}

// view(className, {x, y, width, height, flipped, types}) -> handle, or -1 for an unknown class.
napi_value makeView(napi_env env, napi_callback_info info) {
    Args a(env, info);
    dd::Class* cls = dd::objc_getClass(text_of(env, a[0]));
    if (cls == nullptr) return number(env, -1);
    napi_value o = a[1];
    // Missing geometry defaults to x and y of 0 and a 100 × 100 size. flipped defaults to false.
    auto view = dd::View::make(cls, {number_of(env, field(env, o, "x")), number_of(env, field(env, o, "y"))},
                               {number_of(env, field(env, o, "width"), 100), number_of(env, field(env, o, "height"), 100)},
                               bool_of(env, field(env, o, "flipped")));
    view->registerForDraggedTypes(strings_of(env, field(env, o, "types")));
    const int id = world().next++;
    world().views[id] = view;
    return number(env, id);
}

napi_value addSubview(napi_env env, napi_callback_info info) {
    Args a(env, info);
    auto parent = find(world().views, env, a[0]);
    auto child = find(world().views, env, a[1]);
    // An unknown handle on either side makes this do nothing.
    if (parent && child) parent->addSubview(child);
    return undefined(env);
}

napi_value setContentView(napi_env env, napi_callback_info info) {
    Args a(env, info);
    auto window = find(world().windows, env, a[0]);
    // An unknown view handle passes null as the content view.
    if (window) window->setContentView(find(world().views, env, a[1]));
    return undefined(env);
}

// closeWindow(handle): the stage lets the window go; nothing else holds it strongly.
napi_value closeWindow(napi_env env, napi_callback_info info) {
    Args a(env, info);
    // The handle is not reused; later calls with it find nothing.
    world().windows.erase(static_cast<int>(number_of(env, a[0], -1)));
    return undefined(env);
}

napi_value address(napi_env env, napi_callback_info info) {
    Args a(env, info);
    auto view = find(world().views, env, a[0]);
    // Widened to 64 bits so the Buffer always holds the 8 bytes js_attach reads. An unknown handle
    // gives address 0.
    const std::uint64_t at = reinterpret_cast<std::uintptr_t>(view.get());
    void* data = nullptr;
    napi_value buffer = nullptr;
    napi_create_buffer_copy(env, sizeof at, &at, &data, &buffer);
    return buffer;
}

napi_value registeredTypes(napi_env env, napi_callback_info info) {
    Args a(env, info);
    auto view = find(world().views, env, a[0]);
    return array_of(env, view ? view->registeredDraggedTypes() : std::vector<std::string>{});
}

napi_value makePasteboard(napi_env env, napi_callback_info info) {
    Args a(env, info);
    const int id = world().next++;
    // The board's name defaults to "drag".
    world().boards[id] = std::make_shared<dd::Pasteboard>(text_of(env, a[0], "drag"));
    return number(env, id);
}

// addItem(board, {type: string | Buffer, ...}, [raising types])
napi_value addItem(napi_env env, napi_callback_info info) {
    Args a(env, info);
    auto board = find(world().boards, env, a[0]);
    if (!board) return undefined(env);
    dd::PasteboardItem item;
    napi_value keys = nullptr;
    // Each property of the object becomes one (type, data) pair, in the order the property names
    // are listed. Buffer values keep their raw bytes.
    napi_get_property_names(env, a[1], &keys);
    for (napi_value key : elements(env, keys)) {
        napi_value value = nullptr;
        napi_get_property(env, a[1], key, &value);
        item.data.emplace_back(text_of(env, key), text_of(env, value));
    }
    // The third argument fills raising_types. The receiver's item_data treats any raised read as
    // no data.
    item.raising_types = strings_of(env, a[2]);
    board->addItem(std::move(item));
    return undefined(env);
}

// addReceiver(board, [file types], [{name, act, delayMs, contents, error}], raiseReason?)
napi_value addReceiver(napi_env env, napi_callback_info info) {
    Args a(env, info);
    auto board = find(world().boards, env, a[0]);
    if (!board) return undefined(env);
    std::vector<dd::PromisedFile> files;
    // Each entry goes through promised_of, so its defaults apply.
    for (napi_value f : elements(env, a[2])) files.push_back(promised_of(env, f));
    auto receiver = std::make_shared<dd::PromiseReceiver>(strings_of(env, a[1]), std::move(files));
    // With a reason string, the receiver raises when it is started.
    if (type_of(env, a[3]) == napi_string) receiver->raise_on_start(text_of(env, a[3]));
    board->addReceiver(std::move(receiver));
    return undefined(env);
}

napi_value raiseOnReceivers(napi_env env, napi_callback_info info) {
    Args a(env, info);
    if (auto board = find(world().boards, env, a[0])) board->raise_on_receivers(text_of(env, a[1]));
    return undefined(env);
}

// promisedNames(board, [[name, contents], ...], raiseReason?)
napi_value promisedNames(napi_env env, napi_callback_info info) {
    Args a(env, info);
    auto board = find(world().boards, env, a[0]);
    if (!board) return undefined(env);
    std::vector<std::pair<std::string, std::string>> names;
    for (napi_value pair : elements(env, a[1])) {
        auto parts = elements(env, pair);
        // Entries that are not two-element arrays are dropped.
        if (parts.size() == 2) names.emplace_back(text_of(env, parts[0]), text_of(env, parts[1]));
    }
    board->setPromisedNames(std::move(names));
    // With a reason string, the board raises when asked for promised names, and the receiver then
    // finds no names.
    if (type_of(env, a[2]) == napi_string) board->raise_on_promised_names(text_of(env, a[2]));
    return undefined(env);
}

// carbon(name, {createStatus, items: [{identifierStatus, flavorStatus, flavors: {}, promised}]})
napi_value carbon(napi_env env, napi_callback_info info) {
    Args a(env, info);
    dd::CarbonBoard board;
    // Missing statuses read as 0.
    board.create_status = static_cast<dd::OSStatus>(number_of(env, field(env, a[1], "createStatus")));
    for (napi_value i : elements(env, field(env, a[1], "items"))) {
        dd::CarbonItem item;
        item.identifier_status = static_cast<dd::OSStatus>(number_of(env, field(env, i, "identifierStatus")));
        item.flavor_status = static_cast<dd::OSStatus>(number_of(env, field(env, i, "flavorStatus")));
        // flavors become (type, data) pairs, read the same way as addItem's properties.
        if (napi_value flavors = field(env, i, "flavors")) {
            napi_value keys = nullptr;
            napi_get_property_names(env, flavors, &keys);
            for (napi_value key : elements(env, keys)) {
                napi_value value = nullptr;
                napi_get_property(env, flavors, key, &value);
                item.flavors.emplace_back(text_of(env, key), text_of(env, value));
            }
        }
        if (napi_value p = field(env, i, "promised")) item.promised = promised_of(env, p);
        board.items.push_back(std::move(item));
    }
    dd::carbon_script(text_of(env, a[0]), std::move(board));
    return undefined(env);
}

// send(view, selector, board | null, x, y) -> what the method answered.
napi_value send(napi_env env, napi_callback_info info) {
    Args a(env, info);
    auto view = find(world().views, env, a[0]);
    // An unknown view answers -1 without sending anything.
    if (!view) return number(env, -1);
    const std::string sel = text_of(env, a[1]);
    auto board = find(world().boards, env, a[2]);
    // The drag info lives only for this call. The method gets nullptr when no known board was
    // given.
    dd::DraggingInfo drag{board, {number_of(env, a[3]), number_of(env, a[4])}};
    return number(env, static_cast<double>(dd::objc_msgSend(view.get(), sel.c_str(), board ? &drag : nullptr)));
}

napi_value takeLog(napi_env env, napi_callback_info) {
    // Returns the log and empties it, so each call shows only the messages since the last one.
    napi_value out = array_of(env, world().log);
    world().log.clear();
    return out;
}

napi_value scaleSleeps(napi_env env, napi_callback_info info) {
    Args a(env, info);
    // A missing factor gives 1.
    set_sleep_scale(number_of(env, a[0], 1));
    return undefined(env);
}

// benchPost(count, threads): each thread posts count events (kind 6, id = thread, x = its
// sequence number, no text) as fast as it can.
napi_value benchPost(napi_env env, napi_callback_info info) {
    Args a(env, info);
    const int count = static_cast<int>(number_of(env, a[0]));
    const int threads = static_cast<int>(number_of(env, a[1], 1));
    for (int t = 0; t < threads; ++t) {
        platform::thread::Started poster =
            platform::thread::start("bench post", platform::thread::StartClass::as_starter, [t, count] {
                for (int i = 0; i < count; ++i) post(event_log, std::nullopt, t, i, 0);
            });
        // Each thread is detached, so this returns at once and the events reach the callback
        // later.
        if (poster.thread.joinable()) poster.thread.detach();
    }
    return undefined(env);
}

napi_value stage_object(napi_env env) {
    napi_value stage = nullptr;
    napi_create_object(env, &stage);
    const std::pair<const char*, napi_callback> functions[] = {
        {"defineClass", defineClass}, {"addMethods", addMethods}, {"window", makeWindow}, {"view", makeView},
        {"addSubview", addSubview}, {"setContentView", setContentView}, {"closeWindow", closeWindow},
        {"address", address}, {"registeredTypes", registeredTypes}, {"pasteboard", makePasteboard},
        {"addItem", addItem}, {"addReceiver", addReceiver}, {"raiseOnReceivers", raiseOnReceivers},
        {"promisedNames", promisedNames}, {"carbon", carbon}, {"send", send}, {"log", takeLog},
        {"scaleSleeps", scaleSleeps}, {"benchPost", benchPost},
    };
    for (const auto& [name, fn] : functions) {
        // Each function is created with no data; all of them share the one world.
        napi_value f = nullptr;
        napi_create_function(env, name, NAPI_AUTO_LENGTH, fn, nullptr, &f);
        napi_set_named_property(env, stage, name, f);
    }
    return stage;
}

}  // namespace
}  // namespace catchwell

extern "C" {
__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) { return 8; }
__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    // Defines the same three functions as the host build, then adds "stage" on top.
    catchwell::define_exports(env, exports);
    napi_set_named_property(env, exports, "stage", catchwell::stage_object(env));
    return exports;
}
}
