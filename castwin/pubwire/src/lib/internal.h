#pragma once
// What the library's own tests and benchmarks reach behind the C interface.

#include "lib/pubwire.h"
#include "lib/streamer.h"

namespace pubwire {

// The publisher behind a handle from so_new.
Streamer& streamer_of(so_streamer* handle);
// Replaces the worker timings; only before the first so_set_output.
void set_timing(so_streamer* handle, const Timing& timing);

}  // namespace pubwire
