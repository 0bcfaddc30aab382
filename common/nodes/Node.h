#pragma once
// A processing node: outputs with their own buffers, wires to the inputs of
// other nodes, a node mutex held around every onInput, its own input thread,
// input and output timeouts, and a state with a reason.
//
// Lock order: a node inside its onInput (holding its node mutex) may take
// the queue and timeout mutexes of its receivers and the node mutex of a
// link node; no code takes a node mutex while holding a queue mutex. The
// timeout mutex may be held while the state is changed (m_stateMutex), which
// may take the history ring's mutex and m_redMutex; the state mutex is
// released before the kind's onStateChangedCb runs.

#include "nodes/NodeBase.h"
#include "nodes/NodeData.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <string>
#include <vector>

class AlarmInfo;
class Node;
class SubFlowInstance;
class ThreadInputData;
class ValuePersistentInfo;

struct Link {
    Node* pNode;
    uint8_t targetInput;
    uint8_t channel;
};
typedef std::vector<Link*> Wires;
typedef std::vector<Wires> WiresTable;

// The output buffers of a node, each made when first used: the outputs of
// the topology at construction, any other index a kind writes at its first
// access. A node holds 256 indexes; most use one or two.
class NodeOutputs
{
public:
    static constexpr size_t SIZE = 256;

    NodeOutputs() = default;
    ~NodeOutputs();
    NodeOutputs(const NodeOutputs&) = delete;
    NodeOutputs& operator=(const NodeOutputs&) = delete;

    // `i` below SIZE; safe from any thread.
    NodeData& operator[](size_t i) const;

private:
    mutable std::atomic<NodeData*> m_slots[SIZE] = {};
};

// Told of every published state change: state, date (ms since the epoch),
// reason, red identifier.
typedef std::function<void(NodeBase::NodeState, uint64_t, const std::string&, const NodeID&)> NodeStateChangeHandler;

class Node : public NodeBase
{
public:
    static constexpr uint16_t MAX_OUTPUTS = 256;
    static constexpr uint16_t MAX_PORTS = 256;
    static constexpr const char* NODE_ERRORS_LOG = "/var/log/NodeErrors.log";
    static constexpr const char* NODE_ERRORS_LOG_OLD = "/var/log/NodeErrors_1.log";
    static constexpr long NODE_ERRORS_LOG_MAX = 524288;
    // A rate window lasts this long and admits this many published changes.
    static constexpr uint64_t STATE_WINDOW_MS = 1000;
    static constexpr uint8_t STATE_WINDOW_CHANGES = 6;
    // A longer input or output timeout (ms, about 31 years) is held to this:
    // none ends within a run, and the deadline stays within the clock.
    static constexpr uint64_t MAX_TIMEOUT_MS = 1000000000000;

    struct InOutTimeout {
        uint64_t timeoutVal = 0; // ms, 0: none
        timespec nextTimeout{0, 0};
        bool onTimeout = false;
    };
    struct NodeTimeout {
        pthread_mutex_t mutex;
        bool init = false;
        // MAX_PORTS entries each, made for a node that has timeouts (or when
        // one is triggered); null otherwise.
        std::unique_ptr<InOutTimeout[]> input;
        std::unique_ptr<InOutTimeout[]> output;
        bool nbInput = false;
        bool nbOutput = false;
        NodeState prevState = UNKNOWN;
        std::string prevReason;
        uint16_t nbInTout = 0;
        uint16_t nbOutTout = 0;
    };

    explicit Node(const Json::Value& value);
    ~Node() override;

    // ---- NodeBase ----
    std::string getName() const override;
    void _onCycleTick(timespec& now) override;
    // The input thread is made here rather than with the node: a graph that is
    // deployed and taken down without running costs no threads.
    void prepareStart() override;
    void onStart() override;
    void onStop() override;
    Json::Value getNodeDataAlarmSettingsJson() override;
    Json::Value getNodeDataAlarmSettingsJsonForConf() override;
    bool connect() override;
    bool DFS() override;

    // ---- Node kinds ----
    virtual void onCycleTick() {}
    virtual bool link(uint8_t output, Node* target, uint8_t input);
    virtual uint8_t reserveChannel(uint8_t input);
    // The receiving end of a send, on the sender's thread.
    virtual void onInputStore(const NodeData* message, uint8_t input, uint8_t channel);
    // The kind's handling of one message, on the node's input thread under
    // the node mutex; `message` is valid only during the call.
    virtual void onInput(const NodeData* message, uint8_t input, uint8_t channel) = 0;
    virtual void onStateChangedCb(NodeState state, const std::string& reason);
    virtual void onTimeoutTriggerCb(bool input, uint16_t port);
    virtual void onTimeoutExitCb(bool input, uint16_t port);
    // A refused dashboard-value declaration is a configuration error.
    void onUcDeclarationRefused(const std::string& reason) override { setState(ERROR, reason, true); }
    void onUnexpectedError(const std::string& reason) override;
    // onInput with the exceptions it lets out caught: the node goes to a
    // permanent ERROR with the exception's text, the process goes on.
    void handleInput(const NodeData* message, uint8_t input, uint8_t channel);

    // ---- Identity ----
    std::string getUniqueName() const;
    NodeID getZ() const;
    uint16_t getNodeIndex() const { return m_nodeIndex; }
    bool disabled();
    // True for a node of the running graph that holds values under its name,
    // the node that a request naming that group means. A link end only passes
    // messages on, a disabled node never runs, and a subflow template's inner
    // node is never fed (its instances feed their clones of it); kinds that
    // hold nothing of their own say so.
    virtual bool holdsValues();
    bool isPartOfSubFlow() const { return m_pSubFlowInstance != nullptr; }
    void setSubFlowInstance(SubFlowInstance* instance) { m_pSubFlowInstance = instance; }
    SubFlowInstance* getSubFlowInstance() const { return m_pSubFlowInstance; }
    NodeBase* getParentFlow() const { return pParentFlow; }
    uint8_t getNbOutputs() const { return m_nbNodeData; }
    NodeData* getOutput(uint8_t output) { return output < m_nbNodeData ? &m_nodeData[output] : nullptr; }
    pthread_mutex_t* getNodeMutex() { return &m_nodeMutex; }
    const WiresTable* getWiresTable() const { return m_pWiresTable; }
    // Null until the node is started.
    ThreadInputData* getInputThread() const { return pThreadInput.load(std::memory_order_acquire); }

    // ---- Websocket follow-up of state changes ----
    void setRedID(const NodeID& id);
    NodeID getRedID() const;
    void setStateChangeHandler(NodeStateChangeHandler handler);

    // ---- State ----
    void setState(NodeState state, const std::string& reason, bool permanent);
    void setState(NodeState state, const std::stringstream& reason, bool permanent)
    {
        setState(state, reason.str(), permanent);
    }
    NodeState getState() const { return m_curState.load(std::memory_order_acquire); }
    std::string getStateReason() const;
    bool isStatePermanent() const { return m_permanentState.load(std::memory_order_acquire); }
    bool hasState() const { return m_hasState; }
    // Appends a dated line to the node error log.
    static void logStateToFile(const std::string& line);

    // ---- Message path ----
    void send(const NodeData* message, uint8_t output);
    void addLinkToNode(Wires* wires, Node* target, uint8_t input);

    // ---- Timeouts ----
    void evaluateTimeout(timespec now);
    void resetTimeout(bool input, uint16_t port, timespec now);
    void onTimeoutTrigger(bool input, uint16_t port);
    void onTimeoutExit(bool input, uint16_t port);

    // ---- Settings of outputs ----
    void updateNodeDataValuePersistentInfo(uint8_t output, const std::string& valueName, ValuePersistentInfo& info);
    // Writes the output's pending value settings to the configuration file; true when saved.
    bool saveNodeDataPersistentInfo(uint8_t output);
    void updateNodeDataAlarm(uint8_t output, const std::string& valueName, const AlarmInfo& info);
    void deleteNodeDataAlarm(uint8_t output, const std::string& valueName);
    bool getAlarmSettingsFromConf();

    // ---- Seams to the flows and subflows ----
    // Whether a flow page (or subflow template) disables its nodes.
    typedef bool (*FlowDisabledFn)(const NodeBase* flow);
    // Tells a subflow instance that one of its clones changed state.
    typedef void (*SubFlowStateFn)(SubFlowInstance* instance, Node* clone, NodeState state);
    static void setFlowHooks(FlowDisabledFn flowDisabled, SubFlowStateFn subFlowState);
    // Publishes the JSON of a value created on an output (websocket server).
    static void setValueCreatedHook(NodeData::CreatedFn created);

    static uint16_t getNbNode() { return nbNode; }

protected:
    WiresTable* m_pWiresTable = nullptr;
    NodeBase* pParentFlow = nullptr;
    pthread_mutex_t m_nodeMutex;
    NodeOutputs m_nodeData;
    uint8_t m_nbNodeData = 1;
    NodeTimeout m_tout;
    SubFlowInstance* m_pSubFlowInstance = nullptr;
    std::string m_pathStateFile;
    uint16_t m_nodeIndex = 0;
    bool m_disabled = false;
    bool m_disabledChecked = false;
    uint8_t m_channelIndex[MAX_PORTS] = {};
    mutable pthread_mutex_t m_redMutex;
    NodeID m_redID;
    NodeStateChangeHandler m_StateChangeHandler;

    std::atomic<NodeState> m_curState{UNKNOWN};
    std::string m_curStateReason;
    bool m_hasState = true;
    std::atomic<bool> m_permanentState{false};
    uint8_t m_stateChangeCounter = 0;
    timespec m_oldSetStateTime{0, 0};

    static FILE* pStateFile;
    static pthread_mutex_t m_stateFileMutex;
    static uint16_t nbNode;

private:
    friend class ThreadInputData;
    // Written once by the start walk, read by senders on their threads.
    std::atomic<ThreadInputData*> pThreadInput{nullptr};
    struct Published {
        NodeState state;
        std::string reason;
        uint64_t date;
    };
    void readTimeouts(const char* key, std::unique_ptr<InOutTimeout[]>& ports, bool& any);
    // The timeout record of a port, its table made if needed; under m_tout.mutex.
    InOutTimeout& timeoutPort(bool input, uint16_t port);
    static void openStateFile();
    static void closeStateFile();
    static void initStateFileMutex();
    static void setSubFlowStateHook(SubFlowStateFn subFlowState);
    // Logs and records the current state (history, handler); under m_stateMutex.
    Published publishStateLocked();
    // Publishes the latest state held back by the rate window once the
    // window has closed; under m_stateMutex.
    bool flushHeldStateLocked(const timespec& now);
    void notifyApplied(NodeState state, const std::string& reason);

    bool m_isLink = false; // "link in"/"link out": handled on the sender's thread
    // Serialises setState: the state fields, rate window and publication.
    mutable pthread_mutex_t m_stateMutex;
    // A change was applied but not published (the rate window was full).
    std::atomic<bool> m_stateHeld{false};
    NodeState m_publishedState = UNKNOWN;
    std::string m_publishedReason;
};
