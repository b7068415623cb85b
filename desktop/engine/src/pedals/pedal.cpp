#include "pedals/pedal.h"

#include <algorithm>

namespace auralith::pedals {

Pedal::Pedal(bool is_delay, double sample_rate_hz)
    : is_delay_(is_delay),
      sample_rate_(sample_rate_hz),
      reports_{PedalReport{PedalReport::Guard{}}, PedalReport{PedalReport::Guard{}},
               PedalReport{PedalReport::Guard{}}, PedalReport{PedalReport::Guard{}}} {
    static_assert(report_room == 4);
}

void Pedal::process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                    std::size_t frames, const params::PedalKnobs& /*knobs*/, double /*now_s*/) noexcept {
    const std::size_t n = std::min(frames, max_frames);
    if (in_l == nullptr || in_r == nullptr) {
        std::fill_n(out_l, n, 0.0f);
        std::fill_n(out_r, n, 0.0f);
        return;
    }
    // copy handles in == out; the planes never overlap partially.
    if (out_l != in_l) std::copy_n(in_l, n, out_l);
    if (out_r != in_r) std::copy_n(in_r, n, out_r);
}

bool Pedal::pop_report(PedalReport& report) noexcept {
    if (report_count_ == 0) return false;
    report = reports_[report_head_];
    report_head_ = (report_head_ + 1) % report_room;
    --report_count_;
    return true;
}

bool Pedal::push_report(const PedalReport& report) noexcept {
    if (report_count_ == report_room) return false;
    reports_[(report_head_ + report_count_) % report_room] = report;
    ++report_count_;
    return true;
}

}  // namespace auralith::pedals
