#pragma once
// The Pattern machine's sixteen rhythms: taps at fractions of the delay with a left and a right
// gain each.

#include <array>
#include <cstddef>

namespace auralith::pedals::delay {

struct Rhythm {
    struct Tap {
        float pos;
        float left;
        float right;
    };
    std::size_t count;
    std::array<Tap, 12> taps;
};

inline constexpr float third = 1.0f / 3.0f;

inline constexpr std::array<Rhythm, 16> rhythms{{
    {2, {{{0.5f, 1, 0}, {1, 0, 1}}}},
    {3, {{{third, 1, 0}, {2 * third, 0, 1}, {1, 0.7f, 0.7f}}}},
    {2, {{{0.75f, 1, 0.2f}, {1, 0.2f, 1}}}},
    {3, {{{third, 0, 1}, {2 * third, 1, 0}, {1, 0.7f, 0.7f}}}},
    {4, {{{0.25f, 1, 0}, {0.5f, 0, 1}, {0.75f, 1, 0}, {1, 0, 1}}}},
    {2, {{{0.5f, 0.5f, 0.5f}, {1, 1, 1}}}},
    {3, {{{0.375f, 1, 0}, {0.625f, 0, 1}, {1, 0.7f, 0.7f}}}},
    {2, {{{0.25f, 0, 0.8f}, {1, 1, 0.2f}}}},
    {5, {{{0.2f, 1, 0}, {0.4f, 0.7f, 0.3f}, {0.6f, 0.5f, 0.5f}, {0.8f, 0.3f, 0.7f}, {1, 0, 1}}}},
    {6, {{{1.0f / 6, 1, 0}, {third, 0, 1}, {0.5f, 1, 0}, {2 * third, 0, 1}, {5.0f / 6, 1, 0}, {1, 0, 1}}}},
    {3, {{{0.5f, 1, 0.3f}, {0.75f, 0.8f, 0}, {1, 0.3f, 1}}}},
    {3, {{{third, 1, 0}, {0.5f, 0, 1}, {1, 0.7f, 0.7f}}}},
    {4, {{{0.25f, 0.25f, 0.25f}, {0.5f, 0.5f, 0.5f}, {0.75f, 0.75f, 0.75f}, {1, 1, 1}}}},
    {8,
     {{{0.125f, 1, 0},
       {0.25f, 0, 0.9f},
       {0.375f, 0.8f, 0},
       {0.5f, 0, 0.7f},
       {0.625f, 0.6f, 0},
       {0.75f, 0, 0.5f},
       {0.875f, 0.4f, 0},
       {1, 0, 0.3f}}}},
    {4, {{{0.49f, 1, 0}, {0.51f, 0, 1}, {0.96f, 1, 0}, {1, 0, 1}}}},
    {12,
     {{{0.11f, 1, 0.2f},
       {0.17f, 0.2f, 0.9f},
       {0.23f, 0.8f, 0.3f},
       {0.31f, 0.3f, 0.7f},
       {0.37f, 0.6f, 0.4f},
       {0.43f, 0.4f, 0.6f},
       {0.53f, 0.5f, 0.5f},
       {0.61f, 0.45f, 0.35f},
       {0.71f, 0.3f, 0.4f},
       {0.83f, 0.35f, 0.25f},
       {0.91f, 0.2f, 0.3f},
       {1, 0.25f, 0.25f}}}},
}};

// E = 1/max(1, 0.75*S), S the larger of the row's left and right gain sums (summed in double
// from the 32-bit gains).
[[nodiscard]] double rhythm_scale(const Rhythm& row) noexcept;

}  // namespace auralith::pedals::delay
