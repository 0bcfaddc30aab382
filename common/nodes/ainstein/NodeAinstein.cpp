#include "nodes/ainstein/NodeAinstein.h"

#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/stream/StreamValues.h"

#include <linux/can.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

CORVANE_NODE_KIND(NodeAinstein, "ainstein");

namespace {

ByteStreamFrame::Cut cutFrame(const uint8_t* bytes, size_t avail)
{
    using Cut = ByteStreamFrame::Cut;
    if (bytes[0] != NodeAinstein::SYNC)
        return Cut::skip();
    if (avail < NodeAinstein::MSG_LENGTH)
        return Cut::needMore();
    return Cut::frame(NodeAinstein::MSG_LENGTH);
}

} // namespace

NodeAinstein::NodeAinstein(const Json::Value& value) : Node(value)
{
    // "revision" is read by the engine and not checked here.
    m_canProtocol = TopologyFile::at(value, "protocol").isString() &&
                    TopologyFile::at(value, "protocol").asString() == "CAN";
    // Checked as written: a version of 257 is no 1, and frames are matched
    // on their 29-bit identifier, so a longer one (or text after the digits)
    // would match another frame or none.
    std::string refused;
    unsigned long long id = 0;
    if (m_canProtocol && NodeSettings::hexadecimal(value, "canid", CAN_EFF_MASK, 0, id, refused))
        m_canId = parseCanId(TopologyFile::member(value, "canid"));
    else if (!m_canProtocol)
        m_uartVersionId = uint8_t(NodeSettings::integer(value, "uartid", 0, UINT8_MAX, 0, refused));
    m_refused = !refused.empty();
    if (m_refused)
        setState(ERROR, refused, true);

    ByteStreamFrame::Protocol p;
    p.tag = "Ainstein";
    p.capacity = INPUT_BUFFER_SIZE;
    p.cut = &cutFrame;
    p.check = [this](const uint8_t* f, size_t, std::string& reason) {
        if (f[1] != m_uartVersionId) {
            reason = BAD_VERSION;
            return false;
        }
        if (f[5] != uint8_t(f[1] + f[2] + f[3] + f[4])) {
            reason = BAD_CHECKSUM;
            return false;
        }
        return true;
    };
    p.decode = [this](const uint8_t* f, size_t, const TimeStampElt& time) {
        return decodeOneAinsteinSentence(f, time);
    };
    p.warn = [this](const std::string& reason) { setState(WARNING, reason, false); };
    // A frame failing its test costs its first byte: the walk then seeks the
    // next FE, so a lost byte never throws the following frames away.
    p.badFrameCost = ByteStreamFrame::BadFrameCost::FirstByte;
    m_frame.reset(new ByteStreamFrame(std::move(p)));

    if (NodeData* out = getOutput(0))
        StreamValues::setFloat(*out, "altitude", NAN, PhysicalUnit::METERS);
}

NodeAinstein::~NodeAinstein() = default;

uint32_t NodeAinstein::parseCanId(const std::string& text)
{
    // strtoul takes the blanks, a sign and the "0x" prefix; a minus sign
    // would wrap, so it is refused like text without digits.
    const char* s = text.c_str();
    while (*s == ' ' || *s == '\t')
        ++s;
    if (*s == '-')
        return 0;
    return uint32_t(strtoul(s, nullptr, 16));
}

void NodeAinstein::recognised()
{
    if (m_once)
        return;
    m_once = true;
    setState(OPERATIONAL, "", false);
}

void NodeAinstein::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message || m_refused)
        return;
    const ByteStreamFrame::Chunk chunk =
        ByteStreamFrame::pick(*message, m_canProtocol ? DataValue::CanFrame : DataValue::Opaque);
    const NodeDataValue* payload = chunk.payload;
    if (!payload) {
        setState(ERROR, NO_INPUT, false);
        return;
    }
    if (!m_canProtocol) {
        decodeAinsteinSerial(payload->opaqueData(), payload->opaqueSize(), chunk.time());
        return;
    }
    can_frame cf;
    memset(&cf, 0, sizeof cf);
    if (!payload->asCanFrame(cf))
        return;
    if ((cf.can_id & CAN_EFF_MASK) != m_canId || cf.can_dlc <= 3)
        return;
    TimeStampElt elt;
    if (chunk.timed) {
        elt.ts = chunk.ts;
        elt.known = true;
        elt.nbBytes = cf.can_dlc;
    }
    decodeAinsteinCan(cf.data, elt);
}

void NodeAinstein::decodeAinsteinSerial(const char* fragment, size_t size, const timespec* time)
{
    m_frame->input(fragment, size, time);
}

bool NodeAinstein::decodeOneAinsteinSentence(const uint8_t* frame, const TimeStampElt& time)
{
    // The state first: whoever sees the altitude sees the node working.
    recognised();
    NodeData* out0 = getOutput(0);
    NodeData* out1 = getOutput(1);
    const float altitude = float(uint16_t(frame[2] | frame[3] << 8)) * 0.01f;
    if (out0) {
        StreamValues::setFloat(*out0, "altitude", altitude, PhysicalUnit::METERS);
        ByteStreamFrame::stamp(*out0, time);
        send(out0, 0);
    }
    if (out1) {
        StreamValues::setInt(*out1, "SNR", frame[4]);
        send(out1, 1);
    }
    return true;
}

void NodeAinstein::decodeAinsteinCan(const uint8_t* data, const TimeStampElt& time)
{
    NodeData* out0 = getOutput(0);
    NodeData* out1 = getOutput(1);
    const float altitude = float(uint16_t(data[0] << 8 | data[1])) * 0.01f;
    recognised();
    if (out0) {
        StreamValues::setFloat(*out0, "altitude", altitude, PhysicalUnit::METERS);
        ByteStreamFrame::stamp(*out0, time);
        send(out0, 0);
    }
    if (out1) {
        StreamValues::setInt(*out1, "SNR", int32_t(uint16_t(data[2] << 8 | data[3])));
        send(out1, 1);
    }
}
