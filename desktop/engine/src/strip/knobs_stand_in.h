#pragma once
// Temporary stand-in for the strip knob record until the params module is on main.
namespace auralith::params {
struct StripParams {
    double trim = 0.5, eqHi = 0.5, eqMidHi = 0.5, eqMidLo = 0.5, eqLo = 0.5, filterFreq = 0.5,
           filterRes = 0.0, filterMode = 0.0, pFreq = -1.0, crunch = 0.0, comp = 0.0, fader = 0.0,
           model = 0.0, fCurve = 0.0, eqIso = 0.0, color = 0.5, colorType = -1.0, colorParam = 0.5,
           colorOn = 1.0, beatMs = 500.0, drive = 0.0, lpf = 1.0, hpf = 0.0, sculptFreq = 0.5,
           sculptGain = 0.5, ret = 0.0, lowCut = 0.0, mfLpf = 1.0, mfHpf = 0.0, mfRes = 0.0,
           mfOn = 0.0, cuePre = 0.0, fOn = 0.0, fType = 0.5;
};
}  // namespace auralith::params
