#pragma once
// What the system says about the processors beneath a thread, for the programs that measure
// how the machine runs our real-time work: context switches, interrupts per processor, the
// time a hypervisor says it took away (steal). Linux: getrusage, /proc/interrupts, /proc/stat.
// Not for the rendering thread (they read files).

#include <cstdint>

namespace platform::thread {

// The calling thread's involuntary context switches so far: the times the scheduler gave its
// processor to another thread. -1 where the system does not count them.
long involuntary_switches() noexcept;

// Keeps the calling thread on processor cpu. Returns 0, or the errno of the refusal.
int pin_current(unsigned cpu) noexcept;

// Processors configured; at least 1.
unsigned processor_count() noexcept;

// Interrupts taken on processor cpu since boot, every source the kernel lists added up
// (timer ticks, inter-processor calls, devices). -1 when unknown.
long long interrupts_on(unsigned cpu) noexcept;

// Time the hypervisor reports it ran something else on this machine's processors (steal),
// all processors together, in ns since boot. 0 on a machine that reports none; -1 when unknown.
long long steal_ns() noexcept;

}  // namespace platform::thread
