// C headers for the firmware of a device that speaks the database's
// messages: project identification, message table, received-messages table,
// signal unions, PGN numbers with one bitfield structure per message and
// multiplexer layout, enumerations, and the layout and initial values of the
// device's non-volatile memory (taken from PGN 65410).
//
// Every file is built as text first and written through a temporary file that
// replaces the target only once completely written, so a failed run never
// leaves a truncated header behind.
#include "N2kXmlParser.h"

#include <QDebug>
#include <QDir>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Same constant as the stack's NVM protocol (libn2kstack klvN2k.cpp).
constexpr uint32_t NVM_MANUFACTURER_CODE = 2046;
// The message whose multiplexers describe the memory page: the maker selects the products, a
// product selects its entries, and an entry's value is its word address.
constexpr uint32_t NVM_PGN = 65410;
// The NVM page holds 76 words.
constexpr uint32_t NVM_LAST_ADDRESS = 75;
// pgnNumbersText asks for the layouts of levels 10 down to 0, so this is the deepest nesting that
// gets structures.
constexpr int MAX_MUX_DEPTH = 10;

const char* const NL = "\n";

// 2^length - 1 for any width, without overflow for 32 bits or more.
uint64_t maxOfWidth(uint32_t length)
{
    // Shifting a 64-bit value by 64 or more is undefined in C++, hence the separate case. A width
    // of 3 gives 7, and a width of 0 gives 0.
    return length >= 64 ? ~uint64_t(0) : (uint64_t(1) << length) - 1;
}

// Whether `count` equals 2^length.
bool fillsWidth(uint64_t count, uint32_t length)
{
    // Tells whether the numbers of an enumeration already use the whole bit-field: 8 and a width
    // of 3 do, 7 and a width of 3 do not. Widths of 64 or more answer false, which also keeps the
    // shift defined.
    return length < 64 && count == (uint64_t(1) << length);
}

QString gFormat(double v)
{
    // Six significant digits are enough here, because the result goes only into the Offset and
    // Scale remarks of addSignalToH. Values the firmware computes with go through exactValue.
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return QString::fromLatin1(buf);
}

// An initial value as the firmware must read it back: integers exactly,
// other values with the fewest digits that give the same double.
QString exactValue(double v)
{
    char buf[64];
    // The limit lies just below 2^63, so the cast to long long cannot overflow, and isfinite keeps
    // infinities and NaN away from it. A default of 65535 is written as 65535, with no exponent or
    // decimal point.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.2e18) {
        snprintf(buf, sizeof buf, "%lld", (long long)v);
        return QString::fromLatin1(buf);
    }
    // Tries one digit more each time until the text reads back as the same double: 0.25 gives 0.2
    // with one digit, which differs, and 0.25 with two, which stops the loop. 17 digits are enough
    // for any finite double.
    for (int digits = 1; digits <= 17; ++digits) {
        snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (strtod(buf, nullptr) == v)
            break;
    }
    return QString::fromLatin1(buf);
}

// The firmware declares these two types itself (klvN2kProfile.h): a field of
// that name uses them and gets no enumeration of its own, which would
// redeclare them.
bool isManufacturerCode(const QString& name)
{
    return name == "_ManufacturerCode" || name == "ManufacturerCode";
}

bool isIndustryGroup(const QString& name)
{
    return name == "_IndustryGroup" || name == "IndustryGroup";
}

bool isManufacturerMux(const sMuxMask& mask)
{
    // This multiplexer is special throughout: its field has a type from the firmware, it is
    // followed by five more header bits, and the layouts below it leave out the signals of the
    // first 16 bits, which the message structure already declares.
    return mask.name == "ManufacturerCode" || mask.name == "_ManufacturerCode";
}

QString include(const QString& file)
{
    return "#include \"" + file + "\"\n";
}

QString openGroup(const QString& head, const QString& brief = QString())
{
    // The head arrives as an unfinished comment, starting with its opening marks, and is closed
    // here after the group's opening brace. A head that closed its own comment would leave the
    // brace line outside any comment and break the C file.
    QString t = head + NL;
    if (!brief.isEmpty())
        t += brief + NL;
    return t + "  * @{\n  */\n\n";
}

QString closeGroup()
{
    // Each openGroup needs one of these, in nested order. The text builders therefore often end
    // with several in a row, for the groups opened at their top.
    return "/**\n  * @}\n  */\n\n";
}

QString banner(const sProject& proj, const QString& file, const QString& brief, const QString& noteEnd,
               bool receivedTable)
{
    // `brief` is a finished comment line without its line end, while `noteEnd` is only the tail of
    // the note line. The comment stays open until the return, so that the long explanation for the
    // received-messages table can be slipped in before it closes.
    QString t = "/**\n"
                " ******************************************************************************\n"
                " * @file    " +
                file + "\n * @author  " + proj.user + "\n * @version " + proj.version + "\n * @date    " +
                proj.date + "\n" + brief + "\n" +
                " ******************************************************************************\n"
                " * @note    !!!! Don't Modify, This file is auto generated using 'n2k-xml-parser'" +
                noteEnd + "\n *\n";
    if (receivedTable)
        t += " *    This file allows the NMEA 2000 stack to be configured to process only\n"
             " *    the messages that the application is concerned with.  This file should\n"
             " *    contain the initialization contents for an array of structures composed\n"
             " *    of a klvUnt32 field and a klvBool field.  This means a series of:\n"
             " *             {Message Id, klvTrue/klvFalse}\n"
             " *    Separated by commas.  The last structure should not be followed by a\n"
             " *    comma nor should the entire series be surrounded by {}.  Comments are\n"
             " *    allowed within the file.  No other structure definitions or macros are\n"
             " *    allowed.  The message ids should represent the combination of data page,\n"
             " *    parameter group, and parameter specific fields.  If the parameter\n"
             " *    specific field would represent a destination address, use a value of 0\n"
             " *    for the parameter specific portion of the id.  The message ids must be\n"
             " *    placed in numerical order from smallest numerical value to largest.\n"
             " *    This list includes the mandatory NMEA messages as well as application\n"
             " *    specific messages.  Removing a mandatory message will prevent the\n"
             " *    protocol stack from processing the message appropriately.  The klvBool\n"
             " *    portion of the structure should be set to klvTrue when the associated\n"
             " *    message id represents a non-single frame message (more than 8 data\n"
             " *    bytes).  If the message id represents a single frame message, the\n"
             " *    klvBool portion of the structure should be set to klvFalse.\n"
             " *\n";
    return t + " */\n\n";
}

// These heads are meant for openGroup and deliberately lack the closing comment marks.
const QString GROUP_DATABASE = "/** @addtogroup KALVO_N2k_Database";
const QString GROUP_MESSAGES = "/** @defgroup N2k_Database_Messages N2k Database Messages";
const QString BRIEF_MESSAGES = "  * @brief NMEA2000 Database : Messages definition";
const QString GROUP_SIGNALS = "/** @defgroup N2k_Database_Signals N2k Database Signals";
const QString BRIEF_SIGNALS = "  * @brief NMEA2000 Database : Signals definition";
const QString GROUP_NVM = "/** @defgroup N2k_Database_NVM N2k Database NVM";
const QString BRIEF_NVM = "  * @brief NMEA2000 Database : Non Volatile Memory definition";
const QString GROUP_NVM_TYPES = "/** @defgroup N2k_Database_NVM_Exported_Types N2k Database NVM Exported Types";

// The products of the maker's branch of PGN 65410: (name, entries).
struct NvmProduct {
    QString name;
    // Points into the message tree and does not own the entries, so the list of products must not
    // outlive a change to the NVM message.
    const MuxValueVector* entries;
};

// Goes down two multiplexers, from maker to product, and returns a pointer to each product's
// entries. Without the NVM message the list is empty, and the two NVM headers then hold no product
// section. nvmInitText alone asks for the key log, so a conversion logs each maker once although
// three methods call this.
std::vector<NvmProduct> nvmProducts(const sMessage* nvmMessage, bool logKeys)
{
    std::vector<NvmProduct> products;
    if (!nvmMessage)
        return products;
    for (const sMuxValue& maker : nvmMessage->muxMask.muxValueVector) {
        if (logKeys)
            QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).debug().noquote()
                << "Check key " + QString::number(maker.value);
        if (maker.value != NVM_MANUFACTURER_CODE || maker.muxMask.muxValueVector.empty())
            continue;
        for (const sMuxValue& product : maker.muxMask.muxValueVector)
            products.push_back({product.name, &product.muxMask.muxValueVector});
    }
    return products;
}

// A product's words: for every address 0..last the first entry with that
// address (null for a free word). Addresses beyond the page are left out;
// the caller reports them.
std::vector<const sMuxValue*> nvmWords(const MuxValueVector& entries)
{
    // The first pass finds the highest address used within the page, the second places the
    // entries. Entries at 0, 1 and 4 give five words, with null at 2 and 3. A product without
    // usable entries still gives one free word, so the generated structure is never empty.
    uint32_t last = 0;
    for (const sMuxValue& e : entries)
        if (e.value <= NVM_LAST_ADDRESS)
            last = std::max(last, e.value);
    std::vector<const sMuxValue*> words(size_t(last) + 1, nullptr);
    for (const sMuxValue& e : entries)
        if (e.value <= NVM_LAST_ADDRESS && !words[e.value])
            words[e.value] = &e;
    return words;
}

// The fields of a word: signals within bits 32..64 of the payload, by their
// bit within the word, database order among equal bits.
std::vector<const sSignal*> nvmFields(const sMuxValue& entry)
{
    std::vector<const sSignal*> fields;
    // Scanning bit by bit, rather than sorting, keeps the database order among signals that start
    // at the same bit. A signal starting at payload bit 40 is found at b = 8; one starting before
    // bit 32 is not part of the word.
    for (uint32_t b = 0; b <= 32; ++b)
        for (const sSignal& s : entry.signalVector)
            if (s.startbit >= 32 && s.startbit - 32 == b)
                fields.push_back(&s);
    return fields;
}

// All three types are four bytes long, so a word declared with one of them keeps the words after
// it at their address times four in the packed page.
QString nvmFieldType(eSourceType t)
{
    if (t == ST_IEEE)
        return "float";
    if (t == ST_TowsComplement)
        return "int32_t";
    return "uint32_t";
}

// The size a packed C compiler gives the structures declared below: the
// bit-fields one after the other from any bit, the arrays, floating-point
// fields and unions from the next whole byte, as addSignalToH and addMuxToH
// declare them.
struct PackedSize {
    uint64_t bits = 0;
    // Bit-fields are packed with no gap, so only their widths add up; bits left open in the last
    // byte are taken by the next field.
    void field(uint64_t width) { bits += width; }
    // Rounds up to a whole byte before adding: after 13 bits, four bytes start at bit 16 and end
    // at bit 48, so the total is 6 bytes and not 5.625.
    void bytes(uint64_t n) { bits = (bits + 7) / 8 * 8 + 8 * n; }
    uint64_t size() const { return (bits + 7) / 8; }
};

// Must mirror addSignalToH case by case. A declaration changed there and not here would make
// checkStructureSizes compare the payload with a size the compiler does not produce.
void addSignalSize(const sSignal& s, PackedSize& p)
{
    const uint64_t L = s.length == 0 ? 1 : s.length;
    // Tested before the source type, as in addSignalToH: these fields are declared as bit-fields
    // of an enumeration or integer type whatever their source type is.
    if (isManufacturerCode(s.name) || isIndustryGroup(s.name) || !s.stateHash.isEmpty()) {
        p.field(L);
        return;
    }
    switch (s.sourceType) {
    case ST_SignedDirect:
    case ST_TowsComplement:
    case ST_UnsignedDirect:
        if (L <= 64)
            p.field(L);
        break;
    // Two header bytes, then the characters: a length of 160 bits gives 2 + 18 = 20 bytes when it
    // starts on a byte boundary. The guard keeps the unsigned subtraction from wrapping for
    // lengths under 16 bits.
    case ST_ASCII_UNICODE:
        p.field(16);
        p.bytes(L / 8 >= 2 ? L / 8 - 2 : 0);
        break;
    case ST_Binary:
        p.field(8);
        p.bytes(L / 8 >= 1 ? L / 8 - 1 : 0);
        break;
    case ST_IEEE:
        // Other widths get no declaration, so they take no room.
        if (L == 32 || L == 64)
            p.bytes(L / 8);
        break;
    case ST_String:
        p.bytes(L / 8);
        break;
    default:
        break;
    }
}

// Declared ahead because unionSize and layoutSize call each other, one step down the multiplexer
// tree each time.
uint64_t layoutSize(const sMuxValue& v, bool manufacturerHeader, const QString& path, QString& largest);

// The union of the layouts of `mask`: the size of its largest layout, whose
// structure (the largest of those it holds) goes into `largest`.
uint64_t unionSize(const sMuxMask& mask, const QString& path, QString& largest)
{
    uint64_t most = 0;
    for (const sMuxValue& v : mask.muxValueVector) {
        QString inner;
        const uint64_t n = layoutSize(v, isManufacturerMux(mask), path + "_" + v.name, inner);
        // A union is as long as its longest member, so the maximum counts and not the sum. The
        // test for an empty name accepts the first layout even at size 0, so that a name is
        // reported in any case; among equal sizes the earlier layout stays.
        if (n > most || largest.isEmpty()) {
            most = n;
            largest = inner;
        }
    }
    return most;
}

uint64_t layoutSize(const sMuxValue& v, bool manufacturerHeader, const QString& path, QString& largest)
{
    PackedSize p;
    for (const sSignal& s : v.signalVector)
        if (!manufacturerHeader || s.startbit > 15)
            addSignalSize(s, p);
    // The layout names itself first; unionSize then replaces the name by a nested layout's if that
    // one takes any bytes. The message thus points at the innermost structure on the longest path.
    largest = path + "_t";
    if (!v.muxMask.muxValueVector.empty()) {
        // The selector comes first, then the union on the next whole byte: an 8-bit selector over
        // nested layouts of 3 and 5 bytes gives 1 + 5 = 6 bytes.
        p.field(v.muxMask.length);
        p.bytes(unionSize(v.muxMask, path, largest));
    }
    return p.size();
}

// The bytes of a message's structure; its largest layout structure, if it
// has layouts, in `largest`.
uint64_t messageSize(const sMessage& m, QString& largest)
{
    PackedSize p;
    // Unlike in layoutSize, no signal is left out here, since this is the structure that holds the
    // header itself.
    for (const sSignal& s : m.signalVector)
        addSignalSize(s, p);
    const sMuxMask& mask = m.muxMask;
    if (!mask.muxValueVector.empty()) {
        // The maker's code is followed by _ReservedMC:2 and _IndustryGroup:3.
        p.field(isManufacturerMux(mask) ? mask.length + 5 : mask.length);
        // With an 11-bit maker's code the header is 11 + 5 = 16 bits, so the union starts at byte
        // 2 with no padding.
        p.bytes(unionSize(mask, m.name, largest));
    }
    return p.size();
}

} // namespace

// Gives the C declaration of one signal as a member of a packed structure, line end included. The
// special names are tried first, then signals with named states, then the source type.
// addSignalSize follows the same order and must be changed along with it.
QString N2kXmlParser::addSignalToH(sSignal* signal)
{
    // C does not allow a named bit-field of width 0, so a length of 0 is declared as one bit.
    const uint32_t L = signal->length == 0 ? 1 : signal->length;
    const QString c = ToCname(signal->name);
    const QString l = QString::number(L);
    const QString indent = "        ";
    QString decl;
    if (isManufacturerCode(signal->name)) {
        decl = "ManufacturerCode_e " + c + ":" + l;
    } else if (isIndustryGroup(signal->name)) {
        decl = "IndustryGroup_e " + c + ":" + l;
    } else if (!signal->stateHash.isEmpty()) {
        // DeviceFunction is declared as a plain integer because its state values may exceed the
        // field's width; pgnNumbersText leaves it out of its range check for the same reason.
        // Other signals with states use the enumeration of their own name.
        decl = (signal->name == "DeviceFunction" ? QString("uint32_t ") : c + "_e ") + c + ":" + l;
    } else {
        switch (signal->sourceType) {
        case ST_SignedDirect:
        case ST_TowsComplement:
        case ST_UnsignedDirect: {
            // Up to 32 bits the base type is the 32-bit one, above that the 64-bit one: a 33-bit
            // unsigned field becomes uint64_t with :33.
            const bool isSigned = signal->sourceType != ST_UnsignedDirect;
            if (L > 64)
                lwDebug(signal->name + " " + signal->name + " BitSize>64");
            else
                decl = QString(isSigned ? "int" : "uint") + (L <= 32 ? "32_t " : "64_t ") + c + ":" + l;
            break;
        }
        // The size and type bytes come out of the signal's own length: 160 bits leave 160 / 8 - 2
        // = 18 characters.
        case ST_ASCII_UNICODE:
            decl = "uint32_t Size" + c + ":8; /*!< Size of text+2 */\n" + indent + "uint32_t Type" + c +
                   ":8; /*!< 0=Unicode, 1=ASCII */\n" + indent + "char " + c + "[" + QString::number(int(L / 8) - 2) +
                   "]";
            break;
        // One size byte comes first, so 64 bits leave 7 characters. ST_String below has no such
        // header and uses its whole length.
        case ST_Binary:
            decl = "uint32_t Size" + c + ":8; /*!< Size of text */\n" + indent + "char " + c + "[" +
                   QString::number(int(L / 8) - 1) + "]";
            break;
        case ST_IEEE:
            if (L == 32)
                decl = "float " + c;
            else if (L == 64)
                decl = "double " + c;
            else
                lwDebug(signal->name + " " + signal->name + " BitSize!=32 and !=64 and IEEE declaration");
            break;
        case ST_String:
            decl = "char " + c + "[" + QString::number(L / 8) + "]";
            break;
        default:
            lwDebug(signal->name + "Unknow type = " + QString::number(uint32_t(signal->sourceType)));
            break;
        }
    }
    QString comment;
    if (signal->offset != 0 || signal->scale != 1 || !signal->unit.isEmpty()) {
        comment = " /*!<";
        if (signal->offset != 0)
            comment += " Offset=" + gFormat(signal->offset);
        if (signal->scale != 1)
            comment += " Scale=" + gFormat(signal->scale);
        if (!signal->unit.isEmpty())
            comment += " Unit=" + signal->unit;
        comment += " */";
    }
    return indent + decl + ";" + comment + NL;
}

// Writes the types for one multiplexer: the enumeration of its selector values and the union of
// its layouts. The union names the layout structures, which C must have seen already, so the
// deeper level has to be written before this one.
QString N2kXmlParser::muxEnumAndUnion(sMuxMask* mask, const QString& path, bool withEnum)
{
    QStringList values;
    QString members;
    for (const sMuxValue& w : mask->muxValueVector) {
        values << "        " + path + "_" + w.name + "=" + QString::number(w.value);
        members += "        " + path + "_" + w.name + "_t " + w.name + ";\n";
    }
    // The extra constant makes the enumeration reach the largest number the selector can hold:
    // three values on 8 bits add 255. With four values on 2 bits the range is full and it is left
    // out.
    if (!fillsWidth(mask->muxValueVector.size(), mask->length))
        values << "        " + path + "_MAX_DONT_USE=" + QString::number(maxOfWidth(mask->length));
    QString text;
    // The maker's multiplexer gets its union only, since its selector uses the firmware's own
    // type.
    if (withEnum)
        text = "    typedef enum {\n" + values.join(",\n") + "\n    } " + path + "_" + mask->name + "_e;\n\n";
    return text + "    typedef union  ATTRIBUTE_PACKED_ALIGNED {\n" + members + "    } " + path + "_" + mask->name +
           "_u;\n\n";
}

// Writes the layout structures of exactly one level, `reqMuxDepth`, and passes through the levels
// above it without output. `name` grows by one value name per level, which keeps equal value names
// in different branches apart. With a requested level of 0 neither condition below can hold and
// the text is empty.
QString N2kXmlParser::addMuxToH(sMuxMask* mask, int ActualMuxDepth, int reqMuxDepth, QString name)
{
    QString text;
    const bool manufacturerHeader = isManufacturerMux(*mask);
    for (sMuxValue& v : mask->muxValueVector) {
        const QString path = name + "_" + v.name;
        sMuxMask* nested = &v.muxMask;
        const bool hasBranches = !nested->muxValueVector.empty();
        // With level 2 requested, the first call (depth 0) only descends, and the call at depth 1
        // writes.
        if (reqMuxDepth == ActualMuxDepth + 1) {
            // The selector type and the union of the next level must stand before the structure
            // that has them as members.
            if (hasBranches)
                text += muxEnumAndUnion(nested, path, true);
            text += "    " + include("klvN2kPshpack1.h") + "    typedef struct  ATTRIBUTE_PACKED_ALIGNED {\n";
            for (sSignal& s : v.signalVector)
                if (!manufacturerHeader || s.startbit > 15)
                    text += addSignalToH(&s);
            // The selector and the union `m` follow the layout's own signals, the order layoutSize
            // assumes.
            if (hasBranches)
                text += "        " + path + "_" + nested->name + "_e " + nested->name + ":" +
                        QString::number(nested->length) + ";\n        " + path + "_" + nested->name + "_u m;\n";
            text += "    } " + path + "_t;\n    " + include("klvN2kPoppack.h") + NL;
        }
        if (hasBranches && ActualMuxDepth + 1 < reqMuxDepth)
            text += addMuxToH(nested, ActualMuxDepth + 1, reqMuxDepth, path);
    }
    return text;
}

// Gives the text of one level of a message: layouts for levels above 0, the message structure
// itself for level 0. The message comes by value, so the helpers that take non-const pointers work
// on a copy and not on the database.
QString N2kXmlParser::createBitfieldsStructure(sMessage message, int muxDepth)
{
    const QString header = "    //---- " + message.name + " Mux Level " + QString::number(muxDepth) + " ----\n\n";
    QString text = addMuxToH(&message.muxMask, 0, muxDepth, message.name);
    // A level the message does not reach stays wholly empty, without even its heading, so the
    // caller can ask for all levels of any message.
    if (!text.isEmpty())
        text = header + text;
    if (muxDepth != 0)
        return text;
    sMuxMask& mask = message.muxMask;
    const bool hasBranches = !mask.muxValueVector.empty();
    // At level 0 addMuxToH has returned nothing, so assigning here loses no text.
    if (hasBranches) {
        // The maker's code has its own type in the firmware: no enumeration.
        text = header + muxEnumAndUnion(&mask, message.name, !isManufacturerMux(mask));
    }
    text += "    " + include("klvN2kPshpack1.h") + "    typedef struct  ATTRIBUTE_PACKED_ALIGNED {\n";
    for (sSignal& s : message.signalVector)
        text += addSignalToH(&s);
    if (hasBranches) {
        const QString len = QString::number(mask.length);
        // The maker's code, two reserved bits and the industry group form the common header, 11 +
        // 2 + 3 = 16 bits for an 11-bit code. messageSize adds the same five bits, and the layouts
        // skip signals up to bit 15 because of it.
        if (isManufacturerMux(mask))
            text += "        ManufacturerCode_e " + mask.name + ":" + len +
                    ";\n        uint32_t _ReservedMC:2;\n        IndustryGroup_e _IndustryGroup:3;\n";
        else
            text += "        " + message.name + "_" + mask.name + "_e " + mask.name + ":" + len + ";\n";
        text += "        " + message.name + "_" + mask.name + "_u m;\n";
    }
    text += "    } " + message.name + "_t;\n    " + include("klvN2kPoppack.h") + NL;
    return text;
}

// Writes the definitions of `nvm` and `nvmInit`, one set per product, each kept only if its
// NVM_MAPPING_ macro is defined. The macros must select a single product, or the same variables
// would be defined twice. The initializers are positional, so words and fields must come in the
// order nvmMappingText declares them; both methods get that order from nvmWords and nvmFields.
QString N2kXmlParser::nvmInitText()
{
    QString t = "#ifndef KLVNVMINIT_H\n#define KLVNVMINIT_H\n\n" + include("klvN2kPGNnumbers.h") +
                include("klvNVMmapping.h") + NL + openGroup(GROUP_DATABASE) + openGroup(GROUP_NVM, BRIEF_NVM);
    for (const NvmProduct& p : nvmProducts(findMessage(NVM_PGN), true)) {
        t += "/** Product : " + p.name + "-------------------------- */\n\n#ifdef NVM_MAPPING_" + p.name + "\n\n";
        t += openGroup("/** @defgroup N2k_Database_NVM_" + p.name + "_Private_Constants N2k Database NVM " + p.name +
                       " Private Constants");
        t += "/** Ram copy of the Non Volatile Memory structure */\n\nnvm_t nvm;\n\n"
             "/** Non Volatile Memory Structure initialization constants stored in FLASH */\n\nconst nvm_t nvmInit={\n";
        const std::vector<const sMuxValue*> words = nvmWords(*p.entries);
        for (size_t address = 0; address < words.size(); ++address) {
            const QString a = QString::number(address);
            // A free word still needs its 0: without it the values that follow would move up one
            // address.
            if (!words[address]) {
                t += "0,    /* Init nvm address=" + a + ", label=FreeToUse */\n";
                continue;
            }
            const std::vector<const sSignal*> fields = nvmFields(*words[address]);
            QStringList values, info;
            for (const sSignal* s : fields) {
                values << exactValue(s->defaultValue);
                info << s->name;
            }
            // A word without fields is a plain word of 0.
            QString v = values.isEmpty() ? QString("0") : values.join(",");
            // Braces go with a structure, and nvmMappingText declares one only from two fields up.
            // Two fields with defaults 1 and 0 give {1,0}; a single field gives its bare value.
            if (values.size() >= 2)
                v = "{" + v + "}";
            // The last word gets no comma. The label names the entry and its fields, so that a
            // value can be traced back to the database.
            t += v + (address + 1 == words.size() ? "" : ",") + "    /* Init nvm address=" + a +
                 ", label=" + words[address]->name + "(" + info.join(", ") + ") */\n";
        }
        t += "};\n\n" + closeGroup() + "#endif\n\n/** End of " + p.name +
             " non volatile memory initialization definition ---------------------- */\n\n";
    }
    return t + "#endif /* KLVNVMINIT_H */\n\n" + closeGroup() + closeGroup();
}

// Declares the memory page `nvm_t` of each product, one member per address from 0 to the highest
// one used. nvmInitText fills these members by position, so a change to which words become
// structures must be made in both.
QString N2kXmlParser::nvmMappingText()
{
    QString t = "#ifndef KLVNVMMAPPING_H                      /* only include once */\n#define KLVNVMMAPPING_H\n\n" +
                include("klvN2kProfile.h") + "#include <stdint.h>\n\n" + openGroup(GROUP_DATABASE) +
                openGroup(GROUP_NVM, BRIEF_NVM) + openGroup(GROUP_NVM_TYPES);
    for (const NvmProduct& p : nvmProducts(findMessage(NVM_PGN), false)) {
        t += "/** Product " + p.name + " non volatile memory structure definition ---------------------- */\n\n"
             "#ifdef NVM_MAPPING_" + p.name + "\n\n";
        // The page's members are gathered here while the structures of the divided words go
        // straight into `t`. C needs those types before `nvm_t`, which is therefore appended after
        // the loop.
        QString body;
        const std::vector<const sMuxValue*> words = nvmWords(*p.entries);
        for (size_t address = 0; address < words.size(); ++address) {
            const QString a = QString::number(address);
            const sMuxValue* entry = words[address];
            if (!entry) {
                // The address in the name keeps several free words of one page from clashing.
                body += "   uint32_t  FreeToUse" + a + ";   /* Address=" + a + " */\n";
                continue;
            }
            const std::vector<const sSignal*> fields = nvmFields(*entry);
            // The same limit of two fields decides on the braces in nvmInitText.
            if (fields.size() >= 2) {
                t += include("klvN2kPshpack1.h") + "/**\n  * @brief  Non Volatile Memory 32 bits structure definition : " +
                     entry->name + "\n  */\ntypedef struct ATTRIBUTE_PACKED_ALIGNED {\n";
                for (const sSignal* s : fields)
                    t += "      " + nvmFieldType(s->sourceType) + "    " + ToCname(s->name) + ":" +
                         QString::number(s->length) + ";  /*!< " + s->name + " */\n";
                t += "} nvm" + entry->name + "_t;\n" + include("klvN2kPoppack.h") + NL;
                body += "   nvm" + entry->name + "_t  " + entry->name + ";   /* Address=" + a + " */\n";
            } else {
                // A word without signals is a plain 32-bit word.
                const eSourceType type =
                    entry->signalVector.empty() ? ST_UnsignedDirect : entry->signalVector.front().sourceType;
                body += "   " + nvmFieldType(type) + "  " + entry->name + ";   /* Address=" + a + " */\n";
            }
        }
        t += "/** Product : " + p.name + " NVM page -------------------------- */\n\n" + include("klvN2kPshpack1.h") +
             "/**\n   * @brief  Non Volatile Memory structure definition : NVM Mapping\n   */\n"
             "typedef struct  ATTRIBUTE_PACKED_ALIGNED {\n" +
             body + "   } nvm_t;\n" + include("klvN2kPoppack.h") + "\n#endif\n\n/** End of product " + p.name +
             " non volatile memory structure definition ---------------------- */\n\n";
    }
    // Ends the group of exported types. The next two groups open and close by themselves, and the
    // last two closing marks belong to the NVM and database groups opened at the top.
    t += closeGroup() + "/** Extern " + QString(65, '-') + " */\n\n";
    t += openGroup("/** @defgroup N2k_Database_NVM_Exported_Constants N2k Database NVM Exported Constants") +
         "extern\tconst nvm_t nvmInit;\n\n" + closeGroup();
    t += openGroup(GROUP_NVM_TYPES) + "extern nvm_t nvm;\n\n" + closeGroup();
    return t + "#endif /* KLVNVMMAPPING_H */\n\n" + closeGroup() + closeGroup();
}

void N2kXmlParser::checkStructureSizes()
{
    // A structure longer than the payload it overlays would make the union
    // longer than the message: the firmware would send, or read, bytes the
    // message does not have.
    for (const sMessage& header : MessageList) {
        // The list entry serves to find the message by its number; the look-up result is used when
        // there is one, and the list entry itself otherwise. pgnNumbersText chooses the same way,
        // so the size checked is that of the structure written.
        const sMessage* found = findMessage(header.identifier);
        const sMessage& m = found ? *found : header;
        // Without a payload pgnNumbersText writes no structure, so there is nothing to measure.
        if (m.payload == 0)
            continue;
        QString largest;
        const uint64_t size = messageSize(m, largest);
        // A shorter structure is fine, as the byte array in the union then sets the length. A size
        // of 9 against a payload of 8 is reported.
        if (size <= m.payload)
            continue;
        lwDebug("!!!!! Error !!!!! Structure " + m.name + "_t takes " + QString::number(size) + " bytes" +
                (largest.isEmpty() ? QString() : " (with " + largest + ")") + ", more than the payload of " +
                QString::number(m.payload) + " bytes, PGN" + QString::number(m.identifier));
        // Does not stop the loop, so that one run reports every structure that is too long.
        // convertToC looks at the flag at its end and returns 1.
        bError = true;
    }
}

// nvmWords silently leaves out words beyond the page, so this is where they are made known:
// address 75 is accepted, 76 is reported and makes the conversion fail.
void N2kXmlParser::checkNvmAddresses()
{
    for (const NvmProduct& p : nvmProducts(findMessage(NVM_PGN), false))
        for (const sMuxValue& e : *p.entries)
            if (e.value > NVM_LAST_ADDRESS) {
                lwDebug("!!!!! Error !!!!! NVM product " + p.name + ", word " + e.name + " at address " +
                        QString::number(e.value) + " beyond the last address " + QString::number(NVM_LAST_ADDRESS));
                bError = true;
            }
}

QString N2kXmlParser::versionText()
{
    // Writes a value as a quoted C string. The keys carry trailing blanks to line up the values;
    // the numeric project data below is written without quotes, so that the preprocessor can
    // compare it.
    auto text = [](const QString& key, const QString& v) { return "#define    " + key + " \"" + v + "\"\n"; };
    return "#ifndef __INC_DATABASE_VERSION_H\n#define __INC_DATABASE_VERSION_H\n\n" +
           text("KLVDATABASE_NAME      ", proj.name) + text("KLVDATABASE_CUSTOMER  ", proj.customer) +
           text("KLVDATABASE_USER      ", proj.user) + text("KLVDATABASEVERSION    ", proj.version) +
           text("KLVDATABASE_DATE      ", proj.date) +
           "#define    KLVDATABASE_DEFMSGTYPE " + QString::number(int32_t(proj.defMsgType)) + "\n" +
           "#define    KLVDATABASE_IDBITS     " + QString::number(proj.IDbits) + "\n" +
           "#define    KLVDATABASE_DATABITS   " + QString::number(proj.databits) + "\n\n/* " + proj.comment +
           " */\n#endif /*__INC_DATABASE_VERSION_H */\n/* ******* END OF FILE **********/\n\n";
}

QString N2kXmlParser::messagesText()
{
    QString t = "#ifndef KLVN2KMESSAGES_H \n#define KLVN2KMESSAGES_H\n\n/* External Definitions */\n\n" +
                include("klvN2kProfile.h") + include("klvN2kPGNnumbers.h") + NL + openGroup(GROUP_DATABASE) +
                openGroup(GROUP_MESSAGES, BRIEF_MESSAGES) +
                openGroup("/** @defgroup N2k_Database_Messages_Private_Constants N2k Database Messages Private "
                          "Constants") +
                "/**\n  * @brief   This structure define messages constants stored in flash\n"
                "  * @note   Define PGN, Priority, Period, Type Rx or TX, Signal definition Structure Address\n"
                "  */\nconst n2kMessageDef_t\tusedMessagesDef[]={\n";
    // Each message offers two rows and the firmware's macros choose: TX_PGN_ gives the cycle time
    // from the database, USE_PGN_ alone gives RX_ONLY_PGN, and with neither the message takes no
    // room.
    for (const sMessage& m : MessageList) {
        const QString head = "{PGN_" + m.name + "," + QString::number(m.priority) + "," + QString::number(m.payload);
        t += "   #ifdef TX_PGN_" + m.name + "\n       " + head + "," + QString::number(m.cycleTime) + ",&" + m.name +
             "},\n   #elif defined USE_PGN_" + m.name + "\n       " + head + ",RX_ONLY_PGN,&" + m.name +
             "},\n   #endif\n\n";
    }
    // The row of zeros marks the end, as the number of rows depends on the macros. It also lets
    // every row before it end with a comma.
    t += "   {0,0,0,0,0}\t\t\t/* end of list */\n};\n\n" + closeGroup();
    t += openGroup("/** @defgroup N2k_Database_Messages_Private_Types N2k Database Messages Private Types") +
         "/**\n * @brief   This structure define messages parameters stored in RAM\n"
         " * @note   Define for each PGN a Time counter and a validity status\n */\n\n"
         "/** Define messages parameters in RAM ------------------------------------------------------------ */\n\n"
         "n2kMessage_t usedMessages[]={\n";
    // Same order and same conditions as usedMessagesDef, so that one index reaches a message's
    // constants and its run-time state.
    for (const sMessage& m : MessageList)
        t += "   #ifdef TX_PGN_" + m.name + "\n       {0,0,0},\n   #elif defined USE_PGN_" + m.name +
             "\n       {0,0,0},\n   #endif\n\n";
    t += "   {0,0,0}\t\t\t\t\t/* end of list */\n};\n\n" + closeGroup();
    t += openGroup("/** @defgroup N2k_Database_Messages_Version_control N2k Database Messages Version control") +
         "/** Verify Qualified Version for each PGN (123=V1.23) -------------------------------------- */\n\n";
    // The firmware defines USE_PGN_ as the version it was qualified with. This text accepts 100,
    // so a definition of 123 stops the build with the error.
    for (const sMessage& m : MessageList)
        t += "   #ifdef USE_PGN_" + m.name + "\n       #if 100 != USE_PGN_" + m.name + "\n           #error USE_PGN_" +
             m.name + " version as change in database since the last qualification, verify the upward "
                      "compatibility and change USE_PGN_" +
             m.name + "\n       #endif\n   #endif\n\n";
    return t + "#endif /* KLVN2KMESSAGES_H */\n\n" + closeGroup() + closeGroup() + closeGroup();
}

QString N2kXmlParser::readMessagesText()
{
    // Rows for the messages the protocol stack itself needs; they do not depend on an RX_PGN_
    // macro, but appear only if the database lists the message. The row of 59392 has no leading
    // comma while the others do, so it has to be the first row of the table.
    static const QMap<uint32_t, QString> fixed = {
        {59392, "     {59392,  klvFalse}       /* ISO Acknowledgment */"},
        {59904, "    ,{59904,  klvFalse}       /* ISO Request */"},
        {60160, "    ,{60160,  klvFalse}       /* ISO Transport Protocol, Data Transfer */"},
        {60416, "    ,{60416,  klvFalse}       /* ISO Transport Protocol, Connection Management */"},
        {60928, "    ,{60928,  klvFalse}       /* ISO Address Claim */"},
        {65240, "    ,{65240,  klvTrue}        /* ISO Commanded Address */"},
        {126208, "    ,{126208, klvTrue}        /* NMEA 2000 Request/Command/Acknowledgment Group Function */"},
        {126464, "    ,{126464, klvTrue}        /* NMEA 2000 Transmit/Receive PGN List Group Function */"},
        {126996, "    ,{126996, klvTrue}        /* NMEA 2000 Product Information(used to be 130585) */"},
    };
    QString t = include("klvN2kPGNnumbers.h") + include("klvN2kGendef.h") + NL + openGroup(GROUP_DATABASE) +
                openGroup(GROUP_MESSAGES, BRIEF_MESSAGES) +
                openGroup("/** @defgroup N2k_Database_Messages_Exported_Constants N2k Database Messages Exported "
                          "Constants") +
                "/**\n  * @brief   structure used for determining which messages should be\n"
                "  *         used when received and which ones should be ignored.  Since the stack\n"
                "  *         is not responsible for understanding how to breakout every message,\n"
                "  *         the stack must know which messages have greater than 8 bytes of data\n"
                "  *         to handle fast packet unpacking.\n"
                "  * @note   !!!!! The PGNs must be declared in increasing order !!!!!!!!!\n  */\n\n"
                "const msgTable watchFor[] = {\n";
    for (const sMessage& m : MessageList) {
        const auto f = fixed.constFind(m.identifier);
        if (f != fixed.constEnd())
            t += *f + NL;
        else
            t += "#ifdef RX_PGN_" + m.name + "\n    ,{PGN_" + m.name + ", " +
                 (m.payload >= 1 && m.payload <= 8 ? "klvFalse" : "klvTrue") + "}\n#endif\n";
        t += NL;
    }
    // The compiler counts the rows, since how many there are is known only once the RX_PGN_ macros
    // are set.
    return t + "};\n\nklvUnt8 klvKNOWN_MESSAGE_COUNT=(sizeof(watchFor) / sizeof(watchFor[0])); /*!< The number of "
               "message id  These ids represent the messages that will be recognized when received. */\n" +
           closeGroup() + closeGroup() + closeGroup();
}

QString N2kXmlParser::signalsText()
{
    // This header defines the variables which klvN2kPGNnumbers.h, included here, declares as
    // extern. It therefore belongs in a single C source, or the linker meets each variable twice.
    QString t = "#ifndef KLVN2KSIGNALS_H\n#define KLVN2KSIGNALS_H\n\n/* External Definitions */\n\n" +
                include("klvN2kProfile.h") + include("klvN2kPGNnumbers.h") + NL + openGroup(GROUP_DATABASE) +
                openGroup(GROUP_SIGNALS, BRIEF_SIGNALS) +
                openGroup("/** @defgroup N2k_Database_Signals_Exported_Types N2k Database Signals Exported Types");
    for (const sMessage& m : MessageList)
        t += "   #ifdef USE_PGN_" + m.name + "\n       " + m.name + "_u " + m.name +
             ";     /*!< Declare Signals Union structures of PGN " + m.name + " */\n   #endif\n\n";
    return t + "#endif /* KLVN2KSIGNALS_H */\n\n" + closeGroup() + closeGroup() + closeGroup();
}

// Writes the types in the order C needs them: constants, message tables, enumerations, then
// structures whose bit-fields use those enumerations. It reads signalEnumList, so convertToC must
// have walked the messages before. It can also set bError, which convertToC tests again after the
// last file.
QString N2kXmlParser::pgnNumbersText()
{
    QString t = "#ifndef KLVN2KPGNNUMBERS_H\n#define KLVN2KPGNNUMBERS_H\n\n" + include("klvN2kProfile.h") +
                "#include <stdint.h>\n\n" + openGroup("/** @addtogroup KALVOS_N2k_Database") +
                openGroup("/** @defgroup N2k_Database_General N2k Database General",
                          "  * @brief NMEA2000 Database : General definition") +
                openGroup("/** @defgroup N2k_Database_General_Exported_Constants N2k_Database General Exported "
                          "Constants") +
                "/** Define Constants ------------------------------------------------------------------------- */\n\n"
                "#define NMEA_2000_VERSION \t\t1210    \t\t\t\t/*!< NMEA2000 version 1.210 */\n"
                "#define TX_ON_DEMAND\t\t\t\t0\t\t\t\t\t\t/*!< Use in message structure */\n"
                "#define RX_ONLY_PGN\t\t\t\t65535\t\t\t\t\t/*!< Use in message structure */\n\n" +
                closeGroup() + closeGroup();
    t += openGroup(GROUP_MESSAGES, BRIEF_MESSAGES) +
         openGroup("/** @defgroup N2k_Database_Messages_Exported_Types N2k Database Messages Exported Types") +
         "/** Define Messages Structures ----------------------------------------------------------------- */\n\n"
         "/**\n  * @brief  Messages constants definition structure in flash\n  */\n\n"
         "#ifdef STM32F405xx\n    typedef struct n2kMessageDef\t\tn2kMessageDef_t;\n\n    struct n2kMessageDef {\n"
         "        uint32_t\t\tpgn;\t\t/*!< pgn number */\n"
         "        uint8_t\t\t\tpriority;\t/*!< Transmit priority */\n"
         "        uint8_t\t\t\tmsgLenght;\t/*!< Message length in bytes */\n"
         "        uint16_t\t\tcycleTime;\t/*!< Transmit cycleTime in ms : 0 = TX_ON_DEMAND, 65535 = RX_ONLY_PGN */\n"
         "        void \t\t\t*pSignals;\t/*!< Pointer on signals structure */\n    };\n#endif\n\n"
         "/**\n  * @brief  Messages variables definition structure in RAM\n  */\n\n"
         "typedef struct n2kMessage\t\tn2kMessage_t;\n\nstruct n2kMessage {\n"
         "uint16_t\t\tTimeCount : 14;\t\t\t/*!< cycleTime counter in ms : Transmit period XOR Receive Time-out */\n"
         "uint16_t\t\tReadyToTransmit : 1;\t/*!< must be set by the application for an automatic periodic "
         "transmission */\n"
         "uint16_t\t\tReceived : 1;\t\t\t/*!< set on a PGN reception, must be watched and eventually reset by the "
         "application */\n};\n\n" +
         closeGroup() + closeGroup();
    t += openGroup("/** @defgroup N2k_Database_Enum N2k Database Enum", "  * @brief NMEA2000 Database : Enum definition") +
         "/** Enum --------------------------------------------------------------------------- */\n\n";
    for (int i = 0; i < signalEnumList.size(); ++i) {
        const sSignal* s = signalEnumList[i];
        if (isManufacturerCode(s->name) || isIndustryGroup(s->name))
            continue;
        const QString u = s->name.toUpper();
        QList<uint32_t> values = s->stateHash.keys();
        // The hash gives its keys in no fixed order. Sorting makes two runs over one database give
        // the same text, and puts the largest value last for the line below.
        std::sort(values.begin(), values.end());
        const uint64_t smax = values.isEmpty() ? 0 : values.last();
        QStringList lines;
        for (uint32_t v : values)
            lines << "     " + u + "_" + ToCname(s->stateHash.value(v)).toUpper() + "=" + QString::number(v);
        // Looks at the largest value, not at how many there are: a maximum of 3 on 2 bits fills
        // the range, since 3 + 1 = 4, while a maximum of 2 adds the constant 3. The 64-bit maximum
        // keeps the + 1 from overflowing.
        if (!fillsWidth(smax + 1, s->length))
            lines << "     " + u + "_MAX_DONT_USE=" + QString::number(maxOfWidth(s->length)) +
                         " // Don't use, force the enum size to avoid a compilation error";
        t += "typedef enum {\n" + lines.join(",\n") + "\n} " + s->name + "_e;\n\n";
        // A state the bit-field cannot hold, such as 9 on 3 bits with a maximum of 7, is reported.
        // DeviceFunction is exempt because addSignalToH declares it as a plain integer.
        if (smax > maxOfWidth(s->length) && s->name != "DeviceFunction") {
            lwDebug("!!!!! Error !!!!! In signal '" + s->name + "', Max State value=" + QString::number(smax) +
                    " too Large for " + QString::number(s->length) + " bits=" + QString::number(maxOfWidth(s->length)));
            bError = true;
        }
    }
    t += closeGroup() + openGroup(GROUP_SIGNALS, BRIEF_SIGNALS) +
         openGroup("/** @defgroup N2k_Database_Signals_Private_TypesDefinitions N2k Database Signals Private "
                   "TypesDefinitions") +
         "/** Define Signals Structures ----------------------------------------------------------------- */\n\n";
    for (const sMessage& header : MessageList) {
        const sMessage* found = findMessage(header.identifier);
        const sMessage& m = found ? *found : header;
        t += "//--------------------------" + m.name + "--------------------------\n\n#ifdef USE_PGN_" + m.name +
             "\n    #define PGN_" + m.name + "\t" + QString::number(m.identifier) + "\n\n";
        // A message with payload 0 gets its PGN number only: a byte array of length 0 is not valid
        // standard C.
        if (m.payload != 0) {
            // A message without fields still gets its (empty) structure, so
            // that its union compiles.
            const bool fields = !m.signalVector.empty() || !m.muxMask.muxValueVector.empty();
            // Counts down from the deepest level, because each level's unions use the structures
            // of the level below. Levels a message does not have add no text.
            for (int depth = fields ? MAX_MUX_DEPTH : 0; depth >= 0; --depth)
                t += createBitfieldsStructure(m, depth);
            // The union lays the fields over the raw bytes: with a payload of 8 the array has 8
            // elements. It keeps the message's length only while the structure is not longer,
            // which checkStructureSizes verifies.
            t += "    " + include("klvN2kPshpack1.h") + "    typedef uint8_t " + m.name + "_b[" +
                 QString::number(m.payload) + "];    /*!< Data into bytes */\n\n" +
                 "    typedef union  ATTRIBUTE_PACKED_ALIGNED {\n        " + m.name +
                 "_t s;     /*!< Data into bitfields structures */\n        " + m.name +
                 "_b b;     /*!< Or data into bytes */\n        } " + m.name + "_u;\n    " +
                 include("klvN2kPoppack.h") + NL + "    #define " + m.name + "_Priority " +
                 QString::number(m.priority) + "\n    extern\t" + m.name + "_u " + m.name + ";\n";
        }
        t += "#endif\n\n";
    }
    // The first two marks end the signal groups, the next two the message groups opened here, and
    // the one after the #endif the database group from the top.
    t += closeGroup() + closeGroup() + openGroup(GROUP_MESSAGES, BRIEF_MESSAGES) +
         openGroup("/** @defgroup N2k_Database_Messages_Exported_Types N2k Database Messages Exported Types") +
         "/** Public Declaration --------------------------------------------------------------------------- */\n\n"
         "#ifdef STM32F405xx\n    extern const n2kMessageDef_t\tusedMessagesDef[];\n#endif\n"
         "extern n2kMessage_t \t\t\tusedMessages[];\n\n" +
         closeGroup() + closeGroup() + "#endif\n\n" + closeGroup();
    return t;
}

// Checks the names and sizes of the parsed database, then writes the seven headers into `outDir`.
// Returns 0 on success and 1 on an earlier error, a failed check or a file that could not be
// written.
int N2kXmlParser::convertToC(QString const& outDir)
{
    QString dir = outDir;
    if (!dir.endsWith('/'))
        dir += '/';
    // An error left over from before stops the run before the directory is made or a file is
    // touched.
    if (bError) {
        lwDebug("\n!!!!! Error !!!!!\n");
        return 1;
    }
    // One level only: the parent must exist; an existing directory is fine.
    QDir().mkdir(dir);

    lwDebug("State 3 : Verify unique signal, MuxMask or MuxValue name per message in the tree");
    // Emptied first, so that a second conversion does not take the names of the first one for
    // duplicates or write its enumerations twice.
    messageNameList.clear();
    signalEnumList.clear();
    PGNsignalEnumList.clear();
    // The enumerations follow this order: messages by increasing PGN.
    QList<int> pgns = MessageHash.keys();
    std::sort(pgns.begin(), pgns.end());
    for (int pgn : pgns) {
        // A reference and not a copy, because the walk below hands out addresses of signals inside
        // the message.
        sMessage& m = MessageHash[pgn];
        thisPGN = m.identifier;
        if (bVerbHash)
            lwDebug("PGN=" + QString::number(thisPGN) + " " + m.name + " Mem=128");
        if (messageNameList.contains(m.name)) {
            lwDebug("!!!!! Error !!!!!" + m.name + " PGN redefinition, PGN" + QString::number(thisPGN));
            // The walk goes on after a duplicate, so that one run reports them all. The duplicate
            // matters because the message name becomes the name of C types and macros.
            bError = true;
        }
        messageNameList.append(m.name);
        // Signal and multiplexer names need to be unique within one message only, so the list
        // starts afresh for each.
        sigMuxNameList.clear();
        for (sSignal& s : m.signalVector)
            displaySignals(&s, QString());
        displayMux(&m.muxMask, QString());
    }
    // Both checks only set bError and do not stop the run: the headers are still written, and the
    // result at the end is 1.
    checkNvmAddresses();
    checkStructureSizes();

    struct File {
        const char* name;
        const char* brief;
        const char* noteEnd;
        // The method that gives the file's text after the banner. It takes no arguments, so what
        // it needs must already be in the object when the loop below runs.
        QString (N2kXmlParser::*text)();
    };
    static const File files[] = {
        {"klvDatabaseVersion.h", " * @brief   This file contain the NMEA2000 database project information", "  !!!!",
         &N2kXmlParser::versionText},
        {"klvN2kMessages.h", " * @brief   This file contain the NMEA2000 messages declaration", "  !!!!",
         &N2kXmlParser::messagesText},
        {"klvN2kReadedMsgs.h", " * @brief   This file contain the NMEA2000 messages declaration", " !!!!",
         &N2kXmlParser::readMessagesText},
        {"klvN2kSignals.h", " * @brief   This file contain the NMEA2000 signals declaration", " !!!!",
         &N2kXmlParser::signalsText},
        {"klvN2kPGNnumbers.h", " * @brief   This file contain the NMEA2000 PGN definition", " !!!!",
         &N2kXmlParser::pgnNumbersText},
        {"klvNVMinit.h", " * @brief   This file contain the non volatile memory initialization", "  !!!!!",
         &N2kXmlParser::nvmInitText},
        {"klvNVMmapping.h", " * @brief   This file contain the non volatile memory mapping", " !!!!!",
         &N2kXmlParser::nvmMappingText},
    };
    int state = 4;
    for (const File& f : files) {
        const QString path = dir + f.name;
        lwDebug("State " + QString::number(state++) + " : Create " + path);
        const QByteArray bytes =
            (banner(proj, f.name, f.brief, f.noteEnd, f.text == &N2kXmlParser::readMessagesText) + (this->*f.text)())
                .toUtf8();
        QSaveFile file(path);
        // The three steps run in this order and stop at the first failure. A short write counts as
        // one, and leaving without commit discards the temporary file. Headers committed in
        // earlier rounds of the loop stay in place.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size() ||
            !file.commit()) {
            lwDebug("\n!!!!! Error unable to create " + path + "!!!!!\n");
            return 1;
        }
    }
    // Tested after the files, because pgnNumbersText can set the flag while building its text. The
    // seven headers are on disk by then, so the caller must go by the result and not by their
    // presence.
    if (bError) {
        lwDebug("\n!!!!! Error !!!!!\n");
        return 1;
    }
    lwDebug("##### Successful .h creation #####");
    return 0;
}
