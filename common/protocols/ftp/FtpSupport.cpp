/*
 * Stateless helpers for FTP downloads, except that firstFinish() leaves its mark on the reply
 * itself, as a dynamic property.
 */
#include "protocols/ftp/FtpSupport.h"

#include <QIODevice>
#include <QNetworkReply>

namespace FtpSupport {

bool readPiece(QIODevice& in, std::string& piece, size_t max)
{
    // readLine() stores a closing zero within the size it is given, so 255 characters need a
    // buffer of 256.
    piece.assign(max + 1, '\0');
    const qint64 n = in.readLine(&piece[0], qint64(max + 1));
    if (n <= 0) {
        piece.clear();
        return false;
    }
    piece.resize(size_t(n));
    return true;
}

std::string withoutBlanks(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            out += c;
    return out;
}

QString forLog(const QUrl& url) { return url.toString(QUrl::RemovePassword); }

QString scrub(const QString& text, const QUrl& url)
{
    const QString password = url.password(QUrl::FullyDecoded);
    if (password.isEmpty())
        return text;
    QString out = text;
    const QString clean = forLog(url);
    // Whole URLs are replaced first, while the password inside them is still intact and they can
    // match.
    for (const QString& full : {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString()})
        out.replace(full, clean);
    // Covers the user:password@ form, plain and percent-encoded, even for passwords too short for
    // the general replacement below.
    for (const QString& pw : {password, url.password(QUrl::FullyEncoded)})
        out.replace(QLatin1Char(':') + pw + QLatin1Char('@'), QStringLiteral("@"));
    // Any other quotation of a password long enough not to be a common
    // fragment of words.
    if (password.size() >= 4)
        out.replace(password, QStringLiteral("****"));
    return out;
}

bool firstFinish(QNetworkReply* reply)
{
    static const char* const FINISHED = "corvaneFinished";
    if (reply->property(FINISHED).toBool())
        return false;
    reply->setProperty(FINISHED, true);
    return true;
}

} // namespace FtpSupport
