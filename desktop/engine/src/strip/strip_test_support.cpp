#include "strip/strip_test_support.h"

#include <cmath>
#include <random>

namespace auralith::strip::test {

Rendered render(ChannelStrip& strip, std::span<const float> left, std::span<const float> right,
                const params::StripParams& knobs, std::initializer_list<std::size_t> blocks, bool with_pre) {
    Rendered r;
    const std::size_t total = left.size();
    r.left.resize(total);
    r.right.resize(total);
    r.pre_left.resize(total);
    r.pre_right.resize(total);
    std::size_t pos = 0, block = 0;
    auto size_it = blocks.begin();
    while (pos < total) {
        const std::size_t n = std::min(*size_it, total - pos);
        if (++size_it == blocks.end()) {
            size_it = blocks.begin();
        }
        const StereoIn in{left.subspan(pos, n), right.subspan(pos, n)};
        const StereoOut post{std::span<float>(r.left).subspan(pos, n), std::span<float>(r.right).subspan(pos, n)};
        const StereoOut pre{std::span<float>(r.pre_left).subspan(pos, n),
                            std::span<float>(r.pre_right).subspan(pos, n)};
        if (auto m = strip.process(&in, post, with_pre ? &pre : nullptr, knobs)) {
            r.meters.emplace_back(block, *m);
        }
        pos += n;
        ++block;
    }
    return r;
}

std::vector<float> sine(double freq_hz, double amplitude, std::size_t frames) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq_hz * static_cast<double>(i) / rate));
    }
    return v;
}

std::vector<float> noise(std::size_t frames, double amplitude, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    std::vector<float> v(frames);
    for (float& x : v) {
        x = static_cast<float>(d(gen));
    }
    return v;
}

std::vector<float> constant(std::size_t frames, float value) { return std::vector<float>(frames, value); }

std::vector<float> impulse(std::size_t frames, std::size_t at) {
    std::vector<float> v(frames, 0.0f);
    v.at(at) = 1.0f;
    return v;
}

double response_db(std::span<const float> h, double freq_hz) {
    double re = 0.0, im = 0.0;
    const double w = 2.0 * M_PI * freq_hz / rate;
    for (std::size_t n = 0; n < h.size(); ++n) {
        re += h[n] * std::cos(w * static_cast<double>(n));
        im -= h[n] * std::sin(w * static_cast<double>(n));
    }
    return 10.0 * std::log10(re * re + im * im);
}

std::vector<float> impulse_response(const params::StripParams& knobs, std::size_t length, std::size_t settle_blocks) {
    ChannelStrip strip(rate);
    if (settle_blocks > 0) {
        const auto silence = constant(settle_blocks * 128, 0.0f);
        (void)render_mono(strip, silence, knobs);
    }
    const auto in = impulse(length);
    return render_mono(strip, in, knobs).left;
}

double db(double linear) { return 20.0 * std::log10(linear); }

params::StripParams unity_knobs(double model) {
    params::StripParams p;
    p.model = model;
    p.fader = 1.0;
    return p;
}

}  // namespace auralith::strip::test
