// The serial queue over epoll: an eventfd wakes the thread for posted work, each timer is a
// timerfd, each watched signal a signalfd. Everything the thread runs, it runs outside the lock
// that guards the tables, so work may post, add or cancel timers on its own queue.

#include "platform/queue/queue.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace platform::queue {

namespace {

// Keys of epoll events: the eventfd, then timers by id, then signals by number. Timer ids
// count up from 1 and never reach the signal range in the life of a process.
constexpr std::uint64_t wake_key = 0;
constexpr std::uint64_t signal_base = std::uint64_t{1} << 62;

itimerspec spec_of(std::uint64_t first_ns, std::uint64_t interval_ns) {
    itimerspec s{};
    s.it_value.tv_sec = static_cast<time_t>(first_ns / 1000000000u);
    s.it_value.tv_nsec = static_cast<long>(first_ns % 1000000000u);
    if (s.it_value.tv_sec == 0 && s.it_value.tv_nsec == 0) { s.it_value.tv_nsec = 1; }  // 0 would disarm
    s.it_interval.tv_sec = static_cast<time_t>(interval_ns / 1000000000u);
    s.it_interval.tv_nsec = static_cast<long>(interval_ns % 1000000000u);
    return s;
}

}  // namespace

class Queue::Impl {
public:
    int epoll = -1;
    int wake = -1;
    std::thread thread;
    std::thread::id thread_id;

    struct Timer {
        int fd;
        Work tick;
        bool once;
    };
    struct Signal {
        int fd;
        Work handler;
    };

    std::mutex lock;  // guards everything below
    std::deque<Work> posted;
    std::unordered_map<std::uint64_t, std::shared_ptr<Timer>> timers;
    std::unordered_map<int, std::shared_ptr<Signal>> signals;
    std::uint64_t next_timer = 1;
    bool stopping = false;

    ~Impl() {
        for (auto& [id, t] : timers) { ::close(t->fd); }
        for (auto& [no, s] : signals) { ::close(s->fd); }
        if (wake >= 0) { ::close(wake); }
        if (epoll >= 0) { ::close(epoll); }
    }

    void poke() {
        const std::uint64_t one = 1;
        // A full counter (2^64 - 2 pokes) still wakes the thread; nothing to do on failure.
        [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
    }

    void run() {
        epoll_event events[16];
        for (;;) {
            const int n = ::epoll_wait(epoll, events, 16, -1);
            if (n < 0) {
                if (errno == EINTR) { continue; }
                return;
            }
            for (int i = 0; i < n; ++i) {
                const std::uint64_t key = events[i].data.u64;
                if (key == wake_key) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const auto r = ::read(wake, &count, sizeof count);
                } else if (key >= signal_base) {
                    run_signal(static_cast<int>(key - signal_base));
                } else {
                    run_timer(key);
                }
                if (stopped()) { return; }
            }
            // Posted work runs one item at a time, so work posted while it runs comes after it.
            // A round runs only what was waiting when it began: timers due meanwhile go before
            // the rest, so work that keeps coming (a picture for every capture while the encoder
            // is behind) cannot starve them.
            std::size_t waiting = 0;
            {
                std::lock_guard g(lock);
                waiting = posted.size();
            }
            for (; waiting > 0; --waiting) {
                Work w;
                {
                    std::lock_guard g(lock);
                    if (stopping) { return; }
                    if (posted.empty()) { break; }
                    w = std::move(posted.front());
                    posted.pop_front();
                }
                w();
            }
        }
    }

    bool stopped() {
        std::lock_guard g(lock);
        return stopping;
    }

    void run_timer(std::uint64_t id) {
        std::shared_ptr<Timer> t;
        {
            std::lock_guard g(lock);
            auto it = timers.find(id);
            if (it == timers.end()) { return; }  // cancelled after it fired
            t = it->second;
            std::uint64_t expirations = 0;
            if (::read(t->fd, &expirations, sizeof expirations) != sizeof expirations) { return; }
        }
        if (t->once) { cancel(id); }
        // Missed intervals tick once: a late queue catches up with the present, not the past.
        t->tick();
    }

    void run_signal(int signo) {
        std::shared_ptr<Signal> s;
        {
            std::lock_guard g(lock);
            auto it = signals.find(signo);
            if (it == signals.end()) { return; }
            s = it->second;
        }
        signalfd_siginfo info;
        if (::read(s->fd, &info, sizeof info) != sizeof info) { return; }
        s->handler();
    }

    std::uint64_t add(std::uint64_t first_ns, std::uint64_t interval_ns, Work tick, bool once) {
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) { return 0; }
        const itimerspec spec = spec_of(first_ns, interval_ns);
        std::lock_guard g(lock);
        const std::uint64_t id = next_timer++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0 || ::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
            ::close(fd);
            return 0;
        }
        timers.emplace(id, std::make_shared<Timer>(Timer{fd, std::move(tick), once}));
        return id;
    }

    void cancel(std::uint64_t id) {
        std::lock_guard g(lock);
        auto it = timers.find(id);
        if (it == timers.end()) { return; }
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->second->fd, nullptr);
        ::close(it->second->fd);
        it->second->fd = -1;
        timers.erase(it);
    }
};

Queue::Queue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Queue> Queue::start(const std::string& name, std::string& why) {
    auto impl = std::make_shared<Impl>();
    impl->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (impl->epoll < 0) {
        why = std::string("epoll: ") + std::strerror(errno);
        return nullptr;
    }
    impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake < 0) {
        why = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = wake_key;
    if (::epoll_ctl(impl->epoll, EPOLL_CTL_ADD, impl->wake, &ev) != 0) {
        why = std::string("epoll: ") + std::strerror(errno);
        return nullptr;
    }
    try {
        // The thread holds the queue's state too, so work that destroys its own queue leaves
        // the state alive until the thread has returned.
        impl->thread = std::thread([self = impl] { self->run(); });
    } catch (const std::system_error& e) {
        why = std::string("thread: ") + e.what();
        return nullptr;
    }
    impl->thread_id = impl->thread.get_id();
    const std::string short_name = name.substr(0, 15);
    ::pthread_setname_np(impl->thread.native_handle(), short_name.c_str());
    return std::unique_ptr<Queue>(new Queue(std::move(impl)));
}

Queue::~Queue() {
    {
        std::lock_guard g(impl_->lock);
        impl_->stopping = true;
    }
    impl_->poke();
    if (on_queue()) {
        // Destroyed by its own work: the thread returns after this work and frees the state.
        impl_->thread.detach();
        return;
    }
    impl_->thread.join();
}

void Queue::post(Work work) {
    {
        std::lock_guard g(impl_->lock);
        if (impl_->stopping) { return; }
        impl_->posted.push_back(std::move(work));
    }
    impl_->poke();
}

std::uint64_t Queue::add_timer(std::uint64_t interval_ns, Work tick, std::uint64_t first_ns, std::uint64_t leeway_ns) {
    static_cast<void>(leeway_ns);  // timerfds have no leeway; the kernel's slack is already small
    if (interval_ns == 0) { return 0; }
    return impl_->add(first_ns == 0 ? interval_ns : first_ns, interval_ns, std::move(tick), false);
}

std::uint64_t Queue::after(std::uint64_t delay_ns, Work work) {
    return impl_->add(delay_ns, 0, std::move(work), true);
}

void Queue::cancel_timer(std::uint64_t id) { impl_->cancel(id); }

bool Queue::watch_signal(int signo, Work on_signal) {
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, signo) != 0) { return false; }
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) { return false; }
    std::lock_guard g(impl_->lock);
    if (impl_->signals.count(signo) != 0) {
        ::close(fd);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = signal_base + static_cast<std::uint64_t>(signo);
    if (::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return false;
    }
    impl_->signals.emplace(signo, std::make_shared<Impl::Signal>(Impl::Signal{fd, std::move(on_signal)}));
    return true;
}

bool Queue::on_queue() const noexcept { return std::this_thread::get_id() == impl_->thread_id; }

int block_signal(int signo) noexcept {
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, signo) != 0) { return EINVAL; }
    return ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace platform::queue
