/*
 * Turns each data message into NMEA 0183 XDR sentences and sends each sentence as one UDP datagram
 * to a fixed IPv4 address. The constructor checks the settings and opens the socket. onInput()
 * then has buildSentences() pack the values: group() formats or rejects each one, and finish()
 * closes a sentence with its checksum. Rejected values come back with a reason and do not hold up
 * the others. A failed send sets an ERROR that is not permanent, so a later message can return the
 * node to OPERATIONAL.
 */
#include "nodes/adrena/node_adrena_xdr.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/NodeFactory.h"
#include "utils/Utils.h"
#include "utils/network/PortSettings.h"
#include "utils/network/SocketUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

CORVANE_NODE_KIND(NodeAdrenaXdr, "adrena_xdr");

namespace {

// Characters that end a field or a sentence for an NMEA 0183 reader.
bool breaksFields(const std::string& text)
{
    // Read as unsigned so that UTF-8 bytes such as 0xC3 pass; as signed characters they would be
    // negative and count as below 0x20.
    for (unsigned char c : text)
        if (c == ',' || c == '*' || c == '$' || c == '!' || c < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

NodeAdrenaXdr::NodeAdrenaXdr(const Json::Value& object) : Node(object)
{
    // "revision" is read and ignored.
    const std::string ip = PortSettings::text(object, "ip");
    const std::string portText = object.isObject() && object["port"].isString() ? object["port"].asString() : "";
    Log << "Opening Adrena Xdr stream to " << ip << ":" << portText << std::endl;

    uint16_t port = 0;
    std::string reason;
    in_addr address{};
    // The settings are checked before the socket is made, so a refused configuration opens no
    // descriptor.
    if (!PortSettings::requiredPort(object, "port", port, reason)) {
        setState(ERROR, reason, true);
        return;
    }
    // inet_pton() takes dotted decimal only, so a host name is refused.
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        setState(ERROR, "Configuration error: \"ip\" is not an IPv4 address: " + ip, true);
        return;
    }
    m_sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_sock < 0) {
        Log << "Adrena: Unable to open udp sock:" << SocketUtils::errorText(errno) << std::endl;
        setState(ERROR, "Unable to open the communication socket", true);
        return;
    }
    m_srvaddr.sin_family = AF_INET;
    // The port needs conversion to network byte order; the address already has it from
    // inet_pton().
    m_srvaddr.sin_port = htons(port);
    m_srvaddr.sin_addr = address;
}

NodeAdrenaXdr::~NodeAdrenaXdr()
{
    if (m_sock >= 0)
        close(m_sock);
}

// Units can share a letter, as bar and pascal do under P, and the group's unit field then tells
// them apart. T stands for tachometer and C for temperature. A unit not listed goes out as G, the
// generic type.
const char* NodeAdrenaXdr::physicalUnitToXDRtype(PhysicalUnit::UNIT unit)
{
    switch (unit) {
    case PhysicalUnit::METERS: return "D";
    case PhysicalUnit::CUBIC_METERS: return "V";
    case PhysicalUnit::LITERS_PER_SECOND: return "R";
    case PhysicalUnit::ANGULAR_DEGREES:
    case PhysicalUnit::ANGULAR_DEGREES_180:
    case PhysicalUnit::ANGULAR_DEGREES_360: return "A";
    case PhysicalUnit::BAR:
    case PhysicalUnit::PASCAL: return "P";
    case PhysicalUnit::RPM: return "T";
    case PhysicalUnit::HUMIDITY: return "H";
    case PhysicalUnit::SALINITY: return "L";
    case PhysicalUnit::CELSIUS: return "C";
    case PhysicalUnit::HERTZ: return "F";
    case PhysicalUnit::VOLTS: return "U";
    case PhysicalUnit::AMPERES: return "I";
    case PhysicalUnit::NEWTON: return "N";
    case PhysicalUnit::BOOLEAN: return "S";
    default: return "G";
    }
}

bool NodeAdrenaXdr::group(const std::string& name, const NodeDataValue& value, std::string& out, std::string& why)
{
    switch (value.type()) {
    case DataValue::Boolean:
    case DataValue::Integer:
    case DataValue::Float:
    case DataValue::Double:
    case DataValue::String:
    case DataValue::TimeStamp: break;
    default:
        why = std::string("its type ") + DataValue::ValueTypeName(value.type()) + " has no transducer text";
        return false;
    }
    if (breaksFields(name)) {
        why = "its name holds a delimiter";
        return false;
    }
    // The text is checked after printing because a String value can itself hold a comma, which
    // would shift every later field for the reader.
    std::ostringstream text;
    text << value;
    if (breaksFields(text.str())) {
        why = "its text holds a delimiter";
        return false;
    }
    const PhysicalUnit::UNIT unit = value.getUnit();
    // The leading comma lets a group be appended to START or to another group. A value in METERS
    // named Depth gives a comma, D, its text, the unit symbol and Depth, separated by commas.
    out = ",";
    out += physicalUnitToXDRtype(unit);
    out += ",";
    out += text.str();
    out += ",";
    // Angles go without unit: the receiver takes the type letter for them.
    if (!value.isAngle())
        out += _unitSym(unit);
    out += ",";
    out += name;
    // Not even alone after "$IIXDR" would it fit a sentence.
    if (std::string(START).size() + out.size() > MAX_BODY) {
        why = "its group is longer than a sentence";
        return false;
    }
    return true;
}

std::string NodeAdrenaXdr::finish(const std::string& body)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body.data());
    // The checksum leaves out the leading "$". The empty case is handled first because size() - 1
    // would wrap to a huge length.
    const uint8_t x = body.empty() ? 0 : Utils::lrc8(bytes + 1, body.size() - 1);
    // Room for the star, two hex digits, CR, LF and the terminating zero; a checksum of 7 is
    // written as 07.
    char tail[6];
    snprintf(tail, sizeof tail, "*%02X\r\n", x);
    return body + tail;
}

std::vector<std::string> NodeAdrenaXdr::buildSentences(const NodeData& data,
                                                       std::vector<std::pair<std::string, std::string>>& left) const
{
    std::vector<std::string> sentences;
    std::string current = START;
    for (auto it = data.begin(); it != data.end(); ++it) {
        std::string g, why;
        if (!group(it->first, *it->second, g, why)) {
            left.emplace_back(it->first, why);
            continue;
        }
        // A group is not split between sentences. group() has already made sure that START plus
        // one group fits, so a group that overflows here fits the fresh sentence, and a bare START
        // is not flushed. A body of exactly MAX_BODY characters is accepted.
        if (current.size() + g.size() > MAX_BODY) {
            sentences.push_back(finish(current));
            current = START;
        }
        current += g;
    }
    // Never an empty sentence.
    if (current.size() > std::string(START).size())
        sentences.push_back(finish(current));
    return sentences;
}

void NodeAdrenaXdr::onInput(const NodeData* data, uint8_t, uint8_t)
{
    if (!data || data->size() == 0) {
        setState(OPERATIONAL, "", false);
        return;
    }
    std::vector<std::pair<std::string, std::string>> left;
    const std::vector<std::string> sentences = buildSentences(*data, left);
    // insert() tells whether the name is new, so a name is logged once with its first reason, not
    // again on every message.
    for (const auto& l : left)
        if (m_leftLogged.insert(l.first).second)
            Log << getName() << ": " << l.first << " is not sent to Adrena: " << l.second << std::endl;

    bool failed = false;
    for (const std::string& s : sentences) {
        // Without a socket the comma expression sets errno and yields -1, so this case takes the
        // same path as a failed sendto(). MSG_DONTWAIT turns a full send buffer into a failure
        // instead of a wait.
        const ssize_t n = m_sock < 0 ? (errno = EBADF, -1)
                                     : sendto(m_sock, s.data(), s.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                              reinterpret_cast<const sockaddr*>(&m_srvaddr), sizeof m_srvaddr);
        if (n < 0) {
            // Saved at once, because the calls below may change errno.
            const int err = errno;
            failed = true;
            uint64_t unlogged = 0;
            if (m_sendFailures.event(unlogged))
                Log << getName() << ": Write to Adrena XDR socket failed: " << SocketUtils::errorText(err)
                    << (unlogged ? " (" + std::to_string(unlogged) + " more failures before)" : std::string())
                    << std::endl;
        }
    }
    // The loop tries every sentence even after a failure; a single failed one is enough for ERROR.
    if (failed)
        setState(ERROR, "Unable to send Adrena XDR message", false);
    else
        setState(OPERATIONAL, "", false);
}
