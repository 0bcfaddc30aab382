/*
 * Keeps one process-wide hook table, copied in whole by set and handed out by reference.
 */
#include "ApplicationServices.h"

namespace ApplicationServices {

namespace {
Hooks g_hooks;
}

void set(const Hooks& hooks) { g_hooks = hooks; }

const Hooks& get() { return g_hooks; }

} // namespace ApplicationServices
