// Linked into every test program: sanitizer reports go to the descriptor 2
// the program started with. Tests capture descriptor 2 into a file while a
// graph runs (to check its log lines); a report written there was lost with
// the file when the sanitizer aborted the process, and the run showed only
// "Subprocess aborted".
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace {

const bool reportsToTheFirstStderr = [] {
    const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return fd >= 0;
}();

} // namespace
#endif
#endif
