#pragma once
// The variable table of an NKE processor on a SailNet network (number, name,
// unit, display format, group), a CSV file that the processor serves over
// FTP. NkeFtp downloads and parses it, and hands the table to its owner
// through the completion callback, or reports the failure through the
// failure callback: each download ends in exactly one of them, once.
// Main thread's event loop only (callbacks included); a caller on another
// thread posts a queued call.

#include "physical_unit_c.h"

#include <QObject>
#include <QUrl>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

enum NKE_CATEGORY {
    TOPLINECHANNEL = 0,
    PROCESSOR = 1,
    TOPLINESUBCHANNEL = 2,
};

enum NKE_GROUP {
    NKE_NOGROUP = 0,
    BASE = 1,
    CALIB = 2,
    RACE = 3,
    NAV = 4,
    MAST = 5,
    FORCE = 6,
    METEO = 7,
    ENERGY = 8,
    PERF = 9,
    STAT = 10,
    ATTITUDE = 11,
    SECU = 12,
    ALARM = 13,
    PILOT = 14,
};

struct NkeVar {
    uint16_t number = 0;
    std::string name; // blanks, tabs, CR and LF removed
    float value = 0.0f;
    uint8_t decimals = 0;
    PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
    NKE_CATEGORY categogy = TOPLINECHANNEL;
    NKE_GROUP group = NKE_NOGROUP;
};
typedef std::unordered_map<uint16_t, NkeVar> NkeVars;

class NkeFtp : public QObject
{
    Q_OBJECT

public:
    typedef void (*CompletionCallback)(void* arg, NkeVars& vars);
    typedef void (*FailureCallback)(void* arg);
    typedef std::vector<QNetworkReply*> PendingReplies;

    static constexpr const char* DEFAULT_PASSWORD = "kivu";
    static constexpr const char* USER = "root";
    static constexpr int PORT = 21;
    static constexpr const char* FILE_PATH = "/mnt/flash/processor/SailNet/Variables.csv";
    // A download still running after this long is aborted (and reported as
    // failed), so a processor that accepts the connection and then hangs
    // does not pile up downloads.
    static constexpr int DOWNLOAD_TIMEOUT_MS = 30000;

    // `parent` becomes the Qt parent of the network access manager.
    NkeFtp(QObject* parent, const std::string& ip, const std::string& password = DEFAULT_PASSWORD);
    ~NkeFtp() override;
    NkeFtp(const NkeFtp&) = delete;
    NkeFtp& operator=(const NkeFtp&) = delete;

    // Before execute().
    void setFtpCompleteCallback(CompletionCallback cb, void* arg);
    void setFtpErrorCallback(FailureCallback cb, void* arg);
    void setDownloadTimeoutMs(int ms) { m_downloadTimeoutMs = ms; }

    // Starts one more download of the whole file.
    void execute();
    // Aborts what is pending (each then reports its failure).
    void cancel();

    // The processor's file, as text without the password (for the log).
    QString urlForLog() const;

    // The table of a Variables.csv (into an emptied `vars`), read line by line in pieces of
    // at most 255 characters, the rest of a longer line being the next piece. False, logged,
    // for a file whose first line is too short or has no known separator.
    static bool parseNkeVars(QIODevice& in, NkeVars& vars);
    // The fields of one line between `delimiters`: leading ones skipped,
    // two adjacent ones giving an empty field, a trailing one none.
    static std::vector<std::string> splitLine(const std::string& text, const std::string& delimiters);

public slots:
    void downloadFinished(QNetworkReply* reply);

private:
    bool getNkeVars(QNetworkReply* reply);
    void fail();

    QNetworkAccessManager* m_QNAM;
    PendingReplies m_pendingReplies;
    QUrl m_url;
    int m_downloadTimeoutMs = DOWNLOAD_TIMEOUT_MS;
    CompletionCallback m_completionCallback = nullptr;
    void* m_completionCallbackArg = nullptr;
    FailureCallback m_failureCallback = nullptr;
    void* m_failureCallbackArg = nullptr;
};
