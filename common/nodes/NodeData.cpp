/*
 * Keeps groups of named values, gives groups and values process-wide numeric ids, and hands a
 * group's contents from sender to receivers through pooled, reference-counted blocks. Reads go
 * through view(), which picks either the shared block or the group's own map. Writers first detach
 * from the block under the group mutex and release it after unlocking. Ids, id-to-object tables,
 * change marks and alarm counters sit in one registry, and an object leaves its table before its
 * memory is freed. Values created by name are registered, configured, and only then declared live.
 */
#include "nodes/NodeData.h"

#include "Application.h"
#include "Configuration.h"
#include "Decimals.h"
#include "SettingsRefusal.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/GroupNames.h"
#include "nodes/NodeDataValueAdd.h"
#include "utils/Bitfield.h"
#include "utils/Utils.h"
#include "utils/system/DevicePath.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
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
    // Both the next id to hand out and the number handed out so far. A destroyed group keeps its
    // name and id here; only its nodeDataMap entry is cleared.
    GroupId groupIdIndex = 0;
    std::unordered_map<std::string, GroupId> groupIdMap;
    std::string groupIdReverseMap[NodeData::MAX_GROUPS];
    // Non-owning, guarded by groupIdMutex. An entry is null once its group is destroyed, so
    // readers test it before use.
    NodeData* nodeDataMap[NodeData::MAX_GROUPS] = {};

    pthread_mutex_t varIdMutex;
    VarId varIdIndex = 0;
    std::string varIdReverseMap[NodeData::MAX_VARIABLES];
    // Non-owning, guarded by varIdMutex. Ids are not reused when a value is deleted, so loops up
    // to varIdIndex meet null entries and must skip them.
    NodeDataValue* nodeDataValueMap[NodeData::MAX_VARIABLES] = {};

    // One mark per group id, set by notifyNodeDataChanged() and fetched and cleared together by
    // getAndResetNodesDataBF(). Repeated changes between two fetches leave a single mark.
    ChangeMarks nodeDataChangedField{NodeData::MAX_GROUPS};

    // Slot 0 counts latches of whatever severity; the slot of a given severity counts that one in
    // addition.
    std::atomic<uint16_t> alarmSevCnt[AlarmInfo::MAX_SEVERITY + 1] = {};
    std::atomic<uint16_t> warningSevCnt[AlarmInfo::MAX_SEVERITY + 1] = {};

    // The hooks stay null until setEngineHooks() is called, so each caller tests them first.
    NodeData::NodeIdFn nodeIdFn = nullptr;
    NodeData::GroupFullFn groupFullFn = nullptr;
    NodeData::CreatedFn createdFn = nullptr;

    Registry()
    {
        init(varIdMutex, "NodeData: failed to initialize varIdMutex");
        init(groupIdMutex, "NodeData: failed to initialize groupIdMutex");
    }
    static void init(pthread_mutex_t& m, const char* what)
    {
        if (MutexAttr::pthread_mutex_robust_init(&m) != 0)
            Application::notifyConstructorError(std::string("NodeData:") + what + "\n");
    }
};

// Lets the id-to-name look-ups see whether a registry exists without creating one. The release
// store below pairs with their acquire load, so a non-null pointer leads to a fully built
// registry.
std::atomic<Registry*> g_registry{nullptr};

Registry& reg()
{
    // Initialization of a local static runs once even when several threads make the first call
    // together. The object is never deleted.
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

// Only the outermost lock on a thread becomes the owner. A nested one finds the flag set, records
// m_owner = false, and leaves both mutex and flag alone when it ends, so the outer scope stays
// protected. The flag is per thread and therefore needs no synchronization of its own.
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
        // Renderers such as getVarJson() hold this lock for as long as they use a value. Once the
        // entries are cleared, no later look-up can find these values, so the deletes can wait
        // until after unlocking.
        VarIdLock lock;
        Registry& r = reg();
        for (NodeDataValue* v : values) {
            VarId id = v->getVarId();
            // The entry is cleared only if it points to this very object. A value that was never
            // registered must not knock out the entry of another one.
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
    // Copied while locked, so the caller can work on the result without the mutex. When the key is
    // absent, `out` is left as it was.
    out = it->second;
    return true;
}


} // namespace

// ---- Message hand-off --------------------------------------------------------
//
// A send takes one picture of the sender's values into a pooled block, and
// every receiver's queued copy reads that block until it writes (then it gets
// private copies). A block whose last reader is done goes back to the pool of
// the group it pictured; the next send refills its values in place along a
// plan kept from the last fill, so a stream of messages with the same value
// names allocates nothing and hashes nothing. Pictured values are plain
// values that are never registered.

struct NodeData::MessageBlock {
    NodeData data; // the picture: its values' parent
    // One count per holder: take() sets it to 1 for the taker, retainMessageBlock() adds one, and
    // whoever drops the last sends the block back to its pool.
    std::atomic<int> refs{0};
    // A raw pointer is enough because a block that is out is counted in pool->refs, which keeps
    // the pool alive.
    MessagePool* pool = nullptr;
    // Source value -> pictured value, valid while the source's layout is `layout`.
    std::vector<std::pair<const NodeDataValue*, NodeDataValue*>> plan;
    // The sender's m_layout when the plan was built. Blocks come from that sender's own pool, so
    // the number is compared with the same group's counter.
    uint64_t layout = 0;
    bool planned = false;
    MessageBlock* next = nullptr;
};

// Blocks of one group. Alive while the group or a block handed out lives.
struct NodeData::MessagePool {
    // Blocks kept for reuse: as many as one input queue holds, so a sender
    // that keeps a queue full does not make and free blocks by turns.
    static constexpr unsigned MAX_FREE = 512;

    std::mutex mutex; // leaf lock
    MessageBlock* free = nullptr;
    unsigned nbFree = 0;
    // For example, a group with two blocks out stands at 3. Destroying the group leaves 2, and the
    // return of the second block brings it to 0 and deletes the pool.
    unsigned refs = 1; // the group, plus one per block handed out

    ~MessagePool()
    {
        // Only idle blocks are left to free: a block still handed out would hold a count and keep
        // this destructor from running.
        while (MessageBlock* b = free) {
            free = b->next;
            delete b;
        }
    }
    MessageBlock* take()
    {
        MessageBlock* b = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Counted before it is known whether an idle block exists, because a newly made block
            // will also come back through giveBack().
            ++refs;
            if ((b = free) != nullptr) {
                free = b->next;
                --nbFree;
            }
        }
        // Made outside the mutex so that allocation does not hold up other threads using the pool.
        if (!b) {
            b = new MessageBlock;
            b->pool = this;
        }
        b->next = nullptr;
        // Relaxed order is enough: until the taker passes the block on, no other thread holds it.
        b->refs.store(1, std::memory_order_relaxed);
        return b;
    }
    void giveBack(MessageBlock* b)
    {
        MessageBlock* surplus = nullptr;
        bool last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (nbFree < MAX_FREE) {
                b->next = free;
                free = b;
                ++nbFree;
            } else {
                surplus = b;
            }
            // Decided under the mutex, acted on after it. The mutex is a member of the pool, so it
            // must be unlocked before `delete this`.
            last = --refs == 0;
        }
        delete surplus;
        if (last)
            delete this;
    }
    // Gives up the group's own count. Blocks still queued at receivers keep the pool until the
    // last of them returns.
    static void drop(MessagePool* pool)
    {
        bool last;
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            last = --pool->refs == 0;
        }
        if (last)
            delete pool;
    }
};

// ---- Construction and identity ---------------------------------------------

NodeData::NodeData()
{
    // Makes sure the registry exists before this group takes part in ids, marks or counters.
    reg();
    MutexAttr::pthread_mutex_robust_init(&m_groupMutex);
}

// Delegates first so that the new group has its own initialized mutex before the assignment locks
// it. The copy carries the source's id but does not become the registry's holder for it.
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
    // Everything is read from `other` before this group's mutex is taken. The two group locks are
    // never nested here, so `a = b` and `b = a` on two threads cannot block each other.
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
    // The values go first, since disposing of them needs the registry. The group's share in its
    // pool is given up next, then its registry entry.
    clear();
    if (MessagePool* pool = m_pool.load(std::memory_order_acquire))
        MessagePool::drop(pool);
    GroupId gid = getGroupId();
    if (gid < MAX_GROUPS) {
        Registry& r = reg();
        MutexLock lock(r.groupIdMutex);
        // Copies share an id with their source, so destroying a copy must leave the source's entry
        // in place. Taking the lock also waits for a getGroupJson() that is still rendering this
        // group.
        if (r.nodeDataMap[gid] == this)
            r.nodeDataMap[gid] = nullptr;
    }
    delete m_scratch;
    pthread_mutex_destroy(&m_groupMutex);
}

void NodeData::setEngineHooks(NodeIdFn nodeId, GroupFullFn groupFull, CreatedFn created)
{
    // Plain stores without a lock: the hooks have to be set before other threads start to read
    // them.
    Registry& r = reg();
    r.nodeIdFn = nodeId;
    r.groupFullFn = groupFull;
    r.createdFn = created;
}

void NodeData::getEngineHooks(NodeIdFn& nodeId, GroupFullFn& groupFull, CreatedFn& created)
{
    const Registry& r = reg();
    nodeId = r.nodeIdFn;
    groupFull = r.groupFullFn;
    created = r.createdFn;
}

void NodeData::resetRegistries()
{
    Registry& r = reg();
    {
        MutexLock lock(r.groupIdMutex);
        // Numbering starts again at 0, while groups and values that still exist keep the ids they
        // hold. Call this only when no such object will be used by id any more.
        r.groupIdIndex = 0;
        r.groupIdMap.clear();
        for (GroupId gid = 0; gid < MAX_GROUPS; ++gid) {
            r.groupIdReverseMap[gid].clear();
            r.nodeDataMap[gid] = nullptr;
        }
    }
    {
        VarIdLock lock;
        r.varIdIndex = 0;
        for (VarId id = 0; id < MAX_VARIABLES; ++id) {
            r.varIdReverseMap[id].clear();
            r.nodeDataValueMap[id] = nullptr;
        }
    }
    {
        // Fetching the marks is what clears them; the fetched copy is thrown away.
        Bitfield dropped(MAX_GROUPS);
        r.nodeDataChangedField.takeAndReset(dropped);
    }
    for (uint32_t s = 0; s <= AlarmInfo::MAX_SEVERITY; ++s) {
        r.alarmSevCnt[s] = 0;
        r.warningSevCnt[s] = 0;
    }
}

std::string NodeData::getOwnerNodeId() const
{
    NodeIdFn fn = reg().nodeIdFn;
    // Empty when the group has no owner or no hook is installed.
    return (m_pOwner && fn) ? fn(m_pOwner) : std::string();
}

size_t NodeData::size() const
{
    MutexLock lock(m_groupMutex);
    return view().size();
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
    // The id is bound to the first non-empty name. A later rename changes m_group alone, and the
    // registry goes on giving the first name for that id. If no id was left, the next call tries
    // again.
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
            // A known name yields its id without touching nodeDataMap: a second group of the same
            // name does not replace the current holder. holdNames() can change that.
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
    // Reported after unlocking, because getName() takes the group mutex and the log may be slow.
    if (full)
        Log << getName() << ": ERROR, overall maximum number of output connectors reached" << std::endl;
    return id;
}

// Two passes settle which group answers for each id. The first notes ids whose present holder is
// in the list; the second gives each remaining id to the first listed group that has it. If A and
// B both have id 3 and B holds it, B stays. If an unlisted group or none holds it, A takes over
// and B is skipped. The caller must keep the listed groups alive during the call.
void GroupNames::holdNames(const std::vector<NodeData*>& holders)
{
    Registry& r = reg();
    std::vector<bool> held(NodeData::MAX_GROUPS, false);
    MutexLock lock(r.groupIdMutex);
    // An entry already on one of them stays where it is.
    for (NodeData* group : holders) {
        const GroupId gid = group->getGroupId();
        if (gid < NodeData::MAX_GROUPS && r.nodeDataMap[gid] == group)
            held[gid] = true;
    }
    for (NodeData* group : holders) {
        const GroupId gid = group->getGroupId();
        if (gid >= NodeData::MAX_GROUPS || held[gid])
            continue;
        held[gid] = true;
        r.nodeDataMap[gid] = group;
    }
}

std::string NodeData::getGroupNameFromId(GroupId id)
{
    // Read through the pointer rather than reg(), so asking for a name never creates the registry.
    // Without one, the answer is an empty string.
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
    // Counts ids handed out, including those of groups destroyed since. It is therefore the upper
    // bound for loops over ids.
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
    // The caller holds m_groupMutex. The result may lie in a shared block, so code that wants to
    // write to it must detach first.
    const NodeDataValues& values = view();
    auto it = values.find(s);
    return it == values.end() ? nullptr : it->second;
}

bool NodeData::has(const std::string& s) const
{
    MutexLock lock(m_groupMutex);
    return findLocked(s) != nullptr;
}

const NodeDataValue& NodeData::get(const std::string& s) const { return get(s, NodeDataValue::NullNodeDataValue()); }

// The reference outlives the lock. It stays valid only while the value remains in place: a clear,
// a replacing copy, or a write to a group that still shares a block can end it. `def` is returned
// by reference too and must outlive its use.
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
    NodeDataValue* v = nullptr;
    MessageBlock* shared = nullptr;
    {
        MutexLock lock(m_groupMutex);
        // Even a plain look-up detaches, because the caller receives a writable reference and must
        // not change a picture that other receivers read.
        shared = detachLocked();
        if (NodeDataValue* found = findLocked(dataName)) {
            // The limit concerns new names only; names already present remain reachable in a full
            // group.
            v = found;
        } else if (m_Values.size() >= MAX_VALUES_PER_GROUP) {
            full = true;
            // In the full case firstTime means the first refusal, so the hook and the log message
            // come once per group and not on each access.
            firstTime = !m_fullLogged;
            m_fullLogged = true;
            // One scratch value serves all the names this group refuses, so what it holds belongs
            // to no particular name.
            if (!m_scratch)
                m_scratch = new NodeDataValue();
        } else {
            // Entered under the same lock as the look-up, so two threads
            // creating one name make one value. It is set up below, outside
            // the lock (the registry and the settings take their own locks);
            // until it is declared live its writes mark nothing.
            v = new NodeDataValue();
            v->setParent(this);
            v->attachAdd(new NodeDataValueAdd(v));
            m_Values[dataName] = v;
            // Any change to the set of values raises the layout number. The next send then
            // rebuilds its plan instead of following pointers to values that are gone.
            ++m_layout;
            firstTime = true;
        }
    }
    // Released after unlocking, since the last release enters the pool and may free memory.
    if (shared)
        releaseMessageBlock(shared);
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
    if (!firstTime)
        return *v;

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
    // The value still works by name within its group, but it has no id through which the registry
    // could find it.
    if (!registered)
        Log << "ERROR: Overall maximum number of variables reached" << std::endl;

    // Display settings saved in the configuration for this value.
    Json::Value saved = Configuration::getNodeDataPersistentInfo(getName(), dataName);
    if (!saved.isNull()) {
        const std::string refused = SettingsRefusal::displaySettings(saved);
        const ValuePersistentInfo info(saved);
        if (!refused.empty())
            Log << "Configuration error: " << getName() << " persistentInfo of " << dataName << ": " << refused
                << ", ignored" << std::endl;
        // Passing false only merges the saved settings into the pending table. The next call hands
        // the merged result to the value, so updating it here as well would be double work.
        updateValuePersistentInfo(dataName, info, false);
        applyValuePendingPersistentInfo(v, dataName);
    }
    setDataValuePendingAlarmInfo(v, dataName);
    // Called after display and alarm settings are in place, so the JSON handed to the hook already
    // reflects them.
    if (CreatedFn created = reg().createdFn)
        created(v->toJson(false));
    // Kept last: until then the writes made during set-up do not mark the group as changed.
    v->getAdd()->declareAsLiveData();
    return *v;
}

// ---- Copies ----------------------------------------------------------------

NodeDataValueCopies NodeData::plainCopies(const NodeData& other)
{
    // The copies belong to the caller, who either places them in a group or deletes them. Only the
    // source is locked, which lets callers lock the destination separately.
    NodeDataValueCopies copies;
    MutexLock lock(other.m_groupMutex);
    const NodeDataValues& values = other.view();
    copies.reserve(values.size());
    for (const auto& entry : values)
        copies.emplace_back(entry.first, new NodeDataValue(*entry.second));
    return copies;
}

void NodeData::copyData(const NodeData& other)
{
    if (&other == this)
        return;
    // Copied before this group is locked, so two groups copying from each other do not hold both
    // mutexes.
    NodeDataValueCopies copies = plainCopies(other);
    std::vector<NodeDataValue*> replaced;
    MessageBlock* shared = nullptr;
    {
        MutexLock lock(m_groupMutex);
        shared = detachLocked();
        for (auto& c : copies) {
            c.second->setParent(this);
            // A name not yet present gets a null slot from the map, so only values really replaced
            // are collected for disposal.
            NodeDataValue*& slot = m_Values[c.first];
            if (slot)
                replaced.push_back(slot);
            slot = c.second;
        }
        ++m_layout;
    }
    if (shared)
        releaseMessageBlock(shared);
    // Runs after the group mutex is released, because it takes the registry lock and deletes
    // objects.
    disposeValues(replaced);
}

void NodeData::lightCopy(const NodeData& other)
{
    if (&other == this)
        return;
    // Takes name, id and time stamp as well as the values. Values here whose names `other` lacks
    // stay, unlike in operator=.
    takeIdentity(other);
    copyData(other);
}

void NodeData::clearAndCopyData(const NodeData& other)
{
    if (&other == this) {
        // Copying a group onto itself through this method leaves it empty. operator= returns
        // earlier and keeps the contents.
        clear();
        return;
    }
    // The former values give way to the copies under one lock, so that a
    // reader on another thread never finds the group empty or half filled.
    NodeDataValueCopies copies = plainCopies(other);
    std::vector<NodeDataValue*> former;
    MessageBlock* shared = nullptr;
    {
        MutexLock lock(m_groupMutex);
        // The picture is let go without detaching, since private copies of its values would be
        // replaced at once.
        shared = m_block.exchange(nullptr, std::memory_order_acq_rel);
        former.reserve(m_Values.size());
        for (auto& entry : m_Values)
            former.push_back(entry.second);
        m_Values.clear();
        for (auto& c : copies) {
            c.second->setParent(this);
            NodeDataValue*& slot = m_Values[c.first];
            if (slot)
                former.push_back(slot);
            slot = c.second;
        }
        ++m_layout;
    }
    if (shared)
        releaseMessageBlock(shared);
    disposeValues(former);
}

NodeDataValueCopies NodeData::stampAndCopy(const NodeData& other)
{
    // Only the time stamp is taken over; the name and id of this group stay as they are.
    timespec ts;
    other.getTimeStamp(&ts);
    stamp(ts);
    return plainCopies(other);
}

void NodeData::lightUpdateFrom(const NodeData& other)
{
    if (&other == this)
        return;
    NodeDataValueCopies copies = stampAndCopy(other);
    // The values found below are written to, so they must be this group's own and not those of a
    // shared picture.
    makePrivate();
    std::vector<NodeDataValue*> unused;
    for (auto& c : copies) {
        NodeDataValue* mine = nullptr;
        {
            MutexLock lock(m_groupMutex);
            mine = findLocked(c.first);
            if (!mine && m_Values.size() < MAX_VALUES_PER_GROUP) {
                // The copy itself becomes the group's value. Unlike operator[], this path does no
                // registration, loads no saved settings and calls no creation hook. In a full
                // group a new name is dropped and its copy deleted below.
                c.second->setParent(this);
                m_Values[c.first] = c.second;
                ++m_layout;
                continue;
            }
        }
        // Assigned outside the group mutex, because the alarm check that a change can start may
        // need that mutex.
        if (mine)
            *mine = *c.second; // change rules of a value with extras
        unused.push_back(c.second);
    }
    // These copies were never placed in a group or registered, so a plain delete is enough.
    for (NodeDataValue* v : unused)
        delete v;
}

void NodeData::updateFrom(const NodeData& other)
{
    if (&other == this)
        return;
    NodeDataValueCopies copies = stampAndCopy(other);
    // Going through operator[] gives new names the full set-up: id, saved settings, alarm settings
    // and hook. This is the difference from lightUpdateFrom().
    for (auto& c : copies) {
        (*this)[c.first] = *c.second;
        delete c.second;
    }
}

void NodeData::clear()
{
    std::vector<NodeDataValue*> values;
    MessageBlock* shared = nullptr;
    {
        MutexLock lock(m_groupMutex);
        // A shared picture is simply let go: nothing to copy.
        shared = m_block.exchange(nullptr, std::memory_order_acq_rel);
        if (!m_Values.empty()) {
            values.reserve(m_Values.size());
            for (auto& entry : m_Values)
                values.push_back(entry.second);
            m_Values.clear();
            ++m_layout;
        }
    }
    if (shared)
        releaseMessageBlock(shared);
    // The group is already empty and unlocked here, so readers cannot reach these values through
    // it while they are being deleted.
    disposeValues(values);
}

// ---- Message hand-off ------------------------------------------------------

const NodeDataValues& NodeData::view() const
{
    // Call with m_groupMutex held, and keep it while using the result. While a block is shared, it
    // alone supplies the contents and m_Values is empty.
    MessageBlock* b = m_block.load(std::memory_order_acquire);
    return b ? b->data.m_Values : m_Values;
}

// Turns a shared picture into own values. The caller holds the mutex, and receives the block so
// that it can release it after unlocking; null means the group was already private.
NodeData::MessageBlock* NodeData::detachLocked()
{
    MessageBlock* b = m_block.load(std::memory_order_acquire);
    if (!b)
        return nullptr;
    for (const auto& entry : b->data.m_Values) {
        NodeDataValue* copy = new NodeDataValue();
        copy->copyPlainFrom(*entry.second);
        copy->setParent(this);
        NodeDataValue*& slot = m_Values[entry.first];
        delete slot; // none: a received copy holds no own values while it shares
        slot = copy;
    }
    ++m_layout;
    m_block.store(nullptr, std::memory_order_release);
    return b;
}

void NodeData::makePrivate()
{
    MessageBlock* shared;
    {
        MutexLock lock(m_groupMutex);
        shared = detachLocked();
    }
    if (shared)
        releaseMessageBlock(shared);
}

NodeDataValues::iterator NodeData::begin()
{
    // Iterators give write access, so the group is made private first. The lock is gone when they
    // are returned: other threads must not change the group during the iteration.
    makePrivate();
    return m_Values.begin();
}

NodeDataValues::iterator NodeData::end()
{
    // Whichever of begin() and end() runs first does the detaching. The other finds nothing left
    // to detach, so both iterators belong to m_Values.
    makePrivate();
    return m_Values.end();
}

NodeData::MessageBlock* NodeData::acquireMessageBlock() const
{
    MessagePool* pool = m_pool.load(std::memory_order_acquire);
    // The pool is made on the first send that needs one. A received copy that is merely passed on
    // can do without.
    if (!pool && !m_block.load(std::memory_order_acquire)) {
        MessagePool* made = new MessagePool;
        // When two threads send for the first time together, one exchange succeeds. The loser
        // finds the winner's pool in `pool` and deletes its own.
        if (m_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel))
            pool = made;
        else
            delete made;
    }
    // Taken before the group is locked, so the pool's mutex and a possible allocation stay outside
    // the group mutex.
    MessageBlock* b = pool ? pool->take() : nullptr;
    MessageBlock* shared = nullptr;
    {
        MutexLock lock(m_groupMutex);
        // Looked at again under the lock, since another thread may have detached or adopted a
        // block after the test above.
        shared = m_block.load(std::memory_order_acquire);
        if (shared) {
            // A received copy passed on unchanged: its picture serves again.
            retainMessageBlock(shared);
        } else if (b) {
            // The block is not seen by any other thread until it is queued.
            NodeData& d = b->data;
            d.m_group.assign(m_group);
            d.m_timeStamp = m_timeStamp;
            d.m_groupId.store(getGroupId(), std::memory_order_relaxed);
            // Take a block filled at layout 7. If the group is still at 7, the plan's pointers
            // hold and only contents are copied. If one value was added since, the group is at 8
            // and the plan is rebuilt.
            if (!b->planned || b->layout != m_layout) {
                NodeDataValues old;
                // Pictured values whose names still exist are moved over and reused. What remains
                // in `old` afterwards has no source any more and is deleted.
                old.swap(d.m_Values);
                b->plan.clear();
                b->plan.reserve(m_Values.size());
                for (const auto& entry : m_Values) {
                    NodeDataValue* dst;
                    auto it = old.find(entry.first);
                    if (it != old.end()) {
                        dst = it->second;
                        old.erase(it);
                    } else {
                        dst = new NodeDataValue();
                        dst->setParent(&d);
                    }
                    d.m_Values.emplace(entry.first, dst);
                    b->plan.emplace_back(entry.second, dst);
                }
                for (auto& entry : old)
                    delete entry.second;
                b->layout = m_layout;
                b->planned = true;
            }
            // Contents are refreshed at each send, whether or not the plan was rebuilt.
            for (auto& step : b->plan)
                step.second->copyPlainFrom(*step.first);
        }
    }
    if (!shared)
        return b;
    // The block taken in advance was not needed, so its only count is dropped and it returns to
    // the pool.
    if (b)
        releaseMessageBlock(b);
    return shared;
}

// Relaxed order suffices, because the caller already has something that keeps the block alive,
// such as the lock of a group that holds it.
void NodeData::retainMessageBlock(MessageBlock* block) { block->refs.fetch_add(1, std::memory_order_relaxed); }

void NodeData::releaseMessageBlock(MessageBlock* block)
{
    // Acquire-release order makes the reads of all other holders complete before the last one
    // returns the block, which the next send may then overwrite.
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        block->pool->giveBack(block);
}

void NodeData::adoptMessage(const NodeData& message, MessageBlock* block)
{
    // This copy is not seen by another thread until it is queued.
    {
        MutexLock lock(message.m_groupMutex);
        m_group.assign(message.m_group);
        m_timeStamp = message.m_timeStamp;
    }
    m_groupId.store(message.getGroupId(), std::memory_order_relaxed);
    // Takes over one count from the caller without adding its own, so each receiver needs a count
    // made for it beforehand. A block adopted earlier is released.
    if (MessageBlock* former = m_block.exchange(block, std::memory_order_acq_rel))
        releaseMessageBlock(former);
}

void NodeData::recycleMessage()
{
    // Drops the contents and the settings tables but keeps name, id and time stamp, which the next
    // adoptMessage() overwrites.
    clear();
    MutexLock lock(m_groupMutex);
    if (!m_valuePendingPersistentInfos.empty())
        m_valuePendingPersistentInfos.clear();
    if (!m_alarmSettings.empty())
        m_alarmSettings.clear();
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
    // Stamps are taken as monotonic time, so the present distance between both clocks converts
    // them. With real time at 1000 s and monotonic at 400 s, the offset is 600000 ms, and a stamp
    // of 390.5 s becomes 990.5 s. A clock adjustment made after the stamp therefore shifts the
    // displayed time.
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
// Pairs are formed by position, not by name, and end with the shorter list: with 5 own values and
// 3 copies, the first three change. The copies are deleted here; `mine` only points to values the
// group still owns.
template <typename Op>
void pairwise(NodeDataValueCopies copies, std::vector<NodeDataValue*> mine, Op op)
{
    // Applied outside the group lock: the alarm check may take it.
    for (size_t k = 0; k < mine.size() && k < copies.size(); ++k)
        op(*mine[k], *copies[k].second);
    for (auto& c : copies)
        delete c.second;
}
} // namespace

std::vector<NodeDataValue*> NodeData::ownValues()
{
    // Detached first, since the callers modify what the pointers lead to. The pointers stay usable
    // only while nobody clears or replaces these values.
    makePrivate();
    std::vector<NodeDataValue*> mine;
    MutexLock lock(m_groupMutex);
    for (auto& entry : m_Values)
        mine.push_back(entry.second);
    return mine;
}

NodeData& NodeData::operator+=(const NodeData& other)
{
    // The right-hand side is copied before any value changes, so adding a group to itself doubles
    // each value.
    pairwise(plainCopies(other), ownValues(), [](NodeDataValue& a, const NodeDataValue& b) { a += b; });
    return *this;
}

NodeData& NodeData::operator-=(const NodeData& other)
{
    pairwise(plainCopies(other), ownValues(), [](NodeDataValue& a, const NodeDataValue& b) { a -= b; });
    return *this;
}

// `data` is passed by value, so the scaling touches this private copy and the caller's group stays
// unchanged.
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

// The factor goes through float, which represents whole numbers exactly up to 16777216; larger
// ones may be rounded.
NodeData operator*(NodeData data, unsigned k) { return std::move(data) * float(k); }
NodeData operator/(NodeData data, unsigned k) { return std::move(data) / float(k); }

// ---- Change tracking -------------------------------------------------------

void NodeData::notifyNodeDataChanged()
{
    GroupId gid = getGroupId();
    // A group without a valid id has no mark to set, so its changes go unrecorded here.
    if (gid >= MAX_GROUPS)
        return;
    reg().nodeDataChangedField.set(gid);
}

void NodeData::getAndResetNodesDataBF(Bitfield& ret)
{
    reg().nodeDataChangedField.takeAndReset(ret);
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
    // toJson() takes the group mutex while the registry lock is held. The order is registry first,
    // group second; taking groupIdMutex with a group mutex held could deadlock.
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
    // Works in two steps, so that the group locks are not held while values are rendered: first
    // the ids are collected, then each is looked up again under the variable registry lock.
    std::vector<VarId> ids;
    NodeData* group = nullptr;
    {
        MutexLock lock(reg().groupIdMutex);
        group = reg().nodeDataMap[gid];
        if (!group)
            return array;
        MutexLock groupLock(group->m_groupMutex);
        for (const auto& entry : group->view())
            ids.push_back(entry.second->getVarId());
    }
    VarIdLock lock;
    for (VarId id : ids) {
        if (id >= MAX_VARIABLES)
            continue;
        NodeDataValue* v = reg().nodeDataValueMap[id];
        // A value may have been deleted or replaced between the steps, so it must still be
        // registered and belong to this group. `group` itself may be gone by now and is only
        // compared, not dereferenced.
        if (v && v->getParent() == group)
            array.append(v->toJson(summary));
    }
    return array;
}

Json::Value NodeData::getGroupValuesJson(bool summary)
{
    Json::Value array(Json::arrayValue);
    // Read once, so groups that receive an id during the loop are left out of this answer.
    GroupId n = getNbGroups();
    for (GroupId gid = 0; gid < n; ++gid)
        for (const Json::Value& v : getGroupValuesJson(gid, summary))
            array.append(v);
    return array;
}

namespace {
// Works on texts already rendered by valueTexts(), so no group lock is held while the stream is
// written.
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
    for (const auto& entry : view())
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
    // Assembled into one string first, so the logger receives the whole group in a single append.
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
        // Merged into the pending table even when no such value exists yet; operator[] applies the
        // entry when the name is first used.
        m_valuePendingPersistentInfos[varName].update(info);
        v = findLocked(varName);
    }
    // The value is updated after unlocking, with the same `info` and not the merged table entry.
    // Values without extras are skipped.
    if (updateNdv && v && v->getAdd())
        v->getAdd()->updateValuePersistentInfo(info);
}

void NodeData::applyValuePendingPersistentInfo(NodeDataValue* pNodeDataValue, const std::string& varName)
{
    ValuePersistentInfo pending;
    // No pending entry means the value keeps the settings it has.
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
    // Replaces the table only. Values that already exist are not touched; those created later pick
    // their entry up in operator[].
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
    // Done before the new settings are installed, so the closing of a latched alarm still works
    // with the value's former alarm settings.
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
    // The same order as when disabling: the latched state is closed while the former settings are
    // still there, then they are reset.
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
    // Takes the group mutex while the caller may hold the alarm state lock. Code holding the group
    // mutex must therefore not start an alarm check.
    MutexLock lock(m_groupMutex);
    for (const auto& entry : view()) {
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
    // A latch of a specific severity raises slot 0 and its own slot. One of severity ANY raises
    // slot 0 alone.
    counters[0]++;
    if (severity != AlarmInfo::ANY && severity <= AlarmInfo::MAX_SEVERITY)
        counters[severity]++;
    std::atomic<bool>& flag = alarm ? m_isOnAlarm : m_isOnWarning;
    // Only the step from clear to latched marks the group as changed; further latches in the same
    // group just count.
    if (!flag.exchange(true))
        notifyNodeDataChanged();
}

void NodeData::ackLatchedGroup(bool alarm, AlarmInfo::SEVERITY severity)
{
    std::atomic<bool>& flag = alarm ? m_isOnAlarm : m_isOnWarning;
    // The group is not latched, so there is nothing to take off the counters.
    if (!flag)
        return;
    std::atomic<uint16_t>* counters = alarm ? reg().alarmSevCnt : reg().warningSevCnt;
    // The counters are unsigned 16-bit: lowering one at 0 would wrap it to 65535.
    if (counters[0] > 0)
        counters[0]--;
    if (severity != AlarmInfo::ANY && severity <= AlarmInfo::MAX_SEVERITY && counters[severity] > 0)
        counters[severity]--;
    // The group stays latched while one of its values is. The acknowledged value must have cleared
    // its own latch before calling, or this test still finds it and the flag remains set.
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
    // Despite the name, this counts latches, not nodes: two setAlarm() calls on one group count as
    // 2 until acknowledged. A severity out of range gives 0.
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
        // Held until the acknowledgement is finished, so that the value cannot be taken out of the
        // registry and deleted meanwhile.
        VarIdLock lock;
        NodeDataValue* v = r.nodeDataValueMap[varid];
        NodeDataValueAdd* add = v ? v->getAdd() : nullptr;
        if (!add)
            return false;
        // ANY matches whatever severity the value has. On a mismatch the call returns false and
        // leaves `res` as it was.
        if (severity != AlarmInfo::ANY && severity != add->getSeverity())
            return false;
        add->ackAlarmAndWarning(res);
        return true;
    }
    // 0xFFFF stands for all variables; other ids beyond the table are refused.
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
        // Results are gathered per value and combined with OR, because a later value would
        // otherwise overwrite an earlier one. {true, false} followed by {false, true} gives {true,
        // true}.
        bool one[2] = {false, false};
        add->ackAlarmAndWarning(one);
        if (res) {
            res[0] = res[0] || one[0];
            res[1] = res[1] || one[1];
        }
    }
    // True even if no value matched; `res`, when given, tells whether anything was acknowledged.
    return true;
}

// ---- Extrema ---------------------------------------------------------------

void NodeData::resetExtremas()
{
    // Held over the whole loop, so no registered value is deleted between its look-up and its
    // reset.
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
        // The text is completed under the lock and written to disk after it, so slow storage does
        // not hold up the registry.
        VarIdLock lock;
        Registry& r = reg();
        for (VarId id = 0; id < r.varIdIndex; ++id) {
            NodeDataValue* v = r.nodeDataValueMap[id];
            NodeDataValueAdd* add = v ? v->getAdd() : nullptr;
            if (!add)
                continue;
            float mn = add->getMin(), mx = add->getMax();
            bool hasMin = ValuePersistentInfo::isMinSet(mn), hasMax = ValuePersistentInfo::isMaxSet(mx);
            // Values with neither extreme recorded get no row. With only one, the other column
            // reads "nan", which keeps three columns in each row.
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
    // Reads errno when it is called, so it has to run before another call can change it. The empty
    // string it returns is the caller's sign of failure.
    auto failed = [&path]() {
        Log << "ERROR, unable to write " << path << " (" << strerror(errno) << "): extrema not exported" << std::endl;
        return std::string();
    };
    // O_TRUNC discards the previous export, so the file holds the latest one only.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed();
    size_t done = 0;
    // write() may accept only part of the data. If 100 of 250 bytes go out, the next round starts
    // at offset 100 with 150 left.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            // A result of 0 sets no errno, so one is supplied to give the log message a reason.
            if (n == 0)
                errno = EIO;
            // Logged before close(), which could overwrite errno.
            const std::string none = failed();
            close(fd);
            return none;
        }
        done += size_t(n);
    }
    // Some file systems report a failed write only at close, so the export counts as done only
    // after this succeeds.
    if (close(fd) != 0)
        return failed();
    return path;
}
