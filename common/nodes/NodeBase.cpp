/*
 * Implements what the elements of the deployed graph share: registries that find an element by
 * identifier or name, walks that start, stop, tick and loop-check them, a ring of recent state
 * changes, JSON views and diagnostics. Elements enter the registries through registerNode; the
 * walks and views then go through the identifier map and reach each element by its virtual
 * methods. The start, stop and tick calls run under guarded, so one failing element does not end
 * the walk. cycleTick leaves timings and a running flag in atomics, which the display functions
 * read from hooks of the cycle threads. The state ring has its own mutex, separate from the
 * registries, which are not locked.
 */
#include "nodes/NodeBase.h"

#include "Application.h"
#include "ThreadCycle.h"
#include "ThreadCycleMonitor.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <cstdlib>
#include <exception>

// The maps hold plain pointers and do not own the elements: emptying or overwriting an entry
// deletes nothing.
NodeBase::GenNodeList NodeBase::m_genNodeList;
NodeBase::GenNodeListStr NodeBase::m_genNodeListStr;
NodeBase::NoGenNodeListStr NodeBase::m_noGenNodeListStr;
std::map<std::string, std::vector<NodeID>> NodeBase::m_valueNodeNames;
bool NodeBase::m_loopDetected = false;
std::atomic<uint16_t> NodeBase::m_nbNodesOnErrorState{0};

namespace {

// Indexed by the numeric value of NodeState, so the order must follow the enum; nodeStateName
// relies on UNKNOWN being the last entry.
const char* const STATE_NAMES[] = {"STOPPED", "STARTED", "OPERATIONAL", "WARNING", "ERROR", "UNKNOWN"};

void reportInit(pthread_mutex_t* mutex, const char* message)
{
    if (MutexAttr::pthread_mutex_robust_init(mutex) != 0)
        Application::notifyConstructorError(std::string("NodeBase:") + message + "\n");
}

// `t1` must not be earlier than `t0`: the difference is cut to an unsigned 32-bit count, so a
// negative one would show as a huge duration.
uint32_t msecBetween(const timespec& t0, const timespec& t1)
{
    return uint32_t(Utils::timespec2msec(&t1) - Utils::timespec2msec(&t0));
}

} // namespace

NodeBase::NodeBase(const Json::Value& value) : m_value(value)
{
    // Read as the factory reads them: a list or object gives an empty text.
    m_id = TopologyFile::member(value, "id");
    m_type = TopologyFile::member(value, "type");
    // isCyclic only raises this flag, and making an element lowers it again. The loop check
    // therefore has to run after the last element is made, or its answer is lost.
    m_loopDetected = false;

    // Milliseconds as a whole number; one that an unsigned 32-bit count
    // cannot hold (it would wrap: "4294967297" to 1 ms) keeps the default.
    long long threshold = 0;
    // Read at each construction, so a change in the environment affects only elements made later.
    // "25" gives 25 ms, while "-1" keeps the default of 10.
    const char* text = getenv("TOO_LONG_THREASHOLD");
    if (text && Utils::readDecimal(text, threshold) == Utils::DecimalText::NUMBER && threshold >= 0 &&
        threshold <= UINT32_MAX)
        m_maxTimeOnInput = uint32_t(threshold);

    // A failed initialisation is reported, not thrown: construction carries on to its end.
    reportInit(&m_stateChangesBuf.mutex, "NodeBase: failed to initialize m_stateChangesBuf.mutex");
}

// The element is not taken out of the registries here, so nothing may look it up between its
// deletion and clearRegistries.
NodeBase::~NodeBase()
{
    // The ring owns its entries. Slots never written are null, and deleting null does nothing.
    for (StateChange*& entry : m_stateChangesBuf.buf) {
        delete entry;
        entry = nullptr;
    }
    pthread_mutex_destroy(&m_stateChangesBuf.mutex);
}

void NodeBase::_onCycleTick(timespec&) {}
void NodeBase::prepareStart() {}
void NodeBase::onStart() {}
void NodeBase::onStop() {}
Json::Value NodeBase::curvesToJson() const { return Json::Value(); }

std::string NodeBase::getCategory() const
{
    return TopologyFile::member(m_value, "category");
}

// ---- Registries --------------------------------------------------------------

NodeBase* NodeBase::registerNode(NodeBase* node)
{
    // Null passes straight through, so a caller can hand over the result of a creation that failed
    // without testing it first.
    if (!node)
        return nullptr;
    // A second element with the same identifier or name replaces the first in that map; the
    // replaced one is not deleted. getName is virtual, so the element must be fully constructed by
    // now.
    m_genNodeList[node->getID()] = node;
    m_genNodeListStr[node->getName()] = node;
    return node;
}

void NodeBase::registerDisabledNode(const std::string& name) { m_noGenNodeListStr.insert(name); }

bool NodeBase::isDisabledNodeName(const std::string& name) { return m_noGenNodeListStr.count(name) != 0; }

bool NodeBase::isNodeName(const std::string& name)
{
    return getNodeBaseByName(name) != nullptr || isDisabledNodeName(name);
}

NodeBase* NodeBase::getNodeBaseByID(const NodeID& id)
{
    auto it = m_genNodeList.find(id);
    return it == m_genNodeList.end() ? nullptr : it->second;
}

NodeBase* NodeBase::getNodeBaseByName(const std::string& name)
{
    auto held = m_valueNodeNames.find(name);
    // The first identifier wins when several nodes share the name. The lists given to
    // setValueNodeNames must not be empty, since front() needs an element. An identifier that is
    // not registered gives null, with no fall back to the map by name.
    if (held != m_valueNodeNames.end())
        return getNodeBaseByID(held->second.front());
    auto it = m_genNodeListStr.find(name);
    return it == m_genNodeListStr.end() ? nullptr : it->second;
}

void NodeBase::setValueNodeNames(std::map<std::string, std::vector<NodeID>> names)
{
    m_valueNodeNames = std::move(names);
}

const std::vector<NodeID>* NodeBase::nodesSharingName(const std::string& name)
{
    auto it = m_valueNodeNames.find(name);
    // The pointer leads into the map itself and is valid only until setValueNodeNames or
    // clearRegistries runs.
    return it == m_valueNodeNames.end() || it->second.size() < 2 ? nullptr : &it->second;
}

void NodeBase::clearRegistries()
{
    m_genNodeList.clear();
    m_genNodeListStr.clear();
    m_noGenNodeListStr.clear();
    m_valueNodeNames.clear();
}

// ---- Walks -------------------------------------------------------------------

namespace {

// Runs one element's step; an exception it lets out becomes that element's
// error instead of the end of the process.
template <typename Step>
void guarded(NodeBase* element, const char* what, Step step)
{
    // The handlers call onUnexpectedError outside the try block, so an override of it must not
    // throw: its exception would leave the walk.
    try {
        step();
    } catch (const std::exception& e) {
        element->onUnexpectedError(std::string(what) + ": " + e.what());
    } catch (...) {
        element->onUnexpectedError(std::string(what) + ": unknown exception");
    }
}

} // namespace

void NodeBase::onUnexpectedError(const std::string& reason)
{
    Log << "ERROR, " << m_type << " " << m_id << ": " << reason << std::endl;
}

void NodeBase::start()
{
    Log << "- Starting all nodes" << std::endl;
    // Every receiver is ready before the first node starts (and may send).
    for (auto& entry : m_genNodeList)
        guarded(entry.second, "Start failed", [&] { entry.second->prepareStart(); });
    // An element whose prepareStart threw still gets its onStart. The map is unordered, so no
    // element may count on being started before or after another.
    for (auto& entry : m_genNodeList)
        guarded(entry.second, "Start failed", [&] { entry.second->onStart(); });
    Log << "- All nodes started" << std::endl;
}

void NodeBase::stop()
{
    Log << "- Stopping all nodes" << std::endl;
    for (auto& entry : m_genNodeList)
        guarded(entry.second, "Stop failed", [&] { entry.second->onStop(); });
    Log << "- All nodes stopped" << std::endl;
}

void NodeBase::cycleTick()
{
    for (auto& entry : m_genNodeList) {
        NodeBase* node = entry.second;
        // The time is taken anew for each element, so one slow tick does not give the next a stale
        // clock. It is passed by reference and also serves as the start of the measurement: an
        // override that changes it changes the measured duration.
        timespec now;
        Utils::now_monotonic(&now);
        node->m_isOnCycleTick.store(true, std::memory_order_relaxed);
        guarded(node, "Tick failed", [&] { node->_onCycleTick(now); });
        // Reached even when the tick threw, because guarded swallows the exception; otherwise the
        // element would stay listed as running.
        node->m_isOnCycleTick.store(false, std::memory_order_relaxed);
        timespec t1;
        Utils::now_monotonic(&t1);
        node->m_consumedTimeInCycleTick.store(msecBetween(now, t1), std::memory_order_relaxed);
    }
}

bool NodeBase::isCyclic()
{
    // All marks are reset before the search so that an earlier check leaves no trace. The second
    // loop then starts only from elements no previous search has reached, and stops at the first
    // loop found.
    for (auto& entry : m_genNodeList)
        entry.second->m_visitState = VIRGIN;
    for (auto& entry : m_genNodeList) {
        if (entry.second->m_visitState == VIRGIN && entry.second->DFS()) {
            m_loopDetected = true;
            return true;
        }
    }
    return false;
}

std::string NodeBase::nodeStateName(NodeState state)
{
    // The enum is unsigned, so this one test bounds the index: 5 gives "UNKNOWN", 6 gives an empty
    // text.
    return state <= UNKNOWN ? STATE_NAMES[state] : std::string();
}

// ---- History -----------------------------------------------------------------

void NodeBase::pushState(StateChange* entry)
{
    if (!entry) {
        Log << "Attempt to push a NULL state change" << std::endl;
        return;
    }
    StateChangeBuf& ring = m_stateChangesBuf;
    MutexLock lock(ring.mutex);
    // Once the ring is full, the slot at tail holds the oldest entry, which is freed here. The
    // 21st push finds tail back at 0, replaces the first entry and leaves count at 20.
    delete ring.buf[ring.tail];
    ring.buf[ring.tail] = entry;
    ring.tail = uint8_t((ring.tail + 1) % STATE_HISTORY_SIZE);
    if (ring.count < STATE_HISTORY_SIZE)
        ++ring.count;
}

NodeBase::StateChange NodeBase::getCurState() const
{
    const StateChangeBuf& ring = m_stateChangesBuf;
    MutexLock lock(ring.mutex);
    if (ring.count == 0)
        return StateChange();
    // The newest entry sits just before tail: tail 3 gives slot 2, tail 0 gives slot 19. It is
    // copied under the lock because a later pushState may delete it.
    uint8_t last = ring.tail == 0 ? STATE_HISTORY_SIZE - 1 : uint8_t(ring.tail - 1);
    const StateChange* entry = ring.buf[last];
    return entry ? *entry : StateChange();
}

Json::Value NodeBase::stateHistoryToJson() const
{
    Json::Value states(Json::arrayValue);
    const StateChangeBuf& ring = m_stateChangesBuf;
    MutexLock lock(ring.mutex);
    // The oldest entry sits at tail once the ring has wrapped, else at 0.
    uint8_t first = ring.count < STATE_HISTORY_SIZE ? 0 : ring.tail;
    for (uint8_t i = 0; i < ring.count; ++i) {
        // With a full ring and tail at 3, i = 0 reads slot 3 (oldest), i = 17 wraps to slot 0 and
        // i = 19 reads slot 2 (newest).
        const StateChange* entry = ring.buf[(first + i) % STATE_HISTORY_SIZE];
        if (!entry) {
            Log << "NULL State Change " << std::endl;
            continue;
        }
        Json::Value s;
        s["state"] = nodeStateName(entry->state);
        s["reason"] = entry->reason;
        s["date"] = Json::UInt64(entry->date);
        states.append(s);
    }
    return states;
}

// ---- JSON views --------------------------------------------------------------

Json::Value NodeBase::nodeToJson(const NodeID& id)
{
    NodeBase* node = getNodeBaseByID(id);
    if (!node)
        return Json::Value();
    Json::Value out;
    out["id"] = node->m_id;
    out["type"] = node->m_type;
    out["name"] = node->getName();
    // This call and stateHistoryToJson lock the ring separately, so a change pushed in between
    // appears in "states" but not in "state".
    StateChange cur = node->getCurState();
    out["state"] = nodeStateName(cur.state);
    out["stateReason"] = cur.reason;
    std::string category = node->getCategory();
    if (!category.empty())
        out["caterory"] = category;
    out["states"] = node->stateHistoryToJson();
    return out;
}

Json::Value NodeBase::nodesToJson()
{
    Json::Value out(Json::arrayValue);
    for (auto& entry : m_genNodeList)
        out.append(nodeToJson(entry.first));
    return out;
}

Json::Value NodeBase::getNodeAlarms()
{
    Json::Value out(Json::arrayValue);
    for (auto& entry : m_genNodeList) {
        Json::Value groups = entry.second->getNodeDataAlarmSettingsJson();
        // Member names can be asked only of an object, so an answer of another type is skipped
        // here and at the levels below.
        if (!groups.isObject())
            continue;
        for (const std::string& group : groups.getMemberNames()) {
            const Json::Value& values = groups[group];
            if (!values.isObject())
                continue;
            for (const std::string& varName : values.getMemberNames()) {
                // Flattens the nesting into one object per value: {"G": {"temp": {"max": 80}}}
                // gives varName "temp", max 80 and groupName "G".
                Json::Value alarm;
                alarm["varName"] = varName;
                const Json::Value& settings = values[varName];
                if (settings.isObject())
                    for (const std::string& key : settings.getMemberNames())
                        alarm[key] = settings[key];
                // Written after the settings are copied, so the group wins over a setting that has
                // the same key.
                alarm["groupName"] = group;
                out.append(alarm);
            }
        }
    }
    return out;
}

// ---- Diagnostics -------------------------------------------------------------

namespace {
void stuckReport()
{
    NodeBase::displayOnTickNode();
    NodeBase::displayOnInputNodes();
    NodeBase::displayNodeConsumedTimes();
}
} // namespace

void NodeBase::installCycleHooks()
{
    ThreadCycle::setCycleTickHook(&NodeBase::cycleTick);
    ThreadCycle::setTooLongHook(&NodeBase::displayNodeMostConsumedTimes);
    ThreadCycleMonitor::setStuckReportHook(&stuckReport);
}

void NodeBase::displayNodeConsumedTimes()
{
    Log << "---- Consumed times in cycleTick events ----" << std::endl;
    for (auto& entry : m_genNodeList) {
        // This is the duration of the latest tick only, not a sum; 0 and 1 ms are left out as too
        // short to matter.
        uint32_t ms = entry.second->m_consumedTimeInCycleTick.load(std::memory_order_relaxed);
        if (ms > 1)
            Log << " - " << entry.second->getName() << ": " << ms << " ms" << std::endl;
    }
    Log << "------------------------" << std::endl;
    Log << "---- Consumed times in onInput handlers ----" << std::endl;
    for (auto& entry : m_genNodeList) {
        uint32_t ms = entry.second->m_consumedTimeOnInput.load(std::memory_order_relaxed);
        if (ms > 1)
            Log << " - " << entry.second->getName() << ": " << ms << " ms" << std::endl;
    }
    Log << "------------------------" << std::endl;
}

void NodeBase::displayNodeMostConsumedTimes()
{
    NodeBase* mostTick = nullptr;
    NodeBase* mostInput = nullptr;
    uint32_t maxTick = 0, maxInput = 0;
    for (auto& entry : m_genNodeList) {
        uint32_t tick = entry.second->m_consumedTimeInCycleTick.load(std::memory_order_relaxed);
        uint32_t input = entry.second->m_consumedTimeOnInput.load(std::memory_order_relaxed);
        // The null test takes the first element even at 0 ms. The strict comparison keeps the
        // earlier one on a tie: 3, 7, 7 picks the second.
        if (!mostTick || tick > maxTick) {
            mostTick = entry.second;
            maxTick = tick;
        }
        if (!mostInput || input > maxInput) {
            mostInput = entry.second;
            maxInput = input;
        }
    }
    if (mostTick && maxTick > 1)
        Log << "Most time onCycleTick(): " << mostTick->getName() << ": " << maxTick << " ms" << std::endl;
    if (mostInput && maxInput > 1)
        Log << "Most time onInput(): " << mostInput->getName() << ": " << maxInput << " ms" << std::endl;
}

void NodeBase::displayOnTickNode()
{
    // cycleTick runs one element at a time, so normally at most one name follows.
    Log << "---- Nodes running onCycleTick ----" << std::endl;
    for (auto& entry : m_genNodeList)
        if (entry.second->m_isOnCycleTick.load(std::memory_order_relaxed))
            Log << entry.second->getName() << std::endl;
}

void NodeBase::displayOnInputNodes()
{
    Log << "---- Nodes running onInput ----" << std::endl;
    for (auto& entry : m_genNodeList) {
        // Loaded once, so that the value tested is the value printed. It is widened for the log
        // because a uint8_t would be written as a character.
        uint8_t input = entry.second->m_runningTargetInput.load(std::memory_order_relaxed);
        if (input != NO_RUNNING_INPUT)
            Log << entry.second->getName() << ", input " << unsigned(input) << std::endl;
    }
}
