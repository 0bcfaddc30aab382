#pragma once
// "nortek": decodes the burst data records of a Nortek current profiler used
// as a Doppler log (AD2CP data format), received as opaque byte chunks, into
// the record's scalar fields, its bit fields, the per-cell velocities,
// amplitudes and correlations of the first five cells of four beams, the
// altimeter, AST, AHRS and standard-deviation blocks and the raw arrays.
//
// Values are named in one of two conventions ("convention"): the standard one
// (the instrument's field names, "Heading", "Vel_C1x") or "Specific", where
// the values a CAN bridge takes are named for a port or a starboard
// instrument ("installation" "Port": "aBrgDVLP"; otherwise "aBrgDVLS"),
// converted to SI units with the heading offset and sign changes of the
// bridge's frame, and put on output 0.
//
// Frames are cut by ByteStreamFrame (tag "Nortek"): sync 0xA5, a 10-byte
// header whose checksum must hold before its length is trusted (otherwise
// one byte is dropped), then the data, whose checksum must hold too (a frame
// that fails is consumed whole: WARNING "Nortek: invalid data checksum").
// Only records with header size 10, family 0x10 and id 0x15 are decoded; the
// first 4096 bytes of a longer frame are handed over.
//
// A record sends outputs 2 to 7 for the blocks it holds, then output 0 (with
// "KLV_TS" when the chunks were dated) and output 1.

#include "nodes/Node.h"
#include "nodes/stream/ByteStreamFrame.h"
#include "physical_unit_c.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NodeNortek : public Node
{
public:
    using TimeStampElt = ByteStreamFrame::TimeStampElt;

    static constexpr size_t INPUT_BUFFER_SIZE = 102400;
    static constexpr size_t MAX_LENGTH = 4096;
    static constexpr size_t HEADER_SIZE = 10;
    static constexpr uint8_t SYNC = 0xA5;
    static constexpr uint8_t AD2CP_FAMILY = 0x10;
    static constexpr uint8_t BURST_DATA_RECORD = 0x15;
    static constexpr size_t FIXED_PART = 76;
    static constexpr size_t OPAQUE_MAX = 2048;
    static constexpr uint8_t OUT_STANDARD = 0;
    static constexpr uint8_t OUT_SPECIFIC_TAVIX = 1;
    static constexpr bool PORT = false;
    static constexpr bool STBD = true;

    static constexpr uint8_t OUT_MAIN = 0;
    static constexpr uint8_t OUT_SECOND = 1;
    static constexpr uint8_t OUT_VELOCITY = 2;
    static constexpr uint8_t OUT_AMPLITUDE = 3;
    static constexpr uint8_t OUT_CORRELATION = 4;
    static constexpr uint8_t OUT_ALTI_RAW = 5;
    static constexpr uint8_t OUT_ECHO_SOUND = 6;
    static constexpr uint8_t OUT_PERCENT_GOOD = 7;

    static constexpr const char* BAD_DATA_CHECKSUM = "Nortek: invalid data checksum";

    explicit NodeNortek(const Json::Value& value);
    ~NodeNortek() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Stores one chunk and decodes the complete frames.
    void decodeNortek(const char* fragment, size_t size, const timespec* time);
    // One checked frame of which `held` bytes (at most MAX_LENGTH) are here;
    // true for a burst data record, decoded or too short to be.
    bool decodeOneNortekSentence(const uint8_t* frame, size_t held, const TimeStampElt& time);
    // The record of a burst data frame: `dataSize` from the header, `held`
    // bytes of the frame present.
    void decodeCurrentProfile(const uint8_t* frame, size_t held, uint16_t dataSize, const TimeStampElt& time);

    // AD2CP checksum: 0xB58C plus the little-endian 16-bit words, an odd last
    // byte counting as its value x 256, modulo 65536.
    static uint16_t checksum(const uint8_t* bytes, size_t n);
    // The frame rule: 0xA5, a header of at least 10 bytes whose checksum
    // holds; the frame's whole length.
    static ByteStreamFrame::Cut cutFrame(const uint8_t* bytes, size_t avail);
    static bool checkFrame(const uint8_t* frame, size_t length, std::string& reason);

    ByteStreamFrame* frame() { return m_frame.get(); }
    uint8_t convention() const { return m_outConv; }
    bool installation() const { return m_installation; }

    // A value's name and the output it goes to.
    struct Slot {
        std::string name;
        uint8_t output = 0;
    };

private:
    void buildNames();
    Slot slot(const char* standard, uint8_t standardOut, const char* specific, uint8_t specificOut) const;
    // `pattern` with "DVLP" naming this instrument's side.
    std::string sided(const std::string& pattern) const;
    NodeData* out(uint8_t output) { return getOutput(output); }
    void setOpaque(uint8_t output, const char* name, const uint8_t* bytes, size_t n);
    void sendOutput(uint8_t output);
    void fixedPart(const uint8_t* r);

    std::unique_ptr<ByteStreamFrame> m_frame; // none when the revision is refused
    uint8_t m_outConv = OUT_STANDARD;
    bool m_installation = STBD;

    // Names resolved once for the node's convention and side.
    std::vector<Slot> m_fixed;              // fixed-part values, by row
    std::vector<Slot> m_conf, m_error, m_status0, m_status, m_beams, m_dataSet, m_alti, m_ast, m_ahrs, m_gyro,
        m_stdDev, m_altiRaw;
    std::vector<Slot> m_cells[3];           // velocity, amplitude, correlation: beam x 5 + cell
    uint8_t m_scratch[OPAQUE_MAX];
};
