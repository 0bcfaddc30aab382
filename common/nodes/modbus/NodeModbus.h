#pragma once
// Node kinds "modbus_in" and "modbus_out": a Modbus master or slave over TCP
// or over RTU on a "serial-port" node configured with "modbus". A
// "modbus_in" master reads coils and registers periodically ("items") and
// on demand (input messages) and outputs them as "bit_<addr>",
// "inputBit_<addr>", "register_<addr>" and "inputRegister_<addr>"; a
// "modbus_out" master writes what its input messages command; a "modbus_in"
// slave outputs its map ("maps") after each request a master makes; a
// "modbus_out" slave serves the values of its input messages ("items").

#include "nodes/ThreadedNode.h"
#include "nodes/modbus/ThreadModbus.h"

#include <cstdint>
#include <string>

class NodeSerialPort;
class ThreadTimer;

class NodeModbus : public ThreadedNode
{
public:
    static constexpr uint8_t MAX_SETTINGS = 100;
    static constexpr uint32_t TIMER_PERIOD_MS = 10;

    struct PeriodicRqstInfo {
        uint8_t fctCode = 0;
        uint16_t addr = 0;
        uint16_t nbr = 0;
        uint16_t period = 0; // in timer ticks
        uint16_t timerCnt = 0;
    };
    struct MappingInfo {
        std::string varname;
        ThreadModbus::ModbusType type = ThreadModbus::BIT;
        uint16_t addr = 0;
        bool done = false;
    };

    explicit NodeModbus(const Json::Value& value);
    ~NodeModbus() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    ThreadModbus* getThread() const { return m_pThreadModbus; }
    bool isMaster() const { return m_master; }
    uint8_t getNbSettings() const { return m_nbSettings; }
    const PeriodicRqstInfo& getPeriodicRqst(uint8_t i) const { return m_periodicRqst[i]; }
    const ThreadModbus::MappingRange& getMapRange() const { return m_mapRange; }

private:
    bool readSettings(const Json::Value& list, bool periodic);
    void onTimerTick();
    void inputMasterOut(const NodeData& msg);
    void inputSlaveOut(const NodeData& msg);
    void inputIn(const NodeData& msg);
    // WARNING `reason`; while the slave cannot be reached, logged once per
    // outage instead, the outage's ERROR staying.
    void warn(const std::string& reason);
    static void readMap(void* self, const _modbus_mapping_t* map);

    ThreadModbus* m_pThreadModbus = nullptr;
    ThreadTimer* m_pThreadTimer = nullptr;
    std::string m_portId;
    bool m_directionIn;
    std::string m_context;
    uint8_t m_slaveId = 0;
    uint16_t m_localPort = 0;
    uint16_t m_serverPort = 0;
    std::string m_serverIP;
    bool m_master = true;
    NodeSerialPort* m_pNodeSerialPort = nullptr;
    bool m_serialPortMissing = false;
    uint8_t m_nbSettings = 0;
    PeriodicRqstInfo m_periodicRqst[MAX_SETTINGS];
    MappingInfo m_mapping[MAX_SETTINGS];
    ThreadModbus::MappingRange m_mapRange;
};
