/*
 * Ties an acquisition thread to the life of a node. The constructor reads and prepares the
 * configuration, connect makes the thread object, onStart and onStop run and join it, and the
 * destructor deletes it. Whether acquisition is on is held twice, in the thread and in the saved
 * "Enable" value; inputs and toggles write both, while the cycle tick copies "Enable" to the
 * thread. A node whose configuration failed has no thread, and its other methods then do nothing
 * of their own.
 */
#include "nodes/hyperion/node_hyperion.h"

#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/UserFiles.h"
#include "nodes/hyperion/hyperion_config.h"
#include "nodes/hyperion/thread_hyperion.h"
#include "utils/network/PortSettings.h"
#include "utils/system/MutexAttr.h"
#include "web/WebHooks.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <unordered_set>

CORVANE_NODE_KIND(NodeHyperion, "hyperion");

namespace {

// The route asks the node by name; installed before main() runs, so before
// the web server starts and without racing its workers.
const bool g_routeHooked = WebHooks::setNodeKind(
    "/api/v1/hyperion", {[](NodeBase* node) { return dynamic_cast<NodeHyperion*>(node) != nullptr; },
                         [](NodeBase* node) { return static_cast<NodeHyperion*>(node)->getKnownVariables(); },
                         [](NodeBase* node) { static_cast<NodeHyperion*>(node)->toggle(); }});

} // namespace

// Text "25" gives 25, "abc" parses as 0 and becomes 1, the number 2.9 is cut to 2, and 50000
// becomes 10000.
uint16_t NodeHyperion::dividerOf(const Json::Value& settings)
{
    const Json::Value& v = TopologyFile::at(settings, "divider");
    double d = double(MIN_DIVIDER);
    if (v.isString())
        d = double(strtol(v.asCString(), nullptr, 10));
    else if (v.isNumeric())
        d = v.asDouble();
    // Written as a negated comparison so that NaN, which fails every comparison, also ends at the
    // minimum. The range is checked before the cast, as converting an out-of-range double to
    // uint16_t is undefined.
    if (!(d >= double(MIN_DIVIDER)))
        return uint16_t(MIN_DIVIDER);
    if (d > double(MAX_DIVIDER))
        return uint16_t(MAX_DIVIDER);
    return uint16_t(d);
}

// Each early return sets the ERROR state and leaves no configuration behind, which keeps connect
// from making a thread.
NodeHyperion::NodeHyperion(const Json::Value& value) : ThreadedNode(value)
{
    (void)g_routeHooked;

    // "revision" is read and ignored.
    const std::string fileName = PortSettings::text(value, "fileName");
    if (fileName.empty()) {
        setState(ERROR, "Please specify a MOI config file", true);
        return;
    }
    // The name comes from the settings and is appended to a directory path below, so it must be
    // checked before the path is built.
    if (!UserFiles::staysInside(fileName)) {
        setState(ERROR, "The MOI config file must be in userfiles: " + fileName, true);
        return;
    }
    const std::string path = Configuration::getConfDir() + "/userfiles/" + fileName;
    m_pHyperionConfig.reset(new HyperionConfig());
    std::stringstream error;
    if (!m_pHyperionConfig->readConfig(path, error)) {
        error << " --> Failed to read the config file";
        setState(ERROR, error.str(), true);
        // A configuration that was read only in part must not reach the thread.
        m_pHyperionConfig.reset();
        return;
    }
    // Every transducer read is a known variable, unwanted ones included.
    std::unordered_set<std::string> known;
    for (const std::unique_ptr<HyperionConfig::Transducer>& t : m_pHyperionConfig->m_transducers)
        if (known.insert(t->ID).second)
            m_knownData.add(t->ID, HyperionConfig::unitOf(t->measurementType));
    m_pHyperionConfig->selectEnabledTransducers(TopologyFile::at(value, "unwanted_vars"));
    m_pHyperionConfig->setTransducersUnits(&m_nodeData[0]);
    m_pHyperionConfig->setTransducersDecimals(&m_nodeData[0]);
    m_pHyperionConfig->m_frequencyDivider = dividerOf(value);
}

// The thread holds a bare pointer to the configuration and to this node, so it must be joined and
// deleted here, before the members are destroyed.
NodeHyperion::~NodeHyperion()
{
    if (ThreadHyperion* thread = m_pThreadHyperion.exchange(nullptr)) {
        // A thread made but never started (or already joined) ends here too.
        thread->stop();
        thread->join();
        delete thread;
    }
    delete m_ucEnable;
}

// Makes the thread without starting it, and at most once: a second call finds the pointer set. The
// configuration must be complete by now, since the thread receives its address.
bool NodeHyperion::connect()
{
    if (!disabled() && getState() != ERROR && m_pHyperionConfig && !m_pThreadHyperion.load()) {
        m_ucEnable = declareBooleanUcDataValue("Enable", true, true);
        if (m_ucEnable) {
            // A value that is not Boolean is logged and reads false.
            const bool enabled = m_ucEnable->asBoolean();
            m_pThreadHyperion.store(
                new ThreadHyperion("Hyperion-" + getName(), this, m_pHyperionConfig.get(), enabled));
        }
    }
    return ThreadedNode::connect();
}

void NodeHyperion::onStart()
{
    ThreadedNode::onStart();
    if (ThreadHyperion* thread = m_pThreadHyperion.load())
        thread->start();
}

// The thread object is kept after the join, so methods that load the pointer still find it; only
// the destructor deletes it.
void NodeHyperion::onStop()
{
    ThreadedNode::onStop();
    if (ThreadHyperion* thread = m_pThreadHyperion.load()) {
        thread->stop();
        thread->join();
    }
}

bool NodeHyperion::acquiring() const
{
    ThreadHyperion* thread = m_pThreadHyperion.load();
    return thread && thread->isEnabled();
}

// Has no null checks: callers must first make sure that both the thread and "Enable" exist.
void NodeHyperion::setEnabled(bool on)
{
    ThreadHyperion* thread = m_pThreadHyperion.load();
    thread->enable(on);
    m_ucEnable->setVal(on);
}

// Brings a change of the saved "Enable" value to the thread, at the latest on the next tick.
void NodeHyperion::onCycleTick()
{
    ThreadHyperion* thread = m_pThreadHyperion.load();
    if (!thread || !m_ucEnable)
        return;
    // Under the node mutex: an input or a toggle changes the flag and
    // "Enable" together, and this copy must not fall between the two.
    MutexLock lock(m_nodeMutex);
    thread->enable(m_ucEnable->asBoolean());
}

// Only the first value of the message counts. An empty message or another type gives a warning and
// leaves acquisition as it was; a value equal to the current state writes nothing. No lock is
// taken here, so the node mutex that setEnabled relies on must be held on entry.
void NodeHyperion::onInput(const NodeData* message, uint8_t, uint8_t)
{
    ThreadHyperion* thread = m_pThreadHyperion.load();
    if (!thread || !m_ucEnable)
        return;
    auto first = message->begin();
    if (first == message->end() || !first->second->isBoolean()) {
        setState(WARNING, "Only boolean are allowed as Enable input", false);
        return;
    }
    const bool wanted = first->second->asBoolean();
    if (wanted != thread->isEnabled())
        setEnabled(wanted);
}

void NodeHyperion::toggle()
{
    ThreadHyperion* thread = m_pThreadHyperion.load();
    if (!thread || !m_ucEnable)
        return;
    // The state is read and inverted under one lock; otherwise two toggles at once could both see
    // "off" and both switch on.
    MutexLock lock(m_nodeMutex);
    setEnabled(!thread->isEnabled());
}

// Without a thread the handler is dropped, not kept for later.
void NodeHyperion::setSpectrumPublishHandler(SpectrumPublishHandler handler)
{
    if (ThreadHyperion* thread = m_pThreadHyperion.load())
        thread->setSpectrumPublishHandler(handler);
}
