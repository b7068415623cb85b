#pragma once
// Two channels' biquads side by side. Recursive filters cannot run ahead in time, but left and
// right never look at each other, so one register holds both: each lane sees the operations of
// Biquad::tick in the same order as its channel run alone, and gives the same bits.
//
// The pair is the compiler's generic two-double vector (packed SSE2 on x86-64), written with
// plain arithmetic; there is no fused multiply-add (-ffp-contract=off) and no reassociation.
// The state stays in the mono sections: a block loads it into a pair, runs, and stores it back.

#include "dsp/biquad.h"

namespace auralith::dsp {

using Pair = double __attribute__((vector_size(16)));

// Both channels' designs are copied as well as their histories: they are usually equal, but
// each lane keeps its own so that nothing rests on that.
struct BiquadPair {
    Pair b0, b1, b2, a1, a2, x1, x2, y1, y2;

    BiquadPair(const Biquad& l, const Biquad& r) noexcept
        : b0{l.b0, r.b0}, b1{l.b1, r.b1}, b2{l.b2, r.b2}, a1{l.a1, r.a1}, a2{l.a2, r.a2}, x1{l.x1, r.x1},
          x2{l.x2, r.x2}, y1{l.y1, r.y1}, y2{l.y2, r.y2} {}
    explicit BiquadPair(const Biquad (&q)[2]) noexcept : BiquadPair(q[0], q[1]) {}

    void store(Biquad& l, Biquad& r) const noexcept {
        Biquad* const s[2] = {&l, &r};
        for (int c = 0; c < 2; ++c) {
            s[c]->x1 = x1[c];
            s[c]->x2 = x2[c];
            s[c]->y1 = y1[c];
            s[c]->y2 = y2[c];
        }
    }
    void store(Biquad (&q)[2]) const noexcept { store(q[0], q[1]); }

    // Biquad::tick, lane by lane.
    Pair tick(Pair x) noexcept {
        const Pair y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = (y + 1e-24) - 1e-24;
        return y;
    }
};

}  // namespace auralith::dsp
