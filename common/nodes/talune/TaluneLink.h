#pragma once
// Settings and log helpers shared by the two ends of the unit link.

#include <cstddef>
#include <cstdint>
#include <json/value.h>
#include <string>

namespace TaluneLink {

// "localport" and "remoteport" (1..65535) and "remoteip" (dotted IPv4);
// false with `reason` ("Configuration error: ...") naming the first wrong
// key.
bool readSettings(const Json::Value& object, uint16_t& localPort, uint16_t& remotePort, std::string& remoteIp,
                  std::string& reason);
// "frequency": an integer from 1 to 1000 (text or number).
bool readFrequency(const Json::Value& object, uint16_t& frequency, std::string& reason);
// The dotted address in network order; INADDR_NONE when it is none.
uint32_t address(const std::string& ip);
// Up to 64 bytes as hexadecimal pairs, then "..." when there were more.
std::string hexText(const uint8_t* bytes, size_t len);

} // namespace TaluneLink
