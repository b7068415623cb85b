#pragma once
// The parameter module: automation parameters, knob records and name tables.

#include "params/decimal.h"
#include "params/knobs.h"
#include "params/param.h"
