#pragma once
// Shared DSP primitives of the mixer's units and the pedals: the module's interface, which other
// modules include rather than its single headers. The NaN policy of the engine is stated in
// dsp/numeric.h.
//
// The shape of the engine's DSP units (fx, pedals and their machines, strip, master, graph):
//   prepare(rate, max_frames)  set-up; may allocate, so never on the rendering thread (the units
//                              that have no such step are set up, and allocate, in their
//                              constructors on the control thread);
//   apply_knobs(...)           the block's knob values, before its samples;
//   reset()                    forgets the signal history, keeps the settings;
//   process(...) noexcept      the per-block call; never allocates, frees, locks or blocks.
//   tick(...) noexcept         the per-sample call, where a unit has one: the primitives here,
//                              the strip's and the pedal machines' parts (the strip's equaliser
//                              bank and colour section among them), the plate reverb, the colour
//                              effects and the deck's key-lock grains. Biquad has both: tick per
//                              sample, process per block.
//   end_block(frames) noexcept after a block's last tick, where a per-sample unit that its caller
//                              runs one channel after the other counts its fades per block (the
//                              strip's colour section and its colour bank).

#include "dsp/biquad.h"
#include "dsp/biquad_pair.h"
#include "dsp/clip.h"
#include "dsp/finite.h"
#include "dsp/lfo.h"
#include "dsp/numeric.h"
#include "dsp/one_pole.h"
#include "dsp/quantum.h"
#include "dsp/ring.h"
#include "dsp/stereo.h"
#include "dsp/svf.h"
#include "dsp/xorshift.h"
