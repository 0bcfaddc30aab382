#include "utils/system/CrashHandler.h"

#include "utils/system/Thread.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <cxxabi.h>
#include <execinfo.h>
#include <time.h>
#include <unistd.h>

namespace {

const char* const SIGNAL_NAMES[] = {
    "None",      "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGPOLL", "SIGPWR",  "SIGSYS",
};

const int FATAL_SIGNALS[] = {SIGABRT, SIGBUS, SIGSEGV, SIGFPE};
constexpr int MAX_FRAMES = 256;

// Builds one line in a fixed buffer and writes it with write(2): no malloc,
// no stdio, no locks.
class SafeLine
{
public:
    SafeLine()
    {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        long s = long(ts.tv_sec % 86400);
        text("[");
        num2(s / 3600);
        text(":");
        num2(s / 60 % 60);
        text(":");
        num2(s % 60);
        text(".");
        long ms = ts.tv_nsec / 1000000;
        put(char('0' + ms / 100));
        put(char('0' + ms / 10 % 10));
        put(char('0' + ms % 10));
        text("] - ");
    }
    SafeLine& text(const char* s)
    {
        while (s && *s)
            put(*s++);
        return *this;
    }
    SafeLine& num(long v)
    {
        char digits[24];
        int n = 0;
        unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
        do {
            digits[n++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0)
            put('-');
        while (n)
            put(digits[--n]);
        return *this;
    }
    SafeLine& ptr(const void* p)
    {
        uintptr_t u = uintptr_t(p);
        text("0x");
        char digits[2 * sizeof u];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[u & 0xf];
            u >>= 4;
        } while (u);
        while (n)
            put(digits[--n]);
        return *this;
    }
    // Writes the line; `newline` false leaves it open for a following write.
    void flush(bool newline = true)
    {
        if (newline)
            put('\n');
        size_t done = 0;
        while (done < m_len) {
            ssize_t w = write(STDERR_FILENO, m_buf + done, m_len - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += size_t(w);
        }
        m_len = 0;
    }

private:
    void num2(long v)
    {
        put(char('0' + v / 10 % 10));
        put(char('0' + v % 10));
    }
    void put(char c)
    {
        if (m_len < sizeof m_buf)
            m_buf[m_len++] = c;
    }
    char m_buf[256];
    size_t m_len = 0;
};

// Kernel id of the thread writing the crash report, 0 while none is.
std::atomic<pid_t> g_crashTid{0};

} // namespace

const char* signalName(int sig)
{
    if (sig >= 0 && sig < int(sizeof SIGNAL_NAMES / sizeof SIGNAL_NAMES[0]))
        return SIGNAL_NAMES[sig];
    return "UNKNOWN";
}

void installCrashHandler()
{
    // backtrace() loads its unwinder on first use; do it now, not in the handler.
    void* warm[2];
    backtrace(warm, 2);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigXXX_handler;
    // Not deferred: a fault inside the report re-enters the handler, which
    // then ends the process at once instead of the kernel killing it silently.
    sa.sa_flags = SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : FATAL_SIGNALS)
        sigaction(sig, &sa, nullptr);
}

void sigXXX_handler(int sig)
{
    bool fatal = false;
    for (int f : FATAL_SIGNALS)
        fatal = fatal || f == sig;

    pid_t tid = gettid();
    // A second thread crashing at the same time waits for the first report
    // to end the process; a fault inside the report ends it at once.
    pid_t none = 0;
    if (fatal && !g_crashTid.compare_exchange_strong(none, tid)) {
        if (none == tid)
            _exit(128 + sig);
        for (;;)
            pause();
    }

    int saved = errno;
    char name[Thread::SIGNAL_SAFE_NAME_LEN];
    Thread::copyNameSignalSafe(tid, name, sizeof name);
    SafeLine().text("SIGNAL ").text(signalName(sig)).text("(").num(sig).text("), current thread is ")
        .text(name).text(" (").num(tid).text(")").flush();
    if (!fatal) {
        errno = saved;
        return;
    }
    dump_backtrace();
    _exit(128 + sig);
}

void dump_backtrace()
{
    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    SafeLine().text("backtrace size is ").num(n).flush();
    for (int i = 0; i < n; ++i) {
        SafeLine line;
        line.text("#").num(i).text(": ").ptr(frames[i]).text(", ").flush(false);
        backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO); // ends with its own line feed
    }
    SafeLine().text("no more symbols").flush();
    struct timespec oneSecond = {1, 0};
    while (nanosleep(&oneSecond, &oneSecond) != 0 && errno == EINTR) {
    }
}

char* demangle(const char* symbol)
{
    if (!symbol)
        return nullptr;
    constexpr size_t MAX_NAME = 255;
    const char* open = strchr(symbol, '(');
    const char* close = open ? strchr(open, ')') : nullptr;
    const char* begin = open ? strchr(open, '_') : nullptr;
    if (begin && (!close || begin < close)) {
        size_t len = strcspn(begin, ")+");
        if (begin[len] != 0) {
            char mangled[MAX_NAME + 1];
            len = len < MAX_NAME ? len : MAX_NAME;
            memcpy(mangled, begin, len);
            mangled[len] = 0;
            int status = 0;
            char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
            if (status == 0 && readable)
                return readable;
            free(readable);
            return nullptr;
        }
    }
    size_t len = strcspn(symbol, " \t(");
    if (len == 0)
        return nullptr;
    len = len < MAX_NAME ? len : MAX_NAME;
    return strndup(symbol, len);
}
