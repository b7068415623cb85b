#pragma once
// Left and right side by side (see dsp/biquad_pair.h): the strip's own filter as a pair. The
// state stays in the mono structs (one per channel, as the rest of the strip and its idle watch
// see it): a block loads it into pairs, runs, and stores it back.

#include "dsp/dsp.h"
#include "strip/primitives.h"

namespace auralith::strip {

using dsp::BiquadPair;
using dsp::Pair;

struct SvfPair {
    Pair ic1, ic2, a1, a2, a3, k, lp, bp, hp;

    SvfPair(const StripSvf& l, const StripSvf& r) noexcept
        : ic1{l.ic1, r.ic1}, ic2{l.ic2, r.ic2}, a1{l.a1, r.a1}, a2{l.a2, r.a2}, a3{l.a3, r.a3}, k{l.k, r.k},
          lp{l.lp, r.lp}, bp{l.bp, r.bp}, hp{l.hp, r.hp} {}

    void store(StripSvf& l, StripSvf& r) const noexcept {
        StripSvf* const s[2] = {&l, &r};
        for (int c = 0; c < 2; ++c) {
            s[c]->ic1 = ic1[c];
            s[c]->ic2 = ic2[c];
            s[c]->lp = lp[c];
            s[c]->bp = bp[c];
            s[c]->hp = hp[c];
        }
    }

    // StripSvf::tick, lane by lane.
    void tick(Pair u) noexcept {
        const Pair d = u - ic2;
        const Pair band = a1 * ic1 + a2 * d;
        const Pair low = ic2 + a2 * ic1 + a3 * d;
        ic1 = (2.0 * band - ic1 + StripSvf::flush) - StripSvf::flush;
        ic2 = (2.0 * low - ic2 + StripSvf::flush) - StripSvf::flush;
        lp = low;
        bp = band;
        hp = u - k * band - low;
    }
};

}  // namespace auralith::strip
