/*
 * Rates the boat's speed against a polar table: from true wind angle, true wind speed and boat
 * speed it sends VMG, the table's target speeds and the ratios to them. Wind values are stored as
 * they come and a boat speed triggers the computation, or waits for the wind. The table can be
 * replaced by an input message, a dashboard edit, a selection of another set or a change of the
 * watched file. Each of these works on a spare copy that is swapped with the table in use on
 * success, so a refused change leaves the computation as it was. The constructor picks the usable
 * files, connect() loads the first, and onStart() starts the file watch.
 */
#include "nodes/polar/NodePolar.h"

#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"
#include "web/LiveCurves.h"

#include <cmath>
#include <cstring>

CORVANE_NODE_KIND(NodePolar, "polar");

namespace {

// afterUpdate() compares the answer of the table's update functions with this text. The wording
// has to match theirs exactly, otherwise an untouched table would be shown as refused.
const char* const NO_CHANGE = "No Change";
const char* const BAD_FORMAT = "Configuration error: bad file format";

struct OutputDef {
    const char* name;
    PhysicalUnit::UNIT unit;
};
// The constructor creates these values with their unit and a start of 0. compute() writes them by
// the same literal names, so a rename has to be made in both places.
const OutputDef OUTPUTS[] = {
    {"VMG", PhysicalUnit::NAUTICAL_KNOTS},
    {"BSP_Polar", PhysicalUnit::NAUTICAL_KNOTS},
    {"BSP_PolarRatio", PhysicalUnit::PERCENT},
    {"VMG_Polar", PhysicalUnit::NAUTICAL_KNOTS},
    {"VMG_PolarRatio", PhysicalUnit::PERCENT},
    {"TWA_PolarTgVmg", PhysicalUnit::ANGULAR_DEGREES_180},
    {"BSP_PolarTgVmg", PhysicalUnit::NAUTICAL_KNOTS},
};

// value x 100 / target, NaN when the target gives no meaningful ratio.
float ratio(float value, float target)
{
    if (!std::isfinite(target) || target == 0)
        return NAN;
    // A speed of 6 against a target of 8 gives 75.
    return value * 100 / target;
}

// The table state an edit or a load replaces, copied so that the work is
// done on a spare and the table in use changes only when it succeeds.
void copyTable(const PolarTable& from, PolarTable& to)
{
    // Members are copied one by one: a new PolarTable member that loading or editing depends on
    // has to be added here, or the spare would work with what an earlier swap left in it.
    // m_ownFileModification stays out, as update() reads and clears it on the spare itself.
    to.m_type = from.m_type;
    to.m_format = from.m_format;
    for (int i = 0; i < PolarTable::MAX_POLARS; ++i)
        to.m_tableList[i] = from.m_tableList[i];
    to.m_curTable = from.m_curTable;
    to.m_userPath = from.m_userPath;
    to.m_saveOnChange = from.m_saveOnChange;
    for (int i = 0; i < PolarTable::MAX_TAB_LINES; ++i)
        to.m_tab[i] = from.m_tab[i];
    to.m_nbTabLines = from.m_nbTabLines;
    to.m_tabValid = from.m_tabValid;
    memcpy(to.m_rawTable, from.m_rawTable, sizeof to.m_rawTable);
    to.m_rawSize = from.m_rawSize;
}

} // namespace

NodePolar::NodePolar(const Json::Value& object) : WindNode(object)
{
    if (!WindSettings::revisionMatches(object, 2)) {
        setState(ERROR, WindSettings::REVISION_MISMATCH, true);
        return;
    }
    m_table.reset(new PolarTable(getName()));
    m_spare.reset(new PolarTable(getName()));
    TWA_str = TopologyFile::member(object, "TWA");
    TWS_str = TopologyFile::member(object, "TWS");
    BSP_str = TopologyFile::member(object, "BoatSpeed");
    std::string error;
    if (!WindSettings::flag(object, "saveOnChange", false, m_table->m_saveOnChange, error)) {
        setState(ERROR, error, true);
        return;
    }
    m_table->m_type = TableNode::interpolationSetting(object);
    m_table->m_format = TableNode::formatSetting(object);
    m_table->m_curTable = 0;
    m_table->m_userPath = Configuration::getConfDir() + "/userfiles/";

    // A set of a file that can be used; else its reason, a permanent ERROR
    // for the only file, a WARNING for one of the sets (the others stay usable).
    auto addSet = [&](const std::string& file, const std::string& name, bool only) {
        std::string reason;
        if (!TableNode::isSafeFileName(file))
            reason = "Refused polar file name " + file; // joined to the user folder and written back
        else if (!TableNode::exists(m_table->m_userPath + file))
            reason = "Cannot find polar file " + file;
        if (!reason.empty()) {
            if (only)
                setState(ERROR, reason, true);
            else
                warnAtSetup(reason);
            return false;
        }
        // m_names.size() is the next free index, so both lists stay in step and one set number
        // serves for both. With two sets accepted the next goes to index 2, and a refused file
        // leaves no gap.
        m_table->m_tableList[m_names.size()].fileName = file;
        m_table->m_tableList[m_names.size()].name = name.empty() ? file : name;
        m_names.push_back(name.empty() ? file : name);
        return true;
    };
    const Json::Value& tables = TopologyFile::at(object, "tables");
    // "tables" takes precedence over "polarFileName". If it is present but not an array, no set is
    // added and the check below ends in ERROR.
    if (!tables.isNull()) {
        std::vector<Json::Value> elements = tables.isArray() ? TopologyFile::elements(tables) : std::vector<Json::Value>();
        for (const Json::Value& e : elements) {
            // Checked before adding, since m_tableList is indexed by m_names.size(). Refused
            // entries do not count towards the limit.
            if (m_names.size() == size_t(PolarTable::MAX_POLARS)) {
                warnAtSetup("Maximum number of tables is reached (max " + std::to_string(PolarTable::MAX_POLARS) +
                            ")");
                break;
            }
            addSet(TopologyFile::member(e, "file"), TopologyFile::member(e, "name"), false);
        }
    } else if (!TopologyFile::at(object, "polarFileName").isNull()) {
        // addSet() has already set the ERROR with its reason; going on would replace it with the
        // general message below.
        if (!addSet(TopologyFile::member(object, "polarFileName"), "", true))
            return;
    }
    if (m_names.empty()) {
        setState(ERROR, "Please specify a polar file", true);
        return;
    }
    for (const OutputDef& o : OUTPUTS) {
        NodeDataValue& v = m_nodeData[0][o.name];
        v = 0.0f;
        v.setUnit(o.unit);
    }
    // Reached only when at least one set is usable. After an early return it stays false, and
    // connect() and onInput() then leave the tables alone.
    m_configured = true;
}

NodePolar::~NodePolar()
{
    // The watcher is stopped first because its callback uses the dashboard values deleted below.
    m_watcher.stop();
    delete m_ucTableSelect;
    delete m_ucTable;
}

bool NodePolar::connect()
{
    if (disabled() || getState() == ERROR || !m_configured)
        return Node::connect();
    m_ucTableSelect = TableNode::declareSelector(*this, m_names, m_table->m_curTable, m_table->m_curTable);
    if (!m_ucTableSelect)
        return Node::connect();

    NodeState severity = ERROR;
    std::string err = load(severity);
    if (!err.empty()) {
        // No table in use yet to fall back on, whatever the reason.
        setState(ERROR, err, true);
    } else {
        // Declared only after a successful load. While m_ucTable is null, the table and selector
        // inputs, the cycle tick and the file events do nothing.
        m_ucTable = declareTableUcDataValue("PolarTable", false, m_table->m_rawTable, m_table->m_rawSize.nbLines,
                                            m_table->m_rawSize.nbCols);
        publishCurves();
        if (m_ucTable)
            LiveCurves::declareLiveCurves(this);
    }
    m_watcher.create(getName(), onInotify, this);
    watchSelected();
    return Node::connect();
}

void NodePolar::onStart()
{
    Node::onStart();
    // The start shows STARTED: a set skipped by the settings stays in view.
    if (!m_setupWarning.empty() && getState() != ERROR)
        setState(WARNING, m_setupWarning, false);
    m_watcher.start();
}

void NodePolar::warnAtSetup(const std::string& reason)
{
    // One reason is kept: if two sets are refused, the second is shown. onStart() and compute()
    // show it again in place of the normal state.
    m_setupWarning = reason;
    setState(WARNING, reason, false);
}

void NodePolar::onStop()
{
    Node::onStop();
    m_watcher.stop();
}

Json::Value NodePolar::curvesToJson() const { return m_curves.toJson(getName()); }

uint8_t NodePolar::selectedSet()
{
    MutexLock lock(m_nodeMutex);
    // m_table is null when the constructor stopped at the settings revision; 0 is returned then.
    // The lock is needed because load() and update() swap the pointer.
    return m_table ? m_table->m_curTable : 0;
}

std::vector<std::string> NodePolar::setNames()
{
    MutexLock lock(m_nodeMutex);
    return m_names;
}

std::string NodePolar::load(NodeState& severity)
{
    // The copy carries m_curTable, which tells the spare which file to read, so a caller changing
    // sets writes the new index into m_table before calling. The severity matters only when an
    // error text is returned.
    copyTable(*m_table, *m_spare);
    severity = ERROR;
    std::string err = m_spare->InitCalculations();
    if (err.empty() && !m_spare->hasTable()) {
        // A file cut short while written, or saved with only its header:
        // computing from it would give targets of 0.
        severity = WARNING;
        return "Polar file " + m_spare->m_tableList[m_spare->m_curTable % PolarTable::MAX_POLARS].fileName +
               " holds no table, the table in use is kept";
    }
    if (err.empty())
        m_table.swap(m_spare);
    return err;
}

std::string NodePolar::update(const float* cells, uint8_t rows, uint8_t cols)
{
    copyTable(*m_table, *m_spare);
    std::string answer;
    switch (m_spare->m_format) {
    case PolarTable::WTP: answer = m_spare->UpdatePolarTableWTP(cells, rows, cols); break;
    case PolarTable::H5000: answer = m_spare->UpdatePolarTableH5000(cells, rows, cols); break;
    case PolarTable::NKE: answer = m_spare->UpdatePolarTableNKE(cells, rows, cols); break;
    case PolarTable::SAILPERF: answer = m_spare->UpdatePolarTableSailingPerf(cells, rows, cols); break;
    default: return BAD_FORMAT;
    }
    // Done before the swap, while m_spare is still the table that was edited, and whatever the
    // answer. It marks the write of file 0 as the node's own, to tell it from a change made
    // outside.
    if (m_spare->m_ownFileModification.exchange(false))
        m_watcher.files().ownWrite(0);
    if (answer.empty())
        m_table.swap(m_spare);
    return answer;
}

void NodePolar::afterUpdate(const std::string& answer, NodeState refusal)
{
    // "No Change" is not empty, so update() did not swap; state and curves stay as they are.
    if (answer == NO_CHANGE)
        return;
    if (!answer.empty()) {
        if (refusal == ERROR)
            tableRefused(ERROR, answer);
        else
            setState(refusal, answer, false);
        return;
    }
    tableAccepted();
    publishCurves();
    LiveCurves::notifyChanged(this);
}

void NodePolar::showTable()
{
    if (m_ucTable)
        m_ucTable->setVal(
            UcDataValue::tableText(m_table->m_rawTable, m_table->m_rawSize.nbLines, m_table->m_rawSize.nbCols));
}

void NodePolar::publishCurves()
{
    m_curves.publish({TableNode::LiveCurveCopy::graph("Performance polar", "BSP", m_table->m_tab,
                                                      m_table->m_nbTabLines)});
}

// A single path is watched, which is why the watcher's files are addressed with index 0
// throughout. The path depends on the selected set, so this is called again after each successful
// change of set.
void NodePolar::watchSelected() { m_watcher.watch({m_table->selectedFilePath()}); }

// The caller has already put the new index into m_table->m_curTable and passes the old one. Going
// from set 0 to a set 2 that cannot be read, load() does not swap, so index and selector both
// return to 0. On success the swapped-in table already carries index 2, and the watch moves to its
// file last.
void NodePolar::setChange(uint8_t previous)
{
    NodeState severity = ERROR;
    std::string err = load(severity);
    if (!err.empty()) {
        // The polar in use stays, and so does its selection.
        m_table->m_curTable = previous;
        m_ucTableSelect->setVal(int(previous));
        tableRefused(severity, err);
        return;
    }
    tableAccepted();
    showTable();
    publishCurves();
    LiveCurves::notifyChanged(this);
    watchSelected();
}

void NodePolar::tableRefused(NodeState state, const std::string& reason)
{
    // While this is set, compute() leaves the state alone, so the reason stays visible although
    // results are still sent.
    m_tableError = true;
    setState(state, reason, false);
}

void NodePolar::tableAccepted()
{
    // After a table error the next computation shows the node working again.
    if (m_tableError)
        m_once = false;
    m_tableError = false;
}

bool NodePolar::readScalar(const NodeData* msg, const std::string& name, float& out)
{
    // A value of another type logs "<name> is not scalar" and reads NaN.
    out = msg->has(name) ? msg->get(name).asFloat() : NAN;
    // On failure `out` has become NaN, replacing the former value. onBoatSpeed() relies on this to
    // see that the wind is missing.
    return !std::isnan(out);
}

void NodePolar::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (!m_configured) {
        handled();
        return;
    }
    switch (input) {
    case TW_INPUT:
        // If TWA is missing, TWS is not read and keeps its old value; the NaN in TWA is enough to
        // hold back the next boat speed. Wind alone computes only for a waiting speed, otherwise
        // it is kept for the next one.
        if (!readScalar(msg, TWA_str, TWA))
            setState(WARNING, "No TWA data !!!", false);
        else if (!readScalar(msg, TWS_str, TWS))
            setState(WARNING, "No TWS data !!!", false);
        else if (m_speedWaiting)
            compute();
        break;
    case BSP_INPUT:
        onBoatSpeed(msg);
        break;
    case TABLE_INPUT:
        if (m_ucTableSelect && m_ucTable)
            onTable(msg);
        break;
    case SELECT_INPUT:
        if (m_ucTableSelect && m_ucTable)
            onSelect(msg);
        break;
    default:
        break;
    }
    handled();
}

void NodePolar::onBoatSpeed(const NodeData* msg)
{
    if (!readScalar(msg, BSP_str, BSP)) {
        // Drops an earlier waiting speed too, or the next wind message would compute with a BSP of
        // NaN.
        m_speedWaiting = false;
        setState(WARNING, "No BSP data !!!", false);
        return;
    }
    // The true wind comes by a longer path than the boat speed: a speed
    // that arrives first waits for it rather than being lost.
    if (std::isnan(TWA) || std::isnan(TWS)) {
        m_speedWaiting = true;
        return;
    }
    compute();
}

void NodePolar::compute()
{
    m_speedWaiting = false;
    NodeData& out = m_nodeData[0];
    // The factor turns degrees into radians. At a speed of 6, a TWA of 60 gives 3 and a TWA of 120
    // gives -3, which fabs makes 3: upwind and downwind VMG are both positive.
    const float vmg = std::fabs(cosf(TWA * 0.017453292f) * BSP);
    const float target = m_table->CalculateTargetBSP(TWA, TWS);
    // Both targets are defined whatever the search finds.
    float tgtTWA = 0, tgtBSP = 0;
    const float best = m_table->CalculateVMGmax(TWA, TWS, &tgtTWA, &tgtBSP);
    out["VMG"] = vmg;
    out["BSP_Polar"] = target;
    out["BSP_PolarRatio"] = ratio(BSP, target);
    out["VMG_Polar"] = best;
    out["VMG_PolarRatio"] = ratio(vmg, best);
    out["TWA_PolarTgVmg"] = MathUtils::modulo180(tgtTWA);
    out["BSP_PolarTgVmg"] = tgtBSP;
    // The state first: whoever sees the targets sees it.
    if (!m_once && !m_tableError) {
        if (m_setupWarning.empty())
            setState(OPERATIONAL, "", false);
        else
            setState(WARNING, m_setupWarning, false);
        m_once = true;
    }
    sendResults();
}

void NodePolar::onTable(const NodeData* msg)
{
    const NodeDataValue* v = TableNode::firstValue(msg);
    if (!v || !v->isFloatTable()) {
        setState(WARNING, "Wrong table format received", false);
        return;
    }
    float cells[NodeDataValue::MAX_FLOAT_TABLE_CELLS] = {};
    v->getFloatTableCopy(cells);
    std::string answer = update(cells, uint8_t(v->nbFloatTableMainItems()), uint8_t(v->nbFloatTableSecondItems()));
    // The dashboard has to follow at once: onCycleTick() reads its cells back, and the former ones
    // could pass for a user's edit and undo this table.
    if (answer.empty())
        showTable();
    afterUpdate(answer, ERROR);
}

void NodePolar::onSelect(const NodeData* msg)
{
    bool wrongFormat = false;
    int set = TableNode::select(msg, m_names, *m_ucTableSelect, m_table->m_curTable, wrongFormat);
    if (wrongFormat)
        setState(WARNING, "Wrong selector format received", false);
    if (set < 0)
        return;
    // Saved before the index is overwritten, since setChange() needs it to go back.
    const uint8_t previous = m_table->m_curTable;
    m_table->m_curTable = uint8_t(set);
    setChange(previous);
}

void NodePolar::onCycleTick()
{
    if (!m_ucTableSelect || !m_ucTable)
        return;
    // File events swap the tables under the same lock.
    MutexLock lock(m_nodeMutex);
    float cells[UcDataValue::MAX_TABLE_CELLS];
    uint8_t rows = 0, cols = 0;
    m_ucTable->asFloatTable(cells, rows, cols);
    // Edited cells are handled before the selection, as they belong to the set still in use.
    // showTable() is not needed here: the cells come from the dashboard.
    if (cols > 0)
        afterUpdate(update(cells, rows, cols), ERROR);
    int set = TableNode::dashboardSelection(*m_ucTableSelect, m_table->m_curTable, m_names.size());
    if (set >= 0) {
        const uint8_t previous = m_table->m_curTable;
        m_table->m_curTable = uint8_t(set);
        setChange(previous);
    }
}

void NodePolar::onInotify(void* arg, const char* events, size_t length)
{
    static_cast<NodePolar*>(arg)->handleEvents(events, length);
}

void NodePolar::handleEvents(const char* events, size_t length)
{
    MutexLock lock(m_nodeMutex);
    if (!m_ucTable)
        return;
    using Change = TableNode::FileWatch::Change;
    std::vector<Change> changes = m_watcher.files().changes(events, length);
    if (changes.empty() || changes[0] == Change::NONE)
        return;
    if (changes[0] == Change::FOLDER_GONE) {
        // The polar in use stays until the folder is back.
        tableRefused(WARNING, m_watcher.files().missingReason(0));
        return;
    }
    NodeState severity = ERROR;
    std::string err = load(severity);
    // The outcome is reported for failures as well, so it comes before the early return.
    m_watcher.files().readResult(0, err.empty());
    if (!err.empty()) {
        // The polar in use stays until the file reads again.
        tableRefused(severity, err);
        return;
    }
    tableAccepted();
    showTable();
    publishCurves();
    LiveCurves::notifyChanged(this);
}
