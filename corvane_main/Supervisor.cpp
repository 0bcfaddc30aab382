/*
 * Forks the working process, waits for its end and loops or stops on its exit code, relaying
 * signals to it meanwhile. run() and the signal handlers share childPid, and run() blocks the
 * relayed signals around the fork so that the handlers find it settled. installSignals() has to
 * come before run(), since the child inherits the ignored SIGUSR2 from it.
 */
#include "Supervisor.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/system/CrashHandler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The current working process; 0 while there is none and in the child itself.
std::atomic<pid_t> childPid{0};
unsigned g_powerCutWaitMs = Supervisor::POWER_CUT_WAIT_MS;

static_assert(std::atomic<pid_t>::is_always_lock_free, "used from signal handlers");

void onArchiveReady(int)
{
    Application::setArchiveReady();
    pid_t pid = childPid.load();
    // kill with a pid of 0 would signal the whole process group, the parent included.
    if (pid != 0)
        kill(pid, SIGUSR2);
}

void forwardInterrupt(int)
{
    pid_t pid = childPid.load();
    if (pid != 0)
        kill(pid, SIGTERM);
}

void setHandler(int sig, void (*handler)(int))
{
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void sleepMs(unsigned ms)
{
    timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest into left, so a signal does not start the wait afresh.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

namespace Supervisor {

void installSignals()
{
    setHandler(SIGUSR1, onArchiveReady);
    // Ignored signals stay ignored across fork: a SIGUSR2 relayed before the child has a handler
    // of its own is dropped instead of ending it.
    signal(SIGUSR2, SIG_IGN);
}

void setPowerCutWaitMs(unsigned ms) { g_powerCutWaitMs = ms; }

int run(const std::function<int()>& body)
{
    int lastCode = 0;
    for (;;) {
        // Text still buffered at the fork would be copied into the child and written twice.
        fflush(stdout);
        fflush(stderr);
        // An interrupt or an archive-ready signal that comes while the
        // child is being made waits until childPid names it.
        sigset_t relayed, previous;
        sigemptyset(&relayed);
        sigaddset(&relayed, SIGINT);
        sigaddset(&relayed, SIGUSR1);
        sigprocmask(SIG_BLOCK, &relayed, &previous);
        pid_t pid = fork();
        if (pid < 0) {
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            Log << "ERROR, fork failed: " << strerror(errno) << std::endl;
            break;
        }
        if (pid == 0) {
            childPid = 0;
            // The child's own handlers come with the working process; until
            // then an interrupt does what it does by default.
            signal(SIGINT, SIG_DFL);
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            int code = body();
            fflush(stdout);
            fflush(stderr);
            // _exit skips the exit handlers and static destructors copied from the parent; it
            // flushes no stdio either, hence the two calls above.
            _exit(code);
        }
        childPid = pid;
        setHandler(SIGINT, forwardInterrupt);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        Log << "Corvane has pid " << int(pid) << std::endl;

        int status = 0;
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // Once reaped, the pid may be given to another process, so the handlers must stop using
        // it.
        childPid = 0;
        if (r < 0) {
            Log << "ERROR, waitpid failed: " << strerror(errno) << std::endl;
            break;
        }
        if (WIFEXITED(status)) {
            lastCode = WEXITSTATUS(status);
            Log << "Corvane has exited with exit status " << lastCode << std::endl;
        } else if (WIFSIGNALED(status)) {
            int sig = WTERMSIG(status);
            const char* name = sig == 0 ? "UNKNOWN" : signalName(sig);
            Log << "Corvane has died with signal " << name << "(" << sig << ")" << std::endl;
        }

        // lastCode outlives the round: after an exit with 1, a next child killed by a signal is
        // restarted too, while a first child killed that way leaves 0 and ends the loop.
        if (lastCode == 1) {
            Log << "Restart corvane ..." << std::endl;
        } else if (lastCode == 3) {
            Log << "Power cut -> wait, then attempt restart" << std::endl;
            sleepMs(g_powerCutWaitMs);
        } else {
            break;
        }
    }
    Log << "BREAK" << std::endl;
    Log << "CORVANE supervisor -> EXIT" << std::endl;
    return 0;
}

} // namespace Supervisor
