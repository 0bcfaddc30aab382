#pragma once
// Base of every element of the deployed graph (processing nodes, flow pages,
// subflow templates): its topology object, identifier and type, its
// dashboard values, the history of its state changes, and the process-wide
// registries through which the rest of the system finds elements by
// identifier or by name.
//
// The registries are filled on the main thread during deployment and only
// read afterwards, without lock, until the undeploy empties them.

#include "nodes/UcDataValueHolder.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <pthread.h>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

typedef std::string NodeID;

// The dashboard values (list, saved settings, declarations, global index)
// come from UcDataValueHolder.
class NodeBase : public UcDataValueHolder
{
public:
    enum NodeState : uint32_t {
        STOPPED = 0,
        STARTED = 1,
        OPERATIONAL = 2,
        WARNING = 3,
        ERROR = 4,
        UNKNOWN = 5,
    };

    struct StateChange {
        NodeState state = UNKNOWN;
        uint64_t date = 0; // real-time clock, ms since the epoch
        std::string reason;
    };

    static constexpr uint8_t STATE_HISTORY_SIZE = 20;
    struct StateChangeBuf {
        StateChange* buf[STATE_HISTORY_SIZE] = {};
        uint8_t head = 0;
        uint8_t tail = 0;  // slot written next
        uint8_t count = 0; // valid entries
        mutable pthread_mutex_t mutex;
    };

    enum VisitState : uint32_t { VIRGIN = 0, VISITING = 1, VISITED = 2 };

    static constexpr uint8_t NO_RUNNING_INPUT = 255;

    typedef std::unordered_map<NodeID, NodeBase*> GenNodeList;
    typedef std::unordered_map<std::string, NodeBase*> GenNodeListStr;
    typedef std::unordered_set<std::string> NoGenNodeListStr;

    explicit NodeBase(const Json::Value& value);
    virtual ~NodeBase();
    NodeBase(const NodeBase&) = delete;
    NodeBase& operator=(const NodeBase&) = delete;

    std::string getName() const override = 0;
    virtual void _onCycleTick(timespec& now);
    // Makes what the element needs to receive once running (a node's input
    // thread); the start walk calls it on every element before any onStart.
    virtual void prepareStart();
    virtual void onStart();
    virtual void onStop();
    virtual Json::Value curvesToJson() const;
    virtual Json::Value getNodeDataAlarmSettingsJson() = 0;
    virtual Json::Value getNodeDataAlarmSettingsJsonForConf() = 0;
    // An exception escaped the element's start, stop or tick: logged; a
    // processing node also goes to a permanent ERROR with `reason`.
    virtual void onUnexpectedError(const std::string& reason);
    // True: the element's state changes and its deletion are logged.
    virtual bool logNodeInfo() { return true; }
    virtual bool connect() = 0;
    // One step of the loop check: true when a wire leads back into the path.
    virtual bool DFS() = 0;

    // ---- Registries ----
    static NodeBase* registerNode(NodeBase* node);
    static void registerDisabledNode(const std::string& name);
    static bool isDisabledNodeName(const std::string& name);
    // A made element's name or a disabled node's name (the configuration
    // keeps the sections of both when it is cleaned).
    static bool isNodeName(const std::string& name);
    static NodeBase* getNodeBaseByID(const NodeID& id);
    // Once deployed, the node that holds values under `name` when there is
    // one (a comment or link end bearing the same name does not take it);
    // otherwise the element registered last under it.
    static NodeBase* getNodeBaseByName(const std::string& name);
    // The names of the nodes that hold values, each with the identifiers of
    // the nodes bearing it in order (set once deployed).
    static void setValueNodeNames(std::map<std::string, std::vector<NodeID>> names);
    // Those identifiers when several such nodes bear `name`: a request that
    // names it cannot tell which one it means. Null otherwise.
    static const std::vector<NodeID>* nodesSharingName(const std::string& name);
    // For the walks of the deployer; read-only once deployed.
    static const GenNodeList& getGenNodeList() { return m_genNodeList; }
    // Empties the registries (the undeploy, after deleting every element).
    static void clearRegistries();

    // ---- Walks over every registered element ----
    static void start();
    static void stop();
    // The engine tick, every 100 ms on the cycle thread.
    static void cycleTick();
    // Loop check over the wires; its last answer.
    static bool isCyclic();
    static bool isLoopDetected() { return m_loopDetected; }

    static std::string nodeStateName(NodeState state);
    static Json::Value nodeToJson(const NodeID& id);
    static Json::Value nodesToJson();
    static Json::Value getNodeAlarms();

    // Plugs the engine into the cycle clock (tick and too-long report) and
    // the cycle monitor (stuck report); called before those threads start.
    static void installCycleHooks();
    // Diagnostics for the cycle threads (written to the log).
    static void displayNodeConsumedTimes();
    static void displayNodeMostConsumedTimes();
    static void displayOnTickNode();
    static void displayOnInputNodes();

    // Number of nodes whose state is ERROR (read by the status lights).
    static uint16_t getNbNodesOnErrorState() { return m_nbNodesOnErrorState.load(); }

    // ---- Defined beside the parts that own them ----
    // The node factory: makes and registers one element (null: unknown kind).
    static NodeBase* factory(const Json::Value& object, const std::string& name);
    // Expands every subflow instance into clones of its template.
    static bool instanciateAllSubflowsObjects();
    // Index of dashboard values.
    static UcDataValue* getUcDataValue(UcDataValueId id);
    static Json::Value getUcDataValueJson(bool summary);
    static Json::Value getUcDataValueJson(UcDataValueId id, bool summary);
    Json::Value getUcNodeDatJsonForConf();

    // ---- Per element ----
    const NodeID& getID() const { return m_id; }
    const std::string& getType() const { return m_type; }
    Json::Value getValue() const { return m_value; }
    std::string getCategory() const;
    // Appends a history entry, taking ownership (null: logged, ignored).
    void pushState(StateChange* entry);
    // Copy of the newest history entry; {UNKNOWN, 0, ""} when empty.
    StateChange getCurState() const;
    const StateChangeBuf& getStateChangeBuf() const { return m_stateChangesBuf; }
    // The history, oldest first (at most 20), read under the ring's mutex.
    Json::Value stateHistoryToJson() const;
    const Json::Value& getUcDataPersistentJson() const { return m_UcDataPersistentJson; }
    std::string getUcOwnerId() const override { return m_id; }

    VisitState m_visitState = VIRGIN;

protected:
    Json::Value m_value;
    // Written by the thread that runs the element, read by diagnostics.
    std::atomic<bool> m_isOnCycleTick{false};
    std::atomic<uint8_t> m_runningTargetInput{NO_RUNNING_INPUT};
    std::atomic<uint32_t> m_consumedTimeInCycleTick{0};
    std::atomic<uint32_t> m_consumedTimeOnInput{0};
    uint32_t m_maxTimeOnInput = 10;

    NodeID m_id;
    std::string m_type;
    StateChangeBuf m_stateChangesBuf;

    static GenNodeList m_genNodeList;
    static GenNodeListStr m_genNodeListStr;
    static NoGenNodeListStr m_noGenNodeListStr;
    static std::map<std::string, std::vector<NodeID>> m_valueNodeNames;
    static bool m_loopDetected;
    static std::atomic<uint16_t> m_nbNodesOnErrorState;

    friend class ThreadInputData;
    friend class UcDataValue;
};
