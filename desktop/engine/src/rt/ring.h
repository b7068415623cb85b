#pragma once
// Lock-free single-producer single-consumer rings between the engine's threads.
//
// Two kinds:
// - RecordRing<T>: fixed-size records that may own objects (commands carrying boxed records,
//   reports carrying retired objects). The records are move-only, so the ring moves them in and
//   out; a push that finds the ring full leaves the record with the caller, who keeps ownership
//   (the command backlog relies on that). boost's queue copies its elements and cannot do this.
// - SampleRing: 32-bit float samples with bulk slices, boost::lockfree::spsc_queue underneath.
//
// Every ring has an exact capacity fixed at creation and never grows; push and pop never wait.
// A ring is used through its two ends, a Producer and a Consumer, each owned by exactly one
// thread at a time (ends may be handed to another thread, never shared). The ring lives as long
// as either end.
//
// The rings and their two threads (writer → reader):
// - command ring (command::CmdRing): control loop → rendering thread (render callback, or the
//   pipe mode's render thread)
// - report ring (engine::ReportEnds): rendering thread → reports thread, which also frees what
//   commands displaced
// - tap ring: rendering thread → sample writer
// - voices ring: command reader ("voicein" payloads) → rendering thread
// - capture ring: microphone device thread (or the command reader's "micin" payloads) → voice
//   processor thread
// - voice-out ring: voice processor thread → sample writer

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include <boost/lockfree/spsc_queue.hpp>

namespace auralith::rt {

// Enough to keep the producer's and the consumer's words on separate cache lines.
inline constexpr std::size_t cache_line_bytes = 64;

template <class T>
class RecordRing {
public:
    // Allocates room for exactly `capacity` records (at least 1).
    explicit RecordRing(std::size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity),
          slots_(static_cast<Slot*>(::operator new(sizeof(Slot) * capacity_, std::align_val_t{alignof(Slot)}))) {}

    ~RecordRing() {
        // Whatever is still queued is released here, on the thread that drops the last end.
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);
        for (std::uint64_t i = head_.load(std::memory_order_acquire); i != tail; ++i) { slot(i)->~T(); }
        ::operator delete(slots_, std::align_val_t{alignof(Slot)});
    }

    RecordRing(const RecordRing&) = delete;
    RecordRing& operator=(const RecordRing&) = delete;

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    // Producer thread. Moves the record in and returns true, or returns false and leaves it
    // untouched when the ring is full. A ring that looks full by the cached consumer position
    // is checked once more against a fresh read of it before giving up.
    [[nodiscard]] bool try_push(T& record) noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_cache_ == capacity_) {
            head_cache_ = head_.load(std::memory_order_acquire);
            if (tail - head_cache_ == capacity_) { return false; }
        }
        new (slot(tail)) T(std::move(record));
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    [[nodiscard]] bool try_push(T&& record) noexcept { return try_push(record); }

    // Consumer thread. Moves the oldest record into out and returns true, or false when empty.
    // The slot's moved-from remains are destroyed here, so a record must leave nothing behind
    // that frees memory once moved from (boxes moved out are empty).
    [[nodiscard]] bool try_pop(T& out) noexcept {
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_cache_) {
            tail_cache_ = tail_.load(std::memory_order_acquire);
            if (head == tail_cache_) { return false; }
        }
        T* s = slot(head);
        out = std::move(*s);
        s->~T();
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Producer thread: room left, read afresh.
    [[nodiscard]] std::size_t free() noexcept {
        head_cache_ = head_.load(std::memory_order_acquire);
        return capacity_ - static_cast<std::size_t>(tail_.load(std::memory_order_relaxed) - head_cache_);
    }
    // Consumer thread: records waiting, read afresh.
    [[nodiscard]] std::size_t available() noexcept {
        tail_cache_ = tail_.load(std::memory_order_acquire);
        return static_cast<std::size_t>(tail_cache_ - head_.load(std::memory_order_relaxed));
    }

private:
    struct alignas(T) Slot {
        unsigned char bytes[sizeof(T)];
    };
    T* slot(std::uint64_t index) noexcept {
        return std::launder(reinterpret_cast<T*>(&slots_[index % capacity_]));
    }

    const std::size_t capacity_;
    Slot* const slots_;
    // Counters only grow (2^64 records never pass); the slot is the counter modulo capacity.
    alignas(cache_line_bytes) std::atomic<std::uint64_t> tail_{0};  // written by the producer
    std::uint64_t head_cache_ = 0;                                  // producer's view of head_
    alignas(cache_line_bytes) std::atomic<std::uint64_t> head_{0};  // written by the consumer
    std::uint64_t tail_cache_ = 0;                                  // consumer's view of tail_
};

// The writing end of a record ring. Move-only.
template <class T>
class RecordProducer {
public:
    RecordProducer() = default;
    explicit RecordProducer(std::shared_ptr<RecordRing<T>> ring) noexcept : ring_(std::move(ring)) {}
    RecordProducer(const RecordProducer&) = delete;
    RecordProducer& operator=(const RecordProducer&) = delete;
    RecordProducer(RecordProducer&&) noexcept = default;
    RecordProducer& operator=(RecordProducer&&) noexcept = default;
    [[nodiscard]] bool try_push(T& record) noexcept { return ring_->try_push(record); }
    [[nodiscard]] bool try_push(T&& record) noexcept { return ring_->try_push(record); }
    [[nodiscard]] std::size_t free() noexcept { return ring_->free(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_->capacity(); }
    explicit operator bool() const noexcept { return ring_ != nullptr; }

private:
    std::shared_ptr<RecordRing<T>> ring_;
};

// The reading end of a record ring. Move-only.
template <class T>
class RecordConsumer {
public:
    RecordConsumer() = default;
    explicit RecordConsumer(std::shared_ptr<RecordRing<T>> ring) noexcept : ring_(std::move(ring)) {}
    RecordConsumer(const RecordConsumer&) = delete;
    RecordConsumer& operator=(const RecordConsumer&) = delete;
    RecordConsumer(RecordConsumer&&) noexcept = default;
    RecordConsumer& operator=(RecordConsumer&&) noexcept = default;
    [[nodiscard]] bool try_pop(T& out) noexcept { return ring_->try_pop(out); }
    [[nodiscard]] std::size_t available() noexcept { return ring_->available(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_->capacity(); }
    explicit operator bool() const noexcept { return ring_ != nullptr; }

private:
    std::shared_ptr<RecordRing<T>> ring_;
};

template <class T>
struct RecordEnds {
    RecordProducer<T> producer;
    RecordConsumer<T> consumer;
};

// A record ring of exactly `capacity` records, as its two ends.
template <class T>
[[nodiscard]] RecordEnds<T> make_record_ring(std::size_t capacity) {
    auto ring = std::make_shared<RecordRing<T>>(capacity);
    return {RecordProducer<T>(ring), RecordConsumer<T>(ring)};
}

// A ring of 32-bit float samples of exactly `capacity` samples.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : queue_(capacity == 0 ? 1 : capacity), capacity_(capacity == 0 ? 1 : capacity) {}
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    // Producer thread. Pushes as many of the samples as fit, in order; returns how many.
    std::size_t push(const float* samples, std::size_t count) noexcept { return queue_.push(samples, count); }
    [[nodiscard]] bool push(float sample) noexcept { return queue_.push(sample); }
    // Producer thread: room left.
    [[nodiscard]] std::size_t free() const noexcept { return queue_.write_available(); }

    // Consumer thread. Pops up to count samples, oldest first; returns how many.
    std::size_t pop(float* out, std::size_t count) noexcept { return queue_.pop(out, count); }
    // Consumer thread: samples waiting.
    [[nodiscard]] std::size_t available() const noexcept { return queue_.read_available(); }
    // Consumer thread: drops everything waiting; returns how many samples were dropped.
    std::size_t discard() noexcept {
        return queue_.consume_all([](float) {});
    }

private:
    boost::lockfree::spsc_queue<float> queue_;
    std::size_t capacity_;
};

class SampleProducer {
public:
    SampleProducer() = default;
    explicit SampleProducer(std::shared_ptr<SampleRing> ring) noexcept : ring_(std::move(ring)) {}
    SampleProducer(const SampleProducer&) = delete;
    SampleProducer& operator=(const SampleProducer&) = delete;
    SampleProducer(SampleProducer&&) noexcept = default;
    SampleProducer& operator=(SampleProducer&&) noexcept = default;
    std::size_t push(const float* samples, std::size_t count) noexcept { return ring_->push(samples, count); }
    [[nodiscard]] bool push(float sample) noexcept { return ring_->push(sample); }
    [[nodiscard]] std::size_t free() const noexcept { return ring_->free(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_->capacity(); }
    explicit operator bool() const noexcept { return ring_ != nullptr; }

private:
    std::shared_ptr<SampleRing> ring_;
};

class SampleConsumer {
public:
    SampleConsumer() = default;
    explicit SampleConsumer(std::shared_ptr<SampleRing> ring) noexcept : ring_(std::move(ring)) {}
    SampleConsumer(const SampleConsumer&) = delete;
    SampleConsumer& operator=(const SampleConsumer&) = delete;
    SampleConsumer(SampleConsumer&&) noexcept = default;
    SampleConsumer& operator=(SampleConsumer&&) noexcept = default;
    std::size_t pop(float* out, std::size_t count) noexcept { return ring_->pop(out, count); }
    [[nodiscard]] std::size_t available() const noexcept { return ring_->available(); }
    std::size_t discard() noexcept { return ring_->discard(); }
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_->capacity(); }
    explicit operator bool() const noexcept { return ring_ != nullptr; }

private:
    std::shared_ptr<SampleRing> ring_;
};

struct SampleEnds {
    SampleProducer producer;
    SampleConsumer consumer;
};

[[nodiscard]] inline SampleEnds make_sample_ring(std::size_t capacity) {
    auto ring = std::make_shared<SampleRing>(capacity);
    return {SampleProducer(ring), SampleConsumer(ring)};
}

}  // namespace auralith::rt
