#pragma once
// "system": the unit's own node, added by the deployer when the topology has
// none. Every 2 s its "Timer-" thread measures the board (CPU temperature and
// load, memory, configuration partition, engine tables and cycle, web refresh,
// Ethernet and CAN traffic, serial loads, recording archive, power cuts) and
// publishes each figure with a status (1 normal, 3 warning, 7 alarm) on output
// 0, folded into "System status". Other parts of the program feed it through
// the thread-safe statics below.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

class NodeSystem : public Node
{
public:
    static constexpr int SERIAL_PORTS = 6;
    static constexpr uint16_t PERIOD_MS = 2000;
    static constexpr uint8_t MAX_CPU = 12;
    static constexpr uint8_t NUM_CPU_STATES = 10;
    // Frames per second that fill a 250 kbit/s CAN bus (250000 / 128).
    static constexpr float MAX_CAN_FRAMES_PER_S = 1953.125f;
    static constexpr float DEFAULT_CAN_BAUDRATE = 250000.0f;

    enum CpuStates {
        S_USER = 0,
        S_NICE,
        S_SYSTEM,
        S_IDLE,
        S_IOWAIT,
        S_IRQ,
        S_SOFTIRQ,
        S_STEAL,
        S_GUEST,
        S_GUEST_NICE,
    };

    // One cpu line of /proc/stat; the kernel's counters are 64-bit, and so
    // are these, so neither the sums nor "× 100" can wrap.
    struct CoreData {
        std::string label;
        uint64_t activeTime = 0;
        uint64_t idleTime = 0;
    };

    struct SerialLoad {
        float in = 0.0f;
        float out = 0.0f;
        bool hasInfo = false;
    };

    explicit NodeSystem(const Json::Value& object);
    ~NodeSystem() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onInput(const NodeData*, uint8_t, uint8_t) override {}

    // The timer's work: one evaluation of the NodeSystem `arg` points to.
    static void timerCallback(void* arg);
    // One evaluation; evaluations never overlap.
    void periodicTask();
    bool hasTimer() const { return m_timer.exists(); }

    // Power cuts seen by this working process.
    static std::atomic<uint32_t> m_lowBatt;
    static void incLowBatt() { m_lowBatt++; }
    // Messages dropped by full node input queues (the queues keep the count).
    static uint32_t getInputOverflow();

    // Load of serial port "COM1".."COM6" (receive when `input`); other names
    // are ignored.
    static void setSerialLoad(float load, std::string portName, bool input);
    // The figures of port 1..6; empty for other numbers.
    static SerialLoad getSerialLoad(int port);
    // The same, after a load above 100 % was limited to 100 in place (under
    // the lock, so a newer figure is never overwritten).
    static SerialLoad clampSerialLoad(int port);

    // Bit rate in use on "can0" or "can1" (set by the CAN port nodes); other
    // names are ignored, and read 0 (not reported).
    static void setCanBaudrate(unsigned int baudrate, std::string itfName);
    static unsigned int getCanBaudrate(const std::string& itfName);

private:
    struct Itf {
        bool hasInfo = false;
        uint64_t count = 0;
        uint64_t last = 0;
        void update(uint64_t now);
        uint64_t delta() const { return count - last; }
    };
    struct RunFlags {
        bool alarm = false;
        bool warning = false;
    };

    bool readCpuTemp();
    uint8_t readStatsCPU();
    void computeCpuLoads(bool sinceBoot);
    bool readMemInfo();
    float getConfUsage();
    void readIfStat();
    void fail(const char* text);

    void firstRun(NodeData& out, RunFlags& f);
    void laterRun(NodeData& out, RunFlags& f);
    void writeCpuTemperature(NodeData& out, RunFlags& f, bool setUnit);
    void writeMemory(NodeData& out, RunFlags& f, bool setUnit);
    void writeWebRefresh(NodeData& out, RunFlags& f, bool setUnit);
    // Steps shared by every run: overflow and slowdown, traffic, serial
    // loads, archive and power cuts.
    void writeCommon(NodeData& out, RunFlags& f, bool setUnit);
    float canLoad(const Itf& itf, int index);

    std::mutex m_runMutex;
    OwnedTimer m_timer;
    bool m_once = false;
    bool m_showcpuOnce = false;
    int m_uptime = 0;
    bool m_hasTempZone = false;
    float m_temperature;
    uint8_t m_nbCPUs = 0;
    uint8_t m_cpuUsages[MAX_CPU] = {};
    CoreData m_coreData[MAX_CPU];
    CoreData m_lastCoreData[MAX_CPU];
    bool m_hasMemInfo = false;
    uint64_t m_memTotal = 0;
    uint64_t m_memAvailable = 0;
    float m_memUsage;
    std::string m_confPath;
    uint32_t m_lastInputOverflow = 0;
    uint32_t m_lastLowBatt = 0;
    timespec m_lastReadIfStat{};
    float m_elapsedIfStatSec = 0.0f;
    Itf m_eth0, m_can0, m_can1;
    // The last bit rate reported for can0 / can1; 0 (not reported, or a
    // port reporting 0) keeps the previous one.
    float m_canBaudrate[2] = {DEFAULT_CAN_BAUDRATE, DEFAULT_CAN_BAUDRATE};
    float m_cycleUsage = 0.0f;
    int m_webRefresh = 0;
    // A publishing pass of the web server ended since the previous run.
    bool m_webPublished = false;
    bool m_nodeErr = false;
    std::string m_nodeErrStr;
};
