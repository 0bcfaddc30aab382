#pragma once
// The recording thread: the one owner of the current KRF recording.
//
// Datalogger nodes hand it variable declarations and batches of values
// through its queue; the web server starts and stops recording and sets the
// note, the low-battery thread reports power cuts, the midnight thread asks
// for a new file at UTC midnight and SIGUSR2 tells that the archive partition
// is mounted. It writes the values into the compressed stream of the current
// file, keeps the header up to date (written back with MS_SYNC while
// recording) and starts a new file at each start of recording, at the size
// limit and at midnight.
//
// Every static call is valid from any thread, before the instance exists and
// after it is gone: senders hold the instance lock shared across the instance
// check and the send, destroy() takes it exclusively. Control messages (Start,
// Stop, LowBatt, Midnight, ArchiveMounted, Bomb) never get lost behind a full
// queue: what does not fit is kept beside it and acted on before the next
// queued message.

#include "ID.h"
#include "nodes/datalogger/KrfFormat.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <linux/can.h>
#include <memory>
#include <string>

class Queue;

class ThreadDataLogger : public Thread
{
public:
    static constexpr const char* FILE_EXTENSION = ".krf";
    static constexpr const char* QUEUE_NAME = "/DATALOGGER_QUEUE";
    static constexpr long QUEUE_SIZE = 2048;
    static constexpr int64_t DEFAULT_MAX_CURRENT_FILE_SIZE = 3221225472LL;
    static constexpr uint32_t DEFAULT_MAX_ARCHIVE_FILES = 500;
    static constexpr uint32_t MAX_BATCH = 1024;
    static constexpr uint32_t READY_TIMEOUT_MS = 5000;

    enum Status : uint8_t { Stop = 0, Start = 1 };
    enum MsgPriority : unsigned { Normal = 0, Urgent = 1 };

    enum DatalogMsgType : uint32_t {
        DatalogMsgTypeFlush = 0,
        DatalogMsgTypeDataArray = 1,
        DatalogMsgTypeBomb = 2,
        DatalogMsgTypeMidnight = 3,
        DatalogMsgTypeVarDeclaration = 4,
        DatalogMsgTypeStop = 5,
        DatalogMsgTypeStart = 6,
        DatalogMsgTypeUpdateNote = 7,
        DatalogMsgTypeMaxFreq = 8,
        DatalogMsgTypeLowBatt = 9,
        DatalogMsgTypeArchiveMounted = 10,
        DatalogMsgTypeLast = 11,
        // Internal: wakes the thread to act on controls kept beside a full queue.
        DatalogMsgTypeWake = 12,
    };

    // ID's layout (variable id, group id, or the raw word), kept trivial so
    // that messages can hold it in their unions.
    union SingleDataId {
        struct {
            VarId varId;
            GroupId groupId;
        };
        RawId raw;
        SingleDataId& operator=(const ID& id)
        {
            raw = id.raw;
            return *this;
        }
    };

    // One value of a batch.
    struct SingleData {
        SingleDataId id;
        union {
            bool b;
            int32_t i;
            float f;
            double d;
            char s[32]; // NUL-terminated; at most 31 characters are recorded
            can_frame cf; // at most 8 data bytes
            timespec ts;
        } data;
    };

    struct SingleDataArray {
        timespec ts; // monotonic clock: the time of the whole batch
        uint32_t size; // at most MAX_BATCH
        SingleData singleData[MAX_BATCH];
    };

#pragma pack(push, 1)
    struct VarDeclaration {
        SingleVarId id;
        uint8_t type; // node value type (DataValue::DataType)
        uint8_t unitId;
        char groupName[32];
        char varName[32];
        uint8_t nbDec;
    };
#pragma pack(pop)
    static_assert(sizeof(VarDeclaration) == 71, "packed");

    struct VarDeclarationArray {
        uint32_t size; // at most MAX_BATCH
        VarDeclaration varDeclaration[MAX_BATCH];
    };

    // Both clocks, read one after the other.
    struct Moment {
        timespec mono;
        timespec real;
        static Moment now();
    };

    struct DatalogMsg {
        uint32_t msgType;
        union {
            SingleDataArray dataArray;
            VarDeclarationArray varDeclarationArray;
            char note[KRF_NOTE_LEN];
            float maxFreq;
            uint32_t statusSeq; // Start and Stop: the order of the request
            Moment queuedAt;    // Flush and Midnight: when it was asked for
        } data;
    };
    static constexpr long QUEUE_MSG_SIZE = long(sizeof(DatalogMsg));

    using StatusChangeHandler = void (*)(Status status);
    using ResetCallBack = void (*)(void* arg);

    // Builds and starts the thread when there is none (queuing Start when
    // the unit can record), then waits up to 5 s for recording to be ready:
    // true when it is. On a unit that cannot record it logs why and gives
    // false at once.
    static bool create();
    // What the environment lacks for recording (HARDWARE_DATALOGGER "true"
    // and CORVANE_RECORD_CURDIR), as the running recorder saw it: empty when
    // it can record or there is no recorder.
    static std::string cannotRecord();
    // Ends the thread (the current file is closed, not moved) and deletes it.
    static void destroy();
    static ThreadDataLogger* getInstance();
    static bool exists();

    // From any thread; handlers run on the recording thread. A handler
    // already in the list is not added twice.
    static void addStatusChangeHandler(StatusChangeHandler handler);
    static Status getStatus() { return m_status.load(); }
    static bool isRecording() { return getStatus() == Start; }
    static void setStatus(Status status);
    // Asks for the opposite of the last status asked for (of the status
    // itself when no request is waiting), so that two quick toggles return
    // to the first status. False when nothing could be asked: no recording
    // thread, or a start on a unit that does not record.
    static bool toggleStatus();
    // Runs before each start of recording, on the recording thread, until
    // unregistered or the thread is destroyed.
    static void resetActionRegister(ResetCallBack cb, void* arg);
    static void resetActionUnregister(void* arg);

    // False without instance, while stopped, for a malformed batch or when the
    // queue is full (the caller keeps its values).
    static bool pushMultipleData(const SingleDataArray* array);
    // Queued whatever the status; false without instance or when full.
    static bool pushVarDeclaration(const VarDeclarationArray* array);
    static bool pushFlush();
    static bool pushMidnight();
    static bool updateNote(const std::string& note);
    static bool pushMaxFreq(float hz);
    static bool pushLowBatt();
    static bool pushArchiveMounted();

    // Percentage of the queue in use.
    static float bufferUsage();
    static uint16_t getNbVariables() { return m_nbVarsIndex.load(); }
    // 850805 plus the bytes handed to the compressor for the current file.
    static uint64_t getCurrentLoggedSize();

    // Waits for one start of recording: false after `timeoutMs`.
    static bool waitReadyState(uint32_t timeoutMs);

    // Registered with the midnight thread.
    static void midnightSwap();
    // Installed for SIGUSR2: only wakes a watcher thread, which queues
    // ArchiveMounted.
    static void sigUSR2_handler(int sig);

    // ---- Archive (CORVANE_RECORD_ARCHDIR), see RecordingArchive.cpp ----
    // Percentage of the archive partition in use; NaN when it cannot be read
    // (no archive directory, size 0).
    static float getArchiveUsage();
    // Regular files and symbolic links directly in the archive directory.
    static uint32_t nbFilesInArchive();
    // nbFilesInArchive() against the file limit, in percent.
    static float getArchiveFilesUsage();
    // The file limit: CORVANE_DATALOGGER_MAX_ARCHIVE_FILES when it is a
    // positive integer, else 500 (an invalid setting is logged once).
    static uint32_t maxArchiveFiles();
    // Deletes the oldest regular file of the archive: false when there was
    // none to delete.
    static bool deleteOldestInArchive();
    // Cleaning above 90 % of the partition down below 80 %, and down to the
    // file limit; both stop when nothing deletable is left.
    static void rotateArchive();
    static void keepOnlyMaxArchiveFiles();
    // Jobs of the archive management run on ThreadPeon.
    static void* moveFilesToArchive(void* arg);
    static void* clearCurrentDir(void* arg);

    // Tests: runs on the recording thread before it takes each message.
    static void setBeforePopHook(void (*hook)());

    // The recording thread's own (ThreadDataLogger.cpp): an open file.
    struct RecFile;

    ~ThreadDataLogger() override;

protected:
    void exec() override;

private:
    class SignalWatcher;

    ThreadDataLogger();

    bool pop();
    bool dispatch(const DatalogMsg& msg);
    bool actOnControls();
    void applyStatusRequest(Status status);
    void lowBatt();
    // A swap splits the values at the moment it was asked for (null: now).
    void midnight(const Moment* asked);
    void archiveMounted();
    void flush(const Moment& asked);
    void popDataArray(const SingleDataArray& array);
    void popVarDeclaration(const VarDeclarationArray& array);
    void writeBatch(const timespec& ts, const SingleData* values, uint32_t count, bool remember);
    void writeFrames(RecFile& file, const char* buf, size_t len);
    // The new file starts at `at`, now when null.
    bool startNewCurrentFile(const Moment* at = nullptr);
    bool openCurrentFile(const std::string& dir, const Moment& start);
    // Closes the file swapped out, then the current one; their sync waits on
    // the deferred-work thread unless the power is going or the program ends.
    void closeCurrentFile(bool toArchive);
    // The file's synchronisation waits on the deferred-work thread unless
    // `syncNow`.
    void closeFile(RecFile& file, bool toArchive, bool syncNow);
    void swapFiles(Moment at);
    void stopRecording();
    void writeSnapshot();
    void scheduleMove(const std::string& name);

    // A `lazy` message may wait in the queue for the gather window.
    static bool sendMsg(const void* msg, size_t size, MsgPriority priority, bool lazy = false);
    static bool sendControl(DatalogMsgType type, MsgPriority priority, uint32_t pendingBit);
    static void requestStatusLocked(Status status);
    static void setStatusAndNotify(Status status);

    int64_t m_maxCurrentFileSize = DEFAULT_MAX_CURRENT_FILE_SIZE;
    std::atomic<uint64_t> m_currentUncompressedSize{0};
    int64_t m_currentCompressedSize = 0;
    std::unique_ptr<SignalWatcher> m_signalWatcher;

    static ThreadDataLogger* m_pInstance;
    static Queue* m_pQueue;
    static std::atomic<Status> m_status;
    static std::atomic<uint16_t> m_nbVarsIndex;
};
