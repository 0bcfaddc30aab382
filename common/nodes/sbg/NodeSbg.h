#pragma once
// "sbg": decodes the binary logs of an SBG inertial unit, received as opaque
// byte chunks, into status, time, inertial, attitude, navigation, ship motion
// and GNSS values. Each of nine logs is switched on by its own setting
// ("msg01" ... "msg15") and goes to its own output; each output carries
// "KLV_TS", the arrival time of the frame's first byte, when the chunks were
// dated.
//
// Frames are cut by ByteStreamFrame (tag "SBG"). A frame needs its sync
// bytes, a payload length of at most 4086, its CRC and its end byte; a frame
// that fails the CRC or the end byte is reported ("Skip invalid frame
// MsgID=<id>") and costs its first byte only, so frames behind a false start
// are still found. A payload longer than the log's record (newer firmware)
// is read up to the record's size.

#include "nodes/Node.h"
#include "nodes/sbg/SbgLogs.h"
#include "nodes/stream/ByteStreamFrame.h"

#include <memory>

class NodeSbg : public Node
{
public:
    using TimeStampElt = ByteStreamFrame::TimeStampElt;

    static constexpr size_t INPUT_BUFFER_SIZE = 102400;
    static constexpr uint8_t ECOM_CLASS_LOG_ECOM_0 = 0;
    static constexpr uint8_t ECOM_LOG_STATUS = 1;
    static constexpr uint8_t ECOM_LOG_UTC_TIME = 2;
    static constexpr uint8_t ECOM_LOG_IMU_DATA = 3;
    static constexpr uint8_t ECOM_LOG_EKF_EULER = 6;
    static constexpr uint8_t ECOM_LOG_EKF_NAV = 8;
    static constexpr uint8_t ECOM_LOG_SHIP_MOTION = 9;
    static constexpr uint8_t ECOM_LOG_GPS1_VEL = 13;
    static constexpr uint8_t ECOM_LOG_GPS1_POS = 14;
    static constexpr uint8_t ECOM_LOG_GPS1_HDT = 15;
    static constexpr uint8_t OUT_LOG_STATUS = 0;
    static constexpr uint8_t OUT_LOG_UTC_TIME = 1;
    static constexpr uint8_t OUT_LOG_IMU_DATA = 2;
    static constexpr uint8_t OUT_LOG_EKF_EULER = 3;
    static constexpr uint8_t OUT_LOG_EKF_NAV = 4;
    static constexpr uint8_t OUT_LOG_SHIP_MOTION = 5;
    static constexpr uint8_t OUT_LOG_GPS1_VEL = 6;
    static constexpr uint8_t OUT_LOG_GPS1_POS = 7;
    static constexpr uint8_t OUT_LOG_GPS1_HDT = 8;

    explicit NodeSbg(const Json::Value& value);
    ~NodeSbg() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Stores one chunk and decodes the complete frames (the node's input
    // step without the message around it).
    void decodeSbg(const char* bytes, size_t size, const timespec* time);
    // Decodes one checked frame of `payloadLength` payload bytes; true when
    // a log was decoded and sent.
    bool decodeOneSbgSentence(const uint8_t* frame, size_t payloadLength, const TimeStampElt& time);

    // The frame rule: a frame starts with 0xFF 0x5A and a length of at most
    // 4086; its whole length, once the head is there.
    static ByteStreamFrame::Cut cutFrame(const uint8_t* bytes, size_t avail);
    // CRC and end byte of a whole frame; the WARNING text when bad.
    static bool checkFrame(const uint8_t* frame, size_t length, std::string& reason);

    ByteStreamFrame* frame() { return m_frame.get(); }

private:
    bool decodeStatus(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeUtcTime(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeImuData(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeEkfEuler(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeEkfNav(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeShipMotion(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeGpsVel(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeGpsPos(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeGpsHdt(const uint8_t* payload, size_t n, const TimeStampElt& time);
    // Time stamp, "KLV_TS" and the send of one decoded log.
    void finish(uint8_t output, uint32_t timeStamp, const TimeStampElt& time);

    std::unique_ptr<ByteStreamFrame> m_frame; // none when the revision is refused

    bool m_decodeMsg01 = false;
    bool m_decodeMsg02 = false;
    bool m_decodeMsg03 = false;
    bool m_decodeMsg06 = false;
    bool m_decodeMsg08 = false;
    bool m_decodeMsg09 = false;
    bool m_decodeMsg13 = false;
    bool m_decodeMsg14 = false;
    bool m_decodeMsg15 = false;

    Sbg::sbg_ecom_log_status_t m_statusMsg{};
    Sbg::sbg_ecom_log_utc_t m_utcTimeMsg{};
    Sbg::sbg_ecom_log_imu_data_t m_imuDataMsg{};
    Sbg::sbg_ecom_log_ekf_euler_t m_ekfEulerMsg{};
    Sbg::sbg_ecom_log_ekf_nav_t m_ekfNavMsg{};
    Sbg::sbg_ecom_log_ship_motion_t m_shipMotionMsg{};
    Sbg::sbg_ecom_log_gps1_vel_t m_gpsVelMsg{};
    Sbg::sbg_ecom_log_gps1_pos_t m_gpsPosMsg{};
    Sbg::sbg_ecom_log_gps1_hdt_t m_gpsHdtMsg{};
};
