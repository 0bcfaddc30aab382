#pragma once
// "sailnet_in": chosen variables of an NKE SailNet processor. The processor
// is watched by ICMP echo ("Ping-" + name); when it answers, its variable
// table is fetched by FTP on the main thread's event loop (NkeFtp), two
// synchronisation datagrams ask it for its values, and the value datagrams
// that reach the local port ("Udp-" + name) are published on output 0
// under the table's names, units and decimals.
//
// Threads: the ping thread runs the ping callbacks and hands the download
// to the main loop by a queued call; the main loop runs the download and
// its callbacks; the UDP thread decodes and sends; the web server's
// workers list the table. Each of them takes the node mutex around what it
// touches of the node (tables, outputs, state changes), and the internal
// state is an atomic changed by compare-and-exchange.
//
// "localport" and "remoteport" must be port numbers (1..65535): otherwise
// the node stays in a permanent ERROR naming the key and makes no thread.
// "password" is the processor's FTP password (default "kivu"), never logged.

#include "nodes/ThreadedNode.h"
#include "protocols/NKE/NkeFtp.h"
#include "protocols/NKE/ThreadPing.h"

#include <QObject>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <json/value.h>
#include <netinet/in.h>
#include <string>
#include <vector>

class ThreadUdp;

class NodeSailnetIn : public QObject, public ThreadedNode
{
    Q_OBJECT

public:
    enum NkeState : int {
        INITIAL = 0,
        NKEERROR = 1,
        CONNECTED = 2,
        FTP_LAUNCHED = 3,
        FTP_COMPLETE = 4,
        INIT_DONE = 5,
        UNKNOWN = 6,
    };

    static constexpr uint32_t PING_PERIOD_MS = 5000;
    static constexpr size_t SYNC_SIZE = 8;
    static constexpr size_t HEADER_SIZE = 2;
    static constexpr size_t RECORD_SIZE = 6;
    // Shorter datagrams carry no record worth decoding.
    static constexpr size_t MIN_DATAGRAM = 8;

    // How the ping threads of the nodes made from now on probe: the unit
    // pings every PING_PERIOD_MS and waits one second for each answer;
    // tests shorten both and may script the socket (null: a raw socket).
    struct PingOptions {
        uint32_t periodMs = PING_PERIOD_MS;
        uint32_t replyWaitMs = ThreadPing::REPLY_WAIT_MS;
        PingSocketFactory socketFactory;
    };
    static void setPingOptions(const PingOptions& options);

    explicit NodeSailnetIn(const Json::Value& object);
    ~NodeSailnetIn() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;

    // In INIT_DONE, [{"id", "name", "unit", "group"}] of the whole table of
    // the last download (asked or not), in no particular order; otherwise
    // empty. Any thread.
    Json::Value getKnownVariables();

    NkeState getNkeState() const { return m_nkeState.load(std::memory_order_acquire); }
    // The enumerator's name for 0..5, "Unknown " + the number otherwise.
    static std::string nkeStateName(int state);

    // The callbacks of the ping thread, the download and the UDP thread.
    static void pingConnectCallback(void* arg);
    static void pingDisconnectCallback(void* arg);
    static void ftpSuccessCallback(void* arg, NkeVars& vars);
    static void ftpErrorCallback(void* arg);
    static void udpDataCallback(void* arg, const char* bytes, size_t len, const sockaddr_in& from);

    ThreadPing* getPingThread() const { return m_pThreadPing; }
    ThreadUdp* getUdpThread() const { return m_pThreadUdp; }

public slots:
    // Starts the download of the table; on the main thread's event loop.
    void launchFtpRequest();

private:
    // Under the node mutex. False when the state was already `state`.
    bool setNkeState(NkeState state, const std::string& text);
    // From `from` only, to a state that changes nothing else; false when
    // the state was not `from`.
    bool setNkeStateFrom(NkeState from, NkeState to);
    void onPingAnswer();
    void onPingLost();
    void onTable(NkeVars& vars);
    void onFtpError();
    void onDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from);
    // Two synchronisation datagrams, counters n and n + 1.
    void sendSync();

    std::atomic<NkeState> m_nkeState{INITIAL};
    std::string m_ip;
    // The processor's address, for the datagrams' source (false: none).
    bool m_ipValid = false;
    in_addr m_ipAddr{};
    uint16_t m_localport = 0;
    uint16_t m_remoteport = 0;
    std::string m_password;
    ThreadPing* m_pThreadPing = nullptr;
    ThreadUdp* m_pThreadUdp = nullptr;
    NkeFtp* m_pNkeFtp = nullptr;
    // Under the node mutex.
    NkeVars m_nkeVars;
    NkeVars m_selectedVars;
    int8_t m_sendSyncCnt = 1;
    std::vector<uint32_t> m_askedVariables;
    // Another sender whose datagrams were dropped (logged once), UDP thread.
    in_addr_t m_ignoredSender = INADDR_NONE;
    // Between onStart and onStop: callbacks that come later change nothing.
    std::atomic<bool> m_running{false};
};
