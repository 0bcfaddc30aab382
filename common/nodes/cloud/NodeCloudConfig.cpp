/*
 * Turns three settings of the cloud export into bounded periods, offers them on the dashboard and
 * hands out the values in force. The constructor claims the single instance slot, then validates
 * the settings; only a node that passes counts as initialised and reports itself operational at
 * its first tick. Once connect() has declared the dashboard values, the getters prefer them over
 * the stored settings. The destructor of the slot's owner ends the export thread before it frees
 * the slot.
 */
#include "nodes/cloud/NodeCloudConfig.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/cloud/ThreadCloud.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

CORVANE_NODE_KIND(NodeCloudConfig, "cloud-config");

// The fields are key, dashboard name, min, max and step. The same min and max bound the setting in
// readPeriod(), the declared dashboard value and each read in current().
const NodeCloudConfig::Period NodeCloudConfig::SAMPLING = {"samp_period", "Sampling", 100, 10000, 100};
const NodeCloudConfig::Period NodeCloudConfig::DIV_FACTOR = {"divfactor", "Div factor", 1, 100, 1};
const NodeCloudConfig::Period NodeCloudConfig::SENDING = {"send_period", "Sending", 10, 900, 10};

std::atomic<uint8_t> NodeCloudConfig::m_nodeCloudConfigCnt{0};
std::atomic<NodeCloudConfig*> NodeCloudConfig::m_pInstance[MAX_CLOUD_CONFIG] = {};

namespace {

enum class Reading { OK, CLAMPED, MISSING, NOT_A_PERIOD };

// A period setting as a whole decimal integer within the period's range.
Reading readPeriod(const Json::Value& object, const NodeCloudConfig::Period& p, int32_t& value, std::string& text)
{
    text = TopologyFile::member(object, p.key);
    if (text.empty())
        return Reading::MISSING;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(begin, &end, 10);
    while (end != begin && (*end == ' ' || *end == '\t'))
        ++end;
    // A 0 and texts such as "1.5" or "10 s" stop here, while trailing blanks pass. Negative and
    // huge numbers go on to the range check: for Sampling "-5" becomes 100, and a number too long
    // for strtoll() saturates and becomes 10000.
    if (end == begin || *end != '\0' || (n == 0 && errno != ERANGE))
        return Reading::NOT_A_PERIOD;
    if (n < p.min || n > p.max) {
        value = n < p.min ? p.min : p.max;
        return Reading::CLAMPED;
    }
    value = int32_t(n);
    return Reading::OK;
}

PredefValues predefs(std::initializer_list<std::pair<const char*, int32_t>> list)
{
    PredefValues v;
    for (const auto& e : list)
        v.add(e.first, e.second);
    return v;
}

} // namespace

NodeCloudConfig::NodeCloudConfig(const Json::Value& object) : Node(object)
{
    if (!NodeRevision::matches(object, 2)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    uint8_t expected = 0;
    // Only the first node gets past. A second one leaves without touching m_pInstance, so its
    // destructor does not end the export of the first.
    if (!m_nodeCloudConfigCnt.compare_exchange_strong(expected, 1)) {
        setState(ERROR, CONFLICT, true);
        return;
    }
    m_pInstance[0] = this;

    // Nothing that divides or wraps reaches the export: a period is a number
    // of the dashboard's range or the node does not configure it.
    std::ostringstream errors, warnings;
    const std::pair<const Period*, std::atomic<int32_t>*> periods[] = {
        {&SAMPLING, &m_sampPeriodMsec}, {&DIV_FACTOR, &m_divFactor}, {&SENDING, &m_sendPeriodS}};
    // All three are read before an error is reported, so one message can name several keys. A
    // missing or unreadable period is stored as 0, but the node then ends in ERROR with
    // m_initSuccess still false.
    for (const auto& p : periods) {
        int32_t value = 0;
        std::string text;
        switch (readPeriod(object, *p.first, value, text)) {
        case Reading::OK: break;
        case Reading::CLAMPED:
            warnings << (warnings.tellp() > 0 ? "; " : "") << p.first->key << " (" << text << ") is outside "
                     << p.first->min << " to " << p.first->max << ", using " << value;
            break;
        case Reading::MISSING:
            errors << (errors.tellp() > 0 ? "; " : "") << p.first->key << " is missing";
            break;
        case Reading::NOT_A_PERIOD:
            errors << (errors.tellp() > 0 ? "; " : "") << p.first->key << " (" << text
                   << ") is not a positive number";
            break;
        }
        p.second->store(value);
    }
    if (errors.tellp() > 0) {
        Log << getName() << ": Configuration error: " << errors.str() << std::endl;
        setState(ERROR, "Configuration error: " + errors.str(), true);
        return;
    }
    if (warnings.tellp() > 0) {
        Log << getName() << ": Configuration: " << warnings.str() << std::endl;
        setState(WARNING, "Configuration: " + warnings.str(), true);
    }
    m_once = false;
    m_initSuccess = true;
}

NodeCloudConfig::~NodeCloudConfig()
{
    if (m_pInstance[0].load() == this) {
        // The export reads the periods of this node.
        ThreadCloud::destroy();
        // The pointer is cleared before the counter: in the other order a new node could win the
        // counter, store its pointer and have it wiped here.
        m_pInstance[0] = nullptr;
        // A new deployment brings its own configuration node.
        m_nodeCloudConfigCnt = 0;
    }
    delete m_ucSampling;
    delete m_ucDivFactor;
    delete m_ucSending;
}

NodeCloudConfig* NodeCloudConfig::getInstance() { return m_pInstance[0].load(); }

bool NodeCloudConfig::connect()
{
    // A node in ERROR declares nothing, so its getters find null pointers and return the stored
    // periods.
    if (!disabled() && getState() != ERROR) {
        m_ucSampling = declareScalarUcDataValue(SAMPLING.ucName, true, m_sampPeriodMsec.load(), SAMPLING.min,
                                                SAMPLING.max, SAMPLING.step,
                                                predefs({{"100 ms", 100}, {"1 s", 1000}, {"10 s", 10000}}));
        m_ucDivFactor = declareScalarUcDataValue(
            DIV_FACTOR.ucName, true, m_divFactor.load(), DIV_FACTOR.min, DIV_FACTOR.max, DIV_FACTOR.step,
            predefs({{"1", 1}, {"10", 10}, {"20", 20}, {"50", 50}, {"100", 100}}));
        m_ucSending = declareScalarUcDataValue(
            SENDING.ucName, true, m_sendPeriodS.load(), SENDING.min, SENDING.max, SENDING.step,
            predefs({{"10 s", 10}, {"30 s", 30}, {"1 min", 60}, {"5 min", 300}, {"15 min", 900}}));
    }
    return Node::connect();
}

void NodeCloudConfig::onCycleTick()
{
    if (m_initSuccess && !m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
}

int32_t NodeCloudConfig::current(const Period& p, ScalarUcDataValue* uc, std::atomic<int32_t>& stored)
{
    // With 250 stored for Sampling, a dashboard value of 20000 is logged and 250 returned; a value
    // of 500 is stored and becomes the fallback for the next refusal.
    if (uc) {
        int32_t v = uc->asInteger();
        if (v >= p.min && v <= p.max)
            stored = v;
        else
            Log << getName() << ": " << p.ucName << " " << v << " refused, keeping " << stored.load() << std::endl;
    }
    return stored.load();
}

// The casts lose nothing as long as the maxima fit: 10000 and 900 in 16 bits, 100 in 8.
uint16_t NodeCloudConfig::getSampPeriodMs() { return uint16_t(current(SAMPLING, m_ucSampling, m_sampPeriodMsec)); }

uint8_t NodeCloudConfig::getDivFactor() { return uint8_t(current(DIV_FACTOR, m_ucDivFactor, m_divFactor)); }

uint16_t NodeCloudConfig::getSendPeriodS() { return uint16_t(current(SENDING, m_ucSending, m_sendPeriodS)); }
