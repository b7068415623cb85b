#include "scale.h"

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

namespace platform::video {

struct Scaler::Context {
    SwsContext* sws = nullptr;
    std::unique_ptr<Nv12> scratch;  // the place's own picture: swscale writes past a row's end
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
    if (place.x == 0 && place.y == 0 && place.width == out.width() && place.height == out.height()) {
        // The whole picture: no border to keep, so straight into it.
        std::uint8_t* whole[4] = {out.luma(), out.chroma(), nullptr, nullptr};
        const int wholeStride[4] = {out.stride(), out.stride(), 0, 0};
        return sws_scale(context_->sws, src, srcStride, 0, source.height(), whole, wholeStride) > 0;
    }
    auto& scratch = context_->scratch;
    if (!scratch || scratch->width() != place.width || scratch->height() != place.height) {
        scratch = std::make_unique<Nv12>(place.width, place.height);
    }
    std::uint8_t* dst[4] = {scratch->luma(), scratch->chroma(), nullptr, nullptr};
    const int dstStride[4] = {scratch->stride(), scratch->stride(), 0, 0};
    if (sws_scale(context_->sws, src, srcStride, 0, source.height(), dst, dstStride) <= 0) return false;
    out.fillBlack();
    const auto w = static_cast<std::size_t>(place.width);
    for (int r = 0; r < place.height; ++r) {
        std::memcpy(out.luma() + static_cast<std::size_t>(place.y + r) * out.stride() + place.x,
                    scratch->luma() + static_cast<std::size_t>(r) * scratch->stride(), w);
    }
    for (int r = 0; r < place.height / 2; ++r) {
        std::memcpy(out.chroma() + static_cast<std::size_t>(place.y / 2 + r) * out.stride() + place.x,
                    scratch->chroma() + static_cast<std::size_t>(r) * scratch->stride(), w);
    }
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
