#pragma once
// Listener of a B&G WTP processor's live data stream: UDP datagrams sent to
// a multicast group, each a CRC-checked list of records (a 16-bit variable
// number and a float, or the position). The names, units and decimals of
// the numbers come from the processor's tables, fetched by FTP from the
// sender of the first datagram (WtpFtp). Once they are in, the values the
// owner asked for and the position ("GPS1_lat", "GPS1_long") are written
// into the owner's first output, which the owner sends after every datagram.
// The stream (500 ms) and the download (2000 ms) are supervised by timers.
//
// A Qt object of the main thread's event loop: everything but
// getKnownVariables() runs there. getKnownVariables() may be called from any
// thread (the web server's workers).

#include "nodes/Companion.h"
#include "protocols/BandG/WtpFtp.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class NodeDataValue;
class QTimer;
class QUdpSocket;

class WtpUdpMulticast : public QObject, public Companion
{
    Q_OBJECT

public:
    enum State {
        STARTED = 0,
        CONNECTED = 1,
        FTP_LAUNCHED = 2,
        FTP_COMPLETE = 3,
        OPERATIONAL = 4,
        STOPPED = 5, // not entered
    };
    typedef std::vector<uint32_t> AskedVariables;

    static constexpr int STREAM_TIMEOUT_MS = 500;
    static constexpr int DOWNLOAD_TIMEOUT_MS = 2000;
    static constexpr size_t HEADER_SIZE = 10;
    static constexpr uint16_t POSITION_RECORD = 250;
    static constexpr uint16_t SKIPPED_RECORD = 253;
    // The interface that joins the group unless told otherwise.
    static constexpr const char* DEFAULT_INTERFACE = "eth0";

    WtpUdpMulticast(const std::string& groupAddress, uint16_t port, ThreadedNode* owner, QObject* parent = nullptr);
    ~WtpUdpMulticast() override;
    WtpUdpMulticast(const WtpUdpMulticast&) = delete;
    WtpUdpMulticast& operator=(const WtpUdpMulticast&) = delete;

    // Asks for one variable number; before the first download completes.
    void listenVarId(uint32_t id);
    void start();
    void stop();

    // A copy of every variable of the last completed download; any thread.
    BgVars getKnownVariables() const;
    State getListenerState() const { return m_state; }

    // The interface that joins the group at the next start(): the process
    // default (DEFAULT_INTERFACE unless set) when constructed. The unit's
    // processor network is "eth0"; tests and benches join elsewhere.
    void setInterfaceName(const QString& name) { m_interfaceName = name; }
    static void setDefaultInterfaceName(const QString& name);

    // CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR).
    static uint16_t crc(const uint8_t* bytes, size_t size);
    // Checks and walks one datagram, then sends (OPERATIONAL state only).
    void decodeData(const uint8_t* bytes, size_t size);

public slots:
    void processPendingDatagrams();
    void udpTimeout();
    void ftpTimeout();

private:
    void startlistenMulticast();
    void stopListenMulticast();
    void downloadComplete();
    void sendData();

    QUdpSocket* m_pUdpSocket = nullptr;
    QHostAddress m_groupAddress;
    uint16_t m_port;
    QTimer* m_pUdpQTimer = nullptr;
    QTimer* m_pFtpQTimer = nullptr;
    QUrl m_peer;
    // The last other sender whose datagrams were ignored (logged once).
    QUrl m_ignoredSender;
    // Guards m_knownVariables, read by other threads.
    mutable std::mutex m_knownMutex;
    BgVars m_knownVariables;
    BgVars m_bgVars;
    AskedVariables m_askedVariables;
    WtpFtp m_wtpFtp;
    State m_state = STARTED;
    QString m_interfaceName;
    // The output value of each variable kept in m_bgVars.
    std::vector<std::pair<uint16_t, NodeDataValue*>> m_outputs;
    NodeDataValue* m_pLat = nullptr;
    NodeDataValue* m_pLong = nullptr;
    std::vector<char> m_datagram;
};
