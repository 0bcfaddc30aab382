// "wind_upwash" against the table oracle, its status rule, settings, set
// selection, table inputs and dashboard edits, and the watch of its files.
#include "TableNodeTestEnv.h"

#include "nodes/wind_upwash/NodeWindUpwash.h"
#include "utils/math/MathUtils.h"

#include <cstdio>
#include <unistd.h>

using namespace tablenodetest;
using testsupport::waitFor;

namespace {

// H5000 layout: the angle, then the corrections at 0, 5, .., 30 kn.
const char* const ANGLES = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n"
                           "30, 4.0, 3.5, 3.0, 2.5, 2.0, 1.5, 1.0\n"
                           "90, 1.0, 1.0, 0.5, 0.5, 0.0, 0.0, 0.0\n";
// The rows sit at 40 and 120 degrees, not at the 30 and 90 of the angle table, so swapping the two
// files would change the results.
const char* const SPEEDS = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n"
                           "40, -0.5, -0.4, -0.3, -0.2, -0.1, 0.0, 0.1\n"
                           "120, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9\n";
// A single row of 9.0 at each speed makes the correction at 60 degrees 9 whatever the wind speed,
// which is how a test recognises that this set is in use.
const char* const ANGLES_B = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n"
                             "60, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0, 9.0\n";
const char* const ZERO = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n"
                         "60, 0, 0, 0, 0, 0, 0, 0\n";

// The same numbers as in ANGLES, one row per angle and one column per speed line. They feed the
// oracle, so a change in the text has to be repeated here.
const double ANGLE_CORR[2][7] = {{4.0, 3.5, 3.0, 2.5, 2.0, 1.5, 1.0}, {1.0, 1.0, 0.5, 0.5, 0.0, 0.0, 0.0}};
// Mirrors SPEEDS in the same way: row 0 is the 40 degree line, row 1 the 120 degree line.
const double SPEED_CORR[2][7] = {{-0.5, -0.4, -0.3, -0.2, -0.1, 0.0, 0.1}, {0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}};

// Writes four correction files for each test and builds the node on request, so a test can choose
// its settings, or add files of its own, before deploying.
class UpwashNodeTest : public TableNodeTest
{
protected:
    void SetUp() override
    {
        TableNodeTest::SetUp();
        writeUser("twa.csv", ANGLES);
        writeUser("tws.csv", SPEEDS);
        writeUser("twa_b.csv", ANGLES_B);
        writeUser("zero.csv", ZERO);
    }
    // `extra` replaces the two default file names instead of adding to them, so a test that passes
    // other settings has to name its files again. It must not start with a comma, since the text
    // before it ends with one.
    NodeWindUpwash* upwash(const std::string& extra = "")
    {
        return build<NodeWindUpwash>(
            "wind_upwash", R"("revision":21,"TWA_orig":"twa","TWS_orig":"tws","TWD_orig":"twd","format":"1",)"
                           R"("interpol":"Linear",)" +
                               (extra.empty() ? std::string(R"("angleFileName":"twa.csv","speedFileName":"tws.csv")")
                                              : extra));
    }
    // Sends the three values in one message on input 0, under the names that upwash() puts in the
    // TWA_orig, TWS_orig and TWD_orig settings.
    bool wind(float twa, float tws, float twd)
    {
        return put(0, {{"twa", NodeDataValue(twa)}, {"tws", NodeDataValue(tws)}, {"twd", NodeDataValue(twd)}});
    }
};

// Index 0 is the normal pair, index 1 has no name and can be asked for by its file name, and index
// 2 has a name too long to be sent whole. Their angle corrections at 60 degrees and 10 kn differ,
// so the output tells which one is loaded.
const char* const THREE_SETS =
    R"("tables":[{"name":"Light","filetwa":"twa.csv","filetws":"tws.csv"},)"
    R"({"name":"","filetwa":"twa_b.csv","filetws":"zero.csv"},)"
    R"({"name":"A set name longer than thirty-one characters","filetwa":"zero.csv","filetws":"zero.csv"}])";

} // namespace

// Corrected angle, speed and direction over both sides and across the speed
// lines, against the oracle's interpolation of the same knots.
TEST_F(UpwashNodeTest, CorrectionsMatchTheOracle)
{
    upwash();
    deploy();
    // One request per speed line, each interpolating over the angle. The first is built from the
    // knots 30 to 4.0 and 90 to 1.0, the 0 kn column of the angle table.
    std::vector<std::string> requests;
    for (int j = 0; j < 7; ++j)
        requests.push_back("prepare linear 0 30," + std::to_string(ANGLE_CORR[0][j]) + " 90," +
                           std::to_string(ANGLE_CORR[1][j]));
    for (int j = 0; j < 7; ++j)
        requests.push_back("prepare linear 1 40," + std::to_string(SPEED_CORR[0][j]) + " 120," +
                           std::to_string(SPEED_CORR[1][j]));
    // Answers are used by position: 0 to 6 are the angle lines and 7 to 13 the speed lines, hence
    // the 0 and 7 handed to lookUp below.
    const std::vector<std::string> answers = windtest::askOracle(requests);
    ASSERT_EQ(answers.size(), 14u);
    std::vector<std::vector<double>> lines;
    for (const std::string& a : answers)
        lines.push_back(windtest::numbersOf(a));
    // Expected correction: take the whole degree on two neighbouring speed lines, then interpolate
    // between them. For 30 degrees and 7.5 kn, x is 1.5 and j is 1, so the result lies halfway
    // between 3.5 at 5 kn and 3.0 at 10 kn: 3.25.
    auto lookUp = [&](int first, double twa, double tws) {
        // The fraction of a degree is dropped, not rounded, so 61.7 reads the value at 61. The
        // sign goes too, and is put back by the caller.
        int t = std::abs(int(twa));
        // Folds the 0 to 360 form onto one side: 330 becomes 30.
        int a = t > 180 ? 360 - t : t;
        // Speeds outside the table use its first or last line; 33 kn is looked up as 30, giving x
        // = 6.
        double x = std::min(30.0, std::max(0.0, tws)) / 5.0;
        // Capped at 5 so that line j + 1 still exists. At 30 kn and above this gives j = 5 with a
        // weight of 1, which is exactly the last line.
        int j = std::min(5, int(x));
        return lines[size_t(first + j)][size_t(a)] +
               (x - j) * (lines[size_t(first + j + 1)][size_t(a)] - lines[size_t(first + j)][size_t(a)]);
    };
    struct Wind {
        float twa, tws, twd;
    };
    // Port wind appears in both notations, -30 and 330. The speeds include one on the lowest line,
    // several between two lines and one above the highest.
    const Wind winds[] = {{30, 7.5f, 100}, {-30, 7.5f, 40},  {330, 12, 355}, {45, 0, 10},
                          {170, 14, 359}, {-178, 33, 2},    {61.7f, 22, 180}, {135, 4, 270}};
    for (const Wind& w : winds) {
        SCOPED_TRACE(std::to_string(w.twa) + " / " + std::to_string(w.tws));
        // Taken before sending, so that the check at the end of the loop can ask for exactly one
        // more message per wind.
        const size_t sent = m_out1->count();
        ASSERT_TRUE(wind(w.twa, w.tws, w.twd));
        // Port is either a negative angle or one above 180. The angle correction changes sign
        // there, the speed correction does not: -30 at 7.5 kn expects -3.25, and a direction of 40
        // becomes 36.75.
        const bool port = w.twa < 0 || w.twa > 180;
        const double a = lookUp(0, w.twa, w.tws) * (port ? -1 : 1);
        const double s = lookUp(7, w.twa, w.tws);
        EXPECT_NEAR(out(1, "AngleCorrection"), a, 1e-4);
        EXPECT_NEAR(out(1, "SpeedCorrection"), s, 1e-4);
        // For 330 at 12 kn the correction is -2.8 and the plain sum 327.2, so the expected value
        // has to go through modulo180 before it is compared.
        EXPECT_NEAR(out(0, "TWA_upwash"), MathUtils::modulo180(float(w.twa + a)), 1e-3);
        // Only the table look-up is limited to 30 kn. The measured speed itself is not, so 33 kn
        // expects 33 plus the correction of the last line.
        EXPECT_NEAR(out(0, "TWS_upwash"), w.tws + s, 1e-4);
        EXPECT_NEAR(out(0, "TWD_upwash"), MathUtils::modulo360(float(w.twd + a)), 1e-3);
        EXPECT_TRUE(waitFor([&] { return m_out1->count() == sent + 1; }));
    }
    EXPECT_EQ(m_node->getState(), NodeBase::OPERATIONAL);
}

TEST_F(UpwashNodeTest, BypassPassesTheWindThrough)
{
    // The files are still named, so the tables could be applied: at 30 degrees and 7.5 kn the
    // angle correction would be 3.25. The zeros on output 1 therefore come from the bypass.
    upwash(R"("Bypass":true,"angleFileName":"twa.csv","speedFileName":"tws.csv")");
    deploy();
    // The angle goes in as an integer while the other two are floats, so the pass-through is
    // checked for both kinds of number.
    ASSERT_TRUE(put(0, {{"twa", NodeDataValue(int32_t(30))}, {"tws", NodeDataValue(7.5f)},
                        {"twd", NodeDataValue(200.f)}}));
    EXPECT_EQ(out(0, "TWA_upwash"), 30);
    EXPECT_EQ(out(0, "TWS_upwash"), 7.5f);
    EXPECT_EQ(out(0, "TWD_upwash"), 200);
    EXPECT_EQ(out(1, "AngleCorrection"), 0);
    EXPECT_EQ(out(1, "SpeedCorrection"), 0);
}

// The status rule over a sequence: NaN warns and sends NaN on output 0
// alone, a missing value is an ERROR and sends nothing, a time-out of the
// wind shows on the next message of another input.
TEST_F(UpwashNodeTest, StatusRule)
{
    upwash();
    deploy();
    // Only the angle is NaN, yet all three values on output 0 are expected to be NaN.
    ASSERT_TRUE(wind(NAN, 10, 10));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Nan Received as TWA orig data", 0));
    EXPECT_TRUE(waitFor([&] { return m_out0->count() == 1u; }));
    EXPECT_EQ(m_out1->count(), 0u);
    EXPECT_TRUE(std::isnan(out(0, "TWA_upwash")) && std::isnan(out(0, "TWS_upwash")) &&
                std::isnan(out(0, "TWD_upwash")));
    // The direction is left out altogether, which is a different case from NaN: the counter of
    // output 0 must stay at 1.
    ASSERT_TRUE(put(0, {{"twa", NodeDataValue(30.f)}, {"tws", NodeDataValue(10.f)}}));
    EXPECT_TRUE(stateIs(NodeBase::ERROR, "No TWD orig data in input", 0));
    EXPECT_EQ(m_out0->count(), 1u);
    ASSERT_TRUE(wind(30, 10, 10));
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "", 0));
    // Output 0 has now sent the NaN message and this one, output 1 only this one.
    EXPECT_TRUE(waitFor([&] { return m_out0->count() == 2u && m_out1->count() == 1u; }));

    // Calls the time-out callback directly, so the test need not wait for a real silence on input
    // 0.
    m_node->onTimeoutTriggerCb(true, 0);
    // Asks for the set already in use. The message matters only because it makes the node show its
    // state again.
    ASSERT_TRUE(put(3, {{"sel", NodeDataValue(int32_t(0))}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Time out : No wind data in input 0", 0));
    ASSERT_TRUE(wind(30, 10, 10));
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "", 0));
}

TEST_F(UpwashNodeTest, SettingsThatCannotBeUsed)
{
    // Seventeen sets, one more than the 16 named in the expected warning; the files are good, so
    // the count is the only thing wrong.
    std::string seventeen = R"("tables":[)";
    for (int i = 0; i < 17; ++i)
        seventeen += std::string(i ? "," : "") + R"({"name":"s)" + std::to_string(i) +
                     R"(","filetwa":"twa.csv","filetws":"tws.csv"})";
    seventeen += "]";
    struct Case {
        std::string settings;
        NodeBase::NodeState state;
        std::string reason;
    };
    const std::string mismatch = "Node revision mismatch, please replace this box";
    // Starts with a comma so that it can follow a revision. The case without any revision removes
    // it with substr(1) to keep the JSON valid.
    const std::string files = R"(,"angleFileName":"twa.csv","speedFileName":"tws.csv")";
    // The case with three sets has its missing file in the last one, so the check must go past the
    // first good set. Too many sets is the only case that ends in a WARNING; revision 276 gives no
    // complaint at all.
    const Case cases[] = {
        {R"("revision":19)" + files, NodeBase::ERROR, mismatch},
        {R"("revision":30)" + files, NodeBase::ERROR, mismatch},
        {files.substr(1), NodeBase::ERROR, mismatch},
        {R"("revision":276)" + files, NodeBase::STOPPED, ""},
        {R"("revision":21,"angleFileName":"twa.csv")", NodeBase::ERROR, "Please specify a set of correction files"},
        {R"("revision":21,"tables":[])", NodeBase::ERROR, "Please specify a set of correction files"},
        {R"("revision":21,"tables":[{"filetwa":"twa.csv","filetws":"tws.csv"},{"filetwa":"twa.csv","filetws":"tws.csv"},)"
         R"({"filetwa":"twa.csv","filetws":"gone.csv"}])",
         NodeBase::ERROR, "Cannot find TWS correction file gone.csv"},
        {R"("revision":21,"angleFileName":"../twa.csv","speedFileName":"tws.csv")", NodeBase::ERROR,
         "Refused TWA correction file name ../twa.csv"},
        {R"("revision":21,"angleFileName":"twa.csv","speedFileName":"/etc/hostname")", NodeBase::ERROR,
         "Refused TWS correction file name /etc/hostname"},
        {R"("revision":21,)" + seventeen, NodeBase::WARNING, "Maximum number of tables is reached (max 16)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Built on its own without deploying, so the state read here is the one left by the
        // constructor.
        NodeWindUpwash n(nodetest::parse(R"({"id":"u","type":"wind_upwash","name":"u",)" + c.settings + "}"));
        EXPECT_EQ(n.getState(), c.state);
        EXPECT_EQ(n.getStateReason(), c.reason);
        // Permanent goes with ERROR only: neither the STOPPED case nor the warning about too many
        // tables may be marked so.
        EXPECT_EQ(n.isStatePermanent(), c.state == NodeBase::ERROR);
    }
}

// A refused table or selection keeps its WARNING over later wind messages,
// until a table or a selection is accepted.
TEST_F(UpwashNodeTest, RefusalsStayUntilSomethingIsAccepted)
{
    upwash(THREE_SETS);
    deploy();
    ASSERT_TRUE(wind(30, 10, 10));
    // A plain number where input 1 expects a table.
    ASSERT_TRUE(put(1, {{"tbl", NodeDataValue(2.f)}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Wrong table format received", 0));
    ASSERT_TRUE(wind(30, 10, 10));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Wrong table format received", 0));

    // One row of the table form: the angle first, then seven corrections. The 95 in the 0 kn
    // column is beyond the limit of 90.
    const float badRow[] = {60, 95, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(put(2, {{"tbl", NodeDataValue(badRow, uint16_t(1), uint16_t(8))}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Error in dynamic TWS table: Correction must be >= -90 and <= 90", 0));
    // The newest refusal replaces the text of the one before, even though it comes from another
    // input.
    ASSERT_TRUE(put(3, {{"sel", NodeDataValue(NAN)}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Wrong selector format received", 0));
    ASSERT_TRUE(wind(30, 10, 10));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Wrong selector format received", 0));

    // Accepting this table on input 2 clears a warning that input 3 caused, so the refusals share
    // one status instead of having one per input.
    const float goodRow[] = {60, 2, 2, 2, 2, 2, 2, 2};
    ASSERT_TRUE(put(2, {{"tbl", NodeDataValue(goodRow, uint16_t(1), uint16_t(8))}}));
    EXPECT_EQ(uc("TableTWS")->asFloatTableString(), "[[60,2,2,2,2,2,2,2]]");
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "", 0));
    ASSERT_TRUE(wind(60, 10, 10));
    EXPECT_NEAR(out(1, "SpeedCorrection"), 2, 1e-5);
}

// Selection by input 3 sends the selected set on output 1; the same set
// again loads nothing and sends nothing.
TEST_F(UpwashNodeTest, SetSelection)
{
    NodeWindUpwash* n = upwash(THREE_SETS);
    deploy();
    // `sends` tells whether the request changes the set, and so whether output 1 must send.
    struct Case {
        NodeDataValue request;
        int selected;
        bool sends;
    };
    // The order matters, as each case starts from the set left by the one before. 1.6 is rounded
    // to 2, -1.5 and 9 are limited to the ends 0 and 2, and "Light " with its trailing space
    // matches no set, so 1 stays.
    const Case cases[] = {
        {NodeDataValue(1.6f), 2, true},    {NodeDataValue(-0.7f), 0, true},   {NodeDataValue(-1.5f), 0, false},
        {NodeDataValue("twa_b.csv"), 1, true}, {NodeDataValue("Light "), 1, false}, {NodeDataValue(int32_t(9)), 2, true},
        {NodeDataValue(int32_t(7)), 2, false}, {NodeDataValue("Light"), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.toString());
        const size_t before = m_out1->count();
        ASSERT_TRUE(put(3, {{"sel", c.request}}));
        EXPECT_EQ(n->selectedSet(), c.selected);
        // The dashboard value has to follow the selection even when it was limited or refused: a
        // request for 9 shows 2.
        EXPECT_EQ(uc("TableSelector")->asInteger(), c.selected);
        if (c.sends)
            EXPECT_TRUE(waitFor([&] { return m_out1->count() == before + 1; }));
        else
            EXPECT_EQ(m_out1->count(), before);
        // Checked in the cases that send nothing too: the output keeps the index of the set in
        // use.
        EXPECT_EQ(out(1, "TableSetSelected"), c.selected);
    }
    ASSERT_TRUE(put(3, {{"sel", NodeDataValue(int32_t(1))}}));
    ASSERT_TRUE(wind(60, 10, 10));
    EXPECT_NEAR(out(1, "AngleCorrection"), 9, 1e-5);
    ASSERT_TRUE(put(3, {{"sel", NodeDataValue(int32_t(2))}}));
    // The name is cut to its first 31 characters.
    EXPECT_EQ(m_node->getOutput(1)->get("TableSetSelectedStr").asString(), "A set name longer than thirty-o");
    ASSERT_TRUE(wind(60, 10, 10));
    EXPECT_EQ(out(1, "AngleCorrection"), 0);
}

// Files on disk: in place, renamed over, deleted and copied anew are loaded;
// a typo keeps the table in use with an ERROR that lasts until a file loads;
// the node's own saved edit is not read back, a later outside change is.
TEST_F(UpwashNodeTest, FilesAndDashboardEdits)
{
    upwash(R"("saveOnChange":true,"angleFileName":"twa.csv","speedFileName":"tws.csv")");
    deploy();
    UcDataValue* t = uc("TableTWA");
    // Polls for up to 20 s, because a file change reaches the node through its watch at some later
    // moment. Each step below writes a different number, so a table left from an earlier step
    // cannot pass.
    auto shows = [&](const std::string& table) {
        return waitFor([&] { return t->asFloatTableString() == table; }, 20000);
    };
    const std::string header = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n";
    writeUser("twa.csv", header + "60, 1, 1, 1, 1, 1, 1, 1\n");
    ASSERT_TRUE(shows("[[60,1,1,1,1,1,1,1]]")) << t->asFloatTableString();
    // Written under another name and renamed, as many editors save: the name twa.csv then belongs
    // to a different file, which a watch on the old file itself would miss.
    writeUser("x.tmp", header + "60, 2, 2, 2, 2, 2, 2, 2\n");
    ASSERT_EQ(rename(userPath("x.tmp").c_str(), userPath("twa.csv").c_str()), 0);
    ASSERT_TRUE(shows("[[60,2,2,2,2,2,2,2]]")) << t->asFloatTableString();
    ASSERT_EQ(unlink(userPath("twa.csv").c_str()), 0);
    writeUser("twa.csv", header + "60, 3, 3, 3, 3, 3, 3, 3\n");
    ASSERT_TRUE(shows("[[60,3,3,3,3,3,3,3]]")) << t->asFloatTableString();

    // Only the last column, 30 kn, is out of range. The wind sent next is at 30 kn, so a partly
    // loaded table would show there.
    writeUser("twa.csv", header + "60, 3, 3, 3, 3, 3, 3, 300\n");
    ASSERT_TRUE(stateIs(NodeBase::ERROR, "Parsing error: Correction in file must be >= -90 and <= 90"))
        << stateText();
    ASSERT_TRUE(wind(60, 30, 10));
    EXPECT_NEAR(out(1, "AngleCorrection"), 3, 1e-5);
    EXPECT_EQ(m_node->getState(), NodeBase::ERROR);

    // A dashboard edit: applied, written, the ERROR gone with the next wind.
    ASSERT_TRUE(t->setVal(std::string("[[60,4,4,4,4,4,4,4.5]]")));
    tick();
    // The edit is written back as a whole file, header included and with one decimal, so 4 becomes
    // 4.0.
    EXPECT_EQ(readUser("twa.csv"), header + "60, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.5\n");
    ASSERT_TRUE(wind(60, 30, 10));
    // Read at 30 kn, the one column where the edit has 4.5 and not 4.
    EXPECT_NEAR(out(1, "AngleCorrection"), 4.5, 1e-5);
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "", 0));
    // Another program's change afterwards is loaded.
    writeUser("twa.csv", header + "60, 5, 5, 5, 5, 5, 5, 5\n");
    ASSERT_TRUE(shows("[[60,5,5,5,5,5,5,5]]")) << t->asFloatTableString();

    // Crafted batches: a cut record changes nothing.
    const int wd = inotifyWatchOf(m_conf.path() + "/userfiles");
    ASSERT_GE(wd, 0);
    // An inotify_event header takes 16 bytes, so 24 bytes leave 8 for the name where the record
    // was made with 16.
    const std::string cut = inotifyRecord(wd, IN_CLOSE_WRITE, "twa.csv", 16).substr(0, 24);
    // The buffer has exactly the size of the cut record, so reading further leaves the allocation,
    // where a memory checker can report it.
    std::unique_ptr<char[]> exact(new char[cut.size()]);
    memcpy(exact.get(), cut.data(), cut.size());
    NodeWindUpwash::onInotify(m_node, exact.get(), cut.size());
    EXPECT_EQ(t->asFloatTableString(), "[[60,5,5,5,5,5,5,5]]");
}

// The folder of a set's files moved away: a WARNING naming it, the tables
// in use kept; another folder moved into its place: both its files are read
// and the node works again.
TEST_F(UpwashNodeTest, AFolderReplacedIsWatchedAndRead)
{
    writeUser("set/twa.csv", ANGLES);
    writeUser("set/tws.csv", SPEEDS);
    upwash(R"("angleFileName":"set/twa.csv","speedFileName":"set/tws.csv")");
    deploy();
    // Neither file is changed by this; only the path to them goes.
    ASSERT_EQ(rename(userPath("set").c_str(), userPath("set.old").c_str()), 0);
    ASSERT_TRUE(stateIs(NodeBase::WARNING, "Folder " + userPath("set") + " is missing")) << stateText();
    ASSERT_TRUE(wind(30, 10, 10));
    // 3.0 is the value of ANGLES at 30 degrees and 10 kn, so the old table still works while its
    // folder is missing.
    EXPECT_NEAR(out(1, "AngleCorrection"), 3.0, 1e-5);
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Folder " + userPath("set") + " is missing", 0)) << stateText();

    const std::string header = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n";
    // Both files are completed under another folder name first, so the rename below makes them
    // appear together.
    writeUser("new/twa.csv", header + "60, 2, 2, 2, 2, 2, 2, 2\n");
    writeUser("new/tws.csv", header + "60, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5\n");
    ASSERT_EQ(rename(userPath("new").c_str(), userPath("set").c_str()), 0);
    // Both tables are in one condition, since one of them may be loaded before the other.
    ASSERT_TRUE(waitFor([&] {
        return uc("TableTWA")->asFloatTableString() == "[[60,2,2,2,2,2,2,2]]" &&
               uc("TableTWS")->asFloatTableString() == "[[60,0.5,0.5,0.5,0.5,0.5,0.5,0.5]]";
    }, 20000)) << uc("TableTWA")->asFloatTableString() << uc("TableTWS")->asFloatTableString();
    ASSERT_TRUE(wind(60, 10, 10));
    EXPECT_NEAR(out(1, "AngleCorrection"), 2, 1e-5);
    EXPECT_NEAR(out(1, "SpeedCorrection"), 0.5, 1e-5);
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "", 0)) << stateText();
}

TEST_F(UpwashNodeTest, CurvesJson)
{
    upwash();
    deploy();
    Json::Value c = m_node->curvesToJson();
    ASSERT_EQ(c["B_graphs"].size(), 2u);
    EXPECT_EQ(c["B_graphs"][0]["A_graphName"], "TWA correction");
    EXPECT_EQ(c["B_graphs"][0]["D_Y_label"], "TWA correction (\xC2\xB0)");
    EXPECT_EQ(c["B_graphs"][1]["A_graphName"], "TWS correction");
    EXPECT_EQ(c["B_graphs"][1]["D_Y_label"], "TWS correction (kn)");
    for (int g = 0; g < 2; ++g) {
        const Json::Value& curves = c["B_graphs"][g]["E_curves"];
        // One curve per speed column, 5 kn apart, which makes index 3 the 15 kn curve.
        ASSERT_EQ(curves.size(), 7u);
        EXPECT_EQ(curves[3]["A_curveName"], "15 kn");
        // The points are JSON text inside a string and have to be parsed again. 181 points is one
        // for each whole degree from 0 to 180.
        EXPECT_EQ(parseJson(curves[3]["B_points"].asString()).size(), 181u);
    }
    // The angle correction falls to 0 at 180°, the speed correction keeps its last value.
    EXPECT_NE(c["B_graphs"][0]["E_curves"][0]["B_points"].asString().find(",[180,0]]"), std::string::npos);
    // 0.3 is the 0 kn correction at 120 degrees, the last row of SPEEDS. The closing brackets in
    // the search text make sure that 180 is the final point.
    EXPECT_NE(c["B_graphs"][1]["E_curves"][0]["B_points"].asString().find(",[180,0.3]]"), std::string::npos);
}
