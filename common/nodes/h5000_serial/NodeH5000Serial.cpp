/*
 * Mirrors the settings of a serial port into dashboard values and writes them back on request.
 * connect() builds the value managers once through declare(); until then onInput() and
 * onCycleTick() return early. Reports arrive in onInput(), which turns status texts into numeric
 * codes with codeOf(), while onCycleTick() takes the user's edits and starts requestParameters()
 * or applyParameters(). Both senders address m_destination, which onInput() updates when a new
 * source address arrives. The sentence and parameter names serve as map keys and as parts of field
 * names, so renaming one also changes the fields read and sent.
 */
#include "nodes/h5000_serial/NodeH5000Serial.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "utils/system/MutexAttr.h"

#include <initializer_list>
#include <utility>

CORVANE_NODE_KIND(NodeH5000Serial, "h5000_serial");

namespace {

using namespace NodeInputManagerEnum;

// Each name yields an "Rx_" dashboard value, a "Rep_Status_" report field and a "Set_Status_"
// setting field.
const char* const ACCEPTED[] = {"AAM", "APB", "BOD", "BWC", "DPT", "GGA", "GLL", "GSA", "GSV", "HDG", "HDT", "MTW",
                                "MWV", "RMA", "RMB", "RMC", "THS", "VBW", "VHW", "VTG", "XDR", "XTE", "ZDA"};
// Same scheme as above, but the report and setting fields also end in "_out", which keeps apart a
// sentence found in both lists, such as APB.
const char* const EMITTED[] = {"AAM", "APB", "BWC", "DPT", "GGA", "GLL", "GSA", "GSV", "HDG",
                               "HDT", "MTW", "MWD", "MWV", "RMB", "RMC", "ROT", "THS", "VBW",
                               "VDR", "VHW", "VLW", "VTG", "XDR", "XTE", "ZDA"};
// The calibration parameters, in the order of their setting messages.
const char* const OTHER[] = {"BarometricPressure_Offset", "BoatSpeed_CorrectionFactor", "SeaTemperature_Offset",
                             "Heading_Offset", "Heel_Offset", "Trim_Offset"};
// Outputs 4 to 11.
const char* const REQUESTS[] = {"Req_BarometricPressure_Offset", "Req_BoatSpeed_CorrectionFactor",
                                "Req_SeaTemperature_Offset", "Req_Serial_Baudrate", "Req_Heading_Offset",
                                "Req_Heel_Offset", "Req_Trim_Offset", "Req_Serial_Mode"};

const char* const DESTINATION = "DestinationAddress";

// Adds the entries in one order to both the list and the labels, so that position i means the same
// choice in both, as codeOf() requires. The labels are null for lists whose reports are numbers or
// use other texts than the dashboard.
void fill(PredefValues& list, std::vector<std::string>* labels,
          std::initializer_list<std::pair<const char*, int32_t>> entries)
{
    for (const auto& e : entries) {
        list.add(e.first, e.second);
        if (labels)
            labels->push_back(e.first);
    }
}

// The bound is symmetric: declare() registers -limit to +limit, so SeaTemperature_Offset takes
// -100 to 100. A name without a case of its own gets 360, as the heading, heel and trim offsets
// do.
float limitOf(const std::string& name)
{
    if (name == "SeaTemperature_Offset")
        return 100.0f;
    if (name == "BarometricPressure_Offset" || name == "BoatSpeed_CorrectionFactor")
        return 1000.0f;
    return 360.0f;
}

} // namespace

NodeH5000Serial::NodeH5000Serial(const Json::Value& object) : Node(object)
{
    // "revision" is read when present and ignored; the kind has no settings.
    for (const char* s : ACCEPTED)
        m_rxMessages.emplace_back(s);
    for (const char* s : EMITTED)
        m_txMessages.emplace_back(s);
    for (const char* s : OTHER)
        m_otherParameters.emplace_back(s);
    fill(m_rxPdv, &m_rxLabels, {{"No", 0}, {"Yes", 1}});
    // The codes do not rise with the rate: "10 Hz" is 2 but "1 Hz" is 3, so they cannot be
    // compared as speeds.
    fill(m_txPdv, &m_txLabels,
         {{"OFF", 0}, {"0.5 Hz", 1}, {"10 Hz", 2}, {"1 Hz", 3}, {"2 Hz", 4}, {"4 Hz", 5}, {"5 Hz", 6}});
    fill(m_baudratePdv, nullptr,
         {{"4800", 4800}, {"9600", 9600}, {"19200", 19200}, {"38400", 38400}, {"115200", 115200}});
    fill(m_modePort1Pdv, nullptr, {{"NMEA0183", 255}, {"Unknown", UNKNOWN_MODE}});
    fill(m_modePort2Pdv, nullptr, {{"NMEA0183", 0}, {"HGS Compass", 1}, {"INDYN", 2}, {"Unknown", UNKNOWN_MODE}});
    // Reported mode texts, paired by position with the two lists above: "Quadrans" is third and so
    // gets code 2, shown as "INDYN". "Unknown" has no text here; onInput() passes its code to
    // codeOf() as the fallback.
    m_modePort1BagNames = {"NMEA0183 Configurable"};
    m_modePort2BagNames = {"NMEA0183", "HGS Compass", "Quadrans"};
}

NodeH5000Serial::~NodeH5000Serial() = default;

// The match is exact and the first one wins; "4 Hz" is found at index 5 of the transmit labels and
// gives the code in pv[5], 5. Stopping at the shorter length keeps a surplus label from reading
// past the list.
int32_t NodeH5000Serial::codeOf(const std::vector<std::string>& labels, const PredefValues& list,
                                const std::string& text, int32_t absent)
{
    for (size_t i = 0; i < labels.size() && i < list.nbPv; ++i)
        if (labels[i] == text)
            return list.pv[i].v.i;
    return absent;
}

// Creates the managers that the other methods dereference without a null test. A sentence needs
// two of them, because its report is a text that must be translated before it can update the
// numeric dashboard value.
void NodeH5000Serial::declare()
{
    StateManagement& sm = m_stateManagement;
    for (const std::string& s : m_rxMessages) {
        auto uc = std::make_shared<NodeInputManagerInt>(0, sm);
        uc->registerUcData(this, "Rx_" + s, false, 0, 1, 1, m_rxPdv, OnChange);
        m_rxUcData[s] = uc;
        auto in = std::make_shared<NodeInputManagerString>(std::string(), sm);
        in->registerInput("Rep_Status_" + s, OnInput, Pass, None, Warning);
        m_rxInputData[s] = in;
    }
    for (const std::string& s : m_txMessages) {
        auto uc = std::make_shared<NodeInputManagerInt>(0, sm);
        uc->registerUcData(this, "Tx_" + s, false, 0, 6, 1, m_txPdv, OnChange);
        m_txUcData[s] = uc;
        auto in = std::make_shared<NodeInputManagerString>(std::string(), sm);
        in->registerInput("Rep_Status_" + s + "_out", OnInput, Pass, None, Warning);
        m_txInputData[s] = in;
    }
    m_reloadParameters = std::make_shared<NodeInputManagerBool>(false, sm);
    m_reloadParameters->registerUcData(this, "Reload", false, OnChange);
    m_applyParameters = std::make_shared<NodeInputManagerBool>(false, sm);
    m_applyParameters->registerUcData(this, "Apply", false, OnChange);
    m_baudrateUcData = std::make_shared<NodeInputManagerInt>(0, sm);
    m_baudrateUcData->registerUcData(this, "Baudrate", false, 0, 200000, 1, m_baudratePdv, OnChange);
    // The baud rate is reported as a number, so one manager can serve both the dashboard and the
    // input.
    m_baudrateUcData->registerInput("Serial_BaudRate", OnChange, Warning);
    m_modeUcData = std::make_shared<NodeInputManagerInt>(0, sm);
    // Starts with the port 1 list; onInput() swaps it once a device is selected. The upper bound
    // is UNKNOWN_MODE (256), so that code and 255 both fit.
    m_modeUcData->registerUcData(this, "Mode", false, 0, UNKNOWN_MODE, 1, m_modePort1Pdv, OnChange);
    m_modeInputData = std::make_shared<NodeInputManagerString>(std::string(), sm);
    m_modeInputData->registerInput("Serial_Mode", OnInput, Pass, None, Warning);
    for (const std::string& name : m_otherParameters) {
        auto m = std::make_shared<NodeInputManagerFloat>(0.0f, sm);
        const float limit = limitOf(name);
        m->registerUcData(this, name, true, 1, -limit, limit, 0.1f, emptyPdv, OnChange, Pass, None);
        m->registerInput(name, OnInput, FilterOut, Warning, Warning);
        m_otherParametersUcData[name] = m;
    }
    m_sourceAddress = std::make_shared<NodeInputManagerInt>(0, sm);
    m_sourceAddress->registerInput("SelectedDeviceSA", OnChange, Warning);
    m_selectedPort = UNSET;
}

bool NodeH5000Serial::connect()
{
    {
        MutexLock lock(m_nodeMutex);
        // A repeated connect() must neither register the values twice nor replace managers that
        // already hold settings.
        if (!m_declared) {
            m_declared = true;
            declare();
        }
        // Staggers the periodic refresh between nodes: index 7 starts at 7 and first refreshes on
        // its 13th tick, index 12 starts at 2 and does so on its 18th.
        m_cycleCount = uint8_t(getNodeIndex() % 10);
    }
    return Node::connect();
}

// A substring search, so the device name may carry more text around the port name. Callers treat
// any other name as port 2.
bool NodeH5000Serial::onPort1() const
{
    return m_selectedPort.find(PORT_1_NAME) != std::string::npos;
}

void NodeH5000Serial::onInput(const NodeData* data, uint8_t, uint8_t)
{
    // Before declare() the maps are empty, and operator[] would hand out null pointers below.
    if (!m_declared)
        return;
    if (getState() != OPERATIONAL)
        setState(OPERATIONAL, "", false);

    for (const std::string& s : m_rxMessages) {
        NodeInputManagerString& in = *m_rxInputData[s];
        in.setFromInput(data);
        // An unlisted text becomes -1, which is no code of the list and so cannot pass for a real
        // setting such as 0 ("No").
        if (in.isNew())
            m_rxUcData[s]->setManually(codeOf(m_rxLabels, m_rxPdv, in.getValue(), -1));
    }
    for (const std::string& s : m_txMessages) {
        NodeInputManagerString& in = *m_txInputData[s];
        in.setFromInput(data);
        if (in.isNew())
            m_txUcData[s]->setManually(codeOf(m_txLabels, m_txPdv, in.getValue(), -1));
    }
    m_baudrateUcData->setFromInput(data);

    m_modeInputData->setFromInput(data);
    // A mode reported before any device is selected is dropped: which
    // port's list it belongs to is not known.
    const bool modeIsNew = m_modeInputData->isNew();
    const std::string mode = m_modeInputData->getValue();
    if (modeIsNew && m_selectedPort != UNSET) {
        Log << getName() << ": selected device " << m_selectedPort << std::endl;
        // The port is the one known from earlier messages, since this message's device name is
        // only taken further down.
        const bool port1 = onPort1();
        m_modeUcData->setManually(port1 ? codeOf(m_modePort1BagNames, m_modePort1Pdv, mode, UNKNOWN_MODE)
                                        : codeOf(m_modePort2BagNames, m_modePort2Pdv, mode, UNKNOWN_MODE));
    }

    for (const std::string& name : m_otherParameters)
        m_otherParametersUcData[name]->setFromInput(data);

    m_sourceAddress->setFromInput(data);
    // NMEA 2000 input nodes deliver the name as UTF-8 bytes (Opaque); a text
    // value is taken as well.
    const NodeDataValue& name = data->get("SelectedDeviceName");
    std::string selected;
    if (name.isString())
        selected = name.asString();
    else if (name.isOpaque())
        selected.assign(name.opaqueData(), name.opaqueSize());
    // A message without a name, or with an empty one, keeps the earlier selection.
    if (!selected.empty())
        m_selectedPort = selected;
    // The address is stored before the requests go out, because sendOne() copies it into each
    // message. The name was taken just above, so the mode list offered fits the new device.
    if (m_sourceAddress->isNew()) {
        m_destination = m_sourceAddress->getValue();
        requestParameters();
        if (UcDataValue* mode = findUcDataValue("Mode"))
            mode->updatePredefValues(onPort1() ? m_modePort1Pdv : m_modePort2Pdv);
    }
}

// Only takes the edits over; nothing is sent to the device until applyParameters() runs.
void NodeH5000Serial::refreshFromDashboard()
{
    for (const std::string& s : m_rxMessages)
        m_rxUcData[s]->setFromDashboard();
    for (const std::string& s : m_txMessages)
        m_txUcData[s]->setFromDashboard();
    m_baudrateUcData->setFromDashboard();
    m_modeUcData->setFromDashboard();
    for (const std::string& name : m_otherParameters)
        m_otherParametersUcData[name]->setFromDashboard();
}

void NodeH5000Serial::onCycleTick()
{
    MutexLock lock(m_nodeMutex);
    if (!m_declared)
        return;
    // The counter runs up to 19, so the settings are refreshed on one tick in 20, while the two
    // buttons below are polled on every tick.
    if (++m_cycleCount > 19) {
        m_cycleCount = 0;
        refreshFromDashboard();
    }
    m_reloadParameters->setFromDashboard();
    // The value is tested too, so that a button going back to false sends nothing.
    if (m_reloadParameters->isNew() && m_reloadParameters->getValue())
        requestParameters();
    m_applyParameters->setFromDashboard();
    if (m_applyParameters->isNew() && m_applyParameters->getValue()) {
        // What the dashboard shows is what gets applied, even when the
        // user presses "Apply" before the periodic refresh took it.
        refreshFromDashboard();
        applyParameters();
    }
}

// Reuses the output's own entry in m_nodeData. The destination is written again on each send
// because the selected device may have changed; it is 0 until an address has arrived.
void NodeH5000Serial::sendOne(uint8_t output, const char* name, int32_t value)
{
    NodeData& out = m_nodeData[output];
    out[DESTINATION] = m_destination;
    out[name] = value;
    send(&out, output);
}

// The answers come back later through onInput(). The index in REQUESTS is the offset from output
// 4, so "Req_Trim_Offset" at index 6 leaves on output 10 and reordering the array would misroute
// requests.
void NodeH5000Serial::requestParameters()
{
    sendOne(OUT_REQ_N183_OUT, "Req_N183_Out", 1);
    sendOne(OUT_REQ_N183_IN, "Req_N183_In", 1);
    for (uint8_t i = 0; i < sizeof REQUESTS / sizeof *REQUESTS; ++i)
        sendOne(uint8_t(OUT_REQ_FIRST + i), REQUESTS[i], 1);
}

// Sends the whole set, changed or not: one message per direction for the sentences, then one per
// remaining setting.
void NodeH5000Serial::applyParameters()
{
    NodeData& rx = m_nodeData[OUT_SET_RX];
    rx[DESTINATION] = m_destination;
    for (const std::string& s : m_rxMessages)
        rx["Set_Status_" + s] = int32_t(m_rxUcData[s]->getValue());
    send(&rx, OUT_SET_RX);
    NodeData& tx = m_nodeData[OUT_SET_TX];
    tx[DESTINATION] = m_destination;
    for (const std::string& s : m_txMessages)
        tx["Set_Status_" + s + "_out"] = int32_t(m_txUcData[s]->getValue());
    send(&tx, OUT_SET_TX);
    sendOne(OUT_SET_BAUDRATE, "Set_Serial_BaudRate", m_baudrateUcData->getValue());
    sendOne(OUT_SET_MODE, "Set_Serial_Mode", m_modeUcData->getValue());
    // The position in OTHER picks the output: BarometricPressure_Offset goes to 14, Trim_Offset to
    // 19. sendOne() is not used because its int32_t value would drop the fraction of these floats.
    for (size_t i = 0; i < m_otherParameters.size(); ++i) {
        const std::string& name = m_otherParameters[i];
        NodeData& out = m_nodeData[uint8_t(OUT_SET_FIRST_OTHER + i)];
        out[DESTINATION] = m_destination;
        out["Set_" + name] = m_otherParametersUcData[name]->getValue();
        send(&out, uint8_t(OUT_SET_FIRST_OTHER + i));
    }
}
