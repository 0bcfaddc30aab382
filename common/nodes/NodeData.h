#pragma once
// A named group of values: the buffer of one node output, the copy of a
// message in an input queue, or a private buffer of a node kind. Groups of
// outputs get a global group identifier (below 2048); values created on them
// by the creating lookup get a global variable identifier (below 20000).
// Two process-wide registries map identifiers to names and objects for the
// web server.
//
// Lock order: varIdMutex, then the alarm state lock, then a group's own
// mutex, then a value's mutex and the leaf locks (names, change bitfields,
// alarm settings, alarm log). A group's mutex is never held while the
// variable registry is taken.

#include "ID.h"
#include "ValuePersistentInfo.h"
#include "nodes/AlarmInfo.h"
#include "nodes/NodeDataValue.h"

#include <atomic>
#include <ctime>
#include <iosfwd>
#include <pthread.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Json { class Value; }
class ApplicationLogger;
class Bitfield;
class Node;

typedef std::unordered_map<std::string, NodeDataValue*> NodeDataValues;
// Plain copies of a group's values with their names.
typedef std::vector<std::pair<std::string, NodeDataValue*>> NodeDataValueCopies;

class NodeData
{
public:
    static constexpr GroupId MAX_GROUPS = 2048;
    static constexpr VarId MAX_VARIABLES = 20000;
    static constexpr size_t MAX_VALUES_PER_GROUP = 1024;

    NodeData();
    NodeData(const NodeData& other);
    NodeData& operator=(const NodeData& other);
    virtual ~NodeData();

    void setOwner(Node* owner) { m_pOwner = owner; }
    Node* getOwner() const { return m_pOwner; }
    // The owner's node identifier ("" without owner or before the engine
    // installs its accessor).
    std::string getOwnerNodeId() const;
    size_t size() const;
    std::string getName() const;
    GroupId getGroupId() const { return m_groupId.load(std::memory_order_relaxed); }
    void setGroup(const std::string& group);
    GroupId getGroupIdFromString(const std::string& s);

    static std::string getGroupNameFromId(GroupId id);
    static std::string getVarNameFromId(VarId id);
    static GroupId getNbGroups();
    static VarId getNbVariables();

    // ---- Look-ups ----
    bool has(const std::string& s) const;
    const NodeDataValue& operator[](const std::string& s) const { return get(s); }
    const NodeDataValue& get(const std::string& s) const;
    const NodeDataValue& get(const std::string& s, const NodeDataValue& def) const;
    // The creating lookup: the value named `dataName`, created with an
    // identifier and extras when absent. A full group hands back a scratch
    // value that is never published.
    NodeDataValue& operator[](const std::string& dataName);
    // Iteration: only from the thread that owns the group. The writable
    // iteration first gives a received message its own values.
    NodeDataValues::iterator begin();
    NodeDataValues::iterator end();
    NodeDataValues::const_iterator begin() const { return view().begin(); }
    NodeDataValues::const_iterator end() const { return view().end(); }
    NodeDataValues::const_iterator cbegin() const { return view().cbegin(); }
    NodeDataValues::const_iterator cend() const { return view().cend(); }

    // ---- Copies (plain values) ----
    void copyData(const NodeData& other);
    void lightCopy(const NodeData& other);
    void clearAndCopyData(const NodeData& other);
    void lightUpdateFrom(const NodeData& other);
    void updateFrom(const NodeData& other);
    void clear();

    // ---- Time stamp ----
    void stamp(const timespec& ts);
    void getTimeStamp(timespec* ts) const;
    // "HH:MM:SS.mmm" (UTC wall clock); `stampStr` holds at least 24 bytes.
    void getRealStampStr(char* stampStr) const;

    // ---- Group arithmetic ----
    NodeData& operator+=(const NodeData& other);
    NodeData& operator-=(const NodeData& other);

    // ---- Change tracking ----
    void notifyNodeDataChanged();
    static void getAndResetNodesDataBF(Bitfield& ret);

    // ---- JSON ----
    Json::Value toJson(bool summary) const;
    static Json::Value getGroupJson(GroupId gid, bool summary);
    static Json::Value getVarJson(VarId varid, bool onlyValue, bool summary);
    static Json::Value getGroupValuesJson(GroupId gid, bool summary);
    static Json::Value getGroupValuesJson(bool summary);

    // ---- Display settings ----
    void updateValuePersistentInfo(const std::string& varName, const ValuePersistentInfo& info, bool updateNdv);
    void applyValuePendingPersistentInfo(NodeDataValue* pNodeDataValue, const std::string& varName);
    ValuePersistentInfos getValuePendingPersistentInfos() const;

    // ---- Alarms ----
    void setAlarmSettings(const AlarmSettings& settings);
    AlarmSettings getAlarmSettings() const;
    void updateAlarmInfo(const std::string& varName, const AlarmInfo& alarmInfo);
    void deleteAlarmInfo(const std::string& varName);
    void setDataValuePendingAlarmInfo(NodeDataValue* pNodeDataValue, const std::string& name);
    void setAlarm(AlarmInfo::SEVERITY severity);
    void setWarning(AlarmInfo::SEVERITY severity);
    void ackAlarm(const NodeDataValue* pNdv, AlarmInfo::SEVERITY severity);
    void ackWarning(const NodeDataValue* pNdv, AlarmInfo::SEVERITY severity);
    bool isOnAlarm() const { return m_isOnAlarm.load(std::memory_order_acquire); }
    bool isOnWarning() const { return m_isOnWarning.load(std::memory_order_acquire); }
    static bool ackAlarmAndWarning(VarId varid, bool* res, AlarmInfo::SEVERITY severity);
    static uint16_t nodesOnAlarm(AlarmInfo::SEVERITY severity);
    static uint16_t nodesOnWarning(AlarmInfo::SEVERITY severity);

    // ---- Extrema ----
    static void resetExtremas();
    // Writes "/tmp/CurrentExtremas.csv" (never through a symlink); its path,
    // or "" when it cannot be written.
    static std::string exportExtremas();

    // ---- Message hand-off (the engine's message path) ----
    // A read-only picture of a group's values taken at one send and shared by
    // every receiver of that send; pooled, so a steady stream of messages
    // allocates nothing.
    struct MessageBlock;
    // A new reference to a picture of this group's values. A received
    // message that was not written shares its picture on without copying.
    MessageBlock* acquireMessageBlock() const;
    static void retainMessageBlock(MessageBlock* block);
    static void releaseMessageBlock(MessageBlock* block);
    // Becomes a received copy of `message`: its group name, identifier and
    // time stamp, and the values of `block` (whose reference it takes). The
    // values are shared read-only until this group is first written, which
    // gives it private copies (copy on write).
    void adoptMessage(const NodeData& message, MessageBlock* block);
    // Drops the values, shared or own, of a received copy for its reuse.
    void recycleMessage();

    // ---- Seams to the node engine ----
    // The owner's identifier for the value JSON ("nodeId").
    typedef std::string (*NodeIdFn)(const Node* owner);
    // Called when a group of the owner is full (the engine sets its state).
    typedef void (*GroupFullFn)(Node* owner);
    // Publishes "data-created" with the new value's JSON.
    typedef void (*CreatedFn)(const Json::Value& valueJson);
    static void setEngineHooks(NodeIdFn nodeId, GroupFullFn groupFull, CreatedFn created);
    // The hooks in place, for a caller that swaps them and puts them back.
    static void getEngineHooks(NodeIdFn& nodeId, GroupFullFn& groupFull, CreatedFn& created);
    // Forgets every group and variable identifier, the group change marks and
    // the alarm and warning counts, as at process start. Only while no group
    // and no registered value exists (between two graphs).
    static void resetRegistries();

private:
    friend std::ostream& operator<<(std::ostream& os, const NodeData& data);
    friend ApplicationLogger& operator<<(ApplicationLogger& log, const NodeData& data);
    std::vector<std::pair<std::string, std::string>> valueTexts(bool withUnit) const;
    static NodeDataValueCopies plainCopies(const NodeData& other);
    // This group's own values (a shared picture is copied first).
    std::vector<NodeDataValue*> ownValues();
    // Takes the other's time stamp and plain copies of its values.
    NodeDataValueCopies stampAndCopy(const NodeData& other);
    // Group name, group identifier and time stamp of `other`.
    void takeIdentity(const NodeData& other);
    NodeDataValue* findLocked(const std::string& s) const;
    // The values read: this group's own, or those of the shared picture.
    const NodeDataValues& view() const;
    // Gives a group that shares a picture private copies of its values;
    // returns the picture to release once the group lock is left.
    MessageBlock* detachLocked();
    void makePrivate();
    struct MessagePool;
    bool anyValueLatched(bool alarm) const;
    void setLatchedGroup(bool alarm, AlarmInfo::SEVERITY severity);
    void ackLatchedGroup(bool alarm, AlarmInfo::SEVERITY severity);

    Node* m_pOwner = nullptr;
    std::string m_group;
    std::atomic<GroupId> m_groupId{unsetGroupId};
    timespec m_timeStamp{0, 0};
    NodeDataValues m_Values;
    // Shared picture of a received message not written yet (else null).
    std::atomic<MessageBlock*> m_block{nullptr};
    // Pictures of this group handed to receivers, made on the first send.
    mutable std::atomic<MessagePool*> m_pool{nullptr};
    // Changes whenever a value is added to or removed from m_Values.
    uint64_t m_layout = 0;
    ValuePersistentInfos m_valuePendingPersistentInfos;
    AlarmSettings m_alarmSettings;
    std::atomic<bool> m_isOnWarning{false};
    std::atomic<bool> m_isOnAlarm{false};
    // Guards the three maps, the name and the time stamp of this group.
    mutable pthread_mutex_t m_groupMutex;
    // Handed back by the creating lookup of a full group; never published.
    NodeDataValue* m_scratch = nullptr;
    bool m_fullLogged = false;
};

// {{"group":"g"},{"values": [{"a":1},{"b":x}]} (not JSON: texts unquoted).
std::ostream& operator<<(std::ostream& os, const NodeData& data);
ApplicationLogger& operator<<(ApplicationLogger& log, const NodeData& data);

// Every value of the copy *= or /= a Float of `k`.
NodeData operator*(NodeData data, float k);
NodeData operator/(NodeData data, float k);
NodeData operator*(NodeData data, unsigned k);
NodeData operator/(NodeData data, unsigned k);
