/*
 * Turns messages reaching a datalogger node into batches for the recording thread and, when
 * enabled, for the cloud export. A message on the data input goes through groupProcedure, which
 * compares each value with the reference kept for its variable, then pushBatches, which queues the
 * batches and lets commitBatches move the references forward only for what was queued. With a rate
 * limit, onInput merely merges messages into one pending message per group, and the timer thread
 * later takes the same path. A reset advances an epoch, which makes every variable undeclared
 * again. The batch buffers are reused from one message to the next, so they must be cleared before
 * each build; timer, statistics and reset hold m_nodeMutex while they work on the node.
 */
#include "nodes/datalogger/NodeDataLogger.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TimerGate.h"
#include "nodes/TopologyFile.h"
#include "nodes/cloud/NodeCloudConfig.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"
#include "web/WebHooks.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

CORVANE_NODE_KIND(NodeDataLogger, "datalogger");

// The next id to hand out. Id 0 carries duties of its own: the periodic flush in statistics() and
// the keep-alive in onCycleTick().
uint8_t NodeDataLogger::m_nodeDataLoggerCnt = 0;
unsigned NodeDataLogger::m_liveNodes = 0;

namespace {

using TDL = ThreadDataLogger;

// The route asks the node by name; installed before main() runs, so before
// the web server starts and without racing its workers.
const bool g_routeHooked = WebHooks::setNodeKind(
    "/api/v1/datalogger", {[](NodeBase* node) { return dynamic_cast<NodeDataLogger*>(node) != nullptr; },
                           [](NodeBase* node) { return static_cast<NodeDataLogger*>(node)->getKnownVariables(); },
                           nullptr});

// A JSON boolean is taken as it is and a null value gives the fallback. Anything else is true only
// when its text is exactly "true", so "1" or "yes" reads as false.
bool flag(const Json::Value& object, const char* key, bool fallback)
{
    const Json::Value& v = TopologyFile::at(object, key);
    if (v.isBool())
        return v.asBool();
    if (v.isNull())
        return fallback;
    return TopologyFile::member(object, key) == "true";
}

// A decimal setting written as a number or as text; false when it is
// neither a whole number nor at most `max`.
bool unsignedSetting(const Json::Value& v, unsigned long max, unsigned long& out)
{
    // A negative or fractional number fails this test, is not a string either, and so ends up
    // refused below.
    if (v.isUInt64()) {
        if (v.asUInt64() > max)
            return false;
        out = static_cast<unsigned long>(v.asUInt64());
        return true;
    }
    if (!v.isString())
        return false;
    const std::string text = v.asString();
    // strtoul alone would accept leading blanks, a sign or trailing letters: "-1" would wrap to a
    // huge number and "12ab" would read as 12.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoul reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise refuse a good number.
    errno = 0;
    unsigned long n = strtoul(text.c_str(), nullptr, 10);
    if (errno != 0 || n > max)
        return false;
    out = n;
    return true;
}

// The value types a recording holds.
uint8_t recordableType(DataValue::DataType t)
{
    // Types outside this list become UnknownDt. groupProcedure still lists such a variable for the
    // web pages but declares and records nothing for it.
    switch (t) {
    case DataValue::Boolean:
    case DataValue::Integer:
    case DataValue::Float:
    case DataValue::Double:
    case DataValue::String:
    case DataValue::CanFrame:
    case DataValue::TimeStamp: return uint8_t(t);
    default: return uint8_t(DataValue::UnknownDt);
    }
}

bool isFloating(uint8_t t) { return t == DataValue::Float || t == DataValue::Double; }

bool isNumber(uint8_t t)
{
    // Boolean is left out on purpose of the conversions: a boolean neither converts to a numeric
    // variable nor compares equal to a number.
    return t == DataValue::Integer || t == DataValue::Float || t == DataValue::Double;
}

// A number of a value union (the message's, or a remembered one).
template <typename U>
double numberOf(uint8_t t, const U& u)
{
    // The default case reads the double member, so callers must check isNumber() first. Widening
    // int32 or float to double is exact, which makes the results comparable with ==.
    switch (t) {
    case DataValue::Integer: return double(u.i);
    case DataValue::Float: return double(u.f);
    default: return u.d;
    }
}

} // namespace

NodeDataLogger::NodeDataLogger(const Json::Value& object) : Node(object)
{
    (void)g_routeHooked;
    ++m_liveNodes;

    // A node with the wrong revision keeps default settings and stays in ERROR, which makes
    // connect() skip its set-up and onInput() drop messages. Settings must be read before the
    // outputs are built below, because the cloud ones depend on m_cloudActivated.
    if (!NodeRevision::matches(object, 2))
        setState(ERROR, NodeRevision::MISMATCH, true);
    else
        readSettings(object);

    m_datalogEnabled = true;
    m_lastWritten = 0;
    // Spreads the statistics of several nodes over different ticks. Node index 13 starts at 3 and
    // reaches 20 on its 17th tick, while index 10 starts at 0 and needs 20.
    m_cycleCount = uint8_t(getNodeIndex() % 10);
    // Sized once for the whole id range, so an id below MAX_VARIABLES or MAX_GROUPS can index
    // these tables directly.
    m_refs.resize(NodeData::MAX_VARIABLES);
    m_dataToSend.resize(NodeData::MAX_GROUPS);
    m_grIdToSend.assign(NodeData::MAX_GROUPS, false);
    m_tmpDefArray.reset(new ThreadDataLogger::VarDeclarationArray);
    m_tmpDataArray.reset(new ThreadDataLogger::SingleDataArray);
    m_tmpDefArray->size = 0;
    m_tmpDataArray->size = 0;
    m_tmpCloudDefArray.reset(new ThreadCloud::PackedDefArray);
    m_tmpCloudValuesArray.reset(new ThreadCloud::PackedValuesArray);
    m_tmpCloudDefArray->size = 0;
    m_tmpCloudValuesArray->size = 0;
    m_pendingValues.reserve(TDL::MAX_BATCH);
    m_pendingDecls.reserve(TDL::MAX_BATCH);

    NodeData& out = m_nodeData[0];
    out["Flow Rate"] = 0.0f;
    out["Flow Rate"].setUnit(PhysicalUnit::KILOBYTES_PER_SECOND);
    out["Max Frequency"] = 0.0f;
    out["Max Frequency"].setUnit(PhysicalUnit::HERTZ);
    out["Buffer usage"] = 0.0f;
    out["Buffer usage"].setUnit(PhysicalUnit::PERCENT);
    out["Nb Variables"] = int32_t(0);
    out["Activated"] = true;
    if (m_cloudActivated) {
        out["Buffer usage cloud"] = 0.0f;
        out["Buffer usage cloud"].setUnit(PhysicalUnit::PERCENT);
        out["Nb Variables cloud"] = int32_t(0);
    }

    m_nodeDataLoggerId = m_nodeDataLoggerCnt++;
}

NodeDataLogger::~NodeDataLogger()
{
    // Both the timer and the recording thread hold a raw pointer to this node, so they must let go
    // of it before its members are destroyed.
    m_timer.stop();
    ThreadDataLogger::resetActionUnregister(this);
    // A later deployment numbers its dataloggers from 0 again.
    if (--m_liveNodes == 0)
        m_nodeDataLoggerCnt = 0;
}

void NodeDataLogger::readSettings(const Json::Value& object)
{
    m_fullLog = flag(object, "full_log", true);

    unsigned long n = 0;
    const Json::Value& decimals = TopologyFile::at(object, "decimals");
    if (!decimals.isNull()) {
        // 255 is the most the uint8_t field can hold. A refused setting leaves n unwritten and the
        // default in place.
        if (unsignedSetting(decimals, 255, n))
            m_defaultDecAcquisition = uint8_t(n);
        else
            Log << getName() << ": \"decimals\" is not a number of decimals, " << unsigned(DEFAULT_DECIMALS)
                << " used" << std::endl;
    }

    const Json::Value& decvars = TopologyFile::at(object, "decvars");
    if (decvars.isArray())
        for (const Json::Value& item : decvars) {
            const Json::Value& name = TopologyFile::at(item, "name");
            if (!name.isString()) {
                Log << getName() << ": a \"decvars\" entry without a name is ignored" << std::endl;
                continue;
            }
            if (!unsignedSetting(TopologyFile::at(item, "decimals"), 255, n)) {
                Log << getName() << ": \"decvars\" entry '" << name.asString()
                    << "' has no valid decimals, the default is used" << std::endl;
                continue;
            }
            // emplace keeps the first entry for a name; a duplicate changes nothing but raises the
            // warning.
            if (!m_specificDecAcqMap.emplace(name.asString(), uint8_t(n)).second)
                setState(WARNING, "Configuration error: Variable '" + name.asString() + "' is already mapped.", true);
        }

    const Json::Value& limit = TopologyFile::at(object, "freq_limit");
    if (!limit.isNull()) {
        if (unsignedSetting(limit, 0xFFFF, n))
            m_elapseLimitMs = uint16_t(n);
        else
            Log << getName() << ": \"freq_limit\" is not a period in ms (0 to 65535), every message is recorded"
                << std::endl;
    }

    // The cloud settings count only beside "enable_cloud".
    if (TopologyFile::at(object, "enable_cloud").isNull())
        return;
    // "enable_cloud" present but false still has the other cloud settings read, yet leaves the
    // export off.
    m_cloudActivated = flag(object, "enable_cloud", false);
    m_cloudConfName = TopologyFile::member(object, "cloudconfig");
    const Json::Value& vars = TopologyFile::at(object, "vars");
    if (vars.isArray())
        for (const Json::Value& item : vars) {
            const Json::Value& name = TopologyFile::at(item, "name");
            if (name.isString())
                m_cloudWantedVars.insert(name.asString());
            else
                Log << getName() << ": a \"vars\" entry without a name is ignored" << std::endl;
        }
    // With no usable name in "vars", or no "vars" array, the whole set of variables is wanted.
    m_cloudWantedAllVars = m_cloudWantedVars.empty();
}

bool NodeDataLogger::connect()
{
    // A disabled or failed node creates no thread, registration or timer, but the base class is
    // still connected on every path out of here.
    if (!disabled() && getState() != ERROR) {
        ThreadDataLogger::create();
        // A reason not to record is only a warning: the set-up goes on, and the node still
        // registers for resets.
        const std::string cannot = ThreadDataLogger::cannotRecord();
        if (!cannot.empty())
            setState(WARNING, "Cannot record: " + cannot, true);
        ThreadDataLogger::resetActionRegister(resetAction, this);
        m_resetRegistered = true;
        if (m_cloudActivated) {
            // The cast gives null both when no node has this id and when the node found is of
            // another kind.
            auto* conf = dynamic_cast<NodeCloudConfig*>(NodeBase::getNodeBaseByID(m_cloudConfName));
            if (!conf) {
                Log << "Failed to get Cloud config " << m_cloudConfName << std::endl;
                setState(ERROR, "Failed to get Cloud config", true);
                return Node::connect();
            }
            // The cloud thread is built from this configuration, so it has to be initialised
            // already. Returning here also skips the timer, and ERROR keeps values out.
            if (!conf->isInitialised()) {
                setState(ERROR, "Failed to init Cloud config", true);
                return Node::connect();
            }
            ThreadCloud::create(conf);
        }
        // Only created here; onStart() starts it. The largest limit, 65535 ms, gives 65535000,
        // which fits in 32 bits.
        if (m_elapseLimitMs > 0)
            m_timer.create("Timer-" + getName(), uint32_t(m_elapseLimitMs) * 1000, &NodeDataLogger::timerCallback,
                           this);
    }
    return Node::connect();
}

void NodeDataLogger::onStart()
{
    timespec now;
    Utils::now_monotonic(&now);
    {
        // The rate windows and the statistics period restart now, so the time before the start, or
        // spent stopped, does not lower the first figures.
        MutexLock lock(m_nodeMutex);
        for (IncomingFreqData& f : m_incomingFreqData)
            f = IncomingFreqData{now, 0.0f, 0};
        m_lastStats = now;
    }
    Node::onStart();
    m_timer.start();
}

void NodeDataLogger::onStop()
{
    Node::onStop();
    // The timer goes before the two threads, because its callback pushes batches to them.
    m_timer.stop();
    ThreadDataLogger::destroy();
    ThreadCloud::destroy();
}

// ---- Inputs ----

void NodeDataLogger::onInput(const NodeData* data, uint8_t input, uint8_t channel)
{
    // Handled before the test of m_datalogEnabled, otherwise a node switched off could not be
    // switched on again by this input.
    if (input == ENABLE_INPUT) {
        if (getState() != ERROR)
            onEnableInput(data);
        return;
    }
    // While switched off, values are neither recorded nor kept as pending, and they do not count
    // in the frequency estimate.
    if (input != DATA_INPUT || getState() == ERROR || !m_datalogEnabled)
        return;
    timespec now;
    Utils::now_monotonic(&now);
    const GroupId g = data->getGroupId();
    // A message whose group id is out of range is not recorded but still counts in the channel's
    // rate below.
    if (g < NodeData::MAX_GROUPS) {
        // Messages of one group are merged and stamped with the latest arrival. With a limit of
        // 500 ms, messages at 100 and 300 ms give one push whose time is 300, not the time the
        // timer fires.
        if (m_elapseLimitMs > 0) {
            std::unique_ptr<NodeData>& pending = m_dataToSend[g];
            if (!pending) {
                pending.reset(new NodeData);
                pending->setGroup(data->getName());
            }
            pending->lightUpdateFrom(*data);
            pending->stamp(now);
            m_grIdToSend[g] = true;
        } else {
            // The result of the push is not needed here: a refused batch leaves the references
            // alone, so the next message carrying the same values still sees them as changed.
            clearBatches();
            groupProcedure(*data, now);
            pushBatches();
        }
    }
    incomingMaxFreqEstimate(channel, now);
}

void NodeDataLogger::onEnableInput(const NodeData* data)
{
    // Only the first variable of the message is looked at; an empty message or a first value that
    // is not boolean leaves the state as it was.
    auto it = data->begin();
    if (it == data->end() || !it->second->isBoolean()) {
        setState(WARNING, "Only boolean are allowed as Enable input", false);
        return;
    }
    // m_datalogEnabled belongs to this node, while recording is one state shared by all
    // dataloggers. The status is therefore set only when it differs from the one wanted.
    m_datalogEnabled = it->second->asBoolean();
    if (m_datalogEnabled && !ThreadDataLogger::isRecording())
        ThreadDataLogger::setStatus(ThreadDataLogger::Start);
    else if (!m_datalogEnabled && ThreadDataLogger::isRecording())
        ThreadDataLogger::setStatus(ThreadDataLogger::Stop);
}

// Looked up by variable name without its group, so one "decvars" entry applies to that name in
// every group. The cloud's "vars" use full names instead.
uint8_t NodeDataLogger::decimalsOf(const std::string& name) const
{
    auto it = m_specificDecAcqMap.find(name);
    return it == m_specificDecAcqMap.end() ? m_defaultDecAcquisition : it->second;
}

// ---- Batches ----

void NodeDataLogger::clearBatches()
{
    // Only the sizes go back to 0; old entries stay in the arrays and are overwritten as the next
    // batch grows.
    m_tmpDefArray->size = 0;
    m_tmpDataArray->size = 0;
    m_tmpCloudDefArray->size = 0;
    m_tmpCloudValuesArray->size = 0;
    m_pendingValues.clear();
    m_pendingDecls.clear();
}

// Builds batches only and leaves the references untouched, so a batch that cannot be queued can be
// rebuilt from the same state. The caller clears the batches before and pushes them after.
void NodeDataLogger::groupProcedure(const NodeData& msg, const timespec& batchTime)
{
    m_tmpDataArray->ts = batchTime;
    m_tmpCloudDefArray->ts = batchTime;
    m_tmpCloudValuesArray->ts = batchTime;
    const GroupId g = msg.getGroupId();
    std::string groupName;
    for (const auto& entry : msg) {
        const NodeDataValue& v = *entry.second;
        const VarId varId = v.getVarId();
        if (varId >= NodeData::MAX_VARIABLES)
            continue; // a value without identifier cannot be recorded
        VarRef& ref = m_refs[varId];
        const uint8_t type = uint8_t(v.type());

        // References start at epoch 0 and m_epoch at 1, so a variable never seen counts as
        // undeclared, as does each one after a reset.
        if (ref.epoch != m_epoch) {
            // First sight since the start of this recording: declare it.
            if (m_pendingDecls.size() >= TDL::MAX_BATCH)
                continue;
            if (groupName.empty())
                groupName = msg.getName();
            const uint8_t declared = recordableType(DataValue::DataType(type));
            const uint8_t decimals = isFloating(declared) ? decimalsOf(entry.first) : m_defaultDecAcquisition;
            // Unrecordable types are added here too: once committed, they are listed and the
            // variable does not come back to this branch in the same epoch. As each definition has
            // its entry here, the size check above bounds both lists.
            m_pendingDecls.push_back({varId, declared, decimals, v.getUnit(), groupName + "." + entry.first});
            if (declared != DataValue::UnknownDt) {
                TDL::VarDeclaration& d = m_tmpDefArray->varDeclaration[m_tmpDefArray->size++];
                memset(&d, 0, sizeof d);
                d.id.varId = varId;
                d.id.groupId = g;
                d.type = declared;
                // A unit outside the known range is declared as unit 0.
                const unsigned unit = unsigned(v.getUnit());
                d.unitId = uint8_t(unit < PhysicalUnit::LAST ? unit : 0);
                Krf::copyText(d.groupName, sizeof d.groupName, groupName.c_str());
                Krf::copyText(d.varName, sizeof d.varName, entry.first.c_str());
                d.nbDec = decimals;
                // The first value goes along with its declaration without any comparison, so a new
                // recording starts with the state of its variables even when nothing moves.
                addValue(v, varId, g, declared);
                // The order of the tests matters: the definition is added only after its value was
                // accepted, so a type the export cannot hold leaves no definition.
                if (m_cloudActivated && wantedByCloud(groupName, entry.first) && addCloudValue(v, varId, g))
                    addCloudDef(v, varId, g, groupName, entry.first, decimals);
            }
            continue;
        }

        if (ref.declaredType == DataValue::UnknownDt)
            continue; // listed, never recorded
        // Without a queued value there is nothing to compare with, as when the first one was
        // refused; the value is then recorded whatever it is.
        if (!m_fullLog && ref.hasValue) {
            const ValueUnion& u = v.getValueUnion();
            bool unchanged;
            if (isFloating(type) && isFloating(ref.valueType)) {
                // At the precision the variable is recorded with.
                const double nv = type == DataValue::Float ? double(u.f) : u.d;
                const double ov = ref.valueType == DataValue::Float ? double(ref.value.f) : ref.value.d;
                // NaN is not equal even to itself, so without this a variable stuck at NaN would
                // be recorded with every message. A move between NaN and a number is a change.
                if (std::isnan(nv) || std::isnan(ov))
                    unchanged = std::isnan(nv) && std::isnan(ov);
                else if (ref.declaredType == DataValue::Double)
                    unchanged = MathUtils::double_equals(nv, ov, ref.decimals);
                else
                    unchanged = MathUtils::float_equals(float(nv), float(ov), ref.decimals);
            } else if (isNumber(type) && isNumber(ref.valueType)) {
                // Reached when at least one side is an integer, and compared exactly: after
                // integer 3, a float 3.0 is unchanged, while 3.001 is recorded whatever the
                // decimals.
                unchanged = numberOf(type, u) == numberOf(ref.valueType, ref.value);
            } else if (type != ref.valueType) {
                // For example a string after a number. addValue then decides whether the new type
                // fits the declared one.
                unchanged = false;
            } else {
                switch (type) {
                case DataValue::Boolean: unchanged = u.b == ref.value.b; break;
                case DataValue::String: unchanged = strncmp(u.s, ref.value.s, sizeof u.s) == 0; break;
                case DataValue::CanFrame:
                    // The whole data array is compared, bytes beyond can_dlc included.
                    unchanged = u.cf.can_id == ref.value.cf.can_id && u.cf.can_dlc == ref.value.cf.can_dlc
                                && memcmp(u.cf.data, ref.value.cf.data, sizeof u.cf.data) == 0;
                    break;
                case DataValue::TimeStamp:
                    unchanged = u.ts.tv_sec == ref.value.ts.tv_sec && u.ts.tv_nsec == ref.value.ts.tv_nsec;
                    break;
                default: unchanged = false; break;
                }
            }
            if (unchanged)
                continue;
        }
        // The declared type, not the type of this value, because the recording holds one type per
        // variable. The cloud value below keeps its own type and has passed the same change
        // filter.
        addValue(v, varId, g, ref.declaredType);
        if (m_cloudActivated) {
            if (groupName.empty())
                groupName = msg.getName();
            if (wantedByCloud(groupName, entry.first))
                addCloudValue(v, varId, g);
        }
    }
}

bool NodeDataLogger::wantedByCloud(const std::string& groupName, const std::string& varName) const
{
    // An exact match on the full name: variable "Speed" of group "Engine" has to be listed as
    // "Engine.Speed".
    return m_cloudWantedAllVars || m_cloudWantedVars.count(groupName + "." + varName) != 0;
}

namespace {

// The type a value goes to the cloud export as (its files hold no float64:
// a Double goes as a Float); UnknownDt when it does not.
uint8_t cloudType(DataValue::DataType t)
{
    const uint8_t r = t == DataValue::Double ? uint8_t(DataValue::Float) : recordableType(t);
    return ThreadCloud::valueSize(r) != 0 ? r : uint8_t(DataValue::UnknownDt);
}

} // namespace

bool NodeDataLogger::addCloudValue(const NodeDataValue& v, uint16_t varId, uint16_t groupId)
{
    ThreadCloud::PackedValuesArray& a = *m_tmpCloudValuesArray;
    const uint8_t type = cloudType(v.type());
    // Tells the caller that nothing was added, which also keeps it from adding a definition.
    if (a.size >= ThreadCloud::MAX_BATCH || type == DataValue::UnknownDt)
        return false;
    ThreadCloud::PackedValue& c = a.singleValue[a.size];
    memset(&c, 0, sizeof c);
    c.info.id.varId = varId;
    c.info.id.groupId = groupId;
    c.info.type = type;
    const ValueUnion& u = v.getValueUnion();
    switch (v.type()) {
    case DataValue::Boolean: c.data.b = u.b; break;
    case DataValue::Integer: c.data.i = u.i; break;
    case DataValue::Float: c.data.f = u.f; break;
    case DataValue::Double: c.data.f = float(u.d); break;
    case DataValue::String: Krf::copyText(c.data.s, sizeof c.data.s, v.asString().c_str()); break;
    case DataValue::CanFrame: c.data.cf = u.cf; break;
    case DataValue::TimeStamp: {
        const timespec ts = v.asTimeStamp(); // under the value's own lock
        c.data.ts = Krf::timestampUs(int64_t(ts.tv_sec), ts.tv_nsec);
        break;
    }
    default: return false;
    }
    // Counted only once filled, so an early return leaves the slot for the next value.
    ++a.size;
    return true;
}

void NodeDataLogger::addCloudDef(const NodeDataValue& v, uint16_t varId, uint16_t groupId,
                                 const std::string& groupName, const std::string& varName, uint8_t decimals)
{
    ThreadCloud::PackedDefArray& a = *m_tmpCloudDefArray;
    if (a.size >= ThreadCloud::MAX_BATCH)
        return;
    ThreadCloud::PackedDef& d = a.singleDef[a.size++];
    memset(&d, 0, sizeof d);
    d.id.varId = varId;
    d.id.groupId = groupId;
    // The same mapping as in addCloudValue, so a Double is defined as the Float its values are
    // sent as.
    d.type = cloudType(v.type());
    const unsigned unit = unsigned(v.getUnit());
    d.unitId = uint8_t(unit < PhysicalUnit::LAST ? unit : 0);
    Krf::copyText(d.groupName, sizeof d.groupName, groupName.c_str());
    Krf::copyText(d.varName, sizeof d.varName, varName.c_str());
    d.nbDecAcq = decimals;
}

// Adds `v` converted to the type its variable was declared with; a value
// that does not convert is left out.
void NodeDataLogger::addValue(const NodeDataValue& v, uint16_t varId, uint16_t groupId, uint8_t declaredType)
{
    // A value that finds no room gets no pending entry either, so its reference stays behind and a
    // later message can record it.
    if (m_tmpDataArray->size >= TDL::MAX_BATCH)
        return;
    const uint8_t type = uint8_t(v.type());
    const ValueUnion& u = v.getValueUnion();
    TDL::SingleData& d = m_tmpDataArray->singleData[m_tmpDataArray->size];
    PendingValue p;
    p.varId = varId;
    p.type = type;
    switch (declaredType) {
    case DataValue::Boolean:
        if (type != DataValue::Boolean)
            return;
        d.data.b = u.b;
        p.value.b = u.b;
        break;
    case DataValue::Integer:
        if (type == DataValue::Integer) {
            d.data.i = u.i;
            p.value.i = u.i;
        } else if (type == DataValue::Float || type == DataValue::Double) {
            const double x = type == DataValue::Float ? double(u.f) : u.d;
            // Half away from zero; NaN and what int32 cannot hold are not values.
            const double r = std::round(x);
            // Written as a negated range test because every comparison with NaN is false.
            // 2147483647.4 rounds to 2147483647 and passes; 2147483647.5 rounds to 2147483648 and
            // is left out.
            if (!(r >= -2147483648.0 && r <= 2147483647.0))
                return;
            d.data.i = int32_t(r);
            // The reference keeps the value before rounding: 2.4 is recorded as 2 but remembered
            // as 2.4, so later floats are compared with what really arrived.
            p.type = DataValue::Float;
            p.value.f = float(x);
        } else {
            return;
        }
        break;
    case DataValue::Float:
    case DataValue::Double: {
        if (!isNumber(type))
            return;
        const double x = numberOf(type, u);
        if (declaredType == DataValue::Float)
            d.data.f = float(x);
        else
            d.data.d = x;
        // An integer is remembered as an integer, so that the next one is compared exactly and not
        // at the variable's decimals.
        if (type == DataValue::Integer) {
            p.value.i = u.i;
        } else if (declaredType == DataValue::Float) {
            p.type = DataValue::Float;
            // The narrowed value is kept, since groupProcedure also narrows a new double to float
            // before comparing it for a Float variable.
            p.value.f = d.data.f;
        } else {
            p.type = DataValue::Double;
            p.value.d = x;
        }
        break;
    }
    case DataValue::String:
        if (type != DataValue::String)
            return;
        Krf::copyText(d.data.s, sizeof d.data.s, u.s);
        // Taken from the copy made for the recording, so the reference matches the text as it was
        // queued.
        memcpy(p.value.s, d.data.s, sizeof p.value.s);
        break;
    case DataValue::CanFrame:
        if (type != DataValue::CanFrame)
            return;
        d.data.cf = u.cf;
        p.value.cf = u.cf;
        break;
    case DataValue::TimeStamp:
        if (type != DataValue::TimeStamp)
            return;
        d.data.ts = v.asTimeStamp(); // under the value's own lock
        p.value.ts = d.data.ts;
        break;
    default: return;
    }
    d.id.varId = varId;
    d.id.groupId = groupId;
    // The batch and m_pendingValues grow together, one entry each, so a successful push vouches
    // for exactly the references to update.
    ++m_tmpDataArray->size;
    m_pendingValues.push_back(p);
}

// Queues the batches: true when everything to queue was queued. What was
// queued becomes the reference of its variables; what was refused (a full
// queue, recording stopped) leaves them as they were.
bool NodeDataLogger::pushBatches()
{
    bool declared = true;
    if (m_tmpDefArray->size > 0)
        declared = ThreadDataLogger::pushVarDeclaration(m_tmpDefArray.get());
    // Values of variables the recorder does not know yet would be refused.
    bool valuesQueued = declared;
    if (declared && m_tmpDataArray->size > 0)
        valuesQueued = ThreadDataLogger::pushMultipleData(m_tmpDataArray.get());
    // The cloud export's beside them: a full cloud queue leaves the
    // references as they were too, so that what it missed goes again. Values
    // meet a stopped export only while recording stops or starts; it does not
    // keep them, which is no reason to send them again.
    if (m_cloudActivated) {
        // A refused definition makes the whole declaration count as not done: commitBatches leaves
        // these variables undeclared, and their next message declares them again to both the
        // recorder and the export.
        if (m_tmpCloudDefArray->size > 0 && !ThreadCloud::pushDefToSend(m_tmpCloudDefArray.get()))
            declared = false;
        if (m_tmpCloudValuesArray->size > 0 && ThreadCloud::getStatus() == ThreadCloud::Start
            && !ThreadCloud::pushValuesToSend(m_tmpCloudValuesArray.get()))
            valuesQueued = false;
    }
    commitBatches(declared, valuesQueued);
    return declared && valuesQueued;
}

void NodeDataLogger::commitBatches(bool declared, bool valuesQueued)
{
    // Declarations must come before values: they clear hasValue, and the loop below sets it again
    // for the first value queued in the same batch.
    if (declared && !m_pendingDecls.empty()) {
        for (const PendingDecl& d : m_pendingDecls) {
            VarRef& ref = m_refs[d.varId];
            ref.epoch = m_epoch;
            ref.declaredType = d.type;
            ref.decimals = d.decimals;
            ref.hasValue = false;
        }
        // Runs after the loop above because it moves the names out of the pending entries.
        for (PendingDecl& d : m_pendingDecls)
            m_knownData.add(std::move(d.fullName), d.unit);
    }
    if (valuesQueued)
        for (const PendingValue& p : m_pendingValues) {
            VarRef& ref = m_refs[p.varId];
            ref.hasValue = true;
            ref.valueType = p.type;
            ref.value = p.value;
        }
}

// ---- Rate-limited mode ----

void NodeDataLogger::timerCallback(void* node)
{
    auto* n = static_cast<NodeDataLogger*>(node);
    if (!n || !timerMayRun(*n))
        return;
    // Held for the whole pass, since the batch buffers, the references and the pending messages
    // are all shared with the node's other work.
    MutexLock lock(n->m_nodeMutex);
    for (GroupId g = 0; g < NodeData::MAX_GROUPS; ++g) {
        if (!n->m_grIdToSend[g])
            continue;
        // Not null here: onInput raises the flag of a group only after creating its message.
        const NodeData& pending = *n->m_dataToSend[g];
        timespec ts;
        pending.getTimeStamp(&ts);
        // One batch per group, because a batch carries a single time and each group has its own
        // last arrival.
        n->clearBatches();
        n->groupProcedure(pending, ts);
        // A refused push keeps the flag up, so the group is tried again next period with the
        // values it holds by then.
        if (n->pushBatches())
            n->m_grIdToSend[g] = false;
    }
}

// ---- Statistics ----

void NodeDataLogger::incomingMaxFreqEstimate(uint8_t channel, const timespec& now)
{
    // Channels are 8-bit: every one has its entry.
    IncomingFreqData& f = m_incomingFreqData[channel];
    // The rate is worked out once per RATE_WINDOW messages: 100 messages in 2000 ms give 100 *
    // 1000 / 2000 = 50 Hz. A window shorter than one millisecond keeps the previous estimate,
    // which avoids a division by zero.
    if (++f.cpt < RATE_WINDOW)
        return;
    f.cpt = 0;
    const uint64_t elapsed = Utils::timespec2msec(&now) - Utils::timespec2msec(&f.ts_last);
    f.ts_last = now;
    if (elapsed != 0)
        f.estimate = float(RATE_WINDOW) * 1000.0f / float(elapsed);
}

void NodeDataLogger::onCycleTick()
{
    // At 100 ms a tick, the statistics run every 2 s once the shorter first round is over.
    if (++m_cycleCount >= STATS_TICKS) {
        m_cycleCount = 0;
        MutexLock lock(m_nodeMutex);
        statistics();
    }
    // The cloud export's periods end on its messages: datalogger 0 wakes it
    // every tick.
    if (m_nodeDataLoggerId == 0)
        ThreadCloud::pushKeepAlive();
}

void NodeDataLogger::statistics()
{
    NodeData& out = m_nodeData[0];
    // Shows the actual state of the recorder, which may differ from this node's own
    // m_datalogEnabled.
    out["Activated"] = ThreadDataLogger::isRecording();

    timespec now;
    Utils::now_monotonic(&now);
    const uint64_t size = ThreadDataLogger::getCurrentLoggedSize();
    const uint64_t elapsedMs = Utils::timespec2msec(&now) - Utils::timespec2msec(&m_lastStats);
    // A smaller size is a new file: no figure for that period.
    if (size >= m_lastWritten && elapsedMs > 0)
        out["Flow Rate"] = float(double(size - m_lastWritten) / 1024.0 * 1000.0 / double(elapsedMs));
    // Updated even when no rate was computed, so the first period inside a new file is measured
    // from the size seen here. Growth of 10240 bytes in 2000 ms gives 10 * 1000 / 2000 = 5 KB/s.
    m_lastWritten = size;
    m_lastStats = now;
    out["Buffer usage"] = ThreadDataLogger::bufferUsage();
    out["Nb Variables"] = int32_t(ThreadDataLogger::getNbVariables());
    if (m_cloudActivated) {
        out["Buffer usage cloud"] = ThreadCloud::bufferUsage();
        out["Nb Variables cloud"] = int32_t(ThreadCloud::getNbVariables());
    }

    float maxFreq = 0.0f;
    for (const IncomingFreqData& f : m_incomingFreqData)
        if (f.estimate > maxFreq)
            maxFreq = f.estimate;
    // The recorder gets the highest rate among this node's channels, not their sum.
    ThreadDataLogger::pushMaxFreq(maxFreq);
    out["Max Frequency"] = maxFreq;

    // Only datalogger 0 asks for the flush, so several nodes do not repeat it. When its request is
    // refused it goes to ERROR, and onInput drops messages while that lasts; a later flush that is
    // accepted asks for OPERATIONAL again.
    if (m_nodeDataLoggerId != 0) {
        setState(OPERATIONAL, "", false);
    } else if (ThreadDataLogger::pushFlush()) {
        setState(OPERATIONAL, "", false);
    } else {
        setState(ERROR, "Dataloger queue overflow", false);
    }
}

// ---- Reset ----

void NodeDataLogger::resetAction(void* node)
{
    auto* n = static_cast<NodeDataLogger*>(node);
    Log << "resetAction" << std::endl;
    // Keeps the epoch from moving while another thread holding this lock builds or commits a
    // batch.
    MutexLock lock(n->m_nodeMutex);
    // Every variable is declared again, and recorded in full, into the new file.
    if (++n->m_epoch == 0) {
        // Epoch 0 is reserved for "never declared". When the counter wraps, old references are
        // cleared and counting resumes at 1; otherwise a variable last declared in a long past
        // epoch could pass for declared.
        for (VarRef& r : n->m_refs)
            r.epoch = 0;
        n->m_epoch = 1;
    }
}
