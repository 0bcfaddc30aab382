#pragma once
// The byte payload of a message for the byte-stream outputs (UDP, TCP and
// the like): its Opaque values as their bytes and its String values as their
// characters, without terminator; other types carry nothing.

#include <cstddef>
#include <functional>

class NodeData;

namespace MessageBytes {

// Calls write(bytes, len) for each byte-carrying value of the message, in the
// message's value order; stops at the first negative result and returns
// false (errno as write left it).
bool forEach(const NodeData& msg, const std::function<int(const char*, size_t)>& write);

// Bytes received by a byte source node into its output `out`: the opaque
// value "data", preceded by "KLV_TS" (the monotonic clock now) with `addTs`.
void store(NodeData& out, const char* bytes, size_t len, bool addTs);

} // namespace MessageBytes
