#pragma once
// Reference-counted NV12 pictures (BT.709, video range: black is luma 16, chroma 128) and a pool
// that hands them out. Rows are aligned to 64 bytes. A picture is written by one thread and
// then only read; the last reference returns it to its pool (or frees it when the pool is gone).

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::video {

class Nv12 {
public:
    Nv12(int width, int height);
    [[nodiscard]] int width() const noexcept { return width_; }
    [[nodiscard]] int height() const noexcept { return height_; }
    [[nodiscard]] int stride() const noexcept { return stride_; }  // bytes per row of both planes
    [[nodiscard]] std::uint8_t* luma() noexcept { return data_.data(); }
    [[nodiscard]] const std::uint8_t* luma() const noexcept { return data_.data(); }
    [[nodiscard]] std::uint8_t* chroma() noexcept { return data_.data() + static_cast<std::size_t>(stride_) * height_; }
    [[nodiscard]] const std::uint8_t* chroma() const noexcept { return data_.data() + static_cast<std::size_t>(stride_) * height_; }
    void fillBlack() noexcept;

private:
    int width_, height_, stride_;
    std::vector<std::uint8_t> data_;
};

using Picture = std::shared_ptr<Nv12>;

// Pictures of one size. Keeps at least `keep` free pictures for reuse and grows past them when
// more are out at once.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    static std::shared_ptr<Pool> make(int width, int height, std::size_t keep = 6);
    // A picture of the pool's size (contents unspecified), or null when memory ran out.
    Picture take();
    [[nodiscard]] int width() const noexcept { return width_; }
    [[nodiscard]] int height() const noexcept { return height_; }
    [[nodiscard]] std::size_t made() const;

private:
    Pool(int width, int height, std::size_t keep) : width_(width), height_(height), keep_(keep) {}
    void giveBack(Nv12* picture);

    int width_, height_;
    std::size_t keep_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Nv12>> free_;
    std::size_t made_ = 0;
};

}  // namespace platform::video
