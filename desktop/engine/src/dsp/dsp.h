#pragma once
// Shared DSP primitives of the mixer's units and the pedals: the module's interface, which other
// modules include rather than its single headers. The NaN policy of the engine is stated in
// dsp/numeric.h.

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
