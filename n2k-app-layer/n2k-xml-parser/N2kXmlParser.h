#pragma once
// The NMEA 2000 database: every message the unit can receive or send, with its
// fields, multiplexed layouts, named states and the devices ("sources") that
// send it, read from the XML database file.
//
// One instance is made at start-up and filled by parse(); from then on it is
// read without a lock by every bus thread, the codec and the NMEA 2000 nodes,
// which is why no lookup may change it (use findMessage, never
// MessageHash[pgn]).

#include <QDomDocument>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <vector>

#include "libn2kstack/n2kmsg.h"
#include "physical_unit_c.h"

class QDomElement;

enum eSourceType : uint32_t {
    ST_SignedDirect = 0,
    ST_UnsignedDirect = 1,
    ST_OnesComplement = 2,
    ST_TowsComplement = 3,
    ST_ASCII_UNICODE = 4,
    ST_Binary = 5,
    ST_IEEE = 6,
    ST_String = 7,
};

// Display base of a field; the file may hold any value 0..15.
enum eDisplay : uint32_t {
    DISP_ASCII = 1,
    DISP_Binary = 2,
    DISP_Octal = 3,
    DISP_Decimal = 4,
    DISP_Hexadecimal = 5,
};

// Frame format; kept as read, any value accepted.
enum eMsgType : uint32_t {
    CANstd = 2,
    CANext = 3,
    FlexRay = 5,
    CANFDstd = 6,
    CANFDext = 7,
};

// Processing stage: the model is only built in XmlVerify.
enum eEtapeType : uint32_t {
    XmlSort = 0,
    XmlVerify = 1,
    GenerateH = 2,
};

typedef QHash<uint32_t, QString> StateHash;
typedef QSet<uint8_t> SourceSet;

struct sProject {
    QString name, customer, user, version, date, comment;
    eMsgType defMsgType = eMsgType(0);
    uint32_t IDbits = 0;
    uint32_t databits = 0;
};

struct sElseValue {
    QString name, dispName;
    uint32_t status = 0;
};

// What the codec does with a field's unit text, decided once when the
// database is read: decoding compares no text for a field.
enum class UnitRule : uint8_t {
    None,           // no unit text
    Rad,            // "rad": radians, in degrees for the unit
    RadPI,          // "radPI": -pi .. pi
    Rad2PI,         // "rad2PI": 0 .. 2 pi
    RadPerSecond,   // "rad/s"
    RadMagnetic,    // "radM"
    RadTrue,        // "radT"
    RadOther,       // another text beginning with "rad"
    DegGeo,         // "degGeo": a latitude or longitude
    MetresPerSecond, // "m/s": in knots for the unit
    Metres,         // "m"
    Seconds,        // "s"
    Day,            // "@day": a date
    Time100us,      // "@100us": a time of day in 0.1 ms
    TimeMs,         // "@ms": a time of day in ms
    Decimal,        // "@decimal": two decimal digits per byte
    OtherAt,        // any other text beginning with "@" ("@count:..." included)
    DeviceFunction, // "DeviceFunction": states keyed with the device class
    User,           // "USER": a user variable named by its captions
    Other,          // any other unit text
};

struct sSignal {
    QVariant value; // working value for users of the model; the reader leaves it invalid
    QString name;   // program name (ToCname of the display name, "&" removed)
    QString dispName;
    QString unit;   // unit symbol as written in the file
    PhysicalUnit::UNIT unitType = PhysicalUnit::UNSET;
    uint32_t startbit = 0; // first payload bit
    uint32_t length = 0;   // width in bits
    eSourceType sourceType = ST_SignedDirect;
    bool encoding = false;
    double scale = 0;
    double minValue = 0;
    double offset = 0;
    double maxValue = 0;
    eDisplay display = eDisplay(0);
    double defaultValue = 0;
    bool read = false, write = false, enable = false;
    StateHash stateHash;
    SourceSet sourceList; // sources named in the unit text that send this field
    // A count field (unit "@count:<gap>:<size>:<copies>"): the `repeatCopies`
    // numbered copies of a set of `repeatSize` fields begin `repeatGap` fields
    // after it in the same field list; it tells how many of them a message
    // carries. All zero for any other field.
    uint16_t repeatGap = 0;
    uint16_t repeatSize = 0;
    uint16_t repeatCopies = 0;
    // and the slots (below) its copies take: [copySlotFirst, copySlotEnd)
    uint16_t copySlotFirst = 0;
    uint16_t copySlotEnd = 0;
    // Derived from the texts above once the database is read.
    UnitRule unitRule = UnitRule::None;
    double inverseScale = 0; // 1 / scale, 0 when that is no finite number
    // Integer fields: the lowest and highest raw values a scaled value may
    // take (the two highest codes are "no value" where the decoder reads them
    // so), the raw value of NaN, and whether angles are brought into range.
    double rawLow = 0;
    double rawHigh = 0;
    uint64_t nanRaw = 0;
    bool wrapsAngles = false;
    // An integer field that takes a number by scale and unit alone (no
    // decimal digits, dates, times, device functions, captions or
    // base-128 numbers): the codec's short way.
    bool plainNumber = false;
    bool hidden = false;       // program name begins with "_": decoded only on request
    bool messageLevel = false; // display name begins with "@": skipped at message level
    uint16_t slot = 0;         // the message's slot of the name: fields of one name share it
    QHash<QString, uint32_t> stateOfName; // the value of each state name
    // The value of each state by the state name's shared text (a text taken
    // from this database is found without hashing its characters).
    std::vector<std::pair<const QChar*, uint32_t>> stateTexts;
};
typedef std::vector<sSignal> SignalVector;

struct sMuxValue;
typedef std::vector<sMuxValue> MuxValueVector;

// A multiplexer field; length 0 stands for none.
struct sMuxMask {
    uint32_t value = 0;
    QString name, dispName;
    uint32_t startbit = 0;
    uint32_t length = 0;
    bool encoding = false;
    sElseValue elseValue;
    MuxValueVector muxValueVector; // layouts in file order
    // Set once the database is read: (value, index of its first layout)
    // sorted by value, and the index of the first layout of each program name.
    std::vector<std::pair<uint32_t, uint32_t>> branchByValue;
    QHash<QString, uint32_t> branchByName;

    // The first layout of a value, of a program name; null for none.
    const sMuxValue* branchOf(uint32_t value) const;
    const sMuxValue* branchNamed(const QString& name) const;
};

// One layout of a multiplexer.
struct sMuxValue {
    QString name, dispName;
    uint32_t priority = 0;
    uint32_t value = 0;
    uint32_t status = 0;
    sMuxMask muxMask; // nested multiplexer; length 0 when none
    SignalVector signalVector;
};

struct sMuxRequired {
    QString name;      // program name of a mask
    uint32_t value = 0; // the mask value
};
typedef std::vector<sMuxRequired> MuxReqVector;

// The mask values, outermost first, that select a multiplexed field.
struct sSignalInfo {
    MuxReqVector MuxReqList;
};

struct sMessage {
    eMsgType msgType = eMsgType(0);
    uint32_t identifier = 0; // PGN; 0..100 for a source definition
    QString name, dispName;
    uint32_t priority = 0;
    QString comment;
    uint32_t payload = 0;   // bytes
    uint32_t cycleTime = 0; // ms
    uint32_t status = 0;
    sMuxMask muxMask;
    SignalVector signalVector;
    QHash<QString, sSignalInfo> SignalInfoHash;
    SourceSet sourceList;

    // The slot of the first field of a name (any layout), -1 when none: by
    // the name's shared text first (a name taken from this database costs
    // no hashing of its characters), else by its characters.
    int slotOf(const QString& name) const
    {
        if (!slotOfText.empty()) {
            const size_t mask = slotOfText.size() - 1;
            const QChar* text = name.constData();
            for (size_t i = slotTextHash(text) & mask; slotOfText[i].first; i = (i + 1) & mask)
                if (slotOfText[i].first == text)
                    return slotOfText[i].second;
        }
        QHash<QString, uint16_t>::const_iterator it = slotOfName.constFind(name);
        return it == slotOfName.constEnd() ? -1 : it.value();
    }
    static uint32_t slotTextHash(const QChar* p)
    {
        return uint32_t((uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull) >> 32);
    }
    uint16_t slotCount = 0;
    QHash<QString, uint16_t> slotOfName;
    std::vector<std::pair<const QChar*, uint16_t>> slotOfText; // open addressing, size a power of two
};

struct sSourceDef {
    uint32_t PGN = 0;
    QStringList signalName;
    bool bALL_SIGNALS = false;
};

struct sSource {
    QString name;
    std::vector<sSourceDef> sourceDef;
};

class N2kXmlParser
{
public:
    N2kXmlParser();
    explicit N2kXmlParser(const QString& inputFile);
    virtual ~N2kXmlParser();
    N2kXmlParser(const N2kXmlParser&) = delete;
    N2kXmlParser& operator=(const N2kXmlParser&) = delete;

    // Loads a database file; false (state kept) when the path cannot be accessed.
    bool setInputFile(const QString& inputFile);
    // Builds the model from the loaded document; true when it was read
    // without warning and without error.
    bool parse();
    // A new array of MessageList.size() + 1 records ended by pgn 0, owned by
    // the caller (delete[]); false for a null argument or no memory.
    bool getParsedMsgs(n2kMessageDef** ppn2kMessageDef, uint32_t* pNb);

    // The message of `pgn`, null when absent; never changes the model.
    const sMessage* findMessage(uint32_t pgn) const;

    // Outcome of the last parse.
    bool hasError() const { return bError; }
    uint32_t warnings() const { return Warnings; }

    // Program name of a display name.
    static QString ToCname(QString name);

    // Offline preparation of a database (nothing in the running unit calls
    // these). sort() puts the loaded document in the order the reader
    // expects and makes it the current document (false, document unchanged,
    // for multiplexers nested too deep); the writers go through a
    // temporary file, so a failed write leaves the old file as it was.
    bool sort();
    bool dumpXML(const QString& outFileName);
    bool zip(QString filename, QString zip_filename);
    bool unZip(QString zip_filename, QString filename);
    // Whether the stack's receive filter takes `pgn` from a device of source `srcId`.
    bool SimulateLibN2kCallBackPGNfilter(quint8 srcId, quint32 pgn);

    // Writes n2k_sources.json into outDir (made when only its last level is
    // missing) after completing the definitions that cover all fields of a
    // message: 0 when written, 1 when the file cannot be written (an old
    // file stays as it was), -1 when the database is in error.
    int createSourcesDefinitionJSON(const QString& outDir);

    // Name checks of the header generator over the PGN set in thisPGN; they
    // log duplicates and set the error flag for a repeated name.
    void displaySignals(sSignal* pSignal, QString dispTab);
    void displayMux(sMuxMask* pMuxMask, QString dispTab);
    // Program names of the fields and nested masks of every layout, "_"
    // names left out, each once.
    static void searchSignalsInMux(const sMuxMask* pMuxMask, QList<QString>* signalName);

    // Writes the seven C headers of the loaded database into outDir (made
    // when only its last level is missing): 0 when all were written and the
    // checks found nothing; 1 when the database is in error (nothing
    // written), a check failed (all written) or a file cannot be made (the
    // files after it are not written). Each file replaces the old one only
    // once completely written.
    int convertToC(QString const& outDir);
    // Bitfield blocks of one message at one multiplexer depth (0 = the
    // message structure), of the layouts at depth reqMuxDepth below `mask`,
    // and one field line.
    QString createBitfieldsStructure(sMessage message, int muxDepth);
    QString addMuxToH(sMuxMask* mask, int ActualMuxDepth, int reqMuxDepth, QString name);
    QString addSignalToH(sSignal* signal);

    // The model: read-only once parse() has returned.
    sProject proj;
    std::vector<sMessage> MessageList; // real messages in file order, headers only
    QHash<int, sMessage> MessageHash;  // every message, source definitions included
    QMap<uint16_t, sSource> sourcesMap;

private:
    void Init();
    int parseXML();
    int klvReadProjectData(QDomElement first);
    int klvReadMessageData(QDomElement first);
    long long klvReadSignalData(QDomElement VarChild, QString tab, long long verifBits, int sigItem,
                                sMessage* pMessage, sMuxMask* pMuxMask, int muxItem, MuxReqVector muxReqList);
    long long klvReadMuxMaskData(QDomElement MuxChild, QString tab, long long verifBits, sMuxMask* pMuxMask,
                                 MuxReqVector muxReqList);
    void NewMessageEvent(sMessage message);
    void NewSignalEvent(sSignal signal, size_t signalItem, QString dispTab, sMessage* pMessage,
                        sMuxValue* pMuxValue);
    void NewStateEvent(StateHash* pStateHash, uint32_t StateValue, QString StateName, QString dispTab);
    void NewMuxMaskEvent(sMuxMask* pMuxMask, sMuxMask muxMask, QString dispTab);
    void NewMuxValEvent(sMuxMask* pMuxMask, sMuxValue muxValue, size_t item, QString dispTab);
    void NewElseValEvent(sMuxMask* pMuxMask, sElseValue elseValue, QString dispTab);
    void lwDebug(const QString& text);
    void completeAllSignalDefinitions();
    // Unit rules, name flags, count fields and field slots for the codec.
    void prepareForCodec();

    QString muxEnumAndUnion(sMuxMask* mask, const QString& path, bool withEnum);
    QString versionText();
    QString messagesText();
    QString readMessagesText();
    QString signalsText();
    QString pgnNumbersText();
    QString nvmInitText();
    QString nvmMappingText();
    void checkNvmAddresses();
    void checkStructureSizes();

    int sortXmlFile();
    int pgnId(QDomNode node);
    int varMuxStartbit(QDomNode node);
    QDomNode sortStartbit(QDomNode node);
    QDomNode sortMuxmask(QDomNode node);
    QDomNode sortVariableState(QDomNode node);
    int varState(QDomNode node);

    uint32_t hexValue(const QDomElement& e);
    void fatal(const QString& text);
    void warning(const QString& text);

    // Scratch records, filled field by field; a field an element omits keeps
    // the value of the previous element of that kind.
    sElseValue ev;
    sSignal sig;
    sMuxMask mm;
    sMuxValue mv;
    sMessage mes;

    bool bVerbXml = false;
    bool bVerbHash = false;

    // Bookkeeping of the offline name checks.
    QList<sSignal*> signalEnumList;
    QList<uint32_t> PGNsignalEnumList;
    QStringList messageNameList, sigMuxNameList, muxValNameList;

    QDomDocument m_xmlDomDocSorted;
    QDomDocument m_xmlDomDoc;
    QDomDocument* m_pTheXmlDomDoc = nullptr;

    eEtapeType etape = XmlSort;
    bool bStatus = false;
    bool bError = false;

public:
    // Identifier of the message completed last; the name checks report it.
    uint32_t thisPGN = 0;

private:
    uint32_t Warnings = 0;
    uint32_t pgnNumber = 0, sigNumber = 0, muxMaskNumber = 0, muxValNumber = 0, stateNumber = 0, elseValNumber = 0;
    QString m_inputFile;

    // The message completed inside the MESSAGE element being read, the only
    // one its fields may go to; null before its MSG-DATA completes.
    sMessage* m_pCurrentMessage = nullptr;

    int m_sortDepth = 0;
    bool m_sortTooDeep = false;
};
