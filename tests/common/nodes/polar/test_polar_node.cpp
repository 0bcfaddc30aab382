// "polar" against the table oracle, its settings, its set selection, table
// input and dashboard edits, and the watch of its files on disk.
#include "TableNodeTestEnv.h"

#include "nodes/polar/NodePolar.h"
#include "nodes/polar/TableNodeSupport.h"
#include "tests/common/support/WithoutOverride.h"

#include "Configuration.h"

#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tablenodetest;
using testsupport::waitFor;

namespace {

const char* const WTP_KNOTS = "6:45,4.5 90,5.2 150,5.0;10:40,6.0 90,6.8 150,6.4";
// A second and a third polar, each one speed line.
const char* const POLAR_B = "\tv1\ta1\tv2\ta2\n8.0\t3.00\t50\t4.00\t120\n";
const char* const POLAR_C = "\tv1\ta1\tv2\ta2\n8.0\t7.00\t50\t9.00\t120\n";

class PolarNodeTest : public TableNodeTest
{
protected:
    void SetUp() override
    {
        TableNodeTest::SetUp();
        // The configuration document outlives Configuration::destroy(): a
        // selection saved by an earlier test would come back at this one's start.
        Configuration::clean([](const std::string&) { return false; });
        copyFixture("wtp_example.d", "a.d");
        writeUser("b.d", POLAR_B);
        writeUser("c.d", POLAR_C);
    }
    NodePolar* polar(const std::string& extra = "")
    {
        return build<NodePolar>("polar", R"("revision":22,"TWA":"twa","TWS":"tws","BoatSpeed":"bsp",)"
                                         R"("interpol":"Linear",)" +
                                             (extra.empty() ? std::string(R"("polarFileName":"a.d")") : extra));
    }
    bool wind(float twa, float tws) { return put(0, {{"twa", NodeDataValue(twa)}, {"tws", NodeDataValue(tws)}}); }
    bool speed(float bsp) { return put(1, {{"bsp", NodeDataValue(bsp)}}); }
    bool compute(float twa, float tws, float bsp) { return wind(twa, tws) && speed(bsp); }
    std::string dashboardTable() { return uc("PolarTable")->asFloatTableString(); }
};

const char* const THREE_SETS = R"("tables":[{"name":"Race","file":"a.d"},{"name":"","file":"b.d"},)"
                               R"({"name":"Cruise","file":"c.d"}])";

} // namespace

// Target speed, best VMG with its angle and speed, and both ratios over a
// sweep of winds, against the oracle's brute-force search on the same lines.
TEST_F(PolarNodeTest, ComputationsMatchTheOracle)
{
    polar();
    deploy();
    ASSERT_EQ(m_node->getState(), NodeBase::STARTED) << stateText();

    struct Wind {
        float twa, tws, bsp;
    };
    const Wind winds[] = {{45, 6, 4}, {45, 8, 5}, {-60, 9, 6}, {120, 7, 5}, {-135, 12, 6},
                          {225, 4, 3}, {315, 10, 6}, {90, 10, 6.5}, {91, 10, 6.5}, {170, 8, 5}};
    std::vector<std::string> requests;
    for (const Wind& w : winds)
        requests.push_back("vmg " + std::to_string(w.twa) + " " + std::to_string(w.tws) + " " + WTP_KNOTS);
    requests.push_back("prepare linear 1 45,4.5 90,5.2 150,5.0");
    requests.push_back("prepare linear 1 40,6.0 90,6.8 150,6.4");
    const std::vector<std::string> answers = windtest::askOracle(requests);
    ASSERT_EQ(answers.size(), requests.size());
    const std::vector<double> line6 = windtest::numbersOf(answers[answers.size() - 2]);
    const std::vector<double> line10 = windtest::numbersOf(answers.back());
    ASSERT_EQ(line6.size(), 181u);

    for (size_t i = 0; i < sizeof winds / sizeof winds[0]; ++i) {
        const Wind& w = winds[i];
        SCOPED_TRACE(std::to_string(w.twa) + " / " + std::to_string(w.tws));
        ASSERT_TRUE(compute(w.twa, w.tws, w.bsp));
        int deg = std::abs(int(w.twa));
        deg = deg > 180 ? 360 - deg : deg;
        double f = std::min(1.0, std::max(0.0, (w.tws - 6.0) / 4.0));
        double target = line6[size_t(deg)] + f * (line10[size_t(deg)] - line6[size_t(deg)]);
        std::vector<double> vmg = windtest::numbersOf(answers[i]);
        ASSERT_EQ(vmg.size(), 3u) << answers[i];
        double myVmg = std::fabs(std::cos(w.twa * M_PI / 180) * w.bsp);
        EXPECT_NEAR(out(0, "VMG"), myVmg, 1e-4);
        EXPECT_NEAR(out(0, "BSP_Polar"), target, 1e-4);
        EXPECT_NEAR(out(0, "BSP_PolarRatio"), w.bsp * 100 / target, 1e-2);
        EXPECT_NEAR(out(0, "VMG_Polar"), vmg[0], 1e-4);
        EXPECT_NEAR(out(0, "VMG_PolarRatio"), myVmg * 100 / vmg[0], 1e-2);
        // Sent in [-180, 180): a best angle of 180° shows as -180.
        EXPECT_NEAR(std::remainder(out(0, "TWA_PolarTgVmg") - vmg[1], 360.0), 0, 1e-4);
        EXPECT_LT(out(0, "TWA_PolarTgVmg"), 180);
        EXPECT_NEAR(out(0, "BSP_PolarTgVmg"), vmg[2], 1e-4);
    }
    EXPECT_TRUE(waitFor([&] { return m_out0->count() == sizeof winds / sizeof winds[0]; }));
    EXPECT_EQ(m_node->getState(), NodeBase::OPERATIONAL);
}

// A zero target gives no ratio, an angle beyond 360° no search: the outputs
// are NaN and the targets of the search start from 0, never from the last
// computation's.
TEST_F(PolarNodeTest, UndefinedRatiosAndTargetsAreNaNOrZero)
{
    polar();
    deploy();
    ASSERT_TRUE(compute(45, 8, 5));
    ASSERT_GT(out(0, "BSP_PolarTgVmg"), 0);

    ASSERT_TRUE(compute(0.5f, 8, 5)); // degree 0: target 0
    EXPECT_EQ(out(0, "BSP_Polar"), 0);
    EXPECT_TRUE(std::isnan(out(0, "BSP_PolarRatio")));

    ASSERT_TRUE(compute(400, 8, 5));
    EXPECT_TRUE(std::isnan(out(0, "BSP_Polar")));
    EXPECT_TRUE(std::isnan(out(0, "BSP_PolarRatio")));
    EXPECT_TRUE(std::isnan(out(0, "VMG_Polar")));
    EXPECT_TRUE(std::isnan(out(0, "VMG_PolarRatio")));
    EXPECT_EQ(out(0, "TWA_PolarTgVmg"), 0);
    EXPECT_EQ(out(0, "BSP_PolarTgVmg"), 0);
}

// Missing values warn; a boat speed that comes before the wind is computed
// when the wind comes, once (the wind usually takes the longer path);
// OPERATIONAL comes once, with the first computation.
TEST_F(PolarNodeTest, WarningsAndTheFirstComputation)
{
    polar();
    deploy();
    ASSERT_TRUE(speed(5));
    EXPECT_EQ(out(0, "VMG"), 0);
    EXPECT_EQ(m_node->getState(), NodeBase::STARTED);
    ASSERT_TRUE(put(0, {{"tws", NodeDataValue(8.f)}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "No TWA data !!!"));
    ASSERT_TRUE(put(0, {{"twa", NodeDataValue("abc")}, {"tws", NodeDataValue(8.f)}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "No TWA data !!!"));
    ASSERT_TRUE(put(0, {{"twa", NodeDataValue(int32_t(45))}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "No TWS data !!!"));
    EXPECT_EQ(out(0, "VMG"), 0);

    ASSERT_TRUE(wind(60, 8));
    EXPECT_NEAR(out(0, "VMG"), 2.5, 1e-5); // the speed that waited: cos 60° x 5
    EXPECT_GT(out(0, "BSP_Polar"), 0);
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, ""));
    // That speed is computed once: the next wind waits for the next speed.
    ASSERT_TRUE(wind(45, 8));
    EXPECT_NEAR(out(0, "VMG"), 2.5, 1e-5);

    ASSERT_TRUE(put(1, {{"other", NodeDataValue(1.f)}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "No BSP data !!!"));
    ASSERT_TRUE(speed(4));
    EXPECT_NEAR(out(0, "VMG"), 4 * std::cos(M_PI / 4), 1e-5);
    EXPECT_EQ(m_node->getState(), NodeBase::WARNING);
    EXPECT_TRUE(waitFor([&] { return m_out0->count() == 2u; }));
}

// A speed that did not read waits for nothing: the next wind sends nothing.
TEST_F(PolarNodeTest, AMissingSpeedIsNotComputedWhenTheWindComes)
{
    polar();
    deploy();
    ASSERT_TRUE(speed(5));
    ASSERT_TRUE(put(1, {{"other", NodeDataValue(1.f)}}));
    ASSERT_TRUE(wind(60, 8));
    EXPECT_EQ(out(0, "VMG"), 0);
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "No BSP data !!!"));
}

TEST_F(PolarNodeTest, SettingsThatCannotBeUsed)
{
    struct Case {
        std::string settings;
        NodeBase::NodeState state;
        std::string reason;
        bool permanent;
    };
    const Case cases[] = {
        {R"("revision":19,"polarFileName":"a.d")", NodeBase::ERROR, "Node revision mismatch, please replace this box",
         true},
        {R"("revision":30,"polarFileName":"a.d")", NodeBase::ERROR, "Node revision mismatch, please replace this box",
         true},
        {R"("polarFileName":"a.d")", NodeBase::ERROR, "Node revision mismatch, please replace this box", true},
        {R"("revision":276,"polarFileName":"a.d")", NodeBase::STOPPED, "", false},
        {R"("revision":22)", NodeBase::ERROR, "Please specify a polar file", true},
        {R"("revision":22,"polarFileName":"nope.d")", NodeBase::ERROR, "Cannot find polar file nope.d", true},
        {R"("revision":22,"polarFileName":"../userfiles/a.d")", NodeBase::ERROR,
         "Refused polar file name ../userfiles/a.d", true},
        {R"("revision":22,"polarFileName":"/etc/hostname")", NodeBase::ERROR, "Refused polar file name /etc/hostname",
         true},
        {R"("revision":22,"tables":[{"name":"x","file":"nope.d"}])", NodeBase::ERROR, "Please specify a polar file",
         true},
        {R"("revision":22,"tables":[{"name":"x","file":"a.d"},{"name":"y","file":"nope.d"}])", NodeBase::WARNING,
         "Cannot find polar file nope.d", false},
        {R"("revision":22,"tables":[{"file":"a/../a.d"},{"file":"b.d"}])", NodeBase::WARNING,
         "Refused polar file name a/../a.d", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        NodePolar n(nodetest::parse(R"({"id":"p","type":"polar","name":"p",)" + c.settings + "}"));
        EXPECT_EQ(n.getState(), c.state);
        EXPECT_EQ(n.getStateReason(), c.reason);
        EXPECT_EQ(n.isStatePermanent(), c.permanent);
    }
}

// A set whose file is missing is skipped with a WARNING that stays the
// node's state once started and computing; the others load and compute.
TEST_F(PolarNodeTest, AMissingSetIsSkippedAndTheOthersWork)
{
    NodePolar* n = polar(R"("tables":[{"name":"gone","file":"gone.d"},{"file":"b.d"}])");
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Cannot find polar file gone.d", 0));
    deploy();
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Cannot find polar file gone.d", 0)) << stateText();
    EXPECT_EQ(n->setNames(), std::vector<std::string>{"b.d"});
    ASSERT_NE(uc("PolarTable"), nullptr);
    ASSERT_TRUE(compute(50, 8, 3));
    EXPECT_NEAR(out(0, "BSP_Polar"), 3, 1e-5);
    EXPECT_NEAR(out(0, "BSP_PolarRatio"), 100, 1e-3);
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Cannot find polar file gone.d", 0)) << stateText();
}

// Selection by input 3: rounded floats, exact names, integers beyond the
// sets landing on the nearest, and requests that select nothing.
TEST_F(PolarNodeTest, SetSelection)
{
    NodePolar* n = polar(THREE_SETS);
    deploy();
    ASSERT_EQ(n->setNames(), (std::vector<std::string>{"Race", "b.d", "Cruise"}));
    auto target = [&] {
        compute(50, 8, 1);
        return out(0, "BSP_Polar");
    };
    const float race = target();
    struct Case {
        NodeDataValue request;
        int selected;
        float bsp; // target at 50° and 8 kn, 0 for the first set's
    };
    const Case cases[] = {
        {NodeDataValue(1.6f), 2, 7},     {NodeDataValue(-0.7f), 0, 0},    {NodeDataValue(-1.5f), 0, 0},
        {NodeDataValue("b.d"), 1, 3},    {NodeDataValue("Cruise "), 1, 3}, {NodeDataValue("cruise"), 1, 3},
        {NodeDataValue(int32_t(9)), 2, 7}, {NodeDataValue(int32_t(-1)), 2, 7}, {NodeDataValue(0.4f), 0, 0},
        {NodeDataValue("Cruise"), 2, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.toString());
        ASSERT_TRUE(put(3, {{"sel", c.request}}));
        EXPECT_EQ(n->selectedSet(), c.selected);
        EXPECT_EQ(uc("TableSelector")->asInteger(), c.selected);
        EXPECT_NEAR(target(), c.selected == 0 ? race : c.bsp, 1e-4);
    }
    for (float bad : {NAN, 1e10f, -INFINITY}) {
        ASSERT_TRUE(put(3, {{"sel", NodeDataValue(bad)}}));
        EXPECT_TRUE(stateIs(NodeBase::WARNING, "Wrong selector format received", 0));
        EXPECT_EQ(n->selectedSet(), 2);
    }
    ASSERT_TRUE(put(3, {{"sel", NodeDataValue(true)}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Wrong selector format received", 0));

    // The dashboard selects on the next tick.
    ASSERT_TRUE(uc("TableSelector")->setVal(1));
    tick();
    EXPECT_EQ(n->selectedSet(), 1);
    EXPECT_NEAR(target(), 3, 1e-4);
}

// A saved selection comes back at start.
TEST_F(PolarNodeTest, SavedSelectionIsUsedAtStart)
{
    Json::Value saved(Json::arrayValue);
    saved[0]["TableSelector"]["value"] = "2";
    Configuration::updateConfOf("n", Configuration::UCDATA_FIELD_NAME, saved);
    NodePolar* n = polar(THREE_SETS);
    deploy();
    EXPECT_EQ(n->selectedSet(), 2);
    ASSERT_TRUE(compute(50, 8, 1));
    EXPECT_NEAR(out(0, "BSP_Polar"), 7, 1e-4);
}

// A set whose file no longer reads, or holds only its header, is not
// selected: the polar in use stays.
TEST_F(PolarNodeTest, ASetThatDoesNotLoadIsNotSelected)
{
    NodePolar* n = polar(THREE_SETS);
    deploy();
    writeUser("b.d", "\tv1\ta1\n");
    ASSERT_TRUE(put(3, {{"sel", NodeDataValue(int32_t(1))}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Polar file b.d holds no table, the table in use is kept", 0))
        << stateText();
    EXPECT_EQ(n->selectedSet(), 0);
    EXPECT_EQ(uc("TableSelector")->asInteger(), 0);
    writeUser("c.d", "\tv1\ta1\n8.0\t3.00\n");
    ASSERT_TRUE(put(3, {{"sel", NodeDataValue(int32_t(2))}}));
    EXPECT_TRUE(stateIs(NodeBase::ERROR, "Parsing error: Line 1 (items < 3, or bad parity)", 0)) << stateText();
    EXPECT_EQ(n->selectedSet(), 0);
    EXPECT_EQ(uc("TableSelector")->asInteger(), 0);
    ASSERT_TRUE(compute(45, 6, 4.5));
    EXPECT_NEAR(out(0, "BSP_Polar"), 4.5, 1e-4);
    EXPECT_EQ(m_node->getState(), NodeBase::ERROR);
}

// A table on input 2 replaces the polar and the dashboard table; a refused
// one leaves both, with the reason; anything but a table is a WARNING.
TEST_F(PolarNodeTest, TableInput)
{
    polar();
    deploy();
    const std::string before = dashboardTable();
    EXPECT_EQ(before, "[[6,4.5,45,5.2,90,5,150],[10,6,40,6.8,90,6.4,150]]");
    const float edited[] = {8, 2, 60, 4, 120};
    ASSERT_TRUE(put(2, {{"tbl", NodeDataValue(edited, uint16_t(1), uint16_t(5))}}));
    EXPECT_EQ(dashboardTable(), "[[8,2,60,4,120]]");
    ASSERT_TRUE(compute(60, 8, 1));
    EXPECT_NEAR(out(0, "BSP_Polar"), 2, 1e-5);

    const float refused[] = {8, 101, 60, 4, 120};
    ASSERT_TRUE(put(2, {{"tbl", NodeDataValue(refused, uint16_t(1), uint16_t(5))}}));
    EXPECT_TRUE(stateIs(NodeBase::ERROR, "Error in dynamic polar table: vX BSP must be >= 0kn and <= 100kn", 0));
    EXPECT_EQ(dashboardTable(), "[[8,2,60,4,120]]");
    ASSERT_TRUE(compute(60, 8, 1));
    EXPECT_NEAR(out(0, "BSP_Polar"), 2, 1e-5);
    // The error stays while the table in use has not changed.
    EXPECT_EQ(m_node->getState(), NodeBase::ERROR);

    ASSERT_TRUE(put(2, {{"tbl", NodeDataValue(3.f)}}));
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "Wrong table format received", 0));
}

// The widest tables the files allow (20 speeds of 16 angle pairs) fit the
// dashboard whole: the tick finds nothing to change and raises nothing.
TEST_F(PolarNodeTest, TheWidestPolarFitsTheDashboard)
{
    std::string text = "header\n";
    for (int r = 0; r < 20; ++r) {
        text += std::to_string(4 + r);
        for (int k = 1; k <= 16; ++k)
            text += "\t" + std::to_string(3 + r * 0.1 + k * 0.2) + "\t" + std::to_string(10 * k);
        text += "\n";
    }
    writeUser("wide.d", text);
    polar(R"("polarFileName":"wide.d")");
    deploy();
    UcDataValue* t = uc("PolarTable");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getMainLen(), 20);
    EXPECT_EQ(t->getSecondLen(), 33);
    tick(3);
    EXPECT_EQ(m_node->getState(), NodeBase::STARTED) << stateText();
    // An edit of the last cell is applied.
    std::string edited = t->asFloatTableString();
    edited.replace(edited.rfind(",160]"), 5, ",170]");
    ASSERT_TRUE(t->setVal(edited));
    tick();
    EXPECT_EQ(m_node->getState(), NodeBase::STARTED) << stateText();
    ASSERT_TRUE(compute(165, 23, 5));
    const float at165 = out(0, "BSP_Polar");
    EXPECT_GT(at165, 0);
}

// Dashboard edits with "saveOnChange": the file is rewritten and not read
// back; a refused edit raises its ERROR on every tick and changes nothing.
TEST_F(PolarNodeTest, DashboardEditsAreSavedAndNotReloaded)
{
    polar(R"("saveOnChange":true,"polarFileName":"a.d")");
    deploy();
    UcDataValue* t = uc("PolarTable");
    ASSERT_TRUE(t->setVal(std::string("[[6,4,45,5,90,5,150],[10,6,40,6.8,90,6.4,150]]")));
    tick();
    EXPECT_TRUE(waitFor([&] { return readUser("a.d").find("6.0\t4.00\t45\t5.00\t90") != std::string::npos; }))
        << readUser("a.d");
    ASSERT_TRUE(compute(45, 6, 4));
    EXPECT_NEAR(out(0, "BSP_Polar"), 4, 1e-5);
    EXPECT_NEAR(out(0, "BSP_PolarRatio"), 100, 1e-3);

    // Refused: shown as ERROR, the polar in use is kept.
    ASSERT_TRUE(t->setVal(std::string("[[6,4,45,5,90,5,150],[10,6,40,6.8,90,6.4,200]]")));
    tick();
    EXPECT_TRUE(stateIs(NodeBase::ERROR, "Error in dynamic polar table: aX TWA must be > 0 and <= 180", 0));
    ASSERT_TRUE(compute(45, 6, 4));
    EXPECT_NEAR(out(0, "BSP_Polar"), 4, 1e-5);

    // A change by another program after the node's own write is loaded.
    writeUser("a.d", "h\n6.0\t3.50\t45\t5.00\t90\n");
    EXPECT_TRUE(waitFor([&] { return t->asFloatTableString() == "[[6,3.5,45,5,90]]"; }, 20000))
        << t->asFloatTableString();
    ASSERT_TRUE(compute(45, 6, 3.5));
    EXPECT_NEAR(out(0, "BSP_Polar"), 3.5, 1e-5);
}

// Files changed on disk in the ways programs change them are reloaded; one
// that does not read leaves the polar in use, with its ERROR.
TEST_F(PolarNodeTest, FilesChangedOnDiskAreReloaded)
{
    polar();
    deploy();
    UcDataValue* t = uc("PolarTable");
    auto shows = [&](const std::string& table) {
        return waitFor([&] { return t->asFloatTableString() == table; }, 20000);
    };
    // Rewritten in place.
    writeUser("a.d", "h\n6.0\t4.00\t45\n");
    ASSERT_TRUE(shows("[[6,4,45]]")) << t->asFloatTableString();
    // Renamed over (how editors save), and changed again after that.
    writeUser(".a.d.tmp", "h\n7.0\t4.00\t45\n");
    ASSERT_EQ(rename(userPath(".a.d.tmp").c_str(), userPath("a.d").c_str()), 0);
    ASSERT_TRUE(shows("[[7,4,45]]")) << t->asFloatTableString();
    writeUser("a.d", "h\n8.0\t4.00\t45\n");
    ASSERT_TRUE(shows("[[8,4,45]]")) << t->asFloatTableString();
    // Deleted, then copied in anew.
    ASSERT_EQ(unlink(userPath("a.d").c_str()), 0);
    writeUser("a.d", "h\n9.0\t4.00\t45\n");
    ASSERT_TRUE(shows("[[9,4,45]]")) << t->asFloatTableString();
    // A typo: the polar in use stays, with the reason.
    writeUser("a.d", "h\n9.0\t4.00\tx45\n");
    ASSERT_TRUE(stateIs(NodeBase::ERROR, "Parsing error: Line 1 (items < 3, or bad parity)")) << stateText();
    EXPECT_EQ(t->asFloatTableString(), "[[9,4,45]]");
    ASSERT_TRUE(compute(45, 9, 4));
    EXPECT_NEAR(out(0, "BSP_Polar"), 4, 1e-5);
    EXPECT_EQ(m_node->getState(), NodeBase::ERROR);
    // Mended: loaded, and the next computation shows the node working again.
    writeUser("a.d", "h\n9.0\t5.00\t45\n");
    ASSERT_TRUE(shows("[[9,5,45]]")) << t->asFloatTableString();
    ASSERT_TRUE(compute(45, 9, 5));
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, ""));
}

// A polar that its folder's or its own permissions keep from being read,
// written meanwhile: ERROR with the polar in use, then read as soon as the
// permissions let it, with no write, and the next computation shows the
// node working.
TEST_F(PolarNodeTest, AFileReadAgainOnceItsPermissionsLetIt)
{
    polar();
    {
        testsupport::WithoutOverride unprivileged; // for the node's watching thread
        deploy();
    }
    UcDataValue* t = uc("PolarTable");
    const std::string folder = m_conf.path() + "/userfiles";
    const struct {
        const char* what;
        std::string path;
        mode_t readable;
    } cases[] = {{"the folder", folder, 0755}, {"the file", userPath("a.d"), 0644}};
    std::string inUse = t->asFloatTableString();
    int speed = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++speed;
        ASSERT_EQ(chmod(c.path.c_str(), 0), 0);
        writeUser("a.d", "h\n6.0\t" + std::to_string(speed) + ".00\t45\n");
        ASSERT_TRUE(waitFor([&] { return m_node->getState() == NodeBase::ERROR; }, 20000)) << stateText();
        EXPECT_EQ(t->asFloatTableString(), inUse);
        ASSERT_EQ(chmod(c.path.c_str(), c.readable), 0);
        inUse = "[[6," + std::to_string(speed) + ",45]]";
        ASSERT_TRUE(waitFor([&] { return t->asFloatTableString() == inUse; }, 20000)) << t->asFloatTableString();
        ASSERT_TRUE(compute(45, 6, float(speed)));
        EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "")) << stateText();
    }
}

// The polar's folder removed: a WARNING naming it, the polar in use kept;
// made again with the file written at once, the file is read and the next
// computation shows the node working.
TEST_F(PolarNodeTest, AFolderMadeAgainIsWatchedAndRead)
{
    polar();
    deploy();
    UcDataValue* t = uc("PolarTable");
    ASSERT_TRUE(compute(45, 6, 4));
    const float target = out(0, "BSP_Polar");
    const std::string folder = m_conf.path() + "/userfiles";
    int status = -1;
    testsupport::commandOutput("rm -rf " + testsupport::shellQuote(folder), &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(stateIs(NodeBase::WARNING, "Folder " + folder + " is missing")) << stateText();
    ASSERT_TRUE(compute(45, 6, 4));
    EXPECT_EQ(out(0, "BSP_Polar"), target);
    EXPECT_EQ(m_node->getState(), NodeBase::WARNING);

    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeUser("a.d", "h\n6.0\t3.00\t45\n");
    ASSERT_TRUE(waitFor([&] { return t->asFloatTableString() == "[[6,3,45]]"; }, 20000)) << t->asFloatTableString();
    ASSERT_TRUE(compute(45, 6, 3));
    EXPECT_NEAR(out(0, "BSP_Polar"), 3, 1e-5);
    EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "")) << stateText();
}

// Batches the kernel never sends whole: a record cut short, a name filling
// its record without a NUL. Nothing is read past the batch (ASan) and only
// whole records count.
TEST_F(PolarNodeTest, CraftedInotifyBatches)
{
    polar();
    deploy();
    UcDataValue* t = uc("PolarTable");
    const int wd = inotifyWatchOf(m_conf.path() + "/userfiles");
    ASSERT_GE(wd, 0);
    writeUser("a.d", "h\n6.0\t4.00\t45\n"); // its event reloads it
    ASSERT_TRUE(waitFor([&] { return t->asFloatTableString() == "[[6,4,45]]"; }, 20000));
    // Changed on disk through a second name outside the watched folder: no
    // event the node could see.
    ASSERT_EQ(link(userPath("a.d").c_str(), (m_conf.path() + "/alias").c_str()), 0);
    m_conf.write("alias", "h\n7.0\t4.00\t45\n");
    std::vector<std::string> batches = {
        inotifyRecord(wd, IN_CLOSE_WRITE, "a.d", 16).substr(0, 20),            // cut inside the name
        inotifyRecord(wd, IN_CLOSE_WRITE, "a.d", 16).substr(0, 10),            // cut inside the header
        inotifyRecord(wd, IN_CLOSE_WRITE, "a.dxxxxxxxxxxxxx", 16),             // no NUL: another name
        inotifyRecord(wd, IN_CLOSE_WRITE, "b.d", 4) + std::string(7, '\x7f'), // then garbage
    };
    for (const std::string& b : batches) {
        std::unique_ptr<char[]> exact(new char[b.size()]);
        memcpy(exact.get(), b.data(), b.size());
        NodePolar::onInotify(m_node, exact.get(), b.size());
    }
    EXPECT_EQ(t->asFloatTableString(), "[[6,4,45]]");
    // The same record whole is taken.
    const std::string whole = inotifyRecord(wd, IN_CLOSE_WRITE, "a.d", 16);
    NodePolar::onInotify(m_node, whole.data(), whole.size());
    EXPECT_EQ(t->asFloatTableString(), "[[7,4,45]]");
}

// The curves: one graph, a curve per speed line, 181 points each, read by
// another thread while the polar keeps changing.
TEST_F(PolarNodeTest, CurvesJsonWhileTablesChange)
{
    polar();
    deploy();
    Json::Value c = m_node->curvesToJson();
    EXPECT_EQ(c["A_nodeName"], "n");
    ASSERT_EQ(c["B_graphs"].size(), 1u);
    const Json::Value& g = c["B_graphs"][0];
    EXPECT_EQ(g["A_graphName"], "Performance polar");
    EXPECT_EQ(g["B_type"], 0);
    EXPECT_EQ(g["C_X_label"], "TWA");
    EXPECT_EQ(g["D_Y_label"], "BSP");
    ASSERT_EQ(g["E_curves"].size(), 2u);
    EXPECT_EQ(g["E_curves"][0]["A_curveName"], "6 kn");
    EXPECT_EQ(g["E_curves"][1]["A_curveName"], "10 kn");
    const std::string points = g["E_curves"][0]["B_points"].asString();
    EXPECT_EQ(points.substr(0, 28), "[[0,0],[1,0.1],[2,0.2],[3,0.");
    EXPECT_NE(points.find(",[45,4.5],"), std::string::npos);
    EXPECT_NE(points.find(",[180,5]]"), std::string::npos);
    EXPECT_EQ(parseJson(points).size(), 181u);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            Json::Value j = parseJson(m_node->curvesToJson()["B_graphs"][0]["E_curves"].toStyledString());
            for (const Json::Value& curve : j)
                if (parseJson(curve["B_points"].asString()).size() != 181u)
                    ++bad;
            ++reads;
        }
    });
    UcDataValue* t = uc("PolarTable");
    for (int k = 0; k < 30; ++k) {
        ASSERT_TRUE(t->setVal("[[6," + std::to_string(4 + k % 3) + ",45,5,90]]"));
        tick();
        const float cells[] = {float(5 + k % 4), 4, 60};
        put(2, {{"tbl", NodeDataValue(cells, uint16_t(1), uint16_t(3))}});
    }
    EXPECT_TRUE(waitFor([&] { return reads > 5; }, 20000));
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}
