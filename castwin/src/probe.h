#pragma once
// The scaler probe: one raw NV12 picture from a file brought to another size by the picture
// path's scaler chain, written to a file, with a "scaleprobe" line of what it cost.

#include "options.h"

namespace castwin {

inline constexpr const char* probeUsageText =
    "usage: castwin --scaleprobe <in.nv12> --w W --h H --ow OW --oh OH --out <file.nv12> [--scale gpu|vt|cpu]";

// Runs the probe the options describe and returns the process's exit code.
int runScaleProbe(const Options& options);

}  // namespace castwin
