/*
 * Writes variable definitions and values to sets of three gzip files, from one thread fed by a
 * queue. Senders copy batches into the queue; the thread keeps the latest value of each variable
 * and, once a write period has passed, writes definitions, then high-definition and sometimes
 * low-definition values. After enough periods it closes the set, gives the files their final names
 * and opens the next. Senders hold the instance lock shared and destroy() takes it exclusively, so
 * the queue outlives each send. Start, Stop and Bomb requests travel as urgent messages, or wait
 * in g_pending when the queue is full.
 */
#include "nodes/cloud/ThreadCloud.h"

#include "Application.h"
#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/DataValue.h"
#include "nodes/cloud/NodeCloudConfig.h"
#include "utils/Utils.h"
#include "utils/system/InstanceLock.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/Queue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr int CLOUD_PRIO = 9;
constexpr size_t CLOUD_STACK = 1048576;
constexpr useconds_t RECV_RETRY_US = 100000;
constexpr unsigned NAME_RETRIES = 20;

// A Start, Stop or Bomb that did not fit in the queue waits here.
enum PendingBit : uint32_t {
    // Separate bits let a status request and a Bomb wait together. Of several waiting status
    // requests only the latest is kept.
    PENDING_NONE = 0,
    PENDING_STATUS = 1u << 0,
    PENDING_BOMB = 1u << 1,
};

InstanceLock& instanceLock()
{
    // Allocated once and never deleted, so the lock still exists for calls made while static
    // objects are being destroyed at exit.
    static InstanceLock* lock = new InstanceLock;
    return *lock;
}

// ---- Shared by the static calls and the thread ----
pthread_mutex_t g_pushMutex;   // g_pushMsg, from filling to sending
pthread_mutex_t g_threadMutex; // status requests
sem_t g_readySem;
// Lives exactly as long as the ThreadCloud object. Senders use it under the shared instance lock;
// the cloud thread needs no lock because it is joined before the queue is deleted.
Queue* g_queue = nullptr;
ThreadCloud::CloudMsg g_pushMsg;
ThreadCloud::CloudMsg g_popMsg;
void (*g_beforePopHook)() = nullptr;

std::atomic<uint32_t> g_pending{PENDING_NONE};
ThreadCloud::Status g_pendingStatus = ThreadCloud::Stop; // under g_threadMutex
uint32_t g_pendingStatusSeq = 0;                         // under g_threadMutex
// Numbers the Start and Stop requests in the order they were made, so the thread can recognise one
// that a later request has overtaken.
uint32_t g_statusSeq = 0;                                // under g_threadMutex

// ---- Owned by the cloud thread ----
// The latest value of each variable, with what is still to be written.
struct ExtendedPackedValue {
    timespec ts;
    bool toSendHd;
    bool toSendLd;
    ThreadCloud::PackedValue value;
};
// Indexed by varId. The two flags are cleared separately, so a value already in the HD file still
// waits for the less frequent LD write.
ExtendedPackedValue g_valuesToSend[ThreadCloud::MAX_VARS];

// Definitions waiting to be written, in arrival order, and where each
// variable's stands (-1: none).
struct ExtendedPackedDefArray {
    uint32_t size;
    timespec ts[ThreadCloud::MAX_VARS];
    ThreadCloud::PackedDef singleDef[ThreadCloud::MAX_VARS];
};
ExtendedPackedDefArray g_defArrayToSend;
int32_t g_defPos[ThreadCloud::MAX_VARS];

// One file of the open set.
struct CloudFile {
    CloudFile(const char* ext, const char* w) : extension(ext), what(w) {}
    const char* extension;
    const char* what; // in log lines
    gzFile gz = nullptr;
    std::string finalName;
    std::string tempName;
};
enum FileIndex { DEF_FILE = 0, HD_FILE = 1, LD_FILE = 2, NB_FILES = 3 };
// Indexed by FileIndex, so the entries must keep the order of that enum.
CloudFile g_files[NB_FILES] = {{ThreadCloud::DEF_EXTENSION, "Def"},
                               {ThreadCloud::HD_EXTENSION, "HD"},
                               {ThreadCloud::LD_EXTENSION, "LD"}};

constexpr size_t HEADER_BYTES = offsetof(ThreadCloud::CloudMsg, data);
// A message is sent only as long as its used part: the type alone for Bomb, KeepAlive and Wake,
// and up to the sequence number for Start and Stop.
constexpr size_t CONTROL_BYTES = sizeof(uint32_t);
constexpr size_t STATUS_BYTES = HEADER_BYTES + sizeof(uint32_t);

constexpr size_t defBytes(uint32_t n)
{
    return HEADER_BYTES + offsetof(ThreadCloud::PackedDefArray, singleDef) + sizeof(ThreadCloud::PackedDef) * n;
}

constexpr size_t valuesBytes(uint32_t n)
{
    return HEADER_BYTES + offsetof(ThreadCloud::PackedValuesArray, singleValue)
           + sizeof(ThreadCloud::PackedValue) * n;
}

// The prefix of a CloudMsg that controls send, built on the sender's stack.
struct ControlMsg {
    uint32_t msgType;
    uint32_t padding;
    uint32_t statusSeq;
};
// The receiver reads these bytes back as a CloudMsg and takes data.statusSeq from them, so both
// layouts must agree on where that field stands.
static_assert(offsetof(ControlMsg, statusSeq) == HEADER_BYTES, "prefix");

void initOnce()
{
    // The mutexes and the semaphore are reused by every later instance. A plain flag is enough
    // because create() runs the constructor under the exclusive instance lock.
    static bool done = false;
    if (done)
        return;
    done = true;
    if (MutexAttr::pthread_mutex_robust_init(&g_threadMutex) != 0)
        Application::notifyConstructorError("ThreadCloud:ThreadCloud: failed to initialize m_threadMutex\n");
    if (MutexAttr::pthread_mutex_robust_init(&g_pushMutex) != 0)
        Application::notifyConstructorError("ThreadCloud:ThreadCloud: failed to initialize m_pushMutex\n");
    if (sem_init(&g_readySem, 0, 0) != 0)
        Application::notifyConstructorError("ThreadCloud:Cloud: failed to initialize m_readySem\n");
}

void forgetPending()
{
    // Runs in the constructor and again when the thread ends, so an export starts without values
    // or definitions of the one before.
    for (auto& v : g_valuesToSend) {
        v.toSendHd = v.toSendLd = false;
        v.ts = {0, 0};
    }
    g_defArrayToSend.size = 0;
    for (auto& p : g_defPos)
        p = -1;
}

int64_t ms(const timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

bool later(const timespec& a, const timespec& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

timespec plusMs(timespec t, uint32_t add)
{
    // The carry goes into the seconds: 10.9 s plus 1250 ms gives 1150000000 ns, hence 10 + 1 + 1 =
    // 12 s and 150000000 ns.
    int64_t ns = int64_t(t.tv_nsec) + int64_t(add % 1000) * 1000000;
    t.tv_sec += time_t(add / 1000 + ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}

// Milliseconds from the start of the set; what came before it counts as 0.
uint32_t uptime(const timespec& t, const timespec& start)
{
    // Both times are cut to whole milliseconds before subtracting, so 5.0011 s after a start at
    // 5.0009 s counts as 1. The 32-bit result covers about 49 days.
    int64_t d = ms(t) - ms(start);
    return d < 0 ? 0 : uint32_t(d);
}

// A name field of a message into a record field: at most 31 characters, the
// rest zero, whatever the sender left after its terminator.
void copyName(char (&field)[32], const char* name)
{
    // strnlen() stops after 31 bytes, so a name without terminator is not read past its field. The
    // local copy allows name and field to be the same memory, which the memset would otherwise
    // erase.
    size_t len = strnlen(name, sizeof field - 1);
    char copy[32];
    memcpy(copy, name, len);
    memset(field, 0, sizeof field);
    memcpy(field, copy, len);
}

bool fsyncPath(const std::string& path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    // close() stands first in the condition so that the descriptor is released even when fsync()
    // failed.
    return close(fd) == 0 && ok;
}

} // namespace

ThreadCloud* ThreadCloud::m_pInstance = nullptr;
// setStatus() only asks for a change. The cloud thread sets Start once the files are open, and
// values pushed before that are refused.
std::atomic<ThreadCloud::Status> ThreadCloud::m_status{ThreadCloud::Stop};
std::atomic<uint16_t> ThreadCloud::m_nbVarsIndex{0};
std::atomic<uint64_t> ThreadCloud::m_nbPeriods{0};

// Number of data bytes a type takes in a value record. The result 0 means the type is not
// exported, and both pop methods refuse such entries.
size_t ThreadCloud::valueSize(uint8_t type)
{
    switch (type) {
    case DataValue::Boolean: return 1;
    case DataValue::Integer:
    case DataValue::Float: return 4;
    case DataValue::String: return 32;
    case DataValue::CanFrame: return sizeof(can_frame);
    case DataValue::TimeStamp: return 8;
    default: return 0;
    }
}

ThreadCloud::ThreadCloud(NodeCloudConfig* config)
    : Thread("ThreadCloud", true, CLOUD_PRIO, CLOUD_STACK), m_pCloudConf(config)
{
    initOnce();
    forgetPending();
    readSettings();
    m_cloudDirName = Configuration::getConfDir() + CLOUD_DIR;
    // mkdir() also fails, with EEXIST, when the directory is already there, so a failure is logged
    // and construction goes on.
    if (mkdir(m_cloudDirName.c_str(), 0777) != 0)
        Log << "Failed to create cloud dir: " << strerror(errno) << std::endl;
    else
        Log << "Cloud dir created" << std::endl;
    g_queue = new Queue(QUEUE_NAME, QUEUE_SIZE, QUEUE_MSG_SIZE, false, true);
}

ThreadCloud::~ThreadCloud()
{
    delete g_queue;
    g_queue = nullptr;
}

bool ThreadCloud::create(NodeCloudConfig* config)
{
    if (!config) {
        Log << "ThreadCloud: no cloud configuration, no export" << std::endl;
        return false;
    }
    ThreadCloud* made = nullptr;
    {
        InstanceLock::Exclusive lock(instanceLock());
        if (!m_pInstance)
            made = m_pInstance = new ThreadCloud(config);
    }
    // Done after the exclusive lock is released, because setStatus() takes the same lock as
    // shared. The Start is queued before the thread runs, so it is already waiting at the first
    // pop().
    if (made) {
        setStatus(Start);
        made->start();
    }
    return waitReady(READY_TIMEOUT_MS);
}

void ThreadCloud::destroy()
{
    ThreadCloud* t;
    {
        InstanceLock::Exclusive lock(instanceLock());
        t = m_pInstance;
        m_pInstance = nullptr;
        // No sender reaches the queue any more; the Bomb overtakes what is
        // queued, or waits beside a full queue.
        if (t) {
            t->stop();
            ControlMsg bomb{};
            bomb.msgType = CloudMsgTypeBomb;
            if (!g_queue->send(&bomb, CONTROL_BYTES, Urgent)) {
                // The bit is set before the Wake is sent, so a thread woken by it finds the Bomb.
                // If the Wake does not fit either, the messages filling the queue bring the thread
                // back to actOnControls().
                g_pending.fetch_or(PENDING_BOMB);
                bomb.msgType = CloudMsgTypeWake;
                g_queue->send(&bomb, CONTROL_BYTES, Urgent);
            }
        }
    }
    if (!t)
        return;
    // Joined outside the lock: the thread still closes and syncs its last files, and callers
    // meanwhile get null or false instead of waiting for it.
    t->join();
    delete t;
    // Every Start of this export posted the semaphore, and only its first was
    // waited for: a later create() must not look ready before its thread is.
    while (sem_trywait(&g_readySem) == 0) {
    }
}

ThreadCloud* ThreadCloud::getInstance()
{
    // The lock covers only the read; the returned pointer is valid until destroy() is called.
    InstanceLock::Shared lock(instanceLock());
    return m_pInstance;
}

// The hook runs in the cloud thread at the start of each pop(). It is a plain pointer, so set it
// before create().
void ThreadCloud::setBeforePopHook(void (*hook)()) { g_beforePopHook = hook; }

bool ThreadCloud::waitReady(uint32_t timeoutMs)
{
    timespec until;
    // sem_timedwait() takes an absolute time of the realtime clock, unlike the monotonic times
    // used for the periods. A wait interrupted by a signal resumes with the same deadline, so
    // interruptions do not lengthen it.
    Utils::now_realtime(&until);
    until = plusMs(until, timeoutMs);
    int rc;
    while ((rc = sem_timedwait(&g_readySem, &until)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        Log << "WARNING ThreadCloud took too much time to start" << std::endl;
        return false;
    }
    Log << "ThreadCloud READY" << std::endl;
    return true;
}

// ---- Senders ----

bool ThreadCloud::sendMsg(const void* msg, size_t size, MsgPriority priority)
{
    if (g_queue->send(msg, size, priority))
        return true;
    Log << "ThreadCloud send failed:" << strerror(EAGAIN) << std::endl;
    return false;
}

void ThreadCloud::setStatus(Status status)
{
    InstanceLock::Shared lock(instanceLock());
    if (!m_pInstance)
        return;
    // Held from numbering to sending or parking, so two callers cannot queue or park their
    // requests in an order that contradicts their numbers.
    MutexLock threadLock(g_threadMutex);
    ControlMsg msg{};
    msg.msgType = status == Start ? CloudMsgTypeStart : CloudMsgTypeStop;
    msg.statusSeq = ++g_statusSeq;
    if (g_queue->send(&msg, STATUS_BYTES, Urgent))
        return;
    // Kept beside the full queue: the thread acts on it before its next message.
    g_pendingStatus = status;
    g_pendingStatusSeq = msg.statusSeq;
    // Set only after the two fields above are filled, since the thread reads them as soon as it
    // sees the bit.
    g_pending.fetch_or(PENDING_STATUS);
    msg.msgType = CloudMsgTypeWake;
    g_queue->send(&msg, CONTROL_BYTES, Urgent);
}

bool ThreadCloud::pushKeepAlive()
{
    InstanceLock::Shared lock(instanceLock());
    if (!m_pInstance || getStatus() != Start)
        return false;
    ControlMsg msg{};
    msg.msgType = CloudMsgTypeKeepAlive;
    return sendMsg(&msg, CONTROL_BYTES, Normal);
}

bool ThreadCloud::pushDefToSend(const PackedDefArray* array)
{
    InstanceLock::Shared lock(instanceLock());
    // The status is not checked here, unlike in pushValuesToSend(): definitions sent while the
    // export is stopped are kept and written once a set is open.
    if (!m_pInstance || !array)
        return false;
    // Must precede the copy, whose length comes from array->size. Only that many entries are read,
    // so the caller's memory need not hold a full batch.
    if (array->size > MAX_BATCH) {
        Log << "ThreadCloud: " << array->size << " definitions refused (at most " << MAX_BATCH << ")" << std::endl;
        return false;
    }
    MutexLock push(g_pushMutex);
    g_pushMsg.msgType = CloudMsgTypeDefArray;
    size_t bytes = defBytes(array->size);
    memcpy(&g_pushMsg.data.defArray, array, bytes - HEADER_BYTES);
    if (!sendMsg(&g_pushMsg, bytes, Normal))
        return false;
    m_nbVarsIndex += uint16_t(array->size);
    return true;
}

bool ThreadCloud::pushValuesToSend(const PackedValuesArray* array)
{
    InstanceLock::Shared lock(instanceLock());
    if (!m_pInstance || getStatus() != Start || !array)
        return false;
    if (array->size > MAX_BATCH) {
        Log << "ThreadCloud: batch of " << array->size << " values refused (at most " << MAX_BATCH << ")"
            << std::endl;
        return false;
    }
    // g_pushMsg is one buffer for all senders, so the mutex stays locked until the queue has taken
    // the message.
    MutexLock push(g_pushMutex);
    g_pushMsg.msgType = CloudMsgTypeValuesArray;
    size_t bytes = valuesBytes(array->size);
    memcpy(&g_pushMsg.data.valuesArray, array, bytes - HEADER_BYTES);
    return sendMsg(&g_pushMsg, bytes, Normal);
}

float ThreadCloud::bufferUsage()
{
    InstanceLock::Shared lock(instanceLock());
    return m_pInstance && g_queue ? g_queue->usage() * 100.0f : 0.0f;
}

// ---- The cloud thread ----

void ThreadCloud::exec()
{
    timespec now, deadline;
    Utils::now_monotonic(&now);
    deadline = plusMs(now, m_writePeriodMsec);
    // The deadline is looked at only after pop() returns, so arriving messages drive the writing.
    // A KeepAlive carries no data but gives the loop this chance when no values come in.
    while (!Application::theEnd() && pop()) {
        if (getStatus() != Start)
            continue;
        if (m_newSet) {
            // Periods count from the start of the set.
            m_newSet = false;
            deadline = plusMs(m_startDateMonotonic, m_writePeriodMsec);
        }
        Utils::now_monotonic(&now);
        if (!later(now, deadline))
            continue;
        // Definitions go first. If they fail, the values are held back and stay flagged for the
        // next period, so they do not reach a file ahead of their definitions.
        bool defOk = writeDefToFile();
        // With a factor of 10, ten periods give ten HD writes and one LD write.
        if (++m_ldCount >= m_writeFactorLdFile) {
            m_ldCount = 0;
            if (defOk) {
                writeValuesToFile(true);
                writeValuesToFile(false);
            }
        } else if (defOk) {
            writeValuesToFile(true);
        }
        // The status is asked again because a write that finds its file missing sets Stop, and a
        // stopped export must not open a new set.
        if (++m_sendCount >= m_sendFactor && getStatus() == Start)
            startNewFiles();
        // Counted from this write and not from the old deadline, so a delay is not made up by a
        // burst of writes.
        deadline = plusMs(now, m_writePeriodMsec);
        ++m_nbPeriods;
    }
    // Stop comes before the closing, so values are refused while the last files are synced.
    m_status = Stop;
    closeFiles();
    forgetPending();
}

bool ThreadCloud::pop()
{
    if (g_beforePopHook)
        g_beforePopHook();
    // Looked at before receiving too, so a parked Bomb ends the thread without the queue being
    // emptied first. A false result from here or from dispatch() ends exec().
    if (!actOnControls())
        return false;
    if (!g_queue->recv(&g_popMsg, sizeof g_popMsg)) {
        Log << "ThreadCloud: failed to read on queue:" << strerror(EIO) << std::endl;
        usleep(RECV_RETRY_US); // a queue that cannot be read must not spin the processor
        return true;
    }
    // Controls that could not be queued were asked after this message was.
    if (!actOnControls())
        return false;
    return dispatch(g_popMsg);
}

bool ThreadCloud::actOnControls()
{
    // Reading and clearing are one step, so a request parked just afterwards sets its bit again
    // and is seen at the next call.
    uint32_t pending = g_pending.exchange(PENDING_NONE);
    if (pending & PENDING_STATUS) {
        Status status;
        {
            // Released before the request is applied, because that opens or closes files and
            // setStatus() callers would have to wait. The stored number lets dispatch() drop older
            // requests still queued.
            MutexLock lock(g_threadMutex);
            status = g_pendingStatus;
            m_appliedStatusSeq = g_pendingStatusSeq;
        }
        applyStatusRequest(status);
    }
    return !(pending & PENDING_BOMB);
}

bool ThreadCloud::dispatch(const CloudMsg& msg)
{
    switch (msg.msgType) {
    case CloudMsgTypeBomb: return false;
    case CloudMsgTypeStop:
    // The signed difference tells older from newer: with 5 applied, a queued request 4 gives -1
    // and is ignored. It also holds when the counter wraps, as 0 after 4294967295 gives 1.
    case CloudMsgTypeStart:
        // A request kept beside a full queue overtook this one.
        if (int32_t(msg.data.statusSeq - m_appliedStatusSeq) > 0) {
            m_appliedStatusSeq = msg.data.statusSeq;
            applyStatusRequest(msg.msgType == CloudMsgTypeStart ? Start : Stop);
        }
        return true;
    case CloudMsgTypeDefArray: popDefArray(msg.data.defArray); return true;
    case CloudMsgTypeValuesArray:
        // Checked again on arrival: an urgent Stop can overtake values that were accepted while
        // the export was running.
        if (getStatus() != Stop)
            popValuesArray(msg.data.valuesArray);
        return true;
    case CloudMsgTypeKeepAlive:
    case CloudMsgTypeWake: return true;
    default:
        Log << "ThreadCloud: unknown m_popMsg type " << msg.msgType << std::endl;
        return false;
    }
}

void ThreadCloud::applyStatusRequest(Status status)
{
    if (status == Stop) {
        if (getStatus() != Stop) {
            m_status = Stop;
            closeFiles();
        }
        return;
    }
    // A repeated Start keeps the current set and does not post the semaphore again.
    if (getStatus() == Start)
        return;
    if (!startNewFiles()) {
        Log << "ThreadCloud: the export stays stopped" << std::endl;
        return;
    }
    // Set before the post, so a caller released from create() can push values at once. When the
    // files cannot be opened there is no post, and the waiting create() times out.
    m_status = Start;
    sem_post(&g_readySem);
}

void ThreadCloud::popDefArray(const PackedDefArray& array)
{
    if (array.size > MAX_BATCH) {
        Log << "ThreadCloud: " << array.size << " definitions refused (at most " << MAX_BATCH << ")" << std::endl;
        return;
    }
    for (uint32_t i = 0; i < array.size; ++i) {
        const PackedDef& d = array.singleDef[i];
        // varId indexes g_defPos just below, so it is checked first. A refused entry is skipped
        // and the rest of the batch is still taken.
        if (d.id.varId >= MAX_VARS || valueSize(d.type) == 0) {
            Log << "ThreadCloud: definition " << d.id.groupId << "." << d.id.varId << " of type "
                << unsigned(d.type) << " refused" << std::endl;
            continue;
        }
        int32_t pos = g_defPos[d.id.varId];
        // A definition repeated with the same id before the next write replaces the waiting one in
        // place, giving one record with the latest content. The same varId under another id gets a
        // new entry, and g_defPos then points to that one.
        if (pos < 0 || g_defArrayToSend.singleDef[pos].id.raw != d.id.raw) {
            if (g_defArrayToSend.size >= MAX_VARS)
                continue; // every variable already waits
            pos = int32_t(g_defArrayToSend.size++);
            g_defPos[d.id.varId] = pos;
        }
        PackedDef& out = g_defArrayToSend.singleDef[pos];
        out = d;
        copyName(out.groupName, d.groupName);
        copyName(out.varName, d.varName);
        g_defArrayToSend.ts[pos] = array.ts;
    }
}

void ThreadCloud::popValuesArray(const PackedValuesArray& array)
{
    if (array.size > MAX_BATCH) {
        Log << "ThreadCloud: batch of " << array.size << " values refused (at most " << MAX_BATCH << ")"
            << std::endl;
        return;
    }
    for (uint32_t i = 0; i < array.size; ++i) {
        const PackedValue& v = array.singleValue[i];
        const CloudId id = v.info.id;
        const uint8_t type = v.info.type;
        size_t size = valueSize(type);
        const char* why = nullptr;
        if (id.varId >= MAX_VARS)
            why = "id out of range";
        else if (size == 0)
            why = "type not exported";
        else if (type == DataValue::CanFrame && v.data.cf.can_dlc > CAN_MAX_DLEN)
            why = "CAN frame longer than 8 bytes";
        if (why) {
            Log << "ThreadCloud: value " << id.groupId << "." << id.varId << " of type " << unsigned(type)
                << " refused: " << why << std::endl;
            continue;
        }
        ExtendedPackedValue& e = g_valuesToSend[id.varId];
        e.ts = array.ts;
        e.value.info = v.info;
        // Clears what a longer earlier value may have left, since the branches below fill only
        // part of the field.
        memset(&e.value.data, 0, sizeof e.value.data);
        // Strings are cut and zero-filled by copyName(). A Boolean is read as a byte and reduced
        // to 0 or 1, so a 2 is stored as 1. Other types are copied by their size.
        if (type == DataValue::String)
            copyName(e.value.data.s, v.data.s);
        else if (type == DataValue::Boolean)
            e.value.data.b = *reinterpret_cast<const uint8_t*>(&v.data) != 0;
        else
            memcpy(&e.value.data, &v.data, size);
        // A value arriving before the previous one was written has replaced it, so an HD write
        // holds at most the latest value of each variable.
        e.toSendHd = e.toSendLd = true;
    }
}

// ---- Files ----

void ThreadCloud::readSettings()
{
    // Called by the constructor and by startNewFiles(), so the periods stay the same for all files
    // of a set.
    m_writePeriodMsec = m_pCloudConf->getSampPeriodMs();
    m_writeFactorLdFile = m_pCloudConf->getDivFactor();
    m_fileDuration = m_pCloudConf->getSendPeriodS();
    // The node hands out periods of its ranges only; a sampling period of 0
    // still must not be divided by.
    if (m_writePeriodMsec == 0)
        m_writePeriodMsec = NodeCloudConfig::SAMPLING.min;
    if (m_writeFactorLdFile == 0)
        m_writeFactorLdFile = 1;
    // Number of write periods in a set, rounded down: 10 s at 100 ms gives 100, and at 300 ms
    // gives 33, about 9.9 s.
    m_sendFactor = uint32_t(m_fileDuration) * 1000 / m_writePeriodMsec;
}

bool ThreadCloud::writeDefToFile()
{
    CloudFile& f = g_files[DEF_FILE];
    if (!f.gz) {
        Log << "Unable to write to cloud Def file: NULL file descriptor" << std::endl;
        // A file that startNewFiles() could not open shows up here at the next write. With the
        // status at Stop, a new Start request can try to open a fresh set.
        m_status = Stop;
        return false;
    }
    bool ok = true;
    for (uint32_t i = 0; i < g_defArrayToSend.size && ok; ++i) {
        PackedDef& d = g_defArrayToSend.singleDef[i];
        // Computed at writing and not on arrival, because a new set with another start may have
        // begun while the definition waited.
        d.uptime = uptime(g_defArrayToSend.ts[i], m_startDateMonotonic);
        int n = gzwrite(f.gz, &d, sizeof d);
        if (n != int(sizeof d)) {
            int err = Z_OK;
            const char* text = gzerror(f.gz, &err);
            Log << "Failed to write to cloud Def file, only wrote " << (n > 0 ? n : 0)
                << " bytes, err=" << (err == Z_ERRNO ? strerror(errno) : text) << std::endl;
            ok = false;
        }
    }
    if (!ok)
        return false; // all are written again next time
    // The positions must be reset with the size: a stale one would make popDefArray() update an
    // entry beyond the counted ones, and that definition would not be written.
    for (uint32_t i = 0; i < g_defArrayToSend.size; ++i)
        g_defPos[g_defArrayToSend.singleDef[i].id.varId] = -1;
    g_defArrayToSend.size = 0;
    return true;
}

bool ThreadCloud::writeValuesToFile(bool hd)
{
    CloudFile& f = g_files[hd ? HD_FILE : LD_FILE];
    if (!f.gz) {
        Log << "Unable to write to cloud " << f.what << " file: NULL file descriptor" << std::endl;
        m_status = Stop;
        return false;
    }
    bool ok = true;
    for (ExtendedPackedValue& e : g_valuesToSend) {
        bool& flag = hd ? e.toSendHd : e.toSendLd;
        // Only values stamped after the set began are written. An older one is passed over until a
        // newer value of the same variable replaces it.
        if (!flag || !later(e.ts, m_startDateMonotonic))
            continue;
        e.value.info.uptime = uptime(e.ts, m_startDateMonotonic);
        // Records differ in length: the info is followed by 1 byte for a Boolean and 32 for a
        // string, so the type in the info tells where the next record begins.
        unsigned len = unsigned(sizeof(PackedValueInfo) + valueSize(e.value.info.type));
        int n = gzwrite(f.gz, &e.value, len);
        if (n == int(len)) {
            flag = false;
            continue;
        }
        int err = Z_OK;
        // zlib reports Z_ERRNO when the cause lies in errno; otherwise its own text describes the
        // error.
        const char* text = gzerror(f.gz, &err);
        Log << "Failed to write to cloud HD file, only wrote " << (n > 0 ? n : 0)
            << " bytes, err=" << (err == Z_ERRNO ? strerror(errno) : text) << std::endl;
        ok = false;
        break; // the stream is broken: the rest waits for the next period
    }
    return ok;
}

std::string ThreadCloud::baseName(const timespec& real) const
{
    const char* serial = getenv("TALUNE_SERIAL");
    time_t secs = real.tv_sec;
    struct tm local;
    localtime_r(&secs, &local);
    char date[DATE_STR_LEN];
    strftime(date, sizeof date, "%Y%m%d_%H%M%S", &local);
    char stamp[DATE_STR_LEN + 4];
    // The milliseconds follow the seconds without a separator, so 14:05:09.042 local time ends the
    // stamp with 140509042. Without a serial in the environment the file name begins with the
    // underscore.
    snprintf(stamp, sizeof stamp, "%s%03u", date, unsigned(real.tv_nsec / 1000000));
    return m_cloudDirName + (serial ? serial : "") + "_" + stamp + "_" + std::to_string(Application::getSessionId())
           + "_" + VERSION;
}

bool ThreadCloud::startNewFiles()
{
    // A set left open by a failed write is closed before the next one.
    closeFiles();
    readSettings();
    m_sendCount = 0;
    m_ldCount = 0;
    // Tells exec() to count its next deadline from the start of this set.
    m_newSet = true;

    // A name is never reused: a set started within the same millisecond as
    // the previous one (a stop and start) would replace its files.
    std::string base;
    for (unsigned attempt = 0; attempt < NAME_RETRIES; ++attempt) {
        timespec real;
        // Both clocks are read together on each attempt, so uptime 0 in the records matches the
        // time in the file name.
        Utils::now_monotonic(&m_startDateMonotonic);
        Utils::now_realtime(&real);
        base = baseName(real);
        bool taken = false;
        // Both the final and the temporary name of each file must be free, because one base name
        // serves the whole set.
        for (const CloudFile& f : g_files) {
            struct stat st;
            std::string name = base + f.extension;
            taken = taken || stat(name.c_str(), &st) == 0 || stat((name + TEMP_SUFFIX).c_str(), &st) == 0;
        }
        if (!taken)
            break;
        // The name has millisecond resolution, so waiting 1 ms is enough for the next attempt to
        // get another one.
        usleep(1000);
    }
    for (CloudFile& f : g_files) {
        f.finalName = base + f.extension;
        f.tempName = f.finalName + TEMP_SUFFIX;
        f.gz = gzopen(f.tempName.c_str(), "wb");
        if (!f.gz) {
            Log << "Failed to start new cloud file: " << f.finalName << ":" << strerror(errno) << std::endl;
            // Files opened before the failing one stay open; closeFiles() takes care of them at
            // the next start or when the thread ends.
            return false;
        }
    }
    return true;
}

void ThreadCloud::closeFiles()
{
    bool renamed = false;
    for (CloudFile& f : g_files) {
        // Files that are not open are skipped, so a repeated call does nothing.
        if (!f.gz)
            continue;
        // The trailer, then the bytes on the medium, then the final name: a
        // power cut never leaves a final name on an incomplete file.
        bool ok = gzclose(f.gz) == Z_OK;
        // Cleared even after an error, since gzclose() releases the handle and it must not be used
        // again.
        f.gz = nullptr;
        if (!ok)
            Log << "Error while closing cloud file: " << f.finalName << std::endl;
        else if (!fsyncPath(f.tempName, O_RDONLY)) {
            Log << "Error while closing cloud file: " << f.finalName << ": " << strerror(errno) << std::endl;
            ok = false;
        }
        // A file that failed to close or sync is not renamed and keeps its temporary name.
        if (ok && rename(f.tempName.c_str(), f.finalName.c_str()) != 0) {
            Log << "Error while renaming cloud file: " << f.tempName << ": " << strerror(errno) << std::endl;
            ok = false;
        }
        renamed = renamed || ok;
        f.finalName.clear();
    }
    // The renames are changes to the directory, so it is synced as well, once for the whole set
    // and only if a file was renamed.
    if (renamed && !fsyncPath(m_cloudDirName, O_RDONLY | O_DIRECTORY))
        Log << "ThreadCloud: cannot sync " << m_cloudDirName << ": " << strerror(errno) << std::endl;
}
