#include "nodes/datalogger/ThreadDataLogger.h"

#include "Application.h"
#include "ThreadMidnight.h"
#include "ThreadPeon.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/DataValue.h"
#include "nodes/cloud/ThreadCloud.h"
#include "nodes/datalogger/RecordingArchive.h"
#include "utils/Utils.h"
#include "utils/system/CrashHandler.h"
#include "utils/system/InstanceLock.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/Queue.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <vector>
#include <zlib.h>

// One open recording.
struct ThreadDataLogger::RecFile {
    DataLogFileHeader* header = nullptr; // the file mapping
    int fd = -1;
    gzFile gz = nullptr;
    std::string name;
    uint64_t written = 0; // header plus the bytes handed to the compressor
    // A write or a flush failed: the header keeps the end dates and size of
    // the last good flush, and the file is never marked closed.
    bool broken = false;
    // Swapped out: its end dates are those of the swap, not of its close.
    bool endAtSwap = false;
    uint32_t seq = 0;        // files opened in this run, this one included
    timespec snapshotAt{};   // the time of its opening snapshot
    bool isOpen() const { return header != nullptr; }
};

ThreadDataLogger::Moment ThreadDataLogger::Moment::now()
{
    Moment m;
    Utils::now_monotonic(&m.mono);
    Utils::now_realtime(&m.real);
    return m;
}

namespace {

using RecFile = ThreadDataLogger::RecFile;
using Moment = ThreadDataLogger::Moment;

constexpr int DATALOGGER_PRIO = 9;
constexpr size_t DATALOGGER_STACK = 1048576;
constexpr int GZ_BUFFER = 131072;
constexpr useconds_t RECV_RETRY_US = 100000;
// Batches of values wait up to this long in the queue, so that the thread
// wakes a few times per window instead of once per batch; the compressed
// stream reaches the file only at the flushes (every 2 s) anyway.
constexpr unsigned VALUES_GATHER_MS = 50;
// Longest record of one value: id, length and 31 characters of a string.
constexpr size_t MAX_RECORD = 2 + 1 + 31;
constexpr size_t MAX_FRAMES = 2 + 8 + MAX_RECORD * ThreadDataLogger::MAX_BATCH;
const char* const STOP_LINE = "XXXXXXXXXXXXX Logging in Stop state XXXXXXXXXXXX";
const char* const START_LINE = "XXXXXXXXXXXXX Logging in Start state XXXXXXXXXXXX";

// Controls kept beside a full queue, acted on in this order.
enum PendingBit : uint32_t {
    PENDING_LOWBATT = 1u << 0,
    PENDING_STATUS = 1u << 1,
    PENDING_MIDNIGHT = 1u << 2,
    PENDING_ARCHIVE = 1u << 3,
    PENDING_BOMB = 1u << 4,
    PENDING_NONE = 0,
};

struct ResetAction {
    ThreadDataLogger::ResetCallBack cb;
    void* arg;
};

// Held shared by every static call that uses the instance, exclusively by
// create() and destroy() while they change it.
InstanceLock& instanceLock()
{
    static InstanceLock* lock = new InstanceLock;
    return *lock;
}

struct SharedLock : InstanceLock::Shared {
    SharedLock() : Shared(instanceLock()) {}
};

struct ExclusiveLock : InstanceLock::Exclusive {
    ExclusiveLock() : Exclusive(instanceLock()) {}
};

// ---- State shared by the static calls and the thread (one per process) ----
pthread_mutex_t g_pushMutex;   // g_pushMsg, from filling to sending
pthread_mutex_t g_threadMutex; // status requests and reset actions
pthread_mutex_t g_handlersMutex = PTHREAD_MUTEX_INITIALIZER; // g_statusChangeHandlers
sem_t g_readySem;
bool g_canStart = false;
std::string g_cannotRecord; // what keeps this unit from recording; empty when nothing does
bool g_lowBatt = false;
std::vector<ThreadDataLogger::StatusChangeHandler> g_statusChangeHandlers;
std::list<ResetAction> g_resetActionList;

// Controls that did not fit in the queue.
std::atomic<uint32_t> g_pending{PENDING_NONE};
ThreadDataLogger::Status g_pendingStatus = ThreadDataLogger::Stop; // under g_threadMutex
uint32_t g_pendingStatusSeq = 0;                                    // under g_threadMutex
uint32_t g_statusSeq = 0;                                           // under g_threadMutex
ThreadDataLogger::Status g_requestedStatus = ThreadDataLogger::Stop; // under g_threadMutex
// The last status request acted on: written by the recording thread once the
// request took effect.
std::atomic<uint32_t> g_appliedStatusSeq{0};

ThreadDataLogger::DatalogMsg g_pushMsg;
ThreadDataLogger::DatalogMsg g_popMsg;
void (*g_beforePopHook)() = nullptr;

// ---- Owned by the recording thread ----
uint8_t g_varType[KRF_MAX_VARS];             // declared node value type, 0 when undeclared
ThreadDataLogger::SingleData g_lastData[KRF_MAX_VARS]; // raw id 0xFFFFFFFF: empty
// Which file (its sequence number) last took a value of each variable after its snapshot.
uint32_t g_writtenIn[KRF_MAX_VARS];
ThreadDataLogger::SingleData g_batch[ThreadDataLogger::MAX_BATCH]; // snapshots
char g_frames[MAX_FRAMES];
DataLogFileHeader* g_header = nullptr; // the current file's mapping, or the in-memory copy
bool g_inRAM = false;

// The recording being written, and the one it replaced at the last swap:
// that one still takes the batches timed before the swap (queued while it
// was decided) until the next flush closes it.
RecFile g_cur;
RecFile g_prev;
// Files a power cut closed: they move to the archive once recording starts again.
std::vector<std::string> g_unmoved;

// SIGUSR2 -> watcher thread.
int g_sigPipe[2] = {-1, -1};

constexpr size_t dataArrayBytes(uint32_t n)
{
    return offsetof(ThreadDataLogger::DatalogMsg, data) + offsetof(ThreadDataLogger::SingleDataArray, singleData)
           + sizeof(ThreadDataLogger::SingleData) * n;
}

constexpr size_t declarationBytes(uint32_t n)
{
    return offsetof(ThreadDataLogger::DatalogMsg, data)
           + offsetof(ThreadDataLogger::VarDeclarationArray, varDeclaration)
           + sizeof(ThreadDataLogger::VarDeclaration) * n;
}

// The prefix of a DatalogMsg that controls send: built on the sender's stack
// without the whole 72 KiB message.
struct ControlMsg {
    uint32_t msgType;
    uint32_t padding;
    uint32_t statusSeq;
};
static_assert(offsetof(ThreadDataLogger::DatalogMsg, data) == offsetof(ControlMsg, statusSeq), "prefix");
constexpr size_t CONTROL_BYTES = sizeof(uint32_t);
constexpr size_t STATUS_BYTES = sizeof(ControlMsg);

// Flush and Midnight: the control and the moment it was asked for. A swap
// splits the values there, by the order they were queued in, however far
// behind the recording thread is.
struct TimedMsg {
    uint32_t msgType;
    uint32_t padding;
    ThreadDataLogger::Moment queuedAt;
};
static_assert(offsetof(ThreadDataLogger::DatalogMsg, data) == offsetof(TimedMsg, queuedAt), "prefix");

void initOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (MutexAttr::pthread_mutex_robust_init(&g_pushMutex) != 0)
        Application::notifyConstructorError("ThreadDataLogger:ThreadDataLogger: failed to initialize m_pushMutex\n");
    if (MutexAttr::pthread_mutex_robust_init(&g_threadMutex) != 0)
        Application::notifyConstructorError("ThreadDataLogger:ThreadDataLogger: failed to initialize m_threadMutex\n");
    if (sem_init(&g_readySem, 0, 0) != 0)
        Application::notifyConstructorError("ThreadDataLogger:Datalogger: failed to initialize m_readySem\n");
    if (pipe2(g_sigPipe, O_CLOEXEC) != 0)
        g_sigPipe[0] = g_sigPipe[1] = -1;
    else // the handler never waits: a full pipe already wakes the watcher
        fcntl(g_sigPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = ThreadDataLogger::sigUSR2_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
}

void forgetLastData()
{
    memset(g_varType, 0, sizeof g_varType);
    memset(g_writtenIn, 0, sizeof g_writtenIn);
    for (auto& d : g_lastData) {
        memset(&d, 0, sizeof d);
        d.id.raw = 0xFFFFFFFF;
    }
}

int64_t envInt64(const char* name, int64_t fallback)
{
    const char* text = getenv(name);
    return text ? int64_t(strtoll(text, nullptr, 10)) : fallback;
}

// What the environment lacks for recording (HARDWARE_DATALOGGER "true" and
// CORVANE_RECORD_CURDIR), as a text for the log; empty when nothing.
std::string missingSetup()
{
    std::string missing;
    const char* hw = getenv("HARDWARE_DATALOGGER");
    if (!hw || strcmp(hw, "true") != 0)
        missing = "HARDWARE_DATALOGGER is not \"true\"";
    const char* dir = getenv("CORVANE_RECORD_CURDIR");
    if (!dir || !*dir)
        missing += (missing.empty() ? "" : ", ") + std::string("CORVANE_RECORD_CURDIR is not set");
    return missing;
}

bool later(const timespec& a, const PORTABLE_TIMESTAMP& b)
{
    int64_t as = int64_t(a.tv_sec), bs = int64_t(b.tv_sec);
    return as > bs || (as == bs && uint32_t(a.tv_nsec) > b.tv_nsec);
}

// A header in memory for declarations that come before any file, with the
// unit's identity as a first file would have it.
DataLogFileHeader* newMemoryHeader()
{
    auto* h = static_cast<DataLogFileHeader*>(calloc(1, sizeof(DataLogFileHeader)));
    if (h) {
        Krf::copyText(h->logInfo.serial, sizeof h->logInfo.serial, getenv("TALUNE_SERIAL"));
        Krf::copyText(h->logInfo.firmware, sizeof h->logInfo.firmware, getenv("TALUNE_FIRMWARE"));
    }
    return h;
}

void freeMemoryHeader()
{
    if (g_inRAM)
        free(g_header);
    g_header = nullptr;
    g_inRAM = false;
}

void msyncHeader(DataLogFileHeader* header)
{
    if (msync(header, sizeof(DataLogFileHeader), MS_SYNC) != 0)
        Log << "msync failed: errno=" << errno << "(" << strerror(errno) << ")" << std::endl;
}

// A mapped header goes to its file at once, but only while recording.
void syncMem(DataLogFileHeader* header)
{
    if (header && ThreadDataLogger::isRecording())
        msyncHeader(header);
}

void syncMem()
{
    if (!g_inRAM)
        syncMem(g_header);
}

void setEndDates(DataLogFileHeader* header, const Moment& at)
{
    header->logInfo.m_endDateMonotonic = Krf::portable(at.mono);
    header->logInfo.m_endDateRealTime = Krf::portable(at.real);
}

// Everything written so far reaches the file; only then do the end dates and
// the size in the header claim it. False (the file broken) when the
// partition is full or the disk fails.
bool flushFile(RecFile& f, const Moment* at)
{
    if (!f.isOpen() || !f.gz || f.broken)
        return false;
    int zerr = gzflush(f.gz, Z_FULL_FLUSH);
    if (zerr != Z_OK) {
        int err = Z_OK;
        const char* text = gzerror(f.gz, &err);
        Log << "ThreadDataLogger: flush of " << f.name << " failed: " << (err == Z_ERRNO ? strerror(errno) : text)
            << std::endl;
        f.broken = true;
        return false;
    }
    if (fdatasync(f.fd) != 0) {
        Log << "ThreadDataLogger: fdatasync of " << f.name << " failed: " << strerror(errno) << std::endl;
        f.broken = true;
        return false;
    }
    setEndDates(f.header, at ? *at : Moment::now());
    f.header->logInfo.uncompressedSize = uint32_t(f.written);
    syncMem(f.header);
    return true;
}

// Closed files are synchronised on the deferred-work thread, so that the
// recording thread goes on taking values meanwhile.
void syncAndClose(int fd)
{
    Log << "ThreadDataLogger: SYNC ..." << std::endl;
    timespec t0, t1;
    Utils::now_monotonic(&t0);
    if (syncfs(fd) != 0)
        sync();
    Utils::now_monotonic(&t1);
    Log << "ThreadDataLogger: SYNC done. Took " << Utils::msecDiff(&t1, &t0) << " ms" << std::endl;
    if (close(fd) != 0)
        Log << "While closing mapping, fclose err:" << strerror(errno) << std::endl;
}

void* syncClosedFile(void* arg)
{
    syncAndClose(int(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

} // namespace

// ---- Signal watcher ----

class ThreadDataLogger::SignalWatcher : public Thread
{
public:
    SignalWatcher() : Thread("DataLoggerSignal", false, 0) {}
    void stop() override
    {
        Thread::stop();
        char wake = 0;
        if (g_sigPipe[1] >= 0 && write(g_sigPipe[1], &wake, 1) < 0)
            Log << "DataLoggerSignal: cannot wake the watcher: " << strerror(errno) << std::endl;
    }

protected:
    void exec() override
    {
        while (!isStopped() && g_sigPipe[0] >= 0) {
            unsigned char sig;
            ssize_t n = read(g_sigPipe[0], &sig, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 1 || isStopped())
                return;
            if (sig == 0)
                continue;
            Log << signalName(sig) << ": ARCHIVE ready event" << std::endl;
            ThreadDataLogger::pushArchiveMounted();
        }
    }
};

void ThreadDataLogger::sigUSR2_handler(int sig)
{
    int saved = errno;
    unsigned char b = (unsigned char)(sig);
    if (g_sigPipe[1] >= 0 && write(g_sigPipe[1], &b, 1) < 0) {
        // Nothing that is safe in a handler can report it.
    }
    errno = saved;
}

// ---- Static state ----

ThreadDataLogger* ThreadDataLogger::m_pInstance = nullptr;
Queue* ThreadDataLogger::m_pQueue = nullptr;
std::atomic<ThreadDataLogger::Status> ThreadDataLogger::m_status{ThreadDataLogger::Stop};
std::atomic<uint16_t> ThreadDataLogger::m_nbVarsIndex{0};

ThreadDataLogger::ThreadDataLogger() : Thread("ThreadDataLogger", true, DATALOGGER_PRIO, DATALOGGER_STACK)
{
    initOnce();
    g_cannotRecord = missingSetup();
    g_canStart = g_cannotRecord.empty();
    forgetLastData();
    m_maxCurrentFileSize = envInt64("CORVANE_MAX_LOG_FILE_SIZE_BYTES", DEFAULT_MAX_CURRENT_FILE_SIZE);
    RecordingArchive::readLimit();
    m_pQueue = new Queue(QUEUE_NAME, QUEUE_SIZE, QUEUE_MSG_SIZE, false, true);
    m_pQueue->setGatherWindowMs(VALUES_GATHER_MS);

    static bool midnightRegistered = false;
    if (!midnightRegistered)
        midnightRegistered = ThreadMidnight::addHandler(midnightSwap);
    m_signalWatcher.reset(new SignalWatcher());
    m_signalWatcher->start();
}

ThreadDataLogger::~ThreadDataLogger()
{
    if (m_signalWatcher) {
        m_signalWatcher->stop();
        m_signalWatcher->join();
    }
    delete m_pQueue;
    m_pQueue = nullptr;
}

bool ThreadDataLogger::create()
{
    ThreadDataLogger* made = nullptr;
    {
        ExclusiveLock lock;
        if (!m_pInstance)
            made = m_pInstance = new ThreadDataLogger();
    }
    if (made) {
        if (g_canStart)
            setStatus(Start);
        else
            Log << "ThreadDataLogger: this unit cannot record: " << g_cannotRecord << std::endl;
        made->start();
        if (Application::getArchiveReady())
            pushArchiveMounted();
    }
    // Without its environment the recorder never becomes ready: nothing to
    // wait for.
    if (!g_canStart)
        return false;
    return waitReadyState(READY_TIMEOUT_MS);
}

std::string ThreadDataLogger::cannotRecord()
{
    SharedLock lock;
    return m_pInstance ? g_cannotRecord : std::string();
}

void ThreadDataLogger::destroy()
{
    ThreadDataLogger* t;
    {
        ExclusiveLock lock;
        t = m_pInstance;
        m_pInstance = nullptr;
        // No sender reaches the queue any more. The Bomb overtakes every
        // value still queued, or waits beside a full queue; it is there
        // before anyone can see that the instance is gone.
        if (t) {
            t->stop();
            ControlMsg bomb{};
            bomb.msgType = DatalogMsgTypeBomb;
            if (!m_pQueue->send(&bomb, CONTROL_BYTES, Urgent)) {
                g_pending.fetch_or(PENDING_BOMB);
                bomb.msgType = DatalogMsgTypeWake;
                m_pQueue->send(&bomb, CONTROL_BYTES, Urgent);
            }
        }
    }
    if (!t)
        return;
    t->m_signalWatcher->stop();
    t->m_signalWatcher->join();
    t->m_signalWatcher.reset();
    t->join();
    delete t;
    // Starts of this recording thread that nobody waited for do not make a
    // later one look ready before it started.
    while (sem_trywait(&g_readySem) == 0) {
    }
    // The nodes that registered them go with this recording thread.
    MutexLock threadLock(g_threadMutex);
    g_resetActionList.clear();
}

ThreadDataLogger* ThreadDataLogger::getInstance()
{
    SharedLock lock;
    return m_pInstance;
}

bool ThreadDataLogger::exists() { return getInstance() != nullptr; }

void ThreadDataLogger::addStatusChangeHandler(StatusChangeHandler handler)
{
    if (!handler)
        return;
    MutexLock lock(g_handlersMutex);
    for (StatusChangeHandler h : g_statusChangeHandlers)
        if (h == handler)
            return;
    g_statusChangeHandlers.push_back(handler);
}

void ThreadDataLogger::setBeforePopHook(void (*hook)()) { g_beforePopHook = hook; }

// ---- Senders ----

bool ThreadDataLogger::sendMsg(const void* msg, size_t size, MsgPriority priority, bool lazy)
{
    if (!m_pInstance)
        return false;
    if (m_pQueue->send(msg, size, priority, lazy))
        return true;
    Log << "ThreadDataLogger send failed:" << strerror(EAGAIN) << std::endl;
    return false;
}

// A control that does not fit is kept beside the queue; a wake-up, or the
// messages that fill the queue, bring the thread to it.
bool ThreadDataLogger::sendControl(DatalogMsgType type, MsgPriority priority, uint32_t pendingBit)
{
    if (!m_pInstance)
        return false;
    TimedMsg msg{};
    msg.msgType = type;
    msg.queuedAt = Moment::now();
    if (m_pQueue->send(&msg, sizeof msg, priority))
        return true;
    g_pending.fetch_or(pendingBit);
    msg.msgType = DatalogMsgTypeWake;
    m_pQueue->send(&msg, CONTROL_BYTES, Urgent);
    return true;
}

void ThreadDataLogger::setStatus(Status status)
{
    SharedLock lock;
    if (!m_pInstance)
        return;
    MutexLock threadLock(g_threadMutex);
    if (status == Start && !g_canStart)
        return;
    requestStatusLocked(status);
}

// Under g_threadMutex, with the instance lock held shared.
void ThreadDataLogger::requestStatusLocked(Status status)
{
    g_requestedStatus = status;
    ControlMsg msg{};
    msg.msgType = status == Start ? DatalogMsgTypeStart : DatalogMsgTypeStop;
    msg.statusSeq = ++g_statusSeq;
    if (m_pQueue->send(&msg, STATUS_BYTES, Normal))
        return;
    g_pendingStatus = status;
    g_pendingStatusSeq = msg.statusSeq;
    g_pending.fetch_or(PENDING_STATUS);
    msg.msgType = DatalogMsgTypeWake;
    m_pQueue->send(&msg, CONTROL_BYTES, Urgent);
}

bool ThreadDataLogger::toggleStatus()
{
    SharedLock lock;
    if (!m_pInstance)
        return false;
    MutexLock threadLock(g_threadMutex);
    const bool waiting = g_appliedStatusSeq.load() != g_statusSeq;
    const Status from = waiting ? g_requestedStatus : getStatus();
    const Status to = from == Start ? Stop : Start;
    if (to == Start && !g_canStart)
        return false;
    requestStatusLocked(to);
    return true;
}

void ThreadDataLogger::resetActionRegister(ResetCallBack cb, void* arg)
{
    SharedLock lock;
    if (!m_pInstance || !cb)
        return;
    MutexLock threadLock(g_threadMutex);
    g_resetActionList.push_back({cb, arg});
}

void ThreadDataLogger::resetActionUnregister(void* arg)
{
    initOnce();
    MutexLock threadLock(g_threadMutex);
    g_resetActionList.remove_if([arg](const ResetAction& a) { return a.arg == arg; });
}

bool ThreadDataLogger::pushMultipleData(const SingleDataArray* array)
{
    SharedLock lock;
    if (!m_pInstance || getStatus() == Stop || !array)
        return false;
    if (array->size > MAX_BATCH) {
        Log << "ThreadDataLogger: batch of " << array->size << " values refused (at most " << MAX_BATCH << ")"
            << std::endl;
        return false;
    }
    MutexLock push(g_pushMutex);
    g_pushMsg.msgType = DatalogMsgTypeDataArray;
    size_t bytes = dataArrayBytes(array->size);
    memcpy(&g_pushMsg.data.dataArray, array, bytes - offsetof(DatalogMsg, data));
    return sendMsg(&g_pushMsg, bytes, Normal, true);
}

bool ThreadDataLogger::pushVarDeclaration(const VarDeclarationArray* array)
{
    SharedLock lock;
    if (!m_pInstance || !array)
        return false;
    if (array->size > MAX_BATCH) {
        Log << "ThreadDataLogger: " << array->size << " declarations refused (at most " << MAX_BATCH << ")"
            << std::endl;
        return false;
    }
    MutexLock push(g_pushMutex);
    g_pushMsg.msgType = DatalogMsgTypeVarDeclaration;
    size_t bytes = declarationBytes(array->size);
    memcpy(&g_pushMsg.data.varDeclarationArray, array, bytes - offsetof(DatalogMsg, data));
    if (!sendMsg(&g_pushMsg, bytes, Normal))
        return false;
    m_nbVarsIndex += uint16_t(array->size);
    return true;
}

bool ThreadDataLogger::pushFlush()
{
    SharedLock lock;
    if (!m_pInstance || getStatus() == Stop)
        return true;
    TimedMsg msg{};
    msg.msgType = DatalogMsgTypeFlush;
    msg.queuedAt = Moment::now();
    return sendMsg(&msg, sizeof msg, Normal);
}

bool ThreadDataLogger::pushMidnight()
{
    SharedLock lock;
    if (!m_pInstance || getStatus() == Stop)
        return true;
    return sendControl(DatalogMsgTypeMidnight, Normal, PENDING_MIDNIGHT);
}

bool ThreadDataLogger::updateNote(const std::string& note)
{
    SharedLock lock;
    if (!m_pInstance || getStatus() == Stop)
        return true;
    MutexLock push(g_pushMutex);
    g_pushMsg.msgType = DatalogMsgTypeUpdateNote;
    Krf::copyText(g_pushMsg.data.note, KRF_NOTE_LEN, note.c_str());
    return sendMsg(&g_pushMsg, offsetof(DatalogMsg, data) + KRF_NOTE_LEN, Normal);
}

bool ThreadDataLogger::pushMaxFreq(float hz)
{
    SharedLock lock;
    if (!m_pInstance || getStatus() == Stop)
        return true;
    MutexLock push(g_pushMutex);
    g_pushMsg.msgType = DatalogMsgTypeMaxFreq;
    g_pushMsg.data.maxFreq = hz;
    return sendMsg(&g_pushMsg, offsetof(DatalogMsg, data) + sizeof(float), Normal);
}

bool ThreadDataLogger::pushLowBatt()
{
    SharedLock lock;
    return sendControl(DatalogMsgTypeLowBatt, Urgent, PENDING_LOWBATT);
}

bool ThreadDataLogger::pushArchiveMounted()
{
    SharedLock lock;
    return sendControl(DatalogMsgTypeArchiveMounted, Normal, PENDING_ARCHIVE);
}

float ThreadDataLogger::bufferUsage()
{
    SharedLock lock;
    return m_pInstance && m_pQueue ? m_pQueue->usage() * 100.0f : 0.0f;
}

uint64_t ThreadDataLogger::getCurrentLoggedSize()
{
    SharedLock lock;
    return m_pInstance ? m_pInstance->m_currentUncompressedSize.load() : 0;
}

bool ThreadDataLogger::waitReadyState(uint32_t timeoutMs)
{
    Log << "Wait ThreadDatalogger to be ready ..." << std::endl;
    timespec until;
    Utils::now_realtime(&until);
    uint64_t ns = uint64_t(until.tv_nsec) + uint64_t(timeoutMs % 1000) * 1000000;
    until.tv_sec += time_t(timeoutMs / 1000 + ns / 1000000000);
    until.tv_nsec = long(ns % 1000000000);
    int rc;
    while ((rc = sem_timedwait(&g_readySem, &until)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        Log << "WARNING ThreadDataLogger took too much time to start" << std::endl;
        return false;
    }
    Log << "ThreadDataLogger READY" << std::endl;
    return true;
}

void ThreadDataLogger::midnightSwap()
{
    Log << "Scheduling midnight rotation" << std::endl;
    pushMidnight();
}

void ThreadDataLogger::setStatusAndNotify(Status status)
{
    m_status.store(status);
    std::vector<StatusChangeHandler> handlers;
    {
        MutexLock lock(g_handlersMutex);
        handlers = g_statusChangeHandlers;
    }
    for (StatusChangeHandler h : handlers)
        h(status);
}

// ---- The recording thread ----

void ThreadDataLogger::exec()
{
    while (!Application::theEnd() && g_canStart && pop()) {
    }
    if (getStatus() != Stop) {
        setStatusAndNotify(Stop);
        closeCurrentFile(false);
    }
    // The variable table goes with the header: a later instance starts from
    // the declarations it is given.
    freeMemoryHeader();
    forgetLastData();
    // Requests this thread did not reach are void with it.
    MutexLock lock(g_threadMutex);
    g_appliedStatusSeq = g_statusSeq;
}

bool ThreadDataLogger::pop()
{
    if (g_beforePopHook)
        g_beforePopHook();
    if (!actOnControls())
        return false;
    if (!m_pQueue->recv(&g_popMsg, sizeof g_popMsg)) {
        Log << "ThreadDataLogger: failed to read on queue:" << strerror(EIO) << std::endl;
        usleep(RECV_RETRY_US); // a queue that cannot be read must not spin the processor
        return true;
    }
    // Controls that could not be queued were asked after this message was.
    if (!actOnControls())
        return false;
    return dispatch(g_popMsg);
}

bool ThreadDataLogger::actOnControls()
{
    uint32_t pending = g_pending.exchange(PENDING_NONE);
    if (pending == PENDING_NONE)
        return true;
    if (pending & PENDING_LOWBATT)
        lowBatt();
    if (pending & PENDING_STATUS) {
        Status status;
        uint32_t seq;
        {
            MutexLock lock(g_threadMutex);
            status = g_pendingStatus;
            seq = g_pendingStatusSeq;
        }
        applyStatusRequest(status);
        g_appliedStatusSeq = seq;
    }
    if (pending & PENDING_MIDNIGHT)
        midnight(nullptr);
    if (pending & PENDING_ARCHIVE)
        archiveMounted();
    return !(pending & PENDING_BOMB);
}

bool ThreadDataLogger::dispatch(const DatalogMsg& msg)
{
    switch (msg.msgType) {
    case DatalogMsgTypeFlush: flush(msg.data.queuedAt); return true;
    case DatalogMsgTypeDataArray:
        if (isRecording())
            popDataArray(msg.data.dataArray);
        return true;
    case DatalogMsgTypeMidnight: midnight(&msg.data.queuedAt); return true;
    case DatalogMsgTypeVarDeclaration: popVarDeclaration(msg.data.varDeclarationArray); return true;
    case DatalogMsgTypeStop:
    case DatalogMsgTypeStart:
        // A request kept beside a full queue overtook this one.
        if (int32_t(msg.data.statusSeq - g_appliedStatusSeq.load()) > 0) {
            applyStatusRequest(msg.msgType == DatalogMsgTypeStart ? Start : Stop);
            g_appliedStatusSeq = msg.data.statusSeq;
        }
        return true;
    case DatalogMsgTypeUpdateNote:
        if (g_header) {
            Krf::copyText(g_header->logInfo.m_note, KRF_NOTE_LEN, msg.data.note);
            syncMem();
        }
        return true;
    case DatalogMsgTypeMaxFreq:
        if (g_header && msg.data.maxFreq > g_header->logInfo.m_maxFreq) {
            g_header->logInfo.m_maxFreq = msg.data.maxFreq;
            syncMem();
        }
        return true;
    case DatalogMsgTypeLowBatt: lowBatt(); return true;
    case DatalogMsgTypeArchiveMounted: archiveMounted(); return true;
    case DatalogMsgTypeWake: return true;
    case DatalogMsgTypeBomb: return false;
    default:
        Log << "ThreadDataLogger: unknown m_popMsg type " << msg.msgType << std::endl;
        return false;
    }
}

void ThreadDataLogger::applyStatusRequest(Status status)
{
    // The cloud export follows every request, even one that changes nothing here.
    ThreadCloud::setStatus(status == Start ? ThreadCloud::Start : ThreadCloud::Stop);
    if (status == Stop) {
        if (getStatus() != Stop)
            stopRecording();
        return;
    }
    if (getStatus() == Start)
        return;
    std::list<ResetAction> actions;
    {
        MutexLock lock(g_threadMutex);
        actions = g_resetActionList;
    }
    for (const ResetAction& a : actions)
        a.cb(a.arg);
    if (startNewCurrentFile()) {
        setStatusAndNotify(Start);
        Log << START_LINE << std::endl;
        sem_post(&g_readySem);
    }
}

void ThreadDataLogger::stopRecording()
{
    closeCurrentFile(true);
    setStatusAndNotify(Stop);
    Log << STOP_LINE << std::endl;
}

void ThreadDataLogger::lowBatt()
{
    Log << getName() << ": LowBat event" << std::endl;
    g_lowBatt = true;
    ThreadCloud::setStatus(ThreadCloud::Stop);
    if (getStatus() != Stop)
        stopRecording();
}

void ThreadDataLogger::midnight(const Moment* asked)
{
    if (getStatus() == Start) {
        Log << "Midnight -> start a new file" << std::endl;
        swapFiles(asked ? *asked : Moment::now());
    } else {
        Log << "This is midnight, but no rotation will be done because logging is stopped" << std::endl;
    }
}

void ThreadDataLogger::archiveMounted()
{
    RecordingArchive::setReady();
    ThreadPeon::push("bool ThreadDataLogger::pop()", "clearCurrentDir", clearCurrentDir, nullptr, false);
}

void ThreadDataLogger::flush(const Moment& asked)
{
    // Every batch timed before the last swap was queued before this flush,
    // so the file swapped out has had them all.
    closeFile(g_prev, true, false);
    if (!g_cur.isOpen())
        return;
    if (!flushFile(g_cur, nullptr)) {
        // The stream is broken from here on: close what it holds.
        stopRecording();
        return;
    }
    m_currentCompressedSize = int64_t(lseek(g_cur.fd, 0, SEEK_CUR));
    if (m_currentCompressedSize >= m_maxCurrentFileSize) {
        Log << "Max file size: " << m_currentCompressedSize << "/" << m_maxCurrentFileSize
            << " reached -> new current file" << std::endl;
        swapFiles(asked);
    }
}

// The new file starts at the moment the swap was asked for, and the old one
// ends there: the batches queued before the request were written to the old
// file, those queued after it are timed after it and go to the new one. A
// batch built before the request but queued just after it still goes to the
// old file, which stays open until the next flush.
void ThreadDataLogger::swapFiles(Moment at)
{
    closeFile(g_prev, true, false);
    if (!g_cur.isOpen())
        return;
    // Asked for before this file began (queued before the start of recording
    // was acted on): the swap happens now.
    if (!later(at.mono, g_cur.header->logInfo.m_startDateMonotonic))
        at = Moment::now();
    const bool flushed = flushFile(g_cur, &at);
    g_cur.endAtSwap = true;
    std::swap(g_prev, g_cur);
    RecordingArchive::setPreviousFile(g_prev.name);
    // The variable table and the note go on in the new file.
    g_header = g_prev.header;
    if (!flushed)
        closeFile(g_prev, true, false);
    if (!startNewCurrentFile(&at)) {
        closeFile(g_prev, true, true);
        m_currentUncompressedSize = 0;
    }
}

// ---- Values and declarations ----

namespace {

char* put(char* p, const void* v, size_t n)
{
    memcpy(p, v, n);
    return p + n;
}

// A name of the queue (not always terminated) into a header field: at most 31
// characters, the rest NUL.
void copyName(char* field, const char* name)
{
    size_t len = strnlen(name, KRF_NAME_LEN - 1);
    memset(field, 0, KRF_NAME_LEN);
    memcpy(field, name, len);
}

void logRefused(const ThreadDataLogger::SingleData& d, const char* why)
{
    Log << "ThreadDataLogger: value " << d.id.groupId << "." << d.id.varId << " refused: " << why << std::endl;
}

// The record of one value at `p`: its end, or null when it is not written.
char* encodeValue(const ThreadDataLogger::SingleData& d, char* p)
{
    if (d.id.varId >= KRF_MAX_VARS || d.id.groupId >= KRF_MAX_GROUPS) {
        logRefused(d, "id out of range");
        return nullptr;
    }
    uint16_t id = d.id.varId;
    switch (g_varType[id]) {
    case DataValue::Boolean: {
        uint8_t raw;
        memcpy(&raw, &d.data, 1);
        uint8_t b = raw != 0;
        p = put(p, &id, 2);
        return put(p, &b, 1);
    }
    case DataValue::Integer:
        p = put(p, &id, 2);
        return put(p, &d.data.i, 4);
    case DataValue::Float:
        p = put(p, &id, 2);
        return put(p, &d.data.f, 4);
    case DataValue::Double:
        p = put(p, &id, 2);
        return put(p, &d.data.d, 8);
    case DataValue::String: {
        uint8_t len = uint8_t(strnlen(d.data.s, KRF_MAX_STRING - 1));
        p = put(p, &id, 2);
        p = put(p, &len, 1);
        return put(p, d.data.s, len);
    }
    case DataValue::CanFrame: {
        if (d.data.cf.can_dlc > KRF_CAN_DATA_MAX) {
            logRefused(d, "CAN frame longer than 8 bytes");
            return nullptr;
        }
        uint8_t len = d.data.cf.can_dlc;
        uint32_t canId = d.data.cf.can_id;
        p = put(p, &id, 2);
        p = put(p, &len, 1);
        p = put(p, &canId, 4);
        return put(p, d.data.cf.data, len);
    }
    case DataValue::TimeStamp: {
        uint64_t us = Krf::timestampUs(int64_t(d.data.ts.tv_sec), d.data.ts.tv_nsec);
        p = put(p, &id, 2);
        return put(p, &us, 8);
    }
    default:
        Log << "ThreadDataLogger error: cannot write " << d.id.groupId << "." << d.id.varId << ", invalid type"
            << std::endl;
        return nullptr;
    }
}

} // namespace

void ThreadDataLogger::popDataArray(const SingleDataArray& array)
{
    if (array.size > MAX_BATCH) {
        Log << "ThreadDataLogger: batch of " << array.size << " values refused (at most " << MAX_BATCH << ")"
            << std::endl;
        return;
    }
    writeBatch(array.ts, array.singleData, array.size, true);
}

void ThreadDataLogger::writeBatch(const timespec& ts, const SingleData* values, uint32_t count, bool remember)
{
    // A batch goes to the file whose time it falls in: one timed before the
    // last swap (built while it was decided) to the file swapped out.
    RecFile* f = nullptr;
    if (g_cur.isOpen() && later(ts, g_cur.header->logInfo.m_startDateMonotonic))
        f = &g_cur;
    else if (g_prev.isOpen() && later(ts, g_prev.header->logInfo.m_startDateMonotonic))
        f = &g_prev;
    if (!f) {
        if (g_cur.isOpen())
            Log << "ThreadDataLogger: batch of " << count << " values dropped, timed "
                << -Krf::blockTimeMs(ts, g_cur.header->logInfo.m_startDateMonotonic)
                << " ms before the start of " << g_cur.name << std::endl;
        return;
    }
    char* p = g_frames;
    uint16_t blockId = KRF_BLOCK_TIME_ID;
    int64_t ms = Krf::blockTimeMs(ts, f->header->logInfo.m_startDateMonotonic);
    p = put(p, &blockId, 2);
    p = put(p, &ms, 8);
    uint32_t refresh = 0;
    for (uint32_t i = 0; i < count; ++i) {
        char* end = encodeValue(values[i], p);
        if (!end)
            continue;
        p = end;
        if (!remember)
            continue;
        const uint16_t id = values[i].id.varId;
        g_lastData[id] = values[i];
        if (f == &g_cur)
            g_writtenIn[id] = g_cur.seq;
        else if (g_writtenIn[id] != g_cur.seq)
            g_batch[refresh++] = values[i];
    }
    writeFrames(*f, g_frames, size_t(p - g_frames));
    // A value that came too late for the new file's snapshot, of a variable
    // the new file holds no later value of, joins the snapshot: read alone,
    // the new file starts from the latest values.
    if (refresh > 0 && g_cur.isOpen())
        writeBatch(g_cur.snapshotAt, g_batch, refresh, false);
}

void ThreadDataLogger::writeFrames(RecFile& f, const char* buf, size_t len)
{
    if (!f.gz) {
        Log << "Unable to writeFrames: NULL file descriptor" << std::endl;
        setStatusAndNotify(Stop);
        return;
    }
    int n = gzwrite(f.gz, buf, unsigned(len));
    if (n > 0)
        f.written += uint64_t(n);
    if (&f == &g_cur)
        m_currentUncompressedSize = f.written;
    if (n < int(len)) {
        int err = Z_OK;
        const char* text = gzerror(f.gz, &err);
        Log << "Failed to write to log file, only wrote " << (n > 0 ? n : 0) << " bytes, err="
            << (err == Z_ERRNO ? strerror(errno) : text) << std::endl;
        // The stream is broken from here on (a full partition, an I/O
        // error): close what it holds rather than log every batch.
        f.broken = true;
        if (&f == &g_cur)
            stopRecording();
        else
            closeFile(f, true, false);
    }
}

void ThreadDataLogger::popVarDeclaration(const VarDeclarationArray& array)
{
    if (array.size > MAX_BATCH) {
        Log << "ThreadDataLogger: " << array.size << " declarations refused (at most " << MAX_BATCH << ")"
            << std::endl;
        return;
    }
    if (!g_header) {
        // No file yet: the declarations wait in memory for the first one.
        g_header = newMemoryHeader();
        g_inRAM = g_header != nullptr;
        if (!g_header)
            return;
    }
    for (uint32_t i = 0; i < array.size; ++i) {
        const VarDeclaration& d = array.varDeclaration[i];
        uint16_t varId = d.id.varId, groupId = d.id.groupId;
        KrfRecordType recordType = Krf::recordTypeOf(d.type);
        if (recordType == KRF_UNUSED) {
            Log << "ThreadDataLogger: variable " << groupId << "." << varId << " of type " << unsigned(d.type)
                << " cannot be recorded" << std::endl;
            break;
        }
        if (varId >= KRF_MAX_VARS || groupId >= KRF_MAX_GROUPS) {
            Log << "ThreadDataLogger: declaration " << groupId << "." << varId << " refused: id out of range"
                << std::endl;
            continue;
        }
        uint8_t unitId = d.unitId;
        if (unitId >= KRF_UNIT_SYMBOLS) {
            Log << "ThreadDataLogger: declaration " << groupId << "." << varId << ": unit " << unsigned(unitId)
                << " unknown, recorded without unit" << std::endl;
            unitId = 0;
        }
        g_varType[varId] = d.type;
        SingleVar& v = g_header->logHeader.variables[varId];
        v.id.varId = varId;
        v.id.groupId = groupId;
        v.type = recordType;
        v.unitId = unitId;
        v.nbDec = d.nbDec;
        copyName(g_header->logHeader.varName[varId], d.varName);
        copyName(g_header->logHeader.groupName[groupId], d.groupName);
        if (g_prev.isOpen()) {
            g_prev.header->logHeader.variables[varId] = v;
            copyName(g_prev.header->logHeader.varName[varId], d.varName);
            copyName(g_prev.header->logHeader.groupName[groupId], d.groupName);
        }
    }
    syncMem();
    if (g_prev.isOpen())
        syncMem(g_prev.header);
}

// ---- Files ----

bool ThreadDataLogger::startNewCurrentFile(const Moment* at)
{
    if (g_lowBatt) {
        for (const std::string& name : g_unmoved)
            scheduleMove(name);
        g_unmoved.clear();
        g_lowBatt = false;
    }
    Log << getName() << ": " << "Starting a new current file" << std::endl;
    const char* dir = getenv("CORVANE_RECORD_CURDIR");
    bool ok;
    if (!dir || !*dir) {
        Log << "ThreadDataLogger: CORVANE_RECORD_CURDIR is not set, no recording file can be made" << std::endl;
        ok = false;
    } else {
        ok = openCurrentFile(dir, at ? *at : Moment::now());
    }
    if (!ok) {
        Log << "Failed to start a new current file" << std::endl;
        if (getStatus() != Stop) {
            setStatusAndNotify(Stop);
            Log << STOP_LINE << std::endl;
        }
        return false;
    }
    Log << "New current file " << g_cur.name << " ready " << std::endl;
    return true;
}

bool ThreadDataLogger::openCurrentFile(const std::string& dir, const Moment& start)
{
    time_t secs = start.real.tv_sec;
    struct tm local;
    localtime_r(&secs, &local);

    // A name is never reused: two files in one second (a stop and start, a
    // size swap right after midnight) get a suffix instead of truncating the
    // file just closed.
    std::string name;
    int fd = -1;
    for (unsigned suffix = 0; suffix <= KRF_MAX_NAME_SUFFIX && fd < 0; ++suffix) {
        name = Krf::fileName(dir, getenv("TALUNE_SERIAL"), local, suffix);
        // Named before it exists: the archive jobs never take it for a leftover.
        RecordingArchive::setCurrentFile(name);
        fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int err = errno;
        Log << "Unable to open " << name << ":" << strerror(err) << std::endl;
        RecordingArchive::setCurrentFile("");
        return false;
    }
    auto fail = [&](void* map) {
        if (map)
            munmap(map, sizeof(DataLogFileHeader));
        close(fd);
        unlink(name.c_str());
        RecordingArchive::setCurrentFile("");
        return false;
    };
    // Blocks allocated now: a full partition fails here, not later as a
    // SIGBUS when the header is written through the mapping.
    int err = posix_fallocate(fd, 0, off_t(sizeof(DataLogFileHeader)));
    if (err != 0) {
        Log << "ERROR, posix_fallocate failed : " << strerror(err) << std::endl;
        return fail(nullptr);
    }
    void* map = mmap(nullptr, sizeof(DataLogFileHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        Log << "ERROR, failed mmap :" << strerror(errno) << std::endl;
        return fail(nullptr);
    }
    int gzfd = -1;
    gzFile gz = nullptr;
    if (lseek(fd, off_t(sizeof(DataLogFileHeader)), SEEK_SET) >= 0 && (gzfd = dup(fd)) >= 0)
        gz = gzdopen(gzfd, "wb");
    if (!gz) {
        Log << "Unable to open Z handler for " << name << ":" << strerror(errno) << std::endl;
        if (gzfd >= 0)
            close(gzfd);
        return fail(map);
    }
    gzbuffer(gz, GZ_BUFFER);

    // A later file starts as a copy of the header before it (in memory, or
    // the file just swapped out): declarations, note, identity, maximum
    // frequency.
    auto* header = static_cast<DataLogFileHeader*>(map);
    if (g_header) {
        memcpy(header, g_header, sizeof *header);
    } else {
        memset(header, 0, sizeof *header);
        Krf::copyText(header->logInfo.serial, sizeof header->logInfo.serial, getenv("TALUNE_SERIAL"));
        Krf::copyText(header->logInfo.firmware, sizeof header->logInfo.firmware, getenv("TALUNE_FIRMWARE"));
    }
    memcpy(header->logMagic.magic, KRF_MAGIC, sizeof KRF_MAGIC);
    header->logInfo.krfversion = KRF_VERSION;
    header->logInfo.cycleMS = 0;
    uuid_t uid;
    uuid_generate(uid);
    memcpy(header->logInfo.uid, uid, sizeof uid);
    char uidText[37];
    uuid_unparse_lower(uid, uidText);
    Log << "KRF uid : " << uidText << std::endl;
    header->logInfo.m_startDateMonotonic = header->logInfo.m_endDateMonotonic = Krf::portable(start.mono);
    header->logInfo.m_startDateRealTime = header->logInfo.m_endDateRealTime = Krf::portable(start.real);
    header->logInfo.closed = 0;
    header->logInfo.uncompressedSize = uint32_t(sizeof(DataLogFileHeader));
    freeMemoryHeader();
    g_header = header;
    Krf::writeUnitSymbols(g_header);
    static uint32_t opened = 0;
    g_cur = RecFile();
    g_cur.seq = ++opened;
    // The snapshot tells the values at the start: the first moment after it.
    g_cur.snapshotAt = start.mono;
    if (++g_cur.snapshotAt.tv_nsec >= 1000000000) {
        g_cur.snapshotAt.tv_nsec = 0;
        ++g_cur.snapshotAt.tv_sec;
    }
    g_cur.header = header;
    g_cur.fd = fd;
    g_cur.gz = gz;
    g_cur.name = name;
    g_cur.written = sizeof(DataLogFileHeader);
    m_currentUncompressedSize = g_cur.written;
    m_currentCompressedSize = int64_t(sizeof(DataLogFileHeader));
    msyncHeader(g_header);
    writeSnapshot();
    return true;
}

// The last value of every variable recorded so far, so that a later file
// reads on its own.
void ThreadDataLogger::writeSnapshot()
{
    const timespec at = g_cur.snapshotAt;
    uint32_t n = 0;
    for (size_t id = 0; id < KRF_MAX_VARS; ++id) {
        if (g_lastData[id].id.raw == 0xFFFFFFFF)
            continue;
        g_batch[n++] = g_lastData[id];
        if (n == MAX_BATCH) {
            writeBatch(at, g_batch, n, false);
            n = 0;
        }
    }
    if (n > 0)
        writeBatch(at, g_batch, n, false);
}

void ThreadDataLogger::closeCurrentFile(bool toArchive)
{
    // A stop on request takes effect at once: the file system's sync, which
    // lasts as long as the machine's other writes make it (seconds on a busy
    // one), waits on the deferred-work thread as at a swap. A power cut and
    // the end of the program sync here, while there is still time.
    const bool syncNow = !toArchive || g_lowBatt || Application::theEnd();
    closeFile(g_prev, toArchive, syncNow);
    Log << getName() << ": Closing current file" << std::endl;
    closeFile(g_cur, toArchive, syncNow);
    m_currentUncompressedSize = 0;
}

void ThreadDataLogger::closeFile(RecFile& f, bool toArchive, bool syncNow)
{
    if (!f.isOpen())
        return;
    if (&f == &g_prev)
        Log << getName() << ": Closing " << f.name << std::endl;
    if (f.header == g_header) {
        // Declarations, note, identity and maximum frequency go on into the next file.
        auto* copy = static_cast<DataLogFileHeader*>(malloc(sizeof(DataLogFileHeader)));
        if (copy)
            memcpy(copy, g_header, sizeof *copy);
        g_header = copy;
        g_inRAM = copy != nullptr;
    }
    // The stream and its trailer first: `closed` only tells a complete file.
    int zerr = f.gz ? gzclose(f.gz) : Z_STREAM_ERROR;
    f.gz = nullptr;
    if (zerr != Z_OK) {
        Log << "While closing mapping, gzclose error" << std::endl;
        f.broken = true;
    }
    memcpy(f.header->logMagic.magic, KRF_MAGIC, sizeof KRF_MAGIC);
    if (!f.broken) {
        if (!f.endAtSwap)
            setEndDates(f.header, Moment::now());
        f.header->logInfo.uncompressedSize = uint32_t(f.written);
        f.header->logInfo.closed = 1;
    } else {
        // What a reader can trust is what the last good flush wrote.
        Log << "ThreadDataLogger: " << f.name << " left open at its last good flush" << std::endl;
    }
    msyncHeader(f.header);
    munmap(f.header, sizeof(DataLogFileHeader));
    f.header = nullptr;

    if (syncNow || !ThreadPeon::push("void ThreadDataLogger::closeCurrentFile()", "syncClosedFile", syncClosedFile,
                                     reinterpret_cast<void*>(intptr_t(f.fd)), false))
        syncAndClose(f.fd);
    f.fd = -1;
    if (&f == &g_cur)
        RecordingArchive::setCurrentFile("");
    else
        RecordingArchive::setPreviousFile("");

    const std::string name = f.name;
    f = RecFile();
    if (g_lowBatt) {
        g_unmoved.push_back(name); // moved once recording starts again
        return;
    }
    if (toArchive && !Application::theEnd())
        scheduleMove(name);
}

void ThreadDataLogger::scheduleMove(const std::string& name)
{
    Log << getName() << ": Scheduling move of current file to archive" << std::endl;
    RecordingArchive::addFileToMove(name);
    ThreadPeon::push("void ThreadDataLogger::closeCurrentFile()", "moveFilesToArchive", moveFilesToArchive, nullptr,
                     true);
}
