#pragma once
// Left and right side by side. The strip's recursive filters cannot run ahead in time, but the
// two channels never look at each other, so one register holds both: each lane sees the same
// operations in the same order as its channel run alone, and gives the same bits. The state
// stays in the mono structs (one per channel, as the rest of the strip and its idle watch see
// it): a block loads it into pairs, runs, and stores it back.
//
// The pair is the compiler's generic two-double vector (packed SSE2 on x86-64), written with
// plain arithmetic; there is no fused multiply-add (-ffp-contract=off) and no reassociation.

#include "strip/primitives.h"

namespace auralith::strip {

using Pair = double __attribute__((vector_size(16)));

// Both channels' filter designs are copied as well as their histories: they are equal today
// (every design sets both), but each lane keeps its own so that nothing rests on that.
struct BiquadPair {
    Pair b0, b1, b2, a1, a2, x1, x2, y1, y2;

    explicit BiquadPair(const Biquad (&q)[2]) noexcept
        : b0{q[0].b0, q[1].b0}, b1{q[0].b1, q[1].b1}, b2{q[0].b2, q[1].b2}, a1{q[0].a1, q[1].a1},
          a2{q[0].a2, q[1].a2}, x1{q[0].x1, q[1].x1}, x2{q[0].x2, q[1].x2}, y1{q[0].y1, q[1].y1},
          y2{q[0].y2, q[1].y2} {}

    void store(Biquad (&q)[2]) const noexcept {
        for (int c = 0; c < 2; ++c) {
            q[c].x1 = x1[c];
            q[c].x2 = x2[c];
            q[c].y1 = y1[c];
            q[c].y2 = y2[c];
        }
    }

    // Biquad::step, lane by lane.
    Pair step(Pair x) noexcept {
        const Pair y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = (y + 1e-24) - 1e-24;
        return y;
    }
};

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

    // StripSvf::step, lane by lane.
    void step(Pair u) noexcept {
        const Pair d = u - ic2;
        const Pair band = a1 * ic1 + a2 * d;
        const Pair low = ic2 + a2 * ic1 + a3 * d;
        ic1 = (2.0 * band - ic1 + 1e-24) - 1e-24;
        ic2 = (2.0 * low - ic2 + 1e-24) - 1e-24;
        lp = low;
        bp = band;
        hp = u - k * band - low;
    }
};

}  // namespace auralith::strip
