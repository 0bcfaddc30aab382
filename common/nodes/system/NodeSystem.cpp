#include "nodes/system/NodeSystem.h"

#include "nodes/NodeFactory.h"
#include "nodes/ThreadInputData.h"

#include <mutex>

CORVANE_NODE_KIND(NodeSystem, "system");

std::atomic<uint32_t> NodeSystem::m_lowBatt{0};

namespace {
std::mutex g_loadMutex;
NodeSystem::SerialLoad g_loads[NodeSystem::SERIAL_PORTS];
std::atomic<unsigned int> g_canBaudrates[2];

std::atomic<unsigned int>* canBaudrateOf(const std::string& itfName)
{
    if (itfName == "can0")
        return &g_canBaudrates[0];
    if (itfName == "can1")
        return &g_canBaudrates[1];
    return nullptr;
}
} // namespace

NodeSystem::NodeSystem(const Json::Value& object) : Node(object) {}

uint32_t NodeSystem::getInputOverflow()
{
    return ThreadInputData::getInputOverflow();
}

void NodeSystem::setSerialLoad(float load, std::string portName, bool input)
{
    if (portName.size() != 4 || portName.compare(0, 3, "COM") != 0 || portName[3] < '1' ||
        portName[3] > char('0' + SERIAL_PORTS))
        return;
    std::lock_guard<std::mutex> lock(g_loadMutex);
    SerialLoad& l = g_loads[portName[3] - '1'];
    (input ? l.in : l.out) = load;
    l.hasInfo = true;
}

NodeSystem::SerialLoad NodeSystem::getSerialLoad(int port)
{
    if (port < 1 || port > SERIAL_PORTS)
        return SerialLoad();
    std::lock_guard<std::mutex> lock(g_loadMutex);
    return g_loads[port - 1];
}

void NodeSystem::setCanBaudrate(unsigned int baudrate, std::string itfName)
{
    if (std::atomic<unsigned int>* rate = canBaudrateOf(itfName))
        rate->store(baudrate);
}

unsigned int NodeSystem::getCanBaudrate(const std::string& itfName)
{
    std::atomic<unsigned int>* rate = canBaudrateOf(itfName);
    return rate ? rate->load() : 0;
}
