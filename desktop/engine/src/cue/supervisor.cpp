/*
 * Owner and handoff pieces for cue outputs. CueOut stops and joins its road thread when destroyed.
 * CueResults passes results from supervisor threads to the control loop under a mutex.
 * start_dropper moves an owner onto a detached thread, so the join never blocks the caller.
 */
#include "cue/supervisor.h"

#include "rt/threads.h"

namespace auralith::cue {

CueOut::CueOut(std::shared_ptr<Link> link, std::thread road) noexcept : link_(std::move(link)), road_(std::move(road)) {}

CueOut::CueOut(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Link> link, std::thread road) noexcept
    : stop_(std::move(stop)), link_(std::move(link)), road_(std::move(road)) {}

// The stop flag is set before the join; a road that loops until stop would otherwise never end,
// and the join would hang.
CueOut::~CueOut() {
    stop_->store(true, std::memory_order_release);
    if (road_.joinable()) { road_.join(); }
}

void CueResults::add(CueResult result) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(result));
}

// Swapping under the lock hands over the whole list and leaves it empty for the next add, however
// many entries it held.
std::vector<CueResult> CueResults::take() {
    std::vector<CueResult> out;
    std::lock_guard lock(mutex_);
    out.swap(entries_);
    return out;
}

void start_dropper(std::unique_ptr<CueOut> out) {
    // The lambda owns the CueOut; reset runs its destructor, and with it the join, on the dropper
    // thread.
    rt::spawn(rt::thread_name::cue_dropper, rt::ThreadClass::normal, [o = std::move(out)]() mutable { o.reset(); })
        .detach();
}

}  // namespace auralith::cue
