#pragma once
// A TCP relay on 127.0.0.1 that carries the client's bytes to a backend port at a limited rate
// (and the backend's bytes back at full speed): a slow destination for tests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pubwire::testing {

class ThrottleRelay {
public:
    ThrottleRelay(std::uint16_t backend_port, std::size_t bytes_per_second);
    ~ThrottleRelay();
    ThrottleRelay(const ThrottleRelay&) = delete;
    ThrottleRelay& operator=(const ThrottleRelay&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::uint64_t carried() const noexcept { return carried_.load(); }

private:
    void accept_loop();
    void pump(int from, int to, bool throttled);

    std::uint16_t backend_port_;
    std::size_t rate_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> carried_{0};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace pubwire::testing
