#pragma once
// Whether the node engine is running (the deployer's status is RUNNING).
// Timer threads and the cycle clock read it without a lock on every turn; the
// deployer sets it whenever its status changes. Until then nothing sets it and
// it reads false.

namespace EngineRunFlag {

bool isRunning();
void set(bool running);

} // namespace EngineRunFlag
