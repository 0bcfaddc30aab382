#include "nodes/quenta/node_quentaconfig.h"

#include "nodes/NodeFactory.h"
#include "utils/network/PortSettings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>

CORVANE_NODE_KIND(NodeQuentaConfig, "quenta-config");

namespace {

// The registered configurations in construction order; nodes are made and
// destroyed by the deployer, the lock only keeps the table whole.
std::mutex g_registryMutex;
NodeQuentaConfig* g_pInstance[NodeQuentaConfig::MAX_CONFIGS] = {};
uint8_t g_nodeQuentaConfigCnt = 0;

} // namespace

NodeQuentaConfig::NodeQuentaConfig(const Json::Value& object) : Node(object)
{
    // "revision" is read and ignored.
    std::string ip = PortSettings::text(object, "ip");
    uint16_t port = 0;
    std::string reason;
    in_addr address{};
    if (!PortSettings::requiredPort(object, "port", port, reason)) {
        // Without a port there is nothing to talk to: its nodes get no address.
        setState(ERROR, reason, true);
        ip.clear();
    } else if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        setState(ERROR, "Configuration error: \"ip\" is not an IPv4 address: " + ip, true);
        ip.clear();
    }

    std::lock_guard<std::mutex> lock(g_registryMutex);
    for (uint8_t i = 0; i < g_nodeQuentaConfigCnt && !ip.empty(); ++i) {
        if (g_pInstance[i]->m_ip == ip && g_pInstance[i]->m_port == port) {
            setState(ERROR, "Conflicting quenta config detected", true);
            ip.clear();
            port = 0;
        }
    }
    m_port = port;
    m_ip = ip;
    m_once = false;
    if (g_nodeQuentaConfigCnt < MAX_CONFIGS && !m_ip.empty())
        g_pInstance[g_nodeQuentaConfigCnt++] = this;
}

NodeQuentaConfig::~NodeQuentaConfig()
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    NodeQuentaConfig** end = g_pInstance + g_nodeQuentaConfigCnt;
    NodeQuentaConfig** it = std::find(g_pInstance, end, this);
    if (it == end)
        return;
    std::copy(it + 1, end, it);
    g_pInstance[--g_nodeQuentaConfigCnt] = nullptr;
}

uint8_t NodeQuentaConfig::registeredCount()
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return g_nodeQuentaConfigCnt;
}

void NodeQuentaConfig::onCycleTick()
{
    if (!m_once && !m_ip.empty()) {
        setState(OPERATIONAL, "", false);
        m_once = true;
    }
}
