#pragma once
// "net2000_in" and "net2000_out": the value graph meets an NMEA 2000 bus
// through the stack instance of a "net2000_handle" node.
//
// An in node registers a receive callback per output PGN; each received PGN
// is decoded by the codec and the listed fields go out on that PGN's output
// with "SourceAddress" (and "KLV_TS" with "addts"), optionally from one
// source only (by address or by device name).
//
// An out node has one input per PGN: the values are mapped by name onto the
// PGN's fields, encoded into the stack's transmit buffer and sent at once
// ("Input Change", when a value of an entry flagged "sync" arrives) or from
// the node's "Timer-" thread at the PGN's period, from the last values
// stored ("Timer"). All periods share one thread ticking at their greatest
// common divisor. An input timeout pauses that PGN until the next value.
//
// With "webapp" the node publishes two dashboard values: "ConfigSelection"
// (which handle node, hence which stack instance and bus) and
// "DeviceSelection" (the one device of that bus an in node listens to or an
// out node sends to), picked from a per-bus list that the first node of the
// bus rebuilds every 5 s from the registry's device file. The device choice
// is kept in the node's configuration section as "CanDeviceSelection".
// With "dynamic" another node sets handle and device through the parameters
// input, and the configuration output reports them every 5 s.
//
// Lock order: node mutex, then the class-wide selection mutex (device lists,
// maps and who is in charge of them) or the transmit mutex, then the
// codec's and the stack's own locks. Receive callbacks are moved between
// stack instances on the cycle thread outside the node mutex: the stack
// calls them with its callback list locked, and they take the node mutex.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"

#include "libn2kstack/nmea2000.h"
#include "N2kXmlCodec.h"

#include <json/value.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class NodeN2kHandle;
class ScalarUcDataValue;
struct PredefValues;
struct n2kMessageDef;

class NodeN2kInOut : public QObject, public Node
{
public:
    static constexpr const char* TYPE_IN = "net2000_in";
    static constexpr const char* TYPE_OUT = "net2000_out";
    static constexpr uint32_t TIMER_PERIOD_MS = 10;
    // The longest "timer" whose 10 ms periods a 16-bit count holds.
    static constexpr uint32_t MAX_TIMER_MS = UINT16_MAX * TIMER_PERIOD_MS + TIMER_PERIOD_MS - 1;
    // PGN ports: the count is 8 bits and the parameters input takes one more.
    static constexpr uint16_t MAX_PGNS = 255;
    static constexpr uint32_t MAX_VARIABLES = 16384;
    static constexpr uint8_t MAX_PRIORITY = 7;
    // "DeviceSelection": the chosen device is not on the bus / no device.
    static constexpr uint8_t DEVICE_NOT_FOUND = 254;
    static constexpr uint8_t ALL_DEVICES = 255;
    // Devices in a bus list after its two fixed entries.
    static constexpr uint8_t MAX_LISTED_DEVICES = 48;
    // Cycle ticks (100 ms) between two passes of the selection work.
    static constexpr uint8_t SELECTION_TICKS = 50;

    explicit NodeN2kInOut(const Json::Value& value);
    ~NodeN2kInOut() override;

    void onStart() override;
    void onStop() override;
    bool connect() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;
    void onCycleTick() override;

    static void pgnRcvCallback(void* arg, uint8_t srcAddr, uint32_t pgn, const uint8_t* data, size_t size,
                               timespec ts);
    static void sendTimerCallback(void* arg);

    bool isOut() const { return m_directionOut; }
    int gcdTimer() const { return m_out.gcdTimer; }
    bool hasTimer() const { return m_timer.exists(); }
    uint8_t deviceSA() const { return m_deviceSA; }
    QString deviceName() const { return m_deviceName; }
    NodeN2kHandle* handleNode() const { return m_pNodeN2kHandle; }

    // The device name a registry file record stands for (the codec's form).
    static QString deviceNameOf(const Json::Value& device);
    // Its label in a device list.
    static std::string deviceLabel(const Json::Value& device);
    // A copy of the shared list of "can0" or "can1" (empty for other names).
    static PredefValues deviceList(const QString& canName);

private:
    struct Mapping {
        uint32_t pgn = 0;
        std::string mapping; // name of the incoming value
        QString varName;     // PGN field name
        bool sync = false;
    };
    struct OutPgn {
        uint32_t pgn = 0;
        std::string trigger;
        uint16_t sendPeriod = 0; // 10 ms units, then timer ticks after connect
        uint16_t timerCnt = 0;
        uint8_t priority = 0;
        NodeData stored; // last values, for the timer
        std::atomic<bool> inputTimeOut{false};
    };
    struct OutInfo {
        uint8_t inputs = 0;
        std::vector<Mapping> vars;
        std::set<QString> varSet;
        int gcdTimer = 1;
        std::vector<std::unique_ptr<OutPgn>> pgns;
    };
    struct InInfo {
        uint8_t outputs = 0;
        std::vector<uint32_t> pgn;
        std::set<QString> varSet;
        bool addTs = false;
    };
    enum class SendResult { Done, UnknownDevice };

    bool readCount(const Json::Value& value, const char* key, uint8_t& count);
    bool readIn(const Json::Value& value);
    bool readOut(const Json::Value& value);
    bool checkN2kInfo() const;
    bool busUsable() const;
    void received(uint8_t srcAddr, uint32_t pgn, const uint8_t* data, size_t size, timespec ts);
    bool setOutputValue(NodeData& out, const sDispValue& d, uint32_t pgn);
    const std::string& valueName(const QString& field);
    QList<sDispValue> encodeList(uint32_t pgn, const NodeData& message, const char* operation, bool* sync) const;
    SendResult sendPgn(uint32_t pgn, n2kMessageDef* def, QList<sDispValue>& list, uint8_t priority);
    void timerTick();
    void registerCallbacks(bool on);
    void moveCallbacks();

    // Selection and configuration ports.
    static int busIndex(const QString& canName);
    static void resetDeviceList(PredefValues& pdv);
    void relabelNotFound(PredefValues& list) const;
    void readSavedDeviceChoice();
    bool useDashboardHandle();
    void declareDeviceSelector();
    void takeListCharge(int bus);
    void manageHandleChange(int handleNbr, bool updateWebApp);
    void manageWebAppDeviceSelector();
    void createDeviceList(int bus);
    void refreshWebAppDeviceSelector();
    void manageOnInputParameters(const NodeData& message);
    void saveDeviceChoice();
    void sendConfiguration();

    bool m_once = false;
    bool m_directionOut = false;
    bool m_webApp = false;
    bool m_dynamic = false;
    bool m_disableCan0 = false;
    bool m_disableCan1 = false;
    uint8_t m_cycleCount = 0;
    uint8_t m_deviceSA = 255;
    std::string m_name;
    std::string m_handleName;
    QString m_typeName;
    QString m_canName;
    QString m_deviceName;
    nmea2000_handle m_libHandle = 0;
    bool m_callbacksRegistered = false;
    // The stack instance the receive callbacks are on, and the one they go
    // to at the next cycle tick.
    nmea2000_handle m_callbackHandle = 0;
    std::atomic<nmea2000_handle> m_wantedCallbackHandle{0};
    InInfo m_in;
    OutInfo m_out;
    // In node, under the node mutex: the entries each received PGN is
    // decoded into, and the value names of the fields by the shared text of
    // their database names; a steady stream of PGNs allocates nothing.
    N2kDecoded m_decoded;
    std::unordered_map<const QChar*, std::pair<QString, std::string>> m_valueNames;
    OwnedTimer m_timer;
    // Guarded by m_selectionMutex.
    bool m_inChargeOfWebAppCan[2] = {false, false};
    // The node's copy of its bus's device map (node mutex).
    Json::Value m_localDevicesJsonMapCan[2];
    ScalarUcDataValue* m_ucDeviceSelect = nullptr;
    ScalarUcDataValue* m_ucHandleSelect = nullptr;
    NodeN2kHandle* m_pNodeN2kHandle = nullptr;

    // Variables whose value once went out not available for want of room
    // (logged once each), under m_transmitMutex.
    std::set<std::string> m_tooLargeLogged;

    static pthread_mutex_t m_transmitMutex;
    static bool m_transmitMutex_initialized;

    // Shared by the nodes of a bus, guarded by m_selectionMutex.
    static PredefValues pdvHandleList;
    static PredefValues pdvDeviceListCan[2];
    static Json::Value devicesJsonMapCan[2];
    static bool m_webAppCanDefined[2];
    static pthread_mutex_t m_selectionMutex;
};
