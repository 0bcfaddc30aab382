// "net2000_in" and "net2000_out" deployed beside "net2000_handle" nodes on a
// test bus hub: which settings are refused and why (the deployment goes on),
// and how the send periods share one timer thread.

#include "../can/CanTestEnv.h"
#include "nodes/n2k/NodeN2kHandle.h"
#include "nodes/n2k/NodeN2kInOut.h"
#include "corvane_test_paths.h"

#include <json/json.h>

#include <filesystem>
#include <fstream>

using namespace cantest;

namespace {

// Deploys "net2000_in" and "net2000_out" nodes beside handles and checks how their settings are
// judged: refused with a fixed reason, accepted, or turned into a common timer period. The helpers
// build the JSON text of a node around the handle "h" and the source "Wind Sensor", whose fields
// come from the real sources file that the fixture links into a temporary root. Handles stand
// first in the deployed lists, and inOut() then finds a node by id, giving null for one of another
// type.
NodeN2kInOut* inOut(const std::string& id)
{
    return dynamic_cast<NodeN2kInOut*>(NodeBase::getNodeBaseByID(id));
}

// Address 20 and unique number 501 are fixed, so two of these handles on one bus would share both;
// the tests give each its own bus.
std::string handleNode(const std::string& id, const std::string& itf)
{
    return R"({"id":")" + id + R"(","type":"net2000_handle","name":")" + id + R"(","can_port":")" + itf +
           R"(","baudrate":"250000","unique_number":"501","manuf_code":"2046","function_class":"25130",
           "industry_group":"4","self_conf_address":true,"source_address":"20","wires":[]})";
}

// The fields the sources file lists for "Wind Sensor".
const char* const WIND_VARS =
    R"([{"varname":"Sid"},{"varname":"WindSpeed"},{"varname":"WindAngle"},{"varname":"Reference"}])";

// The extra text goes in just before the closing brace, so it must be empty or start with a comma.
// The revision is left to it on purpose: an empty extra makes a node with no revision at all.
std::string inNode(const std::string& id, const std::string& extra, const std::string& vars = WIND_VARS,
                   const std::string& outputs = "1")
{
    std::string o = R"({"id":")" + id + R"(","type":"net2000_in","name":")" + id +
                    R"(","source":"Wind Sensor","handle":"h","outputs":")" + outputs + R"(","outputPgns":["130306"],
                    "address_filter":"255","variables":)" + vars + R"(,"wires":[[]])";
    return o + extra + "}";
}

// Lists the same four fields as WIND_VARS, in another order; the last two have no "sync" key.
std::string outVars()
{
    return R"([{"pgnnumber":"130306","mapping":"A","varname":"WindAngle","sync":"true"},
               {"pgnnumber":"130306","mapping":"S","varname":"WindSpeed","sync":"false"},
               {"pgnnumber":"130306","mapping":"x","varname":"Sid"},
               {"pgnnumber":"130306","mapping":"r","varname":"Reference"}])";
}

// The input count follows the PGN list unless it is given: three PGN entries make "inputs" 3. The
// range case passes "300" with an empty list, so the count alone is at fault there.
std::string outNode(const std::string& id, const std::string& pgns, const std::string& inputs = "")
{
    const Json::Value parsed = [&] {
        Json::Value v;
        std::istringstream in(pgns);
        Json::CharReaderBuilder b;
        std::string e;
        Json::parseFromStream(b, in, &v, &e);
        return v;
    }();
    return R"({"id":")" + id + R"(","type":"net2000_out","name":")" + id +
           R"(","source":"Wind Sensor","handle":"h","revision":"11","destination_addr":"255","inputs":")" +
           (inputs.empty() ? std::to_string(parsed.size()) : inputs) + R"(","pgns":)" + pgns +
           R"(,"variables":)" + outVars() + R"(,"wires":[]})";
}

// Links the real sources file into the test's root, so the variable lists here must keep up with
// that file's "Wind Sensor" entry.
class N2kInOutTest : public CanBusTest
{
protected:
    void SetUp() override
    {
        CanBusTest::SetUp();
        std::filesystem::create_directories(m_dir.path() + "/conf");
        std::filesystem::create_directories(m_dir.path() + "/resources");
        std::filesystem::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/resources/n2k_sources.json",
                                        m_dir.path() + "/resources/n2k_sources.json");
        setenv("CORVANE_ROOT", m_dir.path().c_str(), 1);
        // Environment variables live as long as the process, so a port disabled by one test is
        // enabled again before the next.
        unsetenv("DISABLE_CAN0");
        unsetenv("DISABLE_CAN1");
    }
};

} // namespace

TEST_F(N2kInOutTest, RefusedSettingsLeaveTheNodeInErrorAndTheDeploymentGoesOn)
{
    hub("can0");
    // 16385 entries, one more than the 16384 allowed. The comma is skipped for the first entry,
    // when i is 0.
    const std::string many = [] {
        std::string v = "[";
        for (int i = 0; i < 16385; ++i)
            v += std::string(i ? "," : "") + R"({"varname":"WindAngle"})";
        return v + "]";
    }();
    // Holds the node's whole JSON text, which serves for the deployment and, later, to find the
    // node's id.
    struct Case {
        std::string node;
        const char* reason; // null: accepted
    };
    // The revision cases lie on both sides of the accepted values: 9 and 20 are refused, 12
    // passes, and 266 passes because 266 - 256 = 10. The count cases show that the lower bound
    // depends on "dynamic": such a node uses one output or input for its configuration, so 0 is
    // refused and 1 is enough, while a plain node may have 0. The upper bound is 255 for both, so
    // 256 must be refused and not wrap to 0.
    const std::vector<Case> cases = {
        {inNode("rev9", R"(,"revision":"9")"), "Node revision mismatch, please replace this box"},
        {inNode("rev12", R"(,"revision":"12")"), nullptr},
        {inNode("rev20", R"(,"revision":"20")"), "Node revision mismatch, please replace this box"},
        {inNode("rev266", R"(,"revision":"266")"), nullptr}, // its low 8 bits read 10
        {inNode("revnone", ""), "Node revision mismatch, please replace this box"},
        {R"({"id":"undef","type":"net2000_in","name":"undef","revision":"11","source":"Undefined","handle":"h",
            "outputs":"1","outputPgns":["130306"],"variables":[],"wires":[[]]})",
         "Configuration error: no Type defined"},
        {inNode("missingvar", R"(,"revision":"11")", R"([{"varname":"WindSpeed"},{"varname":"WindAngle"}])"),
         "Database is deprecated, please update this box by clicking 'Done' or replace it"},
        {R"({"id":"nohandle","type":"net2000_in","name":"nohandle","revision":"11","source":"Wind Sensor",
            "handle":"ghost","outputs":"1","outputPgns":["130306"],"variables":)" + std::string(WIND_VARS) +
             R"(,"wires":[[]]})",
         "Failed to get handle ghost"},
        {R"({"id":"onrefused","type":"net2000_in","name":"onrefused","revision":"11","source":"Wind Sensor",
            "handle":"off","outputs":"1","outputPgns":["130306"],"variables":)" + std::string(WIND_VARS) +
             R"(,"wires":[[]]})",
         "Failed to init n2k handle"},
        {R"({"id":"nostack","type":"net2000_in","name":"nostack","revision":"11","source":"Wind Sensor",
            "handle":"h7","outputs":"1","outputPgns":["130306"],"variables":)" + std::string(WIND_VARS) +
             R"(,"wires":[[]]})",
         "Can only run on real hardware"},
        {inNode("dyn0", R"(,"revision":"11","dynamic":true)", WIND_VARS, "0"),
         "Configuration error: \"outputs\" must be 1 to 255"},
        {outNode("out300", "[]", "300"), "Configuration error: \"inputs\" must be 0 to 255"},
        {inNode("in256", R"(,"revision":"11")", WIND_VARS, "256"), "Configuration error: \"outputs\" must be 0 to 255"},
        {inNode("dyn256", R"(,"revision":"11","dynamic":true)", WIND_VARS, "256"),
         "Configuration error: \"outputs\" must be 1 to 255"},
        {inNode("dyn1", R"(,"revision":"11","dynamic":true)", WIND_VARS, "1"), nullptr}, // the configuration output only
        {R"({"id":"outdyn0","type":"net2000_out","name":"outdyn0","source":"Wind Sensor","handle":"h","revision":"11",
            "dynamic":true,"inputs":"0","pgns":[],"variables":)" + outVars() + R"(,"wires":[[]]})",
         "Configuration error: \"inputs\" must be 1 to 255"},
        {inNode("vars", R"(,"revision":"11")", many), "Configuration error: more than 16384 variables"},
        {outNode("outok", R"([{"number":"130306","trigger":"Input Change","timer":"0","priority":"2"}])"), nullptr},
    };
    // Makes the handle "off" a refused one. "h7" is refused otherwise, as can7 has no hub and its
    // stack cannot start. The nodes "onrefused" and "nostack" show that the two failures give
    // different reasons.
    setenv("DISABLE_CAN1", "1", 1);
    std::vector<std::string> objects = {handleNode("h", "can0"), handleNode("off", "can1"), handleNode("h7", "can7")};
    for (const Case& c : cases)
        objects.push_back(c.node);
    // One bad node must not stop the others, so the call returns true although many of the nodes
    // end in ERROR.
    ASSERT_TRUE(deployAndStart(objects)) << "refusals report success to the deployer";
    for (const Case& c : cases) {
        // The id is read back from the node's own text, so a case cannot name one node and check
        // another.
        const Json::Value id = [&] {
            Json::Value v;
            std::istringstream in(c.node);
            Json::CharReaderBuilder b;
            std::string e;
            Json::parseFromStream(b, in, &v, &e);
            return v["id"];
        }();
        NodeN2kInOut* n = inOut(id.asString());
        // A refused node still exists and can be found, which is how its reason can be read.
        ASSERT_NE(n, nullptr) << id;
        if (c.reason) {
            EXPECT_EQ(n->getState(), NodeBase::ERROR) << id;
            EXPECT_TRUE(n->isStatePermanent()) << id;
            EXPECT_EQ(n->getStateReason(), c.reason) << id;
        } else {
            // Any state but ERROR will do, since nothing here waits for the stack of "h" to be
            // running.
            EXPECT_NE(n->getState(), NodeBase::ERROR) << id << ": " << n->getStateReason();
        }
    }
}

// Periods are counted in ticks of 10 ms and the division drops the remainder. One thread wakes at
// the greatest common divisor of a node's periods, so each period is a whole number of wake-ups.
TEST_F(N2kInOutTest, TimerPeriodsShareOneThreadAtTheirGreatestCommonDivisor)
{
    hub("can0");
    // The third entry is sent on input change, and its timer of 30 must not count: its 3 ticks
    // would bring the divisor down to 1.
    const std::string twoTimers = R"([{"number":"130306","trigger":"Timer","timer":"100","priority":"2"},
        {"number":"130306","trigger":"Timer","timer":"250","priority":"9"},
        {"number":"130306","trigger":"Input Change","timer":"30","priority":"2"}])";
    const std::string tooShort = R"([{"number":"130306","trigger":"Timer","timer":"5","priority":"2"}])";
    const std::string truncated = R"([{"number":"130306","trigger":"Timer","timer":"105","priority":"2"},
        {"number":"130306","trigger":"Timer","timer":"5","priority":"2"}])";
    ASSERT_TRUE(deployAndStart({handleNode("h", "can0"), outNode("two", twoTimers), outNode("short", tooShort),
                                outNode("trunc", truncated)}));
    // 100 ms is 10 ticks and 250 ms is 25, and their greatest common divisor is 5 ticks, or 50 ms.
    EXPECT_EQ(inOut("two")->gcdTimer(), 5);
    EXPECT_TRUE(inOut("two")->hasTimer());
    // 5 / 10 gives 0 ticks, and it is the node's sole period.
    EXPECT_FALSE(inOut("short")->hasTimer()) << "a 0 period is never sent and makes no thread";
    // The divisor of 10 and 0 is 10, so a period that rounds down to nothing does not disturb the
    // other one.
    EXPECT_EQ(inOut("trunc")->gcdTimer(), 10) << "105 ms reads as 10 ticks of 10 ms, 5 ms as none";
    EXPECT_TRUE(inOut("trunc")->hasTimer());
}
