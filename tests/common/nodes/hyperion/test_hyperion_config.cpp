// Reading an interrogator configuration file and turning scans of peaks into
// transducer values; the values are checked against an independent python3
// reading of the same file.

#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/hyperion/hyperion_config.h"
#include "tests/common/support/PythonOracle.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_test_paths.h"

namespace {

// The same path goes to readConfig and onto the oracle's command line, so the two readings
// compared below are of one file.
const std::string MOI = std::string(CORVANE_TEST_DATA_DIR) + "/moi_two_channels.xml";

// Hands back readConfig's result and copies the stream's text to `error` even on success. The
// stream is new at each call, so a message from an earlier read cannot linger.
bool read(HyperionConfig& config, const std::string& path, std::string& error)
{
    std::stringstream s;
    const bool ok = config.readConfig(path, s);
    error = s.str();
    return ok;
}

// Joins the IDs in list order, so that one string comparison checks which transducers were kept
// and in what order.
std::string transducerIds(const HyperionConfig& config)
{
    std::string ids;
    for (const auto& t : config.m_transducers)
        ids += (ids.empty() ? "" : ",") + t->ID;
    return ids;
}

// A configuration of one enabled channel of two enabled ports (and a
// disabled one: channels are read as a list), with `transducers` as the
// Transducers element's content.
std::string smallFile(const std::string& transducers, const std::string& port = "<Port>1</Port>")
{
    // S1 has the reference 1550 and the window 1548 to 1552: a peak of 1550.5 is inside it, 1547
    // is not. Port 2 has no Sensors element. `port` stands for the whole Port element, so a case
    // can pass an empty one or one with an attribute.
    return "<Configuration><ModuleConfiguration><IPAddress>1.2.3.4</IPAddress>" + port +
           "<Channels><ChannelConfiguration><Enabled>true</Enabled><ChannelNumber>1</ChannelNumber><Ports>"
           "<PortConfiguration><PortNumber>1</PortNumber><Enabled>true</Enabled><Sensors><SensorConfiguration>"
           "<Name>S1</Name><Reference>1550</Reference><WavelengthMinimum>1548</WavelengthMinimum>"
           "<WavelengthMaximum>1552</WavelengthMaximum></SensorConfiguration></Sensors></PortConfiguration>"
           "<PortConfiguration><PortNumber>2</PortNumber><Enabled>true</Enabled></PortConfiguration>"
           "</Ports></ChannelConfiguration><ChannelConfiguration><Enabled>false</Enabled></ChannelConfiguration>"
           "</Channels></ModuleConfiguration>"
           "<Transducers>" + transducers + "</Transducers></Configuration>";
}

// Nothing is escaped here: `expression` and `extra` go into the XML as they are. `extra` lands
// inside the Transducer element, which is where lists of constants and sub-expressions belong.
std::string transducer(const std::string& id, const std::string& expression, const std::string& extra = "")
{
    return "<Transducer><IsActive>true</IsActive><ID>" + id + "</ID><Expression>" + expression +
           "</Expression><MeasurementType>Strain</MeasurementType>" + extra + "</Transducer>";
}

// The tags are opened and never closed. A reader that only met the end of the text would report a
// syntax error, so the depth error expected for 40 levels shows that the limit of 30 is applied
// first.
std::string deepXml(int levels)
{
    std::string xml;
    for (int i = 0; i < levels; ++i)
        xml += "<a>";
    return xml;
}

} // namespace

TEST(HyperionConfig, ReadsChannelsSensorsAndTransducersOfTheFile)
{
    HyperionConfig config;
    std::string error;
    // Has to exist before the read, because the lines looked for below are written to stderr while
    // the file is being read.
    testsupport::StderrCapture log;
    ASSERT_TRUE(read(config, MOI, error)) << error;
    const std::string text = log.text();
    // Each line is searched for separately, so neither the order of the lines nor what the log
    // writes around them matters.
    for (const std::string& line : {"HyperionConfig: FILE=" + MOI, std::string("HyperionConfig: IP=10.0.0.55"),
                                    std::string("HyperionConfig: Port=51972"),
                                    std::string("HyperionConfig: NB Channels=6"),
                                    std::string("Hyperion: Unsupported measurement type:Torque"),
                                    std::string("HyperionConfig: sensor constant S6_0 of T3 is 0: S6_N stays NaN")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    EXPECT_EQ(config.m_ipAddress, "10.0.0.55");
    EXPECT_EQ(config.m_tcpPort, 51972);
    // An ASSERT, since entries 3 and 5 are indexed below. The list has one entry per enabled port
    // and not per channel: two channels give six.
    ASSERT_EQ(config.m_nbChannels, 6u);
    // Packs the whole list into one string, "channel.port:" followed by the sensor names. A port
    // without sensors shows as two headings in a row: "1.4:2.1:S4" means that 1.4 is in the list
    // with nothing on it.
    std::string layout;
    for (const auto& c : config.m_channels) {
        layout += std::to_string(c->logicalChannel) + "." + std::to_string(c->logicalPort) + ":";
        for (const auto& s : c->fbgs)
            layout += s->name + " ";
        // Reading the file leaves the physical port at 255. It depends on the instrument's model
        // and is filled in by ThreadHyperion::setPhysicalPort.
        EXPECT_EQ(c->physicalPort, 255);
    }
    EXPECT_EQ(layout, "1.1:S1 S2 1.2:S3 1.4:2.1:S4 S5 S1 2.2:S6 2.4:S7 ");
    EXPECT_EQ(config.m_groupNames, (std::vector<std::string>{"Hull", "Rig"}));
    // "True" is not "true".
    EXPECT_EQ(transducerIds(config), "T1,T2,T3,T4");
    // By the layout above, entry 3 is port 2.1, whose second sensor is S5, and entry 5 is port 2.4
    // with S7.
    EXPECT_EQ(config.m_channels[3]->fbgs[1]->reference, 1542.0);
    EXPECT_EQ(config.m_channels[5]->fbgs[0]->waveLenMin, 1533.5);

    // Units and decimals on an output, then an unwanted transducer.
    NodeData out;
    config.setTransducersUnits(&out);
    config.setTransducersDecimals(&out);
    const std::map<std::string, PhysicalUnit::UNIT> units{{"T1", PhysicalUnit::MICROSTRAIN},
                                                          {"T2", PhysicalUnit::CELSIUS},
                                                          {"T3", PhysicalUnit::MILLIMETERS},
                                                          {"T4", PhysicalUnit::UNSET}};
    for (const auto& u : units) {
        EXPECT_EQ(out.get(u.first).getUnit(), u.second) << u.first;
        // No peaks have been given yet, so the entries exist with their unit but hold NaN.
        EXPECT_TRUE(std::isnan(out.get(u.first).asFloat())) << u.first;
        EXPECT_EQ(out.get(u.first).getAdd()->getDevicePreferedDecimals(), u.first == "T1" ? 0 : -1) << u.first;
    }
    Json::Value unwanted(Json::arrayValue);
    // append returns a reference to the element just added, so the name is set on the object
    // inside the array.
    unwanted.append(Json::Value(Json::objectValue))["name"] = "T2";
    unwanted.append("T3"); // not an object: ignored
    config.selectEnabledTransducers(unwanted);
    // A fresh output is needed: `out` already holds T2 from the calls above, which would hide
    // whether outputDefault leaves it out.
    NodeData second;
    config.outputDefault(&second);
    EXPECT_FALSE(second.has("T2"));
    EXPECT_TRUE(second.has("T1") && second.has("T3") && second.has("T4"));
}

// Feeds each scan port by port, evaluates the transducers, copies them to a NodeData and compares
// both with the oracle's row for that scan. The configuration and the output are reused from scan
// to scan, so a value left over from the scan before would show.
TEST(HyperionConfig, ScansGiveTheValuesOfAnIndependentReading)
{
    HyperionConfig config;
    std::string error;
    ASSERT_TRUE(read(config, MOI, error)) << error;
    // An empty list of unwanted transducers, because the loop below looks up each transducer in
    // the output.
    config.selectEnabledTransducers(Json::Value(Json::arrayValue));

    // Each scan: peaks by channel.port. Windows S1 [1528,1534] and S2
    // [1531,1536] overlap, as do S4 and S5 (the same window).
    const std::vector<std::string> scans{
        "1.1=1530.5,1533.4 1.2=1550.2 2.1=1541,1542.5,1560.1 2.2=1555.5 2.4=1535",
        // Peaks on the bounds; the first peak of 1.1 falls in both windows.
        "1.1=1531,1534 1.2=1548 2.1=1545,1538 2.2=1557 2.4=1533.5",
        // Two peaks in S1's window: the second goes to S2; a third peak has
        // no free window; S3 and the second S1 have no peak.
        "1.1=1529,1532,1533 2.1=1539 2.2=1554 2.4=1536.5",
        // Nothing on channel 1; peaks out of every window.
        "2.1=1537.9,1545.1,1557 2.2=1552.9 2.4=1534",
        "1.1=1533.9,1530.2 1.2=1551.9 2.1=1544,1539.5,1561.9 2.2=1556 2.4=1534.5",
    };
    std::string input;
    for (const std::string& s : scans)
        input += s + "\n";
    // The oracle gets one scan per line and answers with one row per scan, whose numbers follow
    // the order of m_transducers.
    const auto expected = testsupport::pythonOracleRows("tests/common/nodes/hyperion/moi_oracle.py " + MOI, input);
    // Stops here on a mismatch, since expected[n] is indexed by scan below.
    ASSERT_EQ(expected.size(), scans.size());

    NodeData out;
    for (size_t n = 0; n < scans.size(); ++n) {
        std::map<std::string, std::vector<double>> peaks;
        std::istringstream groups(scans[n]);
        std::string group;
        while (groups >> group) {
            // "1.1=1530.5,1533.4" becomes the key "1.1" with the list {1530.5, 1533.4}.
            std::vector<double>& list = peaks[group.substr(0, group.find('='))];
            std::istringstream values(group.substr(group.find('=') + 1));
            std::string v;
            while (std::getline(values, v, ','))
                list.push_back(std::stod(v));
        }
        // Goes through the configured ports and not through the scan's groups. For a port the scan
        // doesn't mention, operator[] creates an empty list, so the port is told that it has no
        // peaks instead of being skipped.
        for (const auto& channel : config.m_channels)
            config.setChannelFBGsValues(
                channel.get(),
                peaks[std::to_string(channel->logicalChannel) + "." + std::to_string(channel->logicalPort)]);
        // Evaluation comes after the last port is set, and the copy to `out` after the evaluation;
        // in another order the row would mix two scans.
        config.evaluateTranducers();
        config.transducersToNodeData(&out);

        ASSERT_EQ(expected[n].size(), config.m_transducers.size()) << "scan " << n;
        for (size_t i = 0; i < config.m_transducers.size(); ++i) {
            const auto& t = *config.m_transducers[i];
            const double want = expected[n][i];
            const std::string where = "scan " + std::to_string(n) + " " + t.ID;
            // NaN needs its own branch: it compares unequal to itself, so EXPECT_NEAR would fail
            // even when both sides are NaN.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(t.value)) << where << " = " << t.value;
                EXPECT_TRUE(std::isnan(out.get(t.ID).asFloat())) << where;
            } else {
                // The tolerance is relative for values above 1 and absolute below: 1500 may be off
                // by 1.5e-6, while 0.01 may be off by 1e-9.
                EXPECT_NEAR(t.value, want, 1e-9 * std::max(1.0, std::fabs(want))) << where;
                // The output is read as a float, so the expected double is narrowed before the
                // comparison.
                EXPECT_FLOAT_EQ(out.get(t.ID).asFloat(), float(want)) << where;
            }
        }
    }
    // The reference of 0 leaves S6_N NaN rather than infinite.
    EXPECT_TRUE(std::isnan(config.m_transducers[3]->value));
}

// In each case the read must return false and the error must begin with the given text. The file
// that doesn't exist is tried after the table, where the full message can be built from the path.
TEST(HyperionConfig, FailuresAreReportedWithTheirReason)
{
    testsupport::TempDir dir;
    struct Case {
        const char* what;
        std::string content; // written to the file; null: no file
        const char* error; // beginning of the error text
    };
    // The two compile cases get past the XML and the JSON. In the last one the transducer's own
    // expression, "s", is well formed and the unknown name sits in the sub-expression, so this
    // shows that sub-expressions are compiled and reported too.
    const Case cases[] = {
        {"broken XML", "<Configuration><ModuleConfiguration>", "Parsing failed: XML syntax error: "},
        {"too deep", deepXml(40),
         "Parsing failed: XML elements nested deeper than 30 levels"},
        {"missing port", smallFile("", "<Port/>"), "Error in Json:"},
        {"lone channel read by index",
         "<Configuration><ModuleConfiguration><Port>1</Port><Channels><ChannelConfiguration><Enabled>true"
         "</Enabled></ChannelConfiguration></Channels></ModuleConfiguration></Configuration>",
         "Error in Json:"},
        {"sensor value not text",
         "<Configuration><ModuleConfiguration><Port>1</Port><Channels><ChannelConfiguration><Enabled>true</Enabled>"
         "<ChannelNumber>1</ChannelNumber><Ports><PortConfiguration><PortNumber>1</PortNumber><Enabled>true"
         "</Enabled><Sensors><SensorConfiguration><Name>S1</Name><Reference unit=\"nm\">1550</Reference>"
         "</SensorConfiguration></Sensors></PortConfiguration><PortConfiguration><Enabled>false</Enabled>"
         "</PortConfiguration></Ports></ChannelConfiguration><ChannelConfiguration/></Channels>"
         "</ModuleConfiguration></Configuration>",
         "Error in Json:"},
        {"expression that does not compile", smallFile(transducer("T1", "S1 +* 2")), "Compile error: "},
        {"sub-expression that does not compile",
         smallFile(transducer("T1", "s", "<SubExpressions><SubExpression><ID>s</ID><Expression>nosuch + 1"
                                         "</Expression></SubExpression></SubExpressions>")),
         "Compile error: "},
    };
    for (const Case& c : cases) {
        // A new configuration for each case, so that nothing read for one case can help or spoil
        // the next.
        HyperionConfig config;
        std::string error;
        EXPECT_FALSE(read(config, dir.write("moi.xml", c.content), error)) << c.what;
        // rfind with position 0 can match only at the start, which makes this a "begins with"
        // test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    }
    HyperionConfig config;
    std::string error;
    EXPECT_FALSE(read(config, dir.path() + "/absent.xml", error));
    EXPECT_EQ(error, "Unable to open XML file " + dir.path() + "/absent.xml");
}

// A leaf of the wrong form (missing, or an element with attributes or
// children where a text belongs) is named, never the JSON library's words.
TEST(HyperionConfig, WrongLeavesAreNamed)
{
    testsupport::TempDir dir;
    // In the third case replace(0, 0, ...) removes nothing and so inserts a transducer in front of
    // T1. Its IsActive holds a child element where "true" or "false" belongs.
    const struct {
        std::string content;
        const char* error;
    } cases[] = {
        {smallFile("", "<Port/>"), "Error in Json:\"Port\" is missing"},
        {smallFile("", "<Port unit=\"tcp\">1</Port>"), "Error in Json:\"Port\" is not a text"},
        {smallFile(transducer("T1", "S1").replace(0, 0, "<Transducer><IsActive><a/></IsActive></Transducer>")),
         "Error in Json:\"IsActive\" is not a text"},
        {smallFile(transducer("T1", "S1", "<ExpressionConstants><TransducerConstant><Name>k</Name></TransducerConstant>"
                                          "</ExpressionConstants>")),
         "Error in Json:\"Value\" is missing"},
    };
    for (const auto& c : cases) {
        HyperionConfig config;
        std::string error;
        EXPECT_FALSE(read(config, dir.write("moi.xml", c.content), error)) << c.content;
        // Compares the whole text, unlike the prefixes of the test above, so words added after the
        // leaf's name would fail.
        EXPECT_EQ(error, c.error) << c.content;
    }
}

TEST(HyperionConfig, SmallFilesWithoutListsOrActiveTransducersLoadNothing)
{
    testsupport::TempDir dir;
    HyperionConfig config;
    std::string error;
    // The second transducer has " true" with a leading space, which does not count as active. It
    // also lacks an Expression, and the read must still succeed: an inactive transducer need not
    // be complete.
    const std::string inactive = "<Transducer><IsActive>false</IsActive><ID>T1</ID><Expression>S1</Expression>"
                                 "</Transducer><Transducer><IsActive> true</IsActive><ID>T2</ID></Transducer>";
    ASSERT_TRUE(read(config, dir.write("moi.xml", smallFile(inactive)), error)) << error;
    EXPECT_EQ(config.m_nbChannels, 2u) << "the port without sensors still counts";
    EXPECT_TRUE(config.m_transducers.empty());
    EXPECT_TRUE(config.m_groupNames.empty());
    NodeData out;
    config.setTransducersUnits(&out);
    EXPECT_EQ(out.size(), 0u);

    // A lone transducer, sensor constant and sub-expression are read as
    // one-element lists; a constant name shorter than two characters is its
    // own base.
    HyperionConfig single;
    // The constant S1_0 takes the place of the sensor's reference of 1550. With a peak of 1550.5,
    // S1_D is 1550.5 - 1549.5 = 1, s is 2 and T1 is 4; with the file's reference it would be 3.
    const std::string one = transducer("T1", "s + k",
                                       "<SensorConstants><TransducerConstant><Name>S1_0</Name><Value>1549.5"
                                       "</Value></TransducerConstant></SensorConstants><ExpressionConstants>"
                                       "<TransducerConstant><Name>k</Name><Value>2</Value></TransducerConstant>"
                                       "</ExpressionConstants><SubExpressions><SubExpression><ID>s</ID>"
                                       "<Expression>S1_D * 2</Expression></SubExpression></SubExpressions>");
    ASSERT_TRUE(read(single, dir.write("one.xml", smallFile(one)), error)) << error;
    ASSERT_EQ(single.m_transducers.size(), 1u);
    // Entry 0 is port 1, the one that carries S1.
    single.setChannelFBGsValues(single.m_channels[0].get(), {1550.5});
    single.evaluateTranducers();
    EXPECT_DOUBLE_EQ(single.m_transducers[0]->value, (1550.5 - 1549.5) * 2 + 2);
    // 1547 lies below the window, so S1 loses its value, and the NaN passes through S1_D and s to
    // T1. Coming after a good scan, this also shows that the previous value of 4 isn't kept.
    single.setChannelFBGsValues(single.m_channels[0].get(), {1547});
    single.evaluateTranducers();
    EXPECT_TRUE(std::isnan(single.m_transducers[0]->value));
    EXPECT_TRUE(std::isnan(single.m_channels[0]->fbgs[0]->value));
}
