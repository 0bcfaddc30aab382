#pragma once
// "ixblue": decodes the output of an iXblue inertial navigation system,
// received as opaque byte chunks, into attitude, rates, accelerations,
// position and velocity on output 0. The "protocol" setting picks one of:
//   - "IfremerVictor": one 44-byte frame per chunk, nothing buffered;
//   - "INDYN", "SUBMERGENCE_B": NMEA 0183 sentences ($PIXSE for the latter)
//     read through the sentence parser host;
//   - "CONTROL", "LONG_BIN_NAV_HR", "SEAPATH": fixed-size binary frames.
// All but "IfremerVictor" go through ByteStreamFrame (tag "IXBLUE").
//
// The 'q' frames carry a CRC: a frame whose CRC fails ("... invalid
// checksum", WARNING) costs its first byte only and the walk looks for the
// next 'q', so one lost byte on the line never misaligns the stream for
// good. "CONTROL" frames have no check and are taken back to back once the
// first '$' is found.

#include "nodes/Node.h"
#include "nodes/stream/ByteStreamFrame.h"

#include <memory>

class NodeIxBlue : public Node
{
public:
    using TimeStampElt = ByteStreamFrame::TimeStampElt;

    enum Protocol : uint8_t { IfremerVictor = 0, INDYN, SUBMERGENCE_B, CONTROL, LONG_BIN_NAV_HR, SEAPATH, Unset };

    static constexpr size_t IXBLUE_INPUT_BUFFER_SIZE = 102400;
    static constexpr size_t SIZE_OF_IFREMER_VICTOR = 44;
    static constexpr size_t SIZE_OF_CONTROL = 25;
    static constexpr size_t SIZE_OF_LONG_BIN_NAV_HR = 67;
    static constexpr size_t SIZE_OF_SEAPATH = 42;

    explicit NodeIxBlue(const Json::Value& value);
    ~NodeIxBlue() override;

    // The protocol names in enumeration order.
    static Json::Value getProtocols();

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    void decodeIfremerVictor(const uint8_t* bytes, size_t size);
    // Stores one chunk and decodes every complete frame or sentence.
    void pushDecode(const char* bytes, size_t size, const timespec* time);

    // CRC-16/X-25 of `length` bytes.
    static uint16_t binaryChecksum(const uint8_t* data, size_t length);

    Protocol protocol() const { return m_protocol; }
    ByteStreamFrame* frame() { return m_frame.get(); }

private:
    ByteStreamFrame::Cut cut(const uint8_t* bytes, size_t avail);
    bool check(const uint8_t* frame, size_t length, std::string& reason);
    bool decode(const uint8_t* frame, size_t length, const TimeStampElt& time);
    bool decodeOneNmea0183Sentence(const char* text, const TimeStampElt& time);
    void decodeIndyn(const void* record, const TimeStampElt& time);
    void decodePixse(const void* record, const TimeStampElt& time);
    bool decodeControl(const uint8_t* frame);
    bool decodeLongBinNavHr(const uint8_t* frame);
    bool decodeSeapath(const uint8_t* frame);

    Protocol m_protocol = Unset;
    std::unique_ptr<ByteStreamFrame> m_frame; // none for "IfremerVictor" and Unset
    // A frame was just taken: a wrong head here is a lost byte, worth a log line.
    bool m_afterFrame = false;
};
