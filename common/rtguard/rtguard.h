#pragma once
// Marks the threads and stretches of code that must not allocate or free: the render callback,
// the pipe render thread and everything they call. Production builds only set a thread-local
// flag; test programs (which link testsupport) replace the global allocation functions and
// count every allocation or free made while the flag is up.

#include <cstdint>

namespace rtguard {

// Any thread. Nests: each enter() needs one leave().
void enter() noexcept;
void leave() noexcept;
[[nodiscard]] bool active() noexcept;

// Scoped form for a render call or a whole render thread body.
class Scope {
public:
    Scope() noexcept { enter(); }
    ~Scope() { leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Lets code that legitimately allocates inside a guarded stretch (a test's own bookkeeping)
// step outside the guard for a moment.
class Pause {
public:
    Pause() noexcept;
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;
private:
    int depth_;
};

}  // namespace rtguard
