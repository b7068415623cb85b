#pragma once
// A serial work queue: one thread runs posted work, repeating and one-shot timers and signal
// handlers, one at a time, in the order they became due. The capture programs and the drop
// plug-in run all their bookkeeping on one of these, so nothing in them needs a lock.
//
// Here the thread waits in epoll on an eventfd (posted work), one timerfd per timer and a
// signalfd per watched signal. A watched signal must be blocked in every thread of the process:
// call block_signal() in main before any thread exists, so threads started later inherit it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::queue {

using Work = std::function<void()>;

class Queue {
public:
    // Starts the queue and its thread, named `name` (at most 15 characters are kept). On failure
    // returns null and says why in `why`.
    static std::unique_ptr<Queue> start(const std::string& name, std::string& why);

    // Stops the thread after the work it is running (work not yet run is dropped) and waits for
    // it, unless called on the queue's own thread, where it only stops it.
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Any thread: runs `work` on the queue after everything posted before it. Never blocks.
    void post(Work work);

    // Any thread: runs `tick` every `interval_ns`, the first time `first_ns` from now (0: one
    // interval from now). `leeway_ns` is how late a tick may come; it is a hint only. Returns
    // the timer's id (> 0), or 0 if the system refused a timer.
    std::uint64_t add_timer(std::uint64_t interval_ns, Work tick, std::uint64_t first_ns = 0,
                            std::uint64_t leeway_ns = 0);

    // Any thread: runs `work` once, `delay_ns` from now. Returns the timer's id, or 0.
    std::uint64_t after(std::uint64_t delay_ns, Work work);

    // Any thread: the timer does not tick again once this returns on the queue's thread, or
    // once the queue next wakes when called from another thread. Unknown ids are ignored.
    void cancel_timer(std::uint64_t id);

    // Any thread: runs `on_signal` on the queue each time `signo` arrives. The signal must be
    // blocked in every thread (see block_signal). Returns false if it could not be watched.
    bool watch_signal(int signo, Work on_signal);

    // True on the queue's own thread.
    [[nodiscard]] bool on_queue() const noexcept;

    class Impl;

private:
    explicit Queue(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Blocks `signo` in the calling thread; threads it starts afterwards inherit the mask. Returns 0
// or the errno of the refusal.
int block_signal(int signo) noexcept;

}  // namespace platform::queue
