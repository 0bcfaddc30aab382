// Node model and message path: construction, wiring, send and the receiving
// end. States, timeouts and the node error log are in NodeState.cpp.
#include "nodes/Node.h"

#include "Application.h"
#include "Configuration.h"
#include "SettingsRefusal.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/ElementName.h"
#include "nodes/AlarmInfo.h"
#include "nodes/ThreadInputData.h"
#include "nodes/flows/SubFlowInstance.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <json/value.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

// Gives each constructed node its index. The increment takes no lock, so nodes are to be
// constructed on one thread.
uint16_t Node::nbNode = 0;

namespace {

// Either hook may be null. Callers load the pointer once into a local, test that copy and call it,
// so a change in between does no harm.
std::atomic<Node::FlowDisabledFn> g_flowDisabled{nullptr};
std::atomic<NodeData::CreatedFn> g_valueCreated{nullptr};

std::string ownerId(const Node* owner) { return owner ? owner->getID() : std::string(); }

void groupFull(Node* owner)
{
    // The error is permanent, so onInputStore() turns away later messages for this node.
    if (owner)
        owner->setState(NodeBase::ERROR, "Maximum number of variables reached", true);
}

void valueCreated(const Json::Value& json)
{
    // NodeData is given this fixed function, which looks up the current hook on each call.
    // setValueCreatedHook() can therefore run before or after the first node is made.
    if (NodeData::CreatedFn fn = g_valueCreated.load())
        fn(json);
}

void installDataHooks()
{
    static bool installed = false;
    if (!installed) {
        NodeData::setEngineHooks(&ownerId, &groupFull, &valueCreated);
        installed = true;
    }
}

void initOrReport(pthread_mutex_t* mutex, const char* message)
{
    if (MutexAttr::pthread_mutex_robust_init(mutex) != 0)
        Application::notifyConstructorError(std::string("Node:") + message + "\n");
}

// The timeout record's lock is held while the default exit reaction restores
// the state, and a kind's onStateChangedCb may send (which restarts an output
// timeout) on that same thread: it must be re-entrant.
void initRecursiveOrReport(pthread_mutex_t* mutex, const char* message)
{
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        // Each step runs only if the one before succeeded. Priority inheritance keeps a
        // low-priority holder from delaying a high-priority waiter for long. The attributes can be
        // destroyed at once, since an initialised mutex no longer depends on them.
        ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 && pthread_mutex_init(mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok)
        Application::notifyConstructorError(std::string("Node:") + message + "\n");
}

// An unsigned setting that may arrive as a number or as a numeric text.
uint64_t readUnsigned(const Json::Value& v)
{
    // Integers are tested before isDouble(), which jsoncpp also answers true for them: a detour
    // through double would lose digits above 2^53.
    if (v.isUInt64())
        return v.asUInt64();
    if (v.isInt64())
        return uint64_t(v.asInt64());
    if (v.isDouble()) {
        // Beyond the range the conversion itself would be undefined: such a
        // number reads as the largest, as a text beyond it does.
        const double d = v.asDouble();
        // Written as a negation so that NaN reads 0 too, along with zero and negative numbers.
        if (!(d > 0))
            return 0;
        // The bound is 2^64, the first double out of range. UINT64_MAX itself has no exact double.
        return d >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(d);
    }
    if (v.isString())
        return strtoull(v.asCString(), nullptr, 10);
    if (v.isBool())
        return v.asBool() ? 1 : 0;
    return 0;
}

bool isLinkType(const std::string& type) { return type == "link in" || type == "link out"; }

} // namespace

NodeOutputs::~NodeOutputs()
{
    // Slots that were never used are still null, and deleting null does nothing. Testing i before
    // the decrement lets the unsigned index stop after slot 0.
    for (size_t i = SIZE; i-- > 0;)
        delete m_slots[i].load(std::memory_order_acquire);
}

NodeData& NodeOutputs::operator[](size_t i) const
{
    NodeData* data = m_slots[i].load(std::memory_order_acquire);
    if (data)
        return *data;
    // An output is made when it is first asked for, without a lock. Two threads may both get here;
    // the exchange below lets one of them store its object.
    NodeData* made = new NodeData();
    if (m_slots[i].compare_exchange_strong(data, made, std::memory_order_acq_rel))
        return *made;
    delete made; // another thread made it first
    // The failed exchange has written the stored pointer into data, so both threads end up with
    // the same object.
    return *data;
}

void Node::setFlowHooks(FlowDisabledFn flowDisabled, SubFlowStateFn subFlowState)
{
    // To be set before disabled() is first asked about a node with a flow: without a hook it
    // answers false and remembers that.
    g_flowDisabled.store(flowDisabled);
    setSubFlowStateHook(subFlowState);
}

void Node::setValueCreatedHook(NodeData::CreatedFn created) { g_valueCreated.store(created); }

Node::Node(const Json::Value& value) : NodeBase(value)
{
    installDataHooks();
    m_pathStateFile = NODE_ERRORS_LOG;
    m_nodeIndex = nbNode++;

    openStateFile();
    initOrReport(&m_nodeMutex, "Node: failed to initialize m_nodeMutex");
    Utils::now_monotonic(&m_oldSetStateTime);

    // Outputs: one per entry of "wires", at least one, at most 255.
    const Json::Value& wires = m_value.isObject() ? m_value["wires"] : Json::Value::nullSingleton();
    size_t nbOutputs = wires.isArray() && wires.size() > 0 ? wires.size() : 1;
    if (nbOutputs > 255) {
        Log << "ERROR, " << ElementName::describe(*this) << " has " << nbOutputs << " outputs, only 255 are kept"
            << std::endl;
        nbOutputs = 255;
    }
    m_pWiresTable = new WiresTable(nbOutputs);
    // The cap of 255 keeps this cast exact; 256 would become 0 and leave the node without outputs.
    m_nbNodeData = uint8_t(nbOutputs);

    // Needs the output count set above, since it hands the alarm settings to the outputs by index.
    getAlarmSettingsFromConf();
    getUcValueFromConf();

    std::string name = getName();
    for (uint8_t i = 0; i < m_nbNodeData; ++i) {
        m_nodeData[i].setOwner(this);
        // A single output bears the node's name. A node "Wind" with three outputs gets "Wind#0",
        // "Wind#1" and "Wind#2".
        m_nodeData[i].setGroup(m_nbNodeData == 1 ? name : name + "#" + std::to_string(i));
    }

    readTimeouts("inputTimeouts", m_tout.input, m_tout.nbInput);
    readTimeouts("outputTimeouts", m_tout.output, m_tout.nbOutput);
    initRecursiveOrReport(&m_tout.mutex, "Node: failed to initialize m_tout.mutex");
    initOrReport(&m_redMutex, "Node: failed to initialize m_redMutex");
    // Re-entrant too: the state-change handler and logNodeInfo() run under it
    // and may read the node's state and reason.
    initRecursiveOrReport(&m_stateMutex, "Node: failed to initialize m_stateMutex");

    // The presence of the key is what counts: even "hasNoState": false turns the flag off.
    m_hasState = !(m_value.isObject() && m_value.isMember("hasNoState"));
    m_isLink = isLinkType(m_type);

    Log << "New node created: " << name << " (" << m_type << ")" << std::endl;
    // Comes last, when the locks, timeouts and flags of the node are in place.
    setState(STOPPED, "", false);
}

Node::~Node()
{
    closeStateFile();
    // Taking the pointer out first means that onInputStore() finds no queue from here on, and that
    // the object is deleted once.
    if (ThreadInputData* input = pThreadInput.exchange(nullptr)) {
        // onStop() normally did this already; a node deleted without it must
        // not leave its thread running on a half-destroyed object.
        if (!input->isStopped()) {
            input->stop();
            input->pushBomb();
        }
        input->join();
        delete input;
    }
    // The locks go after the join, because the input thread may take them while it handles its
    // last message.
    pthread_mutex_destroy(&m_nodeMutex);
    pthread_mutex_destroy(&m_tout.mutex);
    pthread_mutex_destroy(&m_redMutex);
    pthread_mutex_destroy(&m_stateMutex);
    if (m_pWiresTable) {
        for (Wires& wires : *m_pWiresTable)
            for (Link* link : wires)
                delete link;
        delete m_pWiresTable;
        m_pWiresTable = nullptr;
    }
}

void Node::readTimeouts(const char* key, std::unique_ptr<InOutTimeout[]>& ports, bool& any)
{
    if (!m_value.isObject())
        return;
    const Json::Value& list = m_value[key];
    if (!list.isArray())
        return;
    for (Json::ArrayIndex i = 0; i < list.size() && i < MAX_PORTS; ++i) {
        // Clamped to MAX_TIMEOUT_MS. A zero, or a text without a number, leaves the port without a
        // timeout.
        const uint64_t timeout = std::min(readUnsigned(list[i]), MAX_TIMEOUT_MS);
        if (timeout == 0)
            continue;
        // The table is made at the first non-zero entry and always with MAX_PORTS places, so a
        // port number can index it directly. The list [0, 500] makes the table, skips port 0 and
        // gives port 1 a timeout of 500.
        if (!ports)
            ports.reset(new InOutTimeout[MAX_PORTS]);
        ports[i].timeoutVal = timeout;
        any = true;
    }
}

// ---- Identity ------------------------------------------------------------------

std::string Node::getName() const
{
    std::string name = m_value.isObject() && m_value["name"].isString() ? m_value["name"].asString() : std::string();
    // A nameless node goes by type and id: type "link in" with id "12" gives "link in-12".
    return name.empty() ? m_type + "-" + m_id : name;
}

std::string Node::getUniqueName() const
{
    std::string name = m_value.isObject() && m_value["name"].isString() ? m_value["name"].asString() : std::string();
    // Names may repeat in a graph, so the id is added to a given name as well.
    return name.empty() ? m_type + "-" + m_id : name + "-" + m_id;
}

NodeID Node::getZ() const
{
    return m_value.isObject() && m_value["z"].isString() ? m_value["z"].asString() : NodeID();
}

bool Node::disabled()
{
    // A clone sits on its template, which no page disables: it runs as its
    // instance does (one placed before its disabled page connects nothing).
    if (m_pSubFlowInstance && m_pSubFlowInstance->disabled())
        return true;
    // The answer is remembered once the flow has been found. A node without "z", or whose flow is
    // missing, is looked up again at the next call.
    if (m_disabledChecked)
        return m_disabled;
    NodeID z = getZ();
    if (z.empty())
        return false;
    NodeBase* flow = getNodeBaseByID(z);
    if (!flow) {
        Log << "ERROR, flow " << z << " of " << ElementName::describe(*this) << " not found" << std::endl;
        return false;
    }
    pParentFlow = flow;
    FlowDisabledFn fn = g_flowDisabled.load();
    m_disabled = fn ? fn(flow) : false;
    m_disabledChecked = true;
    return m_disabled;
}

bool Node::holdsValues()
{
    // Link nodes only pass messages on. Calling disabled() here also sets pParentFlow when it
    // finds the flow for the first time.
    if (m_isLink || disabled())
        return false;
    // The clones keep the "z" of the template their inner node sits on.
    const NodeBase* parent = getParentFlow();
    // A node sitting directly on a subflow template does not count, while its clones do, although
    // their parent has that same type.
    return isPartOfSubFlow() || !parent || parent->getType() != "subflow";
}

void Node::setRedID(const NodeID& id)
{
    // The id is a string that another thread may be copying in getRedID(), so both sides take the
    // lock.
    MutexLock lock(m_redMutex);
    m_redID = id;
}

NodeID Node::getRedID() const
{
    MutexLock lock(m_redMutex);
    return m_redID;
}

void Node::setStateChangeHandler(NodeStateChangeHandler handler)
{
    MutexLock lock(m_redMutex);
    m_StateChangeHandler = std::move(handler);
}

// ---- Lifecycle -----------------------------------------------------------------

void Node::prepareStart()
{
    // Link nodes handle messages on the sender's thread. A node started
    // again after a stop keeps its ended thread, as it always has.
    if (m_isLink || pThreadInput.load(std::memory_order_acquire))
        return;
    // Started before it is published, so a sender that sees the pointer finds a queue whose
    // start() has returned.
    auto* input = new ThreadInputData(getUniqueName(), this);
    input->start();
    pThreadInput.store(input, std::memory_order_release);
    // The object stays stored after a failure, so that the destructor frees it. The permanent
    // error makes onInputStore() refuse messages.
    if (!input->ready())
        setState(ERROR, "Input thread could not be made", true);
}

void Node::onStart()
{
    // Nodes started on their own (subflow ports) rather than by the walk.
    prepareStart();
    // Keeps the error that prepareStart() may just have set from being replaced by STARTED.
    if (getState() != ERROR)
        setState(STARTED, "", false);
}

void Node::onStop()
{
    // Set first, so that onInputStore() turns away new messages while the thread is being ended.
    // The thread object is kept after the join and is deleted in the destructor.
    setState(STOPPED, "", false);
    if (ThreadInputData* input = pThreadInput.load(std::memory_order_acquire)) {
        input->stop();
        input->pushBomb();
        input->join();
    }
}

// ---- Wiring --------------------------------------------------------------------

bool Node::connect()
{
    // True here means there is nothing to do: the wires in the topology object are not followed
    // for a clone or a disabled node.
    if (isPartOfSubFlow())
        return true;
    if (disabled())
        return true;

    const Json::Value& wires = m_value.isObject() ? m_value["wires"] : Json::Value::nullSingleton();
    if (wires.isArray()) {
        for (Json::ArrayIndex i = 0; i < wires.size(); ++i) {
            const Json::Value& list = wires[i];
            if (!list.isArray())
                continue;
            for (const Json::Value& end : list) {
                NodeID id = end.isObject() && end["node"].isString() ? end["node"].asString() : NodeID();
                uint8_t input = end.isObject() ? uint8_t(readUnsigned(end["targetPort"]) & 0xFF) : 0;
                // Gives null both for an unknown id and for an element that is not a Node, such as
                // a flow; either one fails the deployment.
                Node* target = dynamic_cast<Node*>(getNodeBaseByID(id));
                if (!target) {
                    // Starts with ERROR, as every line of a failed
                    // deployment does: that is how a reader of the log
                    // (run-demo.sh too) finds the cause of the failure.
                    Log << "ERROR , wire ID " << id << " of " << ElementName::describe(*this) << " not found"
                        << std::endl;
                    return false;
                }
                // Compared before the cast to uint8_t below, where index 256 would turn into 0 and
                // wire the first output instead. As the constructor keeps 255 outputs, a 256th
                // list is refused as soon as it names a known target.
                if (i >= m_pWiresTable->size()) {
                    Log << "ERROR, unable to link " << ElementName::describe(*this) << " at index " << i
                        << ", wire table as only " << m_pWiresTable->size() << " entries" << std::endl;
                    return false;
                }
                if (!link(uint8_t(i), target, input))
                    return false;
            }
        }
    }

    NodeID z = getZ();
    if (z.empty()) {
        pParentFlow = nullptr;
        return true;
    }
    NodeBase* flow = getNodeBaseByID(z);
    // A missing flow fails the deployment here, whereas disabled() logs it and answers false.
    if (!flow) {
        Log << "ERROR, flow " << z << " of " << ElementName::describe(*this) << " not found" << std::endl;
        return false;
    }
    pParentFlow = flow;
    return true;
}

bool Node::link(uint8_t output, Node* target, uint8_t input)
{
    if (!m_pWiresTable) {
        Log << "ERROR, " << ElementName::describe(*this) << " does not have a wire table" << std::endl;
        return false;
    }
    // The index is checked here as well, for callers that do not come through connect().
    if (output >= m_pWiresTable->size()) {
        Log << "ERROR, unable to link " << ElementName::describe(*this) << " at index " << unsigned(output)
            << ", wire table as only " << m_pWiresTable->size() << " entries" << std::endl;
        return false;
    }
    addLinkToNode(&(*m_pWiresTable)[output], target, input);
    return true;
}

void Node::addLinkToNode(Wires* wires, Node* target, uint8_t input)
{
    // The channel is reserved on the target, so links from different senders to one input get
    // different numbers.
    wires->push_back(new Link{target, input, target->reserveChannel(input)});
}

// Gives the number before the increment: the first link to an input gets channel 0 and the second
// gets 1. Each input counts on its own.
uint8_t Node::reserveChannel(uint8_t input) { return m_channelIndex[input]++; }

bool Node::DFS()
{
    // Searches depth first for a loop among the links and gives true when it finds one. Nodes on
    // the current path are VISITING, so meeting one again closes a loop: with A wired to B and B
    // to A, the call for B finds A. The marks are not cleared here, so a search has to start from
    // VIRGIN nodes.
    m_visitState = VISITING;
    if (m_pWiresTable) {
        for (const Wires& wires : *m_pWiresTable) {
            for (const Link* link : wires) {
                if (link->pNode->m_visitState == VISITING)
                    return true;
                if (link->pNode->m_visitState == VIRGIN && link->pNode->DFS())
                    return true;
            }
        }
    }
    // Everything reachable from here is free of loops, so later paths that arrive at this node
    // skip it.
    m_visitState = VISITED;
    return false;
}

// ---- Message path --------------------------------------------------------------

void Node::send(const NodeData* message, uint8_t output)
{
    if (Application::theEnd() || !message)
        return;
    timespec now;
    Utils::now_monotonic(&now);
    // The sender's own buffer: stamping it is the one change send makes.
    const_cast<NodeData*>(message)->stamp(now);
    // Restarted before the wires are looked at, so an output that nothing is wired to still counts
    // as active.
    resetTimeout(false, output, now);
    if (!m_pWiresTable || output >= m_pWiresTable->size())
        return;
    // Every receiver of this send reads one shared picture of the values.
    ThreadInputData::SendScope scope(message);
    // Runs on the caller's thread. A link node handles the message, and sends it further, before
    // the next receiver gets it; other nodes just queue it.
    for (const Link* link : (*m_pWiresTable)[output])
        link->pNode->onInputStore(message, link->targetInput, link->channel);
}

void Node::onInputStore(const NodeData* message, uint8_t input, uint8_t channel)
{
    NodeState state = getState();
    // A node in a passing error still receives, which lets it recover by itself. A permanent
    // error, like STOPPED, refuses the message and leaves the input timeout alone.
    bool running = state == STARTED || state == OPERATIONAL || state == WARNING || (state == ERROR && !isStatePermanent());
    if (!running)
        return;
    if (message && message->size() > 0) {
        if (m_isLink) {
            // Several senders may reach a link node at once, each on its own thread. The lock lets
            // them through one at a time, so m_runningTargetInput belongs to the message being
            // handled.
            MutexLock lock(m_nodeMutex);
            m_runningTargetInput.store(input, std::memory_order_relaxed);
            handleInput(message, input, channel);
            // Reached even when onInput() throws, because handleInput() catches the exception.
            m_runningTargetInput.store(NO_RUNNING_INPUT, std::memory_order_relaxed);
        } else if (ThreadInputData* queue = pThreadInput.load(std::memory_order_acquire);
                   queue && !queue->push(message, input, channel)) {
            Log << getName() << ": Input FIFO full, oldest msg lost" << std::endl;
        }
    }
    // An empty message, or one that pushed out an older one, restarts the input timeout too: it
    // shows that the sender is alive.
    timespec now;
    Utils::now_monotonic(&now);
    resetTimeout(true, input, now);
}

void Node::handleInput(const NodeData* message, uint8_t input, uint8_t channel)
{
    try {
        // An exception must not leave this call: it would end the input thread or, for a link
        // node, travel back into the sender.
        onInput(message, input, channel);
    } catch (const std::exception& e) {
        onUnexpectedError(std::string("Message handling failed: ") + e.what());
    } catch (...) {
        onUnexpectedError("Message handling failed: unknown exception");
    }
}

void Node::onUnexpectedError(const std::string& reason)
{
    NodeBase::onUnexpectedError(reason);
    // Permanent, so the node gets no further messages through onInputStore() while this state
    // lasts.
    setState(ERROR, reason, true);
}

// ---- Settings of outputs -------------------------------------------------------

Json::Value Node::getNodeDataAlarmSettingsJson()
{
    // Keyed by output name, unlike the configuration form below, which goes by position.
    Json::Value out(Json::objectValue);
    for (uint8_t i = 0; i < m_nbNodeData; ++i)
        out[m_nodeData[i].getName()] = toJson(m_nodeData[i].getAlarmSettings());
    return out;
}

Json::Value Node::getNodeDataAlarmSettingsJsonForConf()
{
    // One entry per output in index order, the layout that getAlarmSettingsFromConf() reads back
    // as an array.
    Json::Value out(Json::arrayValue);
    for (uint8_t i = 0; i < m_nbNodeData; ++i)
        out.append(toJson(m_nodeData[i].getAlarmSettings()));
    return out;
}

void Node::updateNodeDataValuePersistentInfo(uint8_t output, const std::string& valueName, ValuePersistentInfo& info)
{
    // An output number beyond the node's outputs is ignored without a report.
    if (output < m_nbNodeData)
        m_nodeData[output].updateValuePersistentInfo(valueName, info, true);
}

bool Node::saveNodeDataPersistentInfo(uint8_t output)
{
    if (output >= m_nbNodeData)
        return false;
    // Stored under the output's name, so a node with several outputs has an entry for each, such
    // as "Wind#1". The result is that of writing the configuration.
    Configuration::updateConfOf(m_nodeData[output].getName(), Configuration::PERSISTENT_FIELD_NAME,
                                toJson(m_nodeData[output].getValuePendingPersistentInfos()));
    return Configuration::save();
}

void Node::updateNodeDataAlarm(uint8_t output, const std::string& valueName, const AlarmInfo& info)
{
    if (output < m_nbNodeData)
        m_nodeData[output].updateAlarmInfo(valueName, info);
}

void Node::deleteNodeDataAlarm(uint8_t output, const std::string& valueName)
{
    if (output < m_nbNodeData)
        m_nodeData[output].deleteAlarmInfo(valueName);
}

bool Node::getAlarmSettingsFromConf()
{
    Json::Value conf = Configuration::getConfOf(getName());
    if (!conf.isObject() || !conf.isMember(Configuration::ALARMS_FIELD_NAME))
        return false;
    auto settingsOf = [this](const Json::Value& element) {
        AlarmSettings settings;
        if (element.isObject())
            for (const std::string& name : element.getMemberNames()) {
                // The entry is stored before refusals are looked up; a refusal adds a log line and
                // does not remove it.
                settings.emplace(name, AlarmInfo(element[name]));
                const std::string refused = SettingsRefusal::alarmSettings(element[name]);
                if (!refused.empty())
                    Log << "Configuration error: " << getName() << " " << Configuration::ALARMS_FIELD_NAME << " of "
                        << name << ": " << refused << ", ignored" << std::endl;
            }
        return settings;
    };
    const Json::Value& alarms = conf[Configuration::ALARMS_FIELD_NAME];
    // An array gives each output its own settings by position, and entries beyond the last output
    // are dropped. A plain object holds one set, which goes to output 0.
    if (alarms.isArray()) {
        for (Json::ArrayIndex i = 0; i < alarms.size() && i < m_nbNodeData; ++i)
            m_nodeData[i].setAlarmSettings(settingsOf(alarms[i]));
    } else if (alarms.isObject()) {
        m_nodeData[0].setAlarmSettings(settingsOf(alarms));
    }
    // True tells that the configuration has an alarms field, even when it held no settings.
    return true;
}
