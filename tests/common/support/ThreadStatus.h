#pragma once
// What the kernel shows of this process's threads: find one by name, count
// the times it went to sleep, see whether it sleeps now.

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>

namespace testsupport {

// The kernel's id of this process's thread named `name` (its first 15
// characters, as the system keeps them), 0 when there is none.
inline pid_t threadNamed(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    pid_t found = 0;
    while (dirent* e = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(comm, n) && n == name.substr(0, 15))
            found = pid_t(atoi(e->d_name));
    }
    closedir(dir);
    return found;
}

// How many times the thread went to sleep ("voluntary_ctxt_switches"), -1
// when it cannot be read.
inline long voluntarySwitches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// The thread sleeps in a wait (state S).
inline bool threadAsleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    return close != std::string::npos && all.compare(close + 2, 1, "S") == 0;
}

// How many times the thread woke over the next `ms` milliseconds (a window
// of measurement: a loaded machine can only make the count smaller).
inline long wakeUpsWithin(pid_t tid, unsigned ms)
{
    const long before = voluntarySwitches(tid);
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += time_t(ms / 1000);
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    return voluntarySwitches(tid) - before;
}

} // namespace testsupport
