// The source definitions file: for every device type declared in the
// database, the messages such a device sends and the fields of each, with the
// database's version and date and the named values of three address-claim
// fields. Written offline; the NMEA 2000 in/out node reads it at run time.
#include "N2kXmlParser.h"

#include <QDir>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

namespace {

// JSON string literal of `text`: quotes, backslashes and control characters
// escaped, so that any name from the database gives a readable file.
QString quoted(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u == '\n') {
            out += "\\n";
        } else if (u == '\r') {
            out += "\\r";
        } else if (u == '\t') {
            out += "\\t";
        } else if (u < 0x20) {
            out += QString("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The version stays a bare number when it is one (as readers know it);
// any other text is written as a string so that the file still parses.
QString versionValue(const QString& version)
{
    static const QRegularExpression number("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?$");
    return number.match(version).hasMatch() ? version : quoted(version);
}

// Writes one JSON document line by line, four blanks per level, members in
// the order they are given; commas are placed when the next member or
// element comes, so no container ever ends with one.
class JsonLines
{
public:
    void open(const QString& key, QChar bracket)
    {
        item((key.isEmpty() ? QString() : quoted(key) + " : ") + bracket);
        m_first.push_back(true);
    }
    void close(QChar bracket)
    {
        m_first.pop_back();
        m_text += "\n" + indent() + bracket;
    }
    void member(const QString& key, const QString& value, bool blank = false)
    {
        item(quoted(key) + (blank ? ": " : ":") + value);
    }
    void text(const QString& key, const QString& value, bool blank = false) { member(key, quoted(value), blank); }
    QString result() const { return m_text + "\n"; }
    // One array element or member written as given.
    void item(const QString& line)
    {
        if (!m_first.empty()) {
            if (!m_first.back())
                m_text += ",";
            m_first.back() = false;
            m_text += "\n";
        }
        m_text += indent() + line;
    }

private:
    QString indent() const { return QString(int(m_first.size()) * 4, QLatin1Char(' ')); }

    QString m_text;
    std::vector<bool> m_first;
};

// The named values of a field as an object, in increasing value so that the
// file is the same on every run.
void writeStates(JsonLines* out, const QString& key, const StateHash& states)
{
    QList<uint32_t> values = states.keys();
    std::sort(values.begin(), values.end());
    out->open(key, '{');
    for (uint32_t v : values)
        out->text(states.value(v), QString::number(v));
    out->close('}');
}

} // namespace

void N2kXmlParser::completeAllSignalDefinitions()
{
    for (auto it = sourcesMap.begin(); it != sourcesMap.end(); ++it) {
        for (sSourceDef& def : it->sourceDef) {
            if (!def.bALL_SIGNALS)
                continue;
            const sMessage* message = findMessage(def.PGN);
            if (!message)
                continue;
            QList<QString> names;
            for (const sSignal& s : message->signalVector)
                names.append(s.name);
            if (!message->muxMask.name.isEmpty() && message->muxMask.length != 0) {
                names.append(message->muxMask.name);
                searchSignalsInMux(&message->muxMask, &names);
            }
            for (const QString& name : names)
                if (!name.startsWith('_') && !def.signalName.contains(name))
                    def.signalName.append(name);
        }
    }
}

int N2kXmlParser::createSourcesDefinitionJSON(const QString& outDir)
{
    QString dir = outDir;
    if (!dir.endsWith('/'))
        dir += '/';
    QDir().mkdir(dir);
    if (bError) {
        lwDebug("\n!!!!! Error !!!!!\n");
        return -1;
    }
    completeAllSignalDefinitions();

    const QString path = dir + "n2k_sources.json";
    lwDebug("Create " + path);

    JsonLines out;
    out.open(QString(), '{');
    out.open("source", '[');

    out.open(QString(), '{');
    out.text("number", "0");
    out.text("name", "Undefined");
    out.text("type", "visible");
    out.text("icon", "compass_64.png", true);
    out.text("md", "n2k_compass.md", true);
    out.open("pgn_list", '[');
    out.open(QString(), '{');
    out.text("value", "0");
    out.text("name", "Undefined");
    out.text("in", "0");
    out.text("out", "0");
    out.close('}');
    out.close(']');
    out.close('}');

    for (auto it = sourcesMap.constBegin(); it != sourcesMap.constEnd(); ++it) {
        const sSource& source = it.value();
        if (source.sourceDef.empty())
            continue;
        const QString file = ToCname(source.name.toLower());
        out.open(QString(), '{');
        out.text("number", QString::number(it.key()));
        out.text("name", source.name);
        out.text("type", "visible");
        out.text("icon", file + "_64.png");
        out.text("md", "n2k_" + file + ".md", true);
        out.open("pgn_list", '[');
        for (size_t i = 0; i < source.sourceDef.size(); ++i) {
            const sSourceDef& def = source.sourceDef[i];
            const sMessage* message = findMessage(def.PGN);
            const QString position = QString::number(i % 256);
            out.open(QString(), '{');
            out.text("value", QString::number(def.PGN));
            out.text("name", message ? message->dispName : QString());
            out.text("cycleTime", QString::number(message ? message->cycleTime : 0));
            out.text("priority", QString::number(message ? message->priority : 0));
            out.text("in", position);
            out.text("out", position);
            out.open("var_list", '[');
            for (const QString& name : def.signalName)
                out.item(quoted(name));
            out.close(']');
            out.close('}');
        }
        out.close(']');
        out.close('}');
    }
    out.close(']');

    out.open("database", '[');
    out.open(QString(), '{');
    out.member("version", versionValue(proj.version));
    out.text("date", proj.date);
    if (const sMessage* claim = findMessage(60928)) {
        for (const sSignal& s : claim->signalVector) {
            if (s.dispName == "DeviceFunction")
                writeStates(&out, "function_class", s.stateHash);
            else if (s.dispName == "ManufacturerCode")
                writeStates(&out, "manufacturer_code", s.stateHash);
            else if (s.dispName == "IndustryGroup")
                writeStates(&out, "industry_group", s.stateHash);
        }
    }
    out.open("cert_level", '{');
    out.text("Level A", "0");
    out.text("Level B", "1");
    out.close('}');
    out.close('}');
    out.close(']');
    out.close('}');

    // Unbuffered, so that a write the disk refuses fails here rather than in
    // a flush whose failure the commit would not see.
    const QByteArray bytes = out.result().toUtf8();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size() ||
        !file.commit()) {
        lwDebug("\n!!!!! Error unable to create " + path + "!!!!!\n");
        return 1;
    }
    lwDebug("##### Successful JSON Creation #####");
    return 0;
}
