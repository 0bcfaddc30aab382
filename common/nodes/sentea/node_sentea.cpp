/*
 * Reads a sensor file and an equation file in the constructor, binds their names into one symbol
 * table and then compiles the equations against it. connect() makes the UDP thread, onStart()
 * starts it, and udpDataCallback() takes each datagram through parseUdpData(), setFBGsValues() and
 * evaluateTranducers() before the outputs are sent. The equations see new values because the table
 * is bound to the value members of the sensors and transducers, which therefore must not move once
 * bound. The node mutex is held for a whole datagram, so toggle() and the cycle tick cannot switch
 * decoding in the middle of one.
 */
#include "nodes/sentea/node_sentea.h"

#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/UserFiles.h"
#include "nodes/hyperion/hyperion_config.h"
#include "nodes/udp/ThreadUdp.h"
#include "utils/Utils.h"
#include "utils/network/PortSettings.h"
#include "utils/system/MutexAttr.h"
#include "web/WebHooks.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fstream>

CORVANE_NODE_KIND(NodeSentea, "sentea");

namespace {

// The route asks the node by name; installed before main() runs, so before
// the web server starts and without racing its workers.
const bool g_routeHooked = WebHooks::setNodeKind(
    "/api/v1/sentea", {[](NodeBase* node) { return dynamic_cast<NodeSentea*>(node) != nullptr; },
                       [](NodeBase* node) { return static_cast<NodeSentea*>(node)->getKnownVariables(); },
                       [](NodeBase* node) { static_cast<NodeSentea*>(node)->toggle(); }});

const char* const DISABLED = "Disabled";
const char* const TAG = "Sentea: ";

// Numbers of the datagram: little-endian.
uint8_t byteAt(const uint8_t* bytes, size_t offset)
{
    return bytes[offset];
}

double doubleAt(const uint8_t* bytes, size_t offset)
{
    // Copied with memcpy because the offsets are not multiples of eight (15 and 23 in the header).
    // The caller must have checked that eight bytes follow the offset.
    uint64_t raw;
    memcpy(&raw, bytes + offset, sizeof raw);
    raw = le64toh(raw);
    double d;
    memcpy(&d, &raw, sizeof d);
    return d;
}

// One text line without its line end (either convention).
bool nextLine(std::istream& in, std::string& line)
{
    // getline drops only the "\n", so the "\r" of a Windows file is still at the end. A last line
    // without a line end is returned too.
    if (!std::getline(in, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool blank(const std::string& line)
{
    // True for an empty line as well, since all_of holds on an empty range. The cast matters:
    // isspace is undefined for negative char values.
    return std::all_of(line.begin(), line.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

void removeAll(std::string& text, const char* characters)
{
    // strchr also finds the terminating NUL of its list, so without the first test NUL characters
    // in the text would be removed too.
    text.erase(std::remove_if(text.begin(), text.end(), [&](char c) { return c != '\0' && strchr(characters, c); }),
               text.end());
}

// The reason names the three characters received; bytes that are not
// printable show as "?".
std::string printable(const char* bytes, size_t n)
{
    std::string text(bytes, n);
    for (char& c : text)
        if (!std::isprint(static_cast<unsigned char>(c)))
            c = '?';
    return text;
}

} // namespace

NodeSentea::NodeSentea(const Json::Value& value) : ThreadedNode(value)
{
    (void)g_routeHooked;

    // "revision" is read and ignored.
    std::string reason;
    if (!PortSettings::port(value, "localport", m_localPort, reason)) {
        setState(ERROR, reason, true);
        return;
    }
    m_filterIP = PortSettings::text(value, "filterip");
    m_outPeaks = PortSettings::flag(value, "outpeaks", false);
    const Json::Value& unwanted = TopologyFile::at(value, "unwanted_vars");
    if (unwanted.isArray())
        for (const Json::Value& entry : unwanted)
            if (TopologyFile::at(entry, "name").isString())
                m_unwantedVars.insert(entry["name"].asString());

    const std::string userFiles = Configuration::getConfDir() + "/userfiles/";
    const std::string csvFile = PortSettings::text(value, "csvFile");
    if (csvFile.empty() || csvFile.find(".csv") == std::string::npos || !UserFiles::staysInside(csvFile)) {
        setState(ERROR, "Please specify a valid .csv sensor definition file", true);
        return;
    }
    if (!readFBGsDefinitions(userFiles + csvFile))
        return;
    const std::string iniFile = PortSettings::text(value, "iniFile");
    if (iniFile.empty() || iniFile.find(".ini") == std::string::npos || !UserFiles::staysInside(iniFile)) {
        setState(ERROR, "Please specify a valid .ini sensor equation file", true);
        return;
    }
    if (!readTransducersDefinitions(userFiles + iniFile))
        return;

    for (const std::unique_ptr<Transducer>& t : m_transducers) {
        t->compiledExpression.register_symbol_table(m_symbolTable);
        // A failed equation does not end the loop, so the remaining transducers still get their
        // outputs and their entry in the known variables. While the ERROR state lasts, connect()
        // makes no UDP thread.
        if (!m_parser.compile(t->expression, t->compiledExpression)) {
            setState(ERROR, "Failed to compile: " + m_parser.error(), false);
            t->enabled = false;
        }
        // An unwanted transducer gets no output and is not evaluated, so its variable stays NaN
        // for an equation that names it. An enabled one has an output from here on, and
        // evaluateTranducers() relies on that without testing the pointer.
        if (m_unwantedVars.count(t->ID)) {
            t->enabled = false;
        } else {
            NodeDataValue& out = m_nodeData[0][t->ID];
            out = float(NAN);
            out.setUnit(t->unit);
            if (t->unit == PhysicalUnit::MICROSTRAIN)
                HyperionConfig::preferNoDecimals(out);
            t->output = &out;
        }
        m_knownData.add(t->ID, t->unit);
    }
    m_once = false;
    m_maxNbPeaks.fill(0);
}

// The thread is halted before anything is deleted, because its callback uses this node and its
// members.
NodeSentea::~NodeSentea()
{
    // A thread made but never started (or already joined) ends here too.
    if (m_pThreadUdp)
        m_pThreadUdp->halt();
    delete m_pThreadUdp;
    delete m_ucEnable;
}

// ---- Files ----

bool NodeSentea::openPastFirstLine(std::ifstream& in, const std::string& path, const char* what)
{
    in.open(path);
    if (!in) {
        setState(ERROR, std::string("Unable to open ") + what, true);
        return false;
    }
    std::string first;
    // An empty file fails here. The content of the first line is not looked at, so a definition
    // placed there is lost.
    if (!nextLine(in, first)) {
        setState(ERROR, std::string("Unable to read ") + what, true);
        return false;
    }
    return true;
}

// Each usable line becomes one FBG, owned by the list of its fibre and bound by name to the symbol
// table. Bad lines are logged and skipped without failing the node.
bool NodeSentea::readFBGsDefinitions(const std::string& path)
{
    std::ifstream in;
    if (!openPastFirstLine(in, path, "csv sensor definition file"))
        return false;
    std::string line;
    std::vector<FBG*> inFileOrder;
    for (unsigned lineNo = 2; nextLine(in, line); ++lineNo) {
        if (blank(line))
            continue;
        // Empty pieces between two ";" are not fields.
        const std::vector<std::string> fields = Utils::split(line, ";");
        // Fields 0, 3, 5, 6 and 7 are used. As empty pieces do not count, a line of eight columns
        // with one left empty has seven fields and is skipped.
        if (fields.size() < 8) {
            Log << TAG << path << " line " << lineNo << ": " << fields.size()
                << " fields, a sensor needs 8: line skipped" << std::endl;
            continue;
        }
        // Text without a number gives 0, which the range test rejects. The test also protects the
        // index below, where fibre 1 is entry 0.
        const long fibre = strtol(fields[3].c_str(), nullptr, 10);
        if (fibre < 1 || fibre > MAX_CHANNELS) {
            Log << TAG << path << " line " << lineNo << ": fibre " << fields[3] << " is not 1 to "
                << int(MAX_CHANNELS) << ": line skipped" << std::endl;
            continue;
        }
        std::unique_ptr<FBG> fbg(new FBG);
        fbg->name = fields[0];
        // A sensor written "S 1" is bound as "S1", which is the spelling the equations have to
        // use.
        fbg->name.erase(std::remove_if(fbg->name.begin(), fbg->name.end(),
                                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
                        fbg->name.end());
        fbg->reference = strtod(fields[5].c_str(), nullptr);
        fbg->waveLenMin = strtod(fields[6].c_str(), nullptr);
        fbg->waveLenMax = strtod(fields[7].c_str(), nullptr);
        // The table keeps using this value member, so the FBG lives on the heap: its address holds
        // when the unique_ptr is moved and the vector grows.
        m_symbolTable.add_variable(fbg->name, fbg->value);
        inFileOrder.push_back(fbg.get());
        m_fbgs[size_t(fibre - 1)].push_back(std::move(fbg));
    }
    // Every name first, then the references: a sensor named like another's
    // reference ("S1_0") keeps its name.
    for (FBG* fbg : inFileOrder)
        m_symbolTable.add_constant(fbg->name + "_0", fbg->reference);
    // The windows are given in the order of m_fbgs[f], so window i belongs to sensor i.
    // setFBGsValues() depends on this match.
    for (size_t f = 0; f < MAX_CHANNELS; ++f) {
        std::vector<FbgPeakAssigner::Window> windows;
        for (const std::unique_ptr<FBG>& fbg : m_fbgs[f])
            windows.push_back({fbg->waveLenMin, fbg->waveLenMax});
        m_assigners[f].setWindows(windows);
    }
    return true;
}

// Scans for tag lines and keeps at most one open transducer and one open constant, which the lines
// after the name fill in. A tag line that matches none of the names is ignored.
bool NodeSentea::readTransducersDefinitions(const std::string& path)
{
    std::ifstream in;
    if (!openPastFirstLine(in, path, "ini sensor equation file"))
        return false;
    std::string line;
    // The file is a list of clusters; a tag line names what the line after
    // it holds, after its five-character opening tag, up to the next "<".
    unsigned lineNo = 1;
    auto valueLine = [&](const char* what, std::string& value) {
        std::string next;
        if (!nextLine(in, next)) {
            Log << TAG << path << " line " << lineNo << ": no line with the " << what << std::endl;
            return false;
        }
        ++lineNo;
        // substr throws when its start is past the end of the text. Exactly five characters pass
        // and give an empty value.
        if (next.size() < 5) {
            Log << TAG << path << " line " << lineNo << ": too short for the " << what << ": line skipped"
                << std::endl;
            return false;
        }
        // For "<Val>T1</Val>" the next "<" is at 7, so two characters from position 5 are taken:
        // "T1". Without another "<" the count is huge and substr takes the rest of the line.
        value = next.substr(5, next.find('<', 5) - 5);
        return true;
    };

    std::unique_ptr<Transducer> transducer;
    std::unique_ptr<Constant> constant;
    bool constantHasValue = false;
    // Stores what is open and leaves both pointers null, so a second call in a row does nothing.
    // It runs at each new name as well as at "</Cluster>", so a missing closing tag does not lose
    // the entry before.
    auto endCluster = [&]() {
        if (transducer) {
            transducer->value = NAN;
            transducer->enabled = true;
            m_transducers.push_back(std::move(transducer));
        }
        if (constant) {
            if (constantHasValue)
                m_symbolTable.add_constant(constant->name, constant->value);
            else
                Log << TAG << path << ": constant " << constant->name << " has no value: not defined" << std::endl;
            constant.reset();
        }
    };

    while (nextLine(in, line)) {
        ++lineNo;
        std::string value;
        if (line.find("<Name>sensorname</Name>") != std::string::npos) {
            endCluster();
            if (!valueLine("transducer name", value))
                continue;
            if (value.empty()) {
                Log << TAG << path << " line " << lineNo << ": transducer without a name: skipped" << std::endl;
                continue;
            }
            transducer.reset(new Transducer);
            transducer->ID = value;
        } else if (line.find("<Name>equation input</Name>") != std::string::npos) {
            // valueLine() comes first in the condition so that the value line is consumed even
            // when no transducer is open, as after a name that was skipped.
            if (valueLine("equation", value) && transducer) {
                removeAll(value, "{}");
                transducer->expression = value;
            }
        } else if (line.find("<Name>unit</Name>") != std::string::npos) {
            if (valueLine("unit", value) && transducer)
                setTransducerUnit(transducer.get(), value);
        } else if (line.find("<Name>constant name</Name>") != std::string::npos) {
            endCluster();
            if (!valueLine("constant name", value))
                continue;
            // Braces are taken out here as in the equations, so "{K}" in either place means the
            // same name.
            removeAll(value, "{}");
            constant.reset(new Constant);
            constant->name = value;
            constantHasValue = false;
        } else if (line.find("<Name>value</Name>") != std::string::npos) {
            if (valueLine("constant value", value) && constant) {
                constant->value = strtod(value.c_str(), nullptr);
                constantHasValue = true;
            }
        } else if (line.find("</Cluster>") != std::string::npos) {
            endCluster();
        }
    }
    // Stores an entry still open when the file ends without "</Cluster>".
    endCluster();
    // Constants were bound as they came; the transducers follow them.
    for (const std::unique_ptr<Transducer>& t : m_transducers)
        m_symbolTable.add_variable(t->ID, t->value);
    return true;
}

PhysicalUnit::UNIT NodeSentea::setTransducerUnit(Transducer* transducer, const std::string& unitName)
{
    HyperionConfig::MeasurementType type;
    // "Custom" is not a unit name of these files.
    const bool known = HyperionConfig::measurementTypeOf(unitName, type) && type != HyperionConfig::Custom;
    transducer->unit = known ? HyperionConfig::unitOf(type) : PhysicalUnit::UNSET;
    return transducer->unit;
}

// ---- Life cycle ----

bool NodeSentea::connect()
{
    // A second call makes no second thread. If "Enable" cannot be declared there is no thread
    // either, and m_ucEnable stays null, which the tick, input and toggle methods test for.
    if (!disabled() && getState() != ERROR && !m_pThreadUdp) {
        m_ucEnable = declareBooleanUcDataValue("Enable", true, true);
        if (m_ucEnable) {
            // The saved choice is taken over before the thread exists, so the first datagram
            // already obeys it.
            m_enabled.store(m_ucEnable->asBoolean());
            m_pThreadUdp = new ThreadUdp("Udp-" + getName(), this, m_localPort, false, m_filterIP);
            // A datagram of eight fibres of 40 peaks is 2720 bytes: any
            // size a UDP datagram can have is taken whole.
            m_pThreadUdp->setReceiveSize(ThreadUdp::MAX_DATAGRAM);
            m_pThreadUdp->setInputCallback(&NodeSentea::udpDataCallback, this);
        }
    }
    return ThreadedNode::connect();
}

void NodeSentea::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadUdp)
        m_pThreadUdp->start();
}

void NodeSentea::onStop()
{
    ThreadedNode::onStop();
    if (m_pThreadUdp)
        m_pThreadUdp->halt();
}

// Callers must have checked m_ucEnable. "withDashboard" is false when the change came from
// "Enable" itself, which then needs no writing back.
void NodeSentea::switchDecoding(bool on, bool withDashboard)
{
    m_enabled.store(on);
    if (withDashboard)
        m_ucEnable->setVal(on);
    setState(on ? OPERATIONAL : WARNING, on ? "" : DISABLED, false);
}

void NodeSentea::onCycleTick()
{
    if (!m_ucEnable)
        return;
    // Under the node mutex: an input or a toggle changes the flag and
    // "Enable" together, and this copy must not fall between the two.
    MutexLock lock(m_nodeMutex);
    // A value that is not Boolean is logged and reads false.
    const bool wanted = m_ucEnable->asBoolean();
    // Acting only on a difference keeps the tick from overwriting a state set since, such as the
    // warning of a bad datagram.
    if (wanted != m_enabled.load())
        switchDecoding(wanted, false);
}

void NodeSentea::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!m_ucEnable)
        return;
    auto first = message->begin();
    // Only the first value of the message is looked at, whatever its name. An empty message gets
    // the same warning as a value of another type.
    if (first == message->end() || !first->second->isBoolean()) {
        setState(WARNING, "Only boolean are allowed as Enable input", false);
        return;
    }
    const bool wanted = first->second->asBoolean();
    if (wanted != m_enabled.load())
        switchDecoding(wanted, true);
}

void NodeSentea::toggle()
{
    if (!m_ucEnable)
        return;
    // Reading the flag and storing its opposite are one step under the lock, so two toggles at the
    // same time cancel out instead of both storing the same value.
    MutexLock lock(m_nodeMutex);
    switchDecoding(!m_enabled.load(), true);
}

// ---- Datagrams ----

void NodeSentea::udpDataCallback(void* node, const char* bytes, size_t length)
{
    NodeSentea* self = static_cast<NodeSentea*>(node);
    MutexLock lock(self->m_nodeMutex);
    // The first datagram sets the state whatever it holds, even while decoding is off.
    if (!self->m_once) {
        self->m_once = true;
        if (self->decoding())
            self->setState(OPERATIONAL, "", false);
        else
            self->setState(WARNING, DISABLED, false);
    }
    if (self->decoding())
        self->parseUdpData(bytes, length);
}

// Walks the blocks as parseUdpData() does, testing that a block header is there before reading
// from it. The caller must have made sure that byte 31, the block count, exists.
bool NodeSentea::blocksFit(const uint8_t* bytes, size_t length)
{
    size_t offset = HEADER_SIZE;
    for (unsigned block = 0; block < byteAt(bytes, 31); ++block) {
        if (length < offset + BLOCK_HEADER_SIZE)
            return false;
        const uint8_t fibre = byteAt(bytes, offset);
        if (fibre < 1 || fibre > MAX_CHANNELS)
            return false;
        // A block is 16 bytes and 8 per peak. Two fibres with 2 and 3 peaks move the offset from
        // 32 to 64 and then to 104, the smallest length accepted for them. Bytes after the last
        // block are allowed.
        offset += BLOCK_HEADER_SIZE + 8 * size_t(byteAt(bytes, offset + 15));
        if (offset > length)
            return false;
    }
    return true;
}

// "cached" is a reference to the member pointer, so the name is looked up and the unit set only on
// the first write. This relies on the entry staying in place while others are added to the
// message.
NodeDataValue& NodeSentea::outValue(NodeDataValue*& cached, const char* name, PhysicalUnit::UNIT unit)
{
    if (!cached) {
        cached = &m_nodeData[1][name];
        cached->setUnit(unit);
    }
    return *cached;
}

NodeDataValue& NodeSentea::peakValue(size_t f, uint8_t k)
{
    NodeDataValue*& cached = m_peakValues[f][k];
    if (!cached) {
        // Fibres are numbered from 1 in the name but peaks from 0: f = 0 and k = 2 give
        // "Peak_1-2". The caller must have sized m_peakValues[f] beyond k.
        cached = &m_nodeData[1]["Peak_" + std::to_string(f + 1) + "-" + std::to_string(k)];
        cached->setUnit(PhysicalUnit::NANOMETERS);
    }
    return *cached;
}

void NodeSentea::parseUdpData(const char* text, size_t length)
{
    // A header and one block without peaks are exactly 48 bytes, so such a datagram is dropped
    // here with no state change and nothing sent. The test also covers the fixed header reads
    // below.
    if (length <= MIN_DATAGRAM)
        return;
    if (memcmp(text, "202", 3) != 0) {
        setState(WARNING, "Bad msg format received: " + printable(text, 3) + "(should be 202)", false);
        return;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    // The whole datagram is checked before anything of it is taken.
    if (!blocksFit(bytes, length)) {
        setState(WARNING, "Bad msg format received: bad fibre block", false);
        return;
    }
    // Output 1 exists only when the node is wired with two outputs.
    const bool out1 = getNbOutputs() > 1;
    if (out1) {
        outValue(m_tempSpectro, "TemperatureSpectro", PhysicalUnit::CELSIUS) = float(doubleAt(bytes, 15));
        outValue(m_tempLightSource, "TemperatureLightSource", PhysicalUnit::CELSIUS) = float(doubleAt(bytes, 23));
        outValue(m_nbFibers, "NbFibers", PhysicalUnit::UNSET) = byteAt(bytes, 31);
    }
    // A fibre missing from this datagram is left without peaks, so its sensors become NaN rather
    // than keeping old wavelengths.
    for (std::vector<double>& peaks : m_peaks)
        peaks.clear();
    size_t offset = HEADER_SIZE;
    for (unsigned block = 0; block < byteAt(bytes, 31); ++block) {
        const uint8_t fibre = byteAt(bytes, offset);
        const size_t f = size_t(fibre - 1);
        const uint8_t count = byteAt(bytes, offset + 15);
        const bool peaksOut = out1 && m_outPeaks;
        if (out1) {
            // One digit is enough because blocksFit() only let fibres 1 to 8 through: fibre 3
            // gives "NbPeaks_3".
            const char name[] = {'N', 'b', 'P', 'e', 'a', 'k', 's', '_', char('0' + fibre), '\0'};
            outValue(m_nbPeaks[f], name, PhysicalUnit::UNSET) = count;
        }
        // Sized for the larger of the present and the highest earlier count, since the loops below
        // index up to either. New entries are null until peakValue() fills them.
        if (peaksOut && m_peakValues[f].size() < std::max(count, m_maxNbPeaks[f]))
            m_peakValues[f].resize(std::max(count, m_maxNbPeaks[f]), nullptr);
        for (uint8_t k = 0; k < count; ++k) {
            const double peak = doubleAt(bytes, offset + BLOCK_HEADER_SIZE + 8 * size_t(k));
            // The equations work on the full double; only the copy on output 1 is cut to single
            // precision.
            m_peaks[f].push_back(peak);
            if (peaksOut)
                peakValue(f, k) = float(peak);
        }
        // The maximum never goes down. After 5 peaks, a datagram with 3 sets peaks 3 and 4 to NaN
        // and keeps 5, so they stay NaN until reported again.
        if (count < m_maxNbPeaks[f]) {
            // Peaks this fibre reported before and not now.
            if (peaksOut)
                for (uint8_t k = count; k < m_maxNbPeaks[f]; ++k)
                    peakValue(f, k) = float(NAN);
        } else {
            m_maxNbPeaks[f] = count;
        }
        offset += BLOCK_HEADER_SIZE + 8 * size_t(count);
    }
    setFBGsValues();
    evaluateTranducers();
    send(&m_nodeData[0], 0);
    if (out1)
        send(&m_nodeData[1], 1);
}

void NodeSentea::setFBGsValues()
{
    for (size_t f = 0; f < MAX_CHANNELS; ++f) {
        FbgPeakAssigner& assigner = m_assigners[f];
        if (assigner.size() == 0)
            continue;
        // The assigner answers with one entry per window: the index of the peak it took in
        // m_peaks[f], or NONE. A sensor without a peak gets NaN, so its last wavelength is not
        // used again.
        assigner.assign(m_peaks[f].data(), m_peaks[f].size());
        const std::vector<int32_t>& taken = assigner.windowPeak();
        for (size_t i = 0; i < taken.size(); ++i) {
            FBG& fbg = *m_fbgs[f][i];
            fbg.assigned = taken[i] != FbgPeakAssigner::NONE;
            fbg.value = fbg.assigned ? m_peaks[f][size_t(taken[i])] : NAN;
        }
    }
}

void NodeSentea::evaluateTranducers()
{
    for (const std::unique_ptr<Transducer>& t : m_transducers) {
        if (!t->enabled)
            continue;
        // The result goes into the variable bound under the transducer's name. An equation later
        // in the file that names it gets this datagram's value, while an earlier one gets the
        // previous result, NaN at first.
        t->value = t->compiledExpression.value();
        *t->output = float(t->value);
    }
}
