#pragma once
// Thread scheduling classes. The engine asks for two classes: user-interactive (reports, sample
// streams) and user-initiated (commands, control loop). Here they are nice levels of the
// calling thread (setpriority on its thread id); raising priority needs privileges, so a
// refusal is normal for an ordinary user and is reported by the caller, not fatal.

namespace platform::thread {

enum class QosClass { user_interactive, user_initiated };

// The nice level each class maps to.
int nice_of(QosClass qos) noexcept;

// Sets the calling thread's class. Returns 0, or the errno of the refusal.
int set_current_class(QosClass qos) noexcept;

// Gives the calling thread the scheduling of an audio device's own thread, which must not wait
// behind ordinary work: first-in-first-out real time at a low priority where the system allows
// it, else the user-interactive nice level. Returns 0, or the errno of the last refusal.
int make_current_realtime() noexcept;

// Tests: every later set_current_class and make_current_realtime fails with this errno (0 turns
// the refusal off).
void force_refusal(int error) noexcept;

// Names the calling thread as tools list it (top, gdb, the crash report); names longer than the
// system allows (15 bytes) are cut.
void name_current(const char* name) noexcept;

// A hint to the processor that the caller is spinning on a value another thread writes (a
// pause on x86); nothing elsewhere. Never blocks.
void spin_hint() noexcept;

// Flushes subnormal results and inputs to zero on the calling thread, so a decaying filter
// never drops to the slow subnormal path. Every rendering thread calls it before its first
// block.
void flush_denormals() noexcept;

}  // namespace platform::thread
