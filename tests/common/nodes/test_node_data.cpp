/*
 * Checks NodeData, a named group of values, together with the process-wide registry that numbers
 * groups and values. Tests create values through operator[], then look at them from three sides:
 * the group itself, the static look-ups by identifier, and the hooks that report creation and
 * overflow. Exact identifiers such as 0 or 5 are expected, so each test relies on the ValuesTest
 * fixture starting from an empty registry. Hook results collect in two globals, so a test that
 * reads them calls installHooks first.
 */
#include "Configuration.h"
#include "ValueTestEnv.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <json/json.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

// One entry per call of the data-created hook, in call order, so index 0 is the first value a test
// made after installHooks.
std::vector<Json::Value> g_created;
int g_fullCalls = 0;
// The hooks installed here ignore their Node argument, so an address with no object behind it is
// enough. A hook that dereferenced it would crash.
Node* const FAKE_OWNER = reinterpret_cast<Node*>(0x1000);

void installHooks()
{
    // Both globals outlive a test, so they are emptied before the hooks that fill them are
    // installed.
    g_created.clear();
    g_fullCalls = 0;
    // The lambdas capture nothing and touch only namespace-level variables, so they stay valid
    // after the calling test has returned.
    NodeData::setEngineHooks([](const Node*) { return std::string("node-1"); }, [](Node*) { ++g_fullCalls; },
                             [](const Json::Value& v) { g_created.push_back(v); });
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string, so comparing with non-empty text also
    // catches a missing file.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST_F(ValuesTest, CreatingLookupRegistersPublishesOnceAndGoesLive)
{
    installHooks();
    NodeData out;
    out.setOwner(FAKE_OWNER);
    out.setGroup("wind");
    // The reference is used again after "b" is created, so a value must keep its address while its
    // group grows.
    NodeDataValue& a = out["a"];
    EXPECT_EQ(a.getVarId(), 0);
    // A second look-up of the same name must find the first value. Registering again would push a
    // second entry and break the size check that follows.
    EXPECT_EQ(&out["a"], &a);
    ASSERT_EQ(g_created.size(), 1u);
    EXPECT_EQ(g_created[0]["name"].asString(), "a");
    EXPECT_EQ(g_created[0]["nodeId"].asString(), "node-1");
    EXPECT_EQ(out["b"].getVarId(), 1);
    EXPECT_EQ(g_created.size(), 2u);
    EXPECT_TRUE(a.getAdd()->isLiveData());
    EXPECT_EQ(NodeData::getVarNameFromId(1), "b");
    // Identifiers 0 and 1 are taken, so 2 is the first unused one, and 20000 lies just past the
    // last possible one. Both give an empty name.
    EXPECT_EQ(NodeData::getVarNameFromId(2), "");
    EXPECT_EQ(NodeData::getVarNameFromId(20000), "");

    // Non-creating look-ups.
    const NodeData& cout = out;
    // The const operator[] cannot create, so it answers with the shared null value and the group
    // still holds two values.
    EXPECT_EQ(&cout["missing"], &NodeDataValue::NullNodeDataValue());
    EXPECT_FALSE(out.has("missing"));
    EXPECT_EQ(out.size(), 2u);
}

// A full group must not hand back one of its values for the caller to overwrite.
TEST_F(ValuesTest, FullGroupGivesAScratchValueAndReportsOnce)
{
    installHooks();
    NodeData out;
    out.setOwner(FAKE_OWNER);
    out.setGroup("g");
    for (size_t k = 0; k < NodeData::MAX_VALUES_PER_GROUP; ++k)
        out["v" + std::to_string(k)] = int32_t(k);
    // Taken once the group is full, so any later growth would mean a refused name had been
    // registered.
    size_t created = g_created.size();
    std::string log = logOf([&] {
        out["extra1"] = 999;
        out["extra2"] = 998;
    });
    EXPECT_EQ(out.size(), NodeData::MAX_VALUES_PER_GROUP);
    EXPECT_EQ(g_created.size(), created);
    EXPECT_EQ(g_fullCalls, 1);
    EXPECT_THAT(log, HasSubstr("g: ERROR, maximum number of variables reached"));
    // First and last occurrence coincide, so the message was logged once for two refused names.
    // The substring check before it rules out the case where neither search finds anything.
    EXPECT_EQ(log.find("maximum number of variables reached"), log.rfind("maximum number of variables reached"));
    // Each value still equals its own index, which shows that 999 and 998 did not land in a value
    // of the group.
    for (size_t k = 0; k < NodeData::MAX_VALUES_PER_GROUP; ++k)
        ASSERT_EQ(out.get("v" + std::to_string(k)).asInteger(), int32_t(k));
    EXPECT_FALSE(out.has("extra1"));

    // A copy into the full group updates existing names and skips new ones.
    NodeData msg;
    msg["v3"] = 33;
    msg["new"] = 1;
    out.lightUpdateFrom(msg);
    EXPECT_EQ(out.get("v3").asInteger(), 33);
    EXPECT_FALSE(out.has("new"));
}

TEST_F(ValuesTest, GroupIdentifiersAndRegistryJson)
{
    NodeData g1, g2, g3;
    // Two separate objects with the same name share one identifier, but only the first is
    // reachable through it, so g2's "y" is missing from the registry listings below.
    g1.setGroup("same");
    g2.setGroup("same");
    g3.setGroup("other");
    EXPECT_EQ(g1.getGroupId(), g2.getGroupId());
    EXPECT_NE(g1.getGroupId(), g3.getGroupId());
    g1["x"] = 1;
    g2["y"] = 2;
    // The first group registered answers for the identifier.
    Json::Value gj = NodeData::getGroupJson(g1.getGroupId(), false);
    EXPECT_EQ(gj["name"].asString(), "same");
    EXPECT_FALSE(gj["onAlarm"].asBool());
    EXPECT_EQ(NodeData::getGroupValuesJson(g1.getGroupId(), true).size(), 1u);
    EXPECT_EQ(NodeData::getGroupValuesJson(true).size(), 1u); // g2's value belongs to an unregistered object
    EXPECT_EQ(NodeData::getGroupValuesJson(GroupId(5000), true).size(), 0u);
    // Group identifiers run from 0 to 2047, so 2048 is the first one out of range.
    EXPECT_TRUE(NodeData::getGroupJson(GroupId(2048), true).isNull());
    EXPECT_TRUE(NodeData::getVarJson(20000, false, false).isNull());
    // Identifiers are handed out upwards from 0, so the current count is the first one not yet
    // assigned.
    EXPECT_TRUE(NodeData::getVarJson(NodeData::getNbVariables(), false, false).isNull());
    EXPECT_EQ(NodeData::getVarJson(g1.get("x").getVarId(), true, false)["value"].asString(), "1");
    EXPECT_EQ(NodeData::getGroupNameFromId(g3.getGroupId()), "other");

    // Renaming keeps the first identifier.
    GroupId id = g3.getGroupId();
    g3.setGroup("renamed");
    EXPECT_EQ(g3.getGroupId(), id);
}

TEST_F(ValuesTest, ClearTakesValuesOutOfTheRegistryButCopiesDoNot)
{
    NodeData out;
    out.setGroup("o");
    out["a"] = 1.5f;
    VarId id = out.get("a").getVarId();

    NodeData copy;
    // lightCopy takes over the name, the identifiers and the values but no NodeDataValueAdd.
    // Clearing the copy must therefore leave the registry entry of the original alone.
    copy.lightCopy(out);
    EXPECT_EQ(copy.getName(), "o");
    EXPECT_EQ(copy.get("a").getVarId(), id);
    EXPECT_EQ(copy.get("a").getAdd(), nullptr);
    EXPECT_EQ(copy.get("a").getName(), "o.a");
    copy.clear();
    EXPECT_FALSE(NodeData::getVarJson(id, true, false).isNull());

    out.clear();
    // Clearing the registered group cuts the link from identifier to value, while the name stays
    // known under that identifier.
    EXPECT_TRUE(NodeData::getVarJson(id, true, false).isNull());
    EXPECT_EQ(NodeData::getVarNameFromId(id), "a");
}

TEST_F(ValuesTest, UpdateFromCreatesMissingValuesWithIdentifiers)
{
    installHooks();
    NodeData msg;
    msg["p"] = 1;
    msg["q"] = "text";
    msg.stamp(timespec{5, 0});
    NodeData out;
    out.setGroup("o");
    // Counted after msg is filled, so only the values made by updateFrom enter the difference.
    size_t before = g_created.size();
    out.updateFrom(msg);
    EXPECT_EQ(g_created.size() - before, 2u);
    // Unlike lightCopy, updateFrom creates full values, each with its own NodeDataValueAdd.
    EXPECT_NE(out.get("p").getAdd(), nullptr);
    EXPECT_EQ(out.get("q").asString(), "text");
    timespec ts;
    out.getTimeStamp(&ts);
    EXPECT_EQ(ts.tv_sec, 5);
}

TEST_F(ValuesTest, GroupArithmeticAndTextForm)
{
    NodeData a;
    a.setGroup("g");
    a["x"] = 3;
    NodeData b;
    b["y"] = 4;
    // The names "x" and "y" differ, yet x becomes 3 + 4 = 7, so the operands of these one-value
    // groups are not paired by name.
    a += b;
    EXPECT_EQ(a.get("x").asInteger(), 7);
    // Dividing a group gives floats: 7 / 2 is 3.5 here, whereas dividing two Integer values gives
    // 3.
    NodeData half = a / 2u;
    EXPECT_TRUE(half.get("x").isFloat());
    EXPECT_FLOAT_EQ(half.get("x").asFloat(), 3.5f);
    NodeData twice = a * 2.f;
    EXPECT_FLOAT_EQ(twice.get("x").asFloat(), 14.f);

    NodeData t;
    t.setGroup("g");
    t["a"] = 1;
    std::ostringstream os;
    os << t;
    EXPECT_EQ(os.str(), "{{\"group\":\"g\"},{\"values\": [{\"a\":1}]}");
    t["a"].setUnit(PhysicalUnit::METERS);
    EXPECT_THAT(logOf([&] { Log << t << std::endl; }), HasSubstr("{\"a\":1 m}"));
}

TEST_F(ValuesTest, PendingDisplaySettings)
{
    NodeData out;
    out.setGroup("g");
    ValuePersistentInfo info;
    info.setDecimalsDisplay(3);
    // No value is called "later" yet, so the settings are kept under that name for when they are
    // needed.
    out.updateValuePersistentInfo("later", info, true);
    EXPECT_EQ(out.getValuePendingPersistentInfos().at("later").getDecimalsDisplay(), 3);
    NodeDataValue& v = out["now"];
    v = 1.f;
    // Discards the marks left by creating and writing v, so the single mark counted below comes
    // from the settings change.
    drainMarks();
    out.updateValuePersistentInfo("now", info, true);
    EXPECT_EQ(v.getAdd()->getDecimalsDisplay(false), 3);
    EXPECT_EQ(drainMarks().vars.size(), 1u);
    out.applyValuePendingPersistentInfo(&v, "later");
    EXPECT_EQ(v.getAdd()->getDecimalsDisplay(false), 3);
}

TEST_F(ValuesTest, ExtremaExport)
{
    NodeData out;
    out.setGroup("g");
    std::string path = m_root + "/tmp/CurrentExtremas.csv";
    // No value has extrema yet, so the file is still written but holds only the header line.
    EXPECT_EQ(NodeData::exportExtremas(), path);
    EXPECT_EQ(readFile(path), "FullName\tMin\tMax\n");

    ValuePersistentInfo on;
    on.enableMinMax(true);
    on.setDecimalsDisplay(2);
    NodeDataValue& a = out["a"];
    // Recording has to be on before the two writes, otherwise neither 1.5 nor -2.25 would be
    // noticed.
    a.getAdd()->updateValuePersistentInfo(on);
    a = 1.5f;
    a = -2.25f;
    NodeDataValue& b = out["b"];
    b = 4;
    // Only the maximum is set, so the minimum is exported as "nan". The 9.0 uses the default
    // single decimal, while g.a uses its own two.
    b.getAdd()->setMax(9.f);
    out["c"] = 5; // nothing recorded: left out
    NodeData::exportExtremas();
    EXPECT_EQ(readFile(path), "FullName\tMin\tMax\ng.a\t-2.25\t1.50\ng.b\tnan\t9.0\n");

    NodeData::resetExtremas();
    // With recording on, a reset starts again from the current value, -2.25, for both ends. For b,
    // where recording is off, the maximum simply becomes unset.
    EXPECT_EQ(a.getAdd()->getMin(), -2.25f);
    EXPECT_EQ(a.getAdd()->getMax(), -2.25f);
    EXPECT_FALSE(ValuePersistentInfo::isMaxSet(b.getAdd()->getMax()));
}

// /tmp is shared: a symlink planted at the export path must not be followed.
TEST_F(ValuesTest, ExtremaExportRefusesASymlink)
{
    std::string target = m_root + "/victim";
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the link is made.
        std::ofstream(target) << "precious";
    }
    std::string path = m_root + "/tmp/CurrentExtremas.csv";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(NodeData::exportExtremas(), "");
    EXPECT_EQ(readFile(target), "precious");
}

TEST_F(ValuesTest, RealStampText)
{
    NodeData d;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    d.stamp(now);
    char text[24];
    d.getRealStampStr(text);
    // The text depends on the time of the run, so only its shape is checked: 12 characters with
    // ':' at index 2 and '.' at index 8, as in 00:00:00.000.
    EXPECT_EQ(strlen(text), 12u);
    EXPECT_EQ(text[2], ':');
    EXPECT_EQ(text[8], '.');
}

TEST_F(ValuesTest, RegistriesFull)
{
    // Held by pointer so that each group keeps its address while the vector grows.
    std::vector<std::unique_ptr<NodeData>> groups;
    for (int k = 0; k < NodeData::MAX_GROUPS; ++k) {
        groups.emplace_back(new NodeData);
        groups.back()->setGroup("g" + std::to_string(k));
    }
    NodeData extra;
    std::string log = logOf([&] { extra.setGroup("one too many"); });
    EXPECT_EQ(extra.getGroupId(), unsetGroupId);
    EXPECT_THAT(log, HasSubstr("one too many: ERROR, overall maximum number of output connectors reached"));
    EXPECT_EQ(groups[5]->getGroupId(), 5);

    // 20000 identifiers over full groups, then one value without identifier.
    size_t made = 0;
    for (auto& g : groups) {
        // The count of values made carries over from group to group, and the loop stops either at
        // a full group or when the overall limit is reached.
        for (size_t k = 0; k < NodeData::MAX_VALUES_PER_GROUP && made < NodeData::MAX_VARIABLES; ++k, ++made)
            (*g)["v" + std::to_string(k)] = 0;
        if (made == NodeData::MAX_VARIABLES)
            break;
    }
    ASSERT_EQ(NodeData::getNbVariables(), NodeData::MAX_VARIABLES);
    drainMarks();
    NodeDataValue* orphan = nullptr;
    // This group still has room, so the refusal comes from the overall limit on variables and not
    // from the limit per group.
    log = logOf([&] { orphan = &(*groups.back())["late"]; });
    EXPECT_THAT(log, HasSubstr("ERROR: Overall maximum number of variables reached"));
    EXPECT_EQ(orphan->getVarId(), unsetVarId);
    *orphan = 3;
    EXPECT_EQ(orphan->asInteger(), 3);
    // The group part of the name is there, but the part after the dot is empty for a value without
    // identifier.
    EXPECT_EQ(orphan->getName(), "g2047.");
    // Marks are lists of identifiers, so writing a value that has none must leave both empty.
    Marks m = drainMarks();
    EXPECT_TRUE(m.vars.empty());
    EXPECT_TRUE(m.values.empty());
}

TEST_F(ValuesTest, NewValuesTakeTheirSavedDisplaySettings)
{
    // The file must be complete before parse() reads it, and the temporary stream closes it at the
    // end of the statement.
    std::ofstream(m_root + "/corvane.conf")
        << R"({"wind": {"persistentInfo": {"speed": {"decimals": 2, "alias": "TWS", "enableMinMax": true}}}})";
    Configuration::setConfDir(m_root);
    Configuration::create();
    ASSERT_TRUE(Configuration::parse());
    NodeData out;
    out.setGroup("wind");
    drainMarks();
    NodeDataValue& v = out["speed"];
    v = 7.f;
    EXPECT_EQ(v.getAdd()->getDecimalsDisplay(false), 2);
    EXPECT_EQ(v.getAdd()->getAlias(), "TWS");
    EXPECT_EQ(v.toString(), "7.00");
    // Applying the saved settings to the new value does not remove them from the pending ones.
    EXPECT_EQ(out.getValuePendingPersistentInfos().count("speed"), 1u);
    EXPECT_EQ(out["other"].getAdd()->getDecimalsDisplay(false), -1);
    // Configuration is shared by the whole process, so it is taken down to keep these settings out
    // of later tests.
    Configuration::destroy();
}

TEST_F(ValuesTest, ThreadsCreatingOneNewNameMakeOneValue)
{
    // Eight threads race to create each new name; every thread must get the
    // one value the group keeps (a second value made by a loser would leak,
    // registered with a parent that dangles once the group goes).
    static std::atomic<int> created{0};
    // A static keeps its value if the test is repeated in one process, hence the reset. Being
    // static also lets the lambda use it without a capture, and it is atomic because the hook may
    // run on any of the threads.
    created = 0;
    NodeData::setEngineHooks([](const Node*) { return std::string(); }, [](Node*) {},
                             [](const Json::Value&) { created.fetch_add(1); });
    VarId varsBefore = NodeData::getNbVariables();
    const int threads = 8, names = 60;
    // Each thread writes only its own row, so the table needs no lock.
    std::vector<std::vector<NodeDataValue*>> got(threads, std::vector<NodeDataValue*>(names));
    {
        // The inner block destroys the group before the final loop looks up its identifiers.
        NodeData out;
        out.setGroup("race");
        std::atomic<int> ready{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (int n = 0; n < names; ++n) {
                    // All threads meet before each name, then create it at once.
                    ready.fetch_add(1);
                    // The counter is never reset, so the threshold rises with each name: 8
                    // arrivals release name 0, 16 release name 1. No thread can run ahead, because
                    // every thread must arrive before the next threshold is met.
                    while (ready.load() < threads * (n + 1))
                        std::this_thread::yield();
                    got[t][n] = &out["n" + std::to_string(n)];
                }
            });
        for (std::thread& th : pool)
            th.join();
        EXPECT_EQ(out.size(), size_t(names));
        for (int n = 0; n < names; ++n) {
            for (int t = 1; t < threads; ++t)
                ASSERT_EQ(got[t][n], got[0][n]) << "name n" << n;
            EXPECT_EQ(&out["n" + std::to_string(n)], got[0][n]);
            EXPECT_TRUE(got[0][n]->getAdd()->isLiveData());
        }
        EXPECT_EQ(NodeData::getNbVariables() - varsBefore, names) << "one identifier per name";
        EXPECT_EQ(created.load(), names) << "one data-created per name";
        VarId id = got[0][0]->getVarId();
        // Shows that the identifier resolves while the group lives, which gives the null results
        // after the block their meaning.
        EXPECT_FALSE(NodeData::getVarJson(id, true, true).isNull());
    }
    // The group is gone: none of its values stays reachable by identifier.
    for (VarId id = varsBefore; id < NodeData::getNbVariables(); ++id)
        EXPECT_TRUE(NodeData::getVarJson(id, true, true).isNull()) << id;
}
