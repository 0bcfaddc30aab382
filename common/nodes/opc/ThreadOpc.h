#pragma once
// The OPC UA client thread of an "opc_in" or "opc_out" node: connects to the
// server, then either keeps a subscription to data changes of the items or
// reads items on request (requests come through the node's request queue),
// and delivers each value as a named value on the node's output 0.
//
// The client is used by this thread only; its callbacks run on it. A lost
// connection is marked in the client's state callback and the client is
// released in the thread body, never inside its own callback. A read of an
// input that the lost connection failed is made first on the next one.

#include "nodes/Companion.h"
#include "nodes/PeriodicReads.h"
#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <semaphore.h>
#include <string>
#include <vector>

class Queue;
namespace opcua {
class Client;
struct DataValue;
struct Variant;
struct NodeId;
} // namespace opcua

class ThreadOpc : public Companion, public Thread
{
public:
    enum OpcIdType : uint8_t { NUMERIC = 0, STRING = 1, GUID = 2, OPAQUE = 3 };

    static constexpr size_t OPC_STRING_LENGTH = 64;
    static constexpr size_t VAR_NAME_LENGTH = 32;
    static constexpr const char* QUEUE_NAME = "/OPC_RQST_QUEUE_";
    static constexpr size_t QUEUE_MSG_SIZE = 104;
    static constexpr long QUEUE_SIZE = 256;
    static constexpr uint32_t CONNECT_RETRY_DELAY_MS = 500;
    static constexpr size_t MAX_DATA = 100;
    static constexpr uint8_t STOP_REQUEST = 255;
    // The item of a request that no item's period asked for.
    static constexpr uint8_t NO_ITEM = 255;
    // Longest wait for a request: the client is served at least this often,
    // so an idle node still renews its channel and answers keep-alives.
    static constexpr uint32_t REQUEST_WAIT_MS = 100;
    static constexpr uint32_t ITERATE_MS = 100;
    static constexpr uint32_t CLIENT_TIMEOUT_MS = 1000;

    struct OpcConfigInfo
    {
        bool directionIn = false;
        std::string nodeName;
        // Names the request queue: the node's name alone may be another's.
        std::string uniqueName;
        std::string url;
        uint16_t nsIndex = 0;
        bool onRqst = false;
        bool useDisplayNames = false;
    };

    struct DataInfo
    {
        uint8_t idType = NUMERIC;
        int32_t idNum = 0;
        std::string idStr;
        std::string varName;
        uint16_t period = 0;
        uint16_t timerCnt = 0;
    };

    // One request on the queue.
    struct OpcRqst
    {
        uint8_t idType;
        // For a request of an item's period: the item (else NO_ITEM).
        uint8_t item;
        int32_t idNum;
        char idStr[OPC_STRING_LENGTH];
        char varName[VAR_NAME_LENGTH];
    };
    static_assert(sizeof(OpcRqst) == QUEUE_MSG_SIZE, "a request is one queue record");

    ThreadOpc(ThreadedNode* owner, const OpcConfigInfo& info, const std::vector<DataInfo>& data);
    ~ThreadOpc() override;

    // Queues a request without waiting: false without queue or when full.
    bool pushRqst(const OpcRqst* rqst);
    // The request of item `index` whose period has come, as PeriodicReads
    // lets it through. False when none was queued.
    bool pushItemRqst(size_t index);
    // The stop request: wakes a waiting receive.
    void pushBomb();
    void stop() override;

    // A request record (of no item) for `idType` and the identifier (text at
    // most 63 characters, longer: false) and value name (cut to 31
    // characters).
    static bool makeRqst(OpcRqst& out, uint8_t idType, int32_t idNum, const std::string& idStr,
                         const std::string& varName);

    // Assigns `value` to the value `varName` of `data`; false when the type
    // has no conversion (arrays, empty, GUID and the like).
    static bool prepareNodeDataValue(class NodeData& data, const std::string& varName, const opcua::Variant& value);

    // Library callbacks (context: the thread).
    static void dataChangedHandler(opcua::Client* client, uint32_t subId, void* subContext, uint32_t monId,
                                   void* monContext, const opcua::DataValue& value);
    // The client's state: a status other than good marks the client lost.
    void stateCallback(uint32_t connectStatus);

protected:
    void exec() override;

private:
    bool connectClient();
    void subscribeToDataChange();
    void releaseClient();
    void pop();
    bool waitRequest(uint32_t ms);
    bool ending() const;
    void deliver(const std::string& varName, const opcua::Variant& value);
    std::string displayName(const opcua::NodeId& id, const std::string& varName);

    Queue* m_rqstQueue = nullptr;
    // The request of an input that a lost connection failed, for the next.
    std::optional<OpcRqst> m_held;
    sem_t m_rqstCount;
    bool m_semOk = false;
    InterruptibleSleeper m_sleeper;
    opcua::Client* m_client = nullptr;
    bool m_clientDeletionInProgress = false;
    // Set by the state callback: the thread body releases the client.
    bool m_clientLost = false;
    bool m_connected = false;
    OpcConfigInfo m_opcInfo;
    std::vector<DataInfo> m_data;
    PeriodicReads m_periodicReads;
    std::map<uint32_t, std::string> m_monIdMap;
};
