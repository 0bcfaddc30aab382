#pragma once
// "kvh": decodes the binary packets of a KVH inertial navigation unit,
// received as opaque byte chunks, into system state, raw sensor, velocity,
// heading, heave, north-seeking and automotive values. Eight packet kinds
// are switched on by their settings ("p20" ... "p73"), each going to its own
// output with "KLV_TS", the arrival time of the packet's first byte, when
// the chunks were dated.
//
// Packets are cut by ByteStreamFrame (tag "KVH"): a header whose LRC holds
// opens a packet; a bad LRC right after a packet is reported ("Skip invalid
// frame: bad header LRC") and the search goes on byte by byte; a packet whose
// CRC fails is reported ("Skip invalid frame: bad data CRC, MsgID=<id>") and
// costs its first byte only, since a header can pass the one-byte LRC by
// chance inside data.

#include "nodes/Node.h"
#include "nodes/kvh/KvhPackets.h"
#include "nodes/stream/ByteStreamFrame.h"

#include <memory>

class NodeKvh : public Node
{
public:
    using TimeStampElt = ByteStreamFrame::TimeStampElt;

    static constexpr size_t KVH_INPUT_BUFFER_SIZE = 102400;
    static constexpr uint8_t KVH_OUTPUT_SYSTEM_STATE = 0;
    static constexpr uint8_t KVH_OUTPUT_RAW_SENSORS = 1;
    static constexpr uint8_t KVH_OUTPUT_BODY_VELOCITY = 2;
    static constexpr uint8_t KVH_OUTPUT_EXT_BODY_VELOCITY = 3;
    static constexpr uint8_t KVH_OUTPUT_EXT_HEADING = 4;
    static constexpr uint8_t KVH_OUTPUT_HEAVE = 5;
    static constexpr uint8_t KVH_OUTPUT_NORTH_SEEKING_STATUS = 6;
    static constexpr uint8_t KVH_OUTPUT_AUTOMOTIVE = 7;

    explicit NodeKvh(const Json::Value& value);
    ~NodeKvh() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Stores one chunk and decodes the complete packets.
    void decodeKvh(const char* bytes, size_t size, const timespec* time);
    // Decodes one checked packet of `payloadLength` payload bytes; true when
    // it was decoded and sent.
    bool decodeOneKvhSentence(const uint8_t* packet, size_t payloadLength, const TimeStampElt& time);

    // The packet rule: a header whose LRC holds; the packet's whole length.
    static ByteStreamFrame::Cut cutPacket(const uint8_t* bytes, size_t avail);
    static bool checkPacket(const uint8_t* packet, size_t length, std::string& reason);

    ByteStreamFrame* frame() { return m_frame.get(); }

private:
    bool decodeSystemState(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeRawSensors(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeBodyVelocity(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeExtBodyVelocity(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeExtHeading(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeHeave(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeNorthSeekingStatus(const uint8_t* payload, size_t n, const TimeStampElt& time);
    bool decodeAutomotive(const uint8_t* payload, size_t n, const TimeStampElt& time);
    // "KLV_TS" and the send of one decoded packet.
    void finish(uint8_t output, const TimeStampElt& time);

    std::unique_ptr<ByteStreamFrame> m_frame; // none when the revision is refused

    bool m_decodeP20 = false;
    bool m_decodeP28 = false;
    bool m_decodeP36 = false;
    bool m_decodeP47 = false;
    bool m_decodeP48 = false;
    bool m_decodeP58 = false;
    bool m_decodeP71 = false;
    bool m_decodeP73 = false;

    Kvh::system_state_packet_t m_SystemStatePacket{};
    Kvh::raw_sensors_packet_t m_RawSensorsPacket{};
    Kvh::body_velocity_packet_t m_BodyVelocityPacket{};
    Kvh::external_body_velocity_packet_t m_ExtBodyVelocityPacket{};
    Kvh::external_heading_packet_t m_ExtHeadingPacket{};
    Kvh::heave_packet_t m_HeavePacket{};
    Kvh::north_seeking_status_packet_t m_NorthSeekingStatusPacket{};
    Kvh::automotive_packet_t m_AutomotivePacket{};
};
