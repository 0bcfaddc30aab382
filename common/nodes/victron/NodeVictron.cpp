/*
 * Cuts an incoming byte stream into text blocks, verifies them and turns known labels into output
 * values. onInput and decodeVictron both feed m_frame, which finds blocks with cutBlock and passes
 * each one to decodeOneVictronSentence. That method sums each checksummed part and gives the good
 * ones to decodeLines, which splits them into label and text for setValue. A block is decoded
 * late, when the start of the following one is in the buffer.
 */
#include "nodes/victron/NodeVictron.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/stream/StreamValues.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <strings.h>

CORVANE_NODE_KIND(NodeVictron, "victron");

using namespace StreamValues;

namespace {

const uint8_t START_KEY[] = {'\r', '\n', 'P', 'I', 'D'};
constexpr size_t START_KEY_SIZE = sizeof START_KEY;
// The line that closes a part; the checksum byte follows its TAB.
const uint8_t CHECKSUM_KEY[] = {'\r', '\n', 'C', 'h', 'e', 'c', 'k', 's', 'u', 'm', '\t'};
constexpr size_t CHECKSUM_KEY_SIZE = sizeof CHECKSUM_KEY;

enum class Kind : uint8_t { Scaled, Integer, OnOff };

// One translation from a received label to an output value; `divisor` brings the received whole
// number to the unit, as 1000 turns 12800 into 12.8 V.
struct Label {
    const char* label;
    const char* name;
    Kind kind;
    double divisor; // of the scaled values
    PhysicalUnit::UNIT unit;
    int8_t decimals; // -1: left alone
};

const Label LABELS[] = {
    {"V", "vbat", Kind::Scaled, 1000, PhysicalUnit::VOLTS, 3},
    {"VS", "vaux", Kind::Scaled, 1000, PhysicalUnit::VOLTS, 3},
    {"VPV", "vpan", Kind::Scaled, 1000, PhysicalUnit::VOLTS, 3},
    {"PPV", "wpan", Kind::Integer, 1, PhysicalUnit::WATT, -1},
    {"I", "ibat", Kind::Scaled, 1000, PhysicalUnit::AMPERES, 3},
    {"IL", "iload", Kind::Scaled, 1000, PhysicalUnit::AMPERES, 3},
    {"T", "temp", Kind::Integer, 1, PhysicalUnit::CELSIUS, -1},
    {"P", "pow", Kind::Integer, 1, PhysicalUnit::WATT, -1},
    {"CE", "consumedAmpHours", Kind::Scaled, 1000, PhysicalUnit::AMPEREHOURS, 3},
    {"SOC", "soc", Kind::Scaled, 10, PhysicalUnit::PERCENT, 1},
    {"TTG", "timeToGo", Kind::Integer, 1, PhysicalUnit::MINUTES, -1},
    {"Alarm", "alarm", Kind::OnOff, 1, PhysicalUnit::UNSET, -1},
    {"Relay", "relay", Kind::OnOff, 1, PhysicalUnit::UNSET, -1},
    {"AR", "alarmreason", Kind::Integer, 1, PhysicalUnit::UNSET, -1},
    {"H1", "deepestDischarge", Kind::Scaled, 1000, PhysicalUnit::AMPEREHOURS, 3},
    {"H4", "nbChargeCycles", Kind::Integer, 1, PhysicalUnit::UNSET, -1},
    {"H7", "vbatMin", Kind::Scaled, 1000, PhysicalUnit::VOLTS, 3},
    {"H8", "vbatMax", Kind::Scaled, 1000, PhysicalUnit::VOLTS, 3},
    {"H15", "vauxMin", Kind::Scaled, 1000, PhysicalUnit::VOLTS, 3},
    {"H16", "vauxMax", Kind::Scaled, 1000, PhysicalUnit::VOLTS, 3},
    {"H21", "maxpowtoday", Kind::Integer, 1, PhysicalUnit::WATT, -1},
    {"ERR", "errorCode", Kind::Integer, 1, PhysicalUnit::UNSET, -1},
    {"CS", "stateOfOperation", Kind::Integer, 1, PhysicalUnit::UNSET, -1},
};

// The first `needle` in [from, end), or end.
const uint8_t* find(const uint8_t* from, const uint8_t* end, const uint8_t* needle, size_t n)
{
    while (from + n <= end) {
        // The length stops the search where the needle no longer fits: with 20 bytes left and an
        // 11-byte needle, 10 positions are tried.
        const void* cr = memchr(from, needle[0], size_t(end - from) - n + 1);
        if (!cr)
            return end;
        const uint8_t* at = static_cast<const uint8_t*>(cr);
        if (memcmp(at, needle, n) == 0)
            return at;
        from = at + 1;
    }
    return end;
}

const uint8_t* findByte(const uint8_t* from, const uint8_t* end, uint8_t byte)
{
    // An empty range must end here, since a negative distance would become a huge size_t.
    if (from >= end)
        return end;
    const void* at = memchr(from, byte, size_t(end - from));
    return at ? static_cast<const uint8_t*>(at) : end;
}

} // namespace

NodeVictron::NodeVictron(const Json::Value& value) : Node(value)
{
    ByteStreamFrame::Protocol p;
    p.tag = "Victron";
    p.capacity = INPUT_BUFFER_SIZE;
    p.cut = &NodeVictron::cutBlock;
    p.decode = [this](const uint8_t* block, size_t length, const TimeStampElt& time) {
        return decodeOneVictronSentence(block, length, time);
    };
    m_frame.reset(new ByteStreamFrame(std::move(p)));
}

NodeVictron::~NodeVictron() = default;

ByteStreamFrame::Cut NodeVictron::cutBlock(const uint8_t* bytes, size_t avail)
{
    using Cut = ByteStreamFrame::Cut;
    // Reads the first byte unconditionally, so at least one must be available.
    if (bytes[0] != '\r')
        return Cut::skip();
    if (avail < START_KEY_SIZE) {
        Log << "Victron failed to pop start key" << std::endl;
        return Cut::needMore();
    }
    if (memcmp(bytes, START_KEY, START_KEY_SIZE) != 0) {
        // Five bytes go at once, but never a carriage return among them that
        // may open the key (a checksum byte of 0x0D right before a block).
        const void* cr = memchr(bytes + 1, '\r', START_KEY_SIZE - 1);
        // For CR LF CR LF P the second carriage return is at offset 2, so two bytes go and the key
        // can still match from there.
        return Cut::skip(cr ? size_t(static_cast<const uint8_t*>(cr) - bytes) : START_KEY_SIZE);
    }
    const uint8_t* end = bytes + avail;
    // Starts one byte in, or the block's own key would be found.
    const uint8_t* next = find(bytes + 1, end, START_KEY, START_KEY_SIZE);
    if (next == end)
        return Cut::needMore(); // decoded once the next block opens
    return Cut::frame(size_t(next - bytes));
}

void NodeVictron::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (message)
        m_frame->onMessage(*this, *message);
}

void NodeVictron::decodeVictron(const char* chunk, size_t length, const timespec* time)
{
    m_frame->feed(*this, chunk, length, time);
}

bool NodeVictron::decodeOneVictronSentence(const uint8_t* block, size_t length, const TimeStampElt& time)
{
    const uint8_t* end = block + length;
    // Lines are read in the first MAX_LENGTH bytes only; a line cut there is
    // not read at all (its value would be a truncated number).
    const uint8_t* limit = block + std::min(length, MAX_LENGTH);
    NodeData* out = getOutput(0);
    bool anyGood = false;
    bool anyBad = false;
    const uint8_t* part = block;
    for (;;) {
        const uint8_t* key = find(part, end, CHECKSUM_KEY, CHECKSUM_KEY_SIZE);
        // Also true when the key is not found, as the distance is then 0.
        if (end - key <= std::ptrdiff_t(CHECKSUM_KEY_SIZE))
            break; // no checksum byte: what follows is not taken
        const uint8_t* partEnd = key + CHECKSUM_KEY_SIZE + 1;
        uint8_t sum = 0;
        // The sum covers the whole part, checksum byte included, and wraps at 256: if the other
        // bytes add up to 1012, a checksum byte of 12 makes 1024, hence 0.
        for (const uint8_t* b = part; b < partEnd; ++b)
            sum = uint8_t(sum + *b);
        if (sum == 0) {
            anyGood = true;
            // The sum runs over the whole part even past the limit; only the reading is cut. A
            // part that begins beyond the limit gets an end before its cursor, for which findByte
            // returns end and nothing is taken.
            if (out)
                decodeLines(part, std::min(partEnd, limit), *out);
        } else {
            anyBad = true;
        }
        part = partEnd;
    }
    // A block without one complete part counts as an error too. A block with both good and bad
    // parts is reported here and still sends its good values below.
    if (anyBad || !anyGood) {
        Log << "Victron checksum error" << std::endl;
        setState(WARNING, CHECKSUM_ERROR, false);
    }
    if (anyGood && out) {
        ByteStreamFrame::stamp(*out, time);
        send(out, 0);
    }
    return anyGood && !anyBad;
}

void NodeVictron::decodeLines(const uint8_t* cursor, const uint8_t* end, NodeData& out)
{
    for (;;) {
        const uint8_t* lf = findByte(cursor, end, '\n');
        if (lf == end)
            return;
        const uint8_t* tab = findByte(lf + 1, end, '\t');
        if (tab == end)
            return;
        // The carriage return that opens the next line also closes this one, so a value with none
        // after it is left unread.
        const uint8_t* cr = findByte(tab + 1, end, '\r');
        if (cr == end)
            return;
        size_t labelLength = size_t(tab - (lf + 1));
        // A label cut to ten characters matches nothing in LABELS, whose longest entry has five.
        if (labelLength > MAX_VARNAME_LENGTH) {
            Log << "Victron: variable name exceed max len" << std::endl;
            labelLength = MAX_VARNAME_LENGTH;
        }
        const std::string label(reinterpret_cast<const char*>(lf + 1), labelLength);
        // A checksum byte of 0x0D passes for the carriage return ending this line; any other byte
        // there has already ended the loop above.
        if (label == "Checksum")
            return;
        size_t valueLength = size_t(cr - (tab + 1));
        if (valueLength > MAX_VARVAL_LENGTH) {
            Log << "Victron: variable " << label << " value exceed max len" << std::endl;
            valueLength = MAX_VARVAL_LENGTH;
        }
        setValue(out, label, std::string(reinterpret_cast<const char*>(tab + 1), valueLength));
        cursor = cr;
    }
}

// A label that LABELS does not hold is ignored.
void NodeVictron::setValue(NodeData& out, const std::string& label, const std::string& text)
{
    for (const Label& l : LABELS) {
        if (label != l.label)
            continue;
        if (l.kind == Kind::OnOff) {
            setBool(out, l.name, strcasecmp(text.c_str(), "ON") == 0);
            return;
        }
        // Text that is not a number reads 0 ("---" when a sensor is absent).
        const long x = strtol(text.c_str(), nullptr, 10);
        // Scaled values are divided in double before narrowing: SOC text 985 gives 98.5. Integers
        // are clamped where long is wider than 32 bits, so 3000000000 becomes 2147483647.
        if (l.kind == Kind::Scaled)
            setFloat(out, l.name, float(double(x) / l.divisor), l.unit);
        else
            setInt(out, l.name, int32_t(std::max<long>(INT32_MIN, std::min<long>(INT32_MAX, x))), l.unit);
        if (l.decimals >= 0)
            setDecimals(out, l.name, l.decimals);
        return;
    }
}
