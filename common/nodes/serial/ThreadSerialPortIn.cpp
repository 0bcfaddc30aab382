/*
 * Receives in a loop with two states: while the device works it waits, reads, dates and delivers
 * each chunk, and once the device is lost it only tries to reopen it. Waits and sleeps last at
 * most 100 ms, so a stop request is noticed soon. m_threadMutex guards the receiver list, which
 * other threads change, and m_readBytes carries the byte count to whoever calls publishLoad. The
 * hooks are read without a lock and so must be set before the thread starts.
 */
#include "nodes/serial/ThreadSerialPortIn.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

ThreadSerialPortIn::ThreadSerialPortIn(const std::string& name, int fd, ThreadedNode* owner, const SerialPortInfo& info)
    : Thread(name, true, RT_PRIO), m_fd(fd), m_pOwner(owner), m_info(info),
      m_charDurationUs(SerialPortSettings::charDurationUs(info))
{
    Utils::now_monotonic(&m_lastReadTs);
    // Falls back to a plain mutex, so that later locks and the destructor still have an
    // initialized one.
    if (MutexAttr::pthread_mutex_robust_init(&m_threadMutex) != 0) {
        Application::notifyConstructorError("ThreadSerialPortIn:ThreadSerialPortIn: failed to initialize m_threadMutex\n");
        pthread_mutex_init(&m_threadMutex, nullptr);
    }
}

ThreadSerialPortIn::~ThreadSerialPortIn() { pthread_mutex_destroy(&m_threadMutex); }

void ThreadSerialPortIn::setRcvCallBack(serialRcvCb cb, void* arg)
{
    // exec holds the same mutex while it delivers, so once a removal returns, no call with that
    // arg is running or will follow.
    MutexLock lock(m_threadMutex);
    if (cb)
        m_rcvCallBacks.push_back(serialRcvCbNode{cb, arg});
    else
        m_rcvCallBacks.remove_if([arg](const serialRcvCbNode& n) { return n.pArg == arg; });
}

float ThreadSerialPortIn::publishLoad(uint32_t baudrate)
{
    timespec now;
    Utils::now_monotonic(&now);
    double seconds = double(Utils::usecDiff(&now, &m_lastReadTs)) / 1e6;
    // Read and reset in one step, so bytes arriving meanwhile count for the next period. For
    // example, 960 bytes in one second at 9600 baud give 100, a full line with ten-bit characters.
    uint32_t bytes = m_readBytes.exchange(0);
    m_lastReadTs = now;
    if (baudrate == 0 || seconds <= 0)
        return 0.0f;
    return float(double(bytes) * 1000.0 / (double(baudrate) * seconds));
}

void ThreadSerialPortIn::setLost(bool lost)
{
    // Only a change is logged and passed to the hook, not each failed read.
    if (lost == m_lost)
        return;
    m_lost = lost;
    if (lost)
        Log << "Serial port " << m_info.portName << " lost (" << m_info.itfname << "), reopening" << std::endl;
    else
        Log << "Serial port " << m_info.portName << " reopened (" << m_info.itfname << ")" << std::endl;
    if (m_linkFn)
        m_linkFn(lost);
}

bool ThreadSerialPortIn::tryReopen()
{
    // Same descriptor number: the transmit thread writes to the new device.
    return m_reopenFn ? m_reopenFn(m_fd) : SerialPortSettings::reopenOnto(m_fd, m_info);
}

void ThreadSerialPortIn::exec()
{
    char buf[READ_SIZE];
    unsigned failures = 0;
    uint64_t lastReopenMs = 0;
    while (!Application::theEnd() && !isStopped()) {
        if (m_lost) {
            timespec now;
            Utils::now_monotonic(&now);
            uint64_t nowMs = Utils::timespec2msec(&now);
            if (nowMs - lastReopenMs >= REOPEN_PERIOD_MS) {
                lastReopenMs = nowMs;
                if (tryReopen()) {
                    failures = 0;
                    setLost(false);
                    continue;
                }
            }
            Utils::monotonicSleepUs(100000);
            continue;
        }

        fd_set set;
        // select changes the set and, on Linux, the timeout, so both are filled again on each
        // pass.
        FD_ZERO(&set);
        FD_SET(m_fd, &set);
        timeval tv{0, 100000};
        int ready = select(m_fd + 1, &set, nullptr, nullptr, &tv);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0) {
            // A descriptor select refuses would make this loop spin.
            Log << "Serial port read error:" << strerror(errno) << std::endl;
            if (++failures >= LOST_AFTER_FAILURES)
                setLost(true);
            Utils::monotonicSleepUs(100000);
            continue;
        }

        ssize_t n = read(m_fd, buf, sizeof(buf));
        timespec now;
        Utils::now_monotonic(&now);
        // A read of 0 bytes after select reported the descriptor ready means end of file or a
        // hangup, and counts as a failure just like an error.
        if (n <= 0) {
            if (n < 0)
                Log << "Serial port read error:" << strerror(errno) << std::endl;
            if (++failures >= LOST_AFTER_FAILURES)
                setLost(true);
            Utils::monotonicSleepUs(100000);
            continue;
        }
        failures = 0;
        m_readBytes.fetch_add(uint32_t(n));
        // Ten characters of 1042 microseconds put the first byte about 10.4 ms back. The test
        // below keeps the unsigned subtraction from wrapping.
        uint64_t back = uint64_t(double(n) * double(m_charDurationUs));
        uint64_t nowUs = Utils::timespec2usec(&now);
        uint64_t t = nowUs > back ? nowUs - back : 0;
        timespec first;
        first.tv_sec = time_t(t / 1000000);
        first.tv_nsec = long(t % 1000000) * 1000;

        // Held through all receivers, so a slow one delays the next read as well as any
        // registration.
        MutexLock lock(m_threadMutex);
        for (serialRcvCbNode& node : m_rcvCallBacks)
            node.cb(node.pArg, buf, size_t(n), first);
    }
}
