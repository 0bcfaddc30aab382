#pragma once
// Runs a function in a child process whose file size limit is `limit` bytes,
// so that writes past it fail (EFBIG) as on a full disk. Returns the
// function's result, or -1 when the child did not end normally.

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

inline int resultWithFileSizeLimit(rlim_t limit, const std::function<bool()>& fn)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{limit, limit};
        setrlimit(RLIMIT_FSIZE, &lim);
        _exit(fn() ? 1 : 0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace testsupport
