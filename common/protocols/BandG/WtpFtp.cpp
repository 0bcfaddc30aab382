#include "protocols/BandG/WtpFtp.h"

#include "application_logger/ApplicationLogger.h"
#include "protocols/ftp/FtpSupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <vector>

namespace {

const char* const GENERATION = "wtpGeneration";

// Pieces of a table line split at blanks and carriage returns, empty ones
// dropped; a line feed stays on the piece it ends.
std::vector<std::string> splitPieces(const std::string& line)
{
    std::vector<std::string> pieces;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\r') {
            if (!cur.empty())
                pieces.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        pieces.push_back(cur);
    return pieces;
}

// A whole decimal number (a heading word is no variable number).
bool parseNumber(const std::string& text, long long& out)
{
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    out = strtoll(p, &end, 10);
    return end != p && *end == '\0' && errno == 0;
}

} // namespace

PhysicalUnit::UNIT bgVarTypeToPhysicalUnit(WTP_TYPE type)
{
    switch (type) {
    case SCALAR: return PhysicalUnit::UNSET;
    case DEGREES_180: return PhysicalUnit::ANGULAR_DEGREES_180;
    case DEGREES_360: return PhysicalUnit::ANGULAR_DEGREES_360;
    case TIME: return PhysicalUnit::SECONDS;
    case DISTANCE: return PhysicalUnit::NAUTICAL_MILES;
    case VOLTAGE: return PhysicalUnit::VOLTS;
    }
    return PhysicalUnit::UNSET;
}

std::ostream& operator<<(std::ostream& os, const BgVar& var)
{
    return os << var.number << "," << var.name << "," << var.value;
}

std::ostream& operator<<(std::ostream& os, const BgVars& vars)
{
    for (const auto& v : vars)
        os << v.second << "\n";
    return os;
}

WtpFtp::WtpFtp(QObject* parent) : m_QNAM(new QNetworkAccessManager(parent))
{
    connect(m_QNAM, &QNetworkAccessManager::finished, this, &WtpFtp::downloadFinished);
}

WtpFtp::~WtpFtp()
{
    // The manager takes its pending replies with it; none of them may call
    // back here meanwhile. Its cached connections are dropped first, so a
    // logged-in session does not outlive the manager waiting on the server.
    m_QNAM->disconnect(this);
    cancel();
    delete m_QNAM;
}

void WtpFtp::setMute(bool mute)
{
    if (mute == m_mute)
        return;
    m_mute = mute;
    Log << "WtpFtp goes to " << (mute ? "mute" : "unmute") << " state" << std::endl;
}

void WtpFtp::execute(const QUrl& address, BgVars* vars)
{
    // A sequence still running is abandoned: its replies would otherwise be
    // read as the files of the new one.
    ++m_generation;
    PendingReplies old;
    old.swap(m_pendingReplies);
    for (QNetworkReply* r : old)
        r->abort();
    m_state = GET_USER_DIR;
    m_wtpAddress = address;
    m_pBgVars = vars;
    getUrl(fileUrl("/wtp_config.d"));
}

void WtpFtp::cancel()
{
    PendingReplies pending;
    pending.swap(m_pendingReplies);
    for (QNetworkReply* r : pending) {
        if (!m_mute)
            Log << "Canceling:" << FtpSupport::forLog(r->url()) << std::endl;
        r->abort();
    }
    // The next download opens a new connection instead of reusing one that
    // may be stuck.
    m_QNAM->clearAccessCache();
}

QUrl WtpFtp::fileUrl(const std::string& path) const
{
    const QString host = m_wtpAddress.host().isEmpty() ? m_wtpAddress.toString() : m_wtpAddress.host();
    QUrl url;
    url.setScheme(QStringLiteral("ftp"));
    url.setHost(host);
    // Set as a path, so a directory name read from the processor's file
    // cannot turn into a query, a fragment or another host.
    url.setPath(QString::fromStdString(path));
    return url;
}

void WtpFtp::getUrl(const QUrl& url)
{
    if (!m_mute)
        Log << "WtpFtp: Requesting: " << FtpSupport::forLog(url) << std::endl;
    QNetworkReply* reply = m_QNAM->get(QNetworkRequest(url));
    reply->setProperty(GENERATION, m_generation);
    m_pendingReplies.push_back(reply);
}

void WtpFtp::downloadFinished(QNetworkReply* reply)
{
    if (!FtpSupport::firstFinish(reply))
        return;
    reply->deleteLater();
    const bool pending = std::find(m_pendingReplies.begin(), m_pendingReplies.end(), reply) != m_pendingReplies.end();
    m_pendingReplies.remove(reply);
    if (reply->property(GENERATION).toULongLong() != m_generation)
        return; // of an abandoned sequence
    if (!m_mute)
        Log << "downloadFinished" << " for " << FtpSupport::forLog(reply->url()) << std::endl;
    if (reply->error() != QNetworkReply::NoError) {
        if (!m_mute)
            Log << "Download error :" << FtpSupport::scrub(reply->errorString(), reply->url()) << std::endl;
        setMute(true);
        return;
    }
    if (!pending)
        return;
    setMute(false);
    switch (m_state) {
    case GET_USER_DIR: {
        std::string dir;
        if (!getUserDir(*reply, dir)) {
            Log << "Failed to parse user dir from configuration file" << std::endl;
            break;
        }
        m_userDir = dir;
        Log << "WtpFtp: using '" << m_userDir << "' configuration directory" << std::endl;
        m_state = GET_BG_VARS;
        getUrl(fileUrl("/" + m_userDir + "/bg_vars.d"));
        break;
    }
    case GET_BG_VARS:
        if (m_pBgVars)
            getBgVars(*reply, *m_pBgVars);
        m_state = GET_USER_VARS;
        // The processor's user table sits beside the directory's name, not in it.
        getUrl(fileUrl("/" + m_userDir + "user_vars.d"));
        break;
    case GET_USER_VARS:
        if (m_pBgVars)
            getBgVars(*reply, *m_pBgVars);
        m_state = DONE;
        // Qt keeps the connection for a later download and, should the
        // processor be gone by then, never frees it: close it now, while
        // the processor answers.
        m_QNAM->clearAccessCache();
        break;
    case INIT:
    case DONE:
        break;
    }
}

bool WtpFtp::getUserDir(QIODevice& in, std::string& dir)
{
    std::string line;
    while (FtpSupport::readPiece(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.compare(0, 3, "Dir") == 0 || line.compare(0, 3, "dir") == 0) {
            dir = FtpSupport::withoutBlanks(line.substr(3));
            return true;
        }
    }
    return false;
}

bool WtpFtp::getBgVars(QIODevice& in, BgVars& vars)
{
    std::string line;
    bool inSection = false;
    while (FtpSupport::readPiece(in, line)) {
        if (!inSection) {
            inSection = line.find("[variables") != std::string::npos;
            continue;
        }
        if (line[0] == '#')
            continue;
        if (line.find('=') != std::string::npos || line.find('[') != std::string::npos)
            break;
        const std::vector<std::string> pieces = splitPieces(line);
        if (pieces.size() < 7)
            continue;
        long long number = 0;
        if (!parseNumber(pieces[0], number))
            continue;
        BgVar var;
        var.number = uint16_t(number);
        var.name = FtpSupport::withoutBlanks(pieces[1]);
        var.shortName = FtpSupport::withoutBlanks(pieces[2]);
        if (var.name.empty())
            continue;
        var.decimals = uint8_t(strtol(pieces[3].c_str(), nullptr, 10));
        var.type = WTP_TYPE(int32_t(strtol(pieces[5].c_str(), nullptr, 10)));
        vars[var.number] = var;
    }
    return true;
}
