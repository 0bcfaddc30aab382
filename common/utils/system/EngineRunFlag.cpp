/*
 * Keeps one process-wide atomic flag; set()'s release store pairs with the acquire load in
 * isRunning().
 */
#include "utils/system/EngineRunFlag.h"

#include <atomic>

namespace {
std::atomic<bool> g_running{false};
}

namespace EngineRunFlag {

bool isRunning() { return g_running.load(std::memory_order_acquire); }
void set(bool running) { g_running.store(running, std::memory_order_release); }

} // namespace EngineRunFlag
