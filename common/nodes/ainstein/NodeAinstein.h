#pragma once
// "ainstein": the altitude and signal-to-noise ratio of an Ainstein radar
// altimeter, read either as a serial byte stream (opaque chunks from a port
// node) or as CAN frames ("protocol" "CAN").
//
// Serial frames are 6 bytes: FE, version id ("uartid"), altitude uint16
// little-endian in centimetres, SNR, and the sum of bytes 1 to 4 modulo 256.
// They are cut by ByteStreamFrame (tag "Ainstein"): every frame must open
// with FE, and a frame failing its version or checksum test costs one byte,
// so a byte lost on the line costs only the frame it fell in.
//
// A CAN frame whose 29-bit identifier is "canid" (hexadecimal text) and that
// carries at least 4 data bytes holds the altitude and the SNR, both uint16
// big-endian.
//
// Output 0: "altitude" (metres, NaN until the first frame) and "KLV_TS";
// output 1: "SNR". Each decoded frame sends output 0, then output 1. The
// node becomes OPERATIONAL at its first decoded frame, once in its life.

#include "nodes/Node.h"
#include "nodes/stream/ByteStreamFrame.h"

#include <cstdint>
#include <memory>

class NodeAinstein : public Node
{
public:
    using TimeStampElt = ByteStreamFrame::TimeStampElt;

    static constexpr uint16_t INPUT_BUFFER_SIZE = 20480;
    static constexpr size_t MSG_LENGTH = 6;
    static constexpr uint8_t SYNC = 0xFE;
    static constexpr const char* NO_INPUT = "No opaque or can variable on input";
    static constexpr const char* BAD_VERSION = "Skip invalid frame: bad version ID";
    static constexpr const char* BAD_CHECKSUM = "Skip invalid frame: invalid checksum";

    explicit NodeAinstein(const Json::Value& value);
    ~NodeAinstein() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Stores one serial chunk and decodes its complete frames.
    void decodeAinsteinSerial(const char* fragment, size_t size, const timespec* time);
    // The values of one good serial frame, sent; always true.
    bool decodeOneAinsteinSentence(const uint8_t* frame, const TimeStampElt& time);
    // The values of one accepted CAN frame's data, sent.
    void decodeAinsteinCan(const uint8_t* data, const TimeStampElt& time);

    // "canid" as the node reads it: hexadecimal text, leading blanks and
    // "0x" allowed, up to the first character that is not a digit.
    static uint32_t parseCanId(const std::string& text);

    bool canProtocol() const { return m_canProtocol; }
    uint32_t canId() const { return m_canId; }
    uint8_t uartVersionId() const { return m_uartVersionId; }

private:
    void recognised();

    bool m_once = false;
    bool m_canProtocol = false;
    bool m_refused = false; // "uartid" or "canid" was refused: nothing is decoded
    uint8_t m_uartVersionId = 0;
    uint32_t m_canId = 0;
    std::unique_ptr<ByteStreamFrame> m_frame;
};
