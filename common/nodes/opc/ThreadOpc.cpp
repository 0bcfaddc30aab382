/*
 * Runs the OPC UA client on its own thread and hands the values it receives to the owner node.
 * exec() connects, iterates the client and then serves at most one queued request per turn; values
 * arrive either through dataChangedHandler() or through a read in pop(), and both go through
 * deliver(). Other threads reach it through the push methods, stop() and the queue, whose messages
 * are counted by a semaphore. The client is created on this thread, and a lost link is only
 * flagged until exec() releases the client and connects again after a pause.
 */
#include "nodes/opc/ThreadOpc.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "protocols/opcua/UaClient.h"
#include "utils/system/Queue.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// OPC UA times count 100 ns steps, ten million to the second.
constexpr int64_t TICKS_PER_SECOND = 10000000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t EPOCH_SECONDS_1601 = 11644473600;

// Rounds towards minus infinity for a positive b, where C++ division rounds towards zero: -15 / 10
// gives -2 here, not -1.
int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Every type except NUMERIC becomes a string identifier, so callers first filter out the types
// they do not support. The cast gives negative numbers the upper half of the unsigned range: -1
// becomes 4294967295.
opcua::NodeId nodeIdOf(uint16_t ns, uint8_t idType, int32_t idNum, const std::string& idStr)
{
    if (idType == ThreadOpc::NUMERIC)
        return opcua::NodeId::numeric(ns, uint32_t(idNum));
    return opcua::NodeId::string(ns, idStr);
}

// The client takes a plain function, so the object comes back through the clientContext set in
// connectClient().
void stateCallbackEntry(opcua::Client* client, opcua::Client::SessionState, opcua::StatusCode status)
{
    if (auto* self = static_cast<ThreadOpc*>(client->config().clientContext))
        self->stateCallback(status);
}

} // namespace

ThreadOpc::ThreadOpc(ThreadedNode* owner, const OpcConfigInfo& info, const std::vector<DataInfo>& data)
    : Companion(owner)
    , Thread("Opc-" + info.nodeName, true, info.directionIn ? 7 : 9)
    , m_opcInfo(info)
    , m_data(data)
    , m_periodicReads(data.size())
{
    // Receiving never blocks in the queue: the thread waits on the request
    // count, with a bound.
    m_rqstQueue = new Queue(QUEUE_NAME + info.uniqueName, QUEUE_SIZE, long(QUEUE_MSG_SIZE), true, true);
    // Private to the process and starting at zero, it counts the messages in the queue. If it
    // cannot be created, pushRqst() and waitRequest() refuse to work instead of using it.
    m_semOk = sem_init(&m_rqstCount, 0, 0) == 0;
    if (!m_semOk)
        Application::notifyConstructorError("ThreadOpc:ThreadOpc: failed to initialize the request count\n");
}

ThreadOpc::~ThreadOpc()
{
    // The thread must have been joined before this, as NodeOpc does, because exec() uses the
    // client, the queue and the semaphore.
    releaseClient();
    delete m_rqstQueue;
    if (m_semOk)
        sem_destroy(&m_rqstCount);
}

bool ThreadOpc::makeRqst(OpcRqst& out, uint8_t idType, int32_t idNum, const std::string& idStr,
                         const std::string& varName)
{
    // The zero fill terminates both texts, which are copied without their end. An identifier with
    // a NUL inside is refused because pop() would read it only up to that NUL; a long variable
    // name is merely cut, since it does not choose the node that is read.
    std::memset(&out, 0, sizeof out);
    if (idStr.size() >= OPC_STRING_LENGTH || idStr.find('\0') != std::string::npos)
        return false;
    out.idType = idType;
    out.item = NO_ITEM;
    out.idNum = idNum;
    std::memcpy(out.idStr, idStr.data(), idStr.size());
    std::memcpy(out.varName, varName.data(), std::min(varName.size(), VAR_NAME_LENGTH - 1));
    return true;
}

// Sends first and counts afterwards, so a thread woken by the semaphore finds its message already
// queued. A failed send leaves the count alone. Stop requests carry priority 1, reads priority 0.
bool ThreadOpc::pushRqst(const OpcRqst* rqst)
{
    if (!m_rqstQueue || !rqst || !m_semOk)
        return false;
    if (!m_rqstQueue->send(rqst, sizeof *rqst, rqst->idType == STOP_REQUEST ? 1 : 0))
        return false;
    sem_post(&m_rqstCount);
    return true;
}

// Queues the periodic read of one item unless m_periodicReads turns it down. If the request then
// cannot be built or queued, refused() reports that back, as no pop() will ever take it.
bool ThreadOpc::pushItemRqst(size_t index)
{
    if (index >= m_data.size() || !m_periodicReads.ask(index))
        return false;
    const DataInfo& d = m_data[index];
    OpcRqst rqst;
    if (makeRqst(rqst, d.idType, d.idNum, d.idType == NUMERIC ? "" : d.idStr, d.varName)) {
        rqst.item = uint8_t(index);
        if (pushRqst(&rqst))
            return true;
    }
    m_periodicReads.refused(index);
    return false;
}

// Wakes the thread from either wait: the queued message ends the semaphore wait in pop(), and
// stopSleep() ends the pause between connections. It sets no stop flag itself, so stop() has to
// come first for exec() to leave its loop.
void ThreadOpc::pushBomb()
{
    OpcRqst bomb;
    std::memset(&bomb, 0, sizeof bomb);
    bomb.idType = STOP_REQUEST;
    bomb.item = NO_ITEM;
    pushRqst(&bomb);
    m_sleeper.stopSleep();
}

void ThreadOpc::stop()
{
    Thread::stop();
    m_sleeper.stopSleep();
}

bool ThreadOpc::ending() const
{
    return Application::theEnd() || isStopped();
}

bool ThreadOpc::waitRequest(uint32_t ms)
{
    if (!m_semOk)
        return false;
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    // sem_timedwait() wants an absolute time with nanoseconds below one second, hence the carry.
    // 1500 ms from 10.7 s gives 1200000000 ns, so the seconds rise by 1 + 1 and the deadline is
    // 12.2 s.
    until.tv_nsec += long(ms % 1000) * 1000000L;
    until.tv_sec += time_t(ms / 1000) + until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    while (sem_timedwait(&m_rqstCount, &until) != 0) {
        // A signal only repeats the wait, and the absolute deadline keeps the total time bounded.
        // A timeout returns false.
        if (errno != EINTR)
            return false;
    }
    return true;
}

void ThreadOpc::stateCallback(uint32_t connectStatus)
{
    // A status reported while releaseClient() deletes the client is part of that deletion, not a
    // lost link.
    if (connectStatus == opcua::GOOD || m_clientDeletionInProgress)
        return;
    // Released by the thread body once the client has returned.
    m_clientLost = true;
    m_connected = false;
}

void ThreadOpc::releaseClient()
{
    if (!m_client || m_clientDeletionInProgress)
        return;
    m_clientDeletionInProgress = true;
    delete m_client;
    m_client = nullptr;
    m_clientDeletionInProgress = false;
    m_clientLost = false;
    m_connected = false;
    // The monitored item ids belonged to the session just deleted; the next subscription hands out
    // its own.
    m_monIdMap.clear();
}

// Thread body. Each turn does one thing: release a lost client, connect, or iterate and serve a
// request, so the stop condition is checked between them.
void ThreadOpc::exec()
{
    if (getState() == NodeBase::ERROR && m_pOwner && m_pOwner->isStatePermanent())
        return;
    while (!ending()) {
        if (m_clientLost) {
            // A lost link or a refused subscription: a pause, not a tight
            // loop of sessions.
            releaseClient();
            m_sleeper.sleepMs(CONNECT_RETRY_DELAY_MS);
            continue;
        }
        if (!m_connected) {
            if (!connectClient())
                m_sleeper.sleepMs(CONNECT_RETRY_DELAY_MS);
            // Back to the top even after success: connectClient() also returns true when the
            // subscription was refused, and the m_clientLost test must see that first.
            continue;
        }
        m_client->runIterate(ITERATE_MS);
        // The callbacks may have flagged the link as lost during the iteration, and pop() needs a
        // live client.
        if (m_connected && !m_clientLost)
            pop();
    }
    releaseClient();
}

// Returns false when there is no session, and exec() then pauses. On success the node either waits
// for requests or subscribes, depending on the policy.
bool ThreadOpc::connectClient()
{
    releaseClient();
    m_client = new (std::nothrow) opcua::Client();
    if (!m_client) {
        setState(NodeBase::ERROR, "Failed to create client profile", false);
        return false;
    }
    opcua::Client::Config& cfg = m_client->config();
    cfg.timeoutMs = CLIENT_TIMEOUT_MS;
    cfg.clientContext = this;
    cfg.stateCallback = &stateCallbackEntry;
    opcua::StatusCode st = m_client->connect(m_opcInfo.url);
    if (st != opcua::GOOD) {
        setState(NodeBase::ERROR, std::string("Connection failed: ") + opcua::statusName(st), false);
        releaseClient();
        return false;
    }
    m_clientLost = false;
    m_periodicReads.connected();
    if (m_opcInfo.onRqst) {
        setState(NodeBase::OPERATIONAL, "", false);
        m_connected = true;
    } else {
        subscribeToDataChange();
    }
    return true;
}

// A refused subscription flags the client as lost, so exec() drops the session, pauses and tries
// again. A refused item only gives a warning, and the remaining items are still monitored.
void ThreadOpc::subscribeToDataChange()
{
    opcua::Client::SubscriptionResponse sub = m_client->createSubscription();
    if (sub.status != opcua::GOOD) {
        setState(NodeBase::ERROR, std::string("Create subscription failed: ") + opcua::statusName(sub.status),
                 false);
        m_clientLost = true;
        m_connected = false;
        return;
    }
    setState(NodeBase::OPERATIONAL, "", false);
    m_connected = true;
    for (const DataInfo& item : m_data) {
        // Each item costs at least one call to the server, so a lost link or a stop is noticed
        // between items.
        if (!m_connected || m_clientLost || ending())
            return;
        if (item.idType != NUMERIC && item.idType != STRING)
            continue;
        opcua::NodeId id = nodeIdOf(m_opcInfo.nsIndex, item.idType, item.idNum, item.idStr);
        opcua::Client::MonitoredItemResponse mon =
            m_client->createDataChange(sub.subscriptionId, id, &ThreadOpc::dataChangedHandler, this);
        if (mon.status != opcua::GOOD) {
            setState(NodeBase::WARNING,
                     "Failed to monitor " + item.varName + ": " + opcua::statusName(mon.status), false);
            continue;
        }
        std::string name = m_opcInfo.useDisplayNames ? displayName(id, item.varName) : item.varName;
        // dataChangedHandler() receives only this id and looks up the output name here.
        m_monIdMap[mon.monitoredItemId] = name;
    }
}

// Falls back to the configured name with a warning, so a failed name read does not lose the value.
std::string ThreadOpc::displayName(const opcua::NodeId& id, const std::string& varName)
{
    std::string name;
    opcua::StatusCode st = m_client->readDisplayName(id, name);
    if (st != opcua::GOOD) {
        setState(NodeBase::WARNING,
                 "Unable to read display name of " + varName + ": " + opcua::statusName(st), false);
        return varName;
    }
    return name;
}

// The monitoring context is the ThreadOpc passed to createDataChange(). A notification without a
// value sends nothing.
void ThreadOpc::dataChangedHandler(opcua::Client*, uint32_t, void*, uint32_t monId, void* monContext,
                                   const opcua::DataValue& value)
{
    auto* self = static_cast<ThreadOpc*>(monContext);
    if (!self || Application::theEnd())
        return;
    auto it = self->m_monIdMap.find(monId);
    if (it == self->m_monIdMap.end()) {
        self->setState(NodeBase::WARNING, "Receive unknown data change", false);
        return;
    }
    if (value.hasValue)
        self->deliver(it->second, value.value);
}

// Sends one message with one named value. A value that prepareNodeDataValue() cannot convert is
// dropped without a state change.
void ThreadOpc::deliver(const std::string& varName, const opcua::Variant& value)
{
    NodeData* data = getData();
    if (!data || !m_pOwner)
        return;
    if (prepareNodeDataValue(*data, varName, value))
        m_pOwner->onCompanionSend(data);
}

// Serves at most one request, waiting no longer than REQUEST_WAIT_MS, so that the client is
// iterated again soon. A request held over from a lost connection goes before the queue and uses
// up no semaphore count, as its count was taken when it was first received.
void ThreadOpc::pop()
{
    OpcRqst rqst;
    if (m_held) {
        rqst = *m_held;
        m_held.reset();
    } else {
        if (!waitRequest(REQUEST_WAIT_MS))
            return;
        if (!m_rqstQueue->recv(&rqst, sizeof rqst)) {
            if (m_opcInfo.onRqst)
                Log << "ThreadOpc: failed to read on queue:" << std::strerror(errno) << std::endl;
            return;
        }
    }
    // Nothing to do here: the message only ends the wait, and exec() checks ending() next.
    if (rqst.idType == STOP_REQUEST)
        return;
    // An index below the item count marks a periodic read, which is made only if take() still
    // accepts it. Requests from an input carry NO_ITEM.
    if (rqst.item < m_data.size() && !m_periodicReads.take(rqst.item))
        return;
    if (!m_opcInfo.directionIn || (rqst.idType != NUMERIC && rqst.idType != STRING))
        return;
    // Both texts are read as C strings below, so their last byte is forced to NUL.
    rqst.idStr[OPC_STRING_LENGTH - 1] = '\0';
    rqst.varName[VAR_NAME_LENGTH - 1] = '\0';
    std::string varName = rqst.varName;
    opcua::NodeId id = nodeIdOf(m_opcInfo.nsIndex, rqst.idType, rqst.idNum, rqst.idStr);
    opcua::Variant value;
    opcua::StatusCode st = m_client->readValue(id, value);
    if (st != opcua::GOOD) {
        // The connection proved dead under a read that an input asked for:
        // it is made first on the next connection, before anything newer. A
        // periodic read is asked again at its next period.
        if (m_clientLost && rqst.item == NO_ITEM) {
            m_held = rqst;
            return;
        }
        setState(NodeBase::WARNING, "Failed to read " + varName + ": " + opcua::statusName(st), false);
        return;
    }
    // Costs a second call to the server for each value read.
    if (m_opcInfo.useDisplayNames)
        varName = displayName(id, varName);
    deliver(varName, value);
}

// Stores a scalar in the message under varName and returns true. Arrays, type 0 and types without
// a case return false, and deliver() then sends nothing.
bool ThreadOpc::prepareNodeDataValue(NodeData& data, const std::string& varName, const opcua::Variant& v)
{
    if (v.isArray || v.type == 0)
        return false;
    switch (v.type) {
    case opcua::T_BOOLEAN:
        data[varName] = v.b;
        return true;
    case opcua::T_SBYTE:
    case opcua::T_INT16:
    case opcua::T_INT32:
        // The three smaller signed types all fit in 32 bits, so receivers see a single signed
        // type.
        data[varName] = int32_t(v.i);
        return true;
    case opcua::T_BYTE:
        data[varName] = uint8_t(v.u);
        return true;
    case opcua::T_UINT16:
        data[varName] = uint16_t(v.u);
        return true;
    case opcua::T_UINT32:
        data[varName] = uint32_t(v.u);
        return true;
    case opcua::T_INT64:
        data[varName] = int32_t(uint32_t(uint64_t(v.i)));
        return true;
    case opcua::T_UINT64:
        data[varName] = int32_t(uint32_t(v.u));
        return true;
    case opcua::T_FLOAT:
        data[varName] = v.f;
        return true;
    case opcua::T_DOUBLE:
        data[varName] = v.d;
        return true;
    case opcua::T_STRING:
        // Longer texts than a 16-bit length can say are not cut short.
        if (v.bytes.size() > 0xFFFF)
            return false;
        // Up to 31 bytes go out as a string, 32 to 65535 as opaque data, so a receiver has to
        // expect both forms for the same variable.
        if (v.bytes.size() <= 31)
            data[varName] = v.bytes;
        else
            data[varName].setOpaque(v.bytes.data(), uint16_t(v.bytes.size()));
        return true;
    case opcua::T_BYTESTRING:
        if (v.bytes.size() > 0xFFFF)
            return false;
        data[varName].setOpaque(v.bytes.data(), uint16_t(v.bytes.size()));
        return true;
    case opcua::T_DATETIME: {
        // Floored, so a time before 1970 keeps a fraction in 0..999999 µs.
        timespec ts;
        // The tick just before 1970, 116444735999999999, floors to 11644473599 s and gives tv_sec
        // -1; its rest of 9999999 gives 999999000 ns.
        ts.tv_sec = time_t(floorDiv(v.i, TICKS_PER_SECOND) - EPOCH_SECONDS_1601);
        int64_t rest = v.i % TICKS_PER_SECOND;
        // In C++ the remainder takes the sign of the dividend, so a time before 1601 needs this
        // shift to match the floored seconds: -1 tick gives second -1 and rest 9999999.
        if (rest < 0)
            rest += TICKS_PER_SECOND;
        // Dividing by 10 drops the 100 ns digit, which leaves whole microseconds.
        ts.tv_nsec = long(rest / 10) * 1000L;
        data[varName] = ts;
        return true;
    }
    default:
        return false;
    }
}
