#include "nodes/talune/TaluneLink.h"

#include "nodes/NodeSettings.h"
#include "utils/network/PortSettings.h"
#include "utils/network/SocketUtils.h"

#include <cmath>
#include <netinet/in.h>

namespace TaluneLink {

bool readSettings(const Json::Value& object, uint16_t& localPort, uint16_t& remotePort, std::string& remoteIp,
                  std::string& reason)
{
    if (!PortSettings::requiredPort(object, "localport", localPort, reason) ||
        !PortSettings::requiredPort(object, "remoteport", remotePort, reason))
        return false;
    remoteIp = PortSettings::text(object, "remoteip");
    if (address(remoteIp) == INADDR_NONE) {
        reason = "Configuration error: \"remoteip\" is required, an IPv4 address";
        return false;
    }
    return true;
}

bool readFrequency(const Json::Value& object, uint16_t& frequency, std::string& reason)
{
    double f = NAN;
    if (!NodeSettings::number(object, "frequency", NAN, f, reason) || !(f >= 1 && f <= 1000) || f != std::floor(f)) {
        reason = "Configuration error: \"frequency\" must be an integer from 1 to 1000";
        return false;
    }
    frequency = uint16_t(f);
    return true;
}

uint32_t address(const std::string& ip)
{
    in_addr a;
    return SocketUtils::parseIPv4(ip, a) ? a.s_addr : INADDR_NONE;
}

std::string hexText(const uint8_t* bytes, size_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    const size_t shown = len < 64 ? len : 64;
    std::string text;
    text.reserve(shown * 3 + 3);
    for (size_t i = 0; i < shown; ++i) {
        if (i)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    if (len > shown)
        text += "...";
    return text;
}

} // namespace TaluneLink
