#pragma once
// The load queues' shape: a first-in, first-out queue under a mutex that the control loop and
// the loader thread share (the control loop writes jobs and reads results, the loader the
// other way round). Never touched by the rendering thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace auralith::rt {

// Outcome of a poll that must not wait for the lock.
enum class Poll : std::uint8_t { empty, taken, busy };

// A first-in, first-out queue under a mutex, unbounded. Any thread may push and pop; the lock
// is held only to move one item, never while the caller works on it. Not for the rendering
// thread (push allocates, and pop frees what the queue held).
template <class T>
class LockedQueue {
public:
    LockedQueue() = default;
    LockedQueue(const LockedQueue&) = delete;
    LockedQueue& operator=(const LockedQueue&) = delete;

    void push(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }

    // The front item, waiting for the lock if another thread holds it.
    [[nodiscard]] std::optional<T> pop() {
        std::lock_guard lock(mutex_);
        return take_front();
    }

    // The first item for which pred(item) holds, waiting for the lock if another thread holds
    // it; the items before it stay in their order. pred runs under the lock and must not block.
    template <class Pred>
    [[nodiscard]] std::optional<T> pop_first(Pred pred) {
        std::lock_guard lock(mutex_);
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (pred(*it)) {
                std::optional<T> found(std::move(*it));
                items_.erase(it);
                return found;
            }
        }
        return std::nullopt;
    }

    // The front item into `out` without waiting: busy when another thread holds the lock at
    // this moment (the caller polls again later), empty when there is nothing to take.
    [[nodiscard]] Poll try_pop(T& out) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) { return Poll::busy; }
        std::optional<T> front = take_front();
        if (!front) { return Poll::empty; }
        out = std::move(*front);
        return Poll::taken;
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::optional<T> take_front() {
        if (items_.empty()) { return std::nullopt; }
        std::optional<T> front(std::move(items_.front()));
        items_.pop_front();
        return front;
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace auralith::rt
