/*
 * Runs a program and waits for it to end, or passes the arguments to an installed recorder
 * instead. Each run takes its own copy of the recorder, so replacing it affects later runs and not
 * one under way.
 */
#include "utils/system/CommandRunner.h"

#include "application_logger/ApplicationLogger.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::mutex g_recorderMutex;
CommandRunner::Recorder g_recorder;

int execute(const std::vector<std::string>& argv)
{
    // Everything the child needs is made before fork(): after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    // One more slot for the null pointer that execvp needs as the end of the list.
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        Log << "CommandRunner: fork failed for " << argv[0] << ": " << strerror(errno) << std::endl;
        return -1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives exec: without this, signals blocked in the calling thread would
        // stay blocked in the program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // output buffers.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            Log << "CommandRunner: waitpid failed for " << argv[0] << ": " << strerror(errno) << std::endl;
            return -1;
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A program killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

namespace CommandRunner {

int run(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return -1;
    Recorder recorder;
    {
        // The lock covers the copy alone, so a recorder may call setRecorder itself without
        // deadlock.
        std::lock_guard<std::mutex> lock(g_recorderMutex);
        recorder = g_recorder;
    }
    return recorder ? recorder(argv) : execute(argv);
}

Recorder setRecorder(Recorder recorder)
{
    std::lock_guard<std::mutex> lock(g_recorderMutex);
    std::swap(g_recorder, recorder);
    return recorder;
}

} // namespace CommandRunner
