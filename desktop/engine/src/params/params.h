#pragma once
// The parameter module: automation parameters, knob records and name tables.

#include "params/bank.h"
#include "params/decimal.h"
#include "params/knobs.h"
#include "params/node_map.h"
#include "params/param.h"
