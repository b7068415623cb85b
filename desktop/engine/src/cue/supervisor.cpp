#include "cue/supervisor.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/thread/thread.h"

namespace auralith::cue {

using platform::thread::detach_or_die;

CueOut::CueOut(std::shared_ptr<Link> link, std::thread road) noexcept : link_(std::move(link)), road_(std::move(road)) {}

CueOut::CueOut(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Link> link, std::thread road) noexcept
    : stop_(std::move(stop)), link_(std::move(link)), road_(std::move(road)) {}

CueOut::~CueOut() {
    stop_->store(true, std::memory_order_release);
    if (road_.joinable()) { road_.join(); }
}

void CueResults::add(CueResult result) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(result));
}

std::vector<CueResult> CueResults::take() {
    std::vector<CueResult> out;
    std::lock_guard lock(mutex_);
    out.swap(entries_);
    return out;
}

void start_dropper(std::unique_ptr<CueOut> out) {
    detach_or_die("cue dropper", [o = std::move(out)]() mutable { o.reset(); });
}

}  // namespace auralith::cue
