// Our codec against the public canboat codec over every shipped PGN that
// canboat defines: canboat builds payloads from random in-range values; our
// decoding of those bytes must equal canboat's after the unit's conversions
// (radians in degrees, m/s in knots, lookups by name), and canboat must read
// back from our encoding of those values what it read from its own bytes.
#include <gtest/gtest.h>

#include <json/json.h>

#include <QSet>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "CodecTestSupport.h"
#include "canboat_decoder.h"
#include "tests/common/support/OracleSkip.h"

using namespace codectest;

namespace {

// Script run under node in two modes: "gen" builds payloads with canboat's reading of them, "dec"
// reads payloads back. The test below calls it once in each mode.
const char* kOracle = CORVANE_SOURCE_DIR "/tests/n2k-app-layer/n2k-xml-codec/canboat_oracle.js";

// Known differences between the two codecs: each is a rule of this unit, or
// a field canboat reads otherwise. They are counted, never hidden.
struct Known {
    // Matched as an exact string with the category that differ() ends up with. A spelling changed
    // on one side alone turns counted differences into test failures.
    const char* category;
    const char* why;
};
// A category absent from this table makes the test fail, so a new entry silences that category for
// any PGN it is reported on. The report follows the order given here.
const Known kKnown[] = {
    {"own-layout", "65408 to 65411 carry the unit's non-volatile memory words, not canboat's Airmar layouts"},
    {"variant-layout",
     "canboat has several layouts of the PGN told apart by a field that is not their first (129808's DSC "
     "category, 126208's function code beyond acknowledge): our database keeps one"},
    {"variant-not-in-database",
     "a maker's layout of a proprietary PGN (or a value of its inner selector) that our database does not hold"},
    {"database-unnamed",
     "a field of a maker layout that our database (supplement) keeps as a number where canboat names its values "
     "(130824 and 130850 industry code, 61184 Carling message type, 126720 Airmar command)"},
    {"database-override", "126996's first field is the unit's database version in 0.001 steps, kept as a raw number"},
    {"renamed-after-text", "a field after a text (no fixed position) that our database names otherwise"},
    {"binary-count",
     "129792/129795/129797: the number of bits before the binary data is written from the bytes sent; canboat's "
     "random count, which matched no bytes, is not kept"},
    {"degree-constants",
     "an angle read in degrees (x 57.29578) and sent again (x 0.017453292) comes back 3e-8 smaller: a few steps "
     "of a fine rate field"},
    {"float", "canboat writes and reads FLOAT fields as 32-bit integers; FLOAT fields are compared by the edge cases"},
    {"negative-time", "canboat writes each part of a negative time floored (\"-1:-2:-6\"), which is no time text"},
    {"nan-code",
     "a value that is not a number goes out as all ones minus one, which canboat reads as a number or 0 where "
     "it reads only all ones as not available"},
    {"na-plain-number",
     "canboat reads the all-ones value of every field as not available; the unit reads it so only for fields with a "
     "unit, a scale or a sign, and keeps unit-less unsigned integers as plain numbers"},
    {"after-copies",
     "130571's artist follows the copies its count sends (none in canboat's samples), where canboatjs reads the "
     "type of a first copy"},
    {"na-state-number",
     "a field with named states whose all-ones value names no state: canboat gives no value, the unit the number in "
     "decimal"},
};

// Where each field and selector of a message lies (names are unique in a
// message); a selector has no signal.
struct Place {
    // Both in bits, in the same numbering as the offset and length canboat gives, so the two can
    // be compared directly.
    uint32_t startbit = 0, length = 0;
    // Points into the message of the loaded database, so a Places map must not outlive that
    // database.
    const sSignal* sig = nullptr;
};
typedef std::map<QString, Place> Places;

void collect(const SignalVector& v, Places& out)
{
    // The loop variable has to stay a reference: its address is stored in the map, and the address
    // of a copy would dangle after the iteration.
    for (const sSignal& s : v)
        out[s.name] = Place{s.startbit, s.length, &s};
}
// Enters the selector itself, then the signals of all its branches, whichever of them a given
// payload uses. A nested selector of length 0 means there is none and ends the recursion.
void collect(const sMuxMask& m, Places& out)
{
    out[m.name] = Place{m.startbit, m.length, nullptr};
    for (const sMuxValue& b : m.muxValueVector) {
        collect(b.signalVector, out);
        if (b.muxMask.length)
            collect(b.muxMask, out);
    }
}

Places placesOf(const sMessage* m)
{
    Places where;
    collect(m->signalVector, where);
    if (m->muxMask.length)
        collect(m->muxMask, where);
    return where;
}

// Turns a canboat field id into the form of our names by raising the first letter alone, for
// example "windSpeed" to "WindSpeed". An empty id stays empty.
QString upperCamel(const std::string& id)
{
    QString s = QString::fromStdString(id);
    if (!s.isEmpty())
        s[0] = s[0].toUpper();
    return s;
}

// One difference that no known rule covers. The field is empty when the message as a whole failed,
// as with "encode-failed" and "canboat-refused".
struct Difference {
    uint32_t pgn;
    std::string field, category, detail;
};

// The tally shared by both directions of the test. Differences go through differ(), which counts
// them as known or keeps them as unexplained.
struct Walk {
    std::map<std::string, int> knownCount;
    std::vector<Difference> unexplained;
    int compared = 0;
    std::set<uint32_t> pgns;

    // canboat layouts per PGN, and PGNs whose maker layout we do not hold
    std::map<uint32_t, int> variants;
    // Holds a PGN only while one of its messages is being compared: the test erases it afterwards,
    // so that one sample with an unknown layout does not excuse the next sample of the same PGN.
    std::set<uint32_t> withoutBranch;

    // Takes the category by value because the rules below may replace it. The first rule that fits
    // wins, so a "time" difference in 65409 is counted as own-layout, whatever else applies.
    void differ(uint32_t pgn, const std::string& field, std::string category, const std::string& detail_)
    {
        // The first two rules replace any category. The rule for several layouts takes just
        // lookup, missing and number, so a "text" or "date" difference in such a PGN still fails
        // the test.
        if (pgn >= 65408 && pgn <= 65411)
            category = "own-layout";
        else if (withoutBranch.count(pgn))
            category = "variant-not-in-database";
        else if (variants[pgn] > 1 && (category == "lookup" || category == "missing" || category == "number"))
            category = "variant-layout";
        else if (category == "lookup-not-named" || category == "type")
            category = "database-unnamed";
        else if (pgn == 126996 && field == "nmea2000Version")
            category = "database-override";
        // CODEC_WALK_DETAIL=1 prints the known ones too.
        static const bool detail = getenv("CODEC_WALK_DETAIL") != nullptr;
        if (detail)
            std::cout << pgn << " " << field << " [" << category << "] " << detail_ << "\n";
        // A known category is counted and ends the call here. Anything that gets past the loop is
        // unexplained.
        for (const Known& k : kKnown)
            if (category == k.category) {
                ++knownCount[category];
                return;
            }
        unexplained.push_back({pgn, field, category, detail_});
    }
};

// Whether a field of some branch was decoded (and not only selectors and
// the fields before them).
bool branchDecoded(const sMessage* m, const QList<sDispValue>& out)
{
    // Names outside any branch. Finding one of these in the output says nothing about whether a
    // branch was chosen.
    QSet<QString> top;
    for (const sSignal& s : m->signalVector)
        top.insert(s.name);
    for (const sDispValue& e : out) {
        if (top.contains(e.name))
            continue;
        bool isMask = false;
        // A std::function rather than a plain lambda, because the search calls itself for nested
        // selectors. It looks through all branches, so a selector deep in another branch is also
        // recognised as a selector.
        std::function<void(const sMuxMask&)> look = [&](const sMuxMask& mm) {
            isMask |= mm.name == e.name;
            for (const sMuxValue& b : mm.muxValueVector)
                if (b.muxMask.length)
                    look(b.muxMask);
        };
        look(m->muxMask);
        if (!isMask)
            return true;
    }
    return false;
}

// NaN for anything that is not a number. The callers test with !(difference <= tolerance), which
// NaN makes true, so such a value is reported and not passed over.
double jsonNumber(const Json::Value& v) { return v.isNumeric() ? v.asDouble() : NAN; }

// "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5. Text without exactly three parts gives NaN, the
// empty text included.
double seconds(const QString& hms)
{
    const QStringList p = hms.split(QLatin1Char(':'));
    if (p.size() != 3)
        return NAN;
    return p[0].toDouble() * 3600 + p[1].toDouble() * 60 + p[2].toDouble();
}

// Our entry for one canboat field, and the signal it came from.
const sDispValue* ourEntry(const QList<sDispValue>& out, const Places& where, const Json::Value& f,
                           const Place** place)
{
    // A canboat field is an array: id, type, unit, value, bit offset, bit length. The name is
    // tried first and the position second.
    const QString name = upperCamel(f[0].asString());
    // -1 stands for a field without a fixed position, such as one that follows a text of variable
    // length.
    const int offset = f[4].isInt() ? f[4].asInt() : -1;
    const uint32_t length = f[5].asUInt();
    auto it = where.find(name);
    // When canboat gives an offset, the name alone is not enough: the place must agree too, or a
    // field of the same name elsewhere in the message would be compared. A length of 0 matches any
    // length.
    if (it != where.end() &&
        (offset < 0 || (it->second.startbit == uint32_t(offset) && (length == 0 || it->second.length == length)))) {
        if (const sDispValue* e = find(out, name.toLatin1().constData())) {
            *place = &it->second;
            return e;
        }
    }
    // Without a position there is nothing left to search by, and the caller gets null.
    if (offset < 0 || length == 0)
        return nullptr;
    // Renamed, or one of the same field in several branches: by position.
    for (const sDispValue& e : out) {
        // The search runs over the decoded entries, not over the map, so a field at the same place
        // in a branch that was not decoded cannot be picked.
        auto w = where.find(e.name);
        if (w != where.end() && w->second.startbit == uint32_t(offset) && w->second.length == length) {
            *place = &w->second;
            // The pointer refers to an element of the caller's list and holds as long as that list
            // is not changed.
            return &e;
        }
    }
    return nullptr;
}

std::string show(const sDispValue& e)
{
    switch (e.type) {
    case N2kType::Double:
        // std::to_string prints six decimals, so two values reported as different can look the
        // same in the message.
        return std::to_string(e.value.d);
    case N2kType::Integer:
        return std::to_string(e.value.i);
    case N2kType::UnsignedInt:
        return std::to_string(e.value.ui);
    case N2kType::UnsignedLongLongInt:
        return std::to_string(e.value.ulli);
    case N2kType::Boolean:
        return e.value.b ? "true" : "false";
    case N2kType::String:
        return "'" + e.valueStr.toStdString() + "'";
    case N2kType::Opaque:
        return "bytes '" + e.valueAr.toStdString() + "'";
    default:
        return "?";
    }
}

// NaN when the entry has no numeric reading, which compare() then reports as a difference.
double numberOf(const sDispValue& e)
{
    switch (e.type) {
    case N2kType::Double:
        return e.value.d;
    case N2kType::Integer:
        return e.value.i;
    case N2kType::UnsignedInt:
        return e.value.ui;
    case N2kType::UnsignedLongLongInt:
        return double(e.value.ulli);
    case N2kType::Boolean:
        return e.value.b;
    // Text that is wholly a number is accepted, so "12.5" gives 12.5 while a state name gives NaN.
    case N2kType::String: {
        bool ok = false;
        const double v = e.valueStr.toDouble(&ok);
        return ok ? v : NAN;
    }
    default:
        return NAN;
    }
}

// Compares our decoding of one message with canboat's.
void compare(Walk& w, uint32_t pgn, const Json::Value& fields, const QList<sDispValue>& out, const Places& where)
{
    // A selector canboat read whose value no branch of ours holds.
    for (const Json::Value& f : fields) {
        // This pass must finish before the fields are compared: once the PGN is marked, differ()
        // files the differences of this message under variant-not-in-database. The mark is set
        // when canboat has a field exactly where one of our selectors lies and our output lacks
        // that selector.
        const int offset = f[4].isInt() ? f[4].asInt() : -1;
        for (const auto& p : where)
            if (!p.second.sig && int(p.second.startbit) == offset && p.second.length == f[5].asUInt() &&
                !find(out, p.first.toLatin1().constData()))
                w.withoutBranch.insert(pgn);
    }
    for (const Json::Value& f : fields) {
        const std::string id = f[0].asString();
        const std::string type = f[1].asString();
        const std::string unit = f[2].asString();
        const Json::Value& v = f[3];
        static const std::set<std::string> compared = {"NUMBER", "DURATION", "MMSI", "PGN", "LOOKUP",
                                                       "DATE", "TIME", "STRING_FIX", "STRING_LAU", "DECIMAL"};
        // Taken out before the count of compared fields, so the total in the report does not
        // include FLOAT.
        if (type == "FLOAT") {
            w.differ(pgn, id, "float", "");
            continue;
        }
        if (!compared.count(type))
            continue;
        const Place* place = nullptr;
        const sDispValue* e = ourEntry(out, where, f, &place);
        const sSignal* sig = place ? place->sig : nullptr;
        ++w.compared;
        // Null is canboat's "not available". No entry, a NaN or an empty text on our side means
        // the same and is agreement.
        if (v.isNull()) {
            if (!e || (e->type == N2kType::Double && std::isnan(e->value.d)) ||
                (e->type == N2kType::String && e->valueStr.isEmpty()))
                continue;
            // Named states are tested first: such a field may also be a plain unsigned integer and
            // would otherwise be counted under na-plain-number. Whatever fits neither rule becomes
            // na-vs-value, which is not a known category.
            if (sig && !sig->stateHash.isEmpty() && e->type == N2kType::String)
                w.differ(pgn, id, "na-state-number", show(*e));
            else if (sig && sig->unit.isEmpty() && sig->scale == 1 && sig->offset == 0 &&
                     sig->sourceType != ST_TowsComplement)
                w.differ(pgn, id, "na-plain-number", show(*e));
            else
                w.differ(pgn, id, "na-vs-value", show(*e));
            continue;
        }
        if (!e) {
            w.differ(pgn, id, f[4].isInt() && f[4].asInt() >= 0 ? "missing" : "renamed-after-text",
                     v.toStyledString());
            continue;
        }
        if (type == "DECIMAL") {
            // canboatjs reads the bytes as one binary number, of which it
            // keeps 32 bits: each of those bytes (the first the lowest) is
            // two digits, the first the highest; the later bytes are ours.
            const uint32_t bytes = f[5].asUInt() / 8, known = std::min<uint32_t>(bytes, 4);
            std::string theirs;
            uint64_t raw = v.asUInt64();
            // A value of 0x0C22 has the low byte 0x22 = 34 and then 0x0C = 12, which gives "3412".
            // A byte of 100 or more is no digit pair and adds nothing.
            for (uint32_t i = 0; i < known; ++i, raw >>= 8)
                if ((raw & 0xFF) < 100) {
                    theirs += char('0' + (raw & 0xFF) / 10);
                    theirs += char('0' + (raw & 0xFF) % 10);
                }
            const std::string ours = e->valueStr.toStdString();
            // Our text must begin with canboat's digits and may go on by two digits for each byte
            // beyond the fourth: a five-byte field may have at most two digits more than
            // canboat's.
            if (e->type != N2kType::String || ours.compare(0, theirs.size(), theirs) != 0 ||
                ours.size() > theirs.size() + 2 * (bytes - known))
                w.differ(pgn, id, "decimal", show(*e) + " vs " + theirs);
            continue;
        }
        // Besides lookups this takes any pair of texts except dates and times. A STRING_FIX or
        // STRING_LAU therefore reaches the trimmed comparison further down only when one of the
        // two sides is not a string.
        if (type == "LOOKUP" || (v.isString() && e->type == N2kType::String && type != "DATE" && type != "TIME")) {
            const std::string ours = e->valueStr.toStdString();
            // A value canboat has no name for arrives as a number and is compared in decimal.
            std::string theirs = v.isString() ? v.asString() : std::to_string(v.asInt64());
            // a selector gives the program name of its branch
            if (place && !place->sig && v.isString())
                theirs = N2kXmlParser::ToCname(QString::fromStdString(theirs)).toStdString();
            // Our side has a number where canboat has a name. differ() turns this category into
            // database-unnamed unless an earlier rule applies.
            if (e->type != N2kType::String)
                w.differ(pgn, id, "lookup-not-named", show(*e) + " vs " + theirs);
            else if (ours != theirs)
                w.differ(pgn, id, ours.rfind(theirs, 0) == 0 || !v.isString() ? "lookup-unnamed" : "lookup",
                         ours + " vs " + theirs);
            continue;
        }
        if (type == "DATE") {
            if (e->valueStr.toStdString() != v.asString())
                w.differ(pgn, id, "date", e->valueStr.toStdString() + " vs " + v.asString());
            continue;
        }
        if (type == "TIME" || type == "DURATION") {
            // Our time may be text or a number of seconds; both end up in seconds.
            const double ours = e->type == N2kType::String ? seconds(e->valueStr) : numberOf(*e);
            // canboat gives times to 5 decimals
            const double tol = std::max(0.5 * (sig ? sig->scale : 1), 1e-5) + 0.0011;
            // Set aside before the values are compared, as canboat's reading of a negative time is
            // not usable. A NaN is not below 0 and falls through to the "time" check.
            if (ours < 0)
                w.differ(pgn, id, "negative-time", show(*e) + " vs " + v.toStyledString());
            else if (!(std::fabs(ours - jsonNumber(v)) <= tol))
                w.differ(pgn, id, "time", show(*e) + " vs " + v.toStyledString());
            continue;
        }
        if (type == "STRING_FIX" || type == "STRING_LAU") {
            // Bytes kept as Opaque are read as UTF-8, and blanks at both ends are ignored on both
            // sides.
            const QString ours = e->type == N2kType::Opaque ? QString::fromUtf8(e->valueAr) : e->valueStr;
            if (ours.trimmed().toStdString() != QString::fromStdString(v.asString()).trimmed().toStdString())
                w.differ(pgn, id, "text", show(*e) + " vs " + v.asString());
            continue;
        }
        if (!v.isNumeric()) {
            w.differ(pgn, id, "type", show(*e) + " vs " + v.toStyledString());
            continue;
        }
        double theirs = v.asDouble();
        double res = sig ? sig->scale : 1;
        // Matches by prefix, so rates such as rad/s are converted as well. The tolerance is scaled
        // along with the value: a step of 0.0001 rad becomes 0.00573 degrees, of which half is
        // allowed.
        if (unit.rfind("rad", 0) == 0) {
            theirs *= double(57.29578f);
            res *= 57.3;
        } else if (unit == "m/s") {
            theirs *= 1.9438444;
            res *= 2;
        }
        const double ours = numberOf(*e);
        const double tol = (type == "FLOAT" ? 1e-6 * std::fabs(theirs) : 0.5 * res) + 1e-9 * std::fabs(theirs);
        // Written as a negation so that NaN, for which any comparison is false, counts as a
        // difference. It is then named nan-vs-value, which is not a known category.
        if (!(std::fabs(ours - theirs) <= tol))
            w.differ(pgn, id, std::isnan(ours) ? "nan-vs-value" : "number", show(*e) + " vs " + v.toStyledString());
    }
}

// canboat's two readings of one field: from its own bytes and from ours.
bool sameReading(const Json::Value& a, const Json::Value& b, double res)
{
    // Not available on one side alone is a difference, however small the other value is.
    if (a.isNull() || b.isNull())
        return a.isNull() == b.isNull();
    // One full step is allowed, with 1 % spare for rounding: a step of 0.01 permits 0.0101. Both
    // values are canboat's own readings, so no unit conversion is needed.
    if (a.isNumeric() && b.isNumeric())
        return std::fabs(a.asDouble() - b.asDouble()) <= res * 1.01 + 1e-9 * std::fabs(a.asDouble());
    return a == b;
}

} // namespace

TEST(N2kCodecCanboat, EveryShippedPgnBothWays)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed (run scripts/setup.sh: npm install in tools/npm)");
    N2kXmlParser* db = shipped();
    const std::string dir = testing::TempDir();
    const std::string pgnFile = dir + "/codec_pgns.json";
    {
        // The inner block closes the file, and so writes it out, before node is started to read
        // it.
        std::ofstream o(pgnFile);
        o << "[";
        bool first = true;
        for (const sMessage& m : db->MessageList) {
            o << (first ? "" : ",") << m.identifier;
            first = false;
        }
        o << "]";
    }
    const std::vector<Json::Value> samples = canboat::jsonLines(
        canboat::runCommand("node " + std::string(kOracle) + " " + canboat::modulesDir() + " gen " + pgnFile + " 7 12"));
    // Stops the test when the oracle gave little or nothing; otherwise the loops would have next
    // to nothing to compare.
    ASSERT_GT(samples.size(), 500u);

    N2kXmlCodec codec;
    Walk w;
    // Runs in step with oursNoBranch: both are extended together, and only after a successful
    // encoding, so the same index means the same sample.
    std::vector<std::pair<Json::Value, std::string>> ours; // canboat's sample, our re-encoding
    std::vector<bool> oursNoBranch;                      // ... of a layout our database lacks
    for (const Json::Value& s : samples) {
        const uint32_t pgn = s["pgn"].asUInt();
        const sMessage* m = db->findMessage(pgn);
        if (!m)
            continue;
        w.pgns.insert(pgn);
        // Must be set before compare(), since differ() reads it to decide on variant-layout. It
        // stays set for the second direction.
        w.variants[pgn] = s["variants"].asInt();
        const Places where = placesOf(m);
        std::vector<uint8_t> payload = bytes(s["hex"].asString());
        const uint8_t size = uint8_t(std::min<size_t>(payload.size(), 223));
        // Pads the buffer with zeros to 256 bytes; size still tells the decoder how many bytes
        // belong to the message.
        payload.resize(256, 0);
        // Every field, "_" ones and selectors included: what canboat reads.
        QList<sDispValue> out = codec.decode(db, 255, pgn, payload.data(), size, true, 1, QStringLiteral("can0"));
        // Catches a payload whose selector was read but led to no branch, which the position check
        // in compare() does not see.
        if (m->muxMask.length && !branchDecoded(m, out))
            w.withoutBranch.insert(pgn);
        compare(w, pgn, s["fields"], out, where);
        // Read after compare(), which may add the mark itself, and kept so that the second
        // direction can set it again for this sample.
        const bool noBranch = w.withoutBranch.count(pgn) != 0;
        w.withoutBranch.erase(pgn);

        std::vector<uint8_t> tx(m->payload ? m->payload : 8);
        uint8_t sizeMax = uint8_t(tx.size());
        // Encodes what we decoded, not canboat's values, so an error in either step can show up
        // when canboat reads the result.
        const sEncodeStatus st = codec.encode(db, 255, pgn, tx.data(), sizeMax, out, QStringLiteral("can0"));
        if (!st.valid) {
            w.differ(pgn, "", "encode-failed", st.errorText.toStdString());
            continue;
        }
        ours.emplace_back(s, hex(tx.data(), st.size));
        oursNoBranch.push_back(noBranch);
    }

    // The other direction: canboat reads our bytes.
    const std::string encFile = dir + "/codec_ours.jsonl";
    {
        // One JSON object to a line, in the order of ours. The block closes the file before node
        // reads it.
        std::ofstream o(encFile);
        for (const auto& p : ours)
            o << "{\"pgn\":" << p.first["pgn"].asUInt() << ",\"hex\":\"" << p.second << "\"}\n";
    }
    const std::vector<Json::Value> back =
        canboat::jsonLines(canboat::runCommand("node " + std::string(kOracle) + " " + canboat::modulesDir() + " dec " + encFile));
    // The answers carry no key back to their sample and are paired by position, so a single
    // missing line would shift all that follow.
    ASSERT_EQ(back.size(), ours.size());
    int checkedBack = 0;
    for (size_t k = 0; k < back.size(); ++k) {
        const Json::Value& original = ours[k].first;
        const uint32_t pgn = original["pgn"].asUInt();
        if (back[k]["fields"].isNull()) {
            w.differ(pgn, "", "canboat-refused", ours[k].second);
            continue;
        }
        std::map<std::string, Json::Value> again;
        for (const Json::Value& f : back[k]["fields"])
            again[f[0].asString()] = f[3];
        const Places where = placesOf(db->findMessage(pgn));
        // Restores the mark from the first direction so that differ() excuses the same samples
        // here; it is erased again after the fields.
        if (oursNoBranch[k])
            w.withoutBranch.insert(pgn);
        for (const Json::Value& f : original["fields"]) {
            const std::string type = f[1].asString();
            if (type == "FLOAT" || type == "RESERVED" || type == "SPARE" || type == "BINARY" || type == "INDIRECT_LOOKUP" ||
                type == "BITLOOKUP" || type == "ISO_NAME" || type == "FIELD_INDEX" || type == "VARIABLE" ||
                type == "STRING_LZ" || type == "STRING_VAR" || type.rfind("DYNAMIC", 0) == 0)
                continue;
            const std::string id = f[0].asString();
            auto it = where.find(upperCamel(id));
            // The scale in canboat's own unit. A selector or a field we cannot place by name gets
            // a tolerance based on 1.
            const double res = it != where.end() && it->second.sig ? it->second.sig->scale : 1;
            ++checkedBack;
            // A field missing from the second reading counts as null, which agrees with an
            // original that was not available.
            const Json::Value a = again.count(id) ? again[id] : Json::Value();
            const bool angle = f[2].asString().rfind("rad", 0) == 0;
            if (sameReading(f[3], a, res))
                continue;
            // The order matters: causes tied to one field come first, then an original without a
            // value, then the numeric ones. For degree-constants the limit is relative: an angle
            // of 3 rad may move by 3e-7, while the two constants shift it by about 9e-8. Anything
            // left is a round-trip error and fails the test.
            if (pgn == 130571 && id == "idType")
                w.differ(pgn, id, "after-copies", a.toStyledString());
            else if (f[3].isNull())
                w.differ(pgn, id, "nan-code", a.toStyledString());
            else if ((pgn == 129792 || pgn == 129795 || pgn == 129797) && id == "numberOfBitsInBinaryDataField")
                w.differ(pgn, id, "binary-count", a.toStyledString());
            else if (angle && f[3].isNumeric() && a.isNumeric() &&
                     std::fabs(a.asDouble() - f[3].asDouble()) <= 1e-7 * std::fabs(f[3].asDouble()))
                w.differ(pgn, id, "degree-constants", a.toStyledString());
            else if (f[3].isNumeric() && f[3].asDouble() < 0 && (type == "TIME" || type == "DURATION"))
                w.differ(pgn, id, "negative-time", f[3].toStyledString());
            else
                w.differ(pgn, id, "round-trip", f[3].toStyledString() + " became " + a.toStyledString() + " from " +
                                                    ours[k].second);
        }
        w.withoutBranch.erase(pgn);
    }

    std::ostringstream report;
    report << w.pgns.size() << " PGNs, " << samples.size() << " payloads, " << w.compared
           << " fields decoded and compared, " << checkedBack << " read back by canboat\n";
    // Looking up a category without any hits gives 0, so the report also shows known rules that no
    // sample needed.
    for (const Known& k : kKnown)
        report << "  known: " << k.category << " x" << w.knownCount[k.category] << " (" << k.why << ")\n";
    std::cout << report.str();
    // Holds pointers into w.unexplained, so differ() must not be called from here on: a growing
    // vector would invalidate them.
    std::map<std::string, std::vector<const Difference*>> byCategory;
    for (const Difference& d : w.unexplained)
        byCategory[d.category].push_back(&d);
    for (const auto& c : byCategory) {
        std::ostringstream o;
        o << c.second.size() << " x [" << c.first << "]";
        std::set<std::string> seen;
        for (const Difference* d : c.second) {
            const std::string key = std::to_string(d->pgn) + " " + d->field;
            // Gives one example per PGN and field, for the first 40 such pairs; the count in the
            // heading still covers all differences.
            if (seen.insert(key).second && seen.size() <= 40)
                o << "\n  " << key << ": " << d->detail;
        }
        // Does not end the test, so each category gets its own failure message.
        ADD_FAILURE() << o.str();
    }
    EXPECT_TRUE(w.unexplained.empty()) << w.unexplained.size() << " unexplained differences";
    // Guards the coverage: a run that found no differences because few PGNs were matched must not
    // pass.
    EXPECT_GT(w.pgns.size(), 150u);
}
