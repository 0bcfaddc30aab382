/*
 * Passes messages between threads of one process through named, bounded, prioritised queues held
 * in memory. A Queue opens two descriptors on its name, one to read and one to write, and both
 * share a SharedQueue found through a process-wide table. Senders copy messages into per-priority
 * buckets and readers copy them out, with one mutex and two conditions blocking either side when
 * the queue is full or empty. Lazy messages may be held for a gather window, so that a reader
 * wakes once for several of them.
 */
#include "utils/system/Queue.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace {

// One named queue, shared by every descriptor opened on its name.
class SharedQueue
{
public:
    SharedQueue(long maxMsg, long msgSize) : m_maxMsg(size_t(maxMsg)), m_msgSize(size_t(msgSize))
    {
        pthread_mutex_init(&m_mutex, nullptr);
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        // Both the gather window and receiveUntil() deadlines are therefore monotonic times; a
        // caller must compute its deadline on that clock.
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        pthread_cond_init(&m_notEmpty, &ca);
        pthread_cond_init(&m_notFull, &ca);
        pthread_condattr_destroy(&ca);
    }
    ~SharedQueue()
    {
        pthread_cond_destroy(&m_notEmpty);
        pthread_cond_destroy(&m_notFull);
        pthread_mutex_destroy(&m_mutex);
    }

    // 0 or an errno value.
    int send(const void* msg, size_t size, unsigned prio, bool nonBlock, bool lazy)
    {
        if (size > m_msgSize)
            return EMSGSIZE;
        std::vector<char> buf;
        MutexLock lock(m_mutex);
        // Checked again after each wait, as another sender may have taken the freed place first.
        while (m_count >= m_maxMsg) {
            if (nonBlock)
                return EAGAIN;
            pthread_cond_wait(&m_notFull, &m_mutex);
        }
        // Reuses the capacity of a buffer that takeLocked() gave back, which usually spares an
        // allocation.
        if (!m_spare.empty()) {
            buf.swap(m_spare.back());
            m_spare.pop_back();
        }
        buf.assign(static_cast<const char*>(msg), static_cast<const char*>(msg) + size);
        m_byPrio[prio].push_back(std::move(buf));
        // The gather window runs from this first message; later ones do not extend it.
        if (++m_count == 1)
            clock_gettime(CLOCK_MONOTONIC, &m_firstAt);
        // A lazy message ends the holding once the queue is a quarter full: with m_maxMsg 100, the
        // 25th does. Below 4 the quarter is 0, so no message is held.
        if (!lazy || m_count >= m_maxMsg / 4)
            m_takeNow = true;
        // A lazy message into a held queue leaves the reader asleep.
        if (m_takeNow || m_count == 1)
            pthread_cond_signal(&m_notEmpty);
        return 0;
    }

    // Bytes received, or -errno.
    long receive(void* msg, size_t size, bool nonBlock)
    {
        // takeLocked() copies a whole message without knowing the buffer's size, so the buffer
        // must hold the largest one send() accepts.
        if (size < m_msgSize)
            return -EMSGSIZE;
        MutexLock lock(m_mutex);
        while (m_count == 0) {
            if (nonBlock)
                return -EAGAIN;
            pthread_cond_wait(&m_notEmpty, &m_mutex);
        }
        // A non-blocking read never waits for the window.
        if (m_gatherNs > 0 && !m_takeNow && !nonBlock) {
            // With a 5 ms window and a first message at 10.998 s, the nanoseconds reach 1003000000
            // and are carried over, giving 11.003 s. A reader that comes after that time does not
            // wait.
            timespec until = m_firstAt;
            until.tv_sec += time_t(m_gatherNs / 1000000000u);
            until.tv_nsec += long(m_gatherNs % 1000000000u);
            if (until.tv_nsec >= 1000000000L) {
                until.tv_nsec -= 1000000000L;
                ++until.tv_sec;
            }
            while (!m_takeNow && pthread_cond_timedwait(&m_notEmpty, &m_mutex, &until) != ETIMEDOUT) {
            }
            // The window is over for the whole batch: the following reads take the rest without
            // waiting, until the queue is empty.
            m_takeNow = true;
        }
        return takeLocked(msg);
    }

    // The next message, m_mutex held and m_count > 0.
    long takeLocked(void* msg)
    {
        // Drained buckets stay in the map, so empty ones are passed over to reach the highest
        // priority that has a message.
        for (auto& bucket : m_byPrio) {
            if (bucket.second.empty())
                continue;
            std::vector<char>& front = bucket.second.front();
            size_t len = front.size();
            memcpy(msg, front.data(), len);
            if (m_spare.size() < MAX_SPARE)
                m_spare.push_back(std::move(front));
            bucket.second.pop_front();
            // Empty again: the next lazy message opens a new window.
            if (--m_count == 0)
                m_takeNow = false;
            pthread_cond_signal(&m_notFull);
            return long(len);
        }
        return -EIO; // unreachable: m_count says a message is there
    }

    // Bytes received, -ETIMEDOUT at the deadline or -EINTR on a wake-up.
    long receiveUntil(void* msg, size_t size, const timespec& deadline)
    {
        if (size < m_msgSize)
            return -EMSGSIZE;
        MutexLock lock(m_mutex);
        // Ignores the gather window: any queued message is taken at once.
        while (m_count == 0 && !m_woken) {
            if (pthread_cond_timedwait(&m_notEmpty, &m_mutex, &deadline) == ETIMEDOUT && m_count == 0)
                return -ETIMEDOUT;
        }
        // A wake-up goes before a waiting message, which stays queued for the next call. One that
        // came before this call ends it immediately.
        if (m_woken) {
            m_woken = false;
            return -EINTR;
        }
        return takeLocked(msg);
    }

    void wake()
    {
        MutexLock lock(m_mutex);
        m_woken = true;
        // Readers blocked in receive() wake too, but find m_count still 0 and wait again.
        pthread_cond_broadcast(&m_notEmpty);
    }

    size_t count()
    {
        MutexLock lock(m_mutex);
        return m_count;
    }
    size_t maxMsg() const { return m_maxMsg; }
    void setGatherNs(uint64_t ns)
    {
        MutexLock lock(m_mutex);
        // A reader already waiting in a window keeps the end it computed; the new length counts
        // from the next receive().
        m_gatherNs = ns;
    }

private:
    static constexpr size_t MAX_SPARE = 32; // buffers kept for reuse

    const size_t m_maxMsg;
    const size_t m_msgSize;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_notEmpty;
    pthread_cond_t m_notFull;
    size_t m_count = 0;
    uint64_t m_gatherNs = 0;
    timespec m_firstAt{0, 0}; // when the queue last stopped being empty
    // Messages wait for no window: a message that wakes came (or the window
    // ended) since the queue was last empty.
    bool m_takeNow = false;
    bool m_woken = false; // a wake() not yet seen by receiveUntil
    // Highest priority first; within one priority, oldest first.
    std::map<unsigned, std::deque<std::vector<char>>, std::greater<unsigned>> m_byPrio;
    std::vector<std::vector<char>> m_spare;
};

// The names of the process, as the system's queue names would be.
pthread_mutex_t g_namesMutex = PTHREAD_MUTEX_INITIALIZER;
// Allocated once and never deleted, so queues destroyed late in the process's exit can still erase
// their names. Callers hold g_namesMutex.
std::map<std::string, std::shared_ptr<SharedQueue>>& names()
{
    static auto* table = new std::map<std::string, std::shared_ptr<SharedQueue>>();
    return *table;
}

} // namespace

// Shares ownership of the queue, so messages outlive the name's removal until the last descriptor
// goes. The blocking mode belongs to the descriptor, letting the two ends differ.
struct Queue::Descriptor {
    std::shared_ptr<SharedQueue> queue;
    bool nonBlock;
};

namespace {

// Opens (creating when `create`) the named queue: a descriptor or null with errno set.
Queue::Descriptor* openQueue(const char* name, bool create, long maxMsg, long msgSize, bool nonBlock)
{
    MutexLock lock(g_namesMutex);
    // An existing queue keeps its own sizes; maxMsg and msgSize count only when one is created.
    auto it = names().find(name);
    if (it != names().end())
        return new Queue::Descriptor{it->second, nonBlock};
    if (!create) {
        errno = ENOENT;
        return nullptr;
    }
    if (maxMsg <= 0 || msgSize <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto q = std::make_shared<SharedQueue>(maxMsg, msgSize);
    names()[name] = q;
    return new Queue::Descriptor{q, nonBlock};
}

} // namespace

namespace {

// FNV-1a of a text.
uint32_t digest(const std::string& text)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

} // namespace

std::string Queue::systemName(const std::string& name)
{
    std::string base = formatName(name);
    const std::string pid = "-" + std::to_string(int(getpid()));
    if (base.size() + pid.size() > NAME_MAX_LEN) {
        // Names are made of nodes' free-text names: two that differ only past
        // the cut (an identifier at the end) must not share a queue, so the
        // digest of the whole name replaces the end, cut at a whole character.
        char tail[10];
        snprintf(tail, sizeof tail, "~%08x", unsigned(digest(base)));
        // Leaves room for the pid and the 9 visible characters of the tail ("~" and 8 hex digits);
        // the tenth byte of the array is the terminating null.
        base = Utils::utf8Prefix(base, NAME_MAX_LEN - pid.size() - (sizeof tail - 1)) + tail;
    }
    return base + pid;
}

// Gives exactly one slash, at the front: "a/b" becomes "/a-b", and an empty name becomes "/".
std::string Queue::formatName(const std::string& name)
{
    std::string out = name;
    if (out.empty() || out[0] != '/')
        out.insert(out.begin(), '/');
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i] == '/')
            out[i] = '-';
    return out;
}

Queue::Queue(const std::string& name, long queueSize, long msgSize, bool readNonBlock, bool writeNonBlock)
    : m_readNonBlock(readNonBlock), m_writeNonBlock(writeNonBlock)
{
    snprintf(m_Qname, sizeof m_Qname, "%s", systemName(name).c_str());

    m_readQ = openQueue(m_Qname, true, queueSize, msgSize, readNonBlock);
    if (!m_readQ) {
        Application::notifyConstructorError(std::string("Queue:mq_open (RD) failed for ") + m_Qname + " err "
                                            + strerror(errno) + "\n");
        return;
    }
    // The name exists by now, so the zero sizes are not looked at.
    m_writeQ = openQueue(m_Qname, false, 0, 0, writeNonBlock);
    if (!m_writeQ) {
        Application::notifyConstructorError(std::string("Queue:mq_open (WR) failed for ") + m_Qname + " err "
                                            + strerror(errno) + "\n");
        return;
    }
    Log << "QUEUE " << m_Qname << " ready." << std::endl;
}

Queue::~Queue()
{
    {
        MutexLock lock(g_namesMutex);
        names().erase(m_Qname);
    }
    delete m_readQ;
    delete m_writeQ;
}

bool Queue::send(const void* msg, size_t size, unsigned prio, bool lazy)
{
    int err = m_writeQ ? m_writeQ->queue->send(msg, size, prio, m_writeQ->nonBlock, lazy) : EBADF;
    if (err == 0)
        return true;
    // A non-blocking writer learns of a failure from the return value alone, so a full queue does
    // not flood the log.
    if (!m_writeNonBlock)
        Log << m_Qname << " send error: " << strerror(err) << std::endl;
    return false;
}

bool Queue::recv(void* msg, size_t size)
{
    long n = m_readQ ? m_readQ->queue->receive(msg, size, m_readQ->nonBlock) : -EBADF;
    if (n >= 0)
        return true;
    // An empty queue is an ordinary result for a non-blocking reader and is not logged.
    if (n != -EAGAIN)
        Log << m_Qname << " recv err " << strerror(int(-n)) << std::endl;
    return false;
}

bool Queue::recvUntil(void* msg, size_t size, const timespec& deadline)
{
    long n = m_readQ ? m_readQ->queue->receiveUntil(msg, size, deadline) : -EBADF;
    if (n >= 0)
        return true;
    if (n != -ETIMEDOUT && n != -EINTR)
        Log << m_Qname << " recv err " << strerror(int(-n)) << std::endl;
    return false;
}

void Queue::wake()
{
    if (m_readQ)
        m_readQ->queue->wake();
}

void Queue::setGatherWindowMs(unsigned ms)
{
    // Widened before multiplying, so large values do not overflow 32 bits. 0 turns the holding
    // off.
    if (m_readQ)
        m_readQ->queue->setGatherNs(uint64_t(ms) * 1000000u);
}

float Queue::usage() const
{
    if (!m_readQ)
        return 0.0f;
    // From 0 to 1: 25 messages in a queue of 100 give 0.25.
    return float(m_readQ->queue->count()) / float(m_readQ->queue->maxMsg());
}
