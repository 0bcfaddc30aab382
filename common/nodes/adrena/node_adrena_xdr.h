#pragma once
// "adrena_xdr": every value of each incoming message, sent at once to
// navigation software as NMEA 0183 transducer sentences ("$IIXDR", groups
// of type letter, value, unit symbol and name) in UDP datagrams to "ip" and
// "port". A sentence holds at most 82 bytes with its checksum and line end;
// groups never straddle two sentences.
//
// Values whose text would break the receiver's fields are left out, each
// name logged once: opaque bytes, CAN frames, arrays and tables, texts and
// names holding a field or sentence delimiter, and groups too long for any
// sentence.

#include "nodes/Node.h"
#include "physical_unit_c.h"
#include "utils/BurstLog.h"

#include <json/value.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <vector>

class NodeDataValue;

class NodeAdrenaXdr : public Node
{
public:
    // Longest sentence before "*", the checksum and CR LF.
    static constexpr size_t MAX_BODY = 77;
    static constexpr const char* START = "$IIXDR";

    explicit NodeAdrenaXdr(const Json::Value& object);
    ~NodeAdrenaXdr() override;

    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;

    static const char* physicalUnitToXDRtype(PhysicalUnit::UNIT unit);
    // The sentences of one message with checksum and line end, in order;
    // `left` receives the name of each value left out and why.
    std::vector<std::string> buildSentences(const NodeData& data,
                                            std::vector<std::pair<std::string, std::string>>& left) const;
    // "*", the checksum of what follows "$" and CR LF appended to `body`.
    static std::string finish(const std::string& body);

private:
    // The field group of one value; false (with `why`) when it is left out.
    static bool group(const std::string& name, const NodeDataValue& value, std::string& out, std::string& why);

    sockaddr_in m_srvaddr{};
    int m_sock = -1;
    // Names already logged as left out (input thread, under the node mutex).
    std::set<std::string> m_leftLogged;
    BurstLog m_sendFailures{5000};
};
