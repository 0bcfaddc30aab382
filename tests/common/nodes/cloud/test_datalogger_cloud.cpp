// A deployed datalogger with "enable_cloud": the variables named in "vars"
// reach the cloud export with their definitions, as its python consumer
// reads them; the node shows the export's queue figures.
#include "CloudTestSupport.h"

#include "Configuration.h"
#include "../DeployTestEnv.h"
#include "nodes/cloud/ThreadCloud.h"
#include "nodes/datalogger/NodeDataLogger.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

using namespace cloudtest;
using namespace deploytest;
using testsupport::waitFor;

namespace {

// Writes the fields into the node's own output 0 and sends that, so the data takes the wires of
// the topology. The id must name a deployed node.
void sendFrom(const std::string& id, const std::vector<std::pair<const char*, NodeDataValue>>& values)
{
    Node* n = node(id);
    NodeData& out = *n->getOutput(0);
    for (const auto& v : values)
        out[v.first] = v.second;
    n->send(&out, 0);
}

class DataLoggerCloud : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        // The recording gets its own folder, apart from the ".cloud" folder that the test reads
        // directly under m_dir.
        mkdir((m_dir.path() + "/rec").c_str(), 0755);
        setenv("CORVANE_RECORD_CURDIR", (m_dir.path() + "/rec").c_str(), 1);
        setenv("HARDWARE_DATALOGGER", "true", 1);
        setenv("TALUNE_SERIAL", "TAL-0012345678", 1);
        Configuration::setConfDir(m_dir.path());
    }
};

TEST_F(DataLoggerCloud, WantedVariablesReachTheExport)
{
    // "vars" names a variable by its source node's name and its field: "nav.SOG" is SOG sent by
    // "src". The logger finds its export settings through "cloudconfig", the id of the third node.
    ASSERT_TRUE(deploy(R"([
      {"id":"src","type":"tube","name":"nav","wires":[[{"node":"dl","targetPort":0}]]},
      {"id":"dl","type":"datalogger","name":"logger","revision":20,"enable_cloud":true,"cloudconfig":"cc",
       "vars":[{"name":"nav.SOG"},{"name":"nav.Name"}]},
      {"id":"cc","type":"cloud-config","name":"cc","revision":"20","samp_period":"100","divfactor":"1",
       "send_period":"10"}])"));
    Deployer::getInstance()->start();
    // The test never creates or starts the export itself: deploying and starting the datalogger
    // must have done it.
    ASSERT_EQ(ThreadCloud::getStatus(), ThreadCloud::Start);
    auto* dl = dynamic_cast<NodeDataLogger*>(node("dl"));
    ASSERT_NE(dl, nullptr);
    EXPECT_TRUE(dl->getOutput(0)->has("Buffer usage cloud"));
    EXPECT_TRUE(dl->getOutput(0)->has("Nb Variables cloud"));

    // SOG runs from 0.5 to 4.5. COG is sent beside it but is not in "vars", so it must not turn up
    // in the export.
    for (int i = 0; i < 5; ++i) {
        sendFrom("src", {{"SOG", NodeDataValue(float(i) + 0.5f)}, {"COG", NodeDataValue(float(i))}});
        sendFrom("src", {{"Name", NodeDataValue(std::string("Talune"))}});
    }
    ASSERT_TRUE(waitFor([] { return ThreadCloud::getNbVariables() >= 2; }, 20000));
    // Datalogger 0 paces the export; a few periods write what came.
    const uint64_t periods = ThreadCloud::getNbPeriods();
    // The condition itself ticks the datalogger at each poll, which keeps the export turning while
    // the test waits for three more periods.
    ASSERT_TRUE(waitFor([&] {
        dl->onCycleTick();
        return ThreadCloud::getNbPeriods() >= periods + 3;
    }, 20000));
    dl->onCycleTick();
    for (int i = 0; i < 20; ++i)
        dl->onCycleTick(); // a statistics turn
    EXPECT_EQ(dl->getOutput(0)->get("Nb Variables cloud").asInteger(), int(ThreadCloud::getNbVariables()));
    // Stopping closes the open set and gives its files their final names, without which
    // closedSets() would skip it. The export thread does this later, hence the wait.
    ThreadCloud::setStatus(ThreadCloud::Stop);
    ASSERT_TRUE(waitFor([&] { return closedSets(readWithPython(m_dir.path() + "/.cloud")).size() == 1; }));

    std::vector<Json::Value> sets = closedSets(readWithPython(m_dir.path() + "/.cloud"));
    std::set<std::string> defined;
    // insert() reports false for a name already present, so a definition written twice fails here,
    // which comparing the sets alone would not show.
    for (const Json::Value& d : sets[0]["files"]["def"]["records"])
        EXPECT_TRUE(defined.insert(d["group"].asString() + "." + d["name"].asString()).second) << d;
    EXPECT_EQ(defined, (std::set<std::string>{"nav.SOG", "nav.Name"}));
    // Only the kinds of value are compared, since the number of records depends on how many turns
    // found a new value.
    std::set<int> types;
    for (const Json::Value& r : sets[0]["files"]["hd"]["records"])
        types.insert(r["type"].asInt());
    EXPECT_EQ(types, (std::set<int>{DataValue::Float, DataValue::String}));
}

} // namespace
