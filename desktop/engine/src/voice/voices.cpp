/*
 * Plays a ring of interleaved stereo samples into two output planes. It outputs silence until a
 * threshold of samples is queued, then reads frame by frame, interpolating linearly whenever step
 * is not 1. An underrun sends it back to priming.
 */
#include "voice/voices.h"

#include <algorithm>
#include <cmath>

namespace auralith::voice {

std::unique_ptr<VoicesReader> make_voices_reader(double engine_rate_hz, rt::SampleConsumer ring) {
    auto reader = std::make_unique<VoicesReader>();
    // A 25th of the rate, rounded down to an even count so the threshold is whole stereo pairs:
    // 44100 Hz gives 1764 samples.
    auto threshold = static_cast<std::uint64_t>(std::floor(engine_rate_hz / 25.0));
    reader->threshold = threshold - threshold % 2;
    reader->ring = std::move(ring);
    return reader;
}

void VoicesReader::read(std::span<float> left, std::span<float> right) noexcept {
    const std::size_t n = std::min(left.size(), right.size());
    const bool equal_rates = std::fabs(step - 1.0) < 1e-9;
    auto read_frame = [this](std::array<float, 2>& f) noexcept {
        f = {0.0f, 0.0f};
        static_cast<void>(ring.pop(f.data(), 2));  // a short read leaves zeros
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::array<float, 2> frame{0.0f, 0.0f};
        if (state == State::priming) {
            if (ring.available() < threshold) {
                left[i] = 0.0f;
                right[i] = 0.0f;
                continue;
            }
            state = State::running;
        }
        // Under one pair left: output silence, go back to priming and clear primed, so
        // interpolation restarts from a fresh frame once refilled.
        if (ring.available() < 2) {
            primed = false;
            state = State::priming;
            left[i] = 0.0f;
            right[i] = 0.0f;
            continue;
        }
        if (equal_rates) {
            read_frame(frame);
        } else {
            if (!primed) {
                read_frame(prev);
                next = prev;
                primed = true;
            }
            // pos is the fraction between prev and next; each whole unit shifts next into prev and
            // reads a new frame, so a step of 2 reads two frames per output.
            pos += step;
            while (pos >= 1.0) {
                pos -= 1.0;
                prev = next;
                read_frame(next);
            }
            const auto x = static_cast<float>(pos);
            frame[0] = prev[0] + (next[0] - prev[0]) * x;
            frame[1] = prev[1] + (next[1] - prev[1]) * x;
        }
        left[i] = frame[0];
        right[i] = frame[1];
    }
}

}  // namespace auralith::voice
