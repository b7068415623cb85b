#include "cue/writer.h"

namespace auralith::cue {

void Link::publish(std::uint64_t frames, std::uint64_t block_frames, std::uint64_t heard, std::uint64_t callback) noexcept {
    const std::uint64_t seq = sequence.load(std::memory_order_relaxed);
    sequence.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    frames_written.store(frames, std::memory_order_relaxed);
    block.store(block_frames, std::memory_order_relaxed);
    heard_ns.store(heard, std::memory_order_relaxed);
    callback_ns.store(callback, std::memory_order_relaxed);
    sequence.store(seq + 2, std::memory_order_release);
}

Link::View Link::read() const noexcept {
    for (;;) {
        const std::uint64_t before = sequence.load(std::memory_order_acquire);
        View v{frames_written.load(std::memory_order_relaxed), block.load(std::memory_order_relaxed),
               heard_ns.load(std::memory_order_relaxed), callback_ns.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && sequence.load(std::memory_order_relaxed) == before) { return v; }
    }
}

pipe::WriterBox box_writer(std::unique_ptr<Writer> writer) noexcept { return pipe::own(std::move(writer)); }

}  // namespace auralith::cue
