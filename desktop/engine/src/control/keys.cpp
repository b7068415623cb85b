/*
 * Runs stretcher preparations off the calling thread. queue adds a job for a deck to the shared
 * State and wakes a detached worker. The worker builds each stretcher with the lock released and
 * appends it to done, and take swaps that list out. State is held by a shared pointer so the
 * worker can keep using it after the destructor sets stop.
 */
#include "control/keys.h"

#include <algorithm>
#include <utility>

#include "rt/threads.h"

namespace auralith::control {

KeyPreparer::KeyPreparer(MakeStretcher make) : state_(std::make_shared<State>()) {
    // An empty function falls back to deck::make_stretcher.
    state_->make = make ? std::move(make) : MakeStretcher([](double engine_rate, std::int32_t semis) {
        return deck::make_stretcher(engine_rate, semis);
    });
}

KeyPreparer::~KeyPreparer() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_one();
}

void KeyPreparer::queue(std::uint64_t deck, std::int32_t semis, double engine_rate) {
    {
        const std::lock_guard lock(state_->mutex);
        // Drops any job still waiting for this deck, so each deck has at most one queued job.
        std::erase_if(state_->jobs, [deck](const Job& job) { return job.deck == deck; });
        state_->jobs.push_back(Job{deck, semis, engine_rate});
    }
    state_->wake.notify_one();
    // started_ is read and set only here, on the caller's thread, so it needs no lock.
    if (!started_) {
        started_ = true;
        rt::spawn(rt::thread_name::key_prep, rt::ThreadClass::normal, [state = state_] { work(*state); }).detach();
    }
}

std::vector<KeyPreparer::Prepared> KeyPreparer::take() {
    std::vector<Prepared> out;
    const std::lock_guard lock(state_->mutex);
    // Swapping leaves done empty and hands over the results in finishing order without copying
    // them.
    out.swap(state_->done);
    return out;
}

void KeyPreparer::work(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [&] { return state.stop || !state.jobs.empty(); });
        if (state.stop) { return; }
        const Job job = state.jobs.front();
        state.jobs.pop_front();
        // Unlocked while building, so queue and take never wait on a preparation; stop is seen
        // only once the build ends.
        lock.unlock();
        deck::StretcherBox box = state.make(job.rate, job.semis);
        lock.lock();
        state.done.push_back(Prepared{job.deck, job.semis, std::move(box)});
    }
}

}  // namespace auralith::control
