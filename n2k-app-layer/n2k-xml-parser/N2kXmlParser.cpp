// The message model: life of the instance, program names, look-ups and the
// export of the message list to the NMEA 2000 stack.
#include "N2kXmlParser.h"

#include <QChar>
#include <QVector>

#include <algorithm>
#include <new>

namespace {

// The stack's table keeps the length in 8 bits and the period in 16, where
// 0xFFFF means "received only": longer values are capped below that.
constexpr uint32_t EXPORT_MAX_LENGTH = 0xFF;
constexpr uint32_t EXPORT_MAX_CYCLE = 0xFFFE;

bool isAsciiLetterOrDigit(uint c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

N2kXmlParser::N2kXmlParser()
{
    Init();
}

N2kXmlParser::N2kXmlParser(const QString& inputFile)
{
    Init();
    setInputFile(inputFile);
}

N2kXmlParser::~N2kXmlParser() = default;

const sMessage* N2kXmlParser::findMessage(uint32_t pgn) const
{
    if (pgn > uint32_t(INT32_MAX))
        return nullptr;
    QHash<int, sMessage>::const_iterator it = MessageHash.constFind(int(pgn));
    return it == MessageHash.constEnd() ? nullptr : &it.value();
}

QString N2kXmlParser::ToCname(QString name)
{
    if (name.isEmpty())
        return QString();
    // Whole code points, so a letter outside the basic plane stays one letter.
    const QVector<uint> points = name.toUcs4();
    QString out;
    out.reserve(name.size() + 1);
    if (QChar::isNumber(points.first()))
        out += QLatin1Char('_');
    for (uint c : points) {
        const bool keep = c < 0x80 ? isAsciiLetterOrDigit(c) : QChar::isLetterOrNumber(c);
        if (keep)
            out += QString::fromUcs4(&c, 1);
        else
            out += QLatin1Char('_');
    }
    return out;
}

bool N2kXmlParser::getParsedMsgs(n2kMessageDef** ppn2kMessageDef, uint32_t* pNb)
{
    if (!ppn2kMessageDef || !pNb)
        return false;
    const size_t n = MessageList.size();
    n2kMessageDef* defs = new (std::nothrow) n2kMessageDef[n + 1]();
    if (!defs)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const sMessage& m = MessageList[i];
        defs[i].pgn = m.identifier;
        defs[i].priority = uint8_t(m.priority);
        defs[i].msgLength = uint8_t(std::min(m.payload, EXPORT_MAX_LENGTH));
        defs[i].cycleTime = uint16_t(m.cycleTime > 0xFFFF ? EXPORT_MAX_CYCLE : m.cycleTime);
    }
    *ppn2kMessageDef = defs;
    *pNb = uint32_t(n);
    return true;
}
