#pragma once
// Shared DSP primitives of the mixer's units and the pedals. The NaN policy of the engine is
// stated in dsp/numeric.h.

#include "dsp/biquad.h"
#include "dsp/clip.h"
#include "dsp/lfo.h"
#include "dsp/numeric.h"
#include "dsp/one_pole.h"
#include "dsp/quantum.h"
#include "dsp/ring.h"
#include "dsp/svf.h"
#include "dsp/xorshift.h"
