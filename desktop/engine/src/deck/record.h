#pragma once
// A deck's audio and the two queues between the control loop and the loader thread.
//
// A Record is built off the rendering thread (by "alloc", by the loader, by the offline
// renderer), travels to the rendering thread inside an install command, is played by one deck,
// and goes back as a retired object to be freed on the reports thread. It has one owner at a
// time, through a RecordBox.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/memory/memory.h"
#include "rt/locked_queue.h"

namespace auralith::deck {

// The allocator of sample planes. Every allocation reads as zeros; a large one comes from pages
// the system supplies on their first write, so a plane of hours that is never written costs no
// resident memory, and a payload read into it takes memory as its bytes arrive.
//
// Constructing an element without a value leaves it as the memory holds it: zero in a fresh
// allocation, which is what makes Plane(n) free. A plane grown again after shrinking (resize)
// therefore keeps its old samples in the regrown part; assign clears.
//
// Memory is returned by whichever thread destroys the plane: never the rendering thread,
// which hands records and patch planes back to be freed elsewhere.
template <class T>
struct PlaneAllocator {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    using value_type = T;

    // Allocations from this size on are mapped; smaller ones come from the heap, zeroed. A
    // mapped plane's memory goes back to the system when it is freed, so the pieces of a long
    // patch (256 KiB each) never pile up in a thread's heap.
    static constexpr std::size_t mapped_bytes = std::size_t{1} << 18;

    PlaneAllocator() noexcept = default;
    template <class U>
    PlaneAllocator(const PlaneAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are

    [[nodiscard]] T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) { throw std::bad_array_new_length(); }
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= mapped_bytes) {
            void* data = platform::memory::map_zeroed(bytes);
            if (data == nullptr) { throw std::bad_alloc(); }
            return static_cast<T*>(data);
        }
        void* data = ::operator new(bytes);
        std::memset(data, 0, bytes);
        return static_cast<T*>(data);
    }

    void deallocate(T* data, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= mapped_bytes) {
            platform::memory::unmap(data, bytes);
        } else {
            ::operator delete(data);
        }
    }

    // Without a value: default-initialised, so nothing is written (see above).
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const PlaneAllocator&, const PlaneAllocator&) noexcept { return true; }
};

// One channel of samples.
using Plane = std::vector<float, PlaneAllocator<float>>;

// Frames [start, end) of a record that hold real audio.
struct FrameRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const FrameRange&, const FrameRange&) = default;
};

struct Record {
    // Plane 0 is the left channel, plane 1 the right; every plane holds exactly `frames`
    // samples. A record has at least one plane; a single plane plays on both sides and planes
    // past the second are carried but never played.
    std::vector<Plane> planes;
    // Ranges that hold real audio, sorted by start, disjoint and never touching end to end,
    // all within [0, frames).
    std::vector<FrameRange> filled;
    std::uint64_t id = 0;      // the host's id of this audio; patches name it as their tid
    std::uint64_t frames = 0;
    double rate = 0.0;         // Hz; may differ from the engine's rate

    // Two planes of `frames` zero samples and no filled range: the record of an "alloc",
    // filled later by patches. The samples cost no memory until patches write them. The caller
    // applies its own frame limit first.
    [[nodiscard]] static Record empty(std::uint64_t id, std::uint64_t frames, double rate);
};

using RecordBox = std::unique_ptr<Record>;

// Merges [add.start, add.end) into the sorted list `old`, writing the result to `out`, and
// returns the number of ranges written. Overlapping and touching ranges join into one, so the
// result stays sorted and disjoint. An empty range (end <= start) copies `old` unchanged.
// `out` needs room for old.size() + 1 ranges and must not overlap `old`; with less room
// nothing is written and 0 is returned. Never allocates, so the rendering thread may call it
// with a list prepared ahead.
[[nodiscard]] std::size_t merge_filled(std::span<const FrameRange> old, FrameRange add,
                                       std::span<FrameRange> out) noexcept;

// Allocating form of merge_filled, for code off the rendering thread.
[[nodiscard]] std::vector<FrameRange> merged_filled(std::span<const FrameRange> old, FrameRange add);

// True when [start, end) lies inside one filled range (binary search over the sorted list).
// An empty span (end <= start) is covered when `start` lies inside a filled range, or sits on
// a range's end. Never allocates.
[[nodiscard]] bool filled_covers(std::span<const FrameRange> filled, std::uint64_t start,
                                 std::uint64_t end) noexcept;

// What the control loop queues for the loader for each accepted "load" line.
struct LoadJob {
    std::uint64_t deck = 0;  // below 4
    std::uint64_t id = 0;    // the id the decoded record gets
    std::string path;        // the file to decode
};

// What the loader queues for the control loop once a file is decoded whole.
struct LoadResult {
    RecordBox record;
    std::uint64_t deck = 0;       // copied from the job
    std::uint64_t decode_ms = 0;  // the job's duration in whole milliseconds
};

// Control loop appends, loader takes from the front.
using LoaderQueue = rt::LockedQueue<LoadJob>;
// Loader appends, control loop takes from the front.
using DoneQueue = rt::LockedQueue<LoadResult>;

// The two queues, created empty at live start-up and shared by the control loop and the
// loader thread.
struct LoadQueues {
    std::shared_ptr<LoaderQueue> jobs = std::make_shared<LoaderQueue>();
    std::shared_ptr<DoneQueue> done = std::make_shared<DoneQueue>();
};

}  // namespace auralith::deck
