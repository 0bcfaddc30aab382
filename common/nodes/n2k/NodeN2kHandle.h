#pragma once
// "net2000_handle": opens one NMEA 2000 stack instance on "can0" or "can1"
// with the device NAME, product and configuration information of its
// settings; its pool thread "N2kHandle-<name>" pumps the stack and runs every
// receive callback of the instance. The first accepted handle node of a bus
// is in charge of it: it keeps the bus's device monitor (which devices told
// their address claim, product and configuration information), asks the bus
// for them, polls the devices that stay silent (at most 30 passes each) and
// every 30 s reconciles the monitor with the registry's device file. The
// in/out nodes find their handle node by instance number. No data inputs or
// outputs; the state tells whether the stack runs.

#include "nodes/ThreadedNode.h"

#include "libn2kstack/nmea2000.h"

#include <QHash>
#include <QString>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <string>

class ThreadN2kHandle;
struct PredefValues;

struct CanDeviceMonitor {
    bool bAddClaimDefined = false;
    bool bProductInfoDefined = false;
    bool bConfigInfoDefined = false;
    uint8_t nbRqst = 0; // poll passes already spent on the device
    bool checked = false;
};

typedef QHash<uint8_t, CanDeviceMonitor> CanDevicesMonitorsMap;

class NodeN2kHandle : public ThreadedNode
{
public:
    static constexpr const char* TYPE = "net2000_handle";
    static constexpr uint8_t MAX_HANDLES = 32;
    // The instance number of a handle node the table has no room for.
    static constexpr uint8_t INVALID_INSTANCE = 255;
    static constexpr int THREAD_PRIORITY = 14;
    // Cycle ticks (100 ms) of the request schedule.
    static constexpr uint8_t RQST_ADDRESS_CLAIM_TICK = 10;
    static constexpr uint8_t RQST_PRODUCT_INFO_TICK = 20;
    static constexpr uint8_t RQST_CONFIG_INFO_TICK = 30;
    static constexpr uint8_t POLL_RESTART_TICK = 40;
    static constexpr uint8_t POLL_TICK = 60;
    static constexpr uint8_t MAX_POLL_PASSES = 30;
    static constexpr uint16_t CHECK_TICKS = 300;

    explicit NodeN2kHandle(const Json::Value& value);
    ~NodeN2kHandle() override;

    void onStart() override;
    void onStop() override;
    bool connect() override;
    void onCycleTick() override;

    // The handle node of that instance number; null beyond the registered ones.
    static NodeN2kHandle* getInstance(uint8_t instanceNbr);
    // One entry per registered handle node in instance order (at most 50):
    // its "name" and its instance number.
    static void getListAsPdv(PredefValues& pdv);
    static NodeN2kHandle* const* getInstances();
    static uint8_t getInstanceNb();
    // Once every handle node is gone: instance numbers from 0 again and no
    // interface in charge, as before the first graph of the process.
    static void resetRegistry();

    uint8_t getInstanceNbr() const { return m_instanceNbr; }
    // Empty when the settings were refused.
    const QString& getCanName() const { return m_canName; }
    uint32_t getBaudrate() const { return m_baudrate; }
    nmea2000_status getStatus() const { return m_nmea2000_status; }
    nmea2000_handle getHandle() const { return m_nmea2000_handle; }
    bool inChargeOfCan0() const { return m_inChargeOfCan0; }
    bool inChargeOfCan1() const { return m_inChargeOfCan1; }

    // Adds a device to the monitor of "can0" or "can1" (other names: nothing).
    static void insertInDeviceMonitorMap(const QString& canName, uint8_t srcAddr);
    // A copy of the monitor of "can0" or "can1" (empty for other names).
    static CanDevicesMonitorsMap deviceMonitor(const QString& canName);

    // Receive callback of 60928, 126996 and 126998 on the pool thread.
    static void pgnRcvCallback(void* arg, uint8_t srcAddr, uint32_t pgn, const uint8_t* data, size_t size,
                               timespec ts);

    // Compares the bus's monitor with the registry's device file.
    void checkMonitorMapVsJson();
    // The device file the reconciliation reads.
    std::string devicesFilePath() const;
    static std::string devicesFilePath(const QString& canName);
    // Reads and parses the device file of a bus into an object with at least
    // one member; otherwise logs why after `who` and answers false.
    static bool readDevicesFile(const std::string& who, const QString& canName, Json::Value& root);

    // Whether a registered handle node drives `itf` at another bit rate.
    static bool conflictsWithPort(const std::string& itf, uint32_t bitrate);

private:
    std::string refusal(const std::string& port) const;
    void openStack(const Json::Value& value, const std::string& port);
    void takeCharge(const std::string& port);
    void registerInstance();

    void sendRequest(uint32_t requestedPgn, uint8_t destination);
    void sendAddClaimRqst(uint8_t destination);
    void sendProductInfoRqst(uint8_t destination);
    void sendConfigInfoRqst(uint8_t destination);
    void pollPass();
    CanDevicesMonitorsMap* monitor(pthread_mutex_t** mutex) const;

    ThreadN2kHandle* m_pThreadN2kHandle = nullptr;
    nmea2000_handle m_nmea2000_handle = 0;
    nmea2000_status m_nmea2000_status = -1;
    bool m_once = false;
    bool m_disableCan0 = false;
    bool m_disableCan1 = false;
    std::string m_name;
    QString m_canName;
    uint32_t m_baudrate = 0;
    uint8_t m_rqstTimeCnt = 0;
    uint16_t m_checkTimeCnt = 0;
    uint8_t m_instanceNbr = INVALID_INSTANCE;
    bool m_inChargeOfCan0 = false;
    bool m_inChargeOfCan1 = false;
    // The 59904 buffer was found too short once: said once, not every tick.
    std::atomic<bool> m_shortRequestLogged{false};

    static NodeN2kHandle* pInstance[MAX_HANDLES];
    static uint8_t nodeN2kHandleCnt;
    static bool m_handleCan0Defined;
    static bool m_handleCan1Defined;
    static CanDevicesMonitorsMap m_devicesMonitorCan0;
    static CanDevicesMonitorsMap m_devicesMonitorCan1;
    static pthread_mutex_t m_devicesMonitorCan0Mutex;
    static pthread_mutex_t m_devicesMonitorCan1Mutex;
    static bool m_devicesMonitorCanMutex_initialized;
};
