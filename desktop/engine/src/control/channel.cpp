/*
 * Implements an unbounded many-to-one channel over one mutex-guarded state that every end shares.
 * Each live Sender adds itself to `senders`. The receiver waits on `ready` until a message is
 * queued or that count reaches zero, so dropping the last sender wakes it to report disconnection.
 * Closing the receiver clears `receiver_alive`, and every later send fails. The rendering-stopped
 * flag is an atomic outside the lock, written by the receiver and read by senders.
 */
#include "control/channel.h"

#include <utility>

namespace auralith::control {

Sender::Sender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

Sender::Sender(const Sender& other) : Sender(other.state_) {}

Sender& Sender::operator=(const Sender& other) {
    if (this != &other) {
        release();
        *this = Sender(other.state_);
    }
    return *this;
}

Sender& Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        release();
        // The moved-from sender is left without state, so its later release does not lower the
        // count this one now carries.
        state_ = std::move(other.state_);
    }
    return *this;
}

Sender::~Sender() { release(); }

void Sender::release() noexcept {
    if (!state_) { return; }
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    // The receiver may be waiting for a message that can no longer come.
    state_->ready.notify_all();
    state_.reset();
}

bool Sender::send(std::optional<Msg> message) {
    if (!state_) { return false; }
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) { return false; }
        state_->queue.push_back(std::move(message));
    }
    state_->ready.notify_one();
    return true;
}

bool Sender::connected() const {
    if (!state_) { return false; }
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
}

bool Sender::rendering_stopped() const noexcept {
    return state_ && state_->rendering_stopped.load(std::memory_order_acquire);
}

void Receiver::set_rendering_stopped(bool stopped) noexcept {
    if (state_) { state_->rendering_stopped.store(stopped, std::memory_order_release); }
}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

Receiver::~Receiver() { close(); }

void Receiver::close() noexcept {
    if (!state_) { return; }
    std::deque<std::optional<Msg>> left;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        left.swap(state_->queue);  // released outside the lock
    }
    state_.reset();
}

Recv Receiver::receive(std::optional<Msg>& out, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    const bool got = state_->ready.wait_for(lock, timeout, [&] {
        return !state_->queue.empty() || state_->senders == 0;
    });
    // Queued messages are handed out before disconnection is reported, so nothing sent before the
    // last sender left is lost.
    if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return Recv::message;
    }
    return got ? Recv::disconnected : Recv::timed_out;
}

Channel make_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    Channel c{Sender(state), Receiver(state)};
    return c;
}

}  // namespace auralith::control
