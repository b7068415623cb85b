/*
 * Keeps a per-thread nesting count of guarded stretches; Pause zeroes it, and its destructor
 * restores the saved count.
 */
#include "common/rtguard/rtguard.h"

namespace rtguard {
namespace {
thread_local int depth = 0;
}

void enter() noexcept { ++depth; }
void leave() noexcept { if (depth > 0) { --depth; } }
bool active() noexcept { return depth > 0; }

Pause::Pause() noexcept : depth_(depth) { depth = 0; }
Pause::~Pause() { depth = depth_; }

}  // namespace rtguard
