#pragma once
// Key lock while the platter moves a deck: overlapping 15 ms grains, each reading from where
// the platter was when it began, at the key ratio only, so that the pitch stays while the hand
// bends or drags the speed. Each new grain is slid (within 12.5 ms) to where its waveform
// matches the grain it follows, which keeps the overlap free of comb filtering.

#include <array>
#include <cstdint>

#include "deck/source.h"

namespace auralith::deck {

class Grains {
public:
    // Engine side: the grain length Wg = round(0.015 x engine rate) frames, hop Wg / 2.
    void prepare(double engine_rate) noexcept;

    // Starts over with the platter at `position` (wrapped, seconds): the grain under way
    // began half a grain ago, so the first new one overlaps it at once.
    void restart(double position) noexcept;

    // Rendering thread. One output frame with the platter at `position` (wrapped) and the key
    // ratio `key_ratio`.
    void tick(const Source& s, double position, double key_ratio, double& left, double& right) noexcept;

    [[nodiscard]] std::uint64_t length() const noexcept { return length_; }
    [[nodiscard]] std::uint64_t hop() const noexcept { return hop_; }
    [[nodiscard]] double grain_start(std::uint64_t slot) const noexcept { return start_[slot & 1]; }

private:
    double align(const Source& s, double position, double key_ratio) noexcept;

    double engine_rate_ = 48000.0;
    std::uint64_t length_ = 720;
    std::uint64_t hop_ = 360;
    std::uint64_t counter_ = 0;
    std::uint64_t index_ = 0;
    double start_[2] = {0.0, 0.0};
    double window_step_ = 0.0;  // 2 pi / Wg
    // The alignment's comparison points, gathered once per new grain: the sounding grain's
    // samples, and the frame offsets of the new grain's points from its start frame.
    static constexpr std::size_t max_points = 4096;  // Wg up to 273 kHz engine rates
    std::array<double, max_points> sounding_{};
    std::array<std::int64_t, max_points> offsets_{};
};

}  // namespace auralith::deck
