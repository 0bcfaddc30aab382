#include "nodes/williamson/NodeWilliamson.h"

#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/stream/StreamValues.h"
#include "utils/network/PortSettings.h"

#include <linux/can.h>

#include <cstring>
#include <sstream>

CORVANE_NODE_KIND(NodeWilliamson, "williamson");

using namespace StreamValues;

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

} // namespace

NodeWilliamson::NodeWilliamson(const Json::Value& value) : Node(value)
{
    // Checked as read: a period or id narrowed first would wrap ("65537"
    // seconds to 1, battery "257" to 1) and poll the wrong pack silently. A
    // JSON number is checked as the number it is (1e20 is not 1) and text
    // must be wholly a decimal integer; anything else is a permanent
    // configuration error, after which the setting reads as 0 and is
    // clamped below (the range's own error then no longer replaces it).
    auto checked = [&](const char* key) {
        long long n = 0;
        std::string error;
        if (!NodeSettings::integer(value, key, n, error))
            setState(ERROR, error, true);
        return n;
    };
    const long long refresh = checked("refresh");
    if (refresh < REFRESH_MIN) {
        std::ostringstream reason;
        reason << "Refresh parameter must not be under " << REFRESH_MIN << "\n";
        setState(ERROR, reason.str(), true);
        m_refresh = REFRESH_MIN;
    } else if (refresh > REFRESH_MAX) {
        std::ostringstream reason;
        reason << "Refresh parameter must not exeed " << REFRESH_MAX << "\n";
        setState(ERROR, reason.str(), true);
        m_refresh = REFRESH_MAX;
    } else {
        m_refresh = uint16_t(refresh);
    }

    const long long batid = checked("batid");
    if (batid < 1) {
        setState(ERROR, "Battery ID must not be under 1\n", true);
        m_batsel = 1;
    } else if (batid > MAX_BATS) {
        std::ostringstream reason;
        reason << "Battery ID must not exceed " << int(MAX_BATS) << "\n";
        setState(ERROR, reason.str(), true);
        m_batsel = MAX_BATS;
    } else {
        m_batsel = uint8_t(batid);
    }

    // The pack reference is kept in 8 bits: 257 must not reach pack 1.
    std::string refused;
    m_refid = uint8_t(NodeSettings::integer(value, "refid", 0, UINT8_MAX, 0, refused));
    if (!refused.empty())
        setState(ERROR, refused, true);
    if (PortSettings::flag(value, "prefix", false))
        m_prefix = "Bat" + std::to_string(m_batsel) + "_";
    // Several packs on one bus: their nodes poll in different ticks.
    m_cycleCount = m_nodeIndex % 10;
}

NodeWilliamson::~NodeWilliamson() = default;

void NodeWilliamson::onCycleTick()
{
    if (m_cycleCount == 0)
        sendRequest(ANSWER_MAIN);
    else if (m_cycleCount == 1)
        sendRequest(ANSWER_AUX);
    if (++m_cycleCount >= uint32_t(TICKS_PER_SECOND) * m_refresh)
        m_cycleCount = 0;
}

// The length of a remote request tells the pack which answer is wanted.
void NodeWilliamson::sendRequest(uint8_t length)
{
    NodeData* out = getOutput(1);
    if (!out)
        return;
    can_frame cf;
    memset(&cf, 0, sizeof cf);
    cf.can_id = (REQUEST_BASE_ID + m_batsel) | CAN_RTR_FLAG;
    cf.can_dlc = length;
    (*out)["can"] = cf;
    send(out, 1);
}

bool NodeWilliamson::isOwnAnswer(const can_frame& frame) const
{
    // The identifier word with its flag bits: a remote request (ours, seen
    // back on the bus) or an extended frame lies far above the range.
    const canid_t id = frame.can_id;
    return id >= 100 && id <= 281 && (frame.can_dlc == ANSWER_MAIN || frame.can_dlc == ANSWER_AUX) &&
           (id + 1) % 256 == m_batsel;
}

void NodeWilliamson::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message)
        return;
    const NodeDataValue* frame = nullptr;
    for (const auto& kv : *message)
        if (kv.second->type() == DataValue::CanFrame) {
            frame = kv.second;
            break;
        }
    if (!frame) {
        setState(ERROR, "No CanFrame variable on input", false);
        return;
    }
    can_frame cf;
    if (!frame->asCanFrame(cf) || !isOwnAnswer(cf))
        return;
    setState(OPERATIONAL, "", false);
    storeAnswer(cf);
    if (m_data.done == 3) {
        sendValues();
        m_data = WilliamsonData{};
    }
}

void NodeWilliamson::storeAnswer(const can_frame& frame)
{
    const uint8_t* d = frame.data;
    if (frame.can_dlc == ANSWER_MAIN) {
        m_data.vbat = float(be16(d)) / 10.0f;
        m_data.tbat = int16_t(d[2] - 30);
        m_data.ich = float(d[3]) / 10.0f;
        m_data.iload = float(d[4]) / 10.0f;
        m_data.fault = d[6];
        m_data.soc = d[7];
        m_data.done |= 1;
    } else {
        m_data.vch = float(be16(d)) / 10.0f;
        m_data.tmos = int16_t(d[2] - 30);
        m_data.iequil = float(d[3]) / 10.0f;
        m_data.nbcycles = be16(d + 5);
        m_data.done |= 2;
    }
}

void NodeWilliamson::sendValues()
{
    NodeData* out = getOutput(0);
    if (!out)
        return;
    const WilliamsonData& d = m_data;
    auto tenths = [&](const char* value, float f, PhysicalUnit::UNIT unit) {
        const std::string n = name(value);
        setFloat(*out, n.c_str(), f, unit);
        setDecimals(*out, n.c_str(), 1);
    };
    tenths("vbat", d.vbat, PhysicalUnit::VOLTS);
    setInt(*out, name("tbat").c_str(), d.tbat, PhysicalUnit::CELSIUS);
    tenths("ich", d.ich, PhysicalUnit::AMPERES);
    tenths("iload", d.iload, PhysicalUnit::AMPERES);
    setInt(*out, name("fault").c_str(), d.fault);
    tenths("vch", d.vch, PhysicalUnit::VOLTS);
    setInt(*out, name("tmos").c_str(), d.tmos, PhysicalUnit::CELSIUS);
    tenths("iequil", d.iequil, PhysicalUnit::AMPERES);
    setInt(*out, name("nbcycles").c_str(), d.nbcycles);
    if (WilliamsonCharge::curve(m_refid)) {
        WilliamsonCharge::Inputs in;
        in.vbat = d.vbat;
        in.tbat = d.tbat;
        in.ich = d.ich;
        in.iload = d.iload;
        in.iequil = d.iequil;
        in.nbcycles = d.nbcycles;
        tenths("levelch", getLoad(WilliamsonCharge::correctedVoltage(in, m_refid)), PhysicalUnit::PERCENT);
    } else {
        // Packs without a curve here report their own estimate.
        setInt(*out, name("levelch").c_str(), d.soc, PhysicalUnit::PERCENT);
    }
    send(out, 0);
}
