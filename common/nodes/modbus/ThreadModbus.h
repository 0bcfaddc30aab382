#pragma once
// The libmodbus side of a Modbus node. A master executes the requests the
// node queues (periodic and on-demand reads, writes) against one slave and
// reconnects after a lost link, where a request of an input that the link
// failed goes out first; a slave serves a register map to the masters that
// connect (TCP, at most MAX_CLIENTS at once) or talk on its line (RTU).

#include "nodes/Companion.h"
#include "nodes/PeriodicReads.h"
#include "utils/BurstLog.h"
#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

struct _modbus;
struct _modbus_mapping_t;
class Queue;

// One request from the node to a master thread: a fixed 256-byte record.
struct ModbusRqst {
    static constexpr uint16_t MAX_BITS = 246;
    static constexpr uint16_t MAX_REGISTERS = 123;
    // The item of a request that no item's period asked for.
    static constexpr uint8_t NO_ITEM = 255;

    uint8_t fctCode = 0; // 255 ends the master thread
    // For a read of an item's period: the item (else NO_ITEM).
    uint8_t item = NO_ITEM;
    uint16_t addr = 0;
    uint16_t nbr = 0;
    union {
        uint8_t u8[MAX_BITS];
        uint16_t u16[MAX_REGISTERS];
    } data{};
    uint16_t read_addr = 0; // function 23
    uint16_t read_nbr = 0;
};

class ThreadModbus : public Companion, public Thread
{
public:
    enum ModbusType : uint8_t { BIT = 0, INPUT_BIT = 1, REGISTER = 2, INPUT_REGISTER = 3 };

    struct ModbusConfigInfo {
        bool directionIn = true;
        std::string nodeName;
        // Names the request queue: the node's name alone may be another's.
        std::string uniqueName;
        std::string context; // "RTU" or "TCP"
        std::string portName;
        std::string device;
        std::string mode;
        uint32_t baudrate = 0;
        uint8_t dataBits = 8;
        uint8_t stopBits = 1;
        char parity = 'N';
        uint8_t rts = 0;
        uint8_t slaveId = 0;
        uint16_t localPort = 0;
        uint16_t serverPort = 0;
        std::string serverIP;
    };

    // Start address and count of each table a slave serves.
    struct MappingRange {
        int32_t bitStart = 0, bitNb = 0;
        int32_t inBitStart = 0, inBitNb = 0;
        int32_t regStart = 0, regNb = 0;
        int32_t inRegStart = 0, inRegNb = 0;
    };

    // Called under the map mutex once the slave starts and after every
    // request it answered.
    using InputCallback = void (*)(void* arg, const _modbus_mapping_t* map);

    static constexpr const char* QUEUE_NAME = "/MODBUS_RQST_QUEUE_";
    static constexpr long QUEUE_MSG_SIZE = 256;
    static constexpr long QUEUE_SIZE = 256;
    static constexpr uint32_t CONNECT_RETRY_DELAY_MS = 500;
    static constexpr size_t MAX_CLIENTS = 10;
    static constexpr uint16_t MAX_READ = 100;
    static constexpr uint8_t FCT_STOP = 255;
    // Longest pause within a request a TCP slave waits for.
    static constexpr uint32_t SLAVE_BYTE_TIMEOUT_US = 100000;

    ThreadModbus(const std::string& name, ThreadedNode* owner, bool master, const ModbusConfigInfo& info,
                 const MappingRange& range);
    ~ThreadModbus() override;

    // Queues a request without waiting; false without a queue or when full.
    bool pushRqst(const ModbusRqst* rqst);
    // Queues `rqst` as the read of periodic item `item` (below NO_ITEM),
    // whose period has come, as PeriodicReads lets it through. False only
    // when the queue refused it.
    bool pushItemRqst(uint8_t item, const ModbusRqst& rqst);
    bool pushBomb();
    // Stores a value in the slave map (address relative to the type's start;
    // out of the map: nothing).
    void pushData(ModbusType type, uint16_t addr, uint16_t value);
    void setInputCallback(InputCallback cb, void* arg);

    void stop() override;

    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    // The master cannot reach its slave: from a failed connection to the
    // next one made. The owner shows the outage's ERROR throughout.
    bool inOutage() const { return m_outage.load(std::memory_order_acquire); }
    // Whether `reason` is told for the first time in the current outage.
    bool firstInOutage(const std::string& reason);
    // The port a TCP slave listens on (0 before it listens).
    uint16_t getListenPort() const { return m_listenPort.load(); }

protected:
    void exec() override;

private:
    bool ending() const;
    bool connectLink();
    // ERROR "Connection failed: " with the text of `err`, the outage begun
    // (or going on); and its end, OPERATIONAL.
    void beginOutage(int err);
    void endOutage();
    void masterLoop();
    bool execRqst(const ModbusRqst& rqst);
    void publishRead(const char* prefix, uint16_t addr, const uint16_t* regs, const uint8_t* bits, int n);
    void slaveLoop();
    void slaveTcpLoop();
    void slaveRtuLoop();
    // Receives and answers one request on the context's current socket; the
    // result of modbus_receive (-1 on failure).
    int serveOne();
    void callInput();

    bool m_master;
    ModbusConfigInfo m_modbusInfo;
    _modbus* m_ctx = nullptr;
    int m_sockFd = -1;
    std::atomic<uint16_t> m_listenPort{0};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_outage{false};
    // The outage began with a request the slave did not answer (master
    // thread only): opening the line again does not end it, an answer does.
    bool m_unanswered = false;
    // The reasons told in the current outage, under m_outageMutex.
    pthread_mutex_t m_outageMutex;
    std::vector<std::string> m_outageReasons;
    Queue* m_rqstQueue = nullptr;
    // The request of an input that a lost link failed, for the next link.
    std::optional<ModbusRqst> m_held;
    PeriodicReads m_periodicReads{ModbusRqst::NO_ITEM};
    _modbus_mapping_t* m_mapping = nullptr;
    MappingRange m_mapRange;
    pthread_mutex_t m_mappingMutex;
    InputCallback m_inputCallback = nullptr;
    void* m_inputCallbackArg = nullptr;
    InterruptibleSleeper m_sleeper;
    bool m_ready = false;
    BurstLog m_slowLog{10000};
};
