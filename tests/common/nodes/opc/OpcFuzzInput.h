#pragma once
// One input through every entry of the OPC UA decoder: what the libFuzzer
// target and the seeded random test both run.

#include "protocols/opcua/UaBinary.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace opcfuzz {

inline void decodeAll(const uint8_t* data, size_t size)
{
    {
        opcua::Reader r(data, size);
        while (r.ok() && r.left() > 0)
            r.variant();
    }
    {
        opcua::Reader r(data, size);
        r.nodeId();
        r.responseHeader();
        r.dataValue();
        r.skipDiagnosticInfo();
        std::string body;
        r.extensionObject(body);
        r.localizedText();
        r.skipExpandedNodeId();
    }
    for (uint8_t type = 1; type <= opcua::T_DIAGNOSTICINFO; ++type) {
        opcua::Reader r(data, size);
        r.skipBuiltin(type, 0);
    }
}

} // namespace opcfuzz
