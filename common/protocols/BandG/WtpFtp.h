#pragma once
// The variable tables of a B&G WTP processor, fetched by anonymous FTP: the
// configuration file names the active user directory, which holds the
// processor's table and the user's own. WtpFtp downloads the three files in
// sequence and fills a table of BgVar by variable number; its owner (the
// multicast listener) polls complete() and cancels on its own time-out.
// Main thread's event loop only.

#include "physical_unit_c.h"

#include <QObject>
#include <QUrl>

#include <cstdint>
#include <iosfwd>
#include <list>
#include <string>
#include <unordered_map>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

enum WTP_TYPE : int32_t {
    SCALAR = 0,
    DEGREES_180 = 1,
    DEGREES_360 = 2,
    TIME = 3,
    DISTANCE = 4,
    VOLTAGE = 5,
};

PhysicalUnit::UNIT bgVarTypeToPhysicalUnit(WTP_TYPE type);

struct BgVar {
    uint16_t number = 0;
    std::string name;      // blanks, tabs, CR and LF removed
    std::string shortName; // likewise
    uint8_t decimals = 0;
    float value = 0.0f;
    WTP_TYPE type = SCALAR;
};
typedef std::unordered_map<uint16_t, BgVar> BgVars;

// "number,name,value"; a table gives one such line per variable (also
// through Log, which renders any type with a stream operator).
std::ostream& operator<<(std::ostream& os, const BgVar& var);
std::ostream& operator<<(std::ostream& os, const BgVars& vars);

class WtpFtp : public QObject
{
    Q_OBJECT

public:
    enum State {
        INIT = 0,
        GET_USER_DIR = 1,
        GET_BG_VARS = 2,
        GET_USER_VARS = 3,
        DONE = 4,
    };
    typedef std::list<QNetworkReply*> PendingReplies;

    // `parent` becomes the Qt parent of the network access manager.
    explicit WtpFtp(QObject* parent);
    ~WtpFtp() override;
    WtpFtp(const WtpFtp&) = delete;
    WtpFtp& operator=(const WtpFtp&) = delete;

    // Starts (again) with the configuration file of the processor at
    // `address` (its text is the host). `vars` is the caller's and must
    // outlive the download; definitions are added or replaced by number.
    // A download still running is abandoned.
    void execute(const QUrl& address, BgVars* vars);
    bool complete() const { return m_state == DONE; }
    State getState() const { return m_state; }
    // Aborts what is pending; the state stays where it is.
    void cancel();
    void setMute(bool mute);

    // The parsers of the three files. Lines are read in pieces of at most
    // 255 characters: what an over-long line holds beyond them is the next
    // piece, read as a line of its own.
    // The user directory of a configuration file; false without one.
    static bool getUserDir(QIODevice& in, std::string& dir);
    // Adds the definitions of a table's "[variables" section to `vars`.
    static bool getBgVars(QIODevice& in, BgVars& vars);

public slots:
    void downloadFinished(QNetworkReply* reply);

private:
    void getUrl(const QUrl& url);
    QUrl fileUrl(const std::string& path) const;

    QUrl m_wtpAddress;
    QNetworkAccessManager* m_QNAM;
    State m_state = INIT;
    std::string m_userDir;
    BgVars* m_pBgVars = nullptr;
    PendingReplies m_pendingReplies;
    bool m_mute = false;
    // Replies of an abandoned sequence finish with an older number and are
    // dropped unread.
    quint64 m_generation = 0;
};
