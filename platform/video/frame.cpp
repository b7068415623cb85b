/*
 * Allocates NV12 pictures with 64-byte-aligned rows and recycles them through a pool. take reuses
 * a spare picture or makes a new one, and the returned Picture's deleter gives it back to the pool
 * while the pool lives, or frees it otherwise. The pool keeps at most keep spares and counts every
 * picture it made.
 */
#include "frame.h"

#include <cstring>
#include <new>

namespace platform::video {

// The stride rounds the width up to a multiple of 64, so 1000 gives 1024. A 720-line picture needs
// 720 luma rows and 360 chroma rows, plus the one spare row.
Nv12::Nv12(int width, int height)
    : width_(width), height_(height), stride_((width + 63) / 64 * 64),
      // A spare row at the end: vector code in swscale may write a little past a row's last pixel.
      data_(static_cast<std::size_t>(stride_) * (static_cast<std::size_t>(height) * 3 / 2 + 1)) {}

void Nv12::fillBlack() noexcept {
    const std::size_t lumaBytes = static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_);
    // 16 is the lowest video-range luma and 128 is neutral chroma, so the picture is black.
    std::memset(data_.data(), 16, lumaBytes);
    std::memset(data_.data() + lumaBytes, 128, static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_ / 2));
}

std::shared_ptr<Pool> Pool::make(int width, int height, std::size_t keep) {
    return std::shared_ptr<Pool>(new Pool(width, height, keep));
}

Picture Pool::take() {
    std::unique_ptr<Nv12> picture;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!free_.empty()) {
            picture = std::move(free_.back());
            free_.pop_back();
        }
    }
    try {
        if (!picture) {
            picture = std::make_unique<Nv12>(width_, height_);
            std::lock_guard<std::mutex> hold(lock_);
            ++made_;
        }
        // The deleter holds only a weak pointer, so pictures still in use do not keep the pool
        // alive.
        std::weak_ptr<Pool> self = weak_from_this();
        return Picture(picture.release(), [self](Nv12* p) {
            if (auto pool = self.lock()) {
                pool->giveBack(p);
            } else {
                delete p;
            }
        });
    } catch (const std::bad_alloc&) {
        // A failed allocation gives a null Picture instead of throwing.
        return nullptr;
    }
}

void Pool::giveBack(Nv12* picture) {
    std::unique_ptr<Nv12> owned(picture);
    std::lock_guard<std::mutex> hold(lock_);
    // Once keep spares are held, the picture is freed as owned goes out of scope.
    if (free_.size() < keep_) free_.push_back(std::move(owned));
}

std::size_t Pool::made() const {
    std::lock_guard<std::mutex> hold(lock_);
    return made_;
}

}  // namespace platform::video
