#pragma once
// Pieces of the test topologies of the autopilot nodes.

#include <string>
#include <utility>
#include <vector>

namespace pilottest {

// A wire to input `port` of `node`.
inline std::string wire(const std::string& node, int port)
{
    return R"({"node":")" + node + R"(","targetPort":)" + std::to_string(port) + "}";
}

// A "tube" named `id` whose output 0 goes to input `port` of `target`
// (a test sends through it with deploytest::sendValues), with a trailing comma.
inline std::string tube(const std::string& id, const std::string& target, int port)
{
    return R"({"id":")" + id + R"(","type":"tube","name":")" + id + R"(","wires":[[)" + wire(target, port) + "]]},";
}

// Settings of a pilot overlay (revision 30) that lack a value name or a
// usable limit, each with the reason of its permanent ERROR.
inline std::vector<std::pair<std::string, std::string>> missingSettings()
{
    const std::string limit = "\" must be a whole number of degrees from 0 to 360";
    return {
        {R"({"revision":"30","engageOverlay":"E","offsetMaxVariation":"1","userTargetMaxVariation":"1"})",
         "Configuration error: \"offset\" is missing"},
        {R"({"revision":"30","offset":"O","offsetMaxVariation":"1","userTargetMaxVariation":"1"})",
         "Configuration error: \"engageOverlay\" is missing"},
        {R"({"revision":"30","offset":"O","engageOverlay":"E","userTargetMaxVariation":"1"})",
         "Configuration error: \"offsetMaxVariation" + limit},
        {R"({"revision":"30","offset":"O","engageOverlay":"E","offsetMaxVariation":"ten",)"
         R"("userTargetMaxVariation":"1"})",
         "Configuration error: \"offsetMaxVariation" + limit},
        {R"({"revision":"30","offset":"O","engageOverlay":"E","offsetMaxVariation":"3",)"
         R"("userTargetMaxVariation":"-5"})",
         "Configuration error: \"userTargetMaxVariation" + limit},
        {R"({"revision":"30","offset":"O","engageOverlay":"E","offsetMaxVariation":"3"})",
         "Configuration error: \"userTargetMaxVariation" + limit},
    };
}

} // namespace pilottest
