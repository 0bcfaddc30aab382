#include "nodes/keel/NodeKeel.h"

#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/stream/StreamValues.h"

#include <linux/can.h>

#include <cstring>

CORVANE_NODE_KIND(NodeKeel, "keel");

using namespace StreamValues;

namespace {

int16_t s16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
float tenths(int32_t raw) { return float(raw) * 0.1f; }

} // namespace

NodeKeel::NodeKeel(const Json::Value& value) : Node(value)
{
    // "revision" is read by the engine and not used here. Each identifier is
    // checked as written: frames are matched on their 29-bit identifier, so
    // a longer one (or text after the digits) would silently match another
    // frame or none.
    std::string refused;
    m_systemCanId = uint32_t(NodeSettings::hexadecimal(value, "systemcanid", CAN_EFF_MASK, 0, refused));
    m_keelCanId = uint32_t(NodeSettings::hexadecimal(value, "keelcanid", CAN_EFF_MASK, 0, refused));
    m_capaCanId = uint32_t(NodeSettings::hexadecimal(value, "capacanid", CAN_EFF_MASK, 0, refused));
    m_refused = !refused.empty();
    if (m_refused)
        setState(ERROR, refused, true);
}

NodeKeel::~NodeKeel() = default;

void NodeKeel::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message || m_refused)
        return;
    // The values of a message have no order: the frame is its CAN frame
    // value, wherever it lies (a "canbus in" node may add "KLV_TS").
    const NodeDataValue* frame = nullptr;
    for (const auto& kv : *message)
        if (kv.second->type() == DataValue::CanFrame) {
            frame = kv.second;
            break;
        }
    can_frame cf;
    memset(&cf, 0, sizeof cf);
    if (!frame || !frame->asCanFrame(cf)) {
        setState(ERROR, NOT_CAN, false);
        return;
    }
    const uint32_t id = cf.can_id & CAN_EFF_MASK;
    const uint8_t length = cf.can_dlc;
    if (id == m_systemCanId && length > 2)
        decodeSystemState(cf.data);
    else if (id == m_keelCanId && length > 4)
        decodeKeelState(cf.data);
    else if (id == m_capaCanId && length > 6)
        decodeCapaState(cf.data);
}

void NodeKeel::sent(NodeData* out, uint8_t output)
{
    // The state first: whoever sees the values sees the node working.
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
    send(out, output);
}

void NodeKeel::decodeSystemState(const uint8_t* d)
{
    NodeData* out = getOutput(0);
    if (!out)
        return;
    setBool(*out, "PresenceCapa", d[0] & 0x01);
    setInt(*out, "NbFsc", (d[0] >> 2) & 0x03);
    setInt(*out, "RollUp", (d[0] >> 4) & 0x0F);
    static const char* const byte1[] = {"PosSensor",   "PortPresSensor", "StrdPresSensor", "OVLO",
                                        "UVLO",        "CcEvRelPort",    "CcEvRelStar",    "CcEvMouvPort"};
    setBits(*out, d[1], byte1);
    static const char* const byte2[] = {"CcEvMouvStar", "CcCmdMotor"};
    setBits(*out, d[2], byte2);
    sent(out, 0);
}

void NodeKeel::decodeKeelState(const uint8_t* d)
{
    NodeData* out = getOutput(1);
    if (!out)
        return;
    setInt(*out, "RollUp", d[0] & 0x0F);
    setBool(*out, "InvPressure", (d[0] >> 4) & 0x01);
    setFloat(*out, "KeelAngle", tenths(s16(d + 1)), PhysicalUnit::ANGULAR_DEGREES);
    setInt(*out, "PortPressure", d[3] * 2, PhysicalUnit::BAR);
    setInt(*out, "StarboardPressure", d[4] * 2, PhysicalUnit::BAR);
    sent(out, 1);
}

void NodeKeel::decodeCapaState(const uint8_t* d)
{
    NodeData* out = getOutput(2);
    if (!out)
        return;
    setInt(*out, "RollUp", d[0] & 0x0F);
    setBool(*out, "OnOffSte", (d[0] >> 4) & 0x01);
    setFloat(*out, "Vbat", tenths(u16(d + 1)), PhysicalUnit::VOLTS);
    setFloat(*out, "Vcapa", tenths(u16(d + 3)), PhysicalUnit::VOLTS);
    setFloat(*out, "Icapa", tenths(s16(d + 5)), PhysicalUnit::AMPERES);
    sent(out, 2);
}
