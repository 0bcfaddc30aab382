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
// Lock order: node mutex, then the class-wide transmit mutex, then the
// codec's and the stack's own locks.

#include "nodes/Node.h"
#include "nodes/OwnedTimer.h"

#include "libn2kstack/nmea2000.h"
#include "N2kXmlCodec.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <vector>

class NodeN2kHandle;
struct n2kMessageDef;

class NodeN2kInOut : public QObject, public Node
{
public:
    static constexpr const char* TYPE_IN = "net2000_in";
    static constexpr const char* TYPE_OUT = "net2000_out";
    static constexpr uint32_t TIMER_PERIOD_MS = 10;
    // PGN ports: the count is 8 bits and the parameters input takes one more.
    static constexpr uint16_t MAX_PGNS = 255;
    static constexpr uint32_t MAX_VARIABLES = 16384;
    static constexpr uint8_t MAX_PRIORITY = 7;

    explicit NodeN2kInOut(const Json::Value& value);
    ~NodeN2kInOut() override;

    void onStart() override;
    void onStop() override;
    bool connect() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;

    static void pgnRcvCallback(void* arg, uint8_t srcAddr, uint32_t pgn, const uint8_t* data, size_t size,
                               timespec ts);
    static void sendTimerCallback(void* arg);

    bool isOut() const { return m_directionOut; }
    int gcdTimer() const { return m_out.gcdTimer; }
    bool hasTimer() const { return m_timer.exists(); }
    uint8_t deviceSA() const { return m_deviceSA; }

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
    QList<sDispValue> encodeList(uint32_t pgn, const NodeData& message, const char* operation, bool* sync) const;
    SendResult sendPgn(uint32_t pgn, n2kMessageDef* def, QList<sDispValue>& list, uint8_t priority);
    void timerTick();
    void registerCallbacks(bool on);

    bool m_once = false;
    bool m_directionOut = false;
    bool m_webApp = false;
    bool m_dynamic = false;
    bool m_disableCan0 = false;
    bool m_disableCan1 = false;
    uint8_t m_deviceSA = 255;
    std::string m_name;
    std::string m_handleName;
    QString m_typeName;
    QString m_canName;
    QString m_deviceName;
    nmea2000_handle m_libHandle = 0;
    bool m_callbacksRegistered = false;
    InInfo m_in;
    OutInfo m_out;
    OwnedTimer m_timer;
    NodeN2kHandle* m_pNodeN2kHandle = nullptr;

    static pthread_mutex_t m_transmitMutex;
    static bool m_transmitMutex_initialized;
};
