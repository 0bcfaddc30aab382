/*
 * Turns a parsed database into a JSON tree, checks such a tree against a partial expectation, and
 * records what a piece of work prints. modelJson walks the parser's public containers and hands
 * messages down to messageJson, which uses signalsJson for plain fields and the recursive maskJson
 * for multiplexed ones. expectSubset then compares the result with the expected JSON and reports
 * mismatches as non-fatal test failures, with their path. Separately, capture runs a callable
 * while the Qt message handler and two stream captures are in place; the handler reaches its
 * target through a global pointer.
 */
#pragma once
// The NMEA 2000 message model as JSON, so tests compare it with expected
// values written by hand, and the outputs of a load on its three channels.

#include <gtest/gtest.h>
#include <json/json.h>

#include <QtGlobal>

#include <algorithm>
#include <string>
#include <vector>

#include "N2kXmlParser.h"
#include "support/StderrCapture.h"

namespace n2kdbtest {

// Sorted because expectSubset compares arrays by position, so the set's iteration order must not
// show: a set of 7 and 2 gives [2, 7].
inline Json::Value sourcesJson(const SourceSet& set)
{
    std::vector<int> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    Json::Value a(Json::arrayValue);
    for (int s : sorted)
        a.append(s);
    return a;
}

// Enumerations are written as unsigned numbers, apart from the unit type, which goes through
// _unitName. Of the signal's value only its validity is kept, not the content.
inline Json::Value signalJson(const sSignal& s)
{
    Json::Value v;
    v["name"] = s.name.toStdString();
    v["dispName"] = s.dispName.toStdString();
    v["unit"] = s.unit.toStdString();
    v["unitType"] = _unitName(s.unitType);
    v["startbit"] = s.startbit;
    v["length"] = s.length;
    v["sourceType"] = uint32_t(s.sourceType);
    v["encoding"] = s.encoding;
    v["display"] = uint32_t(s.display);
    v["scale"] = s.scale;
    v["offset"] = s.offset;
    v["min"] = s.minValue;
    v["max"] = s.maxValue;
    v["default"] = s.defaultValue;
    v["read"] = s.read;
    v["write"] = s.write;
    v["enable"] = s.enable;
    v["valueValid"] = s.value.isValid();
    // Starting from an object rather than a null value makes a signal without states give {},
    // which an expected {} can match.
    Json::Value states(Json::objectValue);
    for (auto it = s.stateHash.constBegin(); it != s.stateHash.constEnd(); ++it)
        states[std::to_string(it.key())] = it.value().toStdString();
    v["states"] = states;
    v["sources"] = sourcesJson(s.sourceList);
    return v;
}

inline Json::Value signalsJson(const SignalVector& fields)
{
    Json::Value a(Json::arrayValue);
    for (const sSignal& s : fields)
        a.append(signalJson(s));
    return a;
}

// Calls itself through the values: a value can carry signals and a further mask, so the JSON nests
// as deep as the multiplexing does. Values stay in an array in their stored order, so two entries
// with the same number both remain visible.
inline Json::Value maskJson(const sMuxMask& m)
{
    Json::Value v;
    v["name"] = m.name.toStdString();
    v["dispName"] = m.dispName.toStdString();
    v["startbit"] = m.startbit;
    v["length"] = m.length;
    v["encoding"] = m.encoding;
    v["else"]["name"] = m.elseValue.name.toStdString();
    v["else"]["dispName"] = m.elseValue.dispName.toStdString();
    v["else"]["status"] = m.elseValue.status;
    Json::Value values(Json::arrayValue);
    for (const sMuxValue& mv : m.muxValueVector) {
        Json::Value l;
        l["name"] = mv.name.toStdString();
        l["dispName"] = mv.dispName.toStdString();
        l["priority"] = mv.priority;
        l["value"] = mv.value;
        l["status"] = mv.status;
        l["signals"] = signalsJson(mv.signalVector);
        // A length of zero means no nested mask. The "mux" member is then left out, which also
        // ends the recursion.
        if (mv.muxMask.length != 0)
            l["mux"] = maskJson(mv.muxMask);
        values.append(l);
    }
    v["values"] = values;
    return v;
}

inline Json::Value messageJson(const sMessage& m)
{
    Json::Value v;
    v["identifier"] = m.identifier;
    v["name"] = m.name.toStdString();
    v["dispName"] = m.dispName.toStdString();
    v["priority"] = m.priority;
    v["comment"] = m.comment.toStdString();
    v["payload"] = m.payload;
    v["cycleTime"] = m.cycleTime;
    v["status"] = m.status;
    v["msgType"] = uint32_t(m.msgType);
    v["sources"] = sourcesJson(m.sourceList);
    v["signals"] = signalsJson(m.signalVector);
    if (m.muxMask.length != 0)
        v["mux"] = maskJson(m.muxMask);
    // Maps a signal name to its chain of multiplexer conditions, in list order, as [name, value]
    // pairs. A chain of two conditions looks like [["Mode", 0], ["Sub", 1]]; an empty list gives
    // [].
    Json::Value info(Json::objectValue);
    for (auto it = m.SignalInfoHash.constBegin(); it != m.SignalInfoHash.constEnd(); ++it) {
        Json::Value chain(Json::arrayValue);
        for (const sMuxRequired& r : it.value().MuxReqList) {
            Json::Value link(Json::arrayValue);
            link.append(r.name.toStdString());
            link.append(r.value);
            chain.append(link);
        }
        info[it.key().toStdString()] = chain;
    }
    v["signalInfo"] = info;
    return v;
}

// Hash keys become decimal strings, since JSON members need names: key 59392 is found under
// "59392".
inline Json::Value modelJson(const N2kXmlParser& p)
{
    Json::Value v;
    Json::Value messages(Json::objectValue);
    for (auto it = p.MessageHash.constBegin(); it != p.MessageHash.constEnd(); ++it)
        messages[std::to_string(it.key())] = messageJson(it.value());
    v["messages"] = messages;
    // expectSubset ignores surplus members, so an unexpected extra message shows up only through
    // this count or the list below.
    v["messageCount"] = Json::UInt(p.MessageHash.size());
    // Kept apart from the hash because an array preserves the list's order and any repeated
    // identifier.
    Json::Value list(Json::arrayValue);
    for (const sMessage& m : p.MessageList)
        list.append(m.identifier);
    v["messageList"] = list;
    Json::Value sources(Json::objectValue);
    for (auto it = p.sourcesMap.constBegin(); it != p.sourcesMap.constEnd(); ++it) {
        Json::Value s;
        s["name"] = it.value().name.toStdString();
        Json::Value defs(Json::arrayValue);
        for (const sSourceDef& d : it.value().sourceDef) {
            Json::Value def;
            def["pgn"] = d.PGN;
            def["all"] = d.bALL_SIGNALS;
            Json::Value names(Json::arrayValue);
            for (const QString& n : d.signalName)
                names.append(n.toStdString());
            def["signals"] = names;
            defs.append(def);
        }
        s["defs"] = defs;
        sources[std::to_string(it.key())] = s;
    }
    v["sources"] = sources;
    v["project"]["name"] = p.proj.name.toStdString();
    v["project"]["customer"] = p.proj.customer.toStdString();
    v["project"]["user"] = p.proj.user.toStdString();
    v["project"]["version"] = p.proj.version.toStdString();
    v["project"]["comment"] = p.proj.comment.toStdString();
    v["project"]["date"] = p.proj.date.toStdString();
    v["project"]["defMsgType"] = uint32_t(p.proj.defMsgType);
    v["project"]["IDbits"] = p.proj.IDbits;
    v["project"]["databits"] = p.proj.databits;
    return v;
}

// Every member of `expected` is in `actual` with the same value; arrays match
// element by element and in length.
inline void expectSubset(const Json::Value& expected, const Json::Value& actual, const std::string& where)
{
    if (expected.isObject()) {
        if (!actual.isObject()) {
            ADD_FAILURE() << where << ": expected an object, got " << actual;
            return;
        }
        // Only expected members are visited, so extra ones in the actual object pass, and an
        // expected {} accepts any object. A missing member does not stop the check of its
        // siblings.
        for (const std::string& key : expected.getMemberNames()) {
            if (!actual.isMember(key)) {
                ADD_FAILURE() << where << ": no member " << key << " in " << actual;
                continue;
            }
            expectSubset(expected[key], actual[key], where + "." + key);
        }
    } else if (expected.isArray()) {
        // Returning on a length mismatch keeps the loop below from indexing past the end of the
        // actual array.
        if (!actual.isArray() || actual.size() != expected.size()) {
            ADD_FAILURE() << where << ": expected " << expected << ", got " << actual;
            return;
        }
        for (Json::ArrayIndex i = 0; i < expected.size(); ++i)
            expectSubset(expected[i], actual[i], where + "[" + std::to_string(i) + "]");
    } else if (expected.isNumeric() && actual.isNumeric()) {
        // Json::Value equality also compares the stored type, so an integer 1 would differ from a
        // real 1.0. Comparing as doubles accepts both and tolerates rounding in the last places.
        EXPECT_DOUBLE_EQ(expected.asDouble(), actual.asDouble()) << where;
    } else {
        EXPECT_EQ(expected, actual) << where;
    }
}

// What a piece of work wrote on standard output, standard error and the Qt
// debug log (one entry per message; the dash line of the reader's summary
// messages taken off).
struct Channels {
    std::vector<std::string> out, err, debug;
};

// Non-null only while capture runs, when it points at the debug list of that call's result. A
// global is needed because a Qt message handler is a plain function without a user argument.
inline std::vector<std::string>* g_debugMessages = nullptr;

// Takes messages of every severity, since the type argument is ignored.
inline void keepDebug(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (!g_debugMessages)
        return;
    std::string s = text.toStdString();
    const std::string dashes(65, '-');
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The 66 characters removed are the 65 dashes and their newline.
    if (s.rfind(dashes + "\n", 0) == 0)
        s = s.substr(66);
    g_debugMessages->push_back(s);
}

// Splits at newlines and drops empty pieces: "a\n\nb" gives "a" and "b", and a last line without a
// newline is kept.
inline std::vector<std::string> nonEmptyLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs the work once, on the calling thread, and returns what the three channels received.
template <typename F>
Channels capture(F work)
{
    Channels c;
    g_debugMessages = &c.debug;
    QtMessageHandler previous = qInstallMessageHandler(keepDebug);
    {
        // Descriptors 1 and 2 are standard output and standard error. They are restored in reverse
        // order, and before the texts are read.
        testsupport::StderrCapture out(1);
        testsupport::StderrCapture err(2);
        work();
        err.restore();
        out.restore();
        c.out = nonEmptyLines(out.text());
        c.err = nonEmptyLines(err.text());
    }
    qInstallMessageHandler(previous);
    // The pointer refers to a local object, so it is cleared before that object is returned.
    g_debugMessages = nullptr;
    return c;
}

} // namespace n2kdbtest
