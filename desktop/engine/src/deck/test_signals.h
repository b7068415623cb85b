#pragma once
// Signals and measurements shared by the deck rendering tests.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <vector>

#include "deck/ops.h"

namespace auralith::deck::testing {

inline std::vector<float> sine(double hz, double rate, std::size_t frames, double amplitude = 0.5) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
    }
    return v;
}

// Frequency from the positive-going zero crossings (interpolated between samples) of v.
inline double frequency(const std::vector<float>& v, double rate, std::size_t from = 0) {
    double first = -1.0;
    double last = -1.0;
    std::size_t count = 0;
    for (std::size_t i = from + 1; i < v.size(); ++i) {
        if (v[i - 1] < 0.0f && v[i] >= 0.0f) {
            const double t = double(i - 1) + double(v[i - 1]) / double(v[i - 1] - v[i]);
            if (first < 0.0) { first = t; }
            last = t;
            ++count;
        }
    }
    if (count < 2) { return 0.0; }
    return double(count - 1) * rate / (last - first);
}

// Largest sample-to-sample step of v from `from` on.
inline double largest_step(const std::vector<float>& v, std::size_t from = 0) {
    double step = 0.0;
    for (std::size_t i = from + 1; i < v.size(); ++i) {
        step = std::fmax(step, std::fabs(double(v[i]) - double(v[i - 1])));
    }
    return step;
}

inline double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) { sum += double(v[i]) * double(v[i]); }
    return std::sqrt(sum / double(to - from));
}

// A jog command; fields left out are absent as on the command line.
inline deck::DeckOp::Jog jog_op(bool active, std::optional<double> hand = {}, std::optional<bool> scratch = {},
                                bool dead_stop = false) {
    deck::DeckOp::Jog op;
    op.active = active;
    op.hand = hand;
    op.scratch = scratch;
    op.deadStop = dead_stop;
    return op;
}

}  // namespace auralith::deck::testing
