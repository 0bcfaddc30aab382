// The "varfilter" node deployed from a topology, fed by tube nodes that the
// test drives, and its known-variables route answered by the real web server.
#include "../DeployTestEnv.h"
#include "../MessageCaptureNode.h"

#include "Configuration.h"
#include "Decimals.h"
#include "nodes/varfilter/NodeVarFilter.h"
#include "tests/common/support/HttpClient.h"
#include "tests/common/support/JsonText.h"
#include "web/ThreadWebServer.h"

#include <atomic>
#include <thread>

using namespace deploytest;
using nodetest::capture;
using nodetest::CapturedMessage;
using testsupport::waitFor;

namespace {

// "fa" and "fb" on input 0 (channels 0 and 1), "fc" on input 1 (channel 0);
// output 0 to "wanted", output 1 to "others".
std::string topology(const std::string& settings)
{
    // The first raw string ends right after "revision":1, so a non-empty `settings` must bring its
    // own leading comma, as in `,"splitter":true`. An empty string also leaves valid JSON.
    return R"([
      {"id":"fa","type":"tube","name":"fa","wires":[[{"node":"vf","targetPort":0}]]},
      {"id":"fb","type":"tube","name":"fb","wires":[[{"node":"vf","targetPort":0}]]},
      {"id":"fc","type":"tube","name":"fc","wires":[[{"node":"vf","targetPort":1}]]},
      {"id":"vf","type":"varfilter","name":"filter","revision":1)" +
           settings + R"(,"wires":[[{"node":"wanted","targetPort":0}],[{"node":"others","targetPort":0}]]},
      {"id":"wanted","type":"capture","name":"wanted"},
      {"id":"others","type":"capture","name":"others"}])";
}

// Plays the part of an upstream box: fills output 0 of the tube with this id and sends it from the
// calling thread. The id must be one that is deployed, since the node pointer is used unchecked.
void sendFrom(const std::string& id, const std::map<std::string, float>& values,
              PhysicalUnit::UNIT unit = PhysicalUnit::UNSET)
{
    Node* n = node(id);
    NodeData& out = *n->getOutput(0);
    // The output message is reused between calls. Without the clear, the second send of a test
    // would still carry the names of the first, and the checks on what the filter itself retains
    // would prove nothing.
    out.clear();
    for (const auto& v : values) {
        out[v.first] = v.second;
        out[v.first].setUnit(unit);
    }
    n->send(&out, 0);
}

class VarFilterTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        // The graph from topology() uses the "capture" type, so the kind is registered here,
        // before a test calls deploy().
        nodetest::MessageCaptureNode::registerKind();
    }
    // The cast gives null when "vf" is not deployed or is of another kind; the tests dereference
    // the result directly.
    NodeVarFilter* filter() { return dynamic_cast<NodeVarFilter*>(node("vf")); }
};

} // namespace

TEST_F(VarFilterTest, WantedNamesOnOutputZeroOthersOnOutputOneBothSentForEveryMessage)
{
    ASSERT_TRUE(deploy(topology(R"(,"splitter":true,"vars":[{"name":"AWA"},{"name":"AWS"}])")));
    Deployer::getInstance()->start();
    auto* wanted = capture("wanted");
    auto* others = capture("others");

    sendFrom("fa", {{"AWA", 30.f}, {"TWS", 12.f}});
    // The two outputs end in separate capture nodes, so both counts are awaited before the
    // messages are compared.
    ASSERT_TRUE(waitFor([&] { return wanted->count() == 1 && others->count() == 1; }));
    EXPECT_EQ(filter()->getState(), NodeBase::OPERATIONAL);
    // No wanted value in it: output 0 is sent again with what it holds.
    sendFrom("fa", {{"BSP", 6.f}});
    ASSERT_TRUE(waitFor([&] { return wanted->count() == 2 && others->count() == 2; }));

    std::vector<CapturedMessage> w = wanted->messages(), o = others->messages();
    EXPECT_EQ(w[0].types.size(), 1u);
    EXPECT_FLOAT_EQ(w[0].at("AWA"), 30.f);
    EXPECT_EQ(w[1].types.size(), 1u);
    EXPECT_FLOAT_EQ(w[1].at("AWA"), 30.f);
    EXPECT_EQ(o[0].types.size(), 1u);
    EXPECT_FLOAT_EQ(o[0].at("TWS"), 12.f);
    // The second message brought BSP alone; TWS is still there from the first, which makes two
    // values.
    EXPECT_EQ(o[1].types.size(), 2u) << "output 1 keeps every value it received";
    EXPECT_FLOAT_EQ(o[1].at("TWS"), 12.f);
    EXPECT_FLOAT_EQ(o[1].at("BSP"), 6.f);
}

TEST_F(VarFilterTest, WithoutSplitterTheOthersAreDropped)
{
    ASSERT_TRUE(deploy(topology(R"(,"vars":[{"name":"AWA"}])")));
    Deployer::getInstance()->start();
    sendFrom("fa", {{"AWA", 1.f}, {"TWS", 2.f}});
    sendFrom("fa", {{"TWS", 3.f}});
    ASSERT_TRUE(waitFor([&] { return capture("wanted")->count() == 2; }));
    // The second message held only TWS, so the one value here is the AWA retained from the first.
    EXPECT_EQ(capture("wanted")->messages()[1].types.size(), 1u);
    EXPECT_EQ(capture("others")->count(), 0u);
}

TEST_F(VarFilterTest, WithoutVarsEverythingGoesToTheSplitterOutput)
{
    // The setting is the string "true" here and a JSON boolean in the first test; both have to
    // switch output 1 on.
    ASSERT_TRUE(deploy(topology(R"(,"splitter":"true")")));
    Deployer::getInstance()->start();
    sendFrom("fa", {{"AWA", 1.f}});
    sendFrom("fa", {{"TWS", 2.f}});
    ASSERT_TRUE(waitFor([&] { return capture("others")->count() == 2; }));
    EXPECT_EQ(capture("others")->messages()[1].types.size(), 2u);
    // Output 0 was sent twice but holds nothing: the engine delivers nothing.
    EXPECT_EQ(capture("wanted")->count(), 0u);
}

TEST_F(VarFilterTest, ANameFromTwoWiresIsWarnedOnceAndStillForwarded)
{
    ASSERT_TRUE(deploy(topology(R"(,"vars":[{"name":"AWA"},{"name":"TWS"}])")));
    Deployer::getInstance()->start();
    auto* wanted = capture("wanted");
    // The feed of input 0 that holds channel 0 (the engine numbers the
    // wires of an input in the order it connects their sources).
    const std::string first = node("fa")->getWiresTable()->at(0).at(0)->channel == 0 ? "fa" : "fb";
    const std::string second = first == "fa" ? "fb" : "fa";
    ASSERT_EQ(node(second)->getWiresTable()->at(0).at(0)->channel, 1);
    // Channels are numbered per input, so "fc" has channel 0 on input 1 just as `first` has on
    // input 0. The TWS step below depends on this.
    ASSERT_EQ(node("fc")->getWiresTable()->at(0).at(0)->channel, 0);
    sendFrom(first, {{"AWA", 30.f}, {"TWS", 10.f}});
    // Same channel number (0) on another input: the same origin.
    sendFrom("fc", {{"TWS", 11.f}});
    ASSERT_TRUE(waitFor([&] { return wanted->count() == 2; }));
    EXPECT_EQ(filter()->getState(), NodeBase::OPERATIONAL);
    EXPECT_FLOAT_EQ(wanted->messages()[1].at("TWS"), 11.f);

    // AWA was first seen on channel 0 and now comes from channel 1, which is the conflict. It is
    // sent twice to show that the second occurrence adds no further warning.
    sendFrom(second, {{"AWA", 31.f}});
    sendFrom(second, {{"AWA", 32.f}});
    ASSERT_TRUE(waitFor([&] { return wanted->count() == 4; }));
    EXPECT_EQ(filter()->getState(), NodeBase::WARNING);
    EXPECT_TRUE(filter()->isStatePermanent());
    EXPECT_EQ(filter()->getStateReason(), "Configuration error: Variable 'AWA' comes from different boxes.");
    const std::string text = log();
    size_t warned = 0;
    // Each search resumes one character after the last hit, so every occurrence in the log is
    // counted once.
    for (size_t p = text.find("comes from different boxes"); p != std::string::npos;
         p = text.find("comes from different boxes", p + 1))
        ++warned;
    EXPECT_EQ(warned, 1u) << text;
    EXPECT_FLOAT_EQ(wanted->messages()[3].at("AWA"), 32.f);
    // A permanent WARNING still lets messages in.
    sendFrom(first, {{"AWA", 33.f}});
    ASSERT_TRUE(waitFor([&] { return wanted->count() == 5; }));
    EXPECT_FLOAT_EQ(wanted->messages()[4].at("AWA"), 33.f);
}

namespace {

// The filter's graph with the web server of the process on a free port.
class VarFilterRouteTest : public VarFilterTest
{
protected:
    void SetUp() override
    {
        VarFilterTest::SetUp();
        m_port = testsupport::freePort();
        // The port is written as a JSON string, for example "Port":"8080", and has to be in the
        // file before parse() runs.
        m_dir.write("corvane.conf", R"({"WebServer":{"Port":")" + std::to_string(m_port) + R"("}})");
        Configuration::setConfDir(m_dir.path());
        Configuration::create();
        ASSERT_TRUE(Configuration::parse());
        Decimals::create();
        ThreadWebServer::create();
        ASSERT_TRUE(ThreadWebServer::serving());
        // Polls until the server really answers. The status line is compared whole, including the
        // space after "OK".
        ASSERT_TRUE(waitFor([&] { return get("/api/v1/version").first == "HTTP/1.1 200 OK "; }));
    }
    void TearDown() override
    {
        // The web server goes first, so that no request is being answered while the rest is taken
        // down.
        ThreadWebServer::destroy();
        VarFilterTest::TearDown();
        Decimals::destroy();
        Configuration::destroy();
    }
    // Status line and body of a GET.
    std::pair<std::string, std::string> get(const std::string& target)
    {
        // An empty reply yields two empty strings, so a polling caller simply sees a mismatch and
        // tries again.
        std::string raw = testsupport::httpExchange(m_port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        size_t eol = raw.find("\r\n"), end = raw.find("\r\n\r\n");
        return {raw.substr(0, eol), end == std::string::npos ? "" : raw.substr(end + 4)};
    }
    int m_port = 0;
};

} // namespace

TEST_F(VarFilterRouteTest, KnownVariablesNewestFirstWithTheUnitFirstSeenWhileMessagesFlow)
{
    ASSERT_TRUE(deploy(topology(R"(,"vars":[{"name":"AWA"}])")));
    Deployer::getInstance()->start();
    // The query takes the node's name, "filter", not its id "vf". Before any message the list is
    // empty.
    EXPECT_EQ(get("/api/v1/varfilter?name=filter").second, "[]");

    sendFrom("fa", {{"AWA", 30.f}}, PhysicalUnit::ANGULAR_DEGREES);
    // Waiting until AWA is listed makes it the oldest entry before the other tubes send.
    ASSERT_TRUE(waitFor([&] { return get("/api/v1/varfilter?name=filter").second != "[]"; }));
    sendFrom("fb", {{"BSP", 6.f}}, PhysicalUnit::NAUTICAL_KNOTS);
    sendFrom("fc", {{"Count", 3.f}});
    // BSP and Count are not wanted, but output 0 is sent for every message, so a count of 3 means
    // that all three were handled.
    ASSERT_TRUE(waitFor([&] { return capture("wanted")->count() == 3; }));

    // Keeps the node busy while the list is read: later units of the same
    // names change nothing.
    std::atomic<bool> stop{false};
    // The thread uses `stop` by reference and must be joined before this scope ends. While it
    // runs, it alone sends from "fa", whose output message is refilled on each call.
    std::thread feeder([&] {
        for (float x = 0; !stop; x += 1) {
            sendFrom("fa", {{"AWA", x}, {"BSP", x}}, PhysicalUnit::METERS);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Count was sent without a unit, hence the empty text. The feeder's METERS must not replace
    // the first units of AWA and BSP, nor may its messages reorder the list. Comparing parsed JSON
    // makes the escaping of the degree sign irrelevant.
    const Json::Value expected = testsupport::parseJson(
        R"([{"name":"Count","unit":""},{"name":"BSP","unit":"kn"},{"name":"AWA","unit":"\u00b0"}])");
    for (int i = 0; i < 20; ++i) {
        auto reply = get("/api/v1/varfilter?name=filter");
        ASSERT_EQ(reply.first, "HTTP/1.1 200 OK ");
        EXPECT_EQ(testsupport::parseJson(reply.second), expected) << reply.second;
    }
    stop = true;
    feeder.join();

    // "wanted" exists but is a capture node, so the reply differs from the one for a name that no
    // node has.
    EXPECT_EQ(get("/api/v1/varfilter?name=wanted").first, "HTTP/1.1 409 Wrong node kind: wanted ");
    // "13NodeVarFilter" is the class name with its length in front, as typeid gives it under the
    // Itanium C++ ABI; renaming the class or using another ABI changes this text.
    EXPECT_EQ(get("/api/v1/varfilter?name=nothing").first, "HTTP/1.1 409 Unknown 13NodeVarFilter node:nothing ");
}
