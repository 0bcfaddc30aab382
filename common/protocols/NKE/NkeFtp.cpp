/*
 * Fetches a CSV list of variables from an NKE processor over FTP and turns it into a map keyed by
 * variable number. execute() starts a download, and the manager's finished signal brings its end
 * to downloadFinished(), whether it succeeded, failed, timed out or was cancelled. A good reply
 * goes through getNkeVars() to parseNkeVars(), and the result leaves by the completion callback;
 * errors leave by the failure callback. Both callbacks are optional and should be set before
 * execute(), since nothing is kept for one that is set later. The list of pending replies ties
 * execute(), cancel() and downloadFinished() together.
 */
#include "protocols/NKE/NkeFtp.h"

#include "application_logger/ApplicationLogger.h"
#include "protocols/ftp/FtpSupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// The highest field index parseNkeVars() uses is 12, so a row that passes this minimum can be
// indexed without further checks.
constexpr size_t MIN_FIELDS = 19;
// Must stay above SEPARATOR_INDEX, as this length check is what makes reading that character
// valid.
constexpr size_t MIN_FIRST_LINE = 20;
// Counted from zero: the separator is the seventh character, right after a first heading of six.
constexpr size_t SEPARATOR_INDEX = 6;

// Exact texts of field 3.
const std::pair<const char*, PhysicalUnit::UNIT> UNIT_BY_TEXT[] = {
    {"m/s", PhysicalUnit::METERS_PER_SECOND},
    {"H", PhysicalUnit::HOURS},
    {"h", PhysicalUnit::HOURS},
    {"Nd", PhysicalUnit::NAUTICAL_KNOTS},
    {"%", PhysicalUnit::PERCENT},
    {"Kt", PhysicalUnit::NAUTICAL_KNOTS},
    {"Ft", PhysicalUnit::FEET},
    {"M", PhysicalUnit::NAUTICAL_MILES},
    {"V", PhysicalUnit::VOLTS},
    {"hPa", PhysicalUnit::PASCAL},
    {"W", PhysicalUnit::WATT},
    {"A", PhysicalUnit::AMPERES},
    {"s", PhysicalUnit::SECONDS},
    {"Ah", PhysicalUnit::AMPEREHOURS},
    {"g", PhysicalUnit::METERS_PER_SQUARE_SECOND},
    {"A.U.", PhysicalUnit::MAGNETICFIELD},
    {"m", PhysicalUnit::FEET},
};

// Beginnings of field 11, longest first where one begins another.
const std::pair<const char*, PhysicalUnit::UNIT> UNIT_BY_PREFIX[] = {
    {"DEGpS", PhysicalUnit::ANGULAR_DEGREES_PER_SECOND},
    {"DEG", PhysicalUnit::ANGULAR_DEGREES},
    {"DF", PhysicalUnit::FARENHEIT},
    {"MpS2", PhysicalUnit::GRAVITY_ACCELERATION},
    {"HERTZ", PhysicalUnit::HERTZ},
};

const std::pair<const char*, NKE_GROUP> GROUPS[] = {
    {"PILOT", PILOT}, {"BASE", BASE},     {"CALIB", CALIB},       {"RACE", RACE},   {"NAV", NAV},
    {"MAST", MAST},   {"FORCE", FORCE},   {"METEO", METEO},       {"ENERGY", ENERGY}, {"PERF", PERF},
    {"STAT", STAT},   {"ATTITUDE", ATTITUDE}, {"SECU", SECU},     {"ALARM", ALARM},
};

// The exact text decides first, and the kind is looked at only when the text is unknown. With text
// "Kt" the result is knots whatever the kind says; with an unlisted text and a kind beginning with
// "DEGpS" it is degrees per second.
PhysicalUnit::UNIT unitOf(const std::string& text, const std::string& kind)
{
    for (const auto& u : UNIT_BY_TEXT)
        if (text == u.first)
            return u.second;
    for (const auto& u : UNIT_BY_PREFIX)
        if (kind.compare(0, strlen(u.first), u.first) == 0)
            return u.second;
    return PhysicalUnit::UNSET;
}

NKE_GROUP groupOf(const std::string& text)
{
    for (const auto& g : GROUPS)
        if (text == g.first)
            return g.second;
    return NKE_NOGROUP;
}

bool categoryOf(uint16_t number, NKE_CATEGORY& category)
{
    // Both ends of each range belong to it: 255 is a TOPLINECHANNEL, 256 a PROCESSOR, and 700 is
    // the last number accepted. Below 21 or above 700 the category is left untouched and the
    // caller drops the row.
    if (number >= 21 && number <= 255)
        category = TOPLINECHANNEL;
    else if (number >= 256 && number <= 511)
        category = PROCESSOR;
    else if (number >= 512 && number <= 700)
        category = TOPLINESUBCHANNEL;
    else
        return false;
    return true;
}

std::string withoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

NkeFtp::NkeFtp(QObject* parent, const std::string& ip, const std::string& password)
    : m_QNAM(new QNetworkAccessManager(parent))
{
    // Built by parts, so an address cannot carry a path, a user or a port.
    m_url.setScheme(QStringLiteral("ftp"));
    m_url.setHost(QString::fromStdString(ip));
    m_url.setPath(QString::fromLatin1(FILE_PATH));
    m_url.setUserName(QString::fromLatin1(USER));
    m_url.setPassword(QString::fromStdString(password));
    m_url.setPort(PORT);
    connect(m_QNAM, &QNetworkAccessManager::finished, this, &NkeFtp::downloadFinished);
}

NkeFtp::~NkeFtp()
{
    // The owner is going away: aborted downloads report to nobody.
    m_QNAM->disconnect(this);
    // Needs the manager, so it has to come before the delete.
    cancel();
    delete m_QNAM;
}

void NkeFtp::setFtpCompleteCallback(CompletionCallback cb, void* arg)
{
    m_completionCallback = cb;
    m_completionCallbackArg = arg;
}

void NkeFtp::setFtpErrorCallback(FailureCallback cb, void* arg)
{
    m_failureCallback = cb;
    m_failureCallbackArg = arg;
}

QString NkeFtp::urlForLog() const { return FtpSupport::forLog(m_url); }

void NkeFtp::execute()
{
    QNetworkReply* reply = m_QNAM->get(QNetworkRequest(m_url));
    m_pendingReplies.push_back(reply);
    // The reply is the timer's context object, so the timer does nothing once the reply has been
    // deleted and the captured pointer cannot dangle. An abort on timeout ends in
    // downloadFinished() as an error and so reaches the failure callback.
    QTimer::singleShot(m_downloadTimeoutMs, reply, [reply] { reply->abort(); });
}

void NkeFtp::cancel()
{
    PendingReplies pending;
    // abort() emits finished, which can enter downloadFinished() during the loop and erase from
    // m_pendingReplies. Looping over a swapped-out list keeps the iterators valid.
    pending.swap(m_pendingReplies);
    for (QNetworkReply* r : pending) {
        Log << "Canceling:" << FtpSupport::forLog(r->url()) << std::endl;
        r->abort();
    }
    m_QNAM->clearAccessCache();
}

void NkeFtp::fail()
{
    if (m_failureCallback)
        m_failureCallback(m_failureCallbackArg);
}

void NkeFtp::downloadFinished(QNetworkReply* reply)
{
    if (!FtpSupport::firstFinish(reply))
        return;
    // Taken off the list before any callback runs, so a callback that calls cancel() does not
    // abort the reply being handled. After cancel() the list no longer holds it and nothing is
    // erased.
    m_pendingReplies.erase(std::remove(m_pendingReplies.begin(), m_pendingReplies.end(), reply),
                           m_pendingReplies.end());
    // Deletion waits for the event loop, because the reply is still emitting its signal and is
    // read below.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        Log << "Download error :" << FtpSupport::scrub(reply->errorString(), reply->url()) << std::endl;
        fail();
    } else if (!getNkeVars(reply)) {
        // Only logged here: getNkeVars() has already called fail(), and a second call would report
        // one download twice.
        Log << "Failed to parse vars from variables.csv" << std::endl;
    }
    // Qt keeps the connection for a later download and, should the
    // processor be gone by then, never frees it: close it now, while the
    // processor answers.
    if (m_pendingReplies.empty())
        m_QNAM->clearAccessCache();
}

bool NkeFtp::getNkeVars(QNetworkReply* reply)
{
    NkeVars vars;
    if (!parseNkeVars(*reply, vars)) {
        fail();
        return false;
    }
    if (m_completionCallback)
        m_completionCallback(m_completionCallbackArg, vars);
    return true;
}

// Delimiters at the start are skipped, empty fields in the middle are kept and an empty last field
// is dropped. With "," as delimiter, ",a,,b," gives "a", "" and "b". Keeping the middle ones
// matters because parseNkeVars() finds its columns by index.
std::vector<std::string> NkeFtp::splitLine(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < text.size() && delimiters.find(text[i]) != std::string::npos)
        ++i;
    size_t start = i;
    for (; i < text.size(); ++i) {
        if (delimiters.find(text[i]) != std::string::npos) {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size())
        fields.push_back(text.substr(start));
    return fields;
}

bool NkeFtp::parseNkeVars(QIODevice& in, NkeVars& vars)
{
    // Emptied first, so a false return leaves no variables from an earlier parse.
    vars.clear();
    std::string line;
    if (!FtpSupport::readPiece(in, line) || line.size() < MIN_FIRST_LINE) {
        Log << "Cannot read variables.csv" << std::endl;
        return false;
    }
    const char separator = line[SEPARATOR_INDEX];
    if (separator != ',' && separator != ';') {
        Log << "Unknown NKE CSV separator : " << separator << " From line : " << withoutLineEnd(line) << std::endl;
        return false;
    }
    const std::string delimiters(1, separator);
    // The heading line served only to find the separator, so rows start with the second line. A
    // row that does not fit is skipped without failing the file.
    while (FtpSupport::readPiece(in, line)) {
        const std::vector<std::string> f = splitLine(line, delimiters);
        if (f.size() < MIN_FIELDS || f[0].empty() || f[2].empty() || f[11].empty())
            continue;
        NkeVar var;
        // Text without leading digits gives 0, which categoryOf() refuses below.
        var.number = uint16_t(strtoll(f[0].c_str(), nullptr, 10));
        var.name = FtpSupport::withoutBlanks(f[2]);
        if (var.name.empty() || var.name[0] == '-' || var.name[0] == '_')
            continue;
        if (!categoryOf(var.number, var.categogy))
            continue;
        const std::string& format = f[12];
        // The fourth character of the format is the number of decimals when it is a digit: "%5.2f"
        // gives 2, while "%d" is too short and gives 0.
        var.decimals = format.size() >= 4 && format[3] >= '0' && format[3] <= '9' ? uint8_t(format[3] - '0') : 0;
        var.group = groupOf(f[8]);
        var.unit = unitOf(f[3], f[11]);
        // When a number occurs twice, the later row replaces the earlier one.
        vars[var.number] = var;
    }
    // Also reached when no row was kept; the completion callback then receives an empty map.
    return true;
}
