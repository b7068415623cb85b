// Any knob values, tempo clocks and block lengths on either pedal at 1 Hz, 44.1 kHz or 768 kHz:
// an input within +-1 gives finite output below 1e6, never a crash.
//
// Bytes: [selector] then blocks of [frames] [count] count x ([slot] [value code] (8 bytes when the
// code asks for a raw double)) [input seed]. The selector picks the family and the rate and may
// set the tempo clock to odd values.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "params/params.h"
#include "pedals/pedal.h"

namespace {

using auralith::pedals::Pedal;

constexpr std::array<double, 3> rates{1.0, 44100.0, 768000.0};

Pedal& pedal_for(std::size_t family, std::size_t rate) {
    static std::array<std::unique_ptr<Pedal>, 6> pedals;
    auto& p = pedals[family * 3 + rate];
    if (!p) p = std::make_unique<Pedal>(family == 0, rates[rate]);
    return *p;
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    double raw() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
};

double value_of(std::uint8_t code, Reader& in) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double table[] = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e30, -1e30, 0.0, 1.0, -1.0,
                            0.5,  1.5, 2.0, 0.75, 11.0, 12.0, 0.005, 0.98};
    if (code < 16) return table[code];
    if (code < 240) return (static_cast<double>(code) - 16.0) / 16.0 - 0.5;  // -0.5 .. 13.4375
    return in.raw();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t selector = in.byte();
    Pedal& pedal = pedal_for(selector & 1, (selector >> 1) % 3);
    const double rate = pedal.sample_rate();
    pedal.tempo = {2.0, 0.0, 0.0};
    if (selector & 0x10) pedal.tempo = {value_of(in.byte(), in), value_of(in.byte(), in), value_of(in.byte(), in)};

    auralith::params::PedalKnobs knobs = auralith::params::PedalKnobs::starting(pedal.is_delay());
    std::vector<float> l(Pedal::max_frames), r(Pedal::max_frames), out_l(Pedal::max_frames), out_r(Pedal::max_frames);
    std::uint64_t frame = 0;
    for (int block = 0; block < 64 && in.more(); ++block) {
        const std::size_t frames = 1 + in.byte();  // 1..256
        const std::uint8_t count = in.byte() % 8;
        for (std::uint8_t i = 0; i < count; ++i) {
            const std::size_t slot = in.byte() % auralith::params::PedalKnobs::count;
            knobs.slot(slot) = value_of(in.byte(), in);
        }
        std::uint32_t seed = 0x9e3779b9u ^ in.byte();
        for (std::size_t i = 0; i < frames; ++i) {
            seed = seed * 1664525u + 1013904223u;
            l[i] = static_cast<float>(static_cast<double>(seed >> 8) / 8388608.0 - 1.0);  // [-1, 1)
            r[i] = -l[i];
        }
        const bool given = (block & 3) != 3;
        pedal.process(given ? l.data() : nullptr, given ? r.data() : nullptr, out_l.data(), out_r.data(), frames, knobs,
                      static_cast<double>(frame) / rate);
        auralith::pedals::PedalReport report{auralith::pedals::PedalReport::Guard{}};
        while (pedal.pop_report(report)) {
        }
        for (std::size_t i = 0; i < frames; ++i) {
            if (!(std::fabs(out_l[i]) < 1e6) || !(std::fabs(out_r[i]) < 1e6)) std::abort();
        }
        frame += frames;
    }
    return 0;
}
