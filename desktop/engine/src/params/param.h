#pragma once
// Automation parameter: a value curve over engine time (seconds of rendered audio).
//
// A `Param` holds a base value and a short time-sorted list of events: jump to a value at a
// time, ramp linearly to a value reached at a time, approach a value exponentially from a time
// with a time constant. Commands schedule events between blocks, the mixer reads the curve once
// per block (knob records) or once per sample (gains), and prunes it after every block.
//
// Thread: everything here runs on the rendering thread except construction, copying and
// `EventPool` construction, which run where the engine is built.
//
// Memory: every `Param` has room for 8 events inside itself, so the usual few pending changes
// never touch the heap. A ninth pending event moves the list into a 64-event block taken from
// the `EventPool` attached with `use_pool` (allocated with the engine, so taking a block does
// not allocate), a sixty-fifth into one of the pool's few large blocks of max_events; a block
// goes back to the pool once pruning or cancelling leaves 8 or fewer events. A parameter with a
// pool never allocates: an event that finds no room (max_events already wait, or the pool has
// no block left) is refused, and the scheduling call says so. Only a parameter without a pool
// (built for one offline run) grows on the heap, up to the same max_events.
//
// Work: an insertion is a binary search and one move of the later events, so scheduling with
// max_events waiting stays a few microseconds whatever order the times come in.
//
// NaN values: a NaN value written by `assign`, `set_value_at`, `linear_ramp_to` or
// `set_target_at` is ignored, so the curve holds what it had (a NaN must never become a gain of
// minus infinity). If evaluation still meets a NaN (only reachable through NaN times), `at`
// gives the base value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace auralith::params {

enum class EventKind : std::uint64_t {
    SetValue = 0,    // the value applies from `time` on
    LinearRamp = 1,  // a linear ramp that reaches `value` at `time`
    SetTarget = 2,   // from `time` on, approach `value` with time constant `tau`
};

struct ParamEvent {
    EventKind kind = EventKind::SetValue;
    double time = 0.0;   // engine seconds
    double value = 0.0;
    double tau = 0.0;    // seconds, SetTarget only; never below min_tau
};

// Spare event storage shared by the parameters of one mixer. Built off the rendering thread;
// `take` and `give` are for the rendering thread only (no atomics: one thread owns it).
class EventPool {
public:
    static constexpr std::size_t block_events = 64;
    // Events of a large block: the most one parameter ever holds.
    static constexpr std::size_t large_block_events = 1024;

    explicit EventPool(std::size_t blocks, std::size_t large_blocks = 0);
    EventPool(const EventPool&) = delete;
    EventPool& operator=(const EventPool&) = delete;

    // A free block of block_events events, or nullptr when none is left.
    [[nodiscard]] ParamEvent* take() noexcept;
    // A free block of large_block_events events, or nullptr when none is left.
    [[nodiscard]] ParamEvent* take_large() noexcept;
    // Returns a block that take() or take_large() gave.
    void give(ParamEvent* block) noexcept;
    [[nodiscard]] std::size_t available() const noexcept { return free_.size(); }
    [[nodiscard]] std::size_t large_available() const noexcept { return free_large_.size(); }

private:
    std::unique_ptr<ParamEvent[]> storage_;
    std::unique_ptr<ParamEvent[]> large_storage_;
    std::size_t large_blocks_ = 0;
    std::vector<ParamEvent*> free_;  // reserved for every block: push and pop never reallocate
    std::vector<ParamEvent*> free_large_;
};

class Param {
public:
    static constexpr std::size_t reserved_events = 8;
    // Most events one parameter holds; further ones are refused.
    static constexpr std::size_t max_events = EventPool::large_block_events;
    static constexpr double min_tau = 1e-9;

    // base = default_value, limits -infinity and +infinity, no events.
    explicit Param(double default_value = 0.0) noexcept;
    Param(const Param& other);
    Param& operator=(const Param& other);
    Param(Param&& other) noexcept;
    Param& operator=(Param&& other) noexcept;
    ~Param();

    // Storage for lists longer than the reserved room (see the header comment). The pool must
    // outlive this parameter.
    void use_pool(EventPool* pool) noexcept { pool_ = pool; }

    // --- Scheduling (commands, between blocks) ---------------------------------------------
    // Each insertion goes after every event whose time is equal or earlier (a NaN time is
    // appended at the end). Each returns false only when an event found no room (see Memory
    // above) and was left out; a NaN value, ignored by rule, is not a refusal.

    // Sets the base value; with events pending it also inserts a SetValue event at t, so the
    // curve jumps there while later events still follow.
    bool assign(double value, double t) noexcept;
    bool set_value_at(double value, double t) noexcept;
    // The curve arrives at value at time t.
    bool linear_ramp_to(double value, double t) noexcept;
    // tau at or below 1e-9, or NaN, is stored as 1e-9.
    bool set_target_at(double value, double t, double tau) noexcept;
    // Removes every event at or after t (a NaN t removes all); the base stays.
    void cancel_from(double t) noexcept;

    // --- Reading (during a block) -----------------------------------------------------------

    // The value of the curve just before event i (0 <= i <= event count) takes effect,
    // evaluated at time x.
    [[nodiscard]] double value_before(std::size_t i, double x) const noexcept;
    // The curve at time t, limited to [min, max].
    [[nodiscard]] double at(double t) const noexcept;
    // Sample i of out is the curve at t0 + i / rate as a 32-bit float. A block over which the
    // curve is flat is filled with one value without evaluating each sample.
    void fill(std::span<float> out, double t0, double rate) const noexcept;
    // True when fill() over n samples from t0 would take the constant path.
    [[nodiscard]] bool is_constant(std::size_t n, double t0, double rate) const noexcept;
    // When fill() over n samples from t0 would write one value to every sample: true, with
    // that value in `value` (bit for bit what fill() writes). Otherwise false.
    [[nodiscard]] bool flat_over(std::size_t n, double t0, double rate, float& value) const noexcept;

    // After the block starting at t: drops the events behind t, keeping the two most recent
    // events at or before t and every later one, and moves the base so that no evaluation at t
    // or later changes.
    void prune(double t) noexcept {
        // Two events or fewer are all kept: the usual case, decided without a call.
        if (size_ > 2) { prune_events(t); }
    }

    [[nodiscard]] double base() const noexcept { return base_; }
    [[nodiscard]] double min() const noexcept { return min_; }
    [[nodiscard]] double max() const noexcept { return max_; }
    [[nodiscard]] std::span<const ParamEvent> events() const noexcept { return {data(), size_}; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    // Room before the next growth; reserved_events until the list first grows.
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

private:
    enum class Storage : std::uint8_t { inline_room, pool_block, pool_large, heap };

    [[nodiscard]] ParamEvent* data() noexcept {
        return storage_ == Storage::inline_room ? inline_.data() : spill_;
    }
    [[nodiscard]] const ParamEvent* data() const noexcept {
        return storage_ == Storage::inline_room ? inline_.data() : spill_;
    }
    void prune_events(double t) noexcept;
    void count_nan_times() noexcept;
    [[nodiscard]] bool insert(const ParamEvent& event) noexcept;
    [[nodiscard]] bool grow() noexcept;
    void shrink_into_room() noexcept;
    void release() noexcept;
    void copy_from(const Param& other);
    void steal_from(Param& other) noexcept;
    [[nodiscard]] double limit(double r) const noexcept;
    // The curve before the first event (events not empty).
    [[nodiscard]] double before_first() const noexcept;
    // The value a SetTarget event at ip starts from (computed once per segment); for other
    // kinds the event's value.
    [[nodiscard]] double segment_start(std::size_t ip) const noexcept;
    // The unlimited curve at t, with ip the last event at or before t.
    [[nodiscard]] double segment_value(std::size_t ip, double t, double start) const noexcept;
    // Index of the last event at or before t (scanning from the front and stopping at the
    // first later event), or -1.
    [[nodiscard]] std::ptrdiff_t last_at_or_before(double t) const noexcept;

    double base_;
    double min_;
    double max_;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = reserved_events;
    std::uint32_t nan_times_ = 0;  // events with a NaN time: insertion then scans instead
    Storage storage_ = Storage::inline_room;
    EventPool* pool_ = nullptr;
    ParamEvent* spill_ = nullptr;
    std::array<ParamEvent, reserved_events> inline_{};
};

// The five operations of a "param" command, by their codes.
enum class ParamOp : std::uint8_t {
    value = 0,   // assign(value, now)
    set = 1,     // set_value_at(value, time)
    ramp = 2,    // linear_ramp_to(value, time)
    target = 3,  // set_target_at(value, time, tau)
    cancel = 4,  // cancel_from(time)
};

// Applies one operation; now is the start time of the block about to be rendered. An unknown
// code does nothing. False when an event was refused for want of room. Rendering thread.
bool apply(Param& param, ParamOp op, double value, double time, double tau, double now) noexcept;

}  // namespace auralith::params
