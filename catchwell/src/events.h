#pragma once
// Events of the drop receiver on their way to the host's callback.
//
// Every part of the module (drag hooks on the main thread, promise readers on the operation
// queue, old-style drops on the legacy queue) reaches the host only through post(): the event is
// copied into its own DropEvent record and handed to the delivery set by the module's owner
// (the Node-API thread-safe function in the plug-in, a collecting sink in tests). The callback
// therefore never runs inside a hook or on a worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace catchwell {

enum EventKind : std::int32_t {
    event_over = 1,     // a taken drag enters or moves; position
    event_left = 2,     // it leaves; 0, 0
    event_drop = 3,     // a drop begins; "<count> <types>"
    event_file = 4,     // one received file is ready; its absolute path
    event_failure = 5,  // something of the drop failed; a message for the user
    event_log = 6,      // a diagnostic line about an old-style or Music drop
};

// One event. Allocated zeroed by post(); owned by whoever holds it; the text is an owned,
// NUL-terminated copy (or null), freed with the record by free_event().
struct DropEvent {
    std::int32_t kind = 0;
    double id = 0;
    double x = 0;
    double y = 0;
    char* text = nullptr;
};

// Takes the record and answers true, or answers false and leaves it to the caller to free.
// Called from any thread; must not block.
using Deliver = bool (*)(DropEvent* event) noexcept;

// Installs the delivery (null stops all events). Posting while it changes is safe.
void set_delivery(Deliver deliver) noexcept;

// Queues one event; callable from any thread. Without a delivery, or when the record cannot be
// made or queued, the event is dropped without a word.
void post(std::int32_t kind, std::optional<std::string_view> text, double id, double x, double y) noexcept;

void free_event(DropEvent* event) noexcept;

// The module's waits (a file settling, a promised file showing up) are in real time at a scale
// of 1; tests shrink them.
void set_sleep_scale(double scale) noexcept;
void sleep_for(std::chrono::milliseconds nominal) noexcept;

}  // namespace catchwell
