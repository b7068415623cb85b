#pragma once
// The drop receiver's core: the module state, attaching windows, the six drag hooks and the
// receiving of promised files, old-style promised URLs and Music lists.
//
// Threads: setup(), attach() and detach() run on the host's JavaScript thread; the hooks run on
// the thread that plays the application's main thread (here also the JavaScript thread). File
// promise readers run on the operation queue and old-style drops are finished one at a time on
// the legacy queue; they share nothing with the hooks but post() and the values they were given.
// No sleep ever runs inside a hook except the Carbon pass's own waiting on the promising
// application.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dragdrop/dragdrop.h"
#include "folder.h"

namespace catchwell {

namespace dd = platform::dragdrop;

// Runs work later, one job at a time, in the order posted.
using SerialPost = std::function<void(std::function<void()>)>;

// Sets the module up once: the window map, the hooked classes, the operation queue (4 threads)
// and the legacy queue. Later calls change nothing. Answers whether the module is set up.
bool setup(SerialPost legacy);
bool is_set_up() noexcept;

// Registers the window of the live view at address under id and hooks its drag view's class.
// Answers the hooked class's name, or "" when nothing was attached.
std::string attach(std::uintptr_t view_address, double id);
// Forgets one window registered under id.
void detach(double id);

// The view of a window's content that receives drags: breadth first, a view with registered
// types whose class name holds "WebContentsView" first, else the first with registered types.
std::shared_ptr<dd::View> drag_view(const std::shared_ptr<dd::View>& root);

// Whether the module takes a drag: it carries promises (receivers, old-style promised URLs or a
// Music list) and no plain file URLs.
bool promise_only(const dd::DraggingInfo& info);

struct Position {
    double x = 0;
    double y = 0;
};
// Of the drag location in the view: 0..1 of its bounds, (0, 0) at the top left.
Position drop_position(const dd::View& view, const dd::DraggingInfo& info);

// The old-style branch of a drop (promised URLs, Music lists); always answers true.
bool perform_legacy(const dd::DraggingInfo& info, double id, Position at);

// Whether the regular file by that name in the folder reached a stable size that is not 0:
// the same size on four polls in a row, 0.25 s apart, at most 1200 polls.
bool settled(const DropFolder& folder, const std::string& name);

struct LegacyJob {
    std::shared_ptr<DropFolder> folder;
    std::vector<std::string> paths;
    std::chrono::milliseconds cloud_wait{60000};
    double id = 0;
    Position at;
};
// Waits for each file of an old-style drop, copies it in when it lies outside the folder and
// reports it; runs on the legacy queue.
void finish_legacy(const LegacyJob& job);

// Queues a job on the legacy queue; false before setup.
bool run_on_legacy(std::function<void()> job);

// The parts with separator between them.
std::string joined(const std::vector<std::string>& parts, const char* separator);

// The type encodings of the six drag methods, by selector.
const char* drag_type_encoding(const char* sel);
// The six drag selectors, in hook order.
const std::vector<std::string>& drag_selectors();

}  // namespace catchwell
