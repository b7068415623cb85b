/*
 * Maps trim and fader knobs to linear gains for each mixer model, and turns float knobs into
 * integers through dsp helpers. Most laws compute a dB value per model and convert it with
 * from_db. Faders outside models 1, 3 and 4 use a power law directly instead. Any model index
 * without its own case takes the default law, and the silent ends return exactly 0.
 */
#include "strip/laws.h"

#include <algorithm>
#include <cmath>

#include "dsp/dsp.h"

namespace auralith::strip {

namespace {

// Model 1's fader: dB at f = 0, 0.05, ..., 1 for each of its three curves.
constexpr double model1_fader_db[3][21] = {
    {-83.5, -82.8, -76.4, -65.1, -54.0, -45.1, -37.8, -32.2, -28.4, -25.0, -21.9,
     -19.7, -17.6, -15.6, -14.3, -12.5, -10.2, -7.4, -4.2, -1.5, 0.0},
    {-83.6, -81.6, -69.9, -51.1, -39.0, -31.1, -25.4, -21.6, -18.6, -16.2, -14.0,
     -12.7, -11.7, -10.9, -9.5, -8.8, -7.5, -5.5, -3.2, -1.4, 0.0},
    {-83.7, -81.0, -67.9, -47.1, -33.7, -25.0, -18.9, -15.0, -11.9, -9.6, -8.3,
     -6.9, -5.6, -4.3, -3.7, -2.7, -1.7, -1.0, -0.4, -0.1, 0.0},
};

double from_db(double db) noexcept { return std::pow(10.0, db / 20.0); }

}  // namespace

std::int64_t truncate_knob(double v) noexcept { return dsp::trunc_to_i64(v); }

std::int64_t round_knob(double v) noexcept { return dsp::round_half_up_i64(v); }

double trim_gain(std::int64_t model, double t, double ret) noexcept {
    // Written as !(t > 0.001) so that a NaN knob also gives 0.
    if (!(t > 0.001)) {
        return 0.0;
    }
    // The cut is quadratic in the distance below centre: t=0.25 gives -70·0.25 = -17.5 dB, the
    // centre gives 0 dB, and t just above 0.001 gives about -69.6 dB.
    const double below = -70.0 * (1.0 - 2.0 * t) * (1.0 - 2.0 * t);
    const bool upper = t >= 0.5;
    double db = 0.0;
    switch (model) {
    case 1:
        db = upper ? (t - 0.5) * 20.0 : below;
        break;
    case 3:
        if (ret >= 0.5) {
            db = upper ? (2.0 * t - 1.0) * 28.0 : below;
        } else {
            // The channel path sits 6 dB down at the centre, so a hot input keeps headroom for
            // the drive stage.
            db = upper ? (2.0 * t - 1.0) * 16.0 - 6.0 : below - 6.0;
        }
        break;
    case 4:
        db = upper ? (t - 0.5) * 30.0 : below;
        break;
    default:
        db = upper ? (t - 0.5) * 18.0 : below;
        break;
    }
    return from_db(db);
}

double fader_gain(std::int64_t model, double f, double curve) noexcept {
    // Checked first because NaN fails every comparison below and would otherwise reach the dB
    // formulas.
    if (std::isnan(f)) {
        return 0.0;
    }
    // Three straight dB segments join at f=0.25 (-40 dB) and f=0.75 (-10 dB). So f=0.5 gives -25
    // dB, f=0.1 gives -64 dB and f=0.011 about -78.24 dB, and the curve knob is ignored.
    if (model == 3 || model == 4) {
        if (f <= 0.01) {
            return 0.0;
        }
        double db = 0.0;
        if (f >= 0.75) {
            db = (1.0 - f) * -40.0;
        } else if (f >= 0.25) {
            db = -10.0 - (0.75 - f) * 60.0;
        } else {
            db = -40.0 - (0.25 - f) * 160.0;
        }
        return from_db(db);
    }
    if (f <= 0.0) {
        return 0.0;
    }
    if (model == 1) {
        // The curve knob picks a table row by round(curve·2), clamped to 0..2, so 0.74 selects row
        // 1 and 0.75 row 2.
        const std::int64_t c = std::clamp<std::int64_t>(round_knob(curve * 2.0), 0, 2);
        const double x = 20.0 * std::min(f, 1.0);
        // Capping the index at 19 lets f=1 land on the last point with weight 1, giving exactly 0
        // dB. For example f=0.525 gives x=10.5 and -21.9 + 0.5·2.2 = -20.8 dB.
        const int i = std::min(static_cast<int>(std::floor(x)), 19);
        const double* t = model1_fader_db[c];
        return from_db(t[i] + (x - i) * (t[i + 1] - t[i]));
    }
    // The exponent runs from 1.9 at curve 0 (f=0.5 gives -11.44 dB) down to 0.45 at curve 1 (-2.71
    // dB). f=1 gives exactly 1 for any curve.
    return std::pow(std::min(f, 1.0), 1.9 - 1.45 * curve);
}

}  // namespace auralith::strip
