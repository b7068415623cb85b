#pragma once
// The strip's equaliser bank (six sections per channel, designed per block by models 0 to 3)
// and the three-band isolator that model 2 can use in its place.

#include <cstdint>

#include "strip/primitives.h"
#include "strip/smoothing.h"

namespace auralith::strip {

constexpr int eq_slots = 6;

// What the per-sample walk through the bank needs to know for one block.
struct EqPlan {
    bool low_used = false;   // models 0, 1: slots 0 and 1 replace the signal
    bool high_used = false;  // models 0, 1: slots 4 and 5 replace the signal
    bool use0 = false, use2 = false, use4 = false;  // model 2: per section
    bool iso = false;        // model 2 in isolator mode (with the isolator designed)
    double iso_lo = 1.0, iso_mid = 1.0, iso_hi = 1.0;
    bool iso_unity = true;   // all three isolator gains exactly 1
};

// Linear gain of a low or high shelf knob: 0 at 0, unity at the centre, 2 at the top.
[[nodiscard]] double eq_lin(double x) noexcept;
// Boost/cut of a peak or shelf knob in dB: +6 at the top, -26 at the bottom.
[[nodiscard]] double eq_db(double x) noexcept;
// Isolator band gain: 0 at the bottom, unity at the centre, +6 dB at the top.
[[nodiscard]] double iso_gain(double x) noexcept;

// The two walks through the bank: models 0 and 1 (and the other indices) run all six sections in
// series, the first two and the last two taken only where they change the signal; model 2 runs
// sections 0, 2 and 4, each taken only where it boosts or cuts (the caller adds its isolator).
enum class EqWalk { models_01, model_2 };

// The strip's equaliser: six sections per channel.
class EqBank {
public:
    // Rendering thread, before the block's samples: writes the block's designs into both
    // channels for the model (0, 1, 2 or 3; any other index designs as model 0) and returns the
    // plan. model 2 with iso_mode designs flat sections.
    EqPlan apply_knobs(std::int64_t model, const SmoothedKnobs& k, bool iso_mode, double rate_hz) noexcept;

    // Forgets one channel's history; the designs stay.
    void reset(int ch) noexcept {
        for (auto& slot : sections_) {
            slot[ch].reset();
        }
    }

    // Rendering thread. One sample of channel ch through the bank, as the model walks it.
    template <EqWalk walk>
    [[nodiscard]] double tick(int ch, const EqPlan& plan, double a) noexcept {
        auto& bank = sections_;
        if constexpr (walk == EqWalk::models_01) {
            const double lo = bank[1][ch].tick(bank[0][ch].tick(a));
            double x = plan.low_used ? lo : a;
            x = bank[3][ch].tick(bank[2][ch].tick(x));
            const double hi = bank[5][ch].tick(bank[4][ch].tick(x));
            return plan.high_used ? hi : x;
        } else {
            double y = bank[0][ch].tick(a);
            double x = plan.use0 ? y : a;
            y = bank[2][ch].tick(x);
            x = plan.use2 ? y : x;
            y = bank[4][ch].tick(x);
            return plan.use4 ? y : x;
        }
    }

    // Section `slot` of both channels, for the strip's paired walk.
    [[nodiscard]] auto slot(int s) noexcept -> Biquad (&)[2] { return sections_[s]; }

private:
    Biquad sections_[eq_slots][2];
};

// Fourth-order crossover isolator at 300 Hz and 4 kHz, one per channel.
class A9Iso {
public:
    void design(double rate_hz) noexcept;
    void reset() noexcept;
    // All eight sections step every sample; with all gains exactly 1 the input comes back as is.
    double tick(double x, const EqPlan& plan) noexcept {
        const double low = lp_lo_[1].tick(lp_lo_[0].tick(x));
        const double h = hp_lo_[1].tick(hp_lo_[0].tick(x));
        const double mid = lp_hi_[1].tick(lp_hi_[0].tick(h));
        const double high = hp_hi_[1].tick(hp_hi_[0].tick(h));
        if (plan.iso_unity) {
            return x;
        }
        return plan.iso_lo * low + plan.iso_mid * mid + plan.iso_hi * high;
    }

private:
    Biquad lp_lo_[2], hp_lo_[2], lp_hi_[2], hp_hi_[2];
};

}  // namespace auralith::strip
