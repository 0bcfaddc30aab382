/*
 * Corrects true wind angle, speed and direction with two tables, one for angle and one for speed,
 * read from the selected set of files. Wind messages go through onWind(), which looks up both
 * corrections in m_table. File loads, table edits and set changes are worked out on m_spare, and
 * the two are swapped only on success, so a failure leaves the tables in use intact. Edits and
 * selections come from input messages or, on the cycle tick, from the dashboard values; file
 * changes come from the watcher. The tick and the watcher take m_nodeMutex first. evaluate()
 * merges table conditions with the reading status into one node state.
 */
#include "nodes/wind_upwash/NodeWindUpwash.h"

#include "Configuration.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/wind/WindSettings.h"
#include "utils/math/MathUtils.h"
#include "utils/system/MutexAttr.h"
#include "web/LiveCurves.h"

#include <cmath>
#include <cstring>

CORVANE_NODE_KIND(NodeWindUpwash, "wind_upwash");

namespace {

// Compared with the answer of a table update: it means neither a success to publish nor a refusal
// to show.
const char* const NO_CHANGE = "No Change";
const char* const BAD_FORMAT = "Configuration error: bad file format";

// No pending text in these three: a wind message reads them all together, so there is no separate
// wait for a first value.
const WindStatus::Value TWA_VALUE{0x01, "Nan Received as TWA orig data", 0x01, "No TWA orig data in input", nullptr};
const WindStatus::Value TWS_VALUE{0x02, "Nan Received as TWS orig data", 0x02, "No TWS orig data in input", nullptr};
const WindStatus::Value TWD_VALUE{0x04, "Nan Received as TWD orig data", 0x04, "No TWD orig data in input", nullptr};
const WindStatus::Timeout TIMEOUTS[] = {{0, 0x08, "Time out : No wind data in input 0"}};

struct OutputDef {
    uint8_t output;
    const char* name;
    PhysicalUnit::UNIT unit;
};
const OutputDef OUTPUTS[] = {
    {0, "TWA_upwash", PhysicalUnit::ANGULAR_DEGREES_180},
    {0, "TWS_upwash", PhysicalUnit::NAUTICAL_KNOTS},
    {0, "TWD_upwash", PhysicalUnit::ANGULAR_DEGREES_360},
    {1, "AngleCorrection", PhysicalUnit::ANGULAR_DEGREES},
    {1, "SpeedCorrection", PhysicalUnit::NAUTICAL_KNOTS},
};

// Everything a load or an edit replaces, so that the work is done on a
// spare and the tables in use change only when it succeeds.
void copyTable(const UpwashTable& from, UpwashTable& to)
{
    // The path, format, set list and selection go along with the cells, because the spare is built
    // from the node name alone and becomes the table in use after a swap.
    to.m_type = from.m_type;
    to.m_format = from.m_format;
    for (int i = 0; i < UpwashTable::MAX_UPWASHS; ++i)
        to.m_tableList[i] = from.m_tableList[i];
    to.m_curTable = from.m_curTable;
    to.m_userPath = from.m_userPath;
    to.m_saveOnChange = from.m_saveOnChange;
    for (int i = 0; i < UpwashTable::MAX_TAB_LINES; ++i) {
        to.m_tabTWA[i] = from.m_tabTWA[i];
        to.m_tabTWS[i] = from.m_tabTWS[i];
    }
    to.m_nbTabLinesTWA = from.m_nbTabLinesTWA;
    to.m_nbTabLinesTWS = from.m_nbTabLinesTWS;
    to.m_tabValidTWA = from.m_tabValidTWA;
    to.m_tabValidTWS = from.m_tabValidTWS;
    // The whole raw arrays are copied, not just the rows and columns in use; the sizes copied
    // below tell which part counts.
    memcpy(to.m_rawTableTWA, from.m_rawTableTWA, sizeof to.m_rawTableTWA);
    memcpy(to.m_rawTableTWS, from.m_rawTableTWS, sizeof to.m_rawTableTWS);
    to.m_rawSizeTWA = from.m_rawSizeTWA;
    to.m_rawSizeTWS = from.m_rawSizeTWS;
}

} // namespace

NodeWindUpwash::NodeWindUpwash(const Json::Value& object) : WindStage(object, 2)
{
    // Returning here leaves m_table null and m_settingsOk false, which selectedSet(), connect()
    // and onInput() check.
    if (!configured())
        return;
    m_table.reset(new UpwashTable(getName()));
    m_spare.reset(new UpwashTable(getName()));
    TWA_orig_str = TopologyFile::member(object, "TWA_orig");
    TWS_orig_str = TopologyFile::member(object, "TWS_orig");
    TWD_orig_str = TopologyFile::member(object, "TWD_orig");
    std::string error;
    if (!WindSettings::flag(object, "Bypass", false, m_byPass, error) ||
        !WindSettings::flag(object, "saveOnChange", false, m_table->m_saveOnChange, error)) {
        refuse(error);
        return;
    }
    m_table->m_type = TableNode::interpolationSetting(object);
    m_table->m_format = TableNode::formatSetting(object);
    m_table->m_curTable = 0;
    m_table->m_userPath = Configuration::getConfDir() + "/userfiles/";

    // A file of a set: a safe name of something that exists.
    auto fileOk = [&](const std::string& file, const char* what) {
        if (!TableNode::isSafeFileName(file)) {
            // Joined to the user folder and written back: it must stay inside.
            refuse(std::string("Refused ") + what + " correction file name " + file);
            return false;
        }
        if (!TableNode::exists(m_table->m_userPath + file)) {
            refuse(std::string("Cannot find ") + what + " correction file " + file);
            return false;
        }
        return true;
    };
    auto addSet = [&](const std::string& name, const std::string& twa, const std::string& tws) {
        // The size before the push is the index of the new set, so m_tableList[i] and m_names[i]
        // describe the same set. setSelectionOutputs() relies on this.
        UpwashTable::TableListInfo& set = m_table->m_tableList[m_names.size()];
        set.name = name;
        set.fileNameTwa = twa;
        set.fileNameTws = tws;
        m_names.push_back(name);
    };
    const Json::Value& tables = TopologyFile::at(object, "tables");
    if (!tables.isNull()) {
        // A "tables" setting that is not an array counts as an empty list. The single pair of file
        // names is then not tried, and the node refuses for lack of a set.
        std::vector<Json::Value> elements = tables.isArray() ? TopologyFile::elements(tables) : std::vector<Json::Value>();
        for (const Json::Value& e : elements) {
            // Tested before adding, which keeps addSet() inside m_tableList. Further sets are
            // dropped with a warning and the node goes on with those it has.
            if (m_names.size() == size_t(UpwashTable::MAX_UPWASHS)) {
                setState(WARNING,
                         "Maximum number of tables is reached (max " + std::to_string(UpwashTable::MAX_UPWASHS) + ")",
                         false);
                break;
            }
            std::string twa = TopologyFile::member(e, "filetwa");
            if (!fileOk(twa, "TWA"))
                return;
            std::string tws = TopologyFile::member(e, "filetws");
            if (!fileOk(tws, "TWS"))
                return;
            std::string name = TopologyFile::member(e, "name");
            addSet(name.empty() ? twa : name, twa, tws);
        }
    } else if (!TopologyFile::at(object, "angleFileName").isNull() &&
               !TopologyFile::at(object, "speedFileName").isNull()) {
        std::string twa = TopologyFile::member(object, "angleFileName");
        std::string tws = TopologyFile::member(object, "speedFileName");
        if (!fileOk(twa, "TWA") || !fileOk(tws, "TWS"))
            return;
        addSet(twa, twa, tws);
    }
    if (m_names.empty()) {
        refuse("Please specify a set of correction files");
        return;
    }
    for (const OutputDef& o : OUTPUTS) {
        NodeDataValue& v = m_nodeData[o.output][o.name];
        v = 0.0f;
        v.setUnit(o.unit);
    }
    m_status.reset();
    // Set last: each refusal above returns before it, so a partly read configuration is never put
    // to use.
    m_settingsOk = true;
}

NodeWindUpwash::~NodeWindUpwash()
{
    // Stopped first, because its callback works on this node and writes to the table values
    // deleted below.
    m_watcher.stop();
    delete m_ucTableSelect;
    delete m_ucTableTWA;
    delete m_ucTableTWS;
}

bool NodeWindUpwash::connect()
{
    // A node that stops here has no selector or table values, and the null pointers keep the later
    // handlers from acting on them.
    if (disabled() || getState() == ERROR || !m_settingsOk)
        return Node::connect();
    m_ucTableSelect = TableNode::declareSelector(*this, m_names, m_table->m_curTable, m_table->m_curTable);
    if (!m_ucTableSelect)
        return Node::connect();

    // Both files must read before the table values are declared, since their sizes come from the
    // loaded tables. On failure they stay null, so table edits, selections and file events are
    // ignored.
    std::string err = load(true, true);
    if (!err.empty()) {
        setState(ERROR, err, true);
    } else {
        m_ucTableTWA = declareTableUcDataValue("TableTWA", false, m_table->m_rawTableTWA,
                                               m_table->m_rawSizeTWA.nbLines, m_table->m_rawSizeTWA.nbCols);
        m_ucTableTWS = declareTableUcDataValue("TableTWS", false, m_table->m_rawTableTWS,
                                               m_table->m_rawSizeTWS.nbLines, m_table->m_rawSizeTWS.nbCols);
        publishCurves();
        if (m_ucTableTWA && m_ucTableTWS)
            LiveCurves::declareLiveCurves(this);
    }
    m_watcher.create(getName(), onInotify, this);
    watchSelected();
    setSelectionOutputs();
    return Node::connect();
}

void NodeWindUpwash::onStart()
{
    Node::onStart();
    m_watcher.start();
}

void NodeWindUpwash::onStop()
{
    Node::onStop();
    m_watcher.stop();
}

// Built from the last published copy, not from m_table, which a load or an edit may be swapping.
Json::Value NodeWindUpwash::curvesToJson() const { return m_curves.toJson(getName()); }

uint8_t NodeWindUpwash::selectedSet()
{
    MutexLock lock(m_nodeMutex);
    return m_table ? m_table->m_curTable : 0;
}

// Reads one or both files of the set that m_curTable names, so a caller changing sets must change
// m_curTable first. A part not asked for is carried over by the copy. If the angle file reads and
// the speed file does not, nothing is swapped and both old tables stay. Gives an empty text on
// success, else the reason.
std::string NodeWindUpwash::load(bool twa, bool tws)
{
    copyTable(*m_table, *m_spare);
    std::string err;
    if (twa)
        err = m_spare->InitCalculationsTWA();
    if (err.empty() && tws)
        err = m_spare->InitCalculationsTWS();
    if (err.empty())
        m_table.swap(m_spare);
    return err;
}

// Applies an edit of one table to the spare. An empty answer means accepted and swapped in; any
// other text, NO_CHANGE included, leaves the table in use as it was.
std::string NodeWindUpwash::update(bool twa, const float* cells, uint8_t rows, uint8_t cols)
{
    copyTable(*m_table, *m_spare);
    UpwashTable& t = *m_spare;
    std::string answer;
    switch (t.m_format) {
    case UpwashTable::WTP:
    case UpwashTable::NKE:
        answer = twa ? t.UpdateTableTwaWtpNke(cells, rows, cols) : t.UpdateTableTwsWtpNke(cells, rows, cols);
        break;
    case UpwashTable::H5000:
        answer = twa ? t.UpdateTableTwaH5000(cells, rows, cols) : t.UpdateTableTwsH5000(cells, rows, cols);
        break;
    default:
        return BAD_FORMAT;
    }
    // Tells the watcher that the coming change event is the node's own write. This is done
    // whatever the answer, and the index must match the file order in watchSelected().
    if (t.m_ownFileModification.exchange(false))
        m_watcher.files().ownWrite(twa ? 0 : 1);
    if (answer.empty())
        m_table.swap(m_spare);
    return answer;
}

// The caller picks the state for a refused edit: WARNING for one from an input message, ERROR for
// one from the dashboard.
void NodeWindUpwash::afterUpdate(const std::string& answer, NodeState refusal)
{
    if (answer == NO_CHANGE)
        return;
    if (!answer.empty()) {
        tableCondition(refusal, answer);
        return;
    }
    tableAccepted();
    publishCurves();
    LiveCurves::notifyChanged(this);
}

void NodeWindUpwash::showTable(bool twa)
{
    TableUcDataValue* uc = twa ? m_ucTableTWA : m_ucTableTWS;
    const float* raw = twa ? m_table->m_rawTableTWA : m_table->m_rawTableTWS;
    const UpwashTable::sSizeTable& size = twa ? m_table->m_rawSizeTWA : m_table->m_rawSizeTWS;
    if (uc)
        uc->setVal(UcDataValue::tableText(raw, size.nbLines, size.nbCols));
}

void NodeWindUpwash::publishCurves()
{
    using TableNode::LiveCurveCopy;
    m_curves.publish({
        LiveCurveCopy::graph("TWA correction", "TWA correction (\xC2\xB0)", m_table->m_tabTWA, m_table->m_nbTabLinesTWA),
        LiveCurveCopy::graph("TWS correction", "TWS correction (kn)", m_table->m_tabTWS, m_table->m_nbTabLinesTWS),
    });
}

void NodeWindUpwash::watchSelected()
{
    // The order fixes the indices used elsewhere: 0 is the angle file, 1 the speed file.
    m_watcher.watch({m_table->selectedFilePathTwa(), m_table->selectedFilePathTws()});
}

void NodeWindUpwash::setSelectionOutputs()
{
    NodeData& out = m_nodeData[STATUS_OUTPUT];
    out["TableSetSelected"] = int32_t(m_table->m_curTable);
    out["TableSetSelectedStr"] = m_names[m_table->m_curTable];
}

// Expects m_curTable to name the new set already, with `previous` kept for going back. Moving from
// set 0 to set 2, a failed load puts back 0, and the tables of set 0 have never left m_table.
void NodeWindUpwash::setChange(uint8_t previous)
{
    std::string err = load(true, true);
    if (!err.empty()) {
        // The tables in use stay, and so does their selection.
        m_table->m_curTable = previous;
        // The selector value is put back too, otherwise it would go on showing the set that failed
        // to load.
        m_ucTableSelect->setVal(int(previous));
        tableCondition(ERROR, err);
        return;
    }
    tableAccepted();
    showTable(true);
    showTable(false);
    publishCurves();
    LiveCurves::notifyChanged(this);
    // The watcher must move to the new files, or edits to them would go unnoticed.
    watchSelected();
    setSelectionOutputs();
    send(&m_nodeData[STATUS_OUTPUT], STATUS_OUTPUT);
}

// The condition is remembered as well as shown, so that evaluate() can bring it back after a
// message whose readings are good.
void NodeWindUpwash::tableCondition(NodeState state, const std::string& reason)
{
    m_tableState = state;
    m_tableReason = reason;
    setState(state, reason, false);
}

// For example, a table ERROR together with a NaN reading shows the table's reason, while a table
// WARNING together with the same NaN shows the reading's.
void NodeWindUpwash::evaluate()
{
    // Variable errors first, then a table error, then variable warnings,
    // then a table warning, then OPERATIONAL.
    if (m_status.errors() || m_tableState == OPERATIONAL ||
        (m_tableState == WARNING && m_status.warnings())) {
        m_status.apply(*this);
        return;
    }
    // The reason is compared too, so a new table reason replaces an old one even when the state is
    // the same.
    if (getState() != m_tableState || getStateReason() != m_tableReason)
        setState(m_tableState, m_tableReason, false);
}

void NodeWindUpwash::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    // An inert node still counts the message, so a caller waiting on counts() sees it taken.
    if (!m_settingsOk) {
        handled();
        return;
    }
    m_status.begin(input, TIMEOUTS);
    switch (input) {
    case TW_INPUT:
        onWind(msg);
        break;
    case TWA_TABLE_INPUT:
    case TWS_TABLE_INPUT:
        // Null until connect() has loaded the files; before that there is no valid table to edit.
        if (m_ucTableTWA && m_ucTableTWS)
            onTable(msg, input == TWA_TABLE_INPUT);
        break;
    case SELECT_INPUT:
        if (m_ucTableSelect && m_ucTableTWA && m_ucTableTWS)
            onSelect(msg);
        break;
    default:
        break;
    }
    evaluate();
    handled();
}

void NodeWindUpwash::onWind(const NodeData* msg)
{
    // All three are read before any test, so each value's error and warning bits are brought up to
    // date even when another one is bad.
    m_status.read(msg, TWA_orig_str, TWA_orig, TWA_VALUE);
    m_status.read(msg, TWS_orig_str, TWS_orig, TWS_VALUE);
    m_status.read(msg, TWD_orig_str, TWD_orig, TWD_VALUE);
    // Nothing is sent on an error; onInput() then shows the state.
    if (m_status.errors())
        return;
    NodeData& out = m_nodeData[TW_OUTPUT];
    if (m_status.warnings()) {
        out["TWA_upwash"] = NAN;
        out["TWS_upwash"] = NAN;
        out["TWD_upwash"] = NAN;
        // The state first: whoever sees the outputs sees it.
        evaluate();
        sendResults();
        return;
    }
    NodeData& status = m_nodeData[STATUS_OUTPUT];
    if (m_byPass) {
        TWA_upwash = TWA_orig;
        TWS_upwash = TWS_orig;
        TWD_upwash = TWD_orig;
        status["AngleCorrection"] = 0.0f;
        status["SpeedCorrection"] = 0.0f;
    } else {
        // Both corrections are looked up with the uncorrected angle and speed, so neither depends
        // on the other.
        const float a = m_table->CorrectTWA(TWA_orig, TWS_orig);
        const float s = m_table->CorrectTWS(TWA_orig, TWS_orig);
        TWA_upwash = MathUtils::modulo180(TWA_orig + a);
        TWS_upwash = TWS_orig + s;
        // The direction turns by the same correction as the angle. With a = 4, an angle of 178
        // becomes 182 and wraps to -178, and a direction of 359 becomes 363 and wraps to 3.
        TWD_upwash = MathUtils::modulo360(TWD_orig + a);
        status["AngleCorrection"] = a;
        status["SpeedCorrection"] = s;
    }
    out["TWA_upwash"] = TWA_upwash;
    out["TWS_upwash"] = TWS_upwash;
    out["TWD_upwash"] = TWD_upwash;
    evaluate();
    sendResults();
    // Sent with plain send(), so that one wind message counts as one result in counts().
    send(&status, STATUS_OUTPUT);
}

void NodeWindUpwash::onTable(const NodeData* msg, bool twa)
{
    const NodeDataValue* v = TableNode::firstValue(msg);
    if (!v || !v->isFloatTable()) {
        tableCondition(WARNING, "Wrong table format received");
        return;
    }
    float cells[NodeDataValue::MAX_FLOAT_TABLE_CELLS] = {};
    v->getFloatTableCopy(cells);
    std::string answer =
        update(twa, cells, uint8_t(v->nbFloatTableMainItems()), uint8_t(v->nbFloatTableSecondItems()));
    // An edit from a message has to be copied into the table value for the dashboard to show it.
    if (answer.empty())
        showTable(twa);
    afterUpdate(answer, WARNING);
}

void NodeWindUpwash::onSelect(const NodeData* msg)
{
    bool wrongFormat = false;
    int set = TableNode::select(msg, m_names, *m_ucTableSelect, m_table->m_curTable, wrongFormat);
    if (wrongFormat)
        tableCondition(WARNING, "Wrong selector format received");
    // Negative means no new set to load, and the current selection stays.
    if (set < 0)
        return;
    const uint8_t previous = m_table->m_curTable;
    m_table->m_curTable = uint8_t(set);
    setChange(previous);
}

void NodeWindUpwash::onCycleTick()
{
    if (!m_ucTableSelect || !m_ucTableTWA || !m_ucTableTWS)
        return;
    MutexLock lock(m_nodeMutex);
    float cells[UcDataValue::MAX_TABLE_CELLS];
    // Edits are taken before the selection below, so they go to the set in use and not to the one
    // about to replace it.
    for (bool twa : {true, false}) {
        uint8_t rows = 0, cols = 0;
        (twa ? m_ucTableTWA : m_ucTableTWS)->asFloatTable(cells, rows, cols);
        // The sizes start at 0, so a value that hands out no table is passed over.
        if (cols > 0)
            afterUpdate(update(twa, cells, rows, cols), ERROR);
    }
    int set = TableNode::dashboardSelection(*m_ucTableSelect, m_table->m_curTable, m_names.size());
    if (set >= 0) {
        const uint8_t previous = m_table->m_curTable;
        m_table->m_curTable = uint8_t(set);
        setChange(previous);
    }
}

void NodeWindUpwash::onInotify(void* arg, const char* events, size_t length)
{
    static_cast<NodeWindUpwash*>(arg)->handleEvents(events, length);
}

// Each changed file is loaded by itself, so one that fails does not hold back the other. If the
// angle file reads and the speed file does not, the new angle table is in use and its curves are
// published, while the node shows ERROR with the speed file's reason.
void NodeWindUpwash::handleEvents(const char* events, size_t length)
{
    MutexLock lock(m_nodeMutex);
    if (!m_ucTableTWA || !m_ucTableTWS)
        return;
    using Change = TableNode::FileWatch::Change;
    std::vector<Change> changes = m_watcher.files().changes(events, length);
    bool any = false;
    std::string failure, missing;
    for (size_t i = 0; i < changes.size() && i < 2; ++i) {
        if (changes[i] == Change::FOLDER_GONE) {
            // The table in use stays until the folder is back.
            missing = m_watcher.files().missingReason(i);
            continue;
        }
        if (changes[i] != Change::CHANGED)
            continue;
        const bool twa = i == 0;
        // Only the changed file is read again; the other table is carried over by load().
        std::string err = load(twa, !twa);
        m_watcher.files().readResult(i, err.empty());
        if (!err.empty()) {
            // The table in use stays until the file reads again.
            failure = err;
            continue;
        }
        showTable(twa);
        any = true;
    }
    // One condition is shown for the whole batch: a failed read first, then a missing folder, and
    // acceptance only when neither occurred.
    if (!failure.empty())
        tableCondition(ERROR, failure);
    else if (!missing.empty())
        tableCondition(WARNING, missing);
    else if (any)
        tableAccepted();
    if (any) {
        publishCurves();
        LiveCurves::notifyChanged(this);
    }
}
