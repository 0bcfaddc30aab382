// Deploying topology files: the factory loop, the system node, disabled pages,
// connections, the loop check, failures and the undeploy.
#include "DeployTestEnv.h"
#include "Configuration.h"

#include "nodes/NodeFactory.h"
#include "nodes/flows/Flow.h"
#include "nodes/flows/SubFlowInstance.h"
#include "nodes/python/NodePythonFunction.h"
#include "utils/system/EngineRunFlag.h"

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include "corvane_test_paths.h"
#include "tests/common/support/ThreadStatus.h"

using namespace deploytest;

TEST_F(DeployTest, MissingFileRunsAnEmptyGraph)
{
    EXPECT_TRUE(deployFile(m_dir.path() + "/nowhere/corvane.json"));
    EXPECT_EQ(Deployer::getStatus(), Deployer::DEPLOYED);
    EXPECT_TRUE(logged("Unable to open " + m_dir.path() + "/nowhere/corvane.json"));
    EXPECT_TRUE(NodeBase::getGenNodeList().empty()) << "not even the system node";
    Deployer::getInstance()->start();
    EXPECT_EQ(Deployer::getStatus(), Deployer::RUNNING);
    EXPECT_TRUE(EngineRunFlag::isRunning());
    finish();
    EXPECT_EQ(Deployer::getStatus(), Deployer::UNDEPLOYED);
    EXPECT_FALSE(EngineRunFlag::isRunning());
}

TEST_F(DeployTest, UnreadableFileIsLikeAMissingOne)
{
    mkdir((m_dir.path() + "/corvane.json").c_str(), 0755);
    EXPECT_TRUE(deployFile(m_dir.path() + "/corvane.json"));
    EXPECT_EQ(Deployer::getStatus(), Deployer::DEPLOYED);
    EXPECT_TRUE(NodeBase::getGenNodeList().empty());
}

TEST_F(DeployTest, SystemNodeAddedOnlyWhenTheFileHasNone)
{
    ASSERT_TRUE(deploy("[]"));
    ASSERT_EQ(NodeBase::getGenNodeList().size(), 1u);
    NodeBase* system = NodeBase::getNodeBaseByID("0.0");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->getType(), "system");
    EXPECT_EQ(system->getName(), "SYSTEM");
    finish();

    ASSERT_TRUE(deploy(R"([{"id":"s1","type":"system","name":"Board"}])"));
    EXPECT_EQ(NodeBase::getGenNodeList().size(), 1u);
    EXPECT_EQ(NodeBase::getNodeBaseByID("0.0"), nullptr);
    EXPECT_NE(NodeBase::getNodeBaseByName("Board"), nullptr);
}

TEST_F(DeployTest, RootObjectGivesItsMembersInNameOrder)
{
    // Members come in name order: the page "a" is made first.
    ASSERT_TRUE(deploy(R"({"b":{"id":"t2","type":"tube","z":"p"},
                           "a":{"id":"p","type":"tab","label":"Main"},
                           "c":{"id":"t1","type":"tube","z":"p","wires":[[{"node":"t2","targetPort":0}]]}})"));
    EXPECT_NE(NodeBase::getNodeBaseByID("t1"), nullptr);
    EXPECT_NE(NodeBase::getNodeBaseByID("t2"), nullptr);
    EXPECT_EQ(NodeBase::getNodeBaseByID("p")->getName(), "Main");
}

TEST_F(DeployTest, FailuresEndInErrorWithTheirLogLines)
{
    struct Case {
        std::string topology;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {"is not valid JSON"}},
        {R"([{"id":"a","type":"tube"})", {"is not valid JSON"}},
        {R"([{"id":"a","type":"tube"}] [])", {"is not valid JSON"}},
        {"[" + std::string(100000, '['), {"is not valid JSON: nesting deeper than 64 levels"}},
        // The reason is one line: where, and what (a long piece of the file cut).
        {R"([{"id":"a","type":"comment","name":"\ud800"}])",
         {"is not valid JSON: Line 1, Column 36: additional six characters expected to parse unicode surrogate "
          "pair. See Line 1, Column 43 for detail.\n"}},
        {std::string(1000000, '7'),
         {"is not valid JSON: Line 1, Column 1: '7777777777777777777777777777777777777777...' (1000000 "
          "characters) is not a number.\n"}},
        // Past the limits, refused before it is parsed.
        {std::string(50000000, '7'),
         {"is refused: it is larger than 16777216 bytes (the limits are 16777216 bytes and 500000 values)\n"}},
        {"[" + [] {
             std::string zeros;
             for (int i = 0; i < 500000; ++i)
                 zeros += "0,";
             return zeros;
         }() + "0]",
         {"is refused: it holds more than 500000 values (the limits are 16777216 bytes and 500000 values)\n"}},
        {R"([5])", {"ERROR, topology element 0 is not an object"}},
        {R"([{"id":"a","type":"wind_truee"}])",
         {"ERROR, node type wind_truee is unknown: (wind_truee, id a)",
          "ERROR, failed to instantiate type wind_truee: (wind_truee, id a)"}},
        // Every line of a failed deployment names the element it is about.
        {R"([{"id":"a","name":"Untyped"}])",
         {"ERROR, node type  is unknown: Untyped (id a)", "ERROR, failed to instantiate type : Untyped (id a)"}},
        // Listed in the format but not linked into this test (the Python
        // kind comes with the interpreter, in the program only).
        {R"([{"id":"a","type":"python_function"}])",
         {"ERROR, node type python_function is unknown",
          "NodePythonFunction (type python_function) is not part of this program",
          "ERROR, failed to instantiate type python_function"}},
        {R"([{"id":"i","type":"subflow:42","name":"S"}])", {"ERROR, subflow 42 of S (subflow:42, id i) not found"}},
        {R"([{"id":"a","type":"tube","wires":[[{"node":"ghost","targetPort":0}]]}])",
         {"ERROR , wire ID ghost of tube-a (tube, id a) not found", "Deployer: error while performing connections"}},
        {R"([{"id":"a","type":"tube","name":"T","z":"nopage"}])",
         {"ERROR, flow nopage of T (tube, id a) not found", "Deployer: error while performing connections"}},
        // Inside a subflow: a wire of an inner node, and an input of the
        // template, to an inner node that does not exist.
        {R"([{"id":"sf","type":"subflow","name":"Tpl","in":[],"out":[]},
             {"id":"in1","type":"tube","z":"sf","name":"Inner","wires":[[{"node":"ghost","targetPort":0}]]},
             {"id":"i","type":"subflow:sf","name":"S"}])",
         {"ERROR , wire ID i.ghost of S_Inner (tube, id i.in1) not found"}},
        {R"([{"id":"sf","type":"subflow","name":"Tpl","in":[{"wires":[{"node":"ghost"}]}],"out":[]},
             {"id":"i","type":"subflow:sf","name":"S"}])",
         {"ERROR, node ghost of subflow sf not found for S (subflow:sf, id i)"}},
        // Two elements under one id: the first would run unregistered and
        // never be deleted.
        {R"([{"id":"a","type":"tube","name":"first"},{"id":"a","type":"comment","name":"second"}])",
         {"ERROR, node id a of type comment is already used by first (tube): second (comment, id a)",
          "ERROR, failed to instantiate type comment: second (comment, id a)"}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(deploy(c.topology)) << c.topology;
        EXPECT_EQ(Deployer::getStatus(), Deployer::ERROR) << c.topology;
        EXPECT_FALSE(EngineRunFlag::isRunning());
        for (const std::string& line : c.lines)
            EXPECT_TRUE(logged(line)) << c.topology << "\nmissing: " << line << "\nlog:\n" << log();
        // The application still stops and undeploys what was made.
        finish();
        EXPECT_EQ(Deployer::getStatus(), Deployer::UNDEPLOYED);
        EXPECT_TRUE(NodeBase::getGenNodeList().empty());
    }
}

TEST_F(DeployTest, SubflowAnywhereInTheTypeMakesAnInstance)
{
    ASSERT_TRUE(deploy(R"([{"id":"42","type":"subflow","name":"sf","in":[],"out":[]},
                           {"id":"i","type":"abc subflow:42","name":"inst"}])"));
    EXPECT_NE(dynamic_cast<SubFlowInstance*>(NodeBase::getNodeBaseByID("i")), nullptr);
}

TEST_F(DeployTest, DisabledPages)
{
    ASSERT_TRUE(deploy(R"([
        {"id":"late","type":"tick","z":"p2","name":"late","periodms":"1000"},
        {"id":"p1","type":"tab","label":"Off","disabled":true},
        {"id":"off","type":"tube","z":"p1","name":"offTube","wires":[[{"node":"missing","targetPort":0}]]},
        {"id":"offLink","type":"link in","z":"p1","name":"offLink"},
        {"id":"p2","type":"tab","label":"Later","disabled":true},
        {"id":"p3","type":"tab","label":"Text","disabled":"true"},
        {"id":"on","type":"tick","z":"p3","name":"on","periodms":"1000"}
    ])"));
    // Nodes of a page that comes earlier are not made; their names keep
    // their settings when the configuration is cleaned.
    EXPECT_EQ(NodeBase::getNodeBaseByID("off"), nullptr);
    EXPECT_TRUE(NodeBase::isDisabledNodeName("offTube"));
    EXPECT_TRUE(NodeBase::isDisabledNodeName("offLink"));
    EXPECT_TRUE(dynamic_cast<Flow*>(NodeBase::getNodeBaseByID("p1"))->disabled());
    // A string "true" disables nothing.
    EXPECT_FALSE(dynamic_cast<Flow*>(NodeBase::getNodeBaseByID("p3"))->disabled());

    // A node placed before its disabled page is made, then counts as disabled.
    Node* late = node("late");
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(logged("ERROR, flow p2 of late (tick, id late) not found"));
    EXPECT_TRUE(late->disabled());
    Deployer::getInstance()->start();
    NodeBase::cycleTick();
    EXPECT_EQ(late->getState(), NodeBase::STOPPED) << "never started nor ticked";
    EXPECT_EQ(node("on")->getState(), NodeBase::OPERATIONAL) << "the text page runs";
}

TEST_F(DeployTest, InputThreadsAreMadeWhenTheNodesStart)
{
    // A graph deployed and taken down without running makes no input
    // threads; started, every node has its own before any message flows.
    std::string topology = "[";
    for (int i = 0; i < 20; ++i)
        topology += std::string(i ? "," : "") + "{\"id\":\"q" + std::to_string(i) + "\",\"type\":\"tube\"}";
    ASSERT_TRUE(deploy(topology + "]")) << log();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(node("q" + std::to_string(i))->getInputThread(), nullptr);
        EXPECT_EQ(testsupport::threadNamed("In-tube-q" + std::to_string(i)), 0);
    }
    Deployer::getInstance()->start();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "In-tube-q" + std::to_string(i);
        ASSERT_NE(node("q" + std::to_string(i))->getInputThread(), nullptr);
        EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::threadNamed(name) != 0; })) << name;
    }
}

TEST_F(DeployTest, LoopIsOnlyAWarning)
{
    ASSERT_TRUE(deploy(R"([{"id":"a","type":"tube","wires":[[{"node":"b","targetPort":0}]]},
                           {"id":"b","type":"tube","wires":[[{"node":"a","targetPort":0}]]}])"));
    EXPECT_EQ(Deployer::getStatus(), Deployer::DEPLOYED);
    EXPECT_TRUE(logged("* WARNING, node graph contains a loop *"));
    EXPECT_TRUE(NodeBase::isLoopDetected());
    finish();

    ASSERT_TRUE(deploy(R"([{"id":"a","type":"tube","wires":[[{"node":"b","targetPort":0}]]},
                           {"id":"b","type":"tube"}])"));
    EXPECT_TRUE(logged("Deployer: Graph does not contain a loop"));
    EXPECT_FALSE(NodeBase::isLoopDetected());
}

TEST_F(DeployTest, EditorExportDeploysWithItsExtraMembers)
{
    // As an ordinary flow editor writes it: positions, notes, groups.
    ASSERT_TRUE(deploy(R"([
        {"id":"f1","type":"tab","label":"Flow 1","disabled":false,"info":"boat data","env":[]},
        {"id":"g1","type":"group","z":"f1","name":"Sources","style":{"label":true},"nodes":["t1"],
         "x":34,"y":19,"w":272,"h":82},
        {"id":"t1","type":"tick","z":"f1","g":"g1","name":"clock","periodms":"1000","once":false,
         "x":120,"y":60,"info":"10 Hz","revision":3,"wires":[[{"node":"c1","targetPort":0}]]},
        {"id":"c1","type":"comment","z":"f1","name":"About","info":"a note","x":300,"y":60,"wires":[]}
    ])")) << log();
    EXPECT_EQ(Deployer::getStatus(), Deployer::DEPLOYED);
    EXPECT_EQ(NodeBase::getNodeBaseByID("g1"), nullptr) << "a drawing group is not a node";
    EXPECT_NE(NodeBase::getNodeBaseByID("t1"), nullptr);
    EXPECT_FALSE(logged("ERROR")) << log();
}

TEST_F(DeployTest, CreateTwiceKeepsTheFirstPath)
{
    Deployer* first = Deployer::create("/a/corvane.json");
    EXPECT_EQ(Deployer::create("/b/corvane.json"), first);
    EXPECT_EQ(first->getFileName(), "/a/corvane.json");
    Deployer::destroy();
    EXPECT_EQ(Deployer::getInstance(), nullptr);
}

TEST_F(DeployTest, UndeployDeletesEveryNodeAndEmptiesTheRegistries)
{
    ASSERT_TRUE(deploy(R"([{"id":"p","type":"tab","label":"P"},
                           {"id":"t","type":"tick","z":"p","name":"fast","periodms":"10",
                            "wires":[[{"node":"lo","targetPort":0}]]},
                           {"id":"lo","type":"link out","z":"p","links":["li"]},
                           {"id":"li","type":"link in","z":"p","wires":[[{"node":"tu","targetPort":0}]]},
                           {"id":"tu","type":"tube","z":"p","name":"tu"},
                           {"id":"tp","type":"template","z":"p","name":"tp"}])"));
    Deployer::getInstance()->start();
    EXPECT_TRUE(testsupport::waitFor([] { return outInt("tu", "count") > 3; }));
    Deployer::getInstance()->stop();
    EXPECT_EQ(Deployer::getStatus(), Deployer::STOPPED);
    Deployer::getInstance()->undeploy();
    EXPECT_EQ(Deployer::getStatus(), Deployer::UNDEPLOYED);
    EXPECT_TRUE(NodeBase::getGenNodeList().empty());
    EXPECT_EQ(NodeBase::getNodeBaseByName("tu"), nullptr);
    EXPECT_TRUE(logged(" --- delete tu"));
    EXPECT_FALSE(logged(" --- delete link")) << "link nodes are deleted without a line";
    EXPECT_TRUE(logged("--- Undeployer: all nodes deleted ...."));
    Deployer::destroy();
}

TEST(NodeFactory, EveryBuiltTypeIsListedAndTheBasicKindsAreLinkedIn)
{
    EXPECT_EQ(NodeFactory::KNOWN_TYPE_COUNT, 141u);
    std::set<std::string> listed;
    for (size_t i = 0; i < NodeFactory::KNOWN_TYPE_COUNT; ++i)
        EXPECT_TRUE(listed.insert(NodeFactory::KNOWN_TYPES[i].type).second) << NodeFactory::KNOWN_TYPES[i].type;
    std::vector<std::string> built = NodeFactory::builtTypes();
    for (const std::string& type : built)
        EXPECT_TRUE(listed.count(type)) << type << " is registered but not a type of the format";
    // Nothing in this test names the kinds' classes: only the generated list
    // keeps them in the link.
    for (const char* type : {"tab", "subflow", "system", "tick", "template", "tube", "link in", "link out", "comment"})
        EXPECT_NE(NodeFactory::find(type), nullptr) << type;
    EXPECT_EQ(NodeFactory::find("wind_truee"), nullptr);
}

TEST_F(DeployTest, DemoTopologyDeploysAndRuns)
{
    NodePythonFunction::install(); // the demo has a script; the program installs the kind the same way
    // The demo's table files are read from its configuration folder's user
    // files: the unit runs on a copy of them.
    const std::string demo = std::string(CORVANE_SOURCE_DIR) + "/demo";
    if (DIR* d = opendir((demo + "/userfiles").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(demo + "/userfiles/" + e->d_name, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            m_dir.write(std::string("conf/userfiles/") + e->d_name, text.str());
        }
        closedir(d);
    }
    Configuration::setConfDir(m_dir.path() + "/conf");
    ASSERT_TRUE(deployFile(demo + "/corvane.json")) << log();
    EXPECT_FALSE(logged("ERROR")) << log();
    Deployer::getInstance()->start();
    // The program sets the script interpreter up once the graph runs.
    struct Interpreter {
        Interpreter() { NodePythonFunction::pythonInit(); }
        ~Interpreter() { NodePythonFunction::pythonDeinit(); }
    } python;
    EXPECT_TRUE(testsupport::waitFor([] { return outInt("demo.ticks", "count") > 2; })) << log();
    // The regulation page: the PID moves its plant towards the square-wave target.
    EXPECT_TRUE(testsupport::waitFor([] { return std::fabs(outFloat("demo.plant", "plant")) > 1; })) << log();
    EXPECT_EQ(node("demo.pid")->getState(), NodeBase::OPERATIONAL) << node("demo.pid")->getStateReason();
    // The foiling page: the heights at bow and stern of a boat at rest, heeled
    // 5 and trimmed 2 degrees, 0.9 m above the water at its altimeter.
    EXPECT_TRUE(testsupport::waitFor([] {
        return std::fabs(outFloat("demo.height", "HeightBow") - 0.758f) < 0.01f &&
               std::fabs(outFloat("demo.height", "HeightStern") - 0.444f) < 0.01f;
    }, 20000)) << outFloat("demo.height", "HeightBow") << " " << outFloat("demo.height", "HeightStern") << "\n" << log();
    EXPECT_EQ(node("demo.height")->getState(), NodeBase::OPERATIONAL) << node("demo.height")->getStateReason();
    // The heel goes out as transducer sentences (nobody listens to them here).
    EXPECT_TRUE(testsupport::waitFor([] { return node("demo.adrena")->getState() == NodeBase::OPERATIONAL; }))
        << node("demo.adrena")->getStateReason();
    // The safety page: anti-capsize, fed by its generators, runs (switched off).
    EXPECT_TRUE(testsupport::waitFor([] { return node("demo.anticapsize")->getState() == NodeBase::OPERATIONAL; }))
        << node("demo.anticapsize")->getStateReason();
}

TEST(NodeFactory, RegistrationMistakesAreSaidAndTheFirstMakerKept)
{
    NodeFactory::Maker tick = NodeFactory::find("tick");
    ASSERT_NE(tick, nullptr);
    NodeFactory::Maker other = [](const Json::Value&) -> NodeBase* { return nullptr; };
    testsupport::StderrCapture cap;
    NodeFactory::add("tick", other);
    NodeFactory::add("tik", other);
    EXPECT_NE(cap.text().find("ERROR, node type tick registered twice"), std::string::npos) << cap.text();
    EXPECT_NE(cap.text().find("ERROR, node kind registered for type tik which the topology format does not have"),
              std::string::npos)
        << cap.text();
    EXPECT_EQ(NodeFactory::find("tick"), tick);
}
