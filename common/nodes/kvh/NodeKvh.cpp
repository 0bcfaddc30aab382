/*
 * Turns a stream of KVH bytes into named values on eight outputs. Bytes enter through onInput or
 * decodeKvh and go to one ByteStreamFrame, which is given cutPacket to find packets, checkPacket
 * to check them and decodeOneKvhSentence to take the good ones. That method picks a decoder by
 * packet id, provided the kind is switched on. The decoders follow one pattern: copy the payload
 * into the node's record of that kind, look up the output, write the values in published units,
 * then let finish stamp and send. A refused revision leaves the node without a frame, and input is
 * then ignored.
 */
#include "nodes/kvh/NodeKvh.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/stream/StreamValues.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/network/PortSettings.h"

#include <cmath>
#include <cstring>

CORVANE_NODE_KIND(NodeKvh, "kvh");

using namespace StreamValues;

namespace {

// For values that arrive as float; the float constant keeps the arithmetic in single precision.
// Latitude and longitude must not use it: near 100 degrees, neighbouring floats are about
// 0.0000076 degree apart, which is most of a metre on the ground.
constexpr float RAD_TO_DEG = 57.29578f;
// Positions come in double radians and keep double precision.
constexpr double RAD_TO_DEG_POSITION = 180.0 / M_PI;
// 1 milligauss is 0.001 gauss and 1 gauss is 0.0001 tesla, hence 1e-7: a reading of 500 milligauss
// becomes 0.00005 tesla.
constexpr float MILLIGAUSS_TO_TESLA = 1e-7f;
// The seventh decimal of a degree of latitude is about one centimetre on the ground.
constexpr int8_t POSITION_DECIMALS = 7;

// Takes a payload of exactly the record's size (or `length`) into the node's
// copy of its packet; a wrong length is logged with `name`.
template <typename Record>
bool take(Record& record, const uint8_t* payload, size_t n, const char* name, size_t length = sizeof(Record))
{
    // The length is tested before anything is copied, so a refused payload leaves the record as
    // the last good packet set it. The copy is valid because the records are packed and the build
    // is refused on machines that are not little-endian.
    if (n != length) {
        // A null name refuses the payload without a log line; decodeAutomotive relies on this.
        if (name)
            Log << "KVH: receive bad " << name << " Packet length" << std::endl;
        return false;
    }
    // With a `length` below the record's size only the first n bytes are replaced, and the tail
    // keeps what an earlier packet left there. The caller must then not read that tail.
    memcpy(&record, payload, n);
    return true;
}

void angle180(NodeData& out, const char* name, float radians)
{
    // The conversion to degrees comes first because the wrap works in degrees, not radians.
    setFloat(out, name, MathUtils::modulo180(radians * RAD_TO_DEG), PhysicalUnit::ANGULAR_DEGREES_180);
}

} // namespace

NodeKvh::NodeKvh(const Json::Value& value) : Node(value)
{
    // Returning here leaves m_frame empty and all packet flags false; onInput and decodeKvh test
    // m_frame for this reason.
    if (!NodeRevision::matches(value, 2)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    // Each kind is off unless its setting turns it on, so a node with no such settings still cuts
    // and checks packets but decodes none.
    m_decodeP20 = PortSettings::flag(value, "p20", false);
    m_decodeP28 = PortSettings::flag(value, "p28", false);
    m_decodeP36 = PortSettings::flag(value, "p36", false);
    m_decodeP47 = PortSettings::flag(value, "p47", false);
    m_decodeP48 = PortSettings::flag(value, "p48", false);
    m_decodeP58 = PortSettings::flag(value, "p58", false);
    m_decodeP71 = PortSettings::flag(value, "p71", false);
    m_decodeP73 = PortSettings::flag(value, "p73", false);

    ByteStreamFrame::Protocol p;
    p.tag = "KVH";
    p.capacity = KVH_INPUT_BUFFER_SIZE;
    // 260 is the largest packet cutPacket can announce: 5 header bytes plus a one-byte length of
    // at most 255.
    p.maxFrame = Kvh::KVH_MAX_LENGTH;
    p.cut = &NodeKvh::cutPacket;
    p.check = &NodeKvh::checkPacket;
    p.badHeadReason = "Skip invalid frame: bad header LRC";
    // The frame hands over whole packets, header included, while the decoders compare payload
    // sizes, so the header is taken off here: a system state packet of 105 bytes is passed on as
    // 100. Capturing `this` works because the node owns the frame that holds the callback.
    p.decode = [this](const uint8_t* packet, size_t length, const TimeStampElt& time) {
        return decodeOneKvhSentence(packet, length - Kvh::HEADER_SIZE, time);
    };
    p.warn = [this](const std::string& reason) { setState(WARNING, reason, false); };
    m_frame.reset(new ByteStreamFrame(std::move(p)));
}

NodeKvh::~NodeKvh() = default;

ByteStreamFrame::Cut NodeKvh::cutPacket(const uint8_t* bytes, size_t avail)
{
    using Cut = ByteStreamFrame::Cut;
    // Nothing can be judged on a partial header, as the LRC covers the four bytes after it. The
    // remaining bytes are awaited rather than skipped, so a header split between two chunks is not
    // lost.
    if (avail < Kvh::HEADER_SIZE)
        return Cut::needMore();
    if (bytes[0] != Kvh::calculate_header_lrc(bytes + 1))
        return Cut::skip();
    // bytes[2] is the payload length, read only once the LRC has vouched for it. A length of 100
    // gives a packet of 105 bytes, and an empty payload gives 5.
    return Cut::frame(Kvh::HEADER_SIZE + bytes[2]);
}

bool NodeKvh::checkPacket(const uint8_t* packet, size_t length, std::string& reason)
{
    // Low byte first: the bytes 0x34 0x12 give 0x1234.
    uint16_t crc = uint16_t(packet[3] | packet[4] << 8);
    // The subtraction relies on `length` being at least the header size, which holds for the
    // lengths cutPacket returns. A smaller value would wrap to a huge size.
    if (crc == Utils::crc16ccitt(packet + Kvh::HEADER_SIZE, length - Kvh::HEADER_SIZE))
        return true;
    // The id byte is promoted to an integer, so id 20 is written as "20" and not as a character.
    reason = "Skip invalid frame: bad data CRC, MsgID=" + std::to_string(packet[1]);
    return false;
}

void NodeKvh::onInput(const NodeData* message, uint8_t, uint8_t)
{
    // Input and channel numbers are ignored: all messages feed the same frame, so bytes of two
    // sources mixed here would be cut as one stream.
    if (m_frame && message)
        m_frame->onMessage(*this, *message);
}

void NodeKvh::decodeKvh(const char* bytes, size_t size, const timespec* time)
{
    // Works on the same frame as onInput, so bytes given here continue whatever packet is still
    // incomplete.
    if (m_frame)
        m_frame->feed(*this, bytes, size, time);
}

bool NodeKvh::decodeOneKvhSentence(const uint8_t* packet, size_t n, const TimeStampElt& time)
{
    // Expects a packet that has passed cutPacket and checkPacket; n counts the payload alone.
    const uint8_t* payload = packet + Kvh::HEADER_SIZE;
    // The flag is tested before the decoder is called, so a kind that is switched off leaves its
    // record untouched, logs no bad length and returns false, just as an unknown id does.
    switch (packet[1]) {
    case 20: return m_decodeP20 && decodeSystemState(payload, n, time);
    case 28: return m_decodeP28 && decodeRawSensors(payload, n, time);
    case 36: return m_decodeP36 && decodeBodyVelocity(payload, n, time);
    case 47: return m_decodeP47 && decodeExtBodyVelocity(payload, n, time);
    case 48: return m_decodeP48 && decodeExtHeading(payload, n, time);
    case 58: return m_decodeP58 && decodeHeave(payload, n, time);
    case 71: return m_decodeP71 && decodeNorthSeekingStatus(payload, n, time);
    case 73: return m_decodeP73 && decodeAutomotive(payload, n, time);
    default: return false;
    }
}

void NodeKvh::finish(uint8_t output, const TimeStampElt& time)
{
    // Dereferenced without a test: callers must have found this output non-null first, as each
    // decoder does before writing its values. The stamp goes in before the send so that it travels
    // with the values of the same packet.
    NodeData& out = *getOutput(output);
    ByteStreamFrame::stamp(out, time);
    send(&out, output);
}

bool NodeKvh::decodeSystemState(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const SYSTEM[] = {
        "Sys_SystemFailure",    "Sys_AccSensorFailure", "Sys_GyroSensorFailure", "Sys_MagnetoSensorFailure",
        "Sys_PressureSensorFailure", "Sys_GnssFailure", "Sys_AccOverRange",      "Sys_GyroOverRange",
        "Sys_MagnetoOverRange", "Sys_PressureOverRange", "Sys_MinTempAlarm",     "Sys_MaxTempAlarm",
        "Sys_LowVoltageAlarm",  "Sys_HighVoltageAlarm", "Sys_GnssAntennaShortCircuit", "Sys_DataOutputOverflow"};
    // The 16 filter bits are split in three: these four names for bits 0 to 3, a three-bit number
    // in bits 4 to 6, and nine flags from bit 7 up. The order of names in the tables carries the
    // meaning, so inserting or removing one shifts those after it.
    static const char* const FILTER_LOW[] = {"Sys_OrientationFilterInitialized", "Sys_NavigationFilterInitialized",
                                             "Sys_HeadingInitialized", "Sys_UtcTimeInitialized"};
    static const char* const FILTER_HIGH[] = {
        "Sys_Event1_Occured",        "Sys_Event2_Occured",           "Sys_InternalGnssEnabled",
        "Sys_DualAntennaHeadingActive", "Sys_VelocityHeadingActive", "Sys_AtmosphericAltitudeEnabled",
        "Sys_ExternalPositionActive", "Sys_ExternalVelocityActive",  "Sys_ExternalHeadingActive"};
    static const char* const VEL[] = {"Sys_VelocityNorth", "Sys_VelocityEast", "Sys_VelocityDown"};
    static const char* const ACC[] = {"Sys_BodyAccX", "Sys_BodyAccY", "Sys_BodyAccZ"};
    static const char* const RATE[] = {"Sys_AngularVelocityX", "Sys_AngularVelocityY", "Sys_AngularVelocityZ"};
    static const char* const DEV[] = {"Sys_LatitudeStdDev", "Sys_LongitudeStdDev", "Sys_HeightStdDev"};
    Kvh::system_state_packet_t& m = m_SystemStatePacket;
    // The record is updated even when no output is declared, since the output is looked up only
    // afterwards.
    if (!take(m, payload, n, "System State"))
        return false;
    NodeData* o = getOutput(KVH_OUTPUT_SYSTEM_STATE);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    setBits(out, m.system_status, SYSTEM);
    setBits(out, m.filter_status, FILTER_LOW);
    // A number from 0 to 7, not flags: a filter status of 0x0035 gives 3.
    setInt(out, "Sys_GnssFixStatus", (m.filter_status >> 4) & 0x07);
    // The shift brings bit 7 down to bit 0, to line up with the first name of FILTER_HIGH.
    setBits(out, uint32_t(m.filter_status) >> 7, FILTER_HIGH);
    setInt(out, "Sys_UnixTimeSeconds", int32_t(m.unix_time_seconds), PhysicalUnit::SECONDS);
    // Whole milliseconds within the second, the rest being cut off and not rounded: 999999
    // microseconds give 999.
    setInt(out, "Sys_Milliseconds", int32_t(m.microseconds / 1000), PhysicalUnit::MILLISECONDS);
    // The product stays in double from the packet to the output; a float step anywhere would lose
    // the last decimals.
    setPosition(out, "Sys_Latitude", m.latitude * RAD_TO_DEG_POSITION, POSITION_DECIMALS);
    setPosition(out, "Sys_Longitude", m.longitude * RAD_TO_DEG_POSITION, POSITION_DECIMALS);
    setDouble(out, "Sys_Height", m.height, PhysicalUnit::METERS);
    for (int i = 0; i < 3; ++i) {
        setFloat(out, VEL[i], m.velocity[i], PhysicalUnit::METERS_PER_SECOND);
        setFloat(out, ACC[i], m.body_acceleration[i], PhysicalUnit::METERS_PER_SQUARE_SECOND);
        setFloat(out, RATE[i], m.angular_velocity[i] * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
        // These deviations belong to the position, hence metres, although they are written in the
        // same loop as velocities and rates.
        setFloat(out, DEV[i], m.standard_deviation[i], PhysicalUnit::METERS);
    }
    setFloat(out, "Sys_ForceG", m.g_force, PhysicalUnit::GRAVITY_ACCELERATION);
    angle180(out, "Sys_Roll", m.orientation[0]);
    angle180(out, "Sys_Pitch", m.orientation[1]);
    // Heading is wrapped to a full circle, unlike roll and pitch, which go through angle180.
    setFloat(out, "Sys_Heading", MathUtils::modulo360(m.orientation[2] * RAD_TO_DEG),
             PhysicalUnit::ANGULAR_DEGREES_360);
    finish(KVH_OUTPUT_SYSTEM_STATE, time);
    return true;
}

bool NodeKvh::decodeRawSensors(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const ACC[] = {"Raw_AccX", "Raw_AccY", "Raw_AccZ"};
    static const char* const GYRO[] = {"Raw_GyroX", "Raw_GyroY", "Raw_GyroZ"};
    static const char* const MAG[] = {"Raw_MagnetoX", "Raw_MagnetoY", "Raw_MagnetoZ"};
    Kvh::raw_sensors_packet_t& m = m_RawSensorsPacket;
    if (!take(m, payload, n, "Raw Sensors"))
        return false;
    NodeData* o = getOutput(KVH_OUTPUT_RAW_SENSORS);
    if (!o)
        return true;
    NodeData& out = *o;
    for (int i = 0; i < 3; ++i) {
        setFloat(out, ACC[i], m.accelerometers[i], PhysicalUnit::METERS_PER_SQUARE_SECOND);
        // Only gyroscopes and magnetometers need conversion; accelerations, temperatures and
        // pressure are published as received.
        setFloat(out, GYRO[i], m.gyroscopes[i] * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
        setFloat(out, MAG[i], m.magnetometers[i] * MILLIGAUSS_TO_TESLA, PhysicalUnit::TESLA);
    }
    setFloat(out, "Raw_IMUTemp", m.imu_temperature, PhysicalUnit::CELSIUS);
    setFloat(out, "Raw_Pressure", m.pressure, PhysicalUnit::PASCAL);
    setFloat(out, "Raw_PressureTemp", m.pressure_temperature, PhysicalUnit::CELSIUS);
    finish(KVH_OUTPUT_RAW_SENSORS, time);
    return true;
}

bool NodeKvh::decodeBodyVelocity(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const VEL[] = {"Body_VelocityX", "Body_VelocityY", "Body_VelocityZ"};
    Kvh::body_velocity_packet_t& m = m_BodyVelocityPacket;
    if (!take(m, payload, n, "Body Velocity"))
        return false;
    NodeData* o = getOutput(KVH_OUTPUT_BODY_VELOCITY);
    if (!o)
        return true;
    for (int i = 0; i < 3; ++i)
        setFloat(*o, VEL[i], m.velocity[i], PhysicalUnit::METERS_PER_SECOND);
    finish(KVH_OUTPUT_BODY_VELOCITY, time);
    return true;
}

bool NodeKvh::decodeExtBodyVelocity(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const VEL[] = {"ExtBody_VelocityX", "ExtBody_VelocityY", "ExtBody_VelocityZ"};
    static const char* const DEV[] = {"ExtBody_VelocityXStdDev", "ExtBody_VelocityYStdDev", "ExtBody_VelocityZStdDev"};
    Kvh::external_body_velocity_packet_t& m = m_ExtBodyVelocityPacket;
    // Either one deviation (X) or three.
    const bool shortForm = n == Kvh::EXT_BODY_VELOCITY_SHORT;
    // The short form is accepted at its own 16 bytes (three velocities and one deviation); any
    // other size must equal the full 24. A payload of 20 bytes is therefore refused and logged.
    if (!take(m, payload, n, "External Body Velocity", shortForm ? n : sizeof m))
        return false;
    NodeData* o = getOutput(KVH_OUTPUT_EXT_BODY_VELOCITY);
    if (!o)
        return true;
    for (int i = 0; i < 3; ++i) {
        setFloat(*o, VEL[i], m.velocity[i], PhysicalUnit::METERS_PER_SECOND);
        // After a short packet, the Y and Z deviations in the record are those of an earlier long
        // packet, or the initial zeros. Without this test they would be written as if this packet
        // had carried them.
        if (i == 0 || !shortForm)
            setFloat(*o, DEV[i], m.standard_deviation[i], PhysicalUnit::METERS_PER_SECOND);
    }
    finish(KVH_OUTPUT_EXT_BODY_VELOCITY, time);
    return true;
}

bool NodeKvh::decodeExtHeading(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    Kvh::external_heading_packet_t& m = m_ExtHeadingPacket;
    if (!take(m, payload, n, "External Heading"))
        return false;
    NodeData* o = getOutput(KVH_OUTPUT_EXT_HEADING);
    if (!o)
        return true;
    setFloat(*o, "ExtHdg_Heading", MathUtils::modulo360(m.heading * RAD_TO_DEG), PhysicalUnit::ANGULAR_DEGREES_360);
    // A deviation is a spread and not a direction, so it is converted but not wrapped.
    setFloat(*o, "ExtHdg_HeadingStdDev", m.standard_deviation * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES);
    finish(KVH_OUTPUT_EXT_HEADING, time);
    return true;
}

bool NodeKvh::decodeHeave(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    Kvh::heave_packet_t& m = m_HeavePacket;
    // The payload is exactly four floats, 16 bytes, already in metres.
    if (!take(m, payload, n, "Heave"))
        return false;
    NodeData* o = getOutput(KVH_OUTPUT_HEAVE);
    if (!o)
        return true;
    setFloat(*o, "Heave_Point1", m.heave_point_1, PhysicalUnit::METERS);
    setFloat(*o, "Heave_Point2", m.heave_point_2, PhysicalUnit::METERS);
    setFloat(*o, "Heave_Point3", m.heave_point_3, PhysicalUnit::METERS);
    setFloat(*o, "Heave_Point4", m.heave_point_4, PhysicalUnit::METERS);
    finish(KVH_OUTPUT_HEAVE, time);
    return true;
}

bool NodeKvh::decodeNorthSeekingStatus(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const STATUS[] = {"NorthSeek_InitComplete", "NorthSeek_PositionNotReady",
                                         "NorthSeek_ExcessiveRoll", "NorthSeek_ExcessivePitch",
                                         "NorthSeek_ExcessiveMovement"};
    static const char* const QUAD[] = {"NorthSeek_Quad1Progress", "NorthSeek_Quad2Progress", "NorthSeek_Quad3Progress",
                                       "NorthSeek_Quad4Progress"};
    static const char* const BIAS[] = {"NorthSeek_CurGyroBiasSolX", "NorthSeek_CurGyroBiasSolY",
                                       "NorthSeek_CurGyroBiasSolZ"};
    Kvh::north_seeking_status_packet_t& m = m_NorthSeekingStatusPacket;
    if (!take(m, payload, n, "North Seeking Status"))
        return false;
    NodeData* o = getOutput(KVH_OUTPUT_NORTH_SEEKING_STATUS);
    if (!o)
        return true;
    NodeData& out = *o;
    // Five names for a 16-bit word: the higher bits are not published, nor is the record's
    // reserved field.
    setBits(out, m.north_seeking_status, STATUS);
    for (int i = 0; i < 4; ++i)
        setInt(out, QUAD[i], m.quadrant_data_collection_progress[i], PhysicalUnit::PERCENT);
    setFloat(out, "NorthSeek_CurRotationAngle", m.current_rotation_angle * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES);
    for (int i = 0; i < 3; ++i)
        setFloat(out, BIAS[i], m.current_gyroscope_bias_solution[i], PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
    setFloat(out, "NorthSeek_CurGyroBiasSolErr", m.current_gyroscope_bias_solution_error, PhysicalUnit::PERCENT);
    finish(KVH_OUTPUT_NORTH_SEEKING_STATUS, time);
    return true;
}

bool NodeKvh::decodeAutomotive(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    Kvh::automotive_packet_t& m = m_AutomotivePacket;
    // The null name makes a wrong length silent here, whereas the other decoders log it; the false
    // result is the only sign.
    if (!take(m, payload, n, nullptr))
        return false;
    NodeData* o = getOutput(KVH_OUTPUT_AUTOMOTIVE);
    if (!o)
        return true;
    NodeData& out = *o;
    setFloat(out, "Auto_VirtualOdometerDistance", m.virtual_odometer_distance, PhysicalUnit::METERS);
    setFloat(out, "Auto_SlipAngle", m.slip_angle * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES);
    // This packet has two velocity components, so there is no Z value.
    setFloat(out, "Auto_VelocityX", m.velocity[0], PhysicalUnit::METERS_PER_SECOND);
    setFloat(out, "Auto_VelocityY", m.velocity[1], PhysicalUnit::METERS_PER_SECOND);
    setFloat(out, "Auto_DistanceStdDev", m.distance_standard_deviation, PhysicalUnit::METERS);
    finish(KVH_OUTPUT_AUTOMOTIVE, time);
    return true;
}
