/*
 * Finds one battery on a CAN bus and then polls its registers in turn. Ticks and incoming frames
 * drive the same state: while m_battAddr is NO_ADDR, act() asks for claims, a status frame puts
 * its sender in m_battAddrTemp, and the serial answer either promotes that candidate to m_battAddr
 * or clears it. After that act() steps m_state through a round of requests, and onInput() passes
 * the battery's answers to decode(), which fills the status output before it is sent. Once
 * confirmed, the address stays for the life of the node.
 */
#include "nodes/brentronics/NodeBrentronics.h"

#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/stream/StreamValues.h"
#include "utils/system/MutexAttr.h"

#include <linux/can.h>

#include <cstdlib>
#include <cstring>
#include <string>

CORVANE_NODE_KIND(NodeBrentronics, "brentronics");

using namespace StreamValues;

namespace {

constexpr uint32_t ADDRESS_CLAIM_REQUEST_ID = 0x18EAFF40;
constexpr uint32_t REQUEST_ID = 0x18EF0040; // the battery address goes in bits 8 to 15
// Compared with pduFields(), so without priority and source address: identifier 0x18EF4021 gives
// 0x0EF40, format 0xEF sent to address 0x40.
constexpr uint32_t PDU_ANSWER = 0x0EF40;
constexpr uint32_t PDU_STATUS_A = 0x0FED0;
constexpr uint32_t PDU_STATUS_B = 0x0FFC0;
constexpr uint32_t SERIAL_MAX = 0xFFFF;

// Low byte first: the bytes 0x34 0x12 read as 0x1234.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
int16_t s16(const uint8_t* p)
{
    // The bits are copied rather than converted, so 0xFFFF becomes -1 without relying on an
    // out-of-range conversion.
    const uint16_t u = u16(p);
    int16_t s;
    memcpy(&s, &u, sizeof s);
    return s;
}

// A register in units of 40 mA (or 40 mAh), as amperes (ampere-hours).
float x40(int32_t raw) { return float(raw * 40) / 1000.0f; }
// A register in thousandths: 12600 reads as 12.6.
float milli(int32_t raw) { return float(raw) / 1000.0f; }

struct StatusBit {
    const char* name;
    uint8_t bit;
};
// Bits 0 to 3 have no entry because decode() publishes them together as Flags_ErrorCodes.
constexpr StatusBit STATUS_BITS[] = {
    {"Flags_OverchargedAlarm", 15},      {"Flags_TerminateChargeAlarm", 14},
    {"Flags_OverTemperatureAlarm", 12},  {"Flags_TerminateDischargeAlarm", 11},
    {"Flags_RemainingCapacityAlarm", 9}, {"Flags_RemainingTimeAlarm", 8},
    {"Flags_Initialization", 7},         {"Flags_ChargeFETTest", 6},
    {"Flags_FullyCharged", 5},           {"Flags_FullyDischarged", 4},
};

} // namespace

NodeBrentronics::NodeBrentronics(const Json::Value& value) : Node(value)
{
    // Checked before it is narrowed to 16 bits: a number that wrapped would
    // confirm a battery that is not the one configured (nor may 1e20 read
    // as 1, or "12x" as 12).
    long long serial = 0;
    std::string error;
    if (!NodeSettings::integer(value, "serialnbr", serial, error))
        setState(ERROR, error, true);
    else if (serial < 0 || serial > SERIAL_MAX)
        setState(ERROR, "Serial number must be between 0 and 65535", true);
    else
        m_serialNbr = uint16_t(serial);
    // Several such nodes on one bus act in different ticks.
    m_cycleCount = uint8_t(m_nodeIndex % 10);
}

NodeBrentronics::~NodeBrentronics() = default;

int NodeBrentronics::codeOfState(uint8_t state)
{
    // These three registers lie outside the run of codes 4 to 23, so the subtraction below cannot
    // reach them. State 10, for instance, gives code 7.
    switch (state) {
    case 4: return CODE_ManufactureDate;
    case 5: return CODE_DesignCapacity;
    case 6: return CODE_DesignVoltage;
    default: break;
    }
    // 7 to 26: AtRate (4) to CycleCount (23) in code order.
    if (state >= 7 && state <= 26)
        return state - 3;
    return -1;
}

bool NodeBrentronics::isAnswer(uint32_t id)
{
    // PDU_STATUS_A passes the second test as well (0x0FED0 >> 8 is 0x0FE), while PDU_STATUS_B does
    // not (0x0FF).
    const uint32_t pdu = pduFields(id);
    return pdu == PDU_ANSWER || (pdu >> 8) == 0x0FE;
}

void NodeBrentronics::onCycleTick()
{
    // After an act the counter restarts at 0: the next tick makes it 1 and returns, the one after
    // makes it 2 and acts, so the node acts on each second tick.
    const uint8_t count = uint8_t(m_cycleCount + 1);
    m_cycleCount = count;
    if (count == 0 || count == 1)
        return;
    m_cycleCount = 0;
    // act() works on the addresses and output data that onInput() uses too. Ticks that do not act
    // return without taking the lock.
    MutexLock lock(m_nodeMutex);
    act();
}

void NodeBrentronics::act()
{
    // Until a battery is confirmed nothing else is polled. A candidate is asked for its serial
    // number again at each act until decodeSerial() settles it.
    if (m_battAddr == NO_ADDR) {
        if (m_battAddrTemp == NO_ADDR)
            sendAddressClaimRequest();
        else
            sendRegisterRequest(m_battAddrTemp, CODE_SerialNumber);
        return;
    }
    // State 1 asks for the firmware and states 4 to 26 for one register each. States 2, 3 and 27
    // send nothing, and 27 also returns to 0, which makes the round 27 acts long.
    ++m_state;
    if (m_state == 1)
        sendFirmwareRequest(m_battAddr);
    else if (m_state >= ROUND_ACTS)
        m_state = 0;
    else if (codeOfState(m_state) >= 0)
        sendRegisterRequest(m_battAddr, uint8_t(codeOfState(m_state)));
}

void NodeBrentronics::sendFrame(uint32_t id, const uint8_t (&data)[8])
{
    NodeData* out = getOutput(OUTPUT_CAN);
    // The frame is dropped without an output. act() has already advanced m_state, so that register
    // waits for the next round.
    if (!out)
        return;
    can_frame cf;
    memset(&cf, 0, sizeof cf);
    // The flag marks a 29-bit identifier; without it SocketCAN would treat the frame as one with
    // an 11-bit identifier.
    cf.can_id = id | CAN_EFF_FLAG;
    cf.can_dlc = 8;
    memcpy(cf.data, data, sizeof data);
    (*out)["can"] = cf;
    send(out, OUTPUT_CAN);
}

void NodeBrentronics::sendAddressClaimRequest()
{
    const uint8_t data[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    sendFrame(ADDRESS_CLAIM_REQUEST_ID, data);
}

void NodeBrentronics::sendFirmwareRequest(uint8_t address)
{
    // The last byte, 0, is CODE_Firmware, in the same place as the code of a register request.
    const uint8_t data[8] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    sendFrame(REQUEST_ID | uint32_t(address) << 8, data);
}

void NodeBrentronics::sendRegisterRequest(uint8_t address, uint8_t code)
{
    // The code stands in bytes 2 and 7; byte 7 is also where onInput() and decode() look for it in
    // an answer.
    const uint8_t data[8] = {0x01, 0x00, code, 0x01, 0x00, 0x02, 0xFF, code};
    // Address 0x21 gives identifier 0x18EF2140.
    sendFrame(REQUEST_ID | uint32_t(address) << 8, data);
}

void NodeBrentronics::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message)
        return;
    auto first = message->begin();
    can_frame cf;
    if (first == message->end() || first->second->type() != DataValue::CanFrame || !first->second->asCanFrame(cf)) {
        setState(ERROR, "Only CAN frames are allowed at CAN input", false);
        return;
    }
    // Byte 7 selects the register, so shorter frames are ignored without an error.
    if (cf.can_dlc != 8)
        return;
    const uint8_t source = uint8_t(cf.can_id & 0xFF);
    if (m_battAddr == NO_ADDR) {
        if (m_battAddrTemp == NO_ADDR) {
            // The mask in pduFields() also removes the flag bits that SocketCAN keeps at the top
            // of can_id.
            const uint32_t pdu = pduFields(cf.can_id);
            if (pdu == PDU_STATUS_A || pdu == PDU_STATUS_B)
                m_battAddrTemp = source;
        } else if (source == m_battAddrTemp && cf.data[7] == CODE_SerialNumber && isAnswer(cf.can_id)) {
            decodeSerial(cf);
        }
        // While searching, no register is decoded or published, whoever sent the frame.
        return;
    }
    if (source != m_battAddr || !isAnswer(cf.can_id))
        return;
    // The output is sent after each accepted answer, even when its code is one that decode() does
    // not know.
    decode(cf);
    if (NodeData* out = getOutput(OUTPUT_STATUS))
        send(out, OUTPUT_STATUS);
}

void NodeBrentronics::decodeSerial(const can_frame& frame)
{
    NodeData* out = getOutput(OUTPUT_STATUS);
    // The serial number is put in the output before it is compared, but it is sent from here only
    // when it matches.
    const uint16_t serial = u16(frame.data);
    if (out)
        setInt(*out, "SerialNumber", serial);
    if (serial != m_serialNbr) {
        // Another battery: look for the next one.
        m_battAddrTemp = NO_ADDR;
        return;
    }
    m_battAddr = m_battAddrTemp;
    // The state first: whoever sees the address sees the battery found.
    if (!m_onceStatus) {
        m_onceStatus = true;
        setState(OPERATIONAL, "", false);
    }
    if (out) {
        setInt(*out, "SourceAddress", m_battAddr);
        send(out, OUTPUT_STATUS);
    }
}

void NodeBrentronics::decode(const can_frame& frame)
{
    NodeData* out = getOutput(OUTPUT_STATUS);
    if (!out)
        return;
    const uint8_t* d = frame.data;
    namespace PU = PhysicalUnit;
    switch (d[7]) {
    case CODE_Firmware:
        setFloat(*out, "Firmware_version", float(d[0]));
        setInt(*out, "Firmware_patch", u16(d + 2));
        setInt(*out, "Firmware_build", u16(d + 4));
        m_decodeFirmwareVersion = true;
        break;
    case CODE_ManufactureDate:
        setInt(*out, "ManufactureDate", u16(d));
        m_decodeManufactureDate = true;
        break;
    case CODE_DesignCapacity:
        // Raw 250 is 250 * 40 mAh, so 10 Ah.
        setFloat(*out, "DesignCapacity", x40(u16(d)), PU::AMPEREHOURS);
        m_decodeDesignCapacity = true;
        break;
    case CODE_DesignVoltage:
        setFloat(*out, "DesignVoltage", milli(u16(d)), PU::VOLTS);
        m_decodeDesignVoltage = true;
        break;
    case CODE_AtRate: setFloat(*out, "AtRate", x40(u16(d)), PU::AMPERES); break;
    case CODE_AtRateTimeToFull: setInt(*out, "AtRateTimeToFull", u16(d), PU::MINUTES); break;
    case CODE_AtRateTimeToEmpty: setInt(*out, "AtRateTimeToEmpty", u16(d), PU::MINUTES); break;
    case CODE_AtRateOK: setBool(*out, "AtRateOK", u16(d) != 0); break;
    case CODE_Temperature:
        // The register counts tenths of a kelvin: 2982 is 298.2 K, so 25.05 degrees Celsius.
        setFloat(*out, "Temperature", float(s16(d)) * 0.1f - 273.15f, PU::CELSIUS);
        break;
    case CODE_Voltage: setFloat(*out, "Voltage", milli(u16(d)), PU::VOLTS); break;
    // Both currents are signed: 0xFFE7 is -25, which gives -1 A.
    case CODE_Current: setFloat(*out, "Current", x40(s16(d)), PU::AMPERES); break;
    case CODE_AvgCurrent: setFloat(*out, "AvgCurrent", x40(s16(d)), PU::AMPERES); break;
    case CODE_MaxError: setInt(*out, "MaxError", u16(d), PU::PERCENT); break;
    case CODE_RelStateOfCharge: setInt(*out, "RelStateOfCharge", u16(d), PU::PERCENT); break;
    case CODE_AbsStateOfCharge: setInt(*out, "AbsStateOfCharge", u16(d), PU::PERCENT); break;
    case CODE_RemainingCapacity: setFloat(*out, "RemainingCapacity", x40(u16(d)), PU::AMPEREHOURS); break;
    case CODE_FullChargeCapacity: setFloat(*out, "FullChargeCapacity", x40(u16(d)), PU::AMPEREHOURS); break;
    case CODE_RunTimeToEmpty: setInt(*out, "RunTimeToEmpty", u16(d), PU::MINUTES); break;
    case CODE_AvgTimeToEmpty: setInt(*out, "AvgTimeToEmpty", u16(d), PU::MINUTES); break;
    case CODE_AvgTimeToFull: setInt(*out, "AvgTimeToFull", u16(d), PU::MINUTES); break;
    case CODE_ChargingCurrent: setFloat(*out, "ChargingCurrent", x40(u16(d)), PU::AMPERES); break;
    case CODE_ChargingVoltage: setFloat(*out, "ChargingVoltage", milli(u16(d)), PU::VOLTS); break;
    case CODE_BatteryStatus: {
        const uint16_t flags = u16(d);
        setInt(*out, "Flags", flags);
        // The shift binds tighter than the mask: with flags 0x0020, bit 5 alone gives true, for
        // Flags_FullyCharged.
        for (const StatusBit& b : STATUS_BITS)
            setBool(*out, b.name, (flags >> b.bit & 1u) != 0);
        setInt(*out, "Flags_ErrorCodes", flags & 0x0F);
        break;
    }
    case CODE_CycleCount: setInt(*out, "CycleCount", u16(d)); break;
    default: break; // a code not polled: nothing decoded
    }
}
