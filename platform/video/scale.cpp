#include "scale.h"

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

namespace platform::video {

struct Scaler::Context {
    SwsContext* sws = nullptr;
    ~Context() { sws_freeContext(sws); }
};

Scaler::Scaler() : context_(std::make_unique<Context>()) {}
Scaler::~Scaler() = default;

namespace {

// BT.709 video range on both sides, so levels pass through unchanged.
void use709(SwsContext* sws, bool sourceFullRange) {
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coeffs, sourceFullRange ? 1 : 0, coeffs, 0, 0, 1 << 16, 1 << 16);
}

// Black around the place, in both planes; the place itself is left alone.
void paintBorder(Nv12& out, const Place& place) {
    const auto stride = static_cast<std::size_t>(out.stride());
    const auto width = static_cast<std::size_t>(out.width());
    const auto x = static_cast<std::size_t>(place.x), w = static_cast<std::size_t>(place.width);
    const auto paint = [&](std::uint8_t* plane, int rows, int top, int bottom, std::uint8_t value) {
        for (int r = 0; r < rows; ++r) {
            std::uint8_t* row = plane + static_cast<std::size_t>(r) * stride;
            if (r < top || r >= bottom) {
                std::memset(row, value, width);
                continue;
            }
            if (x > 0) std::memset(row, value, x);
            if (x + w < width) std::memset(row + x + w, value, width - x - w);
        }
    };
    paint(out.luma(), out.height(), place.y, place.y + place.height, 16);
    paint(out.chroma(), out.height() / 2, place.y / 2, (place.y + place.height) / 2, 128);
}

}  // namespace

bool Scaler::fit(const Nv12& source, Nv12& out, const Place& place, Quality quality) {
    if (source.width() < 2 || source.height() < 2 || place.width < 2 || place.height < 2 ||
        place.x + place.width > out.width() || place.y + place.height > out.height()) {
        return false;
    }
    const int flags = (quality == Quality::lanczos ? SWS_LANCZOS : SWS_BICUBIC);
    context_->sws = sws_getCachedContext(context_->sws, source.width(), source.height(), AV_PIX_FMT_NV12, place.width,
                                         place.height, AV_PIX_FMT_NV12, flags, nullptr, nullptr, nullptr);
    if (context_->sws == nullptr) return false;
    use709(context_->sws, false);
    const std::uint8_t* src[4] = {source.luma(), source.chroma(), nullptr, nullptr};
    const int srcStride[4] = {source.stride(), source.stride(), 0, 0};
    // Straight into the place. swscale may write a little past a row's last pixel: into the
    // border beside or below the place (painted after), the rows' spare bytes or the picture's
    // spare row; the rows of the place itself come in order, each over what the last spilled.
    const auto x = static_cast<std::size_t>(place.x), y = static_cast<std::size_t>(place.y);
    const auto stride = static_cast<std::size_t>(out.stride());
    std::uint8_t* dst[4] = {out.luma() + y * stride + x, out.chroma() + y / 2 * stride + x, nullptr, nullptr};
    const int dstStride[4] = {out.stride(), out.stride(), 0, 0};
    if (sws_scale(context_->sws, src, srcStride, 0, source.height(), dst, dstStride) <= 0) return false;
    paintBorder(out, place);
    return true;
}

bool Scaler::fromBgrx(const std::uint8_t* bgrx, int width, int height, int stride, Nv12& out) {
    if (width < 1 || height < 1) return false;
    context_->sws = sws_getCachedContext(context_->sws, width, height, AV_PIX_FMT_BGR0, out.width(), out.height(),
                                         AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (context_->sws == nullptr) return false;
    use709(context_->sws, true);
    const std::uint8_t* src[4] = {bgrx, nullptr, nullptr, nullptr};
    const int srcStride[4] = {stride, 0, 0, 0};
    std::uint8_t* dst[4] = {out.luma(), out.chroma(), nullptr, nullptr};
    const int dstStride[4] = {out.stride(), out.stride(), 0, 0};
    return sws_scale(context_->sws, src, srcStride, 0, height, dst, dstStride) > 0;
}

}  // namespace platform::video
