// The logger: each thread builds its line in its own record; a finished line
// goes as one datagram to the local collector, or in its console form to
// standard error while unconnected. A repeated line is filtered.
#include "application_logger/ApplicationLogger.h"

#include "ThreadPeon.h"
#include "utils/Utils.h"
#include "utils/system/CommandRunner.h"
#include "utils/system/DevicePath.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <json/json.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDateTime>
#include <QString>
#include <QUrl>

ApplicationLogger Log;

namespace {

constexpr size_t MAX_TEXT = LOGGER_MSG_TEXT_SIZE - 1; // text bytes, without the NUL
constexpr size_t HEADER_SIZE = 13;                     // magic, seconds, nanoseconds, symbol
// A text of 3 bytes makes a datagram of 3 + 13 + 8 = 24 bytes.
constexpr size_t DATAGRAM_EXTRA = HEADER_SIZE + 8;     // header, NUL and 7 trailing bytes
const char SENDER_SYMBOL = '-';

// Runs as the key's destructor when a thread ends; a line that thread had begun but not finished
// is dropped with the record.
void deleteRecord(void* record) { delete static_cast<LOGGER_MSG*>(record); }

// "hh:mm:ss.mmm" in UTC.
void timeOfDay(const timespec* ts, char* out)
{
    Utils::getDateStringFromTimeSpec(ts, out, ' ', false, true, true);
}

} // namespace

// Pieces are appended without a lock because each thread has its own record. The shared fields are
// atomics or have a mutex, except savedStdErr: redirectStdErr() and restoreStdErr() must not run
// at the same time.
struct ApplicationLogger::Impl {
    pthread_key_t key;
    bool keyMade = false;
    std::atomic<bool> alive{true};

    std::atomic<int> logSock{-1};
    int savedStdErr = -1;
    std::atomic<bool> connected{false};
    std::atomic<FILE*> stdoutput{stderr};
    std::atomic<Callback> callback{nullptr};
    std::atomic<ClockFn> clock{nullptr};

    // Repeat filter, shared by all threads.
    pthread_mutex_t lastMsgMutex = PTHREAD_MUTEX_INITIALIZER;
    bool filterRedundantMsg = false;
    std::string lastMsg;
    int64_t lastMsgTvSec = 0;

    // Kernel log, opened on first use and kept open.
    std::mutex klogMutex;
    int klogFd = -1;

    // The calling thread's record, made on its first use. Null when the key could not be made,
    // after the logger's destruction or when memory is short; callers then drop the line.
    LOGGER_MSG* record()
    {
        if (!keyMade || !alive.load(std::memory_order_acquire))
            return nullptr;
        auto* r = static_cast<LOGGER_MSG*>(pthread_getspecific(key));
        if (!r) {
            r = new (std::nothrow) LOGGER_MSG;
            if (!r)
                return nullptr;
            // An empty first byte marks a line not yet begun; stampIfEmpty() and appendPiece()
            // depend on it.
            r->msg[0] = 0;
            r->len = 0;
            // An unregistered record would not be found by the next call nor freed at thread end,
            // so it is given up at once.
            if (pthread_setspecific(key, r) != 0) {
                delete r;
                return nullptr;
            }
        }
        return r;
    }

    void now(timespec* ts) const
    {
        ClockFn c = clock.load();
        if (c)
            c(ts);
        else
            clock_gettime(CLOCK_REALTIME, ts);
    }

    void stamp(LOGGER_MSG* r) const
    {
        timespec ts;
        now(&ts);
        memcpy(r->magic, LOGGER_MAGIC, 4);
        r->tv_sec = int32_t(ts.tv_sec);
        r->tv_nsec = int32_t(ts.tv_nsec);
        r->senderSymbol = SENDER_SYMBOL;
    }

    // Stamps only before the first piece, so a line carries the time it was begun, not the time it
    // was finished.
    void stampIfEmpty(LOGGER_MSG* r) const
    {
        if (r->msg[0] == 0)
            stamp(r);
    }
};

ApplicationLogger::ApplicationLogger() : m_impl(new Impl)
{
    m_impl->keyMade = pthread_key_create(&m_impl->key, deleteRecord) == 0;
    // Stays the default mutex it was made as when the shared attribute fails.
    MutexAttr::pthread_mutex_robust_init(&m_impl->lastMsgMutex);
}

ApplicationLogger::~ApplicationLogger()
{
    // Objects destroyed after this one may still log: they find the logger
    // dead and log nothing, so the state itself is kept.
    m_impl->alive.store(false, std::memory_order_release);
    // Key destructors run when a thread ends, not at process exit, so the record of the thread
    // running this is freed by hand and then cleared against a second delete. The key is kept for
    // threads still running.
    if (m_impl->keyMade) {
        deleteRecord(pthread_getspecific(m_impl->key));
        pthread_setspecific(m_impl->key, nullptr);
    }
}

// ---- Pieces -----------------------------------------------------------------

ApplicationLogger& ApplicationLogger::appendPiece(const char* text, size_t len, size_t maxLine)
{
    LOGGER_MSG* r = m_impl->record();
    if (!r)
        return *this;
    m_impl->stampIfEmpty(r);
    // A line whose first byte is NUL (from a '\0' character) counts as empty even though its len
    // is 1, so the next piece overwrites it.
    size_t cur = r->msg[0] ? r->len : 0;
    // With 4 bytes left, a 6-byte piece is dropped, yet a 3-byte piece after it still goes in.
    if (cur + len > maxLine)
        return *this; // dropped whole, never cut
    memcpy(r->msg + cur, text, len);
    r->len = uint32_t(cur + len);
    r->msg[r->len] = 0;
    return *this;
}

ApplicationLogger& ApplicationLogger::append(const char* text, size_t len)
{
    return appendPiece(text, len, MAX_TEXT);
}

// Scalars keep the line under 65535 bytes; texts may reach it.
#define LOGGER_FORMAT_PIECE(type, fmt, cast)                                   \
    ApplicationLogger& ApplicationLogger::operator<<(type v)                   \
    {                                                                          \
        char buf[512];                                                         \
        int n = snprintf(buf, sizeof buf, fmt, cast(v));                       \
        if (n < 0 || size_t(n) >= sizeof buf)                                  \
            return appendPiece("", 0, MAX_TEXT - 1);                           \
        return appendPiece(buf, size_t(n), MAX_TEXT - 1);                      \
    }

// unsigned char and signed char, and so the 8-bit integer types, print as numbers; only plain char
// prints as a character. The buffer holds the longest result: "%f" of the largest double takes 309
// digits, a point and 6 decimals, 317 characters with a sign.
LOGGER_FORMAT_PIECE(unsigned char, "%u", unsigned)
LOGGER_FORMAT_PIECE(unsigned short, "%u", unsigned)
LOGGER_FORMAT_PIECE(unsigned int, "%u", unsigned)
LOGGER_FORMAT_PIECE(unsigned long, "%lu", (unsigned long))
LOGGER_FORMAT_PIECE(unsigned long long, "%llu", (unsigned long long))
LOGGER_FORMAT_PIECE(signed char, "%d", int)
LOGGER_FORMAT_PIECE(short, "%d", int)
LOGGER_FORMAT_PIECE(int, "%d", int)
LOGGER_FORMAT_PIECE(bool, "%d", int)
LOGGER_FORMAT_PIECE(long, "%ld", (long))
LOGGER_FORMAT_PIECE(long long, "%lld", (long long))
LOGGER_FORMAT_PIECE(char, "%c", int)
LOGGER_FORMAT_PIECE(float, "%f", double)
LOGGER_FORMAT_PIECE(double, "%f", double)
LOGGER_FORMAT_PIECE(long double, "%f", double)

ApplicationLogger& ApplicationLogger::operator<<(const char* v)
{
    return v ? append(v, strlen(v)) : append("NULL", 4);
}
// Measured with strlen, so a string with a NUL inside is added only up to it.
ApplicationLogger& ApplicationLogger::operator<<(const std::string& v) { return append(v.c_str(), strlen(v.c_str())); }
ApplicationLogger& ApplicationLogger::operator<<(const Json::Value& v)
{
    // A writer per call: a shared one would be written by several threads.
    Json::StyledWriter writer;
    return append(writer.write(v));
}
ApplicationLogger& ApplicationLogger::operator<<(const std::stringstream& v) { return append(v.str()); }
ApplicationLogger& ApplicationLogger::operator<<(const std::ostringstream& v) { return append(v.str()); }
ApplicationLogger& ApplicationLogger::operator<<(const QString& v) { return append(v.toUtf8().toStdString()); }
ApplicationLogger& ApplicationLogger::operator<<(const QUrl& v) { return *this << v.toString(); }
ApplicationLogger& ApplicationLogger::operator<<(const QDateTime& v) { return *this << v.toString(Qt::TextDate); }

// The manipulator is neither called nor looked at: std::flush finishes the line just as std::endl
// does. With no piece before it, an empty line is stamped and sent.
ApplicationLogger& ApplicationLogger::operator<<(std::ostream& (*)(std::ostream&))
{
    LOGGER_MSG* r = m_impl->record();
    if (!r)
        return *this;
    m_impl->stampIfEmpty(r);
    if (r->msg[0] == 0)
        r->len = 0;
    sendMsg(r);
    return *this;
}

// ---- Sending ----------------------------------------------------------------

void ApplicationLogger::sendMsg(LOGGER_MSG* r)
{
    // One trailing newline is removed, such as the one the JSON writer adds, since the console
    // form supplies its own. It also makes "abc\n" and "abc" equal for the repeat filter.
    if (r->len > 0 && r->msg[r->len - 1] == '\n')
        r->msg[--r->len] = 0;

    bool send = true;
    pthread_mutex_lock(&m_impl->lastMsgMutex);
    const int64_t sec = r->tv_sec;
    // For the same text three times in quick succession, the first goes out in full, the second is
    // replaced by REPEAT_NOTICE and the third is dropped. Another text from any thread in between
    // starts this over.
    if (m_impl->lastMsg.size() != r->len || memcmp(m_impl->lastMsg.data(), r->msg, r->len) != 0) {
        m_impl->filterRedundantMsg = false;
        // Keeps the original text, never the notice, so that the next repeat still compares equal.
        m_impl->lastMsg.assign(r->msg, r->len);
        m_impl->lastMsgTvSec = sec;
    } else if (sec >= m_impl->lastMsgTvSec + REPEAT_NOTICE_PERIOD_S || sec < m_impl->lastMsgTvSec) {
        // Repeats that go on give one notice per period. A clock set back also lands here: with
        // the last time at 1000 and the clock now at 400, the notice would otherwise stay silent
        // until 1000 plus the period.
        m_impl->lastMsgTvSec = sec;
        m_impl->filterRedundantMsg = true;
        r->len = uint32_t(strlen(REPEAT_NOTICE));
        memcpy(r->msg, REPEAT_NOTICE, r->len + 1);
    } else if (m_impl->filterRedundantMsg) {
        send = false;
    } else {
        // lastMsgTvSec is left alone, so the period to the next notice counts from the full line,
        // not from this first notice.
        m_impl->filterRedundantMsg = true;
        r->len = uint32_t(strlen(REPEAT_NOTICE));
        memcpy(r->msg, REPEAT_NOTICE, r->len + 1);
    }
    // Released before the output, so a slow send or console does not hold up other threads. Lines
    // of different threads may therefore leave in another order than they passed the filter.
    pthread_mutex_unlock(&m_impl->lastMsgMutex);

    if (send) {
        if (m_impl->connected.load(std::memory_order_acquire)) {
            // The 7 bytes after the NUL carry nothing: zero them where the text area has them.
            size_t tail = std::min<size_t>(7, LOGGER_MSG_TEXT_SIZE - r->len - 1);
            memset(r->msg + r->len + 1, 0, tail);
            ssize_t n = ::send(m_impl->logSock.load(), r, r->len + DATAGRAM_EXTRA, MSG_NOSIGNAL);
            // The socket does not block, so a full send buffer is an error here too. The line is
            // not sent again, and the message goes to stdout because logging it would re-enter
            // this method.
            if (n < 0) {
                fputs("OUCH\n", stdout);
                fflush(stdout);
                Utils::monotonicSleepMs(10);
            }
            // The callback gets the thread's own record, which is emptied right after: it must
            // copy what it keeps, and must not log, as that would write into the same record.
            Callback cb = m_impl->callback.load();
            if (cb)
                cb(r);
        } else {
            char tod[Utils::DATE_STRING_SIZE];
            timespec ts{r->tv_sec, r->tv_nsec};
            timeOfDay(&ts, tod);
            FILE* out = m_impl->stdoutput.load();
            fprintf(out, "[%s] %c %s\n", tod, r->senderSymbol, r->msg);
            fflush(out);
        }
    }
    // Done for filtered lines too, so that the next piece begins a new line with a new stamp.
    r->msg[0] = 0;
    r->len = 0;
}

void ApplicationLogger::formatMsg(const LOGGER_MSG* record, char* output)
{
    timespec ts;
    char symbol;
    const char* text;
    size_t len;
    if (memcmp(record->magic, LOGGER_MAGIC, 4) == 0) {
        ts = {record->tv_sec, record->tv_nsec};
        symbol = record->senderSymbol;
        text = record->msg;
        len = strnlen(record->msg, LOGGER_MSG_TEXT_SIZE);
    } else {
        // Without the magic the data is plain text, such as what redirectStdErr() lets through to
        // the socket. It has no time of its own, so the current time is shown.
        clock_gettime(CLOCK_REALTIME, &ts);
        symbol = SENDER_SYMBOL;
        text = record->rawlog;
        len = strnlen(record->rawlog, LOGGER_MSG_TEXT_SIZE);
    }
    if (len > 0 && text[len - 1] == '\n')
        --len;
    char tod[Utils::DATE_STRING_SIZE];
    timeOfDay(&ts, tod);
    // `output` must have room for FORMATTED_SIZE bytes; a longer line is cut there and loses its
    // newline.
    snprintf(output, FORMATTED_SIZE, "[%s] %c %.*s\n", tod, symbol, int(len), text);
}

void ApplicationLogger::log(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vlog(format, ap);
    va_end(ap);
}

void ApplicationLogger::vlog(const char* format, va_list args)
{
    LOGGER_MSG* r = m_impl->record();
    if (!r)
        return;
    // Writes from the start of the thread's record, replacing any pieces added with << and not yet
    // finished, so finish such a line first.
    m_impl->stamp(r);
    int n = vsnprintf(r->msg, LOGGER_MSG_TEXT_SIZE, format, args);
    // vsnprintf returns the length the whole text would have had. A text that is too long is thus
    // cut to MAX_TEXT, whereas << drops a piece that does not fit.
    r->len = n < 0 ? 0 : uint32_t(std::min<size_t>(size_t(n), MAX_TEXT));
    r->msg[r->len] = 0;
    sendMsg(r);
}

// ---- Kernel log ---------------------------------------------------------------

void ApplicationLogger::klog(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vklog(format, ap);
    va_end(ap);
}

void ApplicationLogger::vklog(const char* format, va_list args)
{
    int fd;
    {
        // Covers only the opening. Each caller then builds its own line and hands it over in a
        // single write().
        std::lock_guard<std::mutex> lock(m_impl->klogMutex);
        if (m_impl->klogFd < 0)
            m_impl->klogFd = open(DevicePath::get("/dev/ttyprintk").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        fd = m_impl->klogFd;
    }
    if (fd < 0) {
        // Tell whoever is logged in; the next line tries the device again.
        CommandRunner::run({"wall", "fp", "issues"});
        return;
    }
    // The head "[hh:mm:ss.mmm] " takes 15 bytes; with MAX_TEXT bytes of text and the newline that
    // is LOGGER_MSG_TEXT_SIZE + 15, within the 32 spare bytes.
    std::string line(LOGGER_MSG_TEXT_SIZE + 32, '\0');
    timespec ts;
    m_impl->now(&ts);
    char tod[Utils::DATE_STRING_SIZE];
    timeOfDay(&ts, tod);
    int head = snprintf(&line[0], 32, "[%s] ", tod);
    int n = vsnprintf(&line[size_t(head)], LOGGER_MSG_TEXT_SIZE, format, args);
    size_t len = size_t(head) + (n < 0 ? 0 : std::min<size_t>(size_t(n), MAX_TEXT));
    // Overwrites the NUL left by vsnprintf; write() gets an explicit length and needs none.
    line[len++] = '\n';
    ssize_t w = write(fd, line.data(), len);
    (void)w; // nowhere left to report a failed kernel-log write
}

// ---- Collector connection ------------------------------------------------------

bool ApplicationLogger::connect(int)
{
    // Connecting a datagram socket only fixes its destination and sends nothing, so success does
    // not show that a collector is listening. The int argument is unused.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(COLLECTOR_PORT);
    inet_pton(AF_INET, COLLECTOR_ADDRESS, &addr.sin_addr);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (s >= 0)
            close(s);
        fputs("CONNECT TO SOCKET LOOPBACK FAILED\n", stdout);
        fflush(stdout);
        *this << "Unable to connect to logger" << std::endl;
        return false;
    }
    // The descriptor is stored before `connected` is set, so a thread that sees the flag finds a
    // descriptor to send on. On a reconnection the old one is closed only after the swap.
    int old = m_impl->logSock.exchange(s);
    m_impl->connected.store(true, std::memory_order_release);
    if (old >= 0)
        close(old);
    *this << "Connected to application logger" << std::endl;
    return true;
}

void ApplicationLogger::disconnect()
{
    // Stop new lines first, let lines in flight leave, then close: a line
    // never goes to a descriptor number that was closed and reused.
    m_impl->connected.store(false, std::memory_order_release);
    Utils::monotonicSleepMs(1000);
    // The exchange leaves -1 behind, so a second call closes nothing.
    int s = m_impl->logSock.exchange(-1);
    if (s >= 0)
        close(s);
}

bool ApplicationLogger::connected() const { return m_impl->connected.load(std::memory_order_acquire); }

void ApplicationLogger::redirectStdErr()
{
    // A second redirection would save the socket as the original standard error, and
    // restoreStdErr() could no longer bring the real one back.
    if (!connected() || m_impl->savedStdErr >= 0)
        return;
    // Text still buffered belongs to the old target and must leave before the descriptor changes;
    // restoreStdErr() does the same in the other direction.
    fflush(stderr);
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0)
        return;
    if (dup2(m_impl->logSock.load(), STDERR_FILENO) < 0) {
        close(saved);
        return;
    }
    m_impl->savedStdErr = saved;
}

void ApplicationLogger::restoreStdErr()
{
    // Needed even after disconnect(): standard error is a duplicate that keeps the socket open,
    // and unconnected lines written to stderr would still go there.
    if (m_impl->savedStdErr < 0)
        return;
    fflush(stderr);
    dup2(m_impl->savedStdErr, STDERR_FILENO);
    close(m_impl->savedStdErr);
    m_impl->savedStdErr = -1;
}

void ApplicationLogger::setCallBack(Callback cb) { m_impl->callback.store(cb); }
void ApplicationLogger::defToStdout() { m_impl->stdoutput.store(stdout); }
void ApplicationLogger::defToStderr() { m_impl->stdoutput.store(stderr); }
void ApplicationLogger::setClock(ClockFn clock) { m_impl->clock.store(clock); }

namespace {
// Owns `arg` and frees it. Run as a job, it builds the line in the record of the ThreadPeon thread
// and stamps it with the time of running, not of defer().
void* logDeferred(void* arg)
{
    auto* value = static_cast<Json::Value*>(arg);
    Log << *value << std::endl;
    delete value;
    return nullptr;
}
} // namespace

void ApplicationLogger::defer(const Json::Value& value)
{
    // The caller's value may change or be gone before the job runs, hence the copy. It is freed
    // once in either case: by the job when push() accepts it, or by the direct call when push()
    // refuses.
    auto* copy = new Json::Value(value);
    // Without the deferred-work thread (or with its queue full) the line is
    // logged at once rather than lost.
    if (!ThreadPeon::push("ApplicationLogger", "__defered", logDeferred, copy, false))
        logDeferred(copy);
}
