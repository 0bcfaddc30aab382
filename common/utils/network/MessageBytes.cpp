/*
 * Moves bytes between messages and byte streams: forEach hands each payload to the caller's
 * function while walking the message, and store wraps received bytes in an output message.
 */
#include "utils/network/MessageBytes.h"

#include "nodes/NodeData.h"

#include "utils/Utils.h"

#include <string>

namespace MessageBytes {

bool forEach(const NodeData& msg, const std::function<int(const char*, size_t)>& write)
{
    // One buffer serves each opaque value in turn, so write must be done with the bytes when it
    // returns.
    char bytes[NodeDataValue::MAX_OPAQUE_SIZE];
    for (const auto& entry : msg) {
        const NodeDataValue* v = entry.second;
        int r;
        if (v->isOpaque()) {
            uint16_t len = v->opaqueSize();
            // A failed copy skips this value and goes on with the next.
            if (!v->getOpaqueBufferCopy(bytes))
                continue;
            r = write(bytes, len);
        } else if (v->isString()) {
            std::string s = v->asString();
            r = write(s.data(), s.size());
        } else {
            continue;
        }
        if (r < 0)
            return false;
    }
    return true;
}

void store(NodeData& out, const char* bytes, size_t len, bool addTs)
{
    if (addTs) {
        timespec now;
        Utils::now_monotonic(&now);
        out["KLV_TS"] = now;
    }
    out["data"].setOpaque(bytes, uint16_t(len));
}

} // namespace MessageBytes
