/*
 * Turns opaque byte chunks from generator devices into named, scaled values on two outputs. The
 * constructor picks one of three protocols, and onInput hands each chunk to that protocol's
 * decoder. Two protocols treat a chunk as one whole frame, while Aero-v2 goes through a
 * ByteStreamFrame that cuts frames out of the stream, checks their CRC and calls back into the
 * converter or servo decoder. Decoded numbers are kept raw in one struct per protocol and scaled
 * only when sent. In the default protocol that struct also gathers the numbered frames until a set
 * is complete.
 */
#include "nodes/wattandsea/NodeWattAndSea.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "nodes/stream/StreamValues.h"

#include <array>
#include <cmath>
#include <cstring>

CORVANE_NODE_KIND(NodeWattAndSea, "wattandsea");

using namespace StreamValues;

namespace {

// Bytes needed before the length (5 and 6) and the marker (7) can be read.
constexpr size_t AEROV2_HEAD = 8;
// Whole frame sizes, header and CRC included, so the length fields read 15 and 25.
constexpr size_t CONVERTER_SIZE = 22;
constexpr size_t SERVO_SIZE = 32;

// The default and Hydro protocols send the high byte first, Aero-v2 the low byte first.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Entry i is the CRC register after byte i alone has been shifted through, highest bit first. For
// i = 1 the bit reaches the top after seven shifts and the eighth folds in the polynomial, giving
// 0x8005.
std::array<uint16_t, 256> makeCrcTable()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = uint16_t(i << 8);
        for (int b = 0; b < 8; ++b)
            c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1);
        t[i] = c;
    }
    return t;
}

// A frame whose CRC (little-endian, its last two bytes) covers the rest.
bool crcHolds(const uint8_t* frame, size_t size)
{
    // The size test comes first because size - 2 would wrap to a huge count for a shorter frame.
    return size >= 2 && NodeWattAndSea::crc16(frame, size - 2) == le16(frame + size - 2);
}

void scaled(NodeData& out, const char* name, double value, PhysicalUnit::UNIT unit, int8_t decimals)
{
    setFloat(out, name, float(value), unit);
    setDecimals(out, name, decimals);
}

} // namespace

NodeWattAndSea::NodeWattAndSea(const Json::Value& value) : Node(value)
{
    if (!NodeRevision::matches(value, 2)) {
        // Returning here leaves m_revisionOk false, which makes onInput ignore every message.
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    m_revisionOk = true;
    const Json::Value& protocol = TopologyFile::at(value, "protocol");
    // A value that is not a string becomes an empty name and, like an unknown name, selects the
    // default protocol.
    const std::string name = protocol.isString() ? protocol.asString() : std::string();
    if (name == "Aero-v2") {
        m_protocol = AEROV2;
        ByteStreamFrame::Protocol p;
        p.tag = "Watt&Sea";
        p.capacity = INPUT_BUFFER_SIZE;
        p.maxFrame = MAX_LENGTH;
        p.cut = &NodeWattAndSea::cutAeroV2;
        // A frame failing its CRC is skipped silently and costs its first
        // byte, so a frame behind a false start is still read.
        p.check = [](const uint8_t* frame, size_t size, std::string&) { return crcHolds(frame, size); };
        // The callback holds a plain pointer to the node, which works because the node owns
        // m_frame. The size is computed again from the length field, by the same rule as in
        // cutAeroV2.
        p.decode = [this](const uint8_t* frame, size_t, const ByteStreamFrame::TimeStampElt&) {
            const size_t size = size_t(le16(frame + 5)) + 7;
            // Frames of other devices are consumed without any output.
            if (frame[4] == 0)
                decodeConverter(frame, size);
            else if (frame[4] == 1)
                decodeServo(frame, size);
            return true;
        };
        m_frame.reset(new ByteStreamFrame(std::move(p)));
    } else if (name == "Hydro") {
        m_protocol = HYDRO;
    } else {
        m_protocol = AERO;
    }
}

NodeWattAndSea::~NodeWattAndSea() = default;

// Handles one byte per step: the register's high byte, combined with the next data byte, picks the
// table entry to fold in. The single byte 0x01 gives 0x8005. The table is built once, on the first
// call.
uint16_t NodeWattAndSea::crc16(const uint8_t* bytes, size_t count)
{
    static const std::array<uint16_t, 256> table = makeCrcTable();
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i)
        crc = uint16_t(crc << 8 ^ table[(crc >> 8 ^ bytes[i]) & 0xFF]);
    return crc;
}

ByteStreamFrame::Cut NodeWattAndSea::cutAeroV2(const uint8_t* bytes, size_t avail)
{
    using Cut = ByteStreamFrame::Cut;
    // Read before avail is looked at, so the caller must offer at least one byte.
    if (bytes[0] != 0xFF)
        return Cut::skip();
    if (avail < AEROV2_HEAD)
        return Cut::needMore();
    // Only one byte is dropped, since the next may start the real header: in FF FF FF FD the frame
    // begins at the second byte.
    if (bytes[1] != 0xFF || bytes[2] != 0xFD)
        return Cut::skip(1);
    // The first three bytes are known to be FF FF FD here, and no frame can start at the second or
    // third of them, so all three can go.
    if (bytes[7] != 0x55)
        return Cut::skip(3);
    // In 32 bits: a length near 65535 must not wrap to a frame of no bytes.
    // No device frame is longer than MAX_LENGTH: a longer one is a damaged
    // header, and waiting for its bytes would hold back every good frame
    // behind it for thousands of bytes.
    const uint32_t length = le16(bytes + 5);
    const uint32_t size = length + 7;
    // Accepts lengths from 1 to 57, that is, frames of 8 to 64 bytes.
    if (length == 0 || size > MAX_LENGTH)
        return Cut::skip(1);
    return Cut::frame(size);
}

void NodeWattAndSea::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!m_revisionOk || !message)
        return;
    // Only the first opaque value found in the message is decoded.
    const NodeDataValue* opaque = nullptr;
    for (const auto& kv : *message)
        if (kv.second->type() == DataValue::Opaque) {
            opaque = kv.second;
            break;
        }
    if (!opaque) {
        setState(ERROR, ByteStreamFrame::NO_OPAQUE, false);
        return;
    }
    // For Aero-v2 this succeeds with each chunk, so the state then tells that bytes arrive, not
    // that a frame was decoded.
    if (decodeChunk(reinterpret_cast<const uint8_t*>(opaque->opaqueData()), opaque->opaqueSize()))
        setState(OPERATIONAL, "", false);
}

bool NodeWattAndSea::decodeChunk(const uint8_t* chunk, size_t length)
{
    switch (m_protocol) {
    case AEROV2:
        pushDecodeAeroV2(reinterpret_cast<const char*>(chunk), length);
        return true;
    case HYDRO:
        return decodeHydro(chunk, length);
    default:
        return decodeAero(chunk, length);
    }
}

void NodeWattAndSea::pushDecodeAeroV2(const char* chunk, size_t length)
{
    // Without the Aero-v2 protocol there is no cutter, and this public method does nothing.
    if (m_frame)
        m_frame->input(chunk, length, nullptr);
}

void NodeWattAndSea::decodeConverter(const uint8_t* frame, size_t size)
{
    // The size is compared before the CRC is computed, because the CRC reads size bytes and the
    // buffer may hold only MAX_LENGTH. The CRC is tested here as well since the method can be
    // called directly.
    if (size != CONVERTER_SIZE || !crcHolds(frame, size))
        return;
    AeroV2Data& d = m_aeroV2Data;
    d.generatorVoltage = le16(frame + 9);
    d.batteryVoltage = le16(frame + 11);
    d.batteryCurrent = le16(frame + 13);
    d.rpm = le16(frame + 15);
    d.batteryDefault = frame[17];
    d.chargeState = frame[18];
    d.alarm = frame[19];
    NodeData* out = getOutput(0);
    if (!out)
        return;
    // A raw 2540 is sent as 25.40 V here, and a raw battery voltage of 12600 as 12.600 V.
    scaled(*out, "Vgene", d.generatorVoltage * 0.01, PhysicalUnit::VOLTS, 2);
    scaled(*out, "Vbatt", d.batteryVoltage * 0.001, PhysicalUnit::VOLTS, 3);
    scaled(*out, "Ibatt", d.batteryCurrent * 0.001, PhysicalUnit::AMPERES, 3);
    setInt(*out, "RPM", d.rpm, PhysicalUnit::RPM);
    setInt(*out, "DefBatt", d.batteryDefault);
    setInt(*out, "EtatCharge", d.chargeState);
    setInt(*out, "Alarme", d.alarm);
    send(out, 0);
}

void NodeWattAndSea::decodeServo(const uint8_t* frame, size_t size)
{
    if (size != SERVO_SIZE || !crcHolds(frame, size))
        return;
    AeroV2Data& d = m_aeroV2Data;
    d.current = le16(frame + 9);
    // Widening each byte before the shift keeps the top byte out of the sign bit of an int.
    // Copying the bits then gives the signed value: FE FF FF FF becomes -2.
    uint32_t velocity = uint32_t(frame[11]) | uint32_t(frame[12]) << 8 | uint32_t(frame[13]) << 16 |
                        uint32_t(frame[14]) << 24;
    memcpy(&d.velocity, &velocity, sizeof velocity);
    d.position = le16(frame + 15);
    d.voltage = le16(frame + 27);
    d.temperature = frame[29];
    NodeData* out = getOutput(1);
    if (!out)
        return;
    // std::round takes halves away from zero.
    scaled(*out, "Current", std::round(d.current * 2.69) * 0.001, PhysicalUnit::AMPERES, 3);
    setInt(*out, "Velocity", d.velocity);
    // Rounded to whole tenths of a degree first: a raw 1024 gives 899.99, then 900, sent as 90.0
    // degrees.
    scaled(*out, "Position", std::round(d.position * 0.8789) * 0.1, PhysicalUnit::ANGULAR_DEGREES, 1);
    scaled(*out, "Voltage", d.voltage * 0.1, PhysicalUnit::VOLTS, 1);
    setInt(*out, "Temperature", d.temperature, PhysicalUnit::CELSIUS);
    send(out, 1);
}

bool NodeWattAndSea::decodeAero(const uint8_t* c, size_t length)
{
    // The length test must come first, as an empty chunk has no id byte to read.
    if (length == 0 || c[0] > FRAME_ID_MAX)
        return false;
    const uint8_t id = c[0];
    // Frames 0 to 2 are read up to byte 8 and the others up to byte 9. Longer chunks are accepted
    // and their extra bytes ignored.
    if (length < (id <= 2 ? 9u : 10u))
        return false;
    AeroData& d = m_aeroData;
    switch (id) {
    case 0:
        // Clears the done bits along with the values, so a new set never mixes with the one
        // before. Anything received ahead of frame 0 is lost here.
        d = AeroData{};
        d.SOU_FHydroUS = be16(c + 2);
        d.SOU_VHydroUS = be16(c + 4);
        d.SOU_CdeHydroUC = c[6];
        d.SOU_PBusTheoriqueUS = be16(c + 7);
        break;
    case 1:
        d.SOU_VBusUS = be16(c + 2);
        d.SOU_IBusUS = be16(c + 4);
        d.SOU_SourceActiveUC = c[6];
        d.SOU_PBusUS = be16(c + 7);
        break;
    case 2:
        d.SOU_VInDCUS = be16(c + 2);
        d.SOU_CdePanneauUC = c[4];
        d.CHA_ConsigneVbusUS = be16(c + 5);
        d.SOU_DispersionPBusUS = be16(c + 7);
        break;
    case 3:
        d.CHA_PWMFIn1US = be16(c + 2);
        d.CHA_PWMFOut1US = be16(c + 4);
        d.CHA_PWMMonOut1US = be16(c + 6);
        d.CHA_VMonOut1US = be16(c + 8);
        break;
    case 4:
        d.CHA_PWMFIn2US = be16(c + 2);
        d.CHA_PWMFOut2US = be16(c + 4);
        d.CHA_PWMMonOut2US = be16(c + 6);
        d.CHA_VMonOut2US = be16(c + 8);
        break;
    case 5:
        d.CHA_VChargeBatt1US = be16(c + 2);
        d.CHA_VChargeBatt2US = be16(c + 4);
        d.CHA_IChargeBatt1US = be16(c + 6);
        d.CHA_IChargeBatt2US = be16(c + 8);
        break;
    case 6:
        d.CHA_SignauxSRVOUC = c[2];
        d.SOU_TypeBatterieUC = c[3];
        d.SYS_TBoitierUS = be16(c + 4);
        d.SYS_Calib14US = be16(c + 6);
        d.SYS_Calib34US = be16(c + 8);
        break;
    case 7:
        d.CHA_VChargeUS = be16(c + 2);
        d.CHA_VDebutChargeUS = be16(c + 4);
        d.CHA_CompteurChargeUS = be16(c + 6);
        d.CHA_CdeChargeurUC = c[8];
        d.CHA_ChargeMonitorUC = c[9];
        break;
    default:
        // Only id 8 gets here, since larger ids were refused above.
        d.DEF_DefautUC0 = c[2];
        d.DEF_DefautUC1 = c[3];
        d.DEF_DefautUC2 = c[4];
        d.DEF_DefautUC3 = c[5];
        d.DEF_DefautUC4 = c[6];
        d.DEF_DefautUC5 = c[7];
        d.COM_EtatLEDChargeUC = c[8];
        d.DEF_DefautAlarmeLedUC = c[9];
        break;
    }
    // One bit per frame id, so frame 3 sets 0x008 and all nine make 0x1FF. Frames 1 to 8 may come
    // in any order, but only frame 0 sets bit 0, so nothing is sent before one has arrived. After
    // a new frame 0, sending pauses until the other eight are back.
    d.done = uint16_t(d.done | 1u << id);
    if (d.done == ALL_FRAMES)
        sendAero();
    return true;
}

void NodeWattAndSea::sendAero()
{
    const AeroData& d = m_aeroData;
    // The outputs are independent: when this one is unavailable, the second is still filled and
    // sent.
    if (NodeData* out = getOutput(0)) {
        setInt(*out, "RPM", d.SOU_FHydroUS, PhysicalUnit::RPM);
        scaled(*out, "IchBat1", d.CHA_IChargeBatt1US * 0.001, PhysicalUnit::AMPERES, 3);
        scaled(*out, "IchBat2", d.CHA_IChargeBatt2US * 0.001, PhysicalUnit::AMPERES, 3);
        scaled(*out, "VInDC", d.SOU_VInDCUS * 0.001, PhysicalUnit::VOLTS, 3);
        scaled(*out, "VCharge", d.CHA_VChargeUS * 0.001, PhysicalUnit::VOLTS, 3);
        send(out, 0);
    }
    NodeData* out = getOutput(1);
    if (!out)
        return;
    scaled(*out, "VBus", d.SOU_VBusUS * 0.001, PhysicalUnit::VOLTS, 3);
    scaled(*out, "IBus", d.SOU_IBusUS * 0.001, PhysicalUnit::AMPERES, 3);
    scaled(*out, "PBus", d.SOU_PBusUS * 0.001, PhysicalUnit::WATT, 3);
    scaled(*out, "VchBat1", d.CHA_VChargeBatt1US * 0.001, PhysicalUnit::VOLTS, 3);
    scaled(*out, "VchBat2", d.CHA_VChargeBatt2US * 0.001, PhysicalUnit::VOLTS, 3);
    scaled(*out, "Temperature", d.SYS_TBoitierUS * 0.1, PhysicalUnit::CELSIUS, 1);
    // These go out as received, without scale or unit, under their field names. A field added to
    // AeroData reaches the output only if it is also listed here or above; int32_t holds the 8-bit
    // and 16-bit values without loss.
    const std::pair<const char*, int32_t> raw[] = {
        {"SOU_VHydroUS", d.SOU_VHydroUS},
        {"SOU_CdeHydroUC", d.SOU_CdeHydroUC},
        {"SOU_PBusTheoriqueUS", d.SOU_PBusTheoriqueUS},
        {"SOU_SourceActiveUC", d.SOU_SourceActiveUC},
        {"SOU_CdePanneauUC", d.SOU_CdePanneauUC},
        {"CHA_ConsigneVbusUS", d.CHA_ConsigneVbusUS},
        {"SOU_DispersionPBusUS", d.SOU_DispersionPBusUS},
        {"CHA_PWMFIn1US", d.CHA_PWMFIn1US},
        {"CHA_PWMFOut1US", d.CHA_PWMFOut1US},
        {"CHA_PWMMonOut1US", d.CHA_PWMMonOut1US},
        {"CHA_VMonOut1US", d.CHA_VMonOut1US},
        {"CHA_PWMFIn2US", d.CHA_PWMFIn2US},
        {"CHA_PWMFOut2US", d.CHA_PWMFOut2US},
        {"CHA_PWMMonOut2US", d.CHA_PWMMonOut2US},
        {"CHA_VMonOut2US", d.CHA_VMonOut2US},
        {"CHA_SignauxSRVOUC", d.CHA_SignauxSRVOUC},
        {"SOU_TypeBatterieUC", d.SOU_TypeBatterieUC},
        {"SYS_Calib14US", d.SYS_Calib14US},
        {"SYS_Calib34US", d.SYS_Calib34US},
        {"CHA_VDebutChargeUS", d.CHA_VDebutChargeUS},
        {"CHA_CompteurChargeUS", d.CHA_CompteurChargeUS},
        {"CHA_CdeChargeurUC", d.CHA_CdeChargeurUC},
        {"CHA_ChargeMonitorUC", d.CHA_ChargeMonitorUC},
        {"DEF_DefautUC0", d.DEF_DefautUC0},
        {"DEF_DefautUC1", d.DEF_DefautUC1},
        {"DEF_DefautUC2", d.DEF_DefautUC2},
        {"DEF_DefautUC3", d.DEF_DefautUC3},
        {"DEF_DefautUC4", d.DEF_DefautUC4},
        {"DEF_DefautUC5", d.DEF_DefautUC5},
        {"COM_EtatLEDChargeUC", d.COM_EtatLEDChargeUC},
        {"DEF_DefautAlarmeLedUC", d.DEF_DefautAlarmeLedUC},
    };
    for (const auto& r : raw)
        setInt(*out, r.first, r.second);
    send(out, 1);
}

bool NodeWattAndSea::decodeHydro(const uint8_t* c, size_t length)
{
    // The type is in the second byte, so a shorter chunk cannot be told apart.
    if (length < 2)
        return false;
    const uint8_t type = c[1];
    size_t size;
    if (type == 0x01)
        size = 20;
    else if (type == 0x12)
        size = 14;
    else
        return true; // another frame type: not ours
    // Must precede the sum, which reads up to the frame's last byte. Bytes beyond size are
    // ignored.
    if (length < size)
        return false;
    // The sum covers everything but the last two bytes, which carry it high byte first. For the
    // 20-byte type that is 18 bytes, at most 4590, so it cannot overflow.
    uint16_t sum = 0;
    for (size_t i = 0; i < size - 2; ++i)
        sum = uint16_t(sum + c[i]);
    if (sum != be16(c + size - 2))
        return false;
    // The two frame types share this struct but fill separate fields, so neither disturbs the
    // other's values.
    HydroData& d = m_hydroData;
    if (type == 0x01) {
        d.generatorVoltage = be16(c + 4);
        d.outVoltage = be16(c + 6);
        d.outCurrent = be16(c + 8);
        d.convInternalTemp = be16(c + 12);
        d.generator1Speed = be16(c + 14);
        d.generator2Speed = be16(c + 16);
        if (NodeData* out = getOutput(0)) {
            scaled(*out, "Uin", d.generatorVoltage * 0.1, PhysicalUnit::VOLTS, 1);
            scaled(*out, "Uout", d.outVoltage * 0.1, PhysicalUnit::VOLTS, 1);
            scaled(*out, "Iout", d.outCurrent * 0.1, PhysicalUnit::AMPERES, 1);
            scaled(*out, "Temp", d.convInternalTemp * 0.1, PhysicalUnit::CELSIUS, 1);
            // Each count stands for 15 RPM, so 40 becomes 600. The product needs 32 bits, as 65535
            // counts give 983025.
            setInt(*out, "F1", int32_t(d.generator1Speed) * 15, PhysicalUnit::RPM);
            setInt(*out, "F2", int32_t(d.generator2Speed) * 15, PhysicalUnit::RPM);
            send(out, 0);
        }
        return true;
    }
    d.pressure = be16(c + 4);
    d.modeAuto = be16(c + 6);
    d.pitch = be16(c + 8);
    d.active = be16(c + 10);
    if (NodeData* out = getOutput(1)) {
        scaled(*out, "Pressure", d.pressure * 0.01, PhysicalUnit::BAR, 2);
        // Only the exact word 0x00FF counts as true; any other value reads as false.
        setBool(*out, "ModeAuto", d.modeAuto == 0xFF);
        // Any word other than 0x00F0 and 0x000F is reported as inactive.
        setText(*out, "Pitch", d.pitch == 0xF0 ? "negative" : d.pitch == 0x0F ? "positive" : "inactive");
        setBool(*out, "Active", d.active == 0xFF);
        send(out, 1);
    }
    return true;
}
