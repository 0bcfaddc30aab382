#pragma once
// "polar": the boat's performance against its polar. From the true wind
// (input 0) and each boat speed (input 1) it sends the VMG, the polar's
// target speed at the present wind, the best VMG on the present point of
// sailing with its angle and speed, and the two ratios in percent; a boat
// speed that comes while the wind is unknown is computed when the wind comes,
// whichever path brought either first. Up to 16
// polar files (sets) are configured; one is selected by input 3, by the
// saved "TableSelector" dashboard value or from the dashboard. The polar can
// be replaced on input 2 or edited as the "PolarTable" dashboard table
// (written back with "saveOnChange"); a file changed by another program is
// reloaded at once, and a file that does not load leaves the polar in use.

#include "nodes/polar/PolarTable.h"
#include "nodes/polar/TableNodeSupport.h"
#include "nodes/wind/WindStage.h"

#include <memory>
#include <string>
#include <vector>

class ScalarUcDataValue;
class TableUcDataValue;

class NodePolar : public WindNode
{
public:
    static constexpr uint8_t TW_INPUT = 0;
    static constexpr uint8_t BSP_INPUT = 1;
    static constexpr uint8_t TABLE_INPUT = 2;
    static constexpr uint8_t SELECT_INPUT = 3;

    explicit NodePolar(const Json::Value& object);
    ~NodePolar() override;

    void onStart() override;
    void onStop() override;
    Json::Value curvesToJson() const override;
    bool connect() override;
    void onCycleTick() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    // The file watcher's callback (also fed crafted batches by tests).
    static void onInotify(void* arg, const char* events, size_t length);

    // Read-only views for tests, under the node mutex.
    uint8_t selectedSet();
    std::vector<std::string> setNames();

private:
    void onBoatSpeed(const NodeData* msg);
    // The results for the last boat speed and the present wind.
    void compute();
    void onTable(const NodeData* msg);
    void onSelect(const NodeData* msg);
    // Loads the selected set into the spare table; on success it becomes the
    // table in use. "" or the reason, with the state it calls for: ERROR for
    // a file that does not read, WARNING for one that holds no table.
    std::string load(NodeState& severity);
    // Applies an edit answer: "" publishes the new table, "No Change" does
    // nothing, anything else is `refusal` with the answer.
    void afterUpdate(const std::string& answer, NodeState refusal);
    std::string update(const float* cells, uint8_t rows, uint8_t cols);
    void setChange(uint8_t previous);
    // A table that could not be loaded or applied: `state` until one is.
    void tableRefused(NodeState state, const std::string& reason);
    // A set the settings leave out: the node's WARNING from construction on,
    // shown again in place of OPERATIONAL.
    void warnAtSetup(const std::string& reason);
    void tableAccepted();
    void showTable();
    void publishCurves();
    void watchSelected();
    void handleEvents(const char* events, size_t length);
    bool readScalar(const NodeData* msg, const std::string& name, float& out);

    std::string TWA_str, TWS_str, BSP_str;
    std::unique_ptr<PolarTable> m_table;
    std::unique_ptr<PolarTable> m_spare;
    std::vector<std::string> m_names;
    float TWA = NAN, TWS = NAN, BSP = NAN;
    // A boat speed came while the wind was unknown: computed on the next wind.
    bool m_speedWaiting = false;
    bool m_once = false;
    bool m_tableError = false;
    std::string m_setupWarning;
    ScalarUcDataValue* m_ucTableSelect = nullptr;
    TableUcDataValue* m_ucTable = nullptr;
    TableNode::Watcher m_watcher;
    TableNode::LiveCurveCopy m_curves;
    bool m_configured = false;
};
