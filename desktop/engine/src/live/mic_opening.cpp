/*
 * Opens microphones on detached opener threads so the control loop never waits on the sound
 * server. Each request gets a fresh id and a deadline. A mutex-guarded Slot, shared by the loop
 * and the threads, records whether an opener runs, which id is still wanted, and an outcome that
 * was wanted when it came. poll hands over a matching outcome, drops a stale one, times out the
 * current request, or starts a request that waited once the opener ends.
 */
#include "live/mic_opening.h"

#include <mutex>
#include <new>
#include <utility>

#include "rt/threads.h"

namespace auralith::live {

// What the loop and the opener threads share. wanted is the id whose outcome the loop still
// awaits (0: none); done holds an outcome that was wanted when it came.
struct MicOpenings::Slot {
    std::mutex mutex;
    bool running = false;
    std::uint64_t wanted = 0;
    std::optional<std::pair<std::uint64_t, voice::MicStart>> done;
};

std::string not_open_in(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    // For example, 4000 gives "4 s", 300 gives "300 ms" and 1500 gives "1500 ms".
    return "the device did not open in " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

void drop_mic_later(std::unique_ptr<voice::Mic> mic) noexcept {
    if (!mic) { return; }
    mic->stop->store(true, std::memory_order_release);  // the voice processor ends now
    // A thread that cannot start releases the Mic here, as its body is dropped.
    rt::Thread dropper = rt::spawn(rt::thread_name::mic_dropper, rt::ThreadClass::normal,
                                   [m = std::move(mic)]() mutable { m.reset(); });
    // Detaching means the caller never waits for the stream to close.
    if (dropper.joinable()) { dropper.release().detach(); }
}

MicOpenings::MicOpenings(std::chrono::milliseconds limit) : limit_(limit), slot_(std::make_shared<Slot>()) {}

MicOpenings::~MicOpenings() { cancel(); }

void MicOpenings::request(Open open) {
    cancel();
    // The pre-increment starts ids at 1, which keeps 0 free to mean "none wanted".
    current_ = Request{++next_id_, std::move(open), std::chrono::steady_clock::now() + limit_};
    bool running = false;
    {
        std::lock_guard lock(slot_->mutex);
        running = slot_->running;
    }
    // If an opener still runs, the request keeps its open function and poll starts it once running
    // turns false.
    if (!running) { start(*current_); }
}

void MicOpenings::cancel() noexcept {
    if (!current_) { return; }
    std::optional<std::pair<std::uint64_t, voice::MicStart>> done;
    {
        std::lock_guard lock(slot_->mutex);
        // Clears wanted only if it is this request's, so a late outcome is released on its opener
        // thread; an outcome already delivered is taken here and dropped.
        if (slot_->wanted == current_->id) { slot_->wanted = 0; }
        done.swap(slot_->done);
    }
    current_.reset();
    if (done) { drop_mic_later(std::move(done->second.mic)); }
}

void MicOpenings::start(Request& request) {
    const std::uint64_t id = request.id;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->running = true;
        slot_->wanted = id;
    }
    // A moved-from std::function has unspecified contents, so open is set to null explicitly; poll
    // treats a null open as already started.
    Open open = std::move(request.open);
    request.open = nullptr;
    // Capturing the shared slot keeps it alive after MicOpenings is destroyed.
    rt::Thread opener = rt::spawn(rt::thread_name::mic_opener, rt::ThreadClass::normal, [slot = slot_, id, open] {
        voice::MicStart started;
        try {
            started = open();
        } catch (const std::bad_alloc&) {
            started = voice::MicStart{nullptr, "out of memory"};
        }
        std::unique_ptr<voice::Mic> unwanted;
        {
            std::lock_guard lock(slot->mutex);
            slot->running = false;
            if (slot->wanted == id) {
                slot->done.emplace(id, std::move(started));
            } else {
                unwanted = std::move(started.mic);
            }
        }
        // Nobody waits for it any more: it closes here, off the control loop.
        unwanted.reset();
    });
    if (opener.joinable()) {
        opener.release().detach();
        return;
    }
    // No thread could start, so the failure is stored as this id's outcome and the next poll
    // returns it.
    std::lock_guard lock(slot_->mutex);
    slot_->running = false;
    slot_->done.emplace(id, voice::MicStart{nullptr, "mic opener thread: " + opener.failure().message()});
}

std::optional<voice::MicStart> MicOpenings::poll() {
    std::optional<std::pair<std::uint64_t, voice::MicStart>> done;
    bool running = false;
    {
        std::lock_guard lock(slot_->mutex);
        done.swap(slot_->done);
        running = slot_->running;
    }
    if (done) {
        if (current_ && current_->id == done->first) {
            current_.reset();
            return std::move(done->second);
        }
        // It came just as its request was given up.
        drop_mic_later(std::move(done->second.mic));
    }
    if (!current_) { return std::nullopt; }
    // A time-out clears wanted but leaves running set, so a late outcome is released on its opener
    // thread and the next request waits for that thread to end.
    if (std::chrono::steady_clock::now() >= current_->deadline) {
        {
            std::lock_guard lock(slot_->mutex);
            if (slot_->wanted == current_->id) { slot_->wanted = 0; }
        }
        current_.reset();
        return voice::MicStart{nullptr, not_open_in(limit_)};
    }
    if (current_->open && !running) { start(*current_); }
    return std::nullopt;
}

}  // namespace auralith::live
