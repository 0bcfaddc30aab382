#pragma once
// Helpers of the FTP table downloads (B&G WTP, NKE SailNet): lines read in
// bounded pieces, URLs and Qt error texts made fit for the log (no
// password), and replies handled once.

#include <QString>
#include <QUrl>

#include <cstddef>
#include <string>

class QIODevice;
class QNetworkReply;

namespace FtpSupport {

// Longest piece of a line that the table parsers look at.
constexpr size_t MAX_LINE = 255;

// The next piece of `in`: the rest of the current line up to its line feed
// (kept), or its next `max` characters when the line is longer, the rest
// then being the next piece. False at the end of the data.
bool readPiece(QIODevice& in, std::string& piece, size_t max = MAX_LINE);

// `text` without its blanks, tabs, carriage returns and line feeds.
std::string withoutBlanks(const std::string& text);

// `url` as text, without its password.
QString forLog(const QUrl& url);

// `text` (a Qt error text that may quote the request's URL) with the
// password of `url` taken out in every spelling.
QString scrub(const QString& text, const QUrl& url);

// True the first time it is called for `reply`: an aborted reply may report
// its end twice, and each download must have exactly one outcome.
bool firstFinish(QNetworkReply* reply);

} // namespace FtpSupport
