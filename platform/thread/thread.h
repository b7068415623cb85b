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

// Tests: every later set_current_class fails with this errno (0 turns the refusal off).
void force_refusal(int error) noexcept;

}  // namespace platform::thread
