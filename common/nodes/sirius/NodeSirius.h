#pragma once
// "sirius": the frames of a SIRIUS bus-sensor system received over UDP on
// "localport". A frame (813 bytes) opens with "SIRIUS" and a NUL byte, then a
// version byte, the temperature scale (float32) and three bus records of 267
// bytes: enabled flag, name (1 to 7 printable characters and a NUL), error
// code, sensor count (at most 64) and 64 sensor records (logical id 0 to 63,
// info: bit 0 detected, bits 1 to 7 type; a contact's state byte or a
// temperature's int16). Multi-byte fields are little-endian.
//
// Every value goes on output 0: "<bus>_err" and one per sensor, named
// "%s_%2x" from the bus name and logical id: a contact's state as an integer,
// a temperature times the scale in degrees Celsius, 65535 for a sensor not
// detected or of another type. A disabled bus ends the frame. A bad bus name,
// sensor count or logical id is logged and abandons the frame unsent.
//
// Datagrams are gathered in a buffer of two frames; after each datagram every
// complete frame in it is decoded, in order, one send each. Garbage before a
// frame is dropped; the opening pattern is matched byte by byte, and a byte
// that breaks a partial match is dropped with it.

#include "nodes/ThreadedNode.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class ThreadUdp;

class NodeSirius : public ThreadedNode
{
public:
    static constexpr size_t INPUT_BUFFER_SIZE = 1626;
    static constexpr size_t PATTERN_SIZE = 7;
    static constexpr size_t FRAME_SIZE = 813;
    static constexpr size_t BODY_SIZE = FRAME_SIZE - PATTERN_SIZE; // 806
    static constexpr size_t BUS_COUNT = 3;
    static constexpr size_t BUS_SIZE = 267;
    static constexpr size_t MAX_SENSORS = 64;
    static constexpr uint8_t MAX_LOGICAL_ID = 63;
    enum SiriusSensorType : uint8_t { Contact = 0, Temperature = 1 };

    explicit NodeSirius(const Json::Value& value);
    ~NodeSirius() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;

    // The UDP thread's input callback; `node` is the NodeSirius.
    static void dataCallback(void* node, const char* bytes, size_t length);
    // One datagram: stored, then every complete frame decoded and sent.
    void onDatagram(const char* bytes, size_t length);
    // Decodes one frame body (the 806 bytes after the pattern) into output 0
    // and sends it; false when the frame was abandoned.
    bool decodeFrame(const uint8_t* body);

    uint16_t localPort() const { return m_localPort; }
    size_t buffered() const { return m_buffer.size(); }

private:
    // Drops bytes up to the opening pattern; true once it is found.
    bool sync();

    std::vector<uint8_t> m_buffer;
    bool m_synced = false;
    ThreadUdp* m_pThreadUdp = nullptr;
    uint16_t m_localPort = 0;
};
