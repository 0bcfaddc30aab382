#pragma once
// "victron": decodes the text protocol of Victron energy devices (battery
// monitors, solar charge controllers) received as opaque byte chunks from a
// port node. A block is lines of CR LF, label, TAB, value; it opens with the
// "PID" line and runs to the next "PID" line, so it is decoded when the next
// block's start key arrives. One output message per block, with "KLV_TS",
// the arrival time of the block's first byte, when the chunks were dated.
//
// A block may hold several checksummed parts (a battery monitor sends a
// second one opening with "H1"): each part runs through the byte after its
// "Checksum" TAB, and the bytes of a good part add up to 0 modulo 256. Only
// the values of good parts are taken; a bad part is logged ("Victron checksum
// error") and sets WARNING "Checksum error" until a block passes whole.
//
// Blocks are cut by ByteStreamFrame (tag "Victron"): bytes are dropped up to
// a carriage return that opens the start key, and leave the time queue with
// the buffer.

#include "nodes/Node.h"
#include "nodes/stream/ByteStreamFrame.h"

#include <memory>

class NodeVictron : public Node
{
public:
    using TimeStampElt = ByteStreamFrame::TimeStampElt;

    static constexpr size_t INPUT_BUFFER_SIZE = 20480;
    static constexpr size_t MAX_LENGTH = 1024;        // bytes of one block decoded
    static constexpr size_t MAX_VARNAME_LENGTH = 10;  // characters of a label compared
    static constexpr size_t MAX_VARVAL_LENGTH = 16;   // characters of a value read
    static constexpr const char* CHECKSUM_ERROR = "Checksum error";

    explicit NodeVictron(const Json::Value& value);
    ~NodeVictron() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Stores one chunk (timed when `time` is not null) and decodes the
    // complete blocks.
    void decodeVictron(const char* chunk, size_t length, const timespec* time);
    // Checks and decodes one block (from its start key up to the next one)
    // and sends output 0 when a part of it passed; true when every part passed.
    bool decodeOneVictronSentence(const uint8_t* block, size_t length, const TimeStampElt& time);

    // The block rule: a start key, and the block runs to the next one.
    static ByteStreamFrame::Cut cutBlock(const uint8_t* bytes, size_t avail);

    ByteStreamFrame* frame() { return m_frame.get(); }

private:
    // Takes the lines of [begin, end) of a block whose part passed.
    void decodeLines(const uint8_t* begin, const uint8_t* end, NodeData& out);
    void setValue(NodeData& out, const std::string& label, const std::string& text);

    std::unique_ptr<ByteStreamFrame> m_frame;
};
