#include "nodes/NodeData.h"

#include "Application.h"
#include "Configuration.h"
#include "Decimals.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeDataValueAdd.h"
#include "utils/Bitfield.h"
#include "utils/Utils.h"
#include "utils/system/DevicePath.h"
#include "utils/system/MutexAttr.h"

#include <fcntl.h>
#include <json/json.h>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The process-wide registries. Made on first use and kept for the process
// life, so no static destruction order can pull them from under a thread.
struct Registry {
    pthread_mutex_t groupIdMutex;
    GroupId groupIdIndex = 0;
    std::unordered_map<std::string, GroupId> groupIdMap;
    std::string groupIdReverseMap[NodeData::MAX_GROUPS];
    NodeData* nodeDataMap[NodeData::MAX_GROUPS] = {};

    pthread_mutex_t varIdMutex;
    VarId varIdIndex = 0;
    std::string varIdReverseMap[NodeData::MAX_VARIABLES];
    NodeDataValue* nodeDataValueMap[NodeData::MAX_VARIABLES] = {};

    pthread_mutex_t nodeDataChangedFieldMutex;
    Bitfield nodeDataChangedField{NodeData::MAX_GROUPS};

    std::atomic<uint16_t> alarmSevCnt[AlarmInfo::MAX_SEVERITY + 1] = {};
    std::atomic<uint16_t> warningSevCnt[AlarmInfo::MAX_SEVERITY + 1] = {};

    NodeData::NodeIdFn nodeIdFn = nullptr;
    NodeData::GroupFullFn groupFullFn = nullptr;
    NodeData::CreatedFn createdFn = nullptr;

    Registry()
    {
        init(varIdMutex, "NodeData: failed to initialize varIdMutex");
        init(groupIdMutex, "NodeData: failed to initialize groupIdMutex");
        init(nodeDataChangedFieldMutex, "NodeData: failed to initialize m_nodeDataChangedFieldMutex");
    }
    static void init(pthread_mutex_t& m, const char* what)
    {
        if (MutexAttr::pthread_mutex_robust_init(&m) != 0)
            Application::notifyConstructorError(std::string("NodeData:") + what + "\n");
    }
};

std::atomic<Registry*> g_registry{nullptr};

Registry& reg()
{
    static Registry* r = [] {
        Registry* made = new Registry;
        g_registry.store(made, std::memory_order_release);
        return made;
    }();
    return *r;
}

// The variable registry lock, re-entrant for the thread that holds it:
// extrema export and acknowledgements read value names (which look the
// registry up) while they hold it.
thread_local bool t_varIdHeld = false;

class VarIdLock
{
public:
    VarIdLock() : m_owner(!t_varIdHeld)
    {
        if (m_owner) {
            pthread_mutex_lock(&reg().varIdMutex);
            t_varIdHeld = true;
        }
    }
    ~VarIdLock()
    {
        if (m_owner) {
            t_varIdHeld = false;
            pthread_mutex_unlock(&reg().varIdMutex);
        }
    }
    VarIdLock(const VarIdLock&) = delete;
    VarIdLock& operator=(const VarIdLock&) = delete;

private:
    bool m_owner;
};

// Takes registered values out of the variable registry, then deletes them.
void disposeValues(std::vector<NodeDataValue*>& values)
{
    if (values.empty())
        return;
    {
        VarIdLock lock;
        Registry& r = reg();
        for (NodeDataValue* v : values) {
            VarId id = v->getVarId();
            if (id < NodeData::MAX_VARIABLES && r.nodeDataValueMap[id] == v)
                r.nodeDataValueMap[id] = nullptr;
        }
    }
    for (NodeDataValue* v : values)
        delete v;
    values.clear();
}

// Copies the entry `key` of a map guarded by `mutex`; false when absent.
template <typename Map, typename T>
bool copyEntry(pthread_mutex_t& mutex, const Map& map, const std::string& key, T& out)
{
    MutexLock lock(mutex);
    auto it = map.find(key);
    if (it == map.end())
        return false;
    out = it->second;
    return true;
}


} // namespace

// ---- Construction and identity ---------------------------------------------

NodeData::NodeData()
{
    reg();
    MutexAttr::pthread_mutex_robust_init(&m_groupMutex);
}

NodeData::NodeData(const NodeData& other) : NodeData() { *this = other; }

NodeData& NodeData::operator=(const NodeData& other)
{
    if (&other == this)
        return *this;
    takeIdentity(other);
    clearAndCopyData(other);
    return *this;
}

void NodeData::takeIdentity(const NodeData& other)
{
    std::string name = other.getName();
    timespec ts;
    other.getTimeStamp(&ts);
    {
        MutexLock lock(m_groupMutex);
        m_group = name;
        m_timeStamp = ts;
    }
    m_groupId.store(other.getGroupId(), std::memory_order_relaxed);
}

NodeData::~NodeData()
{
    clear();
    GroupId gid = getGroupId();
    if (gid < MAX_GROUPS) {
        Registry& r = reg();
        MutexLock lock(r.groupIdMutex);
        if (r.nodeDataMap[gid] == this)
            r.nodeDataMap[gid] = nullptr;
    }
    delete m_scratch;
    pthread_mutex_destroy(&m_groupMutex);
}

void NodeData::setEngineHooks(NodeIdFn nodeId, GroupFullFn groupFull, CreatedFn created)
{
    Registry& r = reg();
    r.nodeIdFn = nodeId;
    r.groupFullFn = groupFull;
    r.createdFn = created;
}

std::string NodeData::getOwnerNodeId() const
{
    NodeIdFn fn = reg().nodeIdFn;
    return (m_pOwner && fn) ? fn(m_pOwner) : std::string();
}

size_t NodeData::size() const
{
    MutexLock lock(m_groupMutex);
    return m_Values.size();
}

std::string NodeData::getName() const
{
    MutexLock lock(m_groupMutex);
    return m_group;
}

void NodeData::setGroup(const std::string& group)
{
    {
        MutexLock lock(m_groupMutex);
        m_group = group;
    }
    if (getGroupId() == unsetGroupId && !group.empty())
        m_groupId.store(getGroupIdFromString(group), std::memory_order_relaxed);
}

GroupId NodeData::getGroupIdFromString(const std::string& s)
{
    Registry& r = reg();
    bool full = false;
    GroupId id = unsetGroupId;
    {
        MutexLock lock(r.groupIdMutex);
        auto it = r.groupIdMap.find(s);
        if (it != r.groupIdMap.end()) {
            id = it->second;
        } else if (r.groupIdIndex >= MAX_GROUPS) {
            full = true;
        } else {
            id = r.groupIdIndex++;
            r.groupIdMap[s] = id;
            r.groupIdReverseMap[id] = s;
            r.nodeDataMap[id] = this;
        }
    }
    if (full)
        Log << getName() << ": ERROR, overall maximum number of output connectors reached" << std::endl;
    return id;
}

std::string NodeData::getGroupNameFromId(GroupId id)
{
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r || id >= MAX_GROUPS)
        return std::string();
    MutexLock lock(r->groupIdMutex);
    return r->groupIdReverseMap[id];
}

std::string NodeData::getVarNameFromId(VarId id)
{
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (!r || id >= MAX_VARIABLES)
        return std::string();
    VarIdLock lock;
    return r->varIdReverseMap[id];
}

GroupId NodeData::getNbGroups()
{
    MutexLock lock(reg().groupIdMutex);
    return reg().groupIdIndex;
}

VarId NodeData::getNbVariables()
{
    VarIdLock lock;
    return reg().varIdIndex;
}

// ---- Look-ups --------------------------------------------------------------

NodeDataValue* NodeData::findLocked(const std::string& s) const
{
    auto it = m_Values.find(s);
    return it == m_Values.end() ? nullptr : it->second;
}

bool NodeData::has(const std::string& s) const
{
    MutexLock lock(m_groupMutex);
    return findLocked(s) != nullptr;
}

const NodeDataValue& NodeData::get(const std::string& s) const { return get(s, NodeDataValue::NullNodeDataValue()); }

const NodeDataValue& NodeData::get(const std::string& s, const NodeDataValue& def) const
{
    MutexLock lock(m_groupMutex);
    NodeDataValue* v = findLocked(s);
    return v ? *v : def;
}

NodeDataValue& NodeData::operator[](const std::string& dataName)
{
    bool full = false;
    bool firstTime = false;
    {
        MutexLock lock(m_groupMutex);
        if (NodeDataValue* v = findLocked(dataName))
            return *v;
        if (m_Values.size() >= MAX_VALUES_PER_GROUP) {
            full = true;
            firstTime = !m_fullLogged;
            m_fullLogged = true;
            if (!m_scratch)
                m_scratch = new NodeDataValue();
        }
    }
    if (full) {
        // Handing back an existing value would let the caller overwrite it:
        // give a private scratch value that nothing publishes.
        if (firstTime) {
            if (m_pOwner && reg().groupFullFn)
                reg().groupFullFn(m_pOwner);
            Log << getName() << ": ERROR, maximum number of variables reached" << std::endl;
        }
        return *m_scratch;
    }

    NodeDataValue* v = new NodeDataValue();
    v->setParent(this);
    v->attachAdd(new NodeDataValueAdd(v));
    bool registered = false;
    {
        VarIdLock lock;
        Registry& r = reg();
        if (r.varIdIndex < MAX_VARIABLES) {
            VarId id = r.varIdIndex++;
            r.varIdReverseMap[id] = dataName;
            r.nodeDataValueMap[id] = v;
            v->setVarId(id);
            registered = true;
        }
    }
    if (!registered)
        Log << "ERROR: Overall maximum number of variables reached" << std::endl;

    // Display settings saved in the configuration for this value.
    Json::Value saved = Configuration::getNodeDataPersistentInfo(getName(), dataName);
    if (!saved.isNull()) {
        updateValuePersistentInfo(dataName, ValuePersistentInfo(saved), false);
        applyValuePendingPersistentInfo(v, dataName);
    }
    setDataValuePendingAlarmInfo(v, dataName);
    if (CreatedFn created = reg().createdFn)
        created(v->toJson(false));
    v->getAdd()->declareAsLiveData();
    {
        MutexLock lock(m_groupMutex);
        m_Values[dataName] = v;
    }
    return *v;
}

// ---- Copies ----------------------------------------------------------------

namespace {
NodeDataValueCopies plainCopies(const NodeData& other, pthread_mutex_t& otherMutex, const NodeDataValues& values)
{
    NodeDataValueCopies copies;
    MutexLock lock(otherMutex);
    copies.reserve(values.size());
    for (const auto& entry : values)
        copies.emplace_back(entry.first, new NodeDataValue(*entry.second));
    (void)other;
    return copies;
}
} // namespace

void NodeData::copyData(const NodeData& other)
{
    if (&other == this)
        return;
    NodeDataValueCopies copies = plainCopies(other, other.m_groupMutex, other.m_Values);
    std::vector<NodeDataValue*> replaced;
    {
        MutexLock lock(m_groupMutex);
        for (auto& c : copies) {
            c.second->setParent(this);
            NodeDataValue*& slot = m_Values[c.first];
            if (slot)
                replaced.push_back(slot);
            slot = c.second;
        }
    }
    disposeValues(replaced);
}

void NodeData::lightCopy(const NodeData& other)
{
    if (&other == this)
        return;
    takeIdentity(other);
    copyData(other);
}

void NodeData::clearAndCopyData(const NodeData& other)
{
    clear();
    copyData(other);
}

NodeDataValueCopies NodeData::stampAndCopy(const NodeData& other)
{
    timespec ts;
    other.getTimeStamp(&ts);
    stamp(ts);
    return plainCopies(other, other.m_groupMutex, other.m_Values);
}

void NodeData::lightUpdateFrom(const NodeData& other)
{
    if (&other == this)
        return;
    NodeDataValueCopies copies = stampAndCopy(other);
    std::vector<NodeDataValue*> unused;
    for (auto& c : copies) {
        NodeDataValue* mine = nullptr;
        {
            MutexLock lock(m_groupMutex);
            mine = findLocked(c.first);
            if (!mine && m_Values.size() < MAX_VALUES_PER_GROUP) {
                c.second->setParent(this);
                m_Values[c.first] = c.second;
                continue;
            }
        }
        if (mine)
            *mine = *c.second; // change rules of a value with extras
        unused.push_back(c.second);
    }
    for (NodeDataValue* v : unused)
        delete v;
}

void NodeData::updateFrom(const NodeData& other)
{
    if (&other == this)
        return;
    NodeDataValueCopies copies = stampAndCopy(other);
    for (auto& c : copies) {
        (*this)[c.first] = *c.second;
        delete c.second;
    }
}

void NodeData::clear()
{
    std::vector<NodeDataValue*> values;
    {
        MutexLock lock(m_groupMutex);
        values.reserve(m_Values.size());
        for (auto& entry : m_Values)
            values.push_back(entry.second);
        m_Values.clear();
    }
    disposeValues(values);
}

// ---- Time stamp ------------------------------------------------------------

void NodeData::stamp(const timespec& ts)
{
    MutexLock lock(m_groupMutex);
    m_timeStamp = ts;
}

void NodeData::getTimeStamp(timespec* ts) const
{
    MutexLock lock(m_groupMutex);
    *ts = m_timeStamp;
}

void NodeData::getRealStampStr(char* stampStr) const
{
    timespec stampTs;
    getTimeStamp(&stampTs);
    timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    int64_t offsetMs = (int64_t(real.tv_sec) * 1000 + real.tv_nsec / 1000000) -
                       (int64_t(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000);
    int64_t wallNs = offsetMs * 1000000 + int64_t(stampTs.tv_sec) * 1000000000 + stampTs.tv_nsec;
    timespec wall;
    wall.tv_sec = time_t(wallNs / 1000000000);
    wall.tv_nsec = long(wallNs % 1000000000);
    Utils::getDateStringFromTimeSpec(&wall, stampStr, ' ', false, true, true);
}

// ---- Group arithmetic ------------------------------------------------------

namespace {
template <typename Op>
void pairwise(NodeData& self, pthread_mutex_t& selfMutex, NodeDataValues& selfValues, const NodeData& other,
              pthread_mutex_t& otherMutex, const NodeDataValues& otherValues, Op op)
{
    NodeDataValueCopies copies = plainCopies(other, otherMutex, otherValues);
    std::vector<NodeDataValue*> mine;
    {
        MutexLock lock(selfMutex);
        for (auto& entry : selfValues)
            mine.push_back(entry.second);
    }
    // Applied outside the group lock: the alarm check may take it.
    for (size_t k = 0; k < mine.size() && k < copies.size(); ++k)
        op(*mine[k], *copies[k].second);
    for (auto& c : copies)
        delete c.second;
    (void)self;
}
} // namespace

NodeData& NodeData::operator+=(const NodeData& other)
{
    pairwise(*this, m_groupMutex, m_Values, other, other.m_groupMutex, other.m_Values,
             [](NodeDataValue& a, const NodeDataValue& b) { a += b; });
    return *this;
}

NodeData& NodeData::operator-=(const NodeData& other)
{
    pairwise(*this, m_groupMutex, m_Values, other, other.m_groupMutex, other.m_Values,
             [](NodeDataValue& a, const NodeDataValue& b) { a -= b; });
    return *this;
}

NodeData operator*(NodeData data, float k)
{
    NodeDataValue factor(k);
    for (auto& entry : data)
        *entry.second *= factor;
    return data;
}

NodeData operator/(NodeData data, float k)
{
    NodeDataValue divisor(k);
    for (auto& entry : data)
        *entry.second /= divisor;
    return data;
}

NodeData operator*(NodeData data, unsigned k) { return std::move(data) * float(k); }
NodeData operator/(NodeData data, unsigned k) { return std::move(data) / float(k); }

// ---- Change tracking -------------------------------------------------------

void NodeData::notifyNodeDataChanged()
{
    GroupId gid = getGroupId();
    if (gid >= MAX_GROUPS)
        return;
    MutexLock lock(reg().nodeDataChangedFieldMutex);
    reg().nodeDataChangedField.set(gid);
}

void NodeData::getAndResetNodesDataBF(Bitfield& ret)
{
    MutexLock lock(reg().nodeDataChangedFieldMutex);
    ret = reg().nodeDataChangedField;
    reg().nodeDataChangedField.reset();
}

// ---- JSON and text forms ---------------------------------------------------

Json::Value NodeData::toJson(bool summary) const
{
    Json::Value json(Json::objectValue);
    json["id"] = Json::UInt(getGroupId());
    json["name"] = getName();
    if (!summary) {
        json["onWarning"] = isOnWarning();
        json["onAlarm"] = isOnAlarm();
    }
    return json;
}

Json::Value NodeData::getGroupJson(GroupId gid, bool summary)
{
    if (gid >= MAX_GROUPS)
        return Json::Value();
    Registry& r = reg();
    // Rendered under the registry lock: a group being destroyed first takes
    // itself out of the registry under the same lock.
    MutexLock lock(r.groupIdMutex);
    NodeData* group = r.nodeDataMap[gid];
    return group ? group->toJson(summary) : Json::Value();
}

Json::Value NodeData::getVarJson(VarId varid, bool onlyValue, bool summary)
{
    if (varid >= MAX_VARIABLES)
        return Json::Value();
    // Rendered under the registry lock: clear() takes a value out of the
    // registry under the same lock before deleting it.
    VarIdLock lock;
    NodeDataValue* v = reg().nodeDataValueMap[varid];
    if (!v)
        return Json::Value();
    return onlyValue ? v->valueToJson() : v->toJson(summary);
}

Json::Value NodeData::getGroupValuesJson(GroupId gid, bool summary)
{
    Json::Value array(Json::arrayValue);
    if (gid >= MAX_GROUPS)
        return array;
    std::vector<VarId> ids;
    NodeData* group = nullptr;
    {
        MutexLock lock(reg().groupIdMutex);
        group = reg().nodeDataMap[gid];
        if (!group)
            return array;
        MutexLock groupLock(group->m_groupMutex);
        for (const auto& entry : group->m_Values)
            ids.push_back(entry.second->getVarId());
    }
    VarIdLock lock;
    for (VarId id : ids) {
        if (id >= MAX_VARIABLES)
            continue;
        NodeDataValue* v = reg().nodeDataValueMap[id];
        if (v && v->getParent() == group)
            array.append(v->toJson(summary));
    }
    return array;
}

Json::Value NodeData::getGroupValuesJson(bool summary)
{
    Json::Value array(Json::arrayValue);
    GroupId n = getNbGroups();
    for (GroupId gid = 0; gid < n; ++gid)
        for (const Json::Value& v : getGroupValuesJson(gid, summary))
            array.append(v);
    return array;
}

namespace {
void writeGroup(std::ostream& os, const std::string& name, const std::vector<std::pair<std::string, std::string>>& items)
{
    os << "{{\"group\":\"" << name << "\"},{\"values\": [";
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            os << ',';
        first = false;
        os << "{\"" << item.first << "\":" << item.second << '}';
    }
    os << "]}";
}

} // namespace

std::vector<std::pair<std::string, std::string>> NodeData::valueTexts(bool withUnit) const
{
    std::vector<std::pair<std::string, std::string>> items;
    MutexLock lock(m_groupMutex);
    for (const auto& entry : m_Values)
        items.emplace_back(entry.first, entry.second->toString(withUnit));
    return items;
}

std::ostream& operator<<(std::ostream& os, const NodeData& data)
{
    writeGroup(os, data.getName(), data.valueTexts(false));
    return os;
}

ApplicationLogger& operator<<(ApplicationLogger& log, const NodeData& data)
{
    std::ostringstream os;
    writeGroup(os, data.getName(), data.valueTexts(true));
    return log.append(os.str());
}

// ---- Display settings ------------------------------------------------------

void NodeData::updateValuePersistentInfo(const std::string& varName, const ValuePersistentInfo& info, bool updateNdv)
{
    NodeDataValue* v = nullptr;
    {
        MutexLock lock(m_groupMutex);
        m_valuePendingPersistentInfos[varName].update(info);
        v = findLocked(varName);
    }
    if (updateNdv && v && v->getAdd())
        v->getAdd()->updateValuePersistentInfo(info);
}

void NodeData::applyValuePendingPersistentInfo(NodeDataValue* pNodeDataValue, const std::string& varName)
{
    ValuePersistentInfo pending;
    if (!copyEntry(m_groupMutex, m_valuePendingPersistentInfos, varName, pending))
        return;
    if (pNodeDataValue->getAdd())
        pNodeDataValue->getAdd()->setValuePersistentInfo(pending);
}

ValuePersistentInfos NodeData::getValuePendingPersistentInfos() const
{
    MutexLock lock(m_groupMutex);
    return m_valuePendingPersistentInfos;
}

// ---- Alarms ----------------------------------------------------------------

void NodeData::setAlarmSettings(const AlarmSettings& settings)
{
    MutexLock lock(m_groupMutex);
    m_alarmSettings = settings;
}

AlarmSettings NodeData::getAlarmSettings() const
{
    MutexLock lock(m_groupMutex);
    return m_alarmSettings;
}

void NodeData::updateAlarmInfo(const std::string& varName, const AlarmInfo& alarmInfo)
{
    NodeDataValue* v = nullptr;
    {
        MutexLock lock(m_groupMutex);
        m_alarmSettings[varName] = alarmInfo;
        v = findLocked(varName);
    }
    NodeDataValueAdd* add = v ? v->getAdd() : nullptr;
    if (!add)
        return;
    if (!alarmInfo.isEnabled())
        add->onDisableOrDeleteAlarm();
    add->setAlarmInfo(alarmInfo);
    add->checkAlarms();
    add->notifyVarChanged();
}

void NodeData::deleteAlarmInfo(const std::string& varName)
{
    NodeDataValue* v = nullptr;
    {
        MutexLock lock(m_groupMutex);
        m_alarmSettings.erase(varName);
        v = findLocked(varName);
    }
    NodeDataValueAdd* add = v ? v->getAdd() : nullptr;
    if (!add)
        return;
    add->onDisableOrDeleteAlarm();
    add->resetAlarmInfo();
    add->checkAlarms();
    add->notifyVarChanged();
}

void NodeData::setDataValuePendingAlarmInfo(NodeDataValue* pNodeDataValue, const std::string& name)
{
    AlarmInfo info;
    if (!copyEntry(m_groupMutex, m_alarmSettings, name, info))
        return;
    NodeDataValueAdd* add = pNodeDataValue->getAdd();
    if (!add)
        return;
    add->setAlarmInfo(info);
    add->notifyVarChanged();
    add->checkAlarms();
}

bool NodeData::anyValueLatched(bool alarm) const
{
    MutexLock lock(m_groupMutex);
    for (const auto& entry : m_Values) {
        NodeDataValueAdd* add = entry.second->getAdd();
        if (add && (alarm ? add->isOnAlarm() : add->isOnWarning()))
            return true;
    }
    return false;
}

// The group bookkeeping below runs under the values' alarm state lock.
void NodeData::setLatchedGroup(bool alarm, AlarmInfo::SEVERITY severity)
{
    std::atomic<uint16_t>* counters = alarm ? reg().alarmSevCnt : reg().warningSevCnt;
    counters[0]++;
    if (severity != AlarmInfo::ANY && severity <= AlarmInfo::MAX_SEVERITY)
        counters[severity]++;
    std::atomic<bool>& flag = alarm ? m_isOnAlarm : m_isOnWarning;
    if (!flag.exchange(true))
        notifyNodeDataChanged();
}

void NodeData::ackLatchedGroup(bool alarm, AlarmInfo::SEVERITY severity)
{
    std::atomic<bool>& flag = alarm ? m_isOnAlarm : m_isOnWarning;
    if (!flag)
        return;
    std::atomic<uint16_t>* counters = alarm ? reg().alarmSevCnt : reg().warningSevCnt;
    if (counters[0] > 0)
        counters[0]--;
    if (severity != AlarmInfo::ANY && severity <= AlarmInfo::MAX_SEVERITY && counters[severity] > 0)
        counters[severity]--;
    if (anyValueLatched(alarm))
        return;
    flag = false;
    notifyNodeDataChanged();
}

void NodeData::setAlarm(AlarmInfo::SEVERITY severity) { setLatchedGroup(true, severity); }
void NodeData::setWarning(AlarmInfo::SEVERITY severity) { setLatchedGroup(false, severity); }
void NodeData::ackAlarm(const NodeDataValue*, AlarmInfo::SEVERITY severity) { ackLatchedGroup(true, severity); }
void NodeData::ackWarning(const NodeDataValue*, AlarmInfo::SEVERITY severity) { ackLatchedGroup(false, severity); }

uint16_t NodeData::nodesOnAlarm(AlarmInfo::SEVERITY severity)
{
    return severity <= AlarmInfo::MAX_SEVERITY ? reg().alarmSevCnt[severity].load() : 0;
}

uint16_t NodeData::nodesOnWarning(AlarmInfo::SEVERITY severity)
{
    return severity <= AlarmInfo::MAX_SEVERITY ? reg().warningSevCnt[severity].load() : 0;
}

bool NodeData::ackAlarmAndWarning(VarId varid, bool* res, AlarmInfo::SEVERITY severity)
{
    Registry& r = reg();
    if (varid < MAX_VARIABLES) {
        VarIdLock lock;
        NodeDataValue* v = r.nodeDataValueMap[varid];
        NodeDataValueAdd* add = v ? v->getAdd() : nullptr;
        if (!add)
            return false;
        if (severity != AlarmInfo::ANY && severity != add->getSeverity())
            return false;
        add->ackAlarmAndWarning(res);
        return true;
    }
    if (varid != 0xFFFF)
        return false;
    VarIdLock lock;
    if (res)
        res[0] = res[1] = false;
    for (VarId id = 0; id < r.varIdIndex; ++id) {
        NodeDataValue* v = r.nodeDataValueMap[id];
        NodeDataValueAdd* add = v ? v->getAdd() : nullptr;
        if (!add || (severity != AlarmInfo::ANY && severity != add->getSeverity()))
            continue;
        bool one[2] = {false, false};
        add->ackAlarmAndWarning(one);
        if (res) {
            res[0] = res[0] || one[0];
            res[1] = res[1] || one[1];
        }
    }
    return true;
}

// ---- Extrema ---------------------------------------------------------------

void NodeData::resetExtremas()
{
    VarIdLock lock;
    Registry& r = reg();
    for (VarId id = 0; id < r.varIdIndex; ++id)
        if (NodeDataValue* v = r.nodeDataValueMap[id])
            if (NodeDataValueAdd* add = v->getAdd())
                add->resetAndNotifyExtrema();
}

std::string NodeData::exportExtremas()
{
    std::string text = "FullName\tMin\tMax\n";
    {
        VarIdLock lock;
        Registry& r = reg();
        for (VarId id = 0; id < r.varIdIndex; ++id) {
            NodeDataValue* v = r.nodeDataValueMap[id];
            NodeDataValueAdd* add = v ? v->getAdd() : nullptr;
            if (!add)
                continue;
            float mn = add->getMin(), mx = add->getMax();
            bool hasMin = ValuePersistentInfo::isMinSet(mn), hasMax = ValuePersistentInfo::isMaxSet(mx);
            if (!hasMin && !hasMax)
                continue;
            uint8_t d = uint8_t(add->getDecimalsDisplay(true));
            char buf[64];
            text += v->getName();
            text += '\t';
            if (hasMin) {
                Utils::floatToStr(mn, buf, sizeof buf, '.', d, 0);
                text += buf;
            } else {
                text += "nan";
            }
            text += '\t';
            if (hasMax) {
                Utils::floatToStr(mx, buf, sizeof buf, '.', d, 0);
                text += buf;
            } else {
                text += "nan";
            }
            text += '\n';
        }
    }
    // /tmp is shared by every user: never follow a planted symlink.
    std::string path = DevicePath::get("/tmp/CurrentExtremas.csv");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::string();
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            close(fd);
            return std::string();
        }
        done += size_t(n);
    }
    close(fd);
    return path;
}
