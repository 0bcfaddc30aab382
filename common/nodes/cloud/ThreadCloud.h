#pragma once
// The cloud export thread: writes the compact files that an outside process
// takes from the configuration directory's ".cloud" folder and sends on.
//
// Datalogger nodes hand it variable definitions and values through its queue.
// Every sampling period it writes the definitions that arrived since the last
// period and the latest value of each variable that changed (high definition,
// "_HD.krfv"); every "division factor" periods it also writes them to the
// low-definition file ("_LD.krfv"). After each send period the set of three
// gzip files is closed and a new one opened. A file carries "_temp" after its
// name until its set is closed, synced and renamed: a file under its final
// name is always complete.
//
// Files (little-endian, packed, each a gzip stream):
// - ".krfd": 75-byte PackedDef records;
// - "_HD.krfv", "_LD.krfv": value records, PackedValueInfo (9 bytes) then the
//   value: Boolean 1, Integer and Float 4, String 32 (NUL-terminated, zero
//   padded), CanFrame 16 (the can_frame as in memory), TimeStamp 8 (uint64
//   microseconds).
// `uptime` is the milliseconds from the start of the set.
//
// The export starts when it is made and then follows the recording status.
// Every static call is valid from any thread, before the instance exists and
// after it is gone. Start, Stop and the Bomb never get lost behind a full
// queue: what does not fit is kept beside it and acted on before the next
// queued message.

#include "nodes/datalogger/ThreadDataLogger.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <linux/can.h>
#include <string>

class NodeCloudConfig;

class ThreadCloud : public Thread
{
public:
    static constexpr const char* DEF_EXTENSION = ".krfd";
    static constexpr const char* HD_EXTENSION = "_HD.krfv";
    static constexpr const char* LD_EXTENSION = "_LD.krfv";
    static constexpr const char* TEMP_SUFFIX = "_temp";
    static constexpr const char* CLOUD_DIR = "/.cloud/";
    static constexpr char VERSION = '0';
    static constexpr size_t DATE_STR_LEN = 19;
    static constexpr const char* QUEUE_NAME = "/CLOUD_QUEUE";
    static constexpr long QUEUE_SIZE = 1024;
    static constexpr uint32_t MAX_BATCH = 1024;
    static constexpr uint32_t MAX_VARS = 20000;
    static constexpr uint32_t READY_TIMEOUT_MS = 5000;

    enum Status : uint8_t { Stop = 0, Start = 1 };
    enum MsgPriority : unsigned { Normal = 0, Urgent = 1 };

    enum CloudMsgType : uint32_t {
        CloudMsgTypeBomb = 0,
        CloudMsgTypeStop = 1,
        CloudMsgTypeStart = 2,
        CloudMsgTypeDefArray = 3,
        CloudMsgTypeValuesArray = 4,
        CloudMsgTypeKeepAlive = 5,
        // Internal: wakes the thread to act on controls kept beside a full queue.
        CloudMsgTypeWake = 6,
    };

    using CloudId = ThreadDataLogger::SingleDataId;

#pragma pack(push, 1)
    // The record of the definition files.
    struct PackedDef {
        uint32_t uptime; // set when written
        CloudId id;
        uint8_t type; // node value type (DataValue::DataType)
        uint8_t unitId;
        char groupName[32]; // at most 31 characters
        char varName[32];   // at most 31 characters
        uint8_t nbDecAcq;
    };

    struct PackedValueInfo {
        uint32_t uptime;
        CloudId id;
        uint8_t type;
    };

    struct PackedValue {
        PackedValueInfo info;
        union {
            bool b;
            int32_t i;
            float f;
            char s[32]; // NUL-terminated: at most 31 characters
            can_frame cf;
            uint64_t ts; // microseconds
        } data;
    };
#pragma pack(pop)
    static_assert(sizeof(PackedDef) == 75, "packed");
    static_assert(sizeof(PackedValueInfo) == 9, "packed");
    static_assert(sizeof(PackedValue) == 41, "packed");

    struct PackedDefArray {
        uint32_t size; // at most MAX_BATCH
        timespec ts;   // monotonic: the time of the definitions
        PackedDef singleDef[MAX_BATCH];
    };

    struct PackedValuesArray {
        uint32_t size; // at most MAX_BATCH
        timespec ts;   // monotonic: the time of the values
        PackedValue singleValue[MAX_BATCH];
    };

    struct CloudMsg {
        uint32_t msgType;
        union {
            PackedDefArray defArray;
            PackedValuesArray valuesArray;
            uint32_t statusSeq; // Start and Stop: the order of the request
        } data;
    };
    static constexpr long QUEUE_MSG_SIZE = long(sizeof(CloudMsg));

    // Bytes of the value of a node value type in a value record; 0 for a type
    // that is not exported.
    static size_t valueSize(uint8_t type);

    // Builds and starts the thread with its configuration node when there is
    // none (queuing Start), then waits up to 5 s for the export to be ready:
    // true when it is.
    static bool create(NodeCloudConfig* config);
    // Ends the thread (the open set is closed and renamed) and deletes it.
    static void destroy();
    static ThreadCloud* getInstance();
    static Status getStatus() { return m_status.load(); }
    // Follows the recording status: nothing without instance.
    static void setStatus(Status status);

    // Wakes the loop; false without instance, while stopped or when full.
    static bool pushKeepAlive();
    // Queued whatever the status; false without instance, for a malformed
    // batch or when full.
    static bool pushDefToSend(const PackedDefArray* array);
    // False without instance, while stopped, for a malformed batch or when
    // the queue is full (the caller keeps its values).
    static bool pushValuesToSend(const PackedValuesArray* array);

    // Percentage of the queue in use.
    static float bufferUsage();
    // Definitions accepted by the queue since the program started.
    static uint16_t getNbVariables() { return m_nbVarsIndex.load(); }

    // Periods written since the program started.
    static uint64_t getNbPeriods() { return m_nbPeriods.load(); }

    // Tests: runs on the cloud thread before it takes each message.
    static void setBeforePopHook(void (*hook)());

    ~ThreadCloud() override;

protected:
    void exec() override;

private:
    explicit ThreadCloud(NodeCloudConfig* config);

    static bool sendMsg(const void* msg, size_t size, MsgPriority priority);
    static bool waitReady(uint32_t timeoutMs);

    bool pop();
    bool dispatch(const CloudMsg& msg);
    bool actOnControls();
    void applyStatusRequest(Status status);
    void popDefArray(const PackedDefArray& array);
    void popValuesArray(const PackedValuesArray& array);
    void readSettings();
    bool writeDefToFile();
    bool writeValuesToFile(bool hd);
    bool startNewFiles();
    void closeFiles();
    std::string baseName(const timespec& real) const;

    NodeCloudConfig* m_pCloudConf;
    uint32_t m_writePeriodMsec = 1000;
    uint16_t m_writeFactorLdFile = 1;
    uint16_t m_fileDuration = 60;
    uint32_t m_sendFactor = 60;
    std::string m_cloudDirName;
    timespec m_startDateMonotonic{0, 0};
    uint32_t m_appliedStatusSeq = 0; // the last status request acted on
    uint32_t m_ldCount = 0;   // periods since the last LD write
    uint32_t m_sendCount = 0; // periods of the open set
    bool m_newSet = false;    // the periods count from the start of the open set

    static ThreadCloud* m_pInstance;
    static std::atomic<Status> m_status;
    static std::atomic<uint16_t> m_nbVarsIndex;
    static std::atomic<uint64_t> m_nbPeriods;
};
