#pragma once
// "h5000_serial": reads and changes, from the dashboard, the settings of a
// serial expansion port of a B&G H5000 processor: the NMEA 0183 sentences it
// accepts and emits (with their rates), its baud rate and mode, and six
// calibration offsets. The processor's reports arrive as named fields from
// NMEA 2000 input nodes and are mirrored into dashboard values; "Reload"
// (or a newly selected device) sends the request messages, "Apply" the
// setting messages, each addressed by "DestinationAddress".

#include "nodes/Node.h"
#include "nodes/NodeInputManager.h"
#include "nodes/StateManagement.h"
#include "nodes/UcDataValue.h"

#include <cstdint>
#include <json/value.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

class NodeH5000Serial : public Node
{
public:
    static constexpr const char* UNSET = "Unset";
    static constexpr const char* PORT_1_NAME = "H5000 Serial Expansion Port 1";
    static constexpr uint8_t OUT_REQ_N183_OUT = 0;
    static constexpr uint8_t OUT_REQ_N183_IN = 1;
    static constexpr uint8_t OUT_SET_RX = 2;
    static constexpr uint8_t OUT_SET_TX = 3;
    static constexpr uint8_t OUT_REQ_FIRST = 4;
    static constexpr uint8_t OUT_SET_BAUDRATE = 12;
    static constexpr uint8_t OUT_SET_MODE = 13;
    static constexpr uint8_t OUT_SET_FIRST_OTHER = 14;
    static constexpr int32_t UNKNOWN_MODE = 256;

    explicit NodeH5000Serial(const Json::Value& object);
    ~NodeH5000Serial() override;

    bool connect() override;
    void onCycleTick() override;
    void onInput(const NodeData* data, uint8_t input, uint8_t channel) override;

    // The code of `text` by its position in `labels`, taken from `list`;
    // `absent` when the text is not listed.
    static int32_t codeOf(const std::vector<std::string>& labels, const PredefValues& list, const std::string& text,
                          int32_t absent);

private:
    void declare();
    bool onPort1() const;
    void refreshFromDashboard();
    void requestParameters();
    void applyParameters();
    void sendOne(uint8_t output, const char* name, int32_t value);

    StateManagement m_stateManagement;
    bool m_declared = false;
    uint8_t m_cycleCount = 0;
    PredefValues emptyPdv;
    std::vector<std::string> m_rxMessages;
    std::map<std::string, std::shared_ptr<NodeInputManagerInt>> m_rxUcData;
    std::map<std::string, std::shared_ptr<NodeInputManagerString>> m_rxInputData;
    PredefValues m_rxPdv;
    std::vector<std::string> m_rxLabels;
    std::vector<std::string> m_txMessages;
    std::map<std::string, std::shared_ptr<NodeInputManagerInt>> m_txUcData;
    std::map<std::string, std::shared_ptr<NodeInputManagerString>> m_txInputData;
    PredefValues m_txPdv;
    std::vector<std::string> m_txLabels;
    std::shared_ptr<NodeInputManagerBool> m_reloadParameters;
    std::shared_ptr<NodeInputManagerBool> m_applyParameters;
    std::shared_ptr<NodeInputManagerInt> m_sourceAddress;
    // The selected device's address, as last taken from m_sourceAddress.
    int32_t m_destination = 0;
    std::string m_selectedPort = UNSET;
    std::shared_ptr<NodeInputManagerInt> m_baudrateUcData;
    PredefValues m_baudratePdv;
    std::shared_ptr<NodeInputManagerInt> m_modeUcData;
    std::shared_ptr<NodeInputManagerString> m_modeInputData;
    PredefValues m_modePort1Pdv;
    std::vector<std::string> m_modePort1BagNames;
    PredefValues m_modePort2Pdv;
    std::vector<std::string> m_modePort2BagNames;
    std::vector<std::string> m_otherParameters;
    std::map<std::string, std::shared_ptr<NodeInputManagerFloat>> m_otherParametersUcData;
};
