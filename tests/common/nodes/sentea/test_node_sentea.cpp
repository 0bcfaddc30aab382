// The "sentea" node deployed on loopback: its sensor and equation files,
// "202" datagrams sent from a test socket, the values on both outputs, the
// switching of decoding, and malformed files and datagrams.

#include "../CaptureDeployTest.h"
#include "SenteaTestSupport.h"
#include "nodes/UcDataValue.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/sentea/node_sentea.h"
#include "physical_unit_c.h"
#include "tests/common/support/JsonText.h"
#include "tests/common/support/LoopbackSocket.h"
#include "Configuration.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <string>

using namespace nodetest;
using deploytest::node;
using sentea::Block;
using sentea::datagram;

namespace {

// S3's name carries blanks; the line of S4 has an empty piece (seven
// fields), S5 names fibre 9.
const char* const CSV = "Name;Type;Serial;Fibre;Position;Reference;Min;Max\n"
                        "S1;fbg;a1;1;hull;1530.0;1528;1534\n"
                        "S2;fbg;a2;1;hull;1533.0;1531;1536\r\n"
                        " S 3 ;fbg;a3;2;rig;1550.0;1548;1552\n"
                        "S4;fbg;;2;rig;1555;1553;1557\n"
                        "S5;fbg;a5;9;rig;1555;1553;1557\n"
                        "\n"
                        "S6;fbg;a6;8;keel;1560;1558;1562\n";

// Writes 4 + 4n lines for n tags. The tests quote line numbers of the finished file, so a change
// in this layout shifts them. Names and values are inserted unescaped and must not hold markup
// characters.
std::string cluster(const std::vector<std::pair<std::string, std::string>>& tags)
{
    std::string text = "<Cluster>\n<Name>sensor</Name>\n<NumElts>" + std::to_string(tags.size()) + "</NumElts>\n";
    for (const auto& t : tags)
        text += "<String>\n<Name>" + t.first + "</Name>\n<Val>" + t.second + "</Val>\n</String>\n";
    return text + "</Cluster>\n";
}

// T1 strain of S1 scaled by a constant defined after it; T2 from S3 and
// T1; T3 (unwanted) from S6; a value line too short to hold a value.
std::string equations(const std::string& t1 = "({S1} - {S1_0}) / {S1_0} * 1000000 * gain")
{
    return "<?xml version='1.0' standalone='yes' ?>\n<LVData>\n" +
           cluster({{"sensorname", "T1"}, {"equation input", t1}, {"unit", "Strain"}}) +
           cluster({{"sensorname", "T2"}, {"equation input", "{S3} - {S3_0} + T1 / 1000"}, {"unit", "Temperature"}}) +
           cluster({{"constant name", "{gain}"}, {"value", "0.5"}}) +
           "<Cluster>\n<String>\n<Name>constant name</Name>\n<Val>bad</Val>\n</String>\n<DBL>\n<Name>value</Name>\n"
           "<V>\n</DBL>\n</Cluster>\n" +
           cluster({{"sensorname", "T3"}, {"equation input", "{S6} * 2"}, {"unit", "Pressure"}}) + "</LVData>\n";
}

// T1 of the equations.
double strain(double peak, double reference)
{
    // The 0.5 repeats the constant gain of the equations. A peak at 1532 against a reference of
    // 1530 gives 2 / 1530 * 1e6 * 0.5, about 653.59.
    return (peak - reference) / reference * 1e6 * 0.5;
}

// Runs one sentea node between a real UDP socket and two capture nodes. startWith() writes the
// sensor and equation files and deploys the flow; datagrams then reach the node through the
// loopback port, while switching messages come over the wire from "feed". Both paths end in other
// code than the caller's, so decoded() and stateIs() poll for the result instead of reading it at
// once.
class SenteaTest : public CaptureDeployTest
{
protected:
    // The base class is set up first, then the configuration directory is pointed into the test's
    // own directory. This has to precede the creation of a node, which looks for its files in
    // userfiles below it.
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        Configuration::setConfDir(m_dir.path() + "/conf");
        m_port = testsupport::freePort();
        m_peer = testsupport::udpSocket();
    }
    void TearDown() override
    {
        close(m_peer);
        CaptureDeployTest::TearDown();
    }

    // The node "s" with `settings` added, its outputs to capture inputs 0
    // and 1, and a capture "feed" wired to its input.
    bool startWith(const std::string& settings, const std::string& csv = CSV,
                   const std::string& ini = equations())
    {
        // Both files must exist before start(), because the node reads them while it is
        // constructed.
        m_dir.write("conf/userfiles/fbg.csv", csv);
        m_dir.write("conf/userfiles/eq.ini", ini);
        // `settings` is pasted behind the last member of the JSON object, so it must be empty or
        // begin with a comma.
        return start(R"([{"id":"s","type":"sentea","name":"sen","localport":")" + std::to_string(m_port) +
                     R"(","csvFile":"fbg.csv","iniFile":"eq.ini")" + settings + R"(,
            "wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":1}]]},
          {"id":"cap","type":"capture","name":"cap","wires":[]},
          {"id":"feed","type":"capture","name":"feed","wires":[[{"node":"s","targetPort":0}]]}])");
    }
    // Looks the node up again at each call, and gives null if "s" is not a sentea node.
    NodeSentea* sentea() { return dynamic_cast<NodeSentea*>(node("s")); }
    void sendDatagram(const std::string& bytes)
    {
        // A failed ASSERT leaves this function alone and not the calling test. In decoded() the
        // wait that follows then times out and returns false.
        const sockaddr_in to = testsupport::loopback(m_port);
        ASSERT_EQ(sendto(m_peer, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  ssize_t(bytes.size()));
    }
    // Sends `bytes` and waits for both outputs of the datagram.
    bool decoded(const std::string& bytes)
    {
        // The count is taken before sending, so an answer that arrives at once is not missed. One
        // good datagram makes two messages, one on each output.
        const size_t before = capture()->count();
        sendDatagram(bytes);
        return testsupport::waitFor([&] { return capture()->count() >= before + 2; });
    }
    void feed(const std::function<void(NodeData&)>& fill) { sendFrom(node("feed"), fill); }
    bool stateIs(NodeBase::NodeState state, const std::string& reason)
    {
        // State and reason must match in the same poll, since several cases share the state
        // WARNING and differ in the reason alone.
        return testsupport::waitFor([&] { return sentea()->getState() == state && sentea()->getStateReason() == reason; });
    }
    // The value exists once the node has started properly. After a compile or file error
    // findUcDataValue returns null, so this must not be called then.
    bool enableValue() { return sentea()->findUcDataValue("Enable")->asBoolean(); }

    // Picked afresh for each test, and written into the node's "localport" by startWith().
    uint16_t m_port = 0;
    int m_peer = -1;
};

} // namespace

TEST_F(SenteaTest, DatagramPeaksBecomeTransducerAndInterrogatorValues)
{
    ASSERT_TRUE(startWith(R"(,"outpeaks":true,"unwanted_vars":[{"name":"T3"}])")) << log();
    const std::string path = m_dir.path() + "/conf/userfiles/";
    for (const std::string& line :
         {"Sentea: " + path + "fbg.csv line 5: 7 fields, a sensor needs 8: line skipped",
          "Sentea: " + path + "fbg.csv line 6: fibre 9 is not 1 to 8: line skipped",
          "Sentea: " + path + "eq.ini line 54: too short for the constant value: line skipped",
          "Sentea: " + path + "eq.ini: constant bad has no value: not defined"})
        EXPECT_TRUE(logged(line)) << line << "\n" << log();
    EXPECT_FALSE(logged("fbg.csv line 7")) << "a blank line is no sensor";

    // Known variables: newest first, the unwanted one included.
    const Json::Value known = sentea()->getKnownVariables();
    // The unit words of the equation file have become symbols by now: "Pressure" is pascal and
    // "Strain" microstrain.
    ASSERT_EQ(known.size(), 3u) << known;
    EXPECT_EQ(known[0]["name"], "T3");
    EXPECT_EQ(known[0]["unit"], _unitSym(PhysicalUnit::PASCAL));
    EXPECT_EQ(known[1]["name"], "T2");
    EXPECT_EQ(known[2]["name"], "T1");
    EXPECT_EQ(known[2]["unit"], _unitSym(PhysicalUnit::MICROSTRAIN));

    // S1 and S2 overlap: 1532 lies in both windows and goes to S1 first.
    ASSERT_TRUE(decoded(datagram({{1, {1532, 1533.4}}, {2, {1550.25}}, {8, {1561}}}, 22.75, 35.5)));
    EXPECT_EQ(sentea()->getState(), NodeBase::OPERATIONAL);
    // capturedOn() sorts the messages by capture input, which equals the node's output number
    // here: 0 has the transducers, 1 the interrogator's own values.
    auto out0 = capturedOn(0), out1 = capturedOn(1);
    ASSERT_EQ(out0.size(), 1u);
    ASSERT_EQ(out1.size(), 1u);
    EXPECT_EQ(capture()->captured()[0].input, 0) << "output 0 is sent first";
    // About 653.59, from the peak at 1532. The second peak, 1533.4, also lies in S1's window and
    // would have given about 1111.1.
    EXPECT_FLOAT_EQ(out0[0].at("T1"), float(strain(1532, 1530)));
    // T2 uses T1 of the same datagram: 1550.25 - 1550 + 653.59 / 1000 is about 0.904.
    EXPECT_FLOAT_EQ(out0[0].at("T2"), float(0.25 + strain(1532, 1530) / 1000));
    EXPECT_FALSE(out0[0].has("T3")) << "unwanted";
    EXPECT_EQ(out0[0].units.at("T1"), PhysicalUnit::MICROSTRAIN);
    EXPECT_EQ(out0[0].units.at("T2"), PhysicalUnit::CELSIUS);
    EXPECT_EQ(sentea()->getOutput(0)->get("T1").getAdd()->getDevicePreferedDecimals(), 0);
    EXPECT_EQ(sentea()->getOutput(0)->get("T2").getAdd()->getDevicePreferedDecimals(), -1);

    const Captured& i = out1[0];
    EXPECT_FLOAT_EQ(i.at("TemperatureSpectro"), 22.75f);
    EXPECT_FLOAT_EQ(i.at("TemperatureLightSource"), 35.5f);
    EXPECT_EQ(i.units.at("TemperatureSpectro"), PhysicalUnit::CELSIUS);
    // Counts the blocks of the datagram, not the highest fibre number, which is 8 here.
    EXPECT_EQ(i.at("NbFibers"), 3);
    EXPECT_EQ(i.types.at("NbFibers"), DataValue::Integer);
    EXPECT_EQ(i.at("NbPeaks_1"), 2);
    EXPECT_EQ(i.at("NbPeaks_2"), 1);
    EXPECT_EQ(i.at("NbPeaks_8"), 1);
    // Peaks are named by fibre, from 1, and by place in the block, from 0. They are the raw
    // wavelengths, independent of the sensors' windows.
    EXPECT_FLOAT_EQ(i.at("Peak_1-0"), 1532.0f);
    EXPECT_FLOAT_EQ(i.at("Peak_1-1"), 1533.4f);
    EXPECT_FLOAT_EQ(i.at("Peak_8-0"), 1561.0f);
    EXPECT_EQ(i.units.at("Peak_2-0"), PhysicalUnit::NANOMETERS);

    // Fibre 1 shrinks to one peak, fibre 2 is absent: its sensor and T2 go
    // NaN, its count stays as last sent.
    ASSERT_TRUE(decoded(datagram({{1, {1529}}})));
    // The lists are copies holding all messages so far, so they are fetched again and index 1 is
    // the second datagram.
    out0 = capturedOn(0);
    out1 = capturedOn(1);
    // A peak below the reference gives a negative strain, here about -326.8.
    EXPECT_FLOAT_EQ(out0[1].at("T1"), float(strain(1529, 1530)));
    // T1 is valid, but the missing S3 is enough to make the sum NaN.
    EXPECT_TRUE(std::isnan(out0[1].at("T2")));
    EXPECT_EQ(out1[1].at("NbPeaks_1"), 1);
    EXPECT_FLOAT_EQ(out1[1].at("Peak_1-0"), 1529.0f);
    // The variable of a peak that has gone stays on the output and turns NaN, so a reader does not
    // take the old 1533.4 for a new value.
    EXPECT_TRUE(std::isnan(out1[1].at("Peak_1-1")));
    EXPECT_EQ(out1[1].at("NbPeaks_2"), 1);

    // No peak in S1's window; a block of no peak for fibre 8.
    ASSERT_TRUE(decoded(datagram({{1, {1535}}, {8, {}}})));
    out0 = capturedOn(0);
    out1 = capturedOn(1);
    // 1535 is above S1's upper limit of 1534. It lies in S2's window, which T1 does not use.
    EXPECT_TRUE(std::isnan(out0[2].at("T1")));
    // A block without peaks sets the count to 0, whereas a fibre without a block, as above, keeps
    // its old count.
    EXPECT_EQ(out1[2].at("NbPeaks_8"), 0);
    EXPECT_TRUE(std::isnan(out1[2].at("Peak_8-0")));
    // The raw peak is sent although S1 does not take it.
    EXPECT_FLOAT_EQ(out1[2].at("Peak_1-0"), 1535.0f);
}

TEST_F(SenteaTest, MalformedDatagramsAreRefusedWholeAndChangeNothing)
{
    ASSERT_TRUE(startWith(R"(,"outpeaks":true)"));
    ASSERT_TRUE(decoded(datagram({{1, {1530.5}}, {2, {1550.5}}})));
    // About 163.4, from the peak at 1530.5. The good datagrams in the loop repeat this peak, so
    // the value serves for all cases.
    const float t1 = deploytest::outFloat("s", "T1");

    // The header takes 32 bytes, a block header 16 and each peak 8, so this datagram has 56 bytes.
    // Cut to 48 it ends just before its peak and is dropped silently; one byte more, in the next
    // case, is enough to have its type checked.
    std::string tooShort = datagram({{1, {1531}}}).substr(0, 48);
    std::string type201 = datagram({{1, {1531}}}, 20, 20, "201").substr(0, 49);
    // The literal is split because a hex escape takes as many hex digits as follow: "\xff2" would
    // swallow the 2. The two unprintable bytes show as "?" in the reason.
    std::string binaryType = datagram({{1, {1531}}}, 20, 20, "\x01\xff" "2");
    // 255 peaks announced in 100 bytes.
    std::string overrun = datagram({{1, {1531, 1532, 1533}, 255}}).substr(0, 100);
    std::string lastBlockShort = datagram({{1, {1531}}, {2, {1551, 1552}}});
    // 88 bytes become 87, so the two peaks announced by the second block need 16 bytes and find
    // 15.
    lastBlockShort.pop_back();
    // The header announces two blocks, but after the first there are 10 bytes left and a block
    // header needs 16.
    std::string headerCut = datagram({{1, {1531}}}, 24.5, 31.25, "202", 2) + std::string(10, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason; // null: ignored without a word
    };
    // Some cases put a good block before the bad one, such as fibre 2 before fibre 0. They show
    // that the blocks are checked before a value is taken over.
    const Case cases[] = {
        {"48 bytes", tooShort, nullptr},
        {"49 bytes of type 201", type201, "Bad msg format received: 201(should be 202)"},
        {"type not printable", binaryType, "Bad msg format received: ??2(should be 202)"},
        {"255 peaks in 100 bytes", overrun, "Bad msg format received: bad fibre block"},
        {"fibre 0", datagram({{2, {1551}}, {0, {1531}}}), "Bad msg format received: bad fibre block"},
        {"fibre 9", datagram({{9, {1531}}}), "Bad msg format received: bad fibre block"},
        {"last block one byte short", lastBlockShort, "Bad msg format received: bad fibre block"},
        {"block header past the end", headerCut, "Bad msg format received: bad fibre block"},
    };
    for (const Case& c : cases) {
        // Back to OPERATIONAL, so that each refusal shows.
        sentea()->toggle();
        // The first toggle switches decoding off and this one on again, which also clears the
        // warning of the previous case.
        sentea()->toggle();
        ASSERT_TRUE(stateIs(NodeBase::OPERATIONAL, "")) << c.what;
        const size_t before = capture()->count();
        sendDatagram(c.bytes);
        if (c.reason) {
            EXPECT_TRUE(stateIs(NodeBase::WARNING, c.reason)) << c.what << ": " << sentea()->getStateReason();
        }
        // A peak at 1531 taken from a refused datagram would have moved T1 from about 163.4 to
        // 326.8.
        EXPECT_FLOAT_EQ(deploytest::outFloat("s", "T1"), t1) << c.what;
        // The next datagram is the next thing sent.
        ASSERT_TRUE(decoded(datagram({{1, {1530.5}}}, 19.0))) << c.what;
        // Two messages since before the bad datagram are those of the good one, so the bad one
        // sent nothing. This also covers the silent case, where no change of state tells that the
        // datagram has been read.
        EXPECT_EQ(capture()->count(), before + 2) << c.what;
        EXPECT_FLOAT_EQ(capturedOn(1).back().at("TemperatureSpectro"), 19.0f) << c.what;
        if (!c.reason) {
            EXPECT_EQ(sentea()->getState(), NodeBase::OPERATIONAL) << c.what;
        }
    }
}

TEST_F(SenteaTest, InputToggleAndDashboardSwitchDecoding)
{
    ASSERT_TRUE(startWith(""));
    // Decoding is on from the start, without a setting for it.
    ASSERT_TRUE(enableValue());
    // Without "outpeaks" both outputs still send, or decoded() would time out. The spectrometer
    // temperature counts up from datagram to datagram in this test and tells them apart at the
    // end.
    ASSERT_TRUE(decoded(datagram({{1, {1530.5}}}, 1)));

    feed([](NodeData& d) { d["on"] = false; });
    ASSERT_TRUE(stateIs(NodeBase::WARNING, "Disabled"));
    // The dashboard value has to follow the input. Otherwise it would still say true, and the next
    // cycle tick copies it into the node.
    EXPECT_FALSE(enableValue());
    EXPECT_FALSE(sentea()->decoding());

    feed([](NodeData& d) { d["on"] = true; });
    ASSERT_TRUE(stateIs(NodeBase::OPERATIONAL, ""));
    EXPECT_TRUE(enableValue());
    ASSERT_TRUE(decoded(datagram({{1, {1530.5}}}, 2)));

    // The web API's toggle, twice.
    sentea()->toggle();
    // toggle() acts in the calling thread, so the state is read at once, unlike after a message
    // over the wire.
    EXPECT_EQ(sentea()->getStateReason(), "Disabled");
    EXPECT_FALSE(enableValue());
    sentea()->toggle();
    EXPECT_EQ(sentea()->getState(), NodeBase::OPERATIONAL);
    EXPECT_TRUE(enableValue());
    ASSERT_TRUE(decoded(datagram({{1, {1530.5}}}, 3)));

    // The dashboard value itself, copied by the cycle tick (the
    // application's cycle thread, driven here by hand).
    sentea()->findUcDataValue("Enable")->setVal(false);
    EXPECT_TRUE(sentea()->decoding()) << "until the next tick";
    NodeBase::cycleTick();
    EXPECT_EQ(sentea()->getStateReason(), "Disabled");
    EXPECT_FALSE(sentea()->decoding());
    // Switching on takes the same path: the value is set first and takes effect with the tick.
    sentea()->findUcDataValue("Enable")->setVal(true);
    NodeBase::cycleTick();
    EXPECT_EQ(sentea()->getState(), NodeBase::OPERATIONAL);
    EXPECT_TRUE(sentea()->decoding());

    // A number changes nothing but the state.
    feed([](NodeData& d) { d["on"] = 1.0f; });
    ASSERT_TRUE(stateIs(NodeBase::WARNING, "Only boolean are allowed as Enable input"));
    EXPECT_TRUE(enableValue());
    // Decoding goes on despite the warning, and this is the last datagram to be decoded, with
    // temperature 4.
    ASSERT_TRUE(decoded(datagram({{1, {1530.5}}}, 4)));

    // Switched off, datagrams are read and dropped: once the socket's queue
    // is empty and the UDP thread has been joined, nothing was sent.
    feed([](NodeData& d) { d["on"] = false; });
    ASSERT_TRUE(stateIs(NodeBase::WARNING, "Disabled"));
    // Taken after "Disabled" has shown, so messages of the previous datagram are already included.
    const size_t before = capture()->count();
    sendDatagram(datagram({{1, {1533}}}, 5));
    sendDatagram(datagram({{1, {1533}}}, 6, 20, "201"));
    // An empty queue says that the datagrams have been read, not that the node has finished with
    // them. stop() settles that by ending the thread, so it must come before the count is
    // compared.
    ASSERT_TRUE(testsupport::waitFor([&] { return sentea::udpReceiveQueue(m_port) == 0; }));
    Deployer::getInstance()->stop();
    EXPECT_EQ(capture()->count(), before);
    // Still the 4 of the last decoded datagram, so neither 5 nor 6 reached the output variables.
    // The node can still be queried after stop().
    EXPECT_FLOAT_EQ(sentea()->getOutput(1)->get("TemperatureSpectro").asFloat(), 4.0f);
}

TEST_F(SenteaTest, AnEquationThatDoesNotCompileLeavesTheNodeWithoutSocket)
{
    // start() succeeds although the node is in error: a failing node does not stop the deployment.
    ASSERT_TRUE(startWith("", CSV, equations("{S1} +* 2")));
    EXPECT_EQ(sentea()->getState(), NodeBase::ERROR);
    // rfind with position 0 is a test for a prefix. The rest of the text is the expression
    // parser's message and is left open.
    EXPECT_EQ(sentea()->getStateReason().rfind("Failed to compile: (00) Msg: ", 0), 0u) << sentea()->getStateReason();
    // Unlike the file errors in the next test, this one is not permanent.
    EXPECT_FALSE(sentea()->isStatePermanent());
    EXPECT_EQ(sentea()->findUcDataValue("Enable"), nullptr);
    EXPECT_EQ(sentea::udpReceiveQueue(m_port), -1) << "no socket";
    // The names come from the equation file and are listed even though an equation failed.
    EXPECT_EQ(sentea()->getKnownVariables().size(), 3u);
    EXPECT_TRUE(std::isnan(deploytest::outFloat("s", "T1")));
    // T3 has a valid equation of its own, but with no socket it gets no peaks and stays NaN like
    // T1.
    EXPECT_TRUE(std::isnan(deploytest::outFloat("s", "T3")));
    // Inputs and the toggle leave the error alone.
    feed([](NodeData& d) { d["on"] = false; });
    sentea()->toggle();
    EXPECT_EQ(sentea()->getState(), NodeBase::ERROR);
}

TEST_F(SenteaTest, MissingOrUnreadableFilesArePermanentErrors)
{
    m_dir.write("conf/userfiles/fbg.csv", CSV);
    m_dir.write("conf/userfiles/eq.ini", equations());
    m_dir.write("conf/userfiles/empty.csv", "");
    m_dir.write("conf/userfiles/empty.ini", "");
    // A readable copy one level above userfiles. It makes "../fbg.csv" name an existing file, so
    // that case shows the path itself being refused and not a failure to open it.
    m_dir.write("conf/fbg.csv", CSV);
    struct Case {
        const char* settings;
        const char* reason;
    };
    // Missing and empty files have different reasons: the first cannot be opened, the second opens
    // but yields no line.
    const Case cases[] = {
        {R"("iniFile":"eq.ini")", "Please specify a valid .csv sensor definition file"},
        {R"("csvFile":"fbg.txt","iniFile":"eq.ini")", "Please specify a valid .csv sensor definition file"},
        {R"("csvFile":"../fbg.csv","iniFile":"eq.ini")", "Please specify a valid .csv sensor definition file"},
        {R"("csvFile":"none.csv","iniFile":"eq.ini")", "Unable to open csv sensor definition file"},
        {R"("csvFile":"empty.csv","iniFile":"eq.ini")", "Unable to read csv sensor definition file"},
        {R"("csvFile":"fbg.csv")", "Please specify a valid .ini sensor equation file"},
        {R"("csvFile":"fbg.csv","iniFile":"none.ini")", "Unable to open ini sensor equation file"},
        {R"("csvFile":"fbg.csv","iniFile":"empty.ini")", "Unable to read ini sensor equation file"},
        {R"("csvFile":"fbg.csv","iniFile":"eq.ini","localport":"70000")",
         "Configuration error: \"localport\" is not a port number: 70000"},
    };
    for (const Case& c : cases) {
        // Built directly, without a deployment, because these errors are already found in the
        // constructor.
        NodeSentea n(testsupport::parseJson(std::string(R"({"id":"s","type":"sentea","name":"sen",)") + c.settings +
                                            "}"));
        EXPECT_EQ(n.getState(), NodeBase::ERROR) << c.settings;
        EXPECT_EQ(n.getStateReason(), c.reason) << c.settings;
        EXPECT_TRUE(n.isStatePermanent()) << c.settings;
        // Holds for the bad port as well, where both files are good.
        EXPECT_EQ(n.getKnownVariables().size(), 0u) << c.settings;
        // connect() reports success in spite of the error, yet it does not create the Enable
        // value.
        EXPECT_TRUE(n.connect());
        EXPECT_EQ(n.findUcDataValue("Enable"), nullptr) << c.settings;
    }
}

TEST_F(SenteaTest, TheFirstBindingOfANameWins)
{
    // Sensor names come before references and constants: "A_0" is the
    // sensor of that name, the second "A" and the constant "A" are not
    // bound, and "c" names the constant rather than the transducer.
    const std::string csv = "Name;Type;Serial;Fibre;Position;Reference;Min;Max\n"
                            "A;fbg;1;1;p;1530;1528;1532\n"
                            "A_0;fbg;2;2;p;1550;1548;1552\n"
                            "A;fbg;3;3;p;1540;1538;1542\n";
    // The constants stand before the transducers here, so "c" is a constant by the time the
    // transducer of that name is read.
    const std::string ini = "<LVData>\n" + cluster({{"constant name", "A"}, {"value", "7"}}) +
                            cluster({{"constant name", "c"}, {"value", "3"}}) +
                            cluster({{"sensorname", "T"}, {"equation input", "{A_0}"}}) +
                            cluster({{"sensorname", "U"}, {"equation input", "{A} + c"}}) +
                            cluster({{"sensorname", "c"}, {"equation input", "100"}}) + "</LVData>\n";
    ASSERT_TRUE(startWith("", csv, ini)) << log();
    // One peak for each sensor, on its own fibre: 1531 for the first "A", 1549 for "A_0" and 1539
    // for the second "A".
    ASSERT_TRUE(decoded(datagram({{1, {1531}}, {2, {1549}}, {3, {1539}}})));
    const Captured out = capturedOn(0).back();
    // The peak of the sensor "A_0". The reference of "A", which would otherwise go by this name,
    // is 1530.
    EXPECT_FLOAT_EQ(out.at("T"), 1549.0f);
    // 1531 + 3. The second "A" would give 1542, the constant "A" 10, and the transducer "c" 1631.
    EXPECT_FLOAT_EQ(out.at("U"), 1534.0f);
    EXPECT_FLOAT_EQ(out.at("c"), 100.0f) << "still evaluated and sent";
}
