#pragma once
// Node kind "idatanet": every received message leaves as one iDataNet text
// datagram to the configured UDP address (unicast or broadcast), on the
// node's input thread.

#include "nodes/Node.h"
#include "nodes/idatanet/IDataNetFormat.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>

class NodeIDataNet : public Node
{
public:
    static constexpr const char* TYPE = "idatanet";

    explicit NodeIDataNet(const Json::Value& value);
    ~NodeIDataNet() override;

    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

private:
    void closeSocket();

    std::string m_IP;
    uint16_t m_port = 0;
    int m_sock = -1;
    sockaddr_in m_addr{};
    IDataNetFormat m_format;
};
