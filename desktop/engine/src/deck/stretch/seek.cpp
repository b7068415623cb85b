// The seek: the cursor's velocity model, the continuity check that tells a continuation from a
// jump, and the re-cursor with its cross-fade.

#include "deck/stretch/stretch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "deck/stretch/tuning.h"

namespace auralith::deck::stretch {

using namespace tuning;

namespace {

float cubic(const float* w, int length, double x) noexcept {
    const int i = static_cast<int>(std::floor(x));
    const float t = static_cast<float>(x - i);
    auto at = [&](int k) { return w[std::clamp(k, 0, length - 1)]; };
    const float y0 = at(i - 1), y1 = at(i), y2 = at(i + 1), y3 = at(i + 2);
    // Catmull-Rom: passes through the samples, continuous slope.
    const float a = -0.5f * y0 + 1.5f * y1 - 1.5f * y2 + 0.5f * y3;
    const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c = -0.5f * y0 + 0.5f * y2;
    return ((a * t + b) * t + c) * t + y1;
}

// The shortest window a seek accepts: the compared stretch, the interpolation guard on both
// sides, and a frame to feed.
constexpr int min_window_frames = compare_frames + 2 * guard_frames + 2;

// The cursors the continuity check may try: it compares compare_frames frames before each, and
// interpolation reads guard_frames after.
constexpr double lowest_cursor() noexcept { return compare_frames + 1.0; }
double highest_cursor(int length) noexcept { return length - 1 - guard_frames; }

}  // namespace

Stretcher::Prediction Stretcher::predict(int length, double rate) const noexcept {
    Prediction p;
    const double n = block_out_;
    p.advance = n * std::clamp(std::fabs(rate), min_speed, max_speed);
    p.jump = !have_cursor_;
    if (!p.jump) {
        // The caller moves its window by the mean velocity over the block, plus the change of its
        // look-ahead when the velocity changes.
        const double u0 = last_speed_, u1 = rate;
        p.advance = n * (u0 + u1) / 2.0 + (u1 - u0) * (length - n);
        p.cursor = cursor_ - p.advance + (length - last_window_);
    }
    return p;
}

// Cursor from which a seek that re-places it feeds the window.
double Stretcher::jump_cursor(int length, double rate) const noexcept {
    const double advance = block_out_ * std::clamp(std::fabs(rate), min_speed, max_speed);
    return std::max(1.0, length - 1 - guard_frames - advance);
}

// Share of the overlap's energy by which the window, read at a cursor, differs from what was fed
// there: 0 for an exact continuation, about 1 for unrelated audio.
double Stretcher::mismatch(const float* const* inputs, int length, double at) const noexcept {
    double diff = 0.0, energy = energy_floor;
    for (int c = 0; c < channels_; ++c) {
        for (int k = 1; k <= compare_frames; ++k) {
            const float was = window_back(c, k);
            const float now = cubic(inputs[c], length, at - k);
            diff += static_cast<double>(was - now) * (was - now);
            energy += static_cast<double>(was) * was + static_cast<double>(now) * now;
        }
    }
    return diff / energy;
}

// Checks the predicted cursor against the audio already fed and, when it is off, looks around it
// for where the fed audio continues. True with the cursor moved there; false for a jump.
bool Stretcher::find_continuation(const float* const* inputs, int length, double rate, double& cursor) const noexcept {
    const double lowest = lowest_cursor(), highest = highest_cursor(length);
    auto inside = [&](double at) { return at >= lowest && at <= highest; };
    // A speed-up moves the caller's look-ahead window on by the change times its length (all of
    // it is fed now); a slow-down larger than about a block's travel over that length pulls it
    // back behind what was already fed, and only a re-cursor can follow that.
    if (!inside(cursor)) return false;
    if (!(mismatch(inputs, length, cursor) > exact_share)) return true;  // a NaN keeps the prediction
    // The model misses a velocity change inside the block by up to half the change times the
    // block: look that far (and a little more) around the prediction for where the fed audio
    // continues, to an eighth of a frame.
    const int reach = std::min(search_frames,
                               static_cast<int>(std::ceil(std::fabs(rate - last_speed_) * block_out_)) + search_margin);
    double best = cursor, best_share = mismatch(inputs, length, cursor);
    for (int d = -reach; d <= reach; ++d) {
        const double at = cursor + d;
        if (d == 0 || !inside(at)) continue;
        const double share = mismatch(inputs, length, at);
        if (share < best_share) best_share = share, best = at;
    }
    for (double step = refine_first_step; step >= refine_last_step; step /= 2.0) {
        const double centre = best;
        for (double at : {centre - step, centre + step}) {
            if (!inside(at)) continue;
            const double share = mismatch(inputs, length, at);
            if (share < best_share) best_share = share, best = at;
        }
    }
    if (!(best_share <= jump_share)) return false;  // a NaN is a jump
    cursor = best;
    return true;
}

// Continues the old input by its mirror image (no step in value) while fading to the new
// position.
void Stretcher::start_cross_fade() noexcept {
    for (int c = 0; c < channels_; ++c)
        for (int k = 0; k < fade_frames; ++k) fade_from_[c][k] = history_back(c, k + 2);
    fade_pos_ = 0;
}

// Feeds the window from the cursor to its end, interpolated, through the cross-fade if one runs.
void Stretcher::feed_window(const float* const* inputs, int length, double cursor) noexcept {
    float frame[max_channels], unfaded[max_channels];
    while (cursor <= length - 1 - guard_frames) {
        for (int c = 0; c < channels_; ++c) {
            float v = cubic(inputs[c], length, cursor);
            unfaded[c] = v;
            if (fade_pos_ < fade_frames) {
                const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * (fade_pos_ + 1) / (fade_frames + 1));
                v = static_cast<float>(g * v + (1.0 - g) * fade_from_[c][fade_pos_]);
            }
            frame[c] = v;
        }
        if (fade_pos_ < fade_frames) ++fade_pos_;
        feed(frame, unfaded);
        cursor += 1.0;
    }
    cursor_ = cursor;
}

Error Stretcher::seek(const float* const* inputs, int window_frames, double playback_rate) noexcept {
    if (!configured()) return Error::not_configured;
    if (inputs == nullptr || !std::isfinite(playback_rate)) return Error::bad_argument;
    for (int c = 0; c < channels_; ++c)
        if (inputs[c] == nullptr) return Error::bad_argument;
    if (window_frames < min_window_frames) return Error::bad_argument;
    if (window_frames > max_window_frames) return Error::too_large;
    const int length = window_frames;
    const double n = block_out_;
    const Prediction predicted = predict(length, playback_rate);
    double cursor = predicted.cursor;
    double advance = predicted.advance;
    const bool jump = predicted.jump || !find_continuation(inputs, length, playback_rate, cursor);
    if (jump) {
        advance = n * std::clamp(std::fabs(playback_rate), min_speed, max_speed);
        cursor = jump_cursor(length, playback_rate);
        start_cross_fade();
        ++recursors_;
    }
    set_ratio(n / std::clamp(advance, n * min_speed, n * max_speed));
    feed_window(inputs, length, cursor);
    last_window_ = length;
    last_speed_ = playback_rate;
    have_cursor_ = true;
    // Input that found no room was not fed: the next seek re-places the cursor.
    if (!end_feeding()) have_cursor_ = false;
    return Error::none;
}

FirstRead Stretcher::seek_first_read(int window_frames, double playback_rate) const noexcept {
    if (!configured()) return {0, Error::not_configured};
    if (!std::isfinite(playback_rate)) return {0, Error::bad_argument};
    if (window_frames < min_window_frames) return {0, Error::bad_argument};
    if (window_frames > max_window_frames) return {0, Error::too_large};
    const int length = window_frames;
    // Cubic interpolation at x reads from floor(x) - 1 on (clamped to the window).
    auto first_at = [](double x) { return static_cast<int>(std::floor(x)) - 1; };
    // A re-cursor (always possible: the continuity check may fail) feeds from its cursor on.
    int first = first_at(jump_cursor(length, playback_rate));
    const Prediction p = predict(length, playback_rate);
    if (!p.jump && p.cursor >= lowest_cursor() && p.cursor <= highest_cursor(length)) {
        // The continuity check compares compare_frames frames before each cursor it tries, up to
        // search_frames and a fraction of a frame from the prediction, and never below the
        // lowest; the feed starts at the cursor it keeps.
        const double tried = std::max(lowest_cursor(), p.cursor - search_frames - 1.0);
        first = std::min(first, first_at(tried - compare_frames));
    }
    return {std::clamp(first, 0, length - 1), Error::none};
}

// back = 1 is the last fed frame.
float Stretcher::history_back(int c, int back) const noexcept {
    if (static_cast<std::size_t>(back) > history_count_ || back > history_frames) return 0.0f;
    return history_[c][(history_count_ - back) % history_frames];
}

float Stretcher::window_back(int c, int back) const noexcept {
    if (static_cast<std::size_t>(back) > history_count_ || back > history_frames) return 0.0f;
    return window_history_[c][(history_count_ - back) % history_frames];
}

}  // namespace auralith::deck::stretch
