/*
 * Connects the JavaScript host to the drop receiver. init turns the host's callback into a
 * thread-safe function kept in g_fn, sets the module up with the legacy queue and installs deliver
 * as the route for posted events. attach and detach do nothing before that; after it they check
 * their arguments and pass them on to the receiver. Events from any thread go through deliver into
 * the function's queue, and call_js later hands each one to the callback on the JavaScript thread
 * as (kind, id, x, y, text or null). At teardown the cleanup hook removes the route before it
 * clears g_fn.
 */
#include "plugin.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "events.h"
#include "platform/queue/queue.h"
#include "receiver.h"

namespace catchwell {

namespace {

// The channel to the callback. Made by the first init that succeeds; ends with the host's
// environment (the cleanup hook stops every delivery first).
std::atomic<napi_threadsafe_function> g_fn{nullptr};

// Never blocks. false means the event was not queued, so call_js will not free it.
bool deliver(DropEvent* event) noexcept {
    napi_threadsafe_function fn = g_fn.load(std::memory_order_acquire);
    return fn != nullptr && napi_call_threadsafe_function(fn, event, napi_tsfn_nonblocking) == napi_ok;
}

// Node-API passes a null env and callback when the environment is going away. The event is freed
// in every case.
void call_js(napi_env env, napi_value callback, void* /*context*/, void* data) {
    auto* event = static_cast<DropEvent*>(data);
    if (env != nullptr && callback != nullptr && event != nullptr) {
        napi_value args[5];
        napi_value self;
        bool made = napi_create_int32(env, event->kind, &args[0]) == napi_ok &&
                    napi_create_double(env, event->id, &args[1]) == napi_ok &&
                    napi_create_double(env, event->x, &args[2]) == napi_ok &&
                    napi_create_double(env, event->y, &args[3]) == napi_ok &&
                    (event->text != nullptr
                         ? napi_create_string_utf8(env, event->text, NAPI_AUTO_LENGTH, &args[4]) == napi_ok
                         : napi_get_null(env, &args[4]) == napi_ok) &&
                    napi_get_undefined(env, &self) == napi_ok;
        // The callback runs only when all five arguments and the receiver value were made.
        if (made) {
            napi_call_function(env, self, callback, 5, args, nullptr);
        }
    }
    free_event(event);
}

// Order matters: once set_delivery returns, no post is still inside deliver, and only then is g_fn
// cleared.
void stop_events(void* /*unused*/) {
    set_delivery(nullptr);  // waits for posts in flight
    g_fn.store(nullptr, std::memory_order_release);
}

napi_value undefined(napi_env env) {
    napi_value v = nullptr;
    napi_get_undefined(env, &v);
    return v;
}

napi_value string(napi_env env, const std::string& text) {
    napi_value v = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &v);
    return v;
}

// Only real numbers pass; strings and other types are not converted.
bool is_number(napi_env env, napi_value v, double& out) {
    napi_valuetype type;
    return napi_typeof(env, v, &type) == napi_ok && type == napi_number && napi_get_value_double(env, v, &out) == napi_ok;
}

// The legacy queue: one serial queue for the life of the process.
SerialPost legacy_queue() {
    std::string why;
    std::unique_ptr<platform::queue::Queue> queue = platform::queue::Queue::start("skiv.catchwell.legacy", why);
    // When the queue fails to start, setup receives an empty SerialPost.
    if (queue == nullptr) {
        return nullptr;
    }
    platform::queue::Queue* kept = queue.release();  // never freed, like the rest of the state
    return [kept](std::function<void()> job) { kept->post(std::move(job)); };
}

napi_value js_init(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1] = {nullptr};
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) {
        return undefined(env);
    }
    // A second init keeps the first callback and changes nothing.
    if (g_fn.load(std::memory_order_acquire) != nullptr) {
        return undefined(env);
    }
    napi_value name = string(env, "catchwell");
    napi_threadsafe_function fn = nullptr;
    napi_value callback = argc >= 1 ? argv[0] : nullptr;
    // The queue size is unlimited, with one initial thread using the function.
    if (callback == nullptr ||
        napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, nullptr, nullptr, nullptr, call_js, &fn) !=
            napi_ok) {
        napi_throw_error(env, nullptr, "catchwell: no callback");
        return nullptr;
    }
    // Never keeps the host's event loop alive.
    napi_unref_threadsafe_function(env, fn);
    setup(legacy_queue());
    // g_fn is stored before deliver is installed, so the first delivered event already finds it.
    g_fn.store(fn, std::memory_order_release);
    set_delivery(deliver);
    napi_add_env_cleanup_hook(env, stop_events, nullptr);
    return undefined(env);
}

napi_value js_attach(napi_env env, napi_callback_info info) {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    // Any missing piece answers "", the same answer attach gives when it finds nothing.
    if (g_fn.load() == nullptr || napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 2) {
        return string(env, "");
    }
    bool buffer = false;
    void* bytes = nullptr;
    size_t length = 0;
    double id = 0;
    if (napi_is_buffer(env, argv[0], &buffer) != napi_ok || !buffer ||
        napi_get_buffer_info(env, argv[0], &bytes, &length) != napi_ok || length < 8 || !is_number(env, argv[1], id)) {
        return string(env, "");
    }
    std::uint64_t address = 0;
    // The Buffer's first 8 bytes hold the view's address in host byte order. memcpy reads it
    // whatever the Buffer's alignment.
    std::memcpy(&address, bytes, sizeof address);
    return string(env, attach(static_cast<std::uintptr_t>(address), id));
}

// Bad or missing arguments are ignored without an error.
napi_value js_detach(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1] = {nullptr};
    double id = 0;
    if (g_fn.load() != nullptr && napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) == napi_ok && argc >= 1 &&
        is_number(env, argv[0], id)) {
        detach(id);
    }
    return undefined(env);
}

}  // namespace

napi_value define_exports(napi_env env, napi_value exports) {
    // The three functions carry no data; all their state is module-wide.
    const napi_property_descriptor properties[] = {
        {"init", nullptr, js_init, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"attach", nullptr, js_attach, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"detach", nullptr, js_detach, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, 3, properties);
    return exports;
}

}  // namespace catchwell
