#pragma once
// "ais": joins the VDM or VDO sentences that "nmea0183_decoder" splits into
// variables, decodes the AIS messages 1, 2, 3 (output 0), 5 (1), 18 (2), 19
// (3) and 24 (4) and sends one message per report. Other message types are
// dropped. All the work runs on the node's input thread.
//
// Each sequential message identifier 0..9 has its own assembly buffer, and
// sentences without one share an eleventh. A buffer remembers the total and
// the sentence number it expects next: sentence 1 starts afresh, any other
// sentence that does not follow empties the buffer and is dropped, so a lost
// first part never decodes its continuation as a message of its own. A
// payload shorter than its message type needs (its characters' bits less the
// fill bits of the last sentence), a sentence without payload, or an
// assembly longer than AisBitString holds, is dropped as well, and the rest
// of its message with it. A dropped sentence leaves its reason in the node
// state until a sentence is accepted.
//
// Fields keep the receiver's "not available" codes (SOG 102.3, COG 360,
// heading 511, longitude 181, latitude 91); "PositionValid" says whether the
// position is on the globe. A rate of turn that is not available is NaN.

#include "nodes/Node.h"

#include <cstdint>
#include <ctime>
#include <json/value.h>
#include <string>

class AisBitString;

class NodeAis : public Node
{
public:
    static constexpr int NB_BUFFERS = 11;
    static constexpr int NO_ID_BUFFER = 10;

    enum Output : uint8_t { OUT_CLASS_A = 0, OUT_STATIC = 1, OUT_CLASS_B = 2, OUT_CLASS_B_EXT = 3, OUT_STATIC_24 = 4 };

    struct TimeStampElt {
        timespec ts{0, 0};
        uint16_t nbBytes = 0;
    };

    explicit NodeAis(const Json::Value& object);

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    // The rate of turn in degrees per second of the 8-bit field: NaN for
    // 128 (not available), else the signed field squared over 4.733², per
    // minute made per second, rounded half away from zero.
    static float rateOfTurn(int field);

private:
    struct Assembly {
        std::string text;
        uint8_t total = 0;
        uint8_t next = 0; // the sentence number expected next, 0 when empty
        bool dropped = false; // the message was dropped before its last sentence
        void clear()
        {
            text.clear();
            total = 0;
            next = 0;
            dropped = false;
        }
    };

    void createOutputs();
    // One VDM ("VDM_") or VDO ("VDO_") sentence; false when it was dropped
    // (the state then holds the reason).
    bool parse(const NodeData& msg, const std::string& prefix);
    // `fillBits`: the padding of the last sentence, not part of the payload.
    bool decode(Assembly& buffer, const TimeStampElt& time, int fillBits);
    void msgPosRepClassA(const AisBitString& bits, int type);
    void msgStaticAndVoyageRelatedData(const AisBitString& bits);
    void msgStandardClassBPosRep(const AisBitString& bits);
    void msgExtendedClassBPosRep(const AisBitString& bits);
    void msgStaticDataReport(const AisBitString& bits);
    void position(NodeData& out, const AisBitString& bits, int lonBit, int latBit);
    void finish(uint8_t output, const TimeStampElt& time);

    uint8_t m_nsentences = 0;
    uint8_t m_isentence = 0;
    int8_t m_msgID = 0;
    [[maybe_unused]] uint8_t m_nbFillBits = 0;
    Assembly m_payloads[NB_BUFFERS];
};
