#include "events.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace catchwell {

namespace {
// Readers (every post) share the lock; changing the delivery waits for posts in flight, so an
// owner that tears its channel down never sees a post after set_delivery(nullptr) returns.
std::shared_mutex& delivery_mutex() {
    static auto* m = new std::shared_mutex;  // workers may still post while the process exits
    return *m;
}
Deliver g_deliver = nullptr;
std::atomic<double> g_sleep_scale{1.0};
}  // namespace

void set_delivery(Deliver deliver) noexcept {
    std::unique_lock lock(delivery_mutex());
    g_deliver = deliver;
}

void free_event(DropEvent* event) noexcept {
    if (event != nullptr) {
        std::free(event->text);
        std::free(event);
    }
}

void post(std::int32_t kind, std::optional<std::string_view> text, double id, double x, double y) noexcept {
    std::shared_lock lock(delivery_mutex());
    if (g_deliver == nullptr) {
        return;
    }
    auto* event = static_cast<DropEvent*>(std::calloc(1, sizeof(DropEvent)));
    if (event == nullptr) {
        return;
    }
    event->kind = kind;
    event->id = id;
    event->x = x;
    event->y = y;
    if (text.has_value()) {
        event->text = static_cast<char*>(std::malloc(text->size() + 1));
        if (event->text == nullptr) {
            std::free(event);
            return;
        }
        std::memcpy(event->text, text->data(), text->size());
        event->text[text->size()] = '\0';
    }
    if (!g_deliver(event)) {
        free_event(event);
    }
}

void set_sleep_scale(double scale) noexcept {
    g_sleep_scale.store(scale > 0 ? scale : 1.0, std::memory_order_relaxed);
}

void sleep_for(std::chrono::milliseconds nominal) noexcept {
    const double scale = g_sleep_scale.load(std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(static_cast<double>(nominal.count()) * scale));
}

}  // namespace catchwell
