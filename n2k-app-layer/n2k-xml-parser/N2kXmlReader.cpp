// The database reader: checks and loads the XML file, walks it once, checks
// what it reads and builds the message model.
//
// Three channels: format errors and warnings of the file go to standard error,
// the file check and the echo listing to standard output, the summary and the
// errors of the table builders to the Qt debug log.
#include "N2kXmlParser.h"

#include <QDateTime>
#include <QDebug>
#include <QDomElement>
#include <QDomNode>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The root element parseXML() insists on; with any other name, or an empty document, nothing is
// read and the error flag is set.
const char* const TAG_ROOT = "DIM-PROJECT";

// The first unit whose symbol is the text, then the aliases, which win.
struct UnitAlias {
    // Matched against the whole symbol, case included, after the symbol table has been searched.
    const char* text;
    PhysicalUnit::UNIT unit;
};
const UnitAlias UNIT_ALIASES[] = {
    {"deg", PhysicalUnit::ANGULAR_DEGREES},
    {"degGeo", PhysicalUnit::ANGULAR_DEGREES},
    {"degM", PhysicalUnit::ANGULAR_MAGNETIC_DEGREES},
    {"degT", PhysicalUnit::ANGULAR_TRUE_DEGREES},
    {"degC", PhysicalUnit::CELSIUS},
    {"degF", PhysicalUnit::FARENHEIT},
    {"deg/s", PhysicalUnit::ANGULAR_DEGREES_PER_SECOND},
    {"min", PhysicalUnit::MINUTES},
    {"cu-m", PhysicalUnit::CUBIC_METERS},
};

// Type word code -> field kind with bit 31 clear and set.
struct TypeCode {
    // Compared with the low byte of the VAR-TYPE word only; the higher bits of that word carry
    // other settings.
    uint32_t code;
    // Bit 31 of the type word picks between the two: word 0x00000010 gives ST_UnsignedDirect,
    // 0x80000010 gives ST_SignedDirect. Codes for which the bit makes no difference name the same
    // kind twice.
    eSourceType clear, set;
};
const TypeCode TYPE_CODES[] = {
    {0x10, ST_UnsignedDirect, ST_SignedDirect},
    {0x11, ST_OnesComplement, ST_OnesComplement},
    {0x12, ST_TowsComplement, ST_TowsComplement},
    {0x13, ST_Binary, ST_ASCII_UNICODE},
    {0x20, ST_IEEE, ST_IEEE},
    {0x30, ST_String, ST_String},
};

// Ticks of 100 ns from 1601-01-01 to 1970-01-01, in ms.
constexpr long long MS_1601_TO_1970 = 11644473600000LL;

void writeLine(FILE* f, const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes += '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    // The flush puts each line out at once, so lines on standard output and standard error keep
    // their relative order when both go to the same place.
    fflush(f);
}

void toStdout(const QString& text)
{
    writeLine(stdout, text);
}

void toStderr(const QString& text)
{
    writeLine(stderr, text);
}

void debugLog(const QString& text)
{
    // noquote() keeps Qt from wrapping the text in quotes and escaping its line breaks. The
    // position recorded is that of this helper, not of its caller.
    QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).debug().noquote() << text;
}

// The walk of a level: element siblings from `first`; a node that is not an
// element ends it.
template <typename F>
void forEachElement(QDomNode first, F f)
{
    // The callback returns false to stop the walk early. The walk does not tell its caller that
    // this happened, so callers that must know keep a flag of their own, such as `failed` or
    // `stopped`.
    for (QDomNode n = first; !n.isNull() && n.isElement(); n = n.nextSibling())
        if (!f(n.toElement()))
            return;
}

QString leafText(const QDomElement& e)
{
    // An element without content has a null first child, whose value is an empty string; a number
    // read from it becomes 0.
    return e.firstChild().nodeValue();
}

PhysicalUnit::UNIT unitOfSymbol(const QString& symbol)
{
    PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
    // The bound takes BITFIELD itself in, so it has to stay the last unit and the symbol table
    // needs an entry for each unit up to it. The search ends at the first match, which decides
    // between units sharing a symbol.
    for (unsigned u = 0; u < PhysicalUnit::BITFIELD + 1u; ++u)
        if (symbol == QString::fromUtf8(PhysicalUnit::unitSymTable[u])) {
            unit = PhysicalUnit::UNIT(u);
            break;
        }
    // Runs even when the table has given a match, which is how an alias overrides it.
    for (const UnitAlias& a : UNIT_ALIASES)
        if (symbol == QLatin1String(a.text))
            unit = a.unit;
    return unit;
}

// The copies a count field counts, from its unit text "@count:G:N:K"; a
// text of any other form (or with a zero) leaves the field no count field.
void readRepeat(const QString& unit, sSignal& sig)
{
    // Cleared first, so that each early return below leaves a plain field.
    sig.repeatGap = sig.repeatSize = sig.repeatCopies = 0;
    if (!unit.startsWith(QLatin1String("@count:")))
        return;
    // The 7 characters of "@count:" are dropped: "@count:0:2:3" leaves "0:2:3", that is gap 0,
    // size 2 and 3 copies, or six fields directly after the count field.
    const QStringList parts = unit.mid(7).split(QLatin1Char(':'));
    if (parts.size() != 3)
        return;
    uint16_t v[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        const uint value = parts[i].toUInt(&ok);
        // The three members are 16 bits wide; a larger number is refused here because the cast
        // below would cut it to a different value.
        if (!ok || value > 0xFFFF)
            return;
        v[i] = uint16_t(value);
    }
    // A gap of 0 is valid, as the copies may follow at once. Size and copies may not be 0:
    // prepareFields() recognises a count field by a repeatSize other than 0.
    if (v[1] == 0 || v[2] == 0)
        return;
    sig.repeatGap = v[0];
    sig.repeatSize = v[1];
    sig.repeatCopies = v[2];
}

// Exact texts are tried before the prefixes, otherwise "radM" would end as RadOther and "@day" as
// OtherAt. A count text such as "@count:0:2:3" is not in the table and falls to OtherAt; its
// numbers are taken by readRepeat().
UnitRule unitRuleOf(const QString& unit)
{
    static const struct {
        const char* text;
        UnitRule rule;
    } rules[] = {
        {"rad", UnitRule::Rad},
        {"radPI", UnitRule::RadPI},
        {"rad2PI", UnitRule::Rad2PI},
        {"rad/s", UnitRule::RadPerSecond},
        {"radM", UnitRule::RadMagnetic},
        {"radT", UnitRule::RadTrue},
        {"degGeo", UnitRule::DegGeo},
        {"m/s", UnitRule::MetresPerSecond},
        {"m", UnitRule::Metres},
        {"s", UnitRule::Seconds},
        {"@day", UnitRule::Day},
        {"@100us", UnitRule::Time100us},
        {"@ms", UnitRule::TimeMs},
        {"@decimal", UnitRule::Decimal},
        {"DeviceFunction", UnitRule::DeviceFunction},
        {"USER", UnitRule::User},
    };
    if (unit.isEmpty())
        return UnitRule::None;
    for (const auto& r : rules)
        if (unit == QLatin1String(r.text))
            return r.rule;
    if (unit.startsWith(QLatin1String("rad")))
        return UnitRule::RadOther;
    if (unit.startsWith(QLatin1Char('@')))
        return UnitRule::OtherAt;
    return UnitRule::Other;
}

// Declared ahead because prepareFields(), which calls it, comes first.
void prepareSlots(SignalVector& fields, sMessage& m);

// Relies on the order of UnitRule: the radian rules stand together from Rad to RadOther, and a
// rule inserted between them would count as a radian.
bool isRadian(UnitRule rule) { return rule >= UnitRule::Rad && rule <= UnitRule::RadOther; }

// The raw range of a scaled integer field, its NaN code and its angle rule.
void prepareRawRange(sSignal& sig)
{
    const uint32_t n = sig.length;
    // Widths outside 1..64 would make the shifts below undefined; such a field keeps the range
    // members it already has.
    if (n == 0 || n > 64)
        return;
    const bool twos = sig.sourceType == ST_TowsComplement;
    // Where the decoder reads the two highest raw values as "no value", they
    // are no data value when encoding either.
    bool reserved = sig.scale != 1 || sig.offset != 0 || isRadian(sig.unitRule) ||
                    sig.unitRule == UnitRule::MetresPerSecond;
    // An unscaled field without a unit rule reserves codes only when it is two's complement and
    // wider than one bit. A one-bit field without scaling keeps both its codes, since reserving
    // two would leave it no value at all.
    if (!reserved && n != 1)
        reserved = twos || sig.unitRule != UnitRule::None;
    const double half = double(uint64_t(1) << (n - 1)); // 2^(n-1), exactly
    // Shifting a 64-bit number by 64 is undefined, so the full width gets its mask directly.
    const uint64_t ones = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    sig.rawLow = twos ? -half : 0;
    // For 8 bits, unsigned: 2 * 128 - 1 = 255 with nothing reserved, 253 with the top codes 254
    // and 255 taken out. In two's complement the limits are -128 and 128 - 3 = 125.
    sig.rawHigh = (twos ? half : 2 * half) - (reserved ? 3 : 1);
    // The second highest code of the field: 254 for 8 bits unsigned, (255 >> 1) - 1 = 126 in two's
    // complement.
    sig.nanRaw = twos ? (ones >> 1) - 1 : ones - 1;
    // Needs a real interval, minimum below maximum, and a unit that is an angle; "rad/s" is a rate
    // and RadOther is not known to be an angle, so both stay out.
    sig.wrapsAngles = sig.minValue < sig.maxValue &&
                      (sig.unitRule == UnitRule::Rad || sig.unitRule == UnitRule::RadPI ||
                       sig.unitRule == UnitRule::Rad2PI || sig.unitRule == UnitRule::RadMagnetic ||
                       sig.unitRule == UnitRule::RadTrue);
}

// Rules and slots of the fields of one list, then of its layouts.
void prepareFields(SignalVector& fields, sMessage& m)
{
    // Has to come first: it sets the repeat numbers and the slots of the whole list, and the loop
    // below reads both, for fields further on as well.
    prepareSlots(fields, m);
    for (size_t i = 0; i < fields.size(); ++i) {
        sSignal& count = fields[i];
        count.copySlotFirst = count.copySlotEnd = 0;
        if (!count.repeatSize)
            continue;
        // With a count field at index 2, gap 0, size 2 and 3 copies, the copies take indexes 3 to
        // 8: first is 3, end is 3 + 2 * 3 = 9.
        const size_t first = i + 1 + count.repeatGap;
        // The product is formed in size_t, as two large 16-bit numbers would overflow an int. The
        // end is cut to the list; when the first copy lies beyond it the loop does not run and the
        // slot range stays empty at [0, 0).
        const size_t end = std::min(fields.size(), first + size_t(count.repeatSize) * count.repeatCopies);
        for (size_t k = first; k < end; ++k) {
            // Slots need not rise along the list, because a name met earlier in the message keeps
            // its old slot. Hence the lowest and highest are searched for: slots 5, 6 and 3 give
            // the range [3, 7), which then also spans slot 4.
            if (k == first || fields[k].slot < count.copySlotFirst)
                count.copySlotFirst = fields[k].slot;
            count.copySlotEnd = std::max<uint16_t>(count.copySlotEnd, uint16_t(fields[k].slot + 1));
        }
    }
}

void prepareSlots(SignalVector& fields, sMessage& m)
{
    for (sSignal& sig : fields) {
        sig.unitRule = unitRuleOf(sig.unit);
        // Besides a scale of 0, a scale so small that its reciprocal is infinite gives 0. A scale
        // of 0.01 gives 100.
        sig.inverseScale = sig.scale != 0 && std::isfinite(1 / sig.scale) ? 1 / sig.scale : 0;
        prepareRawRange(sig);
        // Fields whose program name begins with "FlexMsg" are kept off the codec's short way, in
        // PGN 126720 only.
        const bool flex = m.identifier == 126720 && sig.name.startsWith(QLatin1String("FlexMsg"));
        sig.plainNumber = (sig.sourceType == ST_SignedDirect || sig.sourceType == ST_UnsignedDirect ||
                           sig.sourceType == ST_TowsComplement) &&
                          sig.length >= 1 && sig.length <= 64 && !flex && sig.unitRule != UnitRule::Decimal &&
                          sig.unitRule != UnitRule::Day && sig.unitRule != UnitRule::Time100us &&
                          sig.unitRule != UnitRule::TimeMs && sig.unitRule != UnitRule::DeviceFunction &&
                          sig.unitRule != UnitRule::User;
        // ToCname() puts "_" before a leading digit and in place of a leading character it cannot
        // keep, so display names such as "2nd" or "@x" are hidden too, not just those written with
        // "_".
        sig.hidden = sig.name.startsWith(QLatin1Char('_'));
        // Tested on the display name because ToCname() has already turned the "@" into "_" in the
        // program name.
        sig.messageLevel = sig.dispName.startsWith(QLatin1Char('@'));
        readRepeat(sig.unit, sig);
        // Both tables are rebuilt from stateHash, so running the preparation again does not pile
        // up entries.
        sig.stateOfName.clear();
        sig.stateTexts.clear();
        for (StateHash::const_iterator st = sig.stateHash.constBegin(); st != sig.stateHash.constEnd(); ++st) {
            // When two values carry the same name, the one the hash yields first is kept, and a
            // hash promises no order. stateTexts below takes an entry for each value regardless.
            if (!sig.stateOfName.contains(st.value()))
                sig.stateOfName.insert(st.value(), st.key());
            // Stores the address of the characters, not a copy. It stays valid as long as the
            // string in stateHash is neither changed nor removed, which is one reason the model
            // must not be altered afterwards.
            sig.stateTexts.emplace_back(st.value().constData(), st.key());
        }
        QHash<QString, uint16_t>::const_iterator known = m.slotOfName.constFind(sig.name);
        if (known == m.slotOfName.constEnd()) {
            // Slots count up from 0 in the order names first appear in the message, across all its
            // layouts: fields A, B, A, C get 0, 1, 0, 2.
            sig.slot = m.slotCount++;
            m.slotOfName.insert(sig.name, sig.slot);
        } else {
            sig.slot = known.value(); // fields of one name take the same item
        }
    }
}

void prepareMux(sMuxMask& mask, sMessage& m)
{
    // The indexes hold positions in muxValueVector, so layouts must not be added, removed or
    // reordered once this has run.
    mask.branchByValue.clear();
    mask.branchByName.clear();
    for (uint32_t i = 0; i < mask.muxValueVector.size(); ++i) {
        const sMuxValue& branch = mask.muxValueVector[i];
        // Of several layouts with one name, the first in file order is the one a look-up finds;
        // the loop below applies the same rule to values.
        if (!mask.branchByName.contains(branch.name))
            mask.branchByName.insert(branch.name, i);
        bool known = false;
        for (const auto& b : mask.branchByValue)
            known |= b.first == branch.value;
        if (!known)
            mask.branchByValue.emplace_back(branch.value, i);
    }
    // branchOf() searches by bisection and needs this order. Each value is entered once, so the
    // position never decides between two entries.
    std::sort(mask.branchByValue.begin(), mask.branchByValue.end());
    // Descends through nested masks; a mask without layouts runs neither loop, which ends the
    // recursion. Slots are drawn from the one counter of the message at every depth.
    for (sMuxValue& branch : mask.muxValueVector) {
        prepareFields(branch.signalVector, m);
        prepareMux(branch.muxMask, m);
    }
}

size_t fieldCount(const SignalVector& fields, const sMuxMask& mask)
{
    // Counts fields, not distinct names: a name used in three layouts counts three times, as each
    // may have its own text and so its own place in the table.
    size_t n = fields.size();
    for (const sMuxValue& branch : mask.muxValueVector)
        n += fieldCount(branch.signalVector, branch.muxMask);
    return n;
}

// The slots by the shared text of each field's name.
void indexSlotTexts(const SignalVector& fields, sMessage& m)
{
    // Taking the hash by mask works only for a size that is a power of two, as prepareForCodec()
    // allocates it.
    const size_t mask = m.slotOfText.size() - 1;
    for (const sSignal& sig : fields) {
        // Start place and step must match sMessage::slotOf(), which follows the same path to find
        // the entry.
        size_t i = sMessage::slotTextHash(sig.name.constData()) & mask;
        // Steps to the next free place, wrapping at the end. The table has at least twice as many
        // places as fields, so a free one is found.
        while (m.slotOfText[i].first)
            i = (i + 1) & mask;
        // Fields of one name with separate texts get separate entries, all with the same slot. The
        // key is the address of the text the field holds, so that text has to live unchanged as
        // long as the table.
        m.slotOfText[i] = {sig.name.constData(), sig.slot};
    }
}

void indexMuxTexts(const sMuxMask& mask, sMessage& m)
{
    for (const sMuxValue& branch : mask.muxValueVector) {
        indexSlotTexts(branch.signalVector, m);
        indexMuxTexts(branch.muxMask, m);
    }
}

// A source number of a name or unit text: false when the item is no number.
// The whole number is kept so that the range check sees what was written.
bool sourceNumber(const QString& item, unsigned long long* number)
{
    // Words and negative numbers fail here, which lets a message name carry a comment among its
    // sources.
    bool ok = false;
    *number = item.toULongLong(&ok, 10);
    return ok;
}

// Also the border between message kinds: NewMessageEvent() treats identifiers up to this value as
// source definitions. It fits the 8 bits of a SourceSet entry.
constexpr unsigned long long MAX_SOURCE = 100;

// Multiplexers nest a few levels in real messages; a file nesting them far
// deeper is refused before the walk runs out of stack.
constexpr int MAX_MUX_DEPTH = 16;

} // namespace

// Resets flags, counters and the document pointer, but not MessageList, MessageHash, sourcesMap or
// the scratch records. Use a fresh instance for each database: messages left from an earlier parse
// would count as redefinitions.
void N2kXmlParser::Init()
{
    bStatus = false;
    bError = false;
    bVerbXml = false;
    bVerbHash = false;
    m_pTheXmlDomDoc = nullptr;
    thisPGN = 0;
    Warnings = 0;
    pgnNumber = sigNumber = muxMaskNumber = muxValNumber = stateNumber = elseValNumber = 0;
}

void N2kXmlParser::lwDebug(const QString& text)
{
    QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).debug().noquote() << QString(65, QLatin1Char('-')) + "\n" + text;
}

uint32_t N2kXmlParser::hexValue(const QDomElement& e)
{
    // The file writes most of its numbers in hexadecimal without a prefix, so "20" is 32. Text
    // that is no hexadecimal number gives 0.
    return leafText(e).toUInt(&bStatus, 16);
}

// Only reports and sets the flag; it does not stop the reading. The caller has to leave its walk
// itself, and the outer walks end on bError.
void N2kXmlParser::fatal(const QString& text)
{
    toStderr(text);
    bError = true;
}

// Reading goes on after a warning, but a single one is enough for parse() to return false.
void N2kXmlParser::warning(const QString& text)
{
    toStderr(text);
    ++Warnings;
}

bool N2kXmlParser::setInputFile(const QString& inputFile)
{
    toStdout("PARSER: checking file");
    // Checked before anything is touched, so a wrong path leaves the loaded document and its state
    // in place.
    if (!QFileInfo::exists(inputFile)) {
        toStdout("Unable to access " + inputFile);
        return false;
    }
    m_inputFile = inputFile;
    // Must come before the document pointer is set at the end, because it clears that pointer.
    Init();
    QFile file(inputFile);
    // The old document is dropped before opening, so that a failed read cannot leave the previous
    // database to be parsed under the new name.
    m_xmlDomDoc = QDomDocument();
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QString message;
        int line = 0, column = 0;
        if (!m_xmlDomDoc.setContent(&file, &message, &line, &column)) {
            toStderr(QString("\nERROR: %1, line %2 column %3: %4").arg(inputFile).arg(line).arg(column).arg(message));
            // Whatever was read up to the error is discarded; the empty document has no root, and
            // parse() then fails on it.
            m_xmlDomDoc = QDomDocument();
        }
        file.close();
    } else {
        toStderr("\nERROR: cannot read " + inputFile + ": " + file.errorString());
    }
    // Set, and true returned, even when the file could not be opened or is malformed: the result
    // speaks only for the path. The failed load shows in parse().
    m_pTheXmlDomDoc = &m_xmlDomDoc;
    return true;
}

bool N2kXmlParser::parse()
{
    lwDebug("Verify Xml sorted file and load Hash tables structures ");
    // The New...Event() builders do nothing at any other stage, so without this the walk would
    // leave the model empty.
    etape = XmlVerify;
    parseXML();
    // Runs after a failed walk too, so whatever part of the model was built has its look-up
    // tables.
    prepareForCodec();
    if (Warnings != 0) {
        lwDebug(QString("State 1 : ##### %1 warnings detected ####").arg(Warnings));
        // The listing walks the file again from a fresh model of its own, so
        // it can echo every message and changes nothing of this one.
        N2kXmlParser listing;
        // Copies of a QDomDocument share one tree, so this costs little; the walk only reads it.
        listing.m_xmlDomDoc = m_xmlDomDoc;
        listing.m_pTheXmlDomDoc = m_pTheXmlDomDoc ? &listing.m_xmlDomDoc : nullptr;
        listing.etape = XmlVerify;
        listing.bVerbXml = true;
        // Calls parseXML() and not parse(), which would meet the same warnings and start a further
        // listing. The warnings themselves appear on standard error a second time.
        listing.parseXML();
        return false;
    }
    if (!bError) {
        lwDebug(QString("PARSE Pass : %1 PGNs, %2 Signals, %3 Muxmask, %4 MuxVal,%5 ElseVal,%6 States")
                    .arg(pgnNumber)
                    .arg(sigNumber)
                    .arg(muxMaskNumber)
                    .arg(muxValNumber)
                    .arg(elseValNumber)
                    .arg(stateNumber));
        return true;
    }
    lwDebug("\n!!!!! Error !!!!!\n");
    return false;
}

int N2kXmlParser::parseXML()
{
    debugLog("Parsing ...\n");
    // No document or a foreign root is a failed load: nothing is read and
    // parse() does not report success.
    if (!m_pTheXmlDomDoc) {
        toStderr("No XML document");
        bError = true;
        return 1;
    }
    const QDomElement root = m_pTheXmlDomDoc->documentElement();
    // Also catches the empty document setInputFile() leaves after a failed load, whose root has an
    // empty name.
    if (root.tagName() != TAG_ROOT) {
        toStderr("\nERROR: Invalid XML Format");
        bError = true;
        return 1;
    }
    // Returning false ends only the walk of one message; this flag carries the stop on to the walk
    // of the messages.
    bool stopped = false;
    forEachElement(root.firstChildElement(), [&](const QDomElement& top) {
        if (top.tagName() == "PRJ-DATA") {
            klvReadProjectData(top.firstChildElement());
            return true;
        }
        // Elements with other names are passed over without an error.
        if (top.tagName() != "MESSAGE")
            return true;
        if (etape == XmlVerify)
            ++pgnNumber;
        QString tab("\t");
        // The payload bit at which the next field is expected to start, 0 at the beginning of each
        // message. The readers take it, add the widths they read and return it, or -1 on failure.
        long long bits = 0;
        // Index the next direct field will have in the message's signalVector. It counts VARIABLE
        // elements only, not masks.
        int sigItem = 0;
        // Cleared for each MESSAGE, so that a field in a message whose header never completes is
        // refused instead of going to the message before.
        m_pCurrentMessage = nullptr;
        forEachElement(top.firstChildElement(), [&](const QDomElement& child) {
            const QString tag = child.tagName();
            if (tag == "MSG-DATA") {
                // The result needs no look here, since each failure in it also sets bError, tested
                // below.
                klvReadMessageData(child.firstChildElement());
            } else if (tag == "VARIABLE" || tag == "MUXMASK") {
                if (!m_pCurrentMessage) {
                    fatal("\nERROR: " + tag + " outside a complete message (MSG-DATA without MSG-STATUS) after PGN " +
                          QString::number(thisPGN));
                } else if (tag == "VARIABLE") {
                    // A message and no mask: the field goes to the message's own list and has no
                    // mask values to satisfy.
                    bits = klvReadSignalData(child.firstChildElement(), tab, bits, sigItem, m_pCurrentMessage,
                                             nullptr, -1, MuxReqVector());
                    ++sigItem;
                } else {
                    // The empty chain makes this mask depth 0.
                    bits = klvReadMuxMaskData(child.firstChildElement(), QString("\t"), bits,
                                              &m_pCurrentMessage->muxMask, MuxReqVector());
                    tab += '\t';
                }
            }
            // bError is tested besides -1 because the builders report a redefinition through the
            // flag alone.
            if (bError || bits == -1) {
                stopped = true;
                return false;
            }
            return true;
        });
        return !stopped;
    });
    // The pointer leads into MessageHash and is meant for the element being read only, so it does
    // not outlive the walk.
    m_pCurrentMessage = nullptr;
    if (stopped)
        return 1;
    if (bVerbXml)
        debugLog(QString("%1 PGNs, %2 Signals, %3 Muxmask, %4 MuxVal,%5 States\n")
                     .arg(pgnNumber)
                     .arg(sigNumber)
                     .arg(muxMaskNumber)
                     .arg(muxValNumber)
                     .arg(stateNumber));
    debugLog("Parsing done ...\n");
    return 0;
}

int N2kXmlParser::klvReadProjectData(QDomElement first)
{
    if (bVerbXml)
        debugLog("Parse Database Project Data :");
    forEachElement(first, [&](const QDomElement& e) {
        const QString tag = e.tagName();
        const QString text = leafText(e);
        if (tag == "PRJ-NAME")
            proj.name = text;
        else if (tag == "PRJ-CUSTOMER")
            proj.customer = text;
        else if (tag == "PRJ-USER")
            proj.user = text;
        else if (tag == "PRJ-VERSION")
            proj.version = text;
        else if (tag == "PRJ-COMMENT")
            proj.comment = text;
        else if (tag == "PRJ-DATE") {
            // The date is a hexadecimal count of 100 ns ticks; dividing by 10000 gives ms. For
            // 19DB1DED53E8000 that is 11644473600000, less the offset 0: the start of 1970 in UTC.
            // The date is then taken in local time, so the day can depend on the time zone of the
            // machine.
            const unsigned long long ticks = text.toULongLong(&bStatus, 16);
            const long long ms = (long long)(ticks / 10000ULL) - MS_1601_TO_1970;
            proj.date = QDateTime::fromMSecsSinceEpoch(ms).date().toString(Qt::TextDate);
        } else if (tag == "PRJ-FRAMEFORMAT")
            proj.defMsgType = eMsgType(hexValue(e));
        else if (tag == "PRJ-NUMIDBITS")
            proj.IDbits = hexValue(e);
        else if (tag == "PRJ-NUMDATABITS")
            proj.databits = hexValue(e);
        return true;
    });
    if (bVerbXml) {
        debugLog("\tName=" + proj.name);
        debugLog("\tCustomer=" + proj.customer);
        debugLog("\tUser=" + proj.user);
        debugLog("\tVersion=" + proj.version);
        debugLog("\tDate=" + proj.date);
        debugLog("\tComment=" + proj.comment);
        debugLog("\tDefMsgType=" + QString::number(proj.defMsgType));
        debugLog("\tIDBits=" + QString::number(proj.IDbits));
        debugLog("\tDataBits=" + QString::number(proj.databits));
    }
    return 0;
}

int N2kXmlParser::klvReadMessageData(QDomElement first)
{
    // The PGN written in decimal in MSG-NAME. MSG-ID is compared with it, so MSG-NAME has to come
    // first in the element.
    uint32_t pgn = 0;
    int result = 0;
    forEachElement(first, [&](const QDomElement& e) {
        const QString tag = e.tagName();
        if (bVerbXml)
            toStdout("PgnChld: " + tag);
        if (tag == "MSG-NAME") {
            // "127250, Heading, 2, 3, 5" gives the PGN, the name, priority 2 and the sources 3 and
            // 5. The separator is a comma with a space; a bare comma does not split.
            const QStringList items = leafText(e).split(", ", Qt::KeepEmptyParts);
            if (items.size() < 3) {
                fatal("\nERROR: Invalid Message Name : Need <ID, Name, Priority> with \", \" separator after PGN " +
                      QString::number(thisPGN));
                result = -1;
                return false;
            }
            pgn = items[0].toUInt(nullptr, 10);
            mes.dispName = items[1];
            mes.name = ToCname(items[1]);
            mes.priority = items[2].toUInt(nullptr, 10);
            if (mes.priority > 7) {
                fatal("\nERROR: Invalid Priority [0..7]");
                result = -1;
                return false;
            }
            // `mes` is reused for each message, so the sources of the one before have to go.
            mes.sourceList.clear();
            for (int i = 3; i < items.size(); ++i) {
                unsigned long long source = 0;
                if (!sourceNumber(items[i], &source))
                    continue;
                // Checked on the full number, before the casts to 16 and 8 bits could turn a large
                // one into a valid source.
                if (source > MAX_SOURCE) {
                    fatal("\nERROR: Invalid Source number :" + QString::number(source));
                    result = -1;
                    return false;
                }
                // A source has to be defined before a message names it. The rising identifier
                // order ensures this in a sorted file, as source definitions have the lowest
                // identifiers.
                QMap<uint16_t, sSource>::iterator s = sourcesMap.find(uint16_t(source));
                if (s == sourcesMap.end()) {
                    fatal("\nERROR: Source with no name :" + QString::number(source));
                    result = -1;
                    return false;
                }
                sSourceDef def;
                def.PGN = pgn;
                // A source named at the message sends all its fields; one named only at a field
                // gets a list of names instead, in klvReadSignalData().
                def.bALL_SIGNALS = true;
                s->sourceDef.push_back(def);
                mes.sourceList.insert(uint8_t(source));
            }
            // With exactly four items the last is kept as the comment, even when it is a number
            // and was entered as a source above. With more items there is no comment.
            mes.comment = items.size() == 4 ? items[3] : QString();
            if (bVerbXml)
                toStdout(mes.dispName + "\tPriority=" + QString::number(mes.priority) + " Comment=" + mes.comment);
        } else if (tag == "MSG-FRAMEFORMAT") {
            mes.msgType = eMsgType(hexValue(e));
            if (bVerbXml)
                toStdout(" MsgType=" + QString::number(mes.msgType));
        } else if (tag == "MSG-ID") {
            mes.identifier = hexValue(e);
            if (bVerbXml)
                toStdout(" Msg ID=" + QString::number(mes.identifier) + " Identifier=" + QString::number(pgn));
            // The same PGN is written twice, in decimal in the name and in hexadecimal here:
            // 127250 must meet 1F112.
            if (mes.identifier != pgn) {
                fatal("\nERROR: Invalid PGN Identifier");
                result = -1;
                return false;
            }
        } else if (tag == "MSG-LENGTH") {
            mes.payload = hexValue(e);
            if (bVerbXml)
                toStdout(" Payload=" + QString::number(mes.payload));
        } else if (tag == "MSG-CYCLETIME") {
            // The file counts in units of which 10000 make one ms: F4240 is 1000000, stored as
            // 100. A remainder is dropped.
            mes.cycleTime = hexValue(e) / 10000;
            if (bVerbXml)
                toStdout(" CycleTime=" + QString::number(mes.cycleTime));
        } else if (tag == "MSG-STATUS") {
            mes.status = hexValue(e);
            if (bVerbXml)
                toStdout(" Status=" + QString::number(mes.status));
            // MSG-STATUS completes the message. A copy goes into the model, so elements that come
            // later in MSG-DATA no longer reach it.
            NewMessageEvent(mes);
        }
        return true;
    });
    return result;
}

// Fills the scratch record `sig` from VAR-DATA, appends it to the message or the layout at
// VAR-STATUS, then adds the named states to the stored copy. `sigItem` is the index the field is
// to take. Returns the bit after the field, or -1 for an unknown data type.
long long N2kXmlParser::klvReadSignalData(QDomElement VarChild, QString tab, long long verifBits, int sigItem,
                                          sMessage* pMessage, sMuxMask* pMuxMask, int muxItem,
                                          MuxReqVector muxReqList)
{
    long long bits = verifBits;
    // The vector the signal goes to, null when it has none.
    auto targetVector = [&]() -> SignalVector* {
        // Looked up anew at each use, by index: appending a field can move the vector's elements,
        // and a kept pointer would then lead nowhere.
        if (pMessage)
            return &pMessage->signalVector;
        if (pMuxMask && muxItem >= 0 && size_t(muxItem) < pMuxMask->muxValueVector.size())
            return &pMuxMask->muxValueVector[size_t(muxItem)].signalVector;
        return nullptr;
    };
    bool failed = false;
    forEachElement(VarChild, [&](const QDomElement& part) {
        if (part.tagName() == "VAR-DATA") {
            forEachElement(part.firstChildElement(), [&](const QDomElement& e) {
                const QString tag = e.tagName();
                if (tag == "VAR-NAME") {
                    sig.dispName = leafText(e);
                    QString base = sig.dispName;
                    // Only a leading "&" counts as the mark, but then each "&" in the name goes:
                    // "&A&B" becomes "AB", while "A&B" becomes "A_B". The display name keeps them.
                    if (base.startsWith('&'))
                        base.remove('&');
                    sig.name = ToCname(base);
                } else if (tag == "VAR-UNIT") {
                    sig.sourceList.clear();
                    const QString text = leafText(e);
                    if (text.isEmpty()) {
                        sig.unit.clear();
                        sig.unitType = PhysicalUnit::UNSET;
                    } else {
                        // "m/s,3,5" is the unit "m/s", sent by sources 3 and 5. The program name
                        // is stored with the sources, so VAR-NAME has to come before VAR-UNIT.
                        const QStringList items = text.split(',', Qt::KeepEmptyParts);
                        sig.unit = items[0];
                        sig.unitType = unitOfSymbol(items[0]);
                        for (int i = 1; i < items.size(); ++i) {
                            unsigned long long source = 0;
                            QMap<uint16_t, sSource>::iterator s = sourcesMap.end();
                            // The range is tested before the cast to 16 bits, so that a large
                            // number cannot turn into an existing source. Words, numbers out of
                            // range and undefined sources share the warning below.
                            if (sourceNumber(items[i], &source) && source <= MAX_SOURCE)
                                s = sourcesMap.find(uint16_t(source));
                            if (s == sourcesMap.end()) {
                                warning("\nWARNING: Signal " + sig.dispName + ", Incoherent Source ");
                                continue;
                            }
                            sig.sourceList.insert(uint8_t(source));
                            bool found = false;
                            for (sSourceDef& def : s->sourceDef)
                                if (def.PGN == thisPGN) {
                                    found = true;
                                    // The same name may stand in several layouts of a message; the
                                    // source lists it once.
                                    if (!def.signalName.contains(sig.name))
                                        def.signalName.append(sig.name);
                                }
                            // The first field of this message that the source sends opens a
                            // definition covering named fields only.
                            if (!found) {
                                sSourceDef def;
                                def.PGN = thisPGN;
                                def.signalName.append(sig.name);
                                def.bALL_SIGNALS = false;
                                s->sourceDef.push_back(def);
                            }
                        }
                    }
                    if (bVerbXml)
                        toStdout(tab + "\tUnit=" + sig.unit);
                } else if (tag == "VAR-STARTBIT") {
                    // Positions in the file count from 32 at the first payload bit: 20 in
                    // hexadecimal is bit 0. A smaller number wraps to a huge one and so fails the
                    // comparison below.
                    sig.startbit = hexValue(e) - 32u;
                    // Fields marked with "&" are exempt and may start anywhere, for instance on
                    // top of other fields.
                    if (!sig.dispName.startsWith('&') && (long long)sig.startbit != bits)
                        warning("\nWarning: Signal " + sig.dispName +
                                ", Incoherent Startbit, Verify Variable Order, Must be " + QString::number(bits));
                } else if (tag == "VAR-BITLENGTH") {
                    sig.length = hexValue(e);
                    // Added for "&" fields as well: after a field of 8 bits expected at 16, the
                    // next is expected at 24.
                    bits += sig.length;
                } else if (tag == "VAR-TYPE") {
                    // Low byte the kind, bit 15 the encoding flag, bits 16 to 19 the display base,
                    // bit 31 the second choice of kind. Thus 80048010 is ST_SignedDirect, encoding
                    // set, DISP_Decimal.
                    const uint32_t word = hexValue(e);
                    const TypeCode* type = nullptr;
                    for (const TypeCode& t : TYPE_CODES)
                        if (t.code == (word & 0xFF))
                            type = &t;
                    if (!type) {
                        fatal("\nERROR: Unknow Signal Datatype]");
                        // Returning false ends only the walk of VAR-DATA; the flag ends the outer
                        // one and makes the result -1.
                        failed = true;
                        return false;
                    }
                    sig.sourceType = (word & 0x80000000u) ? type->set : type->clear;
                    sig.encoding = (word >> 15) & 1;
                    sig.display = eDisplay((word >> 16) & 0xF);
                } else if (tag == "VAR-SCALE") {
                    sig.scale = leafText(e).toDouble();
                } else if (tag == "VAR-OFFSET") {
                    sig.offset = leafText(e).toDouble();
                } else if (tag == "VAR-MINVAL") {
                    sig.minValue = leafText(e).toDouble();
                } else if (tag == "VAR-MAXVAL") {
                    sig.maxValue = leafText(e).toDouble();
                } else if (tag == "VAR-DEFVALUE") {
                    sig.defaultValue = leafText(e).toDouble();
                } else if (tag == "VAR-STATUS") {
                    const uint32_t status = hexValue(e);
                    // Bits 2, 1 and 0 are read, write and enable: status 5 sets read and enable.
                    sig.read = status & 4;
                    sig.write = status & 2;
                    sig.enable = status & 1;
                    // Only multiplexed fields get an entry. It is keyed by name, so when a name
                    // occurs in several layouts the chain of the last one read remains.
                    if (!muxReqList.empty() && m_pCurrentMessage)
                        m_pCurrentMessage->SignalInfoHash[sig.name].MuxReqList = muxReqList;
                    // VAR-STATUS completes the field: the copy stored now holds what was read so
                    // far, and elements after it do not reach it.
                    if (pMessage)
                        NewSignalEvent(sig, size_t(sigItem), tab, pMessage, nullptr);
                    else if (targetVector())
                        NewSignalEvent(sig, size_t(sigItem), tab, nullptr, &pMuxMask->muxValueVector[size_t(muxItem)]);
                }
                return true;
            });
            return !failed;
        }
        if (part.tagName() == "STATE") {
            forEachElement(part.firstChildElement(), [&](const QDomElement& data) {
                if (data.tagName() != "STATE-DATA")
                    return true;
                QString name;
                // STATE-VALUE stores the pair, so STATE-MEANING has to come before it.
                forEachElement(data.firstChildElement(), [&](const QDomElement& e) {
                    if (e.tagName() == "STATE-MEANING") {
                        name = leafText(e);
                    } else if (e.tagName() == "STATE-VALUE") {
                        const uint32_t value = hexValue(e);
                        SignalVector* v = targetVector();
                        // The field exists at this index only after its VAR-STATUS; states read
                        // without it have nowhere to go and are left out.
                        if (v && sigItem >= 0 && size_t(sigItem) < v->size()) {
                            NewStateEvent(&(*v)[size_t(sigItem)].stateHash, value, name, tab);
                            if (bVerbXml)
                                toStdout(tab + "\t- " + QString::number(value) + "=" + name);
                        }
                    }
                    return true;
                });
                return true;
            });
        }
        return true;
    });
    return failed ? -1 : bits;
}

// Reads one mask with its layouts into `pMuxMask`, calling itself for a mask inside a layout.
// `muxReqList` holds the mask values chosen so far, outermost first. Returns the bit after the
// layout read last, or -1 on failure: with the mask ending at bit 8 and a last layout of 40 bits,
// 48.
long long N2kXmlParser::klvReadMuxMaskData(QDomElement MuxChild, QString tab, long long verifBits,
                                           sMuxMask* pMuxMask, MuxReqVector muxReqList)
{
    // Each level adds one entry to the chain, so its length is the depth: 0 to 15 are read, the
    // seventeenth nested mask is refused.
    if (int(muxReqList.size()) >= MAX_MUX_DEPTH) {
        fatal(QString("\nERROR: MUXMASK nested deeper than %1 levels in PGN %2").arg(MAX_MUX_DEPTH).arg(thisPGN));
        return -1;
    }
    long long bits = verifBits;
    // The bit after the mask itself, where the fields of each layout begin, as layouts share the
    // same payload bits.
    long long saved = verifBits;
    int layout = -1; // index of the layout completed last in this mask
    int sigItem = 0;
    // Name of this mask and value of the current layout: the link this level adds to the chain. It
    // is local, so a nested mask does not disturb it.
    sMuxRequired pending;
    bool failed = false;
    // The layout the children of a MUXVALUE go to: the one its own VAL-DATA
    // completed, never one of an earlier MUXVALUE.
    auto layoutOfThisValue = [&](bool completedHere) -> int {
        // Without a completed VAL-DATA of its own, a MUXVALUE would otherwise put its fields into
        // the layout before it.
        if (!completedHere || layout < 0 || size_t(layout) >= pMuxMask->muxValueVector.size())
            return -1;
        return layout;
    };
    forEachElement(MuxChild, [&](const QDomElement& part) {
        const QString tag = part.tagName();
        if (tag == "MM-DATA") {
            if (bVerbXml)
                toStdout(tab + "MUX : ");
            forEachElement(part.firstChildElement(), [&](const QDomElement& e) {
                const QString t = e.tagName();
                if (t == "MM-NAME") {
                    mm.dispName = leafText(e);
                    mm.name = ToCname(mm.dispName);
                    pending.name = mm.name;
                    // A nested mask is listed like a field, with the outer values that select it;
                    // names beginning with "_" are left out.
                    if (!muxReqList.empty() && !mm.name.startsWith('_') && m_pCurrentMessage)
                        m_pCurrentMessage->SignalInfoHash[mm.name].MuxReqList = muxReqList;
                } else if (t == "MM-STARTBIT") {
                    mm.startbit = hexValue(e) - 32u;
                    if ((long long)mm.startbit != bits)
                        warning("\nWARNING: Incoherent Startbit, Verify Variable Order, Must be " +
                                QString::number(bits));
                } else if (t == "MM-BITLENGTH") {
                    mm.length = hexValue(e);
                    // A length of 0 in the model means "no multiplexer", so a mask in the file
                    // cannot have it.
                    if (mm.length == 0) {
                        fatal("\nERROR: MuxMask Length=0");
                        failed = true;
                        return false;
                    }
                    bits += mm.length;
                    saved = bits;
                } else if (t == "MM-TYPE") {
                    // Read in decimal, unlike the position and the width. MM-TYPE completes the
                    // mask, so name, start and length have to precede it.
                    mm.encoding = leafText(e).toUInt(nullptr, 10) != 0;
                    NewMuxMaskEvent(pMuxMask, mm, tab);
                }
                return true;
            });
            return !failed;
        }
        if (tag == "MUXVALUE") {
            bool completedHere = false;
            forEachElement(part.firstChildElement(), [&](const QDomElement& child) {
                const QString t = child.tagName();
                if (t == "VAL-DATA") {
                    if (bVerbXml)
                        toStdout(tab + "CASE: ");
                    forEachElement(child.firstChildElement(), [&](const QDomElement& e) {
                        const QString v = e.tagName();
                        if (v == "VAL-NAME") {
                            const QString text = leafText(e);
                            // In this case the layout name carries a priority after a space:
                            // "Status 3" gives the name "Status" and priority 3. Otherwise the
                            // whole text is the name, spaces included.
                            if (mm.length == 11 && mm.startbit != 0) {
                                const QStringList items = text.split(' ', Qt::KeepEmptyParts);
                                if (items.size() < 2) {
                                    fatal("\nERROR: Invalid Mux Value Name : Need #Name Priority# with space "
                                          "separator");
                                    failed = true;
                                    return false;
                                }
                                mv.dispName = items[0];
                                mv.name = ToCname(items[0]);
                                mv.priority = items[1].toUInt(nullptr, 10);
                                if (mv.priority > 7) {
                                    fatal("\nERROR: Invalid Priority [0..7]");
                                    failed = true;
                                    return false;
                                }
                            } else {
                                mv.dispName = text;
                                mv.name = ToCname(text);
                            }
                        } else if (v == "VAL-VALUE") {
                            mv.value = hexValue(e);
                            pending.value = mv.value;
                        } else if (v == "VAL-STATUS") {
                            mv.status = hexValue(e);
                            // Compared after the call to learn whether the layout was really
                            // added: a builder that refuses it, or does nothing at this stage,
                            // leaves the size as it was.
                            const size_t before = pMuxMask->muxValueVector.size();
                            ++layout;
                            NewMuxValEvent(pMuxMask, mv, size_t(layout), tab);
                            // The index the layout really took (the mask may
                            // have been replaced since its first layout).
                            completedHere = pMuxMask->muxValueVector.size() > before;
                            if (completedHere)
                                layout = int(before);
                            // Each layout starts again right after the mask and with field index
                            // 0; without this the second layout would be expected behind the
                            // first.
                            bits = saved;
                            sigItem = 0;
                        }
                        return true;
                    });
                } else if (t == "VARIABLE" || t == "MUXMASK") {
                    const int item = layoutOfThisValue(completedHere);
                    if (item < 0) {
                        fatal("\nERROR: " + t + " outside a complete MUXVALUE (VAL-DATA without VAL-STATUS) in " +
                              mm.dispName + " after PGN " + QString::number(thisPGN));
                        failed = true;
                        return false;
                    }
                    // A copy for each child, so that the values of one layout do not remain in the
                    // chain of the next. Value 7 of mask B inside value 3 of mask A gives A=3,
                    // B=7.
                    MuxReqVector chain = muxReqList;
                    chain.push_back(pending);
                    if (t == "VARIABLE") {
                        bits = klvReadSignalData(child.firstChildElement(), tab + '\t', bits, sigItem, nullptr,
                                                 pMuxMask, item, chain);
                        ++sigItem;
                    } else {
                        tab += '\t';
                        // The address of the inner mask holds during the call, because the nested
                        // call adds layouts to that inner mask only and never to the vector it
                        // lies in.
                        bits = klvReadMuxMaskData(child.firstChildElement(), tab, bits,
                                                  &pMuxMask->muxValueVector[size_t(item)].muxMask, chain);
                    }
                }
                // A redefinition found by a builder sets bError without returning -1, hence both
                // tests.
                if (bError || bits == -1) {
                    failed = true;
                    return false;
                }
                return true;
            });
            return !failed;
        }
        if (tag == "ELSEVALUE") {
            // An else value has a name and a status but no fields here; the bit position is left
            // as it was.
            forEachElement(part.firstChildElement(), [&](const QDomElement& data) {
                if (data.tagName() != "VAL-DATA")
                    return true;
                if (bVerbXml)
                    toStdout(tab + "ELSE: ");
                forEachElement(data.firstChildElement(), [&](const QDomElement& e) {
                    if (e.tagName() == "VAL-NAME") {
                        ev.dispName = leafText(e);
                        ev.name = ToCname(ev.dispName);
                    } else if (e.tagName() == "VAL-STATUS") {
                        ev.status = hexValue(e);
                        NewElseValEvent(pMuxMask, ev, tab);
                    }
                    return true;
                });
                return true;
            });
        }
        return true;
    });
    return failed ? -1 : bits;
}

void N2kXmlParser::NewMessageEvent(sMessage message)
{
    if (etape != XmlVerify)
        return;
    // Identifiers must rise strictly, so a repeated one is refused here as well. thisPGN is the
    // identifier accepted last.
    if (thisPGN >= message.identifier) {
        debugLog("\nERROR: Messages must be defined in Identifier Order");
        bError = true;
        return;
    }
    thisPGN = message.identifier;
    // Source definitions only give a source its name. They stay out of MessageList, and so out of
    // the export, but are entered in MessageHash below.
    if (message.identifier <= MAX_SOURCE) {
        QMap<uint16_t, sSource>::iterator s = sourcesMap.find(uint16_t(message.identifier));
        if (s == sourcesMap.end())
            s = sourcesMap.insert(uint16_t(message.identifier), sSource());
        s->name = message.dispName;
    } else {
        // Written directly and not through warning(): the message is usable, so it does not count
        // against the result of parse().
        if (message.payload > 0xFF)
            toStderr(QString("\nWARNING: PGN %1 length %2 bytes is more than the stack's table holds, exported as 255")
                         .arg(message.identifier)
                         .arg(message.payload));
        if (message.cycleTime > 0xFFFF)
            toStderr(QString("\nWARNING: PGN %1 period %2 ms is more than the stack's table holds, exported as 65534")
                         .arg(message.identifier)
                         .arg(message.cycleTime));
        // The copy is taken before any field has been read, which is why the list holds headers
        // only; the fields go to the entry in MessageHash.
        MessageList.push_back(message);
    }
    if (MessageHash.contains(int(message.identifier))) {
        debugLog("\nERROR: PGN Redefinition: " + QString::number(message.identifier) + "-" + message.name);
        bError = true;
        return;
    }
    // The fields that follow are written through this pointer into the stored message. After any
    // refusal above it stays null, as parseXML() set it.
    m_pCurrentMessage = &MessageHash.insert(int(message.identifier), message).value();
    if (bVerbHash)
        debugLog("Add Message: " + QString::number(message.identifier) + "-" + message.name);
}

void N2kXmlParser::NewSignalEvent(sSignal signal, size_t signalItem, QString dispTab, sMessage* pMessage,
                                  sMuxValue* pMuxValue)
{
    if (etape != XmlVerify)
        return;
    if (!pMessage && !pMuxValue) {
        debugLog("\nERROR: NewSignalEvent(): No input");
        bError = true;
        return;
    }
    ++sigNumber;
    SignalVector& v = pMessage ? pMessage->signalVector : pMuxValue->signalVector;
    // The index has to be at or past the end. A lower one means its place is already filled, and
    // the stored field is kept rather than overwritten.
    if (signalItem >= v.size()) {
        v.push_back(signal);
        if (bVerbHash)
            toStdout(dispTab + " SignalVector[" + QString::number(signalItem) + "]=" + signal.name);
    } else {
        debugLog("\nERROR: NewSignalEvent(): Signal Redefinition: " + dispTab + " SignalVector[" +
                 QString::number(signalItem) + "]=" + signal.name);
        bError = true;
    }
}

void N2kXmlParser::NewStateEvent(StateHash* pStateHash, uint32_t StateValue, QString StateName, QString dispTab)
{
    if (etape != XmlVerify)
        return;
    ++stateNumber;
    // The first meaning of a value stays, and the repeat makes the parse fail.
    if (pStateHash->contains(StateValue)) {
        debugLog("\nERROR: State Redefinition: " + dispTab + "\tStateHash[" + QString::number(StateValue) +
                 "]=" + StateName);
        bError = true;
        return;
    }
    pStateHash->insert(StateValue, StateName);
    if (bVerbHash)
        toStdout(dispTab + "\tStateHash[" + QString::number(StateValue) + "]=" + StateName);
}

void N2kXmlParser::NewMuxMaskEvent(sMuxMask* pMuxMask, sMuxMask muxMask, QString dispTab)
{
    if (etape != XmlVerify)
        return;
    // The assignment replaces the whole mask, any layouts it had included, so it has to come
    // before the layouts are added.
    ++muxMaskNumber;
    *pMuxMask = muxMask;
    if (bVerbHash)
        debugLog(dispTab + "muxMask=" + muxMask.name);
}

void N2kXmlParser::NewMuxValEvent(sMuxMask* pMuxMask, sMuxValue muxValue, size_t item, QString dispTab)
{
    if (etape != XmlVerify)
        return;
    ++muxValNumber;
    // Layouts are only ever appended; an index below the size means that the mask already has a
    // layout in that place.
    if (item < pMuxMask->muxValueVector.size()) {
        debugLog("\nERROR: Mux Value Redefinition: " + dispTab + "MuxValueVector[" + QString::number(item) +
                 "]=" + muxValue.name);
        bError = true;
        return;
    }
    pMuxMask->muxValueVector.push_back(muxValue);
    if (bVerbHash)
        debugLog(dispTab + "MuxValueVector[" + QString::number(item) + "]=" + muxValue.name);
}

void N2kXmlParser::NewElseValEvent(sMuxMask* pMuxMask, sElseValue elseValue, QString dispTab)
{
    if (etape != XmlVerify)
        return;
    ++elseValNumber;
    // A mask holds one else value, so a second one in the file replaces the first.
    pMuxMask->elseValue = elseValue;
    if (bVerbHash)
        debugLog(dispTab + "elseValue=" + elseValue.name);
}

void N2kXmlParser::prepareForCodec()
{
    // Only MessageHash is prepared, as the entries of MessageList carry no fields.
    for (auto it = MessageHash.begin(); it != MessageHash.end(); ++it) {
        sMessage& m = it.value();
        // Slots belong to one message and start at 0 in each.
        m.slotCount = 0;
        m.slotOfName.clear();
        // The direct fields go first and so take the lowest slots; the layouts follow, sharing a
        // slot where a name repeats.
        prepareFields(m.signalVector, m);
        prepareMux(m.muxMask, m);
        const size_t fields = fieldCount(m.signalVector, m.muxMask);
        // At least 4 places and at least twice the number of fields: 3 fields get 8 places, 5 get
        // 16. The free places are what ends the search in slotOf() for an unknown text.
        size_t size = 4;
        while (size < 2 * fields)
            size *= 2;
        m.slotOfText.assign(size, {nullptr, 0});
        // Comes after the slots are given, as it copies them, and after the names are final, as it
        // stores their addresses.
        indexSlotTexts(m.signalVector, m);
        indexMuxTexts(m.muxMask, m);
    }
}

// Both look-ups search the layouts of a model the reader did not index.
const sMuxValue* sMuxMask::branchOf(uint32_t value) const
{
    // Also taken by a mask without layouts, where the loop finds nothing and the result is null.
    if (branchByValue.empty()) {
        for (const sMuxValue& branch : muxValueVector)
            if (branch.value == value)
                return &branch;
        return nullptr;
    }
    // Position 0 is the lowest possible, so the search stops at the entry of `value` whatever its
    // position. With (1,2) and (5,0), looking for 5 finds layout 0, while 3 stops at the same
    // entry and fails the comparison.
    auto it = std::lower_bound(branchByValue.begin(), branchByValue.end(), std::make_pair(value, uint32_t(0)));
    return it != branchByValue.end() && it->first == value ? &muxValueVector[it->second] : nullptr;
}

const sMuxValue* sMuxMask::branchNamed(const QString& name) const
{
    if (branchByName.isEmpty()) {
        for (const sMuxValue& branch : muxValueVector)
            if (branch.name == name)
                return &branch;
        return nullptr;
    }
    // The pointer returned leads into muxValueVector and is valid as long as that vector is not
    // changed.
    QHash<QString, uint32_t>::const_iterator it = branchByName.constFind(name);
    return it == branchByName.constEnd() ? nullptr : &muxValueVector[it.value()];
}
