/*
 * Turns node settings into an ordered field list, then renders that list into the caller's buffer
 * for a message. Rendering runs left to right over one shared buffer and length: constants and
 * input values extend the text, and a checksum field reads back what earlier fields wrote. Field
 * order therefore matters, and a value that is missing or does not fit shifts the positions later
 * checksums count from. Refused numbers are recorded in the layout, checksum failures reported per
 * sentence.
 */
#include "nodes/ascii_encoder/AsciiSentence.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeSettings.h"
#include "utils/Utils.h"
#include "utils/network/PortSettings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json/json.h>

namespace AsciiSentence {

namespace {

struct NamedChecksum {
    const char* name;
    ChkType type;
};
// The checksum kinds as the settings name them.
const NamedChecksum CHECKSUM_NAMES[] = {
    {"LRC-8", LRC8},
    {"CRC-8-CCITT", CRC8},
    {"CRC-16-CCITT", CRC16},
};

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends text when it is shorter than the room left.
void append(char* buf, size_t& len, const char* text, size_t n)
{
    // Text that is too long is dropped whole, never cut: with len at 2040, 7 bytes fit and 8 do
    // not. As len stays at or below BUFFER_SIZE, the unsigned subtraction cannot wrap.
    if (n < BUFFER_SIZE - len) {
        memcpy(buf + len, text, n);
        len += n;
    }
}

void appendVariable(const FieldInfo& f, char decsep, const NodeData& msg, char* buf, size_t& len)
{
    // A value absent from the message writes nothing and raises no problem, so the text around it
    // closes up.
    if (!msg.has(f.varName))
        return;
    const NodeDataValue& v = msg.get(f.varName);
    char text[256];
    switch (v.type()) {
    case DataValue::Boolean:
        if (BUFFER_SIZE - len >= 1)
            buf[len++] = v.asBoolean() ? '1' : '0';
        break;
    case DataValue::Integer: {
        // Formatted first, then measured: the digit count alone (0 means
        // "as many as needed") says nothing of the length.
        uint8_t n = Utils::intToStr(int(v.asInteger()), text, sizeof text, f.digits);
        if (n > 0)
            append(buf, len, text, n);
        break;
    }
    case DataValue::Float:
    case DataValue::Double: {
        float x = v.asFloat();
        if (std::isnan(x))
            break;
        uint8_t n = Utils::floatToStr(x, text, sizeof text, decsep, f.decimals, f.digits);
        if (n > 0)
            append(buf, len, text, n);
        break;
    }
    case DataValue::String: {
        std::string s = v.asString();
        append(buf, len, s.data(), s.size());
        break;
    }
    default:
        break;
    }
}

void appendChecksum(const FieldInfo& f, char* buf, size_t& len, std::vector<Problem>& problems)
{
    // begin counts from 0 and must name a byte already written; this also turns down a checksum
    // placed first, when len is 0.
    if (f.begin >= len) {
        problems.push_back(Problem::NotEnoughCharacters);
        return;
    }
    // The range ends at most at the text written so far: a positive end
    // cannot reach past it.
    long stop = long(len) + long(f.end);
    if (stop > long(len))
        stop = long(len);
    // At least one byte must remain. With "$ABC*" written (len 5), begin 1 and end -1 give stop 4
    // and cover "ABC"; begin 3 and end -2 give stop 3, which leaves none.
    if (stop - 1 < long(f.begin)) {
        problems.push_back(Problem::BeginAfterEnd);
        return;
    }
    const uint8_t* from = reinterpret_cast<const uint8_t*>(buf) + f.begin;
    size_t count = size_t(stop - long(f.begin));
    char text[8];
    int n = 0;
    // Uppercase hex at fixed width keeps leading zeros: 10 becomes "0A" for the 8-bit kinds and
    // "000A" for CRC16.
    switch (f.type) {
    case LRC8: n = snprintf(text, sizeof text, "%02X", Utils::lrc8(from, count)); break;
    case CRC8: n = snprintf(text, sizeof text, "%02X", Utils::crc8ccitt(from, count)); break;
    case CRC16: n = snprintf(text, sizeof text, "%04X", Utils::crc16ccitt(from, count)); break;
    default: return;
    }
    append(buf, len, text, size_t(n));
}

} // namespace

std::string decodeHex(const std::string& text)
{
    std::string hex = text;
    if (hex.size() >= 3 && (hex[1] == 'X' || hex[1] == 'x'))
        hex.erase(0, 2);
    std::string out;
    // Each round needs a full pair, which is how an odd last digit drops out: "0x0D0A4" loses its
    // prefix, gives the bytes 13 and 10, and leaves the 4 unread.
    for (size_t i = 0; i + 1 < hex.size() && out.size() < MAX_HEX_BYTES; i += 2) {
        int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        char byte = char(hi * 16 + lo);
        if (byte == 0)
            break;
        out.push_back(byte);
    }
    return out;
}

Layout parse(const Json::Value& node)
{
    Layout layout;
    std::string decsep = PortSettings::text(node, "decsep");
    layout.decsep = decsep.empty() ? '\0' : decsep[0];
    const Json::Value& fields = node["fields"];
    if (!fields.isArray())
        return layout;
    for (Json::ArrayIndex i = 0; i < fields.size(); ++i) {
        if (i >= MAX_FIELDS) {
            layout.tooManyFields = true;
            break;
        }
        const Json::Value& jf = fields[i];
        FieldInfo f;
        // An entry that is no object gets an empty nature and falls to the last branch, so the
        // member lookups in the other branches run on objects only.
        std::string nature = jf.isObject() ? PortSettings::text(jf, "nature") : std::string();
        if (nature == "Constant") {
            f.nature = CONSTANT;
            f.hexa = jf.isMember("hexa") && jf["hexa"].isBool() && jf["hexa"].asBool();
            f.cstValue = f.hexa ? decodeHex(PortSettings::text(jf, "cstvalue")) : PortSettings::text(jf, "cstvalue");
        } else if (nature == "Variable") {
            f.nature = VARIABLE;
            f.varName = PortSettings::text(jf, "varname");
            f.digits = uint8_t(NodeSettings::integer(jf, "digits", 0, UINT8_MAX, 0, layout.refused));
            f.decimals = uint8_t(NodeSettings::integer(jf, "decimals", 0, UINT8_MAX, 0, layout.refused));
        } else if (nature == "Checksum") {
            f.nature = CHECKSUM;
            std::string kind = PortSettings::text(jf, "chktype");
            for (const NamedChecksum& c : CHECKSUM_NAMES)
                if (kind == c.name)
                    f.type = c.type;
            // The type starts as NO_CHECKSUM and changes only on an exact name match. For such a
            // field build still checks the range, and may report a problem, but writes no text.
            if (f.type == NO_CHECKSUM)
                Log << "ascii_encoder: field " << i << ": unknown checksum type '" << kind << "', ignored"
                    << std::endl;
            f.begin = uint16_t(NodeSettings::integer(jf, "chkbegin", 0, UINT16_MAX, 0, layout.refused));
            f.end = int16_t(NodeSettings::integer(jf, "chkend", INT16_MIN, INT16_MAX, 0, layout.refused));
        } else {
            Log << "ascii_encoder: field " << i << ": unknown nature '" << nature << "', ignored" << std::endl;
        }
        layout.fields.push_back(f);
    }
    return layout;
}

size_t build(const Layout& layout, const NodeData& msg, char* buf, std::vector<Problem>& problems)
{
    size_t len = 0;
    for (const FieldInfo& f : layout.fields) {
        switch (f.nature) {
        case CONSTANT: append(buf, len, f.cstValue.data(), f.cstValue.size()); break;
        case VARIABLE: appendVariable(f, layout.decsep, msg, buf, len); break;
        case CHECKSUM: appendChecksum(f, buf, len, problems); break;
        default: break;
        }
    }
    // No terminating zero is written; the returned length alone marks the end of the sentence.
    return len;
}

} // namespace AsciiSentence
