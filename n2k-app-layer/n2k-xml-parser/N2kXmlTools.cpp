// Offline operations on the database: the sorter that puts a raw database in
// the order the reader expects, writing the document back, compression of
// files, the source filter test and the name checks of the header generator.
// Nothing in the running unit calls them.
#include "N2kXmlParser.h"

#include <QDebug>
#include <QDomElement>
#include <QDomNode>
#include <QDomNodeList>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

namespace {

// Goes through Qt's message handler, so an installed handler receives these lines too; noquote()
// prints tabs and line ends raw instead of escaped and in quotes.
void debugLog(const QString& text)
{
    QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO).debug().noquote() << text;
}

// Writes straight to stderr and not through Qt's message handler, so a handler that drops debug
// output does not swallow errors.
void errorLine(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes += '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    fflush(stderr);
}

// Writes `data` through a temporary file beside `path`, renamed over it only
// once every byte is written and closed; otherwise the old file stays.
bool writeWhole(const QString& path, const QByteArray& data)
{
    // If the function returns before commit() succeeds, the destructor discards the temporary
    // file. A short write counts as a failure as well, since the number of bytes written is
    // compared with the full size.
    QSaveFile file(path);
    // Unbuffered: a refused write fails at once instead of in a flush whose
    // failure the commit would not see.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(data) != data.size() ||
        !file.commit()) {
        errorLine("\nERROR: cannot write " + path + ": " + file.errorString());
        return false;
    }
    return true;
}

// On failure `data` may already hold part of the file, so callers must test the result before
// using it.
bool readWhole(const QString& path, QByteArray* data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        errorLine("\nERROR: cannot read " + path + ": " + file.errorString());
        return false;
    }
    *data = file.readAll();
    // readAll() has no failure result of its own: a read that breaks off just gives fewer bytes,
    // and only error() tells it from a short file.
    if (file.error() != QFileDevice::NoError) {
        errorLine("\nERROR: cannot read " + path + ": " + file.errorString());
        return false;
    }
    return true;
}

// Element `steps` siblings after the first child element of `e`.
QDomElement nthChildElement(const QDomElement& e, int steps)
{
    // Only elements are counted, so text and comments between them do not shift the position: 0
    // steps gives the first child element, 2 the third. With too few elements the result is a null
    // element, whose text reads as empty.
    QDomElement c = e.firstChildElement();
    for (int i = 0; i < steps && !c.isNull(); ++i)
        c = c.nextSiblingElement();
    return c;
}

QString numberList(const std::vector<std::pair<int, QDomNode>>& keyed)
{
    QStringList keys;
    for (const auto& k : keyed)
        keys << QString::number(k.first);
    return "(" + keys.join(",") + ")";
}

// Children sorted by key; children with the same key keep their order.
void sortByKey(std::vector<std::pair<int, QDomNode>>* keyed)
{
    // Stability matters for equal keys: children without a start bit all get -1 from
    // varMuxStartbit(), so they come first and in their document order.
    std::stable_sort(keyed->begin(), keyed->end(),
                     [](const std::pair<int, QDomNode>& a, const std::pair<int, QDomNode>& b) {
                         return a.first < b.first;
                     });
}

// Same limit as the reader's: deeper multiplexers are not sorted.
constexpr int MAX_SORT_DEPTH = 16;

} // namespace

// Sorts the loaded document into a second one and makes that the current document, the one
// dumpXML() writes. Returns false only for multiplexers nested too deep, which sortMuxmask()
// reports through m_sortTooDeep because the recursion itself returns nodes, not errors.
bool N2kXmlParser::sort()
{
    etape = XmlSort;
    m_sortDepth = 0;
    m_sortTooDeep = false;
    sortXmlFile();
    if (m_sortTooDeep) {
        errorLine(QString("\nERROR: MUXMASK nested deeper than %1 levels, the database is not sorted")
                      .arg(MAX_SORT_DEPTH));
        // sortXmlFile() has already switched to the sorted document by now. Switching back keeps a
        // later dumpXML() from writing one that is only partly sorted.
        m_pTheXmlDomDoc = &m_xmlDomDoc;
        return false;
    }
    return true;
}

// Rebuilds the document under a new root: the first child of the old root is copied unchanged and
// stays first, the others follow in increasing PGN, each rearranged inside by sortStartbit().
int N2kXmlParser::sortXmlFile()
{
    debugLog("Sorting ...\n");
    const QDomNodeList children = m_xmlDomDoc.documentElement().childNodes();
    m_xmlDomDocSorted = QDomDocument();
    // save() takes the output encoding from this declaration, so it decides the bytes dumpXML()
    // writes and not just the header line.
    m_xmlDomDocSorted.appendChild(
        m_xmlDomDocSorted.createProcessingInstruction("xml", "version='1.0' encoding='ISO-8859-1'"));
    QDomElement root = m_xmlDomDocSorted.createElement("DIM-PROJECT");
    m_xmlDomDocSorted.appendChild(root);
    if (children.size() > 0)
        root.appendChild(m_xmlDomDocSorted.importNode(children.at(0), true));

    std::vector<std::pair<int, QDomNode>> keyed;
    for (int i = 1; i < children.size(); ++i) {
        // importNode() makes a copy that belongs to the new document. The input stays whole, which
        // the index loop over its live child list and the fallback in sort() both need.
        const QDomNode copy = m_xmlDomDocSorted.importNode(children.at(i), true);
        keyed.emplace_back(pgnId(copy), copy);
    }
    sortByKey(&keyed);
    if (bVerbXml)
        debugLog("Sorted PGN=" + numberList(keyed));
    for (const auto& k : keyed) {
        if (bVerbXml)
            debugLog("PGN:" + QString::number(k.first) + ":");
        root.appendChild(sortStartbit(k.second));
    }
    if (bVerbXml)
        debugLog("Sorted Done");
    debugLog("Sorting done");
    m_pTheXmlDomDoc = &m_xmlDomDocSorted;
    return 0;
}

// The PGN is the text of the third child element of the node's first child element, read as
// hexadecimal: "1F801" gives 129025. A missing or unreadable number gives 0 and sorts to the
// front; bStatus keeps only the outcome of the latest conversion.
int N2kXmlParser::pgnId(QDomNode node)
{
    const QDomElement id = nthChildElement(node.firstChildElement(), 2);
    return int(id.firstChild().nodeValue().toUInt(&bStatus, 16));
}

// The start bit is hexadecimal text whose place depends on the first child element: third inside
// VAR-DATA, second inside MM-DATA. With any other first child the key is -1, which places the node
// ahead of start bit 0.
int N2kXmlParser::varMuxStartbit(QDomNode node)
{
    const QDomElement first = node.firstChildElement();
    QDomElement start;
    if (first.tagName() == "VAR-DATA")
        start = nthChildElement(first, 2);
    else if (first.tagName() == "MM-DATA")
        start = nthChildElement(first, 1);
    else
        return -1;
    return int(start.firstChild().nodeValue().toUInt(&bStatus, 16));
}

// Works on a PGN node as well as on a MUXVALUE. The first child stays in front, the rest are
// ordered by start bit: texts "10", "0" and "8" are read as 16, 0 and 8 and come out as 0, 8, 16.
// A MUXMASK goes on to sortMuxmask(), which calls back here for each of its values.
QDomNode N2kXmlParser::sortStartbit(QDomNode node)
{
    QDomNode result = node.cloneNode(false);
    const QDomNodeList children = node.childNodes();
    if (children.size() == 0)
        return result;
    // Appending a node that already has a parent would move it, shrinking the live list `children`
    // and shifting its indices; hence the clones here and below.
    result.appendChild(children.at(0).cloneNode(true));
    std::vector<std::pair<int, QDomNode>> keyed;
    for (int i = 1; i < children.size(); ++i)
        keyed.emplace_back(varMuxStartbit(children.at(i)), children.at(i));
    sortByKey(&keyed);
    if (bVerbXml)
        debugLog("\tStartbitList=" + numberList(keyed));
    for (const auto& k : keyed) {
        if (bVerbXml)
            debugLog("\tRearrange" + k.second.nodeName() + "Startbit:" + QString::number(k.first));
        if (k.second.nodeName() == "MUXMASK")
            result.appendChild(sortMuxmask(k.second));
        else
            result.appendChild(sortVariableState(k.second.cloneNode(true)));
    }
    return result;
}

// The values of the multiplexer keep their order; only the contents of each MUXVALUE are sorted.
// The first child and children of other kinds are copied unchanged.
QDomNode N2kXmlParser::sortMuxmask(QDomNode node)
{
    if (bVerbXml)
        debugLog("\t\tSortMuxMask");
    // The depth counts the MUXMASK levels already open, so 16 nested levels are sorted and the
    // 17th is copied as it stands. That copy ends the recursion, and the flag makes sort() reject
    // the whole result.
    if (m_sortDepth >= MAX_SORT_DEPTH) {
        m_sortTooDeep = true;
        return node.cloneNode(true);
    }
    ++m_sortDepth;
    QDomNode result = node.cloneNode(false);
    const QDomNodeList children = node.childNodes();
    if (children.size() == 0) {
        // Each return after the increment has to undo it, or later multiplexers at the same level
        // would seem deeper than they are.
        --m_sortDepth;
        return result;
    }
    result.appendChild(children.at(0).cloneNode(true));
    for (int k = 1; k < children.size(); ++k) {
        const QDomNode child = children.at(k);
        if (bVerbXml)
            debugLog("\t\tk=" + QString::number(k) + "SortMuxMask(): domNodeInChildName=" + child.nodeName());
        if (child.nodeName() == "MUXVALUE") {
            if (bVerbXml)
                debugLog("\t\tSort a MUXVALUE");
            result.appendChild(sortStartbit(child));
        } else {
            result.appendChild(child.cloneNode(true));
        }
    }
    --m_sortDepth;
    return result;
}

QDomNode N2kXmlParser::sortVariableState(QDomNode node)
{
    return node;
}

int N2kXmlParser::varState(QDomNode node)
{
    const QDomElement first = node.firstChildElement();
    if (first.tagName() != "STATE")
        return -1;
    const QDomElement value = nthChildElement(first, 2);
    const QString text = value.firstChild().nodeValue();
    debugLog(value.tagName() + "StateValue=" + text);
    return int(text.toUInt(&bStatus, 16));
}

// Writes the current document, which is the sorted one after a successful sort(). The target is
// replaced only by commit(), so a failure before it leaves an existing file as it was.
bool N2kXmlParser::dumpXML(const QString& outFileName)
{
    if (!m_pTheXmlDomDoc) {
        errorLine("\nERROR: no document to write to " + outFileName);
        return false;
    }
    QSaveFile file(outFileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered)) {
        errorLine("\nERROR: cannot write " + outFileName + ": " + file.errorString());
        return false;
    }
    QTextStream stream(&file);
    m_pTheXmlDomDoc->save(stream, 1);
    // The stream holds text in its own buffer. It has to reach the file before commit() closes it,
    // and only then does status() cover the last write.
    stream.flush();
    if (stream.status() != QTextStream::Ok || !file.commit()) {
        errorLine("\nERROR: cannot write " + outFileName + ": " + file.errorString());
        return false;
    }
    return true;
}

bool N2kXmlParser::zip(QString filename, QString zip_filename)
{
    QByteArray data;
    if (!readWhole(filename, &data))
        return false;
    return writeWhole(zip_filename, qCompress(data, 9));
}

// Reverses zip(). An empty file is packed as four zero bytes and comes back empty; any other empty
// result of qUncompress() means a failure, and then nothing is written.
bool N2kXmlParser::unZip(QString zip_filename, QString filename)
{
    QByteArray packed;
    if (!readWhole(zip_filename, &packed))
        return false;
    // The first four bytes give the length of the data: only an empty
    // original may uncompress to nothing.
    const QByteArray data = packed.size() >= 4 ? qUncompress(packed) : QByteArray();
    const bool emptyOriginal = packed.size() >= 4 && packed.startsWith(QByteArray(4, '\0'));
    if (data.isEmpty() && !emptyOriginal) {
        errorLine("\nERROR: " + zip_filename + " is no compressed file or is damaged");
        return false;
    }
    return writeWhole(filename, data);
}

// False for a source that is not in the map as well as for a PGN its definitions do not list. The
// map must be filled first, which the tool does by calling parse().
bool N2kXmlParser::SimulateLibN2kCallBackPGNfilter(quint8 srcId, quint32 pgn)
{
    // constFind() leaves the map alone, whereas operator[] would insert an empty source for an
    // unknown number.
    QMap<uint16_t, sSource>::const_iterator s = sourcesMap.constFind(srcId);
    if (s == sourcesMap.constEnd())
        return false;
    for (const sSourceDef& def : s->sourceDef)
        if (def.PGN == pgn)
            return true;
    return false;
}

// Besides printing, this checks the signal: a name already in sigMuxNameList sets bError, while a
// state table that differs from an earlier one of the same name is only logged. The caller must
// have set thisPGN, which the messages quote.
void N2kXmlParser::displaySignals(sSignal* pSignal, QString dispTab)
{
    if (bVerbHash)
        printf("%s\n", (dispTab + "\tSignal:" + pSignal->name).toUtf8().constData());
    if (sigMuxNameList.contains(pSignal->name)) {
        debugLog("!!!!! Error !!!!!" + pSignal->name + " signal redefinition, PGN" + QString::number(thisPGN));
        bError = true;
    }
    sigMuxNameList.append(pSignal->name);
    if (!pSignal->stateHash.isEmpty()) {
        bool known = false;
        for (int i = 0; i < signalEnumList.size(); ++i) {
            const sSignal* other = signalEnumList[i];
            if (other->name != pSignal->name)
                continue;
            known = true;
            const QString start = "!!! ERROR signal with states redefinition !!! PGN:" + QString::number(thisPGN) +
                                  "Signal:" + pSignal->name;
            const QString otherPgn = QString::number(i < PGNsignalEnumList.size() ? PGNsignalEnumList[i] : 0);
            if (other->length != pSignal->length)
                debugLog(start + " Lenght difference versus PGN " + otherPgn);
            else if (other->stateHash != pSignal->stateHash)
                debugLog(start + " States difference versus PGN " + otherPgn);
        }
        if (!known) {
            // The list keeps the pointer, not a copy, so the signal must not move or be destroyed
            // while the list is in use. The two lists grow together, so that index i gives a
            // signal and its PGN.
            signalEnumList.append(pSignal);
            PGNsignalEnumList.append(thisPGN);
        }
    }
    if (bVerbHash)
        for (auto it = pSignal->stateHash.constBegin(); it != pSignal->stateHash.constEnd(); ++it)
            printf("%s\n", (dispTab + "\t\t-" + QString::number(it.key()) + "=" + it.value()).toUtf8().constData());
}

void N2kXmlParser::displayMux(sMuxMask* pMuxMask, QString dispTab)
{
    dispTab += '\t';
    // Length 0 marks a multiplexer that is not there, as in a value without a nested one.
    if (pMuxMask->length == 0)
        return;
    sigMuxNameList.clear();
    muxValNameList.clear();
    if (bVerbHash)
        debugLog(dispTab + "MuxMask:" + pMuxMask->name);
    sigMuxNameList.append(pMuxMask->name);
    for (sMuxValue& value : pMuxMask->muxValueVector) {
        if (bVerbHash)
            debugLog(dispTab + "MuxVal:" + value.name);
        if (muxValNameList.contains(value.name)) {
            debugLog("!!!!! Error !!!!!" + value.name + " muxVal redefinition, PGN" + QString::number(thisPGN));
            bError = true;
        }
        muxValNameList.append(value.name);
        for (sSignal& s : value.signalVector)
            displaySignals(&s, dispTab);
        if (value.muxMask.length != 0)
            displayMux(&value.muxMask, dispTab);
    }
    if (bVerbHash)
        debugLog(dispTab + "ElseVal:" + pMuxMask->elseValue.name);
}

// Adds the names depth first, in order of first appearance, leaving out those that begin with '_'
// or are already listed: with "A" in the list, signals "_R", "A" and "B" add only "B". The name of
// the outermost mask is not added here; completeAllSignalDefinitions() does that before the call.
void N2kXmlParser::searchSignalsInMux(const sMuxMask* pMuxMask, QList<QString>* signalName)
{
    auto collect = [signalName](const QString& name) {
        if (!name.startsWith('_') && !signalName->contains(name))
            signalName->append(name);
    };
    for (const sMuxValue& value : pMuxMask->muxValueVector) {
        for (const sSignal& s : value.signalVector)
            collect(s.name);
        if (!value.muxMask.name.isEmpty() && value.muxMask.length != 0) {
            collect(value.muxMask.name);
            searchSignalsInMux(&value.muxMask, signalName);
        }
    }
}
