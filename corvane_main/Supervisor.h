#pragma once
// The supervising parent: forks one working process at a time and decides
// from its exit status whether to fork another (1: at once; 3: after the
// power-cut wait; anything else: stop). A working process ended by a signal
// leaves the decision to the code of the previous one (0 when none).

#include <functional>

namespace Supervisor {

constexpr unsigned POWER_CUT_WAIT_MS = 5000;

// Installs the SIGUSR1 (archive ready) handler and ignores SIGUSR2.
void installSignals();

// The loop; `body` runs in each forked child and its result is the child's
// exit status. Returns the parent's exit status (0).
int run(const std::function<int()>& body);

// Shortens the wait after a power cut (tests).
void setPowerCutWaitMs(unsigned ms);

} // namespace Supervisor
