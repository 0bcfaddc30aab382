#pragma once
// "wind_upwash": corrects the true wind angle, speed and direction for
// upwash with two tables of the selected set, an angle table (degrees added
// to TWA and TWD) and a speed table (knots added to TWS), each by TWA and
// TWS. Up to 16 pairs of files (sets) are configured; one is selected by
// input 3, by the saved "TableSelector" dashboard value or from the
// dashboard. The tables can be replaced on inputs 1 and 2 or edited as the
// "TableTWA" and "TableTWS" dashboard tables (written back with
// "saveOnChange"); files changed by another program are reloaded at once,
// and a file that does not load leaves the table in use.

#include "nodes/polar/TableNodeSupport.h"
#include "nodes/polar/UpwashTable.h"
#include "nodes/wind/WindStage.h"

#include <memory>
#include <string>
#include <vector>

class ScalarUcDataValue;
class TableUcDataValue;

class NodeWindUpwash : public WindStage
{
public:
    static constexpr uint8_t TW_INPUT = 0;
    static constexpr uint8_t TWA_TABLE_INPUT = 1;
    static constexpr uint8_t TWS_TABLE_INPUT = 2;
    static constexpr uint8_t SELECT_INPUT = 3;
    static constexpr uint8_t TW_OUTPUT = 0;
    static constexpr uint8_t STATUS_OUTPUT = 1;

    explicit NodeWindUpwash(const Json::Value& object);
    ~NodeWindUpwash() override;

    void onStart() override;
    void onStop() override;
    Json::Value curvesToJson() const override;
    bool connect() override;
    void onCycleTick() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    // The file watcher's callback (also fed crafted batches by tests).
    static void onInotify(void* arg, const char* events, size_t length);

    uint8_t selectedSet();

private:
    void onWind(const NodeData* msg);
    void onTable(const NodeData* msg, bool twa);
    void onSelect(const NodeData* msg);
    std::string load(bool twa, bool tws);
    std::string update(bool twa, const float* cells, uint8_t rows, uint8_t cols);
    void afterUpdate(const std::string& answer, NodeState refusal);
    void setChange(uint8_t previous);
    void showTable(bool twa);
    void publishCurves();
    void watchSelected();
    void setSelectionOutputs();
    void handleEvents(const char* events, size_t length);
    // Table and selection conditions outlive the message that raised them:
    // shown until the next accepted table or selection.
    void tableCondition(NodeState state, const std::string& reason);
    void tableAccepted() { m_tableState = OPERATIONAL; }
    void evaluate();

    std::string TWA_orig_str, TWS_orig_str, TWD_orig_str;
    bool m_byPass = false;
    std::unique_ptr<UpwashTable> m_table;
    std::unique_ptr<UpwashTable> m_spare;
    std::vector<std::string> m_names;
    float TWA_orig = NAN, TWS_orig = NAN, TWD_orig = NAN;
    float TWA_upwash = NAN, TWS_upwash = NAN, TWD_upwash = NAN;
    NodeState m_tableState = OPERATIONAL;
    std::string m_tableReason;
    ScalarUcDataValue* m_ucTableSelect = nullptr;
    TableUcDataValue* m_ucTableTWA = nullptr;
    TableUcDataValue* m_ucTableTWS = nullptr;
    TableNode::Watcher m_watcher;
    TableNode::LiveCurveCopy m_curves;
    bool m_settingsOk = false;
};
