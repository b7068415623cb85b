#pragma once
// The control channel: what the input threads (command reader, bulk lane) hand the control
// loop. Unbounded, many senders, one receiver that waits with a time-out. An empty message
// (std::nullopt) means that standard input has ended. The other way it carries one fact: the
// receiver marks the rendering side stopped, so that a sender never waits for patch memory that
// only rendering frees.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "command/command.h"
#include "pipe/in.h"

namespace auralith::control {

// A patch whose payload the input thread has read: write the planes into the record of deck
// `deck` whose id is `tid`, from frame `off` on.
struct PatchMsg {
    command::PlanesBox planes;
    std::uint64_t deck = 0;
    std::uint64_t tid = 0;
    std::uint64_t off = 0;
    // One piece of a longer patch: as in Cmd::Patch.
    std::uint32_t plane = command::every_plane;
    bool fills = true;
    bool lead = true;
    std::uint64_t placed = 0;
};

using Msg = std::variant<pipe::In, PatchMsg>;

namespace detail {
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::optional<Msg>> queue;
    int senders = 0;
    bool receiver_alive = true;
    std::atomic<bool> rendering_stopped{false};
};
}  // namespace detail

// A sending end; copies are further senders. Any thread.
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState> state);
    Sender(const Sender& other);
    Sender& operator=(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();

    // False when the receiver has gone; the message is then dropped.
    bool send(std::optional<Msg> message);
    // Whether the receiver still takes messages.
    [[nodiscard]] bool connected() const;
    // Whether the receiver last said that nothing renders (Receiver::set_rendering_stopped).
    [[nodiscard]] bool rendering_stopped() const noexcept;

private:
    void release() noexcept;
    std::shared_ptr<detail::ChannelState> state_;
};

enum class Recv : std::uint8_t { message, timed_out, disconnected };

// The receiving end, the control loop's alone. Dropping it makes every later send fail.
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState> state) noexcept : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept;
    ~Receiver();

    // Waits at most `timeout` for the oldest message. message: `out` holds it (std::nullopt
    // being the end-of-input message); disconnected: every sender has gone and nothing waits.
    Recv receive(std::optional<Msg>& out, std::chrono::nanoseconds timeout);
    // Tells every sender whether the rendering side has stopped taking what is sent to it.
    void set_rendering_stopped(bool stopped) noexcept;

private:
    void close() noexcept;
    std::shared_ptr<detail::ChannelState> state_;
};

struct Channel {
    Sender sender;
    Receiver receiver;
};

[[nodiscard]] Channel make_channel();

}  // namespace auralith::control
