/*
 * Joins AIS sentences, already split into named fields, into whole messages and decodes position
 * and static reports onto five outputs. onInput() picks the field prefix, parse() checks one
 * sentence and adds it to the buffer of its message identifier, and the last sentence hands the
 * text to decode(), which calls the method for the report type and then finish() to send. The
 * functions that return bool set the state themselves before they return false; onInput() sets
 * OPERATIONAL on true. Each report rewrites all the fields listed for its output, so no value of
 * the previous vessel stays beside a new UserID.
 */
#include "nodes/ais/NodeAis.h"

#include "nodes/NodeFactory.h"
#include "nodes/ScalarInput.h"
#include "nodes/ais/AisBitString.h"

#include <cmath>

CORVANE_NODE_KIND(NodeAis, "ais");

namespace {

using U = PhysicalUnit::UNIT;

const char* const SHORT_REASON = "AIS message too short";
const char* const LONG_REASON = "AIS message too long";
const char* const SEQUENCE_REASON = "AIS sentence out of sequence";

// Payload bits each message needs; shorter ones are dropped. A message 5 of
// 420 or 422 bits (a receiver leaving out the spare bits) reads the rest as 0.
constexpr int BITS_CLASS_A = 168;
// The destination takes bits 303 to 422 and DTE is bit 423, so with 420 bits the last two bits of
// the destination's 20th character and DTE read 0.
constexpr int BITS_STATIC = 420;
constexpr int BITS_CLASS_B = 168;
constexpr int BITS_CLASS_B_EXT = 312;
// Part A ends with the name, bits 41 to 160. The last field read from part B ends at bit 162,
// within its 168.
constexpr int BITS_24A = 160;
constexpr int BITS_24B = 168;

// Creation order and initial values of the outputs: NaN unless stated.
struct Initial {
    const char* name;
    U unit;
    // The value a field holds until the first report of its output arrives. It also sets the first
    // type: a field that later carries an integer starts as a float when it is Nan.
    enum { Nan, False, Empty, MinusOne } value;
};

const Initial OUT0[] = {
    {"RepeatIndicator", U::UNSET, Initial::Nan},   {"UserID", U::UNSET, Initial::Nan},
    {"NavigationalStatus", U::UNSET, Initial::Nan}, {"SOG", U::NAUTICAL_KNOTS, Initial::Nan},
    {"COG", U::ANGULAR_DEGREES_360, Initial::Nan}, {"TrueHeading", U::ANGULAR_DEGREES_360, Initial::Nan},
    {"Longitude", U::UNSET, Initial::Nan},         {"Latitude", U::UNSET, Initial::Nan},
    {"PositionValid", U::UNSET, Initial::False},   {"RateOfTurn", U::ANGULAR_DEGREES_PER_SECOND, Initial::Nan},
    {"TimeStamp", U::UNSET, Initial::Nan},         {"ManeuverIndicator", U::UNSET, Initial::Nan},
    {"CommunicationState", U::UNSET, Initial::Nan}, {"RAIMflag", U::UNSET, Initial::False},
    {"MsgID", U::UNSET, Initial::Nan},
};
const Initial OUT1[] = {
    {"RepeatIndicator", U::UNSET, Initial::Nan},
    {"UserID", U::UNSET, Initial::Nan},
    {"AisVersion", U::UNSET, Initial::Nan},
    {"IMO", U::UNSET, Initial::Nan},
    {"ShipCargoType", U::UNSET, Initial::Nan},
    {"ShipLength", U::METERS, Initial::Nan},
    {"ShipBeam", U::METERS, Initial::Nan},
    {"RefPointPosAftOfShipsBow", U::METERS, Initial::Nan},
    {"RefPointPosFromStarboard", U::METERS, Initial::Nan},
    {"TypeOfElecPositioningDevice", U::UNSET, Initial::Nan},
    {"ETAMonth", U::UNSET, Initial::Nan},
    {"ETADay", U::UNSET, Initial::Nan},
    {"ETAHour", U::UNSET, Initial::Nan},
    {"ETAMinute", U::UNSET, Initial::Nan},
    {"Draft", U::METERS, Initial::Nan},
    {"DTE", U::UNSET, Initial::Nan},
    {"CallSign", U::UNSET, Initial::Empty},
    {"Destination", U::UNSET, Initial::Empty},
    {"Name", U::UNSET, Initial::Empty},
    {"MsgID", U::UNSET, Initial::Nan},
};
// The only list in which MsgID starts at -1 instead of NaN.
const Initial OUT2[] = {
    {"RepeatIndicator", U::UNSET, Initial::Nan},
    {"UserID", U::UNSET, Initial::Nan},
    {"SOG", U::NAUTICAL_KNOTS, Initial::Nan},
    {"COG", U::ANGULAR_DEGREES_360, Initial::Nan},
    {"TrueHeading", U::ANGULAR_DEGREES_360, Initial::Nan},
    {"Longitude", U::UNSET, Initial::Nan},
    {"Latitude", U::UNSET, Initial::Nan},
    {"PositionValid", U::UNSET, Initial::False},
    {"PositionAccuracy", U::UNSET, Initial::Nan},
    {"TimeStamp", U::UNSET, Initial::Nan},
    {"ClassBunitFlag", U::UNSET, Initial::Nan},
    {"ClassB_DSC_Flag", U::UNSET, Initial::Nan},
    {"ClassBbandFlag", U::UNSET, Initial::Nan},
    {"ClassBmsg22Flag", U::UNSET, Initial::Nan},
    {"ClassBdisplayFlag", U::UNSET, Initial::Nan},
    {"ModeFlag", U::UNSET, Initial::Nan},
    {"CommunicationState", U::UNSET, Initial::Nan},
    {"CommunicationStateSelectorFlag", U::UNSET, Initial::False},
    {"RAIMflag", U::UNSET, Initial::False},
    {"MsgID", U::UNSET, Initial::MinusOne},
};
const Initial OUT3[] = {
    {"RepeatIndicator", U::UNSET, Initial::Nan},
    {"UserID", U::UNSET, Initial::Nan},
    {"SOG", U::NAUTICAL_KNOTS, Initial::Nan},
    {"COG", U::ANGULAR_DEGREES_360, Initial::Nan},
    {"TrueHeading", U::ANGULAR_DEGREES_360, Initial::Nan},
    {"Longitude", U::UNSET, Initial::Nan},
    {"Latitude", U::UNSET, Initial::Nan},
    {"PositionValid", U::UNSET, Initial::False},
    {"PositionAccuracy", U::UNSET, Initial::Nan},
    {"TimeStamp", U::UNSET, Initial::Nan},
    {"ShipLength", U::METERS, Initial::Nan},
    {"ShipBeam", U::METERS, Initial::Nan},
    {"RefPointPosAftOfShipsBow", U::METERS, Initial::Nan},
    {"RefPointPosFromStarboard", U::METERS, Initial::Nan},
    {"Name", U::UNSET, Initial::Empty},
    {"ShipCargoType", U::UNSET, Initial::Nan},
    {"TypeOfElecPositioningDevice", U::UNSET, Initial::Nan},
    {"RAIMflag", U::UNSET, Initial::Nan},
    {"MsgID", U::UNSET, Initial::Nan},
};
// Parts A and B of message 24 share this output. Each part fills its own fields and blanks those
// of the other.
const Initial OUT4[] = {
    {"RepeatIndicator", U::UNSET, Initial::Nan},
    {"UserID", U::UNSET, Initial::Nan},
    {"Name", U::UNSET, Initial::Empty},
    {"ShipCargoType", U::UNSET, Initial::Nan},
    {"VendorID", U::UNSET, Initial::Empty},
    {"UnitModelCode", U::UNSET, Initial::Nan},
    {"SerialNumber", U::UNSET, Initial::Nan},
    {"CallSign", U::UNSET, Initial::Empty},
    {"ShipLength", U::METERS, Initial::Nan},
    {"ShipBeam", U::METERS, Initial::Nan},
    {"RefPointPosAftOfShipsBow", U::METERS, Initial::Nan},
    {"RefPointPosFromStarboard", U::METERS, Initial::Nan},
    {"MothershipMMSI", U::UNSET, Initial::Nan},
    {"MsgID", U::UNSET, Initial::Nan},
};

// Units are set here only; the decoders assign plain values. The array size is deduced, so an
// entry added to a list needs no count changed.
template <size_t N>
void create(NodeData& out, const Initial (&list)[N])
{
    for (const Initial& i : list) {
        NodeDataValue& v = out[i.name];
        switch (i.value) {
        case Initial::Nan: v = float(NAN); break;
        case Initial::False: v = false; break;
        case Initial::Empty: v = std::string(); break;
        case Initial::MinusOne: v = int32_t(-1); break;
        }
        v.setUnit(i.unit);
    }
}

using ScalarInput::integerOf;

} // namespace

NodeAis::NodeAis(const Json::Value& object) : Node(object)
{
    // "revision" is read by the editor only.
    createOutputs();
}

// Creating every field up front lets a reader of the outputs find all names before any report has
// come in.
void NodeAis::createOutputs()
{
    create(m_nodeData[OUT_CLASS_A], OUT0);
    create(m_nodeData[OUT_STATIC], OUT1);
    create(m_nodeData[OUT_CLASS_B], OUT2);
    create(m_nodeData[OUT_CLASS_B_EXT], OUT3);
    create(m_nodeData[OUT_STATIC_24], OUT4);
}

// One sentence is taken per call, and VDO_ fields win when a message holds both kinds. A true
// result covers more than a finished report: a good sentence in the middle of a message and a
// report type not decoded here count as well.
void NodeAis::onInput(const NodeData* msg, uint8_t, uint8_t)
{
    if (!msg)
        return;
    bool accepted;
    if (msg->has("VDO_SentencesTotalNb"))
        accepted = parse(*msg, "VDO_");
    else if (msg->has("VDM_SentencesTotalNb"))
        accepted = parse(*msg, "VDM_");
    else {
        setState(WARNING, "Input data not supported", false);
        return;
    }
    // A dropped sentence keeps its reason until a sentence is accepted.
    if (accepted)
        setState(OPERATIONAL, "", false);
}

// Every check down to the payload's type comes before the buffers are touched, so a sentence
// refused with ERROR leaves a message under assembly as it was.
bool NodeAis::parse(const NodeData& msg, const std::string& prefix)
{
    int32_t total = 0, number = 0, id = 0;
    if (!integerOf(msg, prefix + "SentencesTotalNb", total)) {
        setState(ERROR, "No SentencesTotalNb on input", false);
        return false;
    }
    if (!integerOf(msg, prefix + "SentenceNb", number)) {
        setState(ERROR, "No SentenceNb on input", false);
        return false;
    }
    // MsgId is the identifier that ties the sentences of one message together, -1 when there is
    // none. The type of the report is another number, read by decode() from the first six payload
    // bits.
    if (!integerOf(msg, prefix + "MsgId", id)) {
        setState(ERROR, "No MsgId on input", false);
        return false;
    }
    // The full numbers are checked: 257 is no sentence 1. A sentence number
    // above the total belongs to no message. The fill bits pad the last
    // sentence to whole characters: 0 to 5.
    int32_t fill = 0;
    // A missing fill bit count is accepted and leaves 0; only a count that is present can be bad.
    const bool badFill = integerOf(msg, prefix + "NbFillBits", fill) && (fill < 0 || fill > 5);
    if (total < 1 || total > 9 || number < 1 || number > 9 || id < -1 || id > 9 || number > total || badFill) {
        setState(ERROR, "Bad message parameters", false);
        return false;
    }
    // Narrowed only now that the ranges are checked: as a uint8_t, 257 would have become 1.
    m_nsentences = uint8_t(total);
    m_isentence = uint8_t(number);
    m_msgID = int8_t(id);

    const std::string payloadName = prefix + "Msg";
    if (!msg.has(payloadName) || !msg.get(payloadName).isOpaque()) {
        setState(ERROR, "No Msg on input", false);
        return false;
    }
    const NodeDataValue& payload = msg.get(payloadName);
    // Opaque contents are bytes: a stray zero ends the text, as the
    // sentence it came from would.
    std::string text;
    {
        char buf[2049];
        if (!payload.getOpaqueBufferCopy(buf))
            buf[0] = '\0';
        // The cap leaves the last of the 2049 bytes for the terminator.
        const size_t size = std::min<size_t>(payload.opaqueSize(), 2048);
        buf[size] = '\0';
        text = buf;
    }

    // Each sentence brings its own time and only the last one reaches decode(), so a report of
    // several sentences carries the time of its last.
    TimeStampElt time;
    if (msg.has("KLV_TS")) {
        time.ts = msg.get("KLV_TS").asTimeStamp();
        time.nbBytes = uint16_t(std::min<size_t>(text.size(), UINT16_MAX));
    }

    // One buffer per identifier lets messages interleave: sentence 1 of identifier 3, sentence 1
    // of identifier 4, then sentence 2 of each, and both are completed. Sentences without an
    // identifier share a buffer of their own.
    Assembly& buffer = m_payloads[m_msgID < 0 ? NO_ID_BUFFER : m_msgID];
    // A first sentence starts afresh, whatever an unfinished message left in this buffer.
    if (m_isentence == 1) {
        buffer.clear();
        buffer.total = m_nsentences;
        buffer.next = 1;
    }
    // With a total of 3, sentence 1 followed by sentence 3 fails here, because 2 was expected; a
    // repeated sentence 2 or a changed total fails too. The whole message is given up, not only
    // this sentence.
    if (buffer.next != m_isentence || buffer.total != m_nsentences) {
        buffer.clear();
        setState(WARNING, SEQUENCE_REASON, false);
        return false;
    }
    // Counted before the test for a dropped message, so that the rest of such a message still
    // arrives in sequence and does not replace the reason shown.
    ++buffer.next;
    const bool last = m_isentence == m_nsentences;
    // The rest of a message already dropped goes quietly: the reason shown
    // stays the one it was dropped for.
    if (buffer.dropped) {
        if (last)
            buffer.clear();
        return false;
    }
    // A sentence without payload leaves a hole in its message.
    const char* reason = text.empty() ? SHORT_REASON : nullptr;
    // The length is tested on the joined text, since sentences that are each short enough can
    // exceed the limit together.
    buffer.text += text;
    if (buffer.text.size() > size_t(AisBitString::AIS_MAX_MESSAGE_LEN))
        reason = LONG_REASON;
    if (reason) {
        if (last) {
            buffer.clear();
        } else {
            // The buffer stays in use, empty and marked, until the last sentence of the message
            // has passed.
            buffer.text.clear();
            buffer.dropped = true;
        }
        setState(WARNING, reason, false);
        return false;
    }
    // The fill bits of earlier sentences are range-checked but not used; only those of the last
    // one shorten the message.
    if (last)
        return decode(buffer, time, fill);
    return true;
}

// `field` is the raw 8-bit value, 0 to 255, where 128 means not available and higher values are
// negative. The transmitted number is 4.733 times the square root of the degrees per minute, hence
// the square and the division by 60. 127 gives (127 / 4.733)² / 60 = 12, and 129, which is -127,
// gives -12: squaring loses the sign, so it is put back. The result is rounded to whole degrees
// per second.
float NodeAis::rateOfTurn(int field)
{
    if (field == 128)
        return NAN;
    const double r = field < 128 ? field : field - 256;
    const double perSecond = (r / 4.733) * (r / 4.733) / 60.0;
    return float(std::round(r < 0 ? -perSecond : perSecond));
}

// `bits` must be built before the buffer is cleared, as it takes the text from there. Clearing at
// once means that every way out below leaves the buffer empty for the next message.
bool NodeAis::decode(Assembly& buffer, const TimeStampElt& time, int fillBits)
{
    const AisBitString bits(buffer.text.c_str(), buffer.text.size());
    buffer.clear();
    const int type = bits.GetInt(1, 6, false);
    // Characters count six bits each, less the fill: 28 characters hold 168 bits, enough for type
    // 1, but with 2 fill bits only 166 remain and the message is dropped. 71 characters with 2
    // fill bits give the 424 bits of a full message 5.
    int needed = 0;
    switch (type) {
    case 1:
    case 2:
    case 3: needed = BITS_CLASS_A; break;
    case 5: needed = BITS_STATIC; break;
    case 18: needed = BITS_CLASS_B; break;
    case 19: needed = BITS_CLASS_B_EXT; break;
    // Bits 39 and 40 hold the part number, and any part other than 0 is measured as part B. A
    // payload too short to hold them reads 0 and then fails the length for part A.
    case 24: needed = bits.GetInt(39, 2) == 0 ? BITS_24A : BITS_24B; break;
    default: return true; // not a report of this node: dropped quietly
    }
    // The fill bits of the last sentence are padding, not payload.
    if (bits.GetBitCount() - fillBits < needed) {
        setState(WARNING, SHORT_REASON, false);
        return false;
    }
    // Stays as it is for types 1 to 3, the only ones left for the default case below, since all
    // other types have returned above.
    uint8_t output = OUT_CLASS_A;
    switch (type) {
    case 5:
        msgStaticAndVoyageRelatedData(bits);
        output = OUT_STATIC;
        break;
    case 18:
        msgStandardClassBPosRep(bits);
        output = OUT_CLASS_B;
        break;
    case 19:
        msgExtendedClassBPosRep(bits);
        output = OUT_CLASS_B_EXT;
        break;
    case 24:
        msgStaticDataReport(bits);
        output = OUT_STATIC_24;
        break;
    default: msgPosRepClassA(bits, type); break;
    }
    finish(output, time);
    return true;
}

// A byte count other than 0 marks a message that came with a time. Since empty sentences are
// dropped in parse(), a timed sentence that gets here has a count above 0.
void NodeAis::finish(uint8_t output, const TimeStampElt& time)
{
    NodeData& out = m_nodeData[output];
    if (time.nbBytes != 0)
        out["KLV_TS"] = time.ts;
    send(&out, output);
}

// Positions come in 1/10000 minute, 600000 to the degree, as signed fields of 28 and 27 bits. A
// longitude of 108600000 gives 181, so PositionValid turns false while the number is still
// written. The range is tested on the doubles, before they are narrowed to float.
void NodeAis::position(NodeData& out, const AisBitString& bits, int lonBit, int latBit)
{
    // Written as received, 181 and 91 (not available) included, so that a
    // report never shows an earlier vessel's position under its MMSI.
    const double lon = bits.GetInt(lonBit, 28, true) / 600000.0;
    const double lat = bits.GetInt(latBit, 27, true) / 600000.0;
    out["Longitude"] = float(lon);
    out["Latitude"] = float(lat);
    out["PositionValid"] = std::fabs(lon) <= 180.0 && std::fabs(lat) <= 90.0;
}

// Types 1, 2 and 3 share this layout. Bit 61, between speed and longitude, is not read, and this
// output has no field for position accuracy.
void NodeAis::msgPosRepClassA(const AisBitString& b, int)
{
    NodeData& out = m_nodeData[OUT_CLASS_A];
    out["RepeatIndicator"] = int32_t(b.GetInt(7, 2));
    out["UserID"] = int32_t(b.GetInt(9, 30));
    out["NavigationalStatus"] = int32_t(b.GetInt(39, 4));
    out["RateOfTurn"] = rateOfTurn(b.GetInt(43, 8));
    // Speed and course come in tenths: 123 gives 12.3. Codes for "not available" are passed on as
    // numbers, such as a heading of 511 or a speed of 102.3, so a reader has to test for them.
    out["SOG"] = float(b.GetInt(51, 10) * 0.1);
    position(out, b, 62, 90);
    out["COG"] = float(b.GetInt(117, 12) * 0.1);
    out["TrueHeading"] = float(b.GetInt(129, 9));
    out["TimeStamp"] = int32_t(b.GetInt(138, 6));
    out["ManeuverIndicator"] = int32_t(b.GetInt(144, 2));
    out["RAIMflag"] = int32_t(b.GetInt(149, 1));
    out["CommunicationState"] = int32_t(b.GetInt(150, 19));
    // The output shows 1 for types 2 and 3 as well.
    out["MsgID"] = int32_t(1);
}

// Numbers are read at fixed bits, texts as six bits per character: 42 bits for the 7 of the call
// sign, 120 for the 20 of the name. Padding with '@', which is code 0, ends a text early.
void NodeAis::msgStaticAndVoyageRelatedData(const AisBitString& b)
{
    NodeData& out = m_nodeData[OUT_STATIC];
    out["RepeatIndicator"] = int32_t(b.GetInt(7, 2));
    out["UserID"] = int32_t(b.GetInt(9, 30));
    out["AisVersion"] = int32_t(b.GetInt(39, 2));
    out["IMO"] = int32_t(b.GetInt(41, 30));
    out["CallSign"] = b.GetText(71, 42, 7);
    out["Name"] = b.GetText(113, 120, 20);
    out["ShipCargoType"] = int32_t(b.GetInt(233, 8));
    // The four distances run from the position antenna to the ship's sides, so opposite ones add
    // up: 100 to the bow and 50 to the stern make a length of 150, with the antenna 100 behind the
    // bow.
    const int bow = b.GetInt(241, 9), stern = b.GetInt(250, 9), port = b.GetInt(259, 6), stbd = b.GetInt(265, 6);
    out["ShipLength"] = int32_t(bow + stern);
    out["ShipBeam"] = int32_t(port + stbd);
    out["RefPointPosAftOfShipsBow"] = int32_t(bow);
    out["RefPointPosFromStarboard"] = int32_t(stbd);
    out["TypeOfElecPositioningDevice"] = int32_t(b.GetInt(271, 4));
    out["ETAMonth"] = int32_t(b.GetInt(275, 4));
    out["ETADay"] = int32_t(b.GetInt(279, 5));
    out["ETAHour"] = int32_t(b.GetInt(284, 5));
    out["ETAMinute"] = int32_t(b.GetInt(289, 6));
    // Tenths of a metre: 75 gives 7.5.
    out["Draft"] = float(b.GetInt(295, 8) * 0.1);
    out["Destination"] = b.GetText(303, 120, 20);
    out["DTE"] = int32_t(b.GetInt(423, 1));
    out["MsgID"] = int32_t(5);
}

// Bits 39 to 46, ahead of the speed, and bits 140 and 141, ahead of the flags, are skipped. The
// speed therefore starts at bit 47 here, not at 51 as in class A.
void NodeAis::msgStandardClassBPosRep(const AisBitString& b)
{
    NodeData& out = m_nodeData[OUT_CLASS_B];
    out["RepeatIndicator"] = int32_t(b.GetInt(7, 2));
    out["UserID"] = int32_t(b.GetInt(9, 30));
    out["SOG"] = float(b.GetInt(47, 10) * 0.1);
    out["PositionAccuracy"] = int32_t(b.GetInt(57, 1));
    position(out, b, 58, 86);
    out["COG"] = float(b.GetInt(113, 12) * 0.1);
    out["TrueHeading"] = float(b.GetInt(125, 9));
    out["TimeStamp"] = int32_t(b.GetInt(134, 6));
    out["ClassBunitFlag"] = int32_t(b.GetInt(142, 1));
    out["ClassBdisplayFlag"] = int32_t(b.GetInt(143, 1));
    out["ClassB_DSC_Flag"] = int32_t(b.GetInt(144, 1));
    out["ClassBbandFlag"] = int32_t(b.GetInt(145, 1));
    out["ClassBmsg22Flag"] = int32_t(b.GetInt(146, 1));
    out["ModeFlag"] = int32_t(b.GetInt(147, 1));
    out["RAIMflag"] = int32_t(b.GetInt(148, 1));
    out["CommunicationStateSelectorFlag"] = int32_t(b.GetInt(149, 1));
    out["CommunicationState"] = int32_t(b.GetInt(150, 19));
    out["MsgID"] = int32_t(18);
}

// Up to the time stamp, which ends at bit 139, the layout is that of message 18; the name, ship
// type and dimensions follow from bit 144. Nothing after bit 306 is read.
void NodeAis::msgExtendedClassBPosRep(const AisBitString& b)
{
    NodeData& out = m_nodeData[OUT_CLASS_B_EXT];
    out["RepeatIndicator"] = int32_t(b.GetInt(7, 2));
    out["UserID"] = int32_t(b.GetInt(9, 30));
    out["SOG"] = float(b.GetInt(47, 10) * 0.1);
    out["PositionAccuracy"] = int32_t(b.GetInt(57, 1));
    position(out, b, 58, 86);
    out["COG"] = float(b.GetInt(113, 12) * 0.1);
    out["TrueHeading"] = float(b.GetInt(125, 9));
    out["TimeStamp"] = int32_t(b.GetInt(134, 6));
    out["Name"] = b.GetText(144, 120, 20);
    const int bow = b.GetInt(272, 9), stern = b.GetInt(281, 9), port = b.GetInt(290, 6), stbd = b.GetInt(296, 6);
    out["ShipLength"] = int32_t(bow + stern);
    out["ShipBeam"] = int32_t(port + stbd);
    out["RefPointPosAftOfShipsBow"] = int32_t(bow);
    out["RefPointPosFromStarboard"] = int32_t(stbd);
    out["ShipCargoType"] = int32_t(b.GetInt(264, 8));
    out["TypeOfElecPositioningDevice"] = int32_t(b.GetInt(302, 4));
    out["RAIMflag"] = int32_t(b.GetInt(306, 1));
    out["MsgID"] = int32_t(19);
}

// The two parts of message 24 are not joined here: each is sent as soon as it is decoded, with the
// other part's fields blank. A reader that wants both has to match them by UserID.
void NodeAis::msgStaticDataReport(const AisBitString& b)
{
    NodeData& out = m_nodeData[OUT_STATIC_24];
    const int mmsi = b.GetInt(9, 30);
    out["UserID"] = int32_t(mmsi);
    out["RepeatIndicator"] = int32_t(b.GetInt(7, 2));
    out["MsgID"] = int32_t(24);
    const float nan = NAN;
    if (b.GetInt(39, 2) == 0) {
        out["Name"] = b.GetText(41, 120, 20);
        for (const char* n : {"ShipCargoType", "UnitModelCode", "SerialNumber", "ShipLength", "ShipBeam",
                              "RefPointPosAftOfShipsBow", "RefPointPosFromStarboard", "MothershipMMSI"})
            out[n] = nan;
        out["VendorID"] = std::string();
        // Part A carries no call sign: the one shown belonged to the last
        // part B, of whichever vessel sent it.
        out["CallSign"] = std::string();
        return;
    }
    out["Name"] = std::string();
    out["ShipCargoType"] = int32_t(b.GetInt(41, 8));
    // Vendor, model and serial number split 42 bits, 49 to 90, into three characters, 4 bits and
    // 20 bits.
    out["VendorID"] = b.GetText(49, 18, 3);
    out["UnitModelCode"] = int32_t(b.GetInt(67, 4));
    out["SerialNumber"] = int32_t(b.GetInt(71, 20));
    out["CallSign"] = b.GetText(91, 42, 7);
    // MMSIs from 980000000 to 989999999 belong to craft attached to a mother ship. For them bits
    // 133 to 162 hold that ship's 30-bit MMSI; for others the same 30 bits are the four dimensions
    // of 9, 9, 6 and 6 bits. 982345678 gives 2345678 and takes the first branch. The fields of the
    // reading not used are set to NaN.
    const int aux = mmsi - 980000000;
    if (aux >= 0 && aux <= 9999999) {
        out["MothershipMMSI"] = int32_t(b.GetInt(133, 30));
        for (const char* n : {"ShipLength", "ShipBeam", "RefPointPosAftOfShipsBow", "RefPointPosFromStarboard"})
            out[n] = nan;
    } else {
        const int bow = b.GetInt(133, 9), stern = b.GetInt(142, 9), port = b.GetInt(151, 6), stbd = b.GetInt(157, 6);
        out["ShipLength"] = int32_t(bow + stern);
        out["ShipBeam"] = int32_t(port + stbd);
        out["RefPointPosAftOfShipsBow"] = int32_t(bow);
        out["RefPointPosFromStarboard"] = int32_t(stbd);
        out["MothershipMMSI"] = nan;
    }
}
