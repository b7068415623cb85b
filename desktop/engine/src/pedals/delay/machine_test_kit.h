#pragma once
// What the delay machines' tests share: the standard settings (48 kHz, repeats/depth/speed 0,
// the machine's default d-knobs, 250 ms) and a runner that feeds a machine in blocks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "pedals/core/machine.h"
#include "pedals/core/tables.h"
#include "pedals/delay/machines.h"
#include "testsupport/signals.h"

namespace auralith::pedals::delay::testkit {

inline constexpr double rate = 48000.0;
inline constexpr double delay_frames = 12000.0;  // 250 ms

// Machine `type`'s defaults at 250 ms, nothing fed back, no modulation, no filter or grit.
inline core::MachineParams standard(std::size_t type) {
    core::MachineParams p;
    for (std::size_t i = 0; i < 8; ++i) p.d[i] = static_cast<float>(core::delay_defaults[type][i]);
    p.time = delay_frames;
    p.mix = 1.0;
    return p;
}

// reset(p), then apply_knobs(p) and process per block; the block sizes repeat until the input ends.
inline testsupport::Stereo run(core::DelayMachine& m, const core::MachineParams& p, const testsupport::Stereo& in,
                               std::initializer_list<std::size_t> blocks = {128}) {
    testsupport::Stereo out(in.frames());
    m.reset(p);
    std::size_t at = 0;
    while (at < in.frames()) {
        for (std::size_t b : blocks) {
            const std::size_t n = std::min(b, in.frames() - at);
            if (n == 0) break;
            m.apply_knobs(p);
            m.process(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, n);
            at += n;
        }
    }
    return out;
}

// A fresh machine of `type` run with `p` over `in`.
inline testsupport::Stereo run_fresh(std::size_t type, const core::MachineParams& p, const testsupport::Stereo& in,
                                     std::initializer_list<std::size_t> blocks = {128}) {
    const std::unique_ptr<core::DelayMachine> m = make_machine(type, rate);
    return run(*m, p, in, blocks);
}

// Frames of `v` whose magnitude exceeds `floor`, with their values.
struct Hit {
    std::size_t at;
    float value;
};
inline std::vector<Hit> hits(const testsupport::Mono& v, double floor = 1e-9) {
    std::vector<Hit> h;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::fabs(v[i]) > floor) h.push_back({i, v[i]});
    }
    return h;
}

}  // namespace auralith::pedals::delay::testkit
