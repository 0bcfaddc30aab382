/*
 * Turns byte chunks into SBG log frames and publishes the enabled ones as values on the node's
 * outputs. Chunks enter through onInput or decodeSbg and go to a ByteStreamFrame, which calls back
 * into cutFrame for the length, checkFrame for integrity and decodeOneSbgSentence for the content.
 * That last step picks a decoder by message id; the decoder copies the payload into its own member
 * record, fills the output and ends in finish, which dates and sends it. The framer exists only
 * once the constructor has accepted the revision, so both entry points test for it.
 */
#include "nodes/sbg/NodeSbg.h"

#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/stream/StreamValues.h"
#include "utils/Utils.h"
#include "utils/math/MathUtils.h"
#include "utils/network/PortSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

CORVANE_NODE_KIND(NodeSbg, "sbg");

using namespace StreamValues;

namespace {

// 180 divided by pi; the inertial and EKF angles arrive in radians, the GNSS ones in degrees.
constexpr float RAD_TO_DEG = 57.29578f;
constexpr float MS_TO_KNOTS = 1.9438444f;
constexpr int8_t POSITION_DECIMALS = 7;

// Takes a payload of at least `minLength` bytes into the node's copy of its
// log, at most the record's size: newer firmware appends fields.
template <typename Record>
bool take(Record& record, const uint8_t* payload, size_t n, size_t minLength = sizeof(Record))
{
    // Testing before the copy leaves the previous record whole when a payload is too short.
    if (n < minLength)
        return false;
    // A plain copy parses the payload because the records are packed and big-endian builds are
    // refused. When minLength is below the record's size, the bytes beyond n keep what an earlier
    // log left there, so the caller must check n before using those fields.
    memcpy(&record, payload, std::min(n, sizeof(Record)));
    return true;
}

const char* const SOLUTION_FLAGS[] = {"EKF_AttitudeValid", "EKF_HeadingValid", "EKF_VelocityValid",
                                      "EKF_PositionValid"};

// Splits the status word shared by the Euler and navigation logs: bits 0 to 3 hold the mode, bits
// 4 to 7 the validity flags and bit 27 the alignment flag. For 0x08000032 the mode is 2, attitude
// and heading are valid and the alignment flag is true. The raw word goes out too, for the bits
// not split here.
void solutionStatus(NodeData& out, uint32_t status)
{
    setInt(out, "EKF_SolutionStatus", int32_t(status));
    setInt(out, "EKF_SolutionMode", int32_t(status & 0x0F));
    setBits(out, status >> 4, SOLUTION_FLAGS);
    setBool(out, "EKF_AlignValid", (status >> 27) & 1u);
}

float knots(float north, float east) { return std::hypot(north, east) * MS_TO_KNOTS; }

} // namespace

namespace Sbg {

// Skips the two sync bytes and covers the four header bytes after them plus the payload, so a
// 26-byte status log is summed over 30 bytes. The caller must have the whole payload in memory.
uint16_t frameCrc(const uint8_t* frame, size_t payloadLength)
{
    return Utils::crc16reflected(frame + 2, payloadLength + 4);
}

} // namespace Sbg

// Reads the log switches and connects the framer to this node. A refused revision returns before
// the framer is made, so the node stays in ERROR and onInput and decodeSbg do nothing.
NodeSbg::NodeSbg(const Json::Value& value) : Node(value)
{
    if (!NodeRevision::matches(value, 2)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    m_decodeMsg01 = PortSettings::flag(value, "msg01", false);
    m_decodeMsg02 = PortSettings::flag(value, "msg02", false);
    m_decodeMsg03 = PortSettings::flag(value, "msg03", false);
    m_decodeMsg06 = PortSettings::flag(value, "msg06", false);
    m_decodeMsg08 = PortSettings::flag(value, "msg08", false);
    m_decodeMsg09 = PortSettings::flag(value, "msg09", false);
    m_decodeMsg13 = PortSettings::flag(value, "msg13", false);
    m_decodeMsg14 = PortSettings::flag(value, "msg14", false);
    m_decodeMsg15 = PortSettings::flag(value, "msg15", false);

    ByteStreamFrame::Protocol p;
    p.tag = "SBG";
    p.capacity = INPUT_BUFFER_SIZE;
    p.maxFrame = Sbg::MAX_LENGTH;
    p.cut = &NodeSbg::cutFrame;
    p.check = &NodeSbg::checkFrame;
    // The framer counts whole frames, the decoders payload bytes. The subtraction cannot wrap,
    // since cutFrame announces at least 9 bytes, the size of a frame with an empty payload.
    p.decode = [this](const uint8_t* frame, size_t length, const TimeStampElt& time) {
        return decodeOneSbgSentence(frame, length - Sbg::FRAME_EXTRA, time);
    };
    p.warn = [this](const std::string& reason) { setState(WARNING, reason, false); };
    m_frame.reset(new ByteStreamFrame(std::move(p)));
}

NodeSbg::~NodeSbg() = default;

// Judges one possible frame start: skip when the bytes cannot begin a frame, needMore while they
// still might, otherwise the full frame length. The first byte is read without a test, so avail
// must be at least 1.
ByteStreamFrame::Cut NodeSbg::cutFrame(const uint8_t* bytes, size_t avail)
{
    using Cut = ByteStreamFrame::Cut;
    if (bytes[0] != Sbg::SYNC1)
        return Cut::skip();
    // A lone 0xFF at the end of a chunk may be half of a sync pair, so it waits for the next byte.
    if (avail < 2)
        return Cut::needMore();
    if (bytes[1] != Sbg::SYNC2)
        return Cut::skip();
    if (avail < Sbg::HEAD_SIZE)
        return Cut::needMore();
    // Low byte first: length bytes 0x1A 0x00 mean 26 payload bytes, hence a frame of 35.
    size_t n = size_t(bytes[4]) | size_t(bytes[5]) << 8;
    // No log is that long: a false start, not a frame to wait for.
    if (n > Sbg::MAX_PAYLOAD)
        return Cut::skip();
    return Cut::frame(n + Sbg::FRAME_EXTRA);
}

// Needs the complete frame at the length cutFrame gave: the trailer is located from it, with the
// CRC at 6 + n and 7 + n and the end byte at 8 + n.
bool NodeSbg::checkFrame(const uint8_t* frame, size_t length, std::string& reason)
{
    size_t n = length - Sbg::FRAME_EXTRA;
    uint16_t crc = uint16_t(frame[6 + n] | frame[7 + n] << 8);
    if (frame[8 + n] == Sbg::ETX && crc == Sbg::frameCrc(frame, n))
        return true;
    reason = "Skip invalid frame MsgID=" + std::to_string(frame[2]);
    return false;
}

void NodeSbg::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (m_frame && message)
        m_frame->onMessage(*this, *message);
}

void NodeSbg::decodeSbg(const char* bytes, size_t size, const timespec* time)
{
    if (m_frame)
        m_frame->feed(*this, bytes, size, time);
}

// Routes a frame by message id. The result is false for another class, an unknown id, a log that
// is switched off or a payload too short for its record. It is true for a decoded log even when no
// output is declared and nothing was sent.
bool NodeSbg::decodeOneSbgSentence(const uint8_t* frame, size_t n, const TimeStampElt& time)
{
    if (frame[3] != ECOM_CLASS_LOG_ECOM_0)
        return false;
    const uint8_t* payload = frame + Sbg::HEAD_SIZE;
    switch (frame[2]) {
    // The setting is tested first in each case, so a disabled log is not even copied into its
    // record.
    case ECOM_LOG_STATUS: return m_decodeMsg01 && decodeStatus(payload, n, time);
    case ECOM_LOG_UTC_TIME: return m_decodeMsg02 && decodeUtcTime(payload, n, time);
    case ECOM_LOG_IMU_DATA: return m_decodeMsg03 && decodeImuData(payload, n, time);
    case ECOM_LOG_EKF_EULER: return m_decodeMsg06 && decodeEkfEuler(payload, n, time);
    case ECOM_LOG_EKF_NAV: return m_decodeMsg08 && decodeEkfNav(payload, n, time);
    case ECOM_LOG_SHIP_MOTION: return m_decodeMsg09 && decodeShipMotion(payload, n, time);
    case ECOM_LOG_GPS1_VEL: return m_decodeMsg13 && decodeGpsVel(payload, n, time);
    case ECOM_LOG_GPS1_POS: return m_decodeMsg14 && decodeGpsPos(payload, n, time);
    case ECOM_LOG_GPS1_HDT: return m_decodeMsg15 && decodeGpsHdt(payload, n, time);
    default: return false;
    }
}

// Last step of a decoder, called once the log's fields are set because it sends the output. The
// pointer is not tested here; the decoders have already returned when the output is missing.
void NodeSbg::finish(uint8_t output, uint32_t timeStamp, const TimeStampElt& time)
{
    NodeData& out = *getOutput(output);
    // Microseconds to milliseconds. Dividing while still unsigned keeps the largest stamp,
    // 4294967295, in range as 4294967; casting first would make the upper half negative.
    setInt(out, "TimeStamp", int32_t(timeStamp / 1000), PhysicalUnit::MILLISECONDS);
    ByteStreamFrame::stamp(out, time);
    send(&out, output);
}

// Names are matched to bits by their position in the tables, so inserting one in the middle would
// relabel those behind it.
bool NodeSbg::decodeStatus(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const GENERAL[] = {"Main_PowerOk",  "IMU_PowerOK", "GPS_PowerOk", "SettingsOk",
                                          "TemperatureOk", "DataLogOk",   "CPU_Ok"};
    static const char* const AIDING[] = {"GPS1_POS_rcv", "GPS1_VEL_rcv", "GPS1_HDT_rcv", "GPS1_UTC_rcv", "GPS2_POS_rcv",
                                         "GPS2_VEL_rcv", "GPS2_HDT_rcv", "GPS2_UTC_rcv", "Mag_rcv",      "Odo_rcv",
                                         "DVL_rcv",      "USBL_rcv",     "Depth_rcv",    "Air_data_rcv"};
    Sbg::sbg_ecom_log_status_t& m = m_statusMsg;
    if (!take(m, payload, n))
        return false;
    NodeData* o = getOutput(OUT_LOG_STATUS);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    setBits(out, m.general_status, GENERAL);
    setInt(out, "ComStatus", int32_t(m.com_status));
    setBits(out, m.aiding_status, AIDING);
    setInt(out, "UpTime", int32_t(m.up_time), PhysicalUnit::SECONDS);
    finish(OUT_LOG_STATUS, m.time_stamp, time);
    return true;
}

bool NodeSbg::decodeUtcTime(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    Sbg::sbg_ecom_log_utc_t& m = m_utcTimeMsg;
    if (!take(m, payload, n))
        return false;
    NodeData* o = getOutput(OUT_LOG_UTC_TIME);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    // Four fields share this word: bit 0, bits 1 to 4, bit 5 and bits 6 to 9. A value of 0xA7
    // gives stable input true, status 3, UTC sync true and UTC status 2.
    const uint16_t clock = m.clock_status;
    setBool(out, "Clk_StableInput", clock & 1u);
    setInt(out, "Clk_Status", (clock >> 1) & 0x0F);
    setBool(out, "Clk_UTC_Sync", (clock >> 5) & 1u);
    setInt(out, "Clk_UTC_Status", (clock >> 6) & 0x0F);
    // At most 10 and 12 characters: fields out of range are cut, never overrun.
    char text[48];
    // In-range fields give exactly 10 characters. The widest case, 65535-255-255, has 13, which
    // still fits the buffer before the cut.
    snprintf(text, sizeof text, "%04u-%02u-%02u", unsigned(m.year), unsigned(m.month), unsigned(m.day));
    text[10] = '\0';
    setText(out, "UTC_Date", text, PhysicalUnit::DATE);
    // Milliseconds are truncated, not rounded: 123456789 ns prints as 123.
    snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", unsigned(m.hour), unsigned(m.min), unsigned(m.sec),
             unsigned(m.nanosec / 1000000));
    text[12] = '\0';
    setText(out, "UTC_Time", text, PhysicalUnit::TIME);
    // A full week is 604800000 ms, which fits a signed 32-bit value.
    setInt(out, "GPS_TimeOfWeek", int32_t(m.gps_tow), PhysicalUnit::MILLISECONDS);
    finish(OUT_LOG_UTC_TIME, m.time_stamp, time);
    return true;
}

// The name tables run parallel to the record's arrays, with index 0, 1 and 2 for X, Y and Z, so
// each pass of the loop fills one axis.
bool NodeSbg::decodeImuData(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const STATUS[] = {"IMU_ComOk",   "IMU_Ok",      "IMU_accX_Ok",    "IMU_accY_Ok",
                                         "IMU_accZ_Ok", "IMU_gyroX_Ok", "IMU_gyroY_Ok",  "IMU_gyroZ_Ok",
                                         "IMU_accInRange", "IMU_gyroInRange"};
    static const char* const ACC[] = {"IMU_accX", "IMU_accY", "IMU_accZ"};
    static const char* const GYRO[] = {"IMU_gyroX", "IMU_gyroY", "IMU_gyroZ"};
    static const char* const DVEL[] = {"IMU_deltaVel_X", "IMU_deltaVel_Y", "IMU_deltaVel_Z"};
    static const char* const DANGLE[] = {"IMU_deltaAngle_X", "IMU_deltaAngle_Y", "IMU_deltaAngle_Z"};
    Sbg::sbg_ecom_log_imu_data_t& m = m_imuDataMsg;
    if (!take(m, payload, n))
        return false;
    NodeData* o = getOutput(OUT_LOG_IMU_DATA);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    setBits(out, m.imu_status, STATUS);
    for (int i = 0; i < 3; ++i) {
        setFloat(out, ACC[i], m.accel[i], PhysicalUnit::METERS_PER_SQUARE_SECOND);
        setFloat(out, GYRO[i], m.gyro[i] * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
        setFloat(out, DVEL[i], m.delta_vel[i], PhysicalUnit::METERS_PER_SQUARE_SECOND);
        setFloat(out, DANGLE[i], m.delta_angle[i] * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
    }
    setFloat(out, "Temp_Internal", m.temp, PhysicalUnit::CELSIUS);
    finish(OUT_LOG_IMU_DATA, m.time_stamp, time);
    return true;
}

// Angles are converted before they are wrapped, because the wrap works in degrees: a roll of
// 1.5708 rad goes in as 90. The accuracies are widths, not directions, so they are converted but
// not wrapped.
bool NodeSbg::decodeEkfEuler(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    Sbg::sbg_ecom_log_ekf_euler_t& m = m_ekfEulerMsg;
    if (!take(m, payload, n))
        return false;
    NodeData* o = getOutput(OUT_LOG_EKF_EULER);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    setFloat(out, "EKF_Roll", MathUtils::modulo180(m.roll * RAD_TO_DEG), PhysicalUnit::ANGULAR_DEGREES_180);
    setFloat(out, "EKF_Pitch", MathUtils::modulo180(m.pitch * RAD_TO_DEG), PhysicalUnit::ANGULAR_DEGREES_180);
    setFloat(out, "EKF_Yaw", MathUtils::modulo360(m.yaw * RAD_TO_DEG), PhysicalUnit::ANGULAR_DEGREES_360);
    setFloat(out, "EKF_Roll_accuracy", m.roll_acc * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES);
    setFloat(out, "EKF_Pitch_accuracy", m.pitch_acc * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES);
    setFloat(out, "EKF_Yaw_accuracy", m.yaw_acc * RAD_TO_DEG, PhysicalUnit::ANGULAR_DEGREES);
    solutionStatus(out, m.solution_status);
    finish(OUT_LOG_EKF_EULER, m.time_stamp, time);
    return true;
}

bool NodeSbg::decodeEkfNav(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const VEL[] = {"EKF_VelocityNorth", "EKF_VelocityEast", "EKF_VelocityDown"};
    static const char* const VEL_ACC[] = {"EKF_VelocityN_accuracy", "EKF_VelocityE_accuracy", "EKF_VelocityD_accuracy"};
    Sbg::sbg_ecom_log_ekf_nav_t& m = m_ekfNavMsg;
    if (!take(m, payload, n))
        return false;
    NodeData* o = getOutput(OUT_LOG_EKF_NAV);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    for (int i = 0; i < 3; ++i) {
        setFloat(out, VEL[i], m.velocity[i], PhysicalUnit::METERS_PER_SECOND);
        setFloat(out, VEL_ACC[i], m.velocity_acc[i], PhysicalUnit::METERS_PER_SECOND);
    }
    // The record holds the position as doubles: a float carries about seven significant digits,
    // too few for seven decimals of a degree.
    setPosition(out, "EKF_Latitude", m.latitude, POSITION_DECIMALS);
    setPosition(out, "EKF_Longitude", m.longitude, POSITION_DECIMALS);
    // Altitude and undulation go out separately and are not added together here.
    setDouble(out, "EKF_Altitude", m.altitude, PhysicalUnit::METERS);
    setFloat(out, "EKF_Undulation", m.undulation, PhysicalUnit::METERS);
    setFloat(out, "EKF_Latitude_accuracy", m.latitude_acc, PhysicalUnit::METERS);
    setFloat(out, "EKF_Longitude_accuracy", m.longitude_acc, PhysicalUnit::METERS);
    setFloat(out, "EKF_Altitude_accuracy", m.altitude_acc, PhysicalUnit::METERS);
    solutionStatus(out, m.solution_status);
    setFloat(out, "EKF_SOG", knots(m.velocity[0], m.velocity[1]), PhysicalUnit::NAUTICAL_KNOTS);
    finish(OUT_LOG_EKF_NAV, m.time_stamp, time);
    return true;
}

// The values pass through without conversion. The status flags do not gate them: heave is sent
// even when its valid flag is clear, so a consumer has to look at the flags.
bool NodeSbg::decodeShipMotion(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const ACC[] = {"ship_accX", "ship_accY", "ship_accZ"};
    static const char* const VEL[] = {"ship_velX", "ship_velY", "ship_velZ"};
    static const char* const STATUS[] = {"ship_HeaveValid",     "ship_HeaveVelAided", "ship_SurgeSwayIncluded",
                                         "ship_PeriodIncluded", "ship_PeriodValid",   "ship_SwellMode"};
    Sbg::sbg_ecom_log_ship_motion_t& m = m_shipMotionMsg;
    if (!take(m, payload, n))
        return false;
    NodeData* o = getOutput(OUT_LOG_SHIP_MOTION);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    setFloat(out, "ship_HeavePeriod", m.heave_period, PhysicalUnit::SECONDS);
    setFloat(out, "ship_Surge", m.surge, PhysicalUnit::METERS);
    setFloat(out, "ship_Sway", m.sway, PhysicalUnit::METERS);
    setFloat(out, "ship_Heave", m.heave, PhysicalUnit::METERS);
    for (int i = 0; i < 3; ++i) {
        setFloat(out, ACC[i], m.accel[i], PhysicalUnit::METERS_PER_SQUARE_SECOND);
        setFloat(out, VEL[i], m.vel[i], PhysicalUnit::METERS_PER_SECOND);
    }
    setBits(out, m.heave_status, STATUS);
    finish(OUT_LOG_SHIP_MOTION, m.time_stamp, time);
    return true;
}

bool NodeSbg::decodeGpsVel(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const STATUS[] = {"GPS_VelSolComputed", "GPS_VelInsuffObs", "GPS_VelInternalErr",
                                         "GPS_VelLimit"};
    static const char* const VEL[] = {"GPS_VelocityNorth", "GPS_VelocityEast", "GPS_VelocityDown"};
    static const char* const VEL_ACC[] = {"GPS_VelocityN_accuracy", "GPS_VelocityE_accuracy", "GPS_VelocityD_accuracy"};
    Sbg::sbg_ecom_log_gps1_vel_t& m = m_gpsVelMsg;
    if (!take(m, payload, n))
        return false;
    NodeData* o = getOutput(OUT_LOG_GPS1_VEL);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    setBits(out, m.gps_vel_status, STATUS);
    // Six bits, 6 to 11: a status of 0x1C0 gives type 7.
    setInt(out, "GPS_VelocityType", int32_t((m.gps_vel_status >> 6) & 0x3F));
    setInt(out, "GPS_TimeOfWeek", int32_t(m.gps_tow), PhysicalUnit::MILLISECONDS);
    for (int i = 0; i < 3; ++i) {
        setFloat(out, VEL[i], m.vel[i], PhysicalUnit::METERS_PER_SECOND);
        setFloat(out, VEL_ACC[i], m.vel_acc[i], PhysicalUnit::METERS_PER_SECOND);
    }
    // Already in degrees, unlike the EKF angles, so it is wrapped without a conversion and
    // published under two names.
    const float course = MathUtils::modulo360(m.course);
    setFloat(out, "GPS_Course", course, PhysicalUnit::ANGULAR_DEGREES_360);
    setFloat(out, "GPS_COG", course, PhysicalUnit::ANGULAR_DEGREES_360);
    setFloat(out, "GPS_Course_accuracy", m.course_acc, PhysicalUnit::ANGULAR_DEGREES);
    setFloat(out, "GPS_SOG", knots(m.vel[0], m.vel[1]), PhysicalUnit::NAUTICAL_KNOTS);
    finish(OUT_LOG_GPS1_VEL, m.time_stamp, time);
    return true;
}

bool NodeSbg::decodeGpsPos(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const STATUS[] = {"GPS_PosSolComputed", "GPS_PosInsuffObs", "GPS_PosInternalErr",
                                         "GPS_PosHeightLimit"};
    static const char* const ACCU[] = {"GPS_Latitude_accuracy", "GPS_Longitude_accuracy", "GPS_Altitude_accuracy"};
    Sbg::sbg_ecom_log_gps1_pos_t& m = m_gpsPosMsg;
    if (!take(m, payload, n))
        return false;
    NodeData* o = getOutput(OUT_LOG_GPS1_POS);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    setInt(out, "GPS_Pos_Status", int32_t(m.gps_pos_status));
    setBits(out, m.gps_pos_status, STATUS);
    setInt(out, "GPS_PositionType", int32_t((m.gps_pos_status >> 6) & 0x3F));
    setInt(out, "GPS_TimeOfWeek", int32_t(m.gps_tow), PhysicalUnit::MILLISECONDS);
    setPosition(out, "GPS_Latitude", m.latitude, POSITION_DECIMALS);
    setPosition(out, "GPS_Longitude", m.longitude, POSITION_DECIMALS);
    setDouble(out, "GPS_Altitude", m.altitude, PhysicalUnit::METERS);
    setFloat(out, "GPS_Undulation", m.undulation, PhysicalUnit::METERS);
    for (int i = 0; i < 3; ++i)
        setFloat(out, ACCU[i], m.pos_accu[i], PhysicalUnit::METERS);
    setInt(out, "GPS_SV_used", int32_t(m.num_sv_used));
    setInt(out, "GPS_BaseStationId", int32_t(m.base_station_id));
    // Hundredths of a second: 250 becomes 2.5 s, and the largest 16-bit value 655.35 s.
    setFloat(out, "GPS_DiffDataAge", float(m.diff_age) * 0.01f, PhysicalUnit::SECONDS);
    finish(OUT_LOG_GPS1_POS, m.time_stamp, time);
    return true;
}

// Accepts payloads from 26 bytes, four fewer than the record, so the trailing baseline may be
// absent. The member then still holds bytes of an earlier log, which is why n decides what is
// published: NaN for 26 to 29 bytes, the received value from 30 on.
bool NodeSbg::decodeGpsHdt(const uint8_t* payload, size_t n, const TimeStampElt& time)
{
    static const char* const STATUS[] = {"GPS_HdtSolComputed", "GPS_HdtInsuffObs", "GPS_HdtInternalErr",
                                         "GPS_HdtHeightLimit"};
    Sbg::sbg_ecom_log_gps1_hdt_t& m = m_gpsHdtMsg;
    if (!take(m, payload, n, Sbg::HDT_MIN_LENGTH))
        return false;
    NodeData* o = getOutput(OUT_LOG_GPS1_HDT);
    if (!o)
        return true; // decoded, no output declared for it
    NodeData& out = *o;
    setBits(out, m.gps_hdt_status, STATUS);
    setInt(out, "GPS_TimeOfWeek", int32_t(m.gps_tow), PhysicalUnit::MILLISECONDS);
    setFloat(out, "GPS_HeadingTrue", MathUtils::modulo360(m.true_heading), PhysicalUnit::ANGULAR_TRUE_DEGREES);
    setFloat(out, "GPS_HdtAccu", m.true_heading_accu, PhysicalUnit::ANGULAR_DEGREES);
    setFloat(out, "GPS_Pitch", MathUtils::modulo180(m.pitch), PhysicalUnit::ANGULAR_DEGREES_180);
    setFloat(out, "GPS_PitchAccu", m.pitch_accu, PhysicalUnit::ANGULAR_DEGREES);
    // Older firmware sends no baseline: a log without it measures none, and
    // the last one must not look current.
    setFloat(out, "GPS_Baseline", n >= Sbg::HDT_WITH_BASELINE ? m.baseline : NAN, PhysicalUnit::METERS);
    finish(OUT_LOG_GPS1_HDT, m.time_stamp, time);
    return true;
}
