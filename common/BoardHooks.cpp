/*
 * Forwards each call to the function plugged in for it, or falls back to a default when that entry
 * is null. The table is copied under g_mutex and the function runs after the lock is released, so
 * a hook may call set without deadlocking.
 */
#include "BoardHooks.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <unistd.h>

namespace BoardHooks {

namespace {
std::mutex g_mutex;
Hooks g_hooks;

Hooks current()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_hooks;
}
} // namespace

void set(const Hooks& hooks)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hooks = hooks;
}

int nodesInError()
{
    auto fn = current().nodesInError;
    return fn ? fn() : 0;
}

bool isRecording()
{
    auto fn = current().isRecording;
    return fn ? fn() : false;
}

void pushLowBatt()
{
    if (auto fn = current().pushLowBatt)
        fn();
}

void restartRecording()
{
    if (auto fn = current().restartRecording)
        fn();
}

void countLowBatt()
{
    if (auto fn = current().countLowBatt)
        fn();
}

void halt()
{
    if (auto fn = current().halt)
        fn();
    else
        kill(getpid(), SIGTERM);
}

} // namespace BoardHooks
