/*
 * Turns byte chunks from a navigation system into named, scaled values on output 0. IfremerVictor
 * chunks go straight from onInput to their decoder; for the other protocols pushDecode gives the
 * bytes to a ByteStreamFrame, which works through the cut, check and decode callbacks set in the
 * constructor. The m_afterFrame flag links a decoded frame to the next cut, so that lost sync can
 * be told from the first search for it. Binary decoders set the state and send by themselves,
 * while for sentences pushDecode sets the state after the pass.
 */
#include "nodes/ixblue/NodeIxBlue.h"

#include "application_logger/ApplicationLogger.h"
#include "nmea0183_parser/nmea.h"
#include "nodes/NodeFactory.h"
#include "nodes/stream/SentenceCut.h"
#include "nodes/stream/StreamValues.h"
#include "utils/math/MathUtils.h"
#include "web/WebHooks.h"

#include <cstring>

CORVANE_NODE_KIND(NodeIxBlue, "ixblue");

using namespace StreamValues;
namespace PU = PhysicalUnit;

namespace {

// The order must follow the Protocol enumeration: the constructor casts the index of the matching
// name to Protocol and uses Unset as the loop bound. A new protocol needs its entry at the same
// place in both.
const char* const PROTOCOL_NAMES[] = {"IfremerVictor", "INDYN", "SUBMERGENCE_B",
                                      "CONTROL",       "LONG_BIN_NAV_HR", "SEAPATH"};

// The comma expression makes the registration run during static initialisation; the bool exists
// only to give that call a place.
const bool g_routeHooked = (WebHooks::setIxBlueProtocols(&NodeIxBlue::getProtocols), true);

constexpr float RAD_TO_DEG = 57.29578f;
// Full scale is 180 degrees in each of these factors, so the raw integer is a binary fraction of a
// half turn. With 32 bits, raw 0x40000000 is 2^30, and 2^30 * 180 / 2^31 gives 90 degrees.
constexpr float DEG_2_31 = 8.381903e-8f;  // 180 / 2^31
constexpr float DEG_2_23 = 2.1457672e-5f; // 180 / 2^23
constexpr float DEG_2_16 = 2.746582e-3f;  // 180 / 2^16
constexpr float DEG_2_15 = 5.493164e-3f;  // 180 / 2^15
constexpr int8_t POSITION_DECIMALS = 7;

// Frames are big-endian. The first byte is widened to uint32_t before the shift because a byte of
// 0x80 or more, shifted by 24 as a plain int, would run into the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
int32_t s32(const uint8_t* p) { return int32_t(be32(p)); }
int32_t s24(const uint8_t* p)
{
    // Bit 23 is the sign and has to be copied into the top byte: 0xFFFFFF becomes 0xFFFFFFFF,
    // which is -1, and 0x800000 becomes -8388608.
    uint32_t v = be24(p);
    return int32_t(v & 0x800000u ? v | 0xFF000000u : v);
}
int16_t s16(const uint8_t* p) { return int16_t(be16(p)); }
float f32(const uint8_t* p)
{
    // The bytes are put in order as an integer first and the bits are then copied, which avoids an
    // unaligned or aliased read of the buffer. Bytes 3F 80 00 00 read as 1.0.
    uint32_t bits = be32(p);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

void value(NodeData& out, const char* name, float f, PU::UNIT unit, int8_t decimals)
{
    setFloat(out, name, f, unit);
    setDecimals(out, name, decimals);
}

void value(NodeData& out, const char* name, double d, PU::UNIT unit, int8_t decimals)
{
    setDouble(out, name, d, unit);
    setDecimals(out, name, decimals);
}

// A double parameter accepts float and double record fields alike; the value is narrowed to float
// before the modulo.
float wrap180(double d) { return MathUtils::modulo180(float(d)); }
float wrap360(double d) { return MathUtils::modulo360(float(d)); }

// "hhmmss.sss" as "hh:mm:ss.sss"; missing decimals stay zeros.
std::string pixseTime(const char* time, size_t size)
{
    // An empty field gives an empty text instead of the blank template.
    if (size == 0 || time[0] == '\0')
        return std::string();
    std::string text = "  :  :  .000";
    // Target position of each input character; -1 drops the input's decimal point, which the
    // template already holds. For example "123456.7" fills positions 0, 1, 3, 4, 6, 7 and 9 and
    // gives "12:34:56.700".
    static const int TO[] = {0, 1, 3, 4, 6, 7, -1, 9, 10, 11};
    for (size_t i = 0; i < 10 && i < size && time[i] != '\0'; ++i)
        if (TO[i] >= 0)
            text[size_t(TO[i])] = time[i];
    return text;
}

// A fixed-size field that is completely filled has no terminator, so the search for its end stops
// at n.
std::string bounded(const char* text, size_t n) { return std::string(text, strnlen(text, n)); }

} // namespace

NodeIxBlue::NodeIxBlue(const Json::Value& value) : Node(value)
{
    (void)g_routeHooked;
    const Json::Value& protocol = value["protocol"];
    if (protocol.isString()) {
        const std::string name = protocol.asString();
        // A name that matches nothing, or a setting that is not a string, leaves m_protocol at
        // Unset, and onInput then ignores every message.
        for (uint8_t i = 0; i < Unset; ++i)
            if (name == PROTOCOL_NAMES[i]) {
                m_protocol = Protocol(i);
                Log << "NodeIxBlue: uses '" << name << "' protocol" << std::endl;
            }
    }
    // These two need no buffering between chunks, so m_frame stays null and pushDecode returns at
    // once for them.
    if (m_protocol == Unset || m_protocol == IfremerVictor)
        return;
    ByteStreamFrame::Protocol p;
    p.tag = "IXBLUE";
    p.capacity = IXBLUE_INPUT_BUFFER_SIZE;
    // The callbacks capture this, so they must not outlive the node. The frame that receives them
    // is held by m_frame and goes away with it.
    p.cut = [this](const uint8_t* bytes, size_t avail) { return cut(bytes, avail); };
    p.check = [this](const uint8_t* frame, size_t length, std::string& reason) { return check(frame, length, reason); };
    p.decode = [this](const uint8_t* frame, size_t length, const TimeStampElt& time) {
        return decode(frame, length, time);
    };
    p.warn = [this](const std::string& reason) { setState(WARNING, reason, false); };
    m_frame.reset(new ByteStreamFrame(std::move(p)));
}

NodeIxBlue::~NodeIxBlue() = default;

Json::Value NodeIxBlue::getProtocols()
{
    Json::Value names(Json::arrayValue);
    for (const char* name : PROTOCOL_NAMES)
        names.append(name);
    return names;
}

uint16_t NodeIxBlue::binaryChecksum(const uint8_t* data, size_t length)
{
    // Bits are processed lowest first, hence the right shift and 0x8408, the mirrored form of
    // polynomial 0x1021. The start value and the final complement are part of the result: no bytes
    // at all give 0, and the ASCII text "123456789" gives 0x906E.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return uint16_t(~crc);
}

void NodeIxBlue::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!message || m_protocol == Unset)
        return;
    if (m_protocol != IfremerVictor) {
        // The frame's input step, with the state rule of this decoder.
        const NodeDataValue* opaque = nullptr;
        const NodeDataValue* stamp = nullptr;
        // The loop has no break, so with several opaque or time values the last one visited is
        // used. The IfremerVictor branch below stops at the first opaque instead.
        for (const auto& kv : *message) {
            if (kv.second->type() == DataValue::Opaque)
                opaque = kv.second;
            else if (kv.second->type() == DataValue::TimeStamp)
                stamp = kv.second;
        }
        if (!opaque) {
            setState(ERROR, ByteStreamFrame::NO_OPAQUE, false);
            return;
        }
        timespec ts{0, 0};
        if (stamp)
            ts = stamp->asTimeStamp();
        // A null time tells a chunk without a time stamp from one stamped zero.
        pushDecode(opaque->opaqueData(), opaque->opaqueSize(), stamp ? &ts : nullptr);
        return;
    }
    for (const auto& kv : *message)
        if (kv.second->type() == DataValue::Opaque) {
            decodeIfremerVictor(reinterpret_cast<const uint8_t*>(kv.second->opaqueData()), kv.second->opaqueSize());
            return;
        }
    setState(ERROR, ByteStreamFrame::NO_OPAQUE, false);
}

void NodeIxBlue::pushDecode(const char* bytes, size_t size, const timespec* time)
{
    if (!m_frame)
        return;
    // Each pass opens with the search for sync.
    m_afterFrame = false;
    const ByteStreamFrame::Pass pass = m_frame->input(bytes, size, time);
    // decodeIndyn and decodePixse leave the state alone, so it is raised here, and only if the
    // last sentence of the pass was recognised. A pass that ends on a foreign sentence therefore
    // keeps the state it had.
    const bool sentences = m_protocol == INDYN || m_protocol == SUBMERGENCE_B;
    // Binary frames: any frame taken in the pass (a 'q' frame only once its
    // CRC held) clears a WARNING set on the way.
    if (sentences ? (pass.handed && pass.lastRecognised) : pass.handed > 0)
        setState(OPERATIONAL, "", false);
}

ByteStreamFrame::Cut NodeIxBlue::cut(const uint8_t* bytes, size_t avail)
{
    using Cut = ByteStreamFrame::Cut;
    // The flag is read and cleared in one go, so it holds only for the first cut after a decode. A
    // frame refused by check does not reach decode, and the search that follows it is not logged
    // as a lost sync.
    const bool afterFrame = m_afterFrame;
    m_afterFrame = false;
    switch (m_protocol) {
    case INDYN:
    case SUBMERGENCE_B:
        return SentenceCut::cut(bytes, avail);
    case CONTROL:
        // Back to back once synced: the decoder reports a wrong head.
        if (afterFrame || bytes[0] == '$')
            return Cut::frame(SIZE_OF_CONTROL);
        return Cut::skip();
    case LONG_BIN_NAV_HR:
    case SEAPATH:
        // Both protocols start with 'q', so only the configured one tells the length, 42 or 67
        // bytes. The size is not compared with avail here: a frame can be announced before all its
        // bytes are in.
        if (bytes[0] == 'q')
            return Cut::frame(m_protocol == SEAPATH ? SIZE_OF_SEAPATH : SIZE_OF_LONG_BIN_NAV_HR);
        // As the flag is already cleared, a run of stray bytes after a frame gives one log line
        // rather than one per byte.
        if (afterFrame)
            Log << (m_protocol == SEAPATH ? "IxBlue Seapath" : "IxBlue Long Bin Nav Hr") << ": bad sync header"
                << std::endl;
        return Cut::skip();
    default:
        return Cut::endPass();
    }
}

bool NodeIxBlue::check(const uint8_t* frame, size_t length, std::string& reason)
{
    // CONTROL frames have nothing to verify, and parse errors in sentences are judged in
    // decodeOneNmea0183Sentence.
    if (m_protocol != SEAPATH && m_protocol != LONG_BIN_NAV_HR)
        return true;
    // Low byte first, over the bytes between the sync and the CRC.
    const uint16_t crc = uint16_t(frame[length - 2] | frame[length - 1] << 8);
    // The three bytes left out are the sync and the two CRC bytes. For a 42-byte SEAPATH frame the
    // sum covers bytes 1 to 39 and is compared with bytes 40 and 41.
    if (crc == binaryChecksum(frame + 1, length - 3))
        return true;
    reason = m_protocol == SEAPATH ? "Seapath: invalid checksum" : "Long Bin Nav Hr: invalid checksum";
    return false;
}

bool NodeIxBlue::decode(const uint8_t* frame, size_t length, const TimeStampElt& time)
{
    // Set before the decoder runs and whatever it returns: a CONTROL frame refused for its head
    // still counts as taken, so the next 25 bytes are cut right behind it.
    m_afterFrame = true;
    switch (m_protocol) {
    case INDYN:
    case SUBMERGENCE_B: {
        char text[SentenceCut::MAX_TEXT + 1];
        SentenceCut::text(frame, length, text);
        return decodeOneNmea0183Sentence(text, time);
    }
    case CONTROL: return decodeControl(frame);
    case LONG_BIN_NAV_HR: return decodeLongBinNavHr(frame);
    case SEAPATH: return decodeSeapath(frame);
    default: return false;
    }
}

void NodeIxBlue::decodeIfremerVictor(const uint8_t* bytes, size_t size)
{
    // Only a whole frame is read: a chunk of any other size is never looked
    // into past its end.
    if (size >= 1 && bytes[0] != 'Q') {
        Log << "IVF bad sync header" << std::endl;
        return;
    }
    // The length byte leaves out the sync, itself and the checksum, so a 44-byte frame must
    // announce 41.
    const unsigned expected = SIZE_OF_IFREMER_VICTOR - 3;
    // The size has to be tested first: the short circuit keeps bytes[1] from being read in a
    // one-byte or empty chunk.
    if (size != SIZE_OF_IFREMER_VICTOR || bytes[1] != expected) {
        // A chunk of the right size logs its own length byte as the expected value. The cast to a
        // signed type matters for short chunks: a size of 1 prints -2, not a huge unsigned number.
        Log << "IVF wrong frame size (expected " << (size == SIZE_OF_IFREMER_VICTOR ? unsigned(bytes[1]) : expected)
            << ", got " << (long long)size - 3 << std::endl;
        return;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < SIZE_OF_IFREMER_VICTOR - 1; ++i)
        sum += bytes[i];
    // The checksum is the low byte of the plain sum of bytes 0 to 42, sync and length included. A
    // sum of 0x1234 must match a last byte of 0x34.
    sum &= 0xFF;
    if (sum != bytes[43]) {
        Log << "IVF checksum error" << sum << " vs " << unsigned(bytes[43]) << std::endl;
        return;
    }
    // Refused frames have returned by now and left the state and output untouched. Ten big-endian
    // floats follow from byte 3 in steps of 4; byte 2 is not decoded. Angles and angular rates
    // arrive in radians, and the minus signs bring the axes to the sign convention of the output,
    // so they must stay with their fields.
    NodeData& out = *getOutput(0);
    setFloat(out, "Roll", f32(bytes + 3) * RAD_TO_DEG, PU::ANGULAR_DEGREES_180);
    setFloat(out, "Pitch", -f32(bytes + 7) * RAD_TO_DEG, PU::ANGULAR_DEGREES_180);
    setFloat(out, "Heading", f32(bytes + 11) * RAD_TO_DEG, PU::ANGULAR_DEGREES_360);
    setFloat(out, "PitchRate", -f32(bytes + 15) * RAD_TO_DEG, PU::ANGULAR_DEGREES_PER_SECOND);
    setFloat(out, "YawRate", -f32(bytes + 19) * RAD_TO_DEG, PU::ANGULAR_DEGREES_PER_SECOND);
    setFloat(out, "RollRate", f32(bytes + 23) * RAD_TO_DEG, PU::ANGULAR_DEGREES_PER_SECOND);
    setFloat(out, "SwayAccel", -f32(bytes + 27), PU::METERS_PER_SQUARE_SECOND);
    setFloat(out, "HeaveAccel", -f32(bytes + 31), PU::METERS_PER_SQUARE_SECOND);
    setFloat(out, "SurgeAccel", f32(bytes + 35), PU::METERS_PER_SQUARE_SECOND);
    setFloat(out, "Heave", -f32(bytes + 39), PU::METERS);
    setState(OPERATIONAL, "", false);
    send(&out, 0);
}

bool NodeIxBlue::decodeControl(const uint8_t* f)
{
    // The head is tested here because cut takes 25 bytes after a decoded frame without looking at
    // them.
    if (f[0] != '$') {
        Log << "IxBlue Control: bad sync header" << std::endl;
        return false;
    }
    // The factor 9.80665e-6 turns millionths of standard gravity into m/s², so one count is
    // 0.01397 of such a millionth. A raw value of 1000000 gives about 0.137 m/s².
    constexpr float ACC = 0.01397f * 9.80665e-6f;
    constexpr float RATE = 4.6566e-8f;
    NodeData& out = *getOutput(0);
    // Six 32-bit integers fill bytes 1 to 24 completely, which leaves no room for a checksum. Axes
    // 2 and 3 change sign in both the accelerations and the rates; flipping one group alone would
    // make them disagree.
    setFloat(out, "AccXV1", float(s32(f + 1)) * ACC, PU::METERS_PER_SQUARE_SECOND);
    setFloat(out, "AccXV2", float(s32(f + 5)) * -ACC, PU::METERS_PER_SQUARE_SECOND);
    setFloat(out, "AccXV3", float(s32(f + 9)) * -ACC, PU::METERS_PER_SQUARE_SECOND);
    setFloat(out, "RotRateXV1", float(s32(f + 13)) * RATE, PU::ANGULAR_DEGREES_PER_SECOND);
    setFloat(out, "RotRateXV2", float(s32(f + 17)) * -RATE, PU::ANGULAR_DEGREES_PER_SECOND);
    setFloat(out, "RotRateXV3", float(s32(f + 21)) * -RATE, PU::ANGULAR_DEGREES_PER_SECOND);
    setState(OPERATIONAL, "", false);
    send(&out, 0);
    return true;
}

bool NodeIxBlue::decodeLongBinNavHr(const uint8_t* f)
{
    NodeData& out = *getOutput(0);
    // Whole seconds plus ticks of 1/65536 s, kept in full precision.
    setDouble(out, "Time", double(be32(f + 1)) + double(be16(f + 5)) * 1.526e-5, PU::SECONDS);
    // The signed 32-bit value spans -180 to just under 180 degrees: raw 0x20000000 is 2^29 and
    // gives 45.
    setFloat(out, "Latitude", float(s32(f + 7)) * DEG_2_31, PU::ANGULAR_DEGREES_180);
    setDecimals(out, "Latitude", POSITION_DECIMALS);
    setFloat(out, "Longitude", float(s32(f + 11)) * DEG_2_31, PU::ANGULAR_DEGREES_180);
    setDecimals(out, "Longitude", POSITION_DECIMALS);
    // Heights and speeds come in thousandths: raw 1500 is 1.5 m.
    setFloat(out, "Altitude", float(s32(f + 15)) * 0.001f, PU::METERS);
    setFloat(out, "Heave", float(s16(f + 19)) * 0.001f, PU::METERS);
    setFloat(out, "VelocityNorth", float(s16(f + 21)) * 0.001f, PU::METERS_PER_SECOND);
    setFloat(out, "VelocityEast", float(s16(f + 23)) * 0.001f, PU::METERS_PER_SECOND);
    setFloat(out, "VelocityDown", float(s16(f + 25)) * 0.001f, PU::METERS_PER_SECOND);
    setFloat(out, "Roll", float(s24(f + 27)) * DEG_2_23, PU::ANGULAR_DEGREES_180);
    setFloat(out, "Pitch", float(s24(f + 30)) * DEG_2_23, PU::ANGULAR_DEGREES_180);
    // Read unsigned, unlike roll and pitch, to cover the full turn: raw 0xC00000 gives 270
    // degrees, where a signed read would give -90.
    setFloat(out, "Heading", float(be24(f + 33)) * DEG_2_23, PU::ANGULAR_DEGREES_360);
    setFloat(out, "YawRate", float(s24(f + 36)) * DEG_2_23, PU::ANGULAR_DEGREES_PER_SECOND);
    setFloat(out, "RollRate", float(s24(f + 39)) * DEG_2_23, PU::ANGULAR_DEGREES_PER_SECOND);
    setFloat(out, "PitchRate", float(s24(f + 42)) * -DEG_2_23, PU::ANGULAR_DEGREES_PER_SECOND);
    // The 32 status bits are passed on unchanged, so a set top bit shows as a negative integer.
    setInt(out, "UserStatus", int32_t(be32(f + 45)));
    // Deviations are unsigned. Those of the position count hundredths of a metre, 250 being 2.5 m,
    // while those of the velocity count thousandths.
    setFloat(out, "LatitudeStdDev", float(be16(f + 49)) * 0.01f, PU::METERS);
    setFloat(out, "LongitudeStdDev", float(be16(f + 51)) * 0.01f, PU::METERS);
    setFloat(out, "VelocityNorthStdDev", float(be16(f + 53)) * 0.001f, PU::METERS_PER_SECOND);
    setFloat(out, "VelocityEastStdDev", float(be16(f + 55)) * 0.001f, PU::METERS_PER_SECOND);
    setFloat(out, "VelocityDownStdDev", float(be16(f + 57)) * 0.001f, PU::METERS_PER_SECOND);
    // The scale here is 180 / 2^16, half that of a signed 16-bit angle, because all 16 bits carry
    // magnitude: raw 0x8000 gives 90 degrees.
    setFloat(out, "RollStdDev", float(be16(f + 59)) * DEG_2_16, PU::ANGULAR_DEGREES);
    setFloat(out, "PitchStdDev", float(be16(f + 61)) * DEG_2_16, PU::ANGULAR_DEGREES);
    setFloat(out, "HeadingStdDev", float(be16(f + 63)) * DEG_2_16, PU::ANGULAR_DEGREES);
    setState(OPERATIONAL, "", false);
    send(&out, 0);
    return true;
}

bool NodeIxBlue::decodeSeapath(const uint8_t* f)
{
    NodeData& out = *getOutput(0);
    // Whole seconds plus one byte of hundredths: 25 in byte 5 adds 0.25 s. A float could not hold
    // a large count of seconds together with the hundredths.
    setDouble(out, "Time", double(be32(f + 1)) + double(f[5]) * 0.01, PU::SECONDS);
    setFloat(out, "Latitude", float(s32(f + 6)) * DEG_2_31, PU::ANGULAR_DEGREES_180);
    setDecimals(out, "Latitude", POSITION_DECIMALS);
    setFloat(out, "Longitude", float(s32(f + 10)) * DEG_2_31, PU::ANGULAR_DEGREES_180);
    setDecimals(out, "Longitude", POSITION_DECIMALS);
    // Lengths and speeds are in hundredths here, not in thousandths as in decodeLongBinNavHr.
    setFloat(out, "Altitude", float(s32(f + 14)) * 0.01f, PU::METERS);
    setFloat(out, "Heave", float(s16(f + 18)) * 0.01f, PU::METERS);
    setFloat(out, "VelocityNorth", float(s16(f + 20)) * 0.01f, PU::METERS_PER_SECOND);
    setFloat(out, "VelocityEast", float(s16(f + 22)) * 0.01f, PU::METERS_PER_SECOND);
    setFloat(out, "VelocityDown", float(s16(f + 24)) * 0.01f, PU::METERS_PER_SECOND);
    // Signed 16-bit angles: raw 0x4000 is 16384 and gives 90 degrees.
    setFloat(out, "Roll", float(s16(f + 26)) * DEG_2_15, PU::ANGULAR_DEGREES_180);
    setFloat(out, "Pitch", float(s16(f + 28)) * DEG_2_15, PU::ANGULAR_DEGREES_180);
    // Unsigned for the range up to 360: raw 0xC000 is 49152 and gives 270 degrees.
    setFloat(out, "Heading", float(be16(f + 30)) * DEG_2_15, PU::ANGULAR_DEGREES_360);
    setFloat(out, "RollRate", float(s16(f + 32)) * DEG_2_15, PU::ANGULAR_DEGREES_PER_SECOND);
    setFloat(out, "PitchRate", float(s16(f + 34)) * DEG_2_15, PU::ANGULAR_DEGREES_PER_SECOND);
    // The sign changes differ by protocol: here it is YawRate, in decodeLongBinNavHr it is
    // PitchRate.
    setFloat(out, "YawRate", float(s16(f + 36)) * -DEG_2_15, PU::ANGULAR_DEGREES_PER_SECOND);
    // Only 16 bits wide, so the integer is never negative, unlike UserStatus.
    setInt(out, "Status", int32_t(be16(f + 38)));
    setState(OPERATIONAL, "", false);
    send(&out, 0);
    return true;
}

bool NodeIxBlue::decodeOneNmea0183Sentence(const char* text, const TimeStampElt& time)
{
    // The record belongs to this method until nmea_free below. The decoders read from it directly,
    // so a new early return must not skip that call.
    nmea_s* rec = nmea_parse(text, int(strlen(text)), 1, this);
    if (!rec)
        return false;
    bool recognised = false;
    if (rec->errors == 0 && rec->prefix) {
        // Only the prefix of the configured protocol is accepted, and that match is what the cast
        // from void in the decoders relies on. Any other sentence returns false and writes
        // nothing.
        if (m_protocol == INDYN && strcmp(rec->prefix, "INDYN") == 0) {
            decodeIndyn(rec, time);
            recognised = true;
        } else if (m_protocol == SUBMERGENCE_B && strcmp(rec->prefix, "PIXSE") == 0) {
            decodePixse(rec, time);
            recognised = true;
        }
    }
    nmea_free(rec);
    return recognised;
}

void NodeIxBlue::decodeIndyn(const void* record, const TimeStampElt& time)
{
    const nmea_indyn_s& r = *static_cast<const nmea_indyn_s*>(record);
    NodeData& out = *getOutput(0);
    setPosition(out, "Latitude", r.latitude, POSITION_DECIMALS);
    setPosition(out, "Longitude", r.longitude, POSITION_DECIMALS);
    value(out, "Altitude", r.altitude, PU::METERS, 3);
    value(out, "Heading", wrap360(r.headind), PU::ANGULAR_DEGREES_360, 3);
    value(out, "Roll", wrap180(r.roll), PU::ANGULAR_DEGREES_180, 3);
    // The sign is changed before the wrap, so the result still lies in the range that the wrap
    // gives.
    value(out, "Pitch", wrap180(-r.pitch), PU::ANGULAR_DEGREES_180, 3);
    value(out, "YawRate", r.yawrate, PU::ANGULAR_DEGREES_PER_SECOND, 3);
    value(out, "RollRate", r.rollrate, PU::ANGULAR_DEGREES_PER_SECOND, 3);
    value(out, "PitchRate", -r.pitchrate, PU::ANGULAR_DEGREES_PER_SECOND, 3);
    value(out, "SurgeSpeed", r.xv1speed, PU::METERS_PER_SECOND, 3);
    ByteStreamFrame::stamp(out, time);
    send(&out, 0);
}

void NodeIxBlue::decodePixse(const void* record, const TimeStampElt& time)
{
    const nmea_pixse_s& r = *static_cast<const nmea_pixse_s*>(record);
    const std::string subgp = bounded(r.subgp, sizeof r.subgp);
    NodeData& out = *getOutput(0);
    // One set of values is spread over three sentences. SUBGP1 and SUBGP2 only fill the output;
    // SUBGP3 stamps and sends it, so without a SUBGP3 nothing leaves the node. Any other group is
    // ignored, yet the caller still counts the sentence as recognised.
    if (subgp == "SUBGP1") {
        const nmea_pixse_subgp1_s& g = r.data.subgp1;
        setText(out, "Time", pixseTime(g.time, sizeof g.time).c_str(), PU::TIME);
        setPosition(out, "Latitude", g.latitude, POSITION_DECIMALS);
        setPosition(out, "Longitude", g.longitude, POSITION_DECIMALS);
        value(out, "RangeToBottom", g.range_to_bottom, PU::METERS, 3);
        value(out, "Altitude", g.altitude, PU::METERS, 3);
        value(out, "EastSpeed", g.east_speed, PU::METERS_PER_SECOND, 3);
        value(out, "NorthSpeed", g.north_speed, PU::METERS_PER_SECOND, 3);
        value(out, "VerticalSpeed", g.vertical_speed, PU::METERS_PER_SECOND, 3);
        value(out, "SpeedThWater", g.speed_through_water, PU::METERS_PER_SECOND, 3);
        value(out, "HeadingTrue", wrap360(g.heading_true), PU::ANGULAR_TRUE_DEGREES, 3);
        value(out, "Roll", wrap180(g.roll), PU::ANGULAR_DEGREES_180, 3);
        value(out, "Pitch", wrap180(-g.pitch), PU::ANGULAR_DEGREES_180, 3);
        value(out, "LongVelocity", g.xv1_long_velocity, PU::METERS_PER_SECOND, 3);
        value(out, "TransVelocity", g.xv2_trans_velocity, PU::METERS_PER_SECOND, 3);
        // The two status words are up to eight characters each and are joined by a space into one
        // text.
        const std::string status = bounded(g.ins_algo_status_1, 8) + " " + bounded(g.ins_algo_status_2, 8);
        setText(out, "InsAlgoStatus", status.c_str());
    } else if (subgp == "SUBGP2") {
        const nmea_pixse_subgp2_s& g = r.data.subgp2;
        value(out, "LatitudeStdDev", g.lat_std_dev, PU::METERS, 2);
        value(out, "LongitudeStdDev", g.long_std_dev, PU::METERS, 2);
        value(out, "RangeToBottomStdDev", g.r_to_b_std_dev, PU::METERS, 2);
        value(out, "DepthStdDev", g.depth_std_dev, PU::METERS, 2);
        value(out, "EastSpeedStdDev", g.e_speed_std_dev, PU::METERS_PER_SECOND, 2);
        value(out, "NorthSpeedStdDev", g.n_speed_std_dev, PU::METERS_PER_SECOND, 2);
        value(out, "VerticalSpeedStdDev", g.v_speed_std_dev, PU::METERS_PER_SECOND, 2);
        value(out, "SpeedThWaterStdDev", g.s_th_w_std_dev, PU::METERS_PER_SECOND, 2);
        value(out, "HeadingStdDev", g.heading_std_dev, PU::ANGULAR_DEGREES, 2);
        value(out, "RollStdDev", g.roll_std_dev, PU::ANGULAR_DEGREES, 2);
        value(out, "PitchStdDev", g.pitch_std_dev, PU::ANGULAR_DEGREES, 2);
        value(out, "LongVelStdDev", g.xv1_long_vel_std_dev, PU::METERS_PER_SECOND, 2);
        value(out, "TransVelStdDev", g.xv2_trans_vel_std_dev, PU::METERS_PER_SECOND, 2);
    } else if (subgp == "SUBGP3") {
        const nmea_pixse_subgp3_s& g = r.data.subgp3;
        value(out, "YawRate", g.heading_rate, PU::ANGULAR_DEGREES_PER_SECOND, 3);
        value(out, "RollRate", g.roll_rate, PU::ANGULAR_DEGREES_PER_SECOND, 3);
        value(out, "PitchRate", -g.pitch_rate, PU::ANGULAR_DEGREES_PER_SECOND, 3);
        value(out, "LongitudinalAcc", g.xv1_long_acc, PU::METERS_PER_SQUARE_SECOND, 3);
        value(out, "TransverseAcc", g.xv2_trans_acc, PU::METERS_PER_SQUARE_SECOND, 3);
        value(out, "VerticalAcc", -g.xv3_vert_acc, PU::METERS_PER_SQUARE_SECOND, 3);
        // The time stamp is the one that came with the SUBGP3 sentence, not with the two groups
        // before it.
        ByteStreamFrame::stamp(out, time);
        send(&out, 0);
    }
}
