#include "params/param.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/dsp.h"

namespace auralith::params {

// --- EventPool ------------------------------------------------------------------------------

EventPool::EventPool(std::size_t blocks, std::size_t large_blocks)
    : storage_(std::make_unique<ParamEvent[]>(blocks * block_events)),
      large_storage_(std::make_unique<ParamEvent[]>(large_blocks * large_block_events)),
      large_blocks_(large_blocks) {
    free_.reserve(blocks);
    for (std::size_t b = blocks; b > 0; --b) {
        free_.push_back(storage_.get() + (b - 1) * block_events);
    }
    free_large_.reserve(large_blocks);
    for (std::size_t b = large_blocks; b > 0; --b) {
        free_large_.push_back(large_storage_.get() + (b - 1) * large_block_events);
    }
}

namespace {

// The last free block of `blocks`, or null when none is left; never reallocates.
ParamEvent* pop_block(std::vector<ParamEvent*>& blocks) noexcept {
    if (blocks.empty()) {
        return nullptr;
    }
    ParamEvent* block = blocks.back();
    blocks.pop_back();
    return block;
}

}  // namespace

ParamEvent* EventPool::take() noexcept { return pop_block(free_); }

ParamEvent* EventPool::take_large() noexcept { return pop_block(free_large_); }

void EventPool::give(ParamEvent* block) noexcept {
    // Never reallocates: each vector was reserved for every block and each block comes back once.
    const ParamEvent* large = large_storage_.get();
    if (block >= large && block < large + large_blocks_ * large_block_events) {
        free_large_.push_back(block);
    } else {
        free_.push_back(block);
    }
}

// --- Param: storage ---------------------------------------------------------------------------

Param::Param(double default_value) noexcept
    : base_(default_value),
      min_(-std::numeric_limits<double>::infinity()),
      max_(std::numeric_limits<double>::infinity()) {}

Param::Param(const Param& other) : base_(other.base_), min_(other.min_), max_(other.max_) {
    copy_from(other);
}

Param& Param::operator=(const Param& other) {
    if (this != &other) {
        release();
        base_ = other.base_;
        min_ = other.min_;
        max_ = other.max_;
        copy_from(other);
    }
    return *this;
}

Param::Param(Param&& other) noexcept : base_(other.base_), min_(other.min_), max_(other.max_) {
    steal_from(other);
}

Param& Param::operator=(Param&& other) noexcept {
    if (this != &other) {
        release();
        base_ = other.base_;
        min_ = other.min_;
        max_ = other.max_;
        steal_from(other);
    }
    return *this;
}

Param::~Param() { release(); }

// A copy never shares a pool block: it takes its own heap storage when the list is long.
void Param::copy_from(const Param& other) {
    pool_ = other.pool_;
    size_ = other.size_;
    nan_times_ = other.nan_times_;
    if (other.size_ <= reserved_events) {
        storage_ = Storage::inline_room;
        capacity_ = reserved_events;
        std::copy_n(other.data(), other.size_, inline_.data());
    } else {
        storage_ = Storage::heap;
        capacity_ = other.capacity_;
        spill_ = new ParamEvent[capacity_];
        std::copy_n(other.data(), other.size_, spill_);
    }
}

void Param::steal_from(Param& other) noexcept {
    pool_ = other.pool_;
    size_ = other.size_;
    nan_times_ = other.nan_times_;
    capacity_ = other.capacity_;
    storage_ = other.storage_;
    spill_ = other.spill_;
    if (storage_ == Storage::inline_room) {
        std::copy_n(other.inline_.data(), size_, inline_.data());
    }
    other.storage_ = Storage::inline_room;
    other.spill_ = nullptr;
    other.size_ = 0;
    other.nan_times_ = 0;
    other.capacity_ = reserved_events;
}

void Param::release() noexcept {
    if (storage_ == Storage::pool_block || storage_ == Storage::pool_large) {
        pool_->give(spill_);
    } else if (storage_ == Storage::heap) {
        delete[] spill_;
    }
    storage_ = Storage::inline_room;
    spill_ = nullptr;
    size_ = 0;
    nan_times_ = 0;
    capacity_ = reserved_events;
}

bool Param::grow() noexcept {
    if (capacity_ >= max_events) {
        return false;
    }
    ParamEvent* bigger = nullptr;
    std::uint32_t room = 0;
    Storage kind = Storage::heap;
    if (pool_ != nullptr) {
        // From the pool only: a parameter with a pool never allocates.
        if (storage_ == Storage::inline_room) {
            bigger = pool_->take();
            room = static_cast<std::uint32_t>(EventPool::block_events);
            kind = Storage::pool_block;
        }
        if (bigger == nullptr) {
            bigger = pool_->take_large();
            room = static_cast<std::uint32_t>(EventPool::large_block_events);
            kind = Storage::pool_large;
        }
        if (bigger == nullptr) {
            return false;
        }
    } else {
        // Without a pool (one offline run), on the heap.
        room = std::min<std::uint32_t>(capacity_ * 2, static_cast<std::uint32_t>(max_events));
        bigger = new ParamEvent[room];
        kind = Storage::heap;
    }
    std::copy_n(data(), size_, bigger);
    if (storage_ == Storage::pool_block || storage_ == Storage::pool_large) {
        pool_->give(spill_);
    } else if (storage_ == Storage::heap) {
        delete[] spill_;
    }
    spill_ = bigger;
    capacity_ = room;
    storage_ = kind;
    return true;
}

// A pool block goes back as soon as the list fits the reserved room again, so that other
// parameters can use it. Heap storage stays until the parameter is destroyed: freeing it here
// would free on the rendering thread.
void Param::shrink_into_room() noexcept {
    if ((storage_ == Storage::pool_block || storage_ == Storage::pool_large) && size_ <= reserved_events) {
        std::copy_n(spill_, size_, inline_.data());
        pool_->give(spill_);
        spill_ = nullptr;
        storage_ = Storage::inline_room;
        capacity_ = reserved_events;
    }
}

// --- Param: scheduling ------------------------------------------------------------------------

bool Param::insert(const ParamEvent& event) noexcept {
    if (size_ == capacity_ && !grow()) {
        return false;
    }
    ParamEvent* events = data();
    // After every event whose time is equal or earlier; a NaN time compares false and lands
    // at the end. Without NaN times the list is sorted and a binary search finds the place.
    std::uint32_t pos = size_;
    if (nan_times_ == 0) {
        const ParamEvent* after = std::upper_bound(events, events + size_, event.time,
                                                   [](double t, const ParamEvent& e) { return t < e.time; });
        pos = static_cast<std::uint32_t>(after - events);
    } else {
        for (std::uint32_t i = 0; i < size_; ++i) {
            if (events[i].time > event.time) {
                pos = i;
                break;
            }
        }
    }
    std::copy_backward(events + pos, events + size_, events + size_ + 1);
    events[pos] = event;
    ++size_;
    if (std::isnan(event.time)) {
        ++nan_times_;
    }
    return true;
}

bool Param::assign(double value, double t) noexcept {
    if (std::isnan(value)) {
        return true;
    }
    base_ = value;
    if (size_ != 0) {
        return insert({EventKind::SetValue, t, value, 0.0});
    }
    return true;
}

bool Param::set_value_at(double value, double t) noexcept {
    if (std::isnan(value)) {
        return true;
    }
    return insert({EventKind::SetValue, t, value, 0.0});
}

bool Param::linear_ramp_to(double value, double t) noexcept {
    if (std::isnan(value)) {
        return true;
    }
    return insert({EventKind::LinearRamp, t, value, 0.0});
}

bool Param::set_target_at(double value, double t, double tau) noexcept {
    if (std::isnan(value)) {
        return true;
    }
    // Written so that a NaN tau also becomes min_tau.
    return insert({EventKind::SetTarget, t, value, tau > min_tau ? tau : min_tau});
}

void Param::count_nan_times() noexcept {
    if (nan_times_ == 0) {
        return;  // none were there, so none are left
    }
    const ParamEvent* events = data();
    nan_times_ = 0;
    for (std::uint32_t i = 0; i < size_; ++i) {
        if (std::isnan(events[i].time)) {
            ++nan_times_;
        }
    }
}

void Param::cancel_from(double t) noexcept {
    if (std::isnan(t)) {
        size_ = 0;
    } else {
        // Events before t stay in their order; a NaN event time is not before t.
        const ParamEvent* events = data();
        std::uint32_t keep = 0;
        ParamEvent* out = data();
        for (std::uint32_t i = 0; i < size_; ++i) {
            if (events[i].time < t) {
                out[keep++] = events[i];
            }
        }
        size_ = keep;
    }
    count_nan_times();
    shrink_into_room();
}

// --- Param: reading ---------------------------------------------------------------------------

std::ptrdiff_t Param::last_at_or_before(double t) const noexcept {
    const ParamEvent* events = data();
    std::ptrdiff_t p = -1;
    for (std::uint32_t i = 0; i < size_; ++i) {
        if (events[i].time > t) {
            break;
        }
        p = static_cast<std::ptrdiff_t>(i);
    }
    return p;
}

double Param::value_before(std::size_t i, double x) const noexcept {
    const ParamEvent* events = data();
    i = std::min<std::size_t>(i, size_);
    if (i == 0) {
        return base_;
    }
    // Walk back over the run of SetTarget events that ends at event i - 1; the run starts from
    // the value of the event before it (or the base), then each approach runs until the next
    // event's time, the last one until x.
    std::size_t first = i;
    while (first > 0 && events[first - 1].kind == EventKind::SetTarget) {
        --first;
    }
    if (first == i) {
        return events[i - 1].value;
    }
    double v = first == 0 ? base_ : events[first - 1].value;
    for (std::size_t k = first; k < i; ++k) {
        const ParamEvent& e = events[k];
        const double until = k + 1 == i ? x : events[k + 1].time;
        v = e.value + std::exp(-(until - e.time) / e.tau) * (v - e.value);
    }
    return v;
}

double Param::limit(double r) const noexcept {
    // A NaN never reaches a gain as min (minus infinity): it holds the base instead.
    if (std::isnan(r)) {
        return base_;
    }
    return dsp::clamp(r, min_, max_);
}

double Param::before_first() const noexcept {
    // A ramp with no earlier event has no starting point and counts as already arrived.
    const ParamEvent& first = data()[0];
    return first.kind == EventKind::LinearRamp ? first.value : base_;
}

double Param::segment_start(std::size_t ip) const noexcept {
    const ParamEvent& p = data()[ip];
    return p.kind == EventKind::SetTarget ? value_before(ip, p.time) : p.value;
}

double Param::segment_value(std::size_t ip, double t, double start) const noexcept {
    const ParamEvent* events = data();
    const ParamEvent& p = events[ip];
    if (ip + 1 < size_ && events[ip + 1].kind == EventKind::LinearRamp) {
        // A ramp after a SetTarget starts from the value at which that approach began.
        const ParamEvent& q = events[ip + 1];
        const double t0 = p.time;
        const double s = p.kind == EventKind::SetTarget ? start : p.value;
        return t0 < q.time ? s + (t - t0) / (q.time - t0) * (q.value - s) : q.value;
    }
    if (p.kind != EventKind::SetTarget) {
        return p.value;  // a finished ramp holds its end value
    }
    return p.value + std::exp(-(t - p.time) / p.tau) * (start - p.value);
}

double Param::at(double t) const noexcept {
    if (size_ == 0) {
        return base_;
    }
    if (std::isnan(t) || t < data()[0].time) {
        return limit(before_first());
    }
    // At least event 0 is not later than t here, so the index is valid.
    const auto ip = static_cast<std::size_t>(last_at_or_before(t));
    return limit(segment_value(ip, t, segment_start(ip)));
}

bool Param::is_constant(std::size_t n, double t0, double rate) const noexcept {
    if (size_ == 0 || n == 0) {
        return true;
    }
    const auto a = static_cast<float>(at(t0));
    const auto b = static_cast<float>(at(t0 + static_cast<double>(n - 1) / rate));
    if (a != b) {
        return false;
    }
    const double t_end = t0 + static_cast<double>(n) / rate;
    const ParamEvent* events = data();
    for (std::uint32_t i = 0; i < size_; ++i) {
        const ParamEvent& e = events[i];
        if (e.kind == EventKind::LinearRamp) {
            if (e.time > t0) {
                return false;
            }
        } else if (e.time > t0 && e.time < t_end) {
            return false;
        }
    }
    return true;
}

bool Param::flat_over(std::size_t n, double t0, double rate, float& value) const noexcept {
    if (size_ == 0) {
        value = static_cast<float>(base_);
        return true;
    }
    if (n > 0 && is_constant(n, t0, rate)) {
        value = static_cast<float>(at(t0));
        return true;
    }
    return false;
}

void Param::fill(std::span<float> out, double t0, double rate) const noexcept {
    const std::size_t n = out.size();
    if (n == 0) {
        return;
    }
    float flat = 0.0f;
    if (flat_over(n, t0, rate, flat)) {
        // A whole quantum with its count known here is a loop the compiler vectorises.
        if (n == dsp::quantum_frames) {
            std::fill_n(out.data(), dsp::quantum_frames, flat);
        } else {
            std::fill(out.begin(), out.end(), flat);
        }
        return;
    }
    // Sample by sample, exactly as at() would evaluate each one, but with a cursor: sample
    // times only grow, so the first event later than t only moves forward, and the start value
    // of a segment is computed once per segment.
    const ParamEvent* events = data();
    std::size_t later = 0;  // index of the first event later than t
    std::size_t cached = SIZE_MAX;
    double start = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = t0 + static_cast<double>(i) / rate;
        if (std::isnan(t) || t < events[0].time) {
            out[i] = static_cast<float>(limit(before_first()));
            continue;
        }
        while (later < size_ && !(events[later].time > t)) {
            ++later;
        }
        const std::size_t ip = later - 1;
        if (ip != cached) {
            cached = ip;
            start = segment_start(ip);
        }
        out[i] = static_cast<float>(limit(segment_value(ip, t, start)));
    }
}

void Param::prune_events(double t) noexcept {
    if (std::isnan(t)) {
        return;
    }
    const std::ptrdiff_t k = last_at_or_before(t);
    if (k <= 1) {
        return;
    }
    const auto first_kept = static_cast<std::size_t>(k - 1);
    const double new_base = value_before(first_kept, data()[first_kept].time);
    if (!std::isnan(new_base)) {
        base_ = new_base;
    }
    ParamEvent* events = data();
    std::copy(events + first_kept, events + size_, events);
    size_ -= static_cast<std::uint32_t>(first_kept);
    count_nan_times();
    shrink_into_room();
}

bool apply(Param& param, ParamOp op, double value, double time, double tau, double now) noexcept {
    switch (op) {
        case ParamOp::value: return param.assign(value, now);
        case ParamOp::set: return param.set_value_at(value, time);
        case ParamOp::ramp: return param.linear_ramp_to(value, time);
        case ParamOp::target: return param.set_target_at(value, time, tau);
        case ParamOp::cancel: param.cancel_from(time); return true;
    }
    return true;
}

}  // namespace auralith::params
