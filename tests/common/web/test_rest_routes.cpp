// Every REST route: its main path and its refusals, against the running
// server with a real HTTP client.

#include "WebTestEnv.h"
#include "tests/common/support/StderrCapture.h"

#include "nodes/Deployer.h"
#include "nodes/flows/Flow.h"
#include "nodes/NodeDataValueAdd.h"
#include "web/GraphsPages.h"

#include <fstream>
#include <map>
#include <mutex>
#include <set>

using namespace webtest;

namespace {

// One call of the publish hook as the server made it: the event's name and its JSON message, kept
// in the order of arrival.
struct Event {
    std::string name;
    Json::Value message;
};
// Guards g_events: the hook appends to it while the server handles a request, and the test reads
// it from its own thread.
std::mutex g_mutex;
std::vector<Event> g_events;

// Puts a publish hook in place that records events instead of sending them to websocket clients.
// The list is emptied afterwards, so a test counts its own events and none left by the test
// before.
void captureEvents()
{
    WebHooks::Ws ws;
    ws.publish = [](const std::string& event, const Json::Value& message) {
        std::lock_guard<std::mutex> l(g_mutex);
        g_events.push_back({event, message});
    };
    WebHooks::setWs(ws);
    std::lock_guard<std::mutex> l(g_mutex);
    g_events.clear();
}

// Returns a copy made under the lock, so a test can index it freely even if another event arrives
// meanwhile.
std::vector<Event> events()
{
    std::lock_guard<std::mutex> l(g_mutex);
    return g_events;
}

// A request and the complete reply expected.
struct Case {
    // The reply is compared as raw text, so the status line, the headers and the body all have to
    // match to the byte.
    const char* method;
    std::string path;
    std::string body;
    std::string reply;
};

// Every test starts from the same small graph: "speed" with outputs 0 to 2, "dash" holding the
// dashboard values, and a flow page. The server is left to the test, because some hooks are
// installed before it runs and some after. Counts expected below, such as four values, depend on
// this set-up.
class RestTest : public WebTest
{
protected:
    void SetUp() override
    {
        // The base class goes first, as addNode() and the members used here belong to it.
        WebTest::SetUp();
        captureEvents();
        m_speed = addNode("n1", "speed", 3);
        m_dash = addNode("n2", "dash", 1, true);
        // SOG and COG go to output 0 and STW to output 2, while output 1 stays empty. With Level
        // on "dash" that makes four values in four groups, the numbers the data and groups tests
        // expect.
        m_speed->out(0)["SOG"] = 5.5f;
        m_speed->out(0)["COG"] = 120.0f;
        m_speed->out(2)["STW"] = 4.25f;
        m_dash->out(0)["Level"] = int32_t(3);
        // A flow page is found by name like any other node but has no outputs to set. The refusals
        // "Not a processing node: page" need it.
        Json::Value flow;
        flow["id"] = "f1";
        flow["type"] = "tab";
        flow["label"] = "page";
        flow["name"] = "page";
        auto* f = new Flow(flow);
        NodeBase::registerNode(f);
        m_made.push_back(f);
    }

    // The cases run in order against the same server, so a case sees what the earlier ones
    // changed. EXPECT lets the rest run after a mismatch, and the text added names the request
    // that failed.
    void run(const std::vector<Case>& cases)
    {
        for (const Case& c : cases)
            EXPECT_EQ(request(c.method, c.path, c.body).raw, c.reply) << c.method << " " << c.path << " " << c.body;
    }

    // For replies that should succeed: compares the start of the raw reply with OK_HEADER and then
    // parses the body. A refusal therefore shows up as a failed check with the whole reply
    // printed.
    Json::Value bodyOf(const std::string& path)
    {
        Reply r = get(path);
        EXPECT_EQ(r.raw.compare(0, OK_HEADER.size(), OK_HEADER), 0) << r.raw;
        return parse(r.body);
    }

    // Reads the file anew on each call. A file that does not exist gives an empty text, so
    // comparing before and after also notices a file that a refused request has created.
    std::string confText()
    {
        std::ifstream in(m_dir.path() + "/corvane.conf");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Makes the next configuration saves fail: the temporary file cannot be
    // created where a directory stands.
    void breakSaves() { mkdir((m_dir.path() + "/corvane.conf.tmp").c_str(), 0755); }

    ValueNode* m_speed = nullptr;
    ValueNode* m_dash = nullptr;
};

// The API names a value by the low 16 bits of its raw id. A raw id of 0x00030011, for example,
// gives 0x0011, which is sent as 17.
uint16_t varId(NodeData& group, const char* name) { return uint16_t(group[name].getId().raw & 0xFFFF); }

} // namespace

// ---- Values, groups, nodes ----

TEST_F(RestTest, DataReadsOneValueOneGroupOrAll)
{
    startServer();
    const uint16_t sog = varId(m_speed->out(0), "SOG");
    const uint16_t gid = m_speed->out(0).getGroupId();

    Json::Value one = bodyOf("/api/v1/data?id=" + std::to_string(sog));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["name"].asString(), "SOG");
    // Compares only the first three characters, so the number of decimals in the displayed text
    // does not matter.
    EXPECT_EQ(one[0]["value"].asString().substr(0, 3), "5.5");

    // The group of output 0, which holds SOG and COG.
    EXPECT_EQ(bodyOf("/api/v1/data?gid=" + std::to_string(gid)).size(), 2u);
    // "id" wins over "gid".
    Json::Value both = bodyOf("/api/v1/data?gid=" + std::to_string(gid) + "&id=" +
                              std::to_string(varId(m_speed->out(2), "STW")));
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0]["name"].asString(), "STW");
    EXPECT_EQ(bodyOf("/api/v1/data").size(), 4u);
    // An unknown value and an unknown group are answered differently: a list holding one null for
    // the value, an empty list for the group. Neither is an error.
    EXPECT_EQ(bodyOf("/api/v1/data?id=25000"), parse("[null]"));
    EXPECT_EQ(bodyOf("/api/v1/data?gid=2000"), parse("[]"));
    // Summary is read from the form body as well as from the query string.
    Reply summary = request("GET", "/api/v1/data", "summary=true&id=" + std::to_string(sog),
                            "Content-Type: application/x-www-form-urlencoded\r\n");
    // One entry shows that the id in the form body was used; had it been ignored, the reply would
    // list all four values.
    EXPECT_EQ(parse(summary.body).size(), 1u);
}

// A text value over 31 bytes reaches the API cut at a whole UTF-8
// character: the reply stays valid JSON text with the characters kept.
TEST_F(RestTest, DataShowsALongTextCutAtAWholeCharacter)
{
    startServer();
    const uint16_t sog = varId(m_speed->out(0), "SOG");
    // The text up to "Hy" takes 30 bytes, as each accented letter counts for two. The next letter
    // would take bytes 31 and 32, so a plain cut at 31 would leave half of it. It is dropped whole
    // and 30 bytes remain.
    m_speed->out(0)["SOG"] = std::string("M\xC3\xA9t\xC3\xA9o: brise thermique \xC3\xA0 Hy\xC3\xA8res");
    const Reply r = request("GET", "/api/v1/data?id=" + std::to_string(sog));
    const Json::Value one = parse(r.body);
    ASSERT_EQ(one.size(), 1u) << r.raw;
    EXPECT_EQ(one[0]["value"].asString(), "M\xC3\xA9t\xC3\xA9o: brise thermique \xC3\xA0 Hy");
}

// Identifiers have 16 bits, so 65536 and 65537 would wrap to 0 and 1, and -1 to 65535; 99999999999
// does not fit in 32 bits either. Severities run from 0 to 12, which makes 13 and -1 the nearest
// values outside. Their refusal speaks of a "group" parameter.
TEST_F(RestTest, IdentifierParametersAreCheckedNotWrapped)
{
    startServer();
    // 70005 would address value 4469 when cut to 16 bits.
    run({
        {"GET", "/api/v1/data?id=x", "", refusal(400, "incorrect id parameter")},
        {"GET", "/api/v1/data?id=70005", "", refusal(400, "incorrect id parameter")},
        {"GET", "/api/v1/data?id=-1", "", refusal(400, "incorrect id parameter")},
        {"GET", "/api/v1/data?id=99999999999", "", refusal(400, "incorrect id parameter")},
        {"GET", "/api/v1/data?gid=x", "", refusal(400, "incorrect gid parameter")},
        {"GET", "/api/v1/data?gid=65536", "", refusal(400, "incorrect gid parameter")},
        {"GET", "/api/v1/groups?id=x", "", refusal(400, "incorrect id parameter")},
        {"GET", "/api/v1/groups?id=65537", "", refusal(400, "incorrect id parameter")},
        {"GET", "/api/v1/ucdata?id=x", "", refusal(400, "incorrect id parameter")},
        {"GET", "/api/v1/ucdata?id=65536", "", refusal(400, "incorrect id parameter")},
        {"POST", "/api/v1/alarmack?id=70005", "", refusal(400, "incorrect id parameter")},
        {"POST", "/api/v1/alarmack?severity=x", "", refusal(400, "incorrect group parameter")},
        {"POST", "/api/v1/alarmack?severity=13", "", refusal(400, "incorrect group parameter")},
        {"POST", "/api/v1/alarmack?severity=-1", "", refusal(400, "incorrect group parameter")},
    });
}

// Every numeric parameter of every route is read whole, as the settings are:
// a text that is not wholly one decimal number is refused instead of being
// read up to its first non-digit ("0x10" as 0, "1.5" as 1, "2abc" as 2), and
// nothing is changed.
TEST_F(RestTest, NumericParametersAreReadWhole)
{
    startServer();
    // Both a flag and a count are tried, since the text of "value" is read according to the type
    // of the dashboard value it is meant for.
    const std::string flag = std::to_string(m_dash->m_flag->getId());
    const std::string count = std::to_string(m_dash->m_count->getId());
    struct Param {
        const char* method;
        std::string path; // the text follows it
        std::string refused;
    };
    // Each path ends with the parameter under test, so appending a text makes that text its value;
    // that is why "value=1" stands before "id=". In the last entry %23 is an encoded "#", and the
    // text becomes the output index of the group name.
    const std::vector<Param> params = {
        {"GET", "/api/v1/data?id=", "incorrect id parameter"},
        {"GET", "/api/v1/data?gid=", "incorrect gid parameter"},
        {"GET", "/api/v1/groups?id=", "incorrect id parameter"},
        {"GET", "/api/v1/ucdata?id=", "incorrect id parameter"},
        {"POST", "/api/v1/ucdata?value=1&id=", "incorrect id parameter"},
        {"POST", "/api/v1/ucdata?id=" + flag + "&value=", "incorrect value parameter"},
        {"POST", "/api/v1/ucdata?id=" + count + "&value=", "incorrect value parameter"},
        {"POST", "/api/v1/alarmack?id=", "incorrect id parameter"},
        {"POST", "/api/v1/alarmack?severity=", "incorrect group parameter"},
        {"GET", "/api/v1/units?unit=", "incorrect unit parameter"},
        {"DELETE", "/api/v1/alarms?varName=SOG&groupName=speed%23", "incorrect output index in group name: speed#"},
    };
    // Two spellings are needed because the request carries the url-encoded text while a refusal
    // quotes the decoded one: "0%2C5" is sent and "0,5" is shown.
    struct Text {
        const char* sent;  // url-encoded
        const char* shown; // as the refusal names it (a group name)
    };
    // "1%002" holds a zero byte between the digits. The refusal shows it as "12", yet it must not
    // be read as the number 12. The empty text, a lone blank and a lone plus sign check that a
    // number without digits is not taken as 0.
    const Text texts[] = {
        {"0x10", "0x10"}, {"1.5", "1.5"}, {"2abc", "2abc"}, {"1e3", "1e3"}, {"0%2C5", "0,5"}, {"1%202", "1 2"},
        {"--1", "--1"},   {"abc", "abc"}, {"", ""},         {"%20", " "},   {"1%002", "12"},  {"%2B", "+"},
    };
    const std::string ucBefore = get("/api/v1/ucdata").body;
    const std::string confBefore = confText();
    // Eleven parameters with twelve texts each, 132 requests, and every one has to be refused with
    // 400.
    for (const Param& p : params)
        for (const Text& t : texts) {
            // Only the group-name refusal repeats what was sent, and its expected text ends in
            // "#". For "1.5" it becomes "incorrect output index in group name: speed#1.5".
            const std::string shown = p.refused.back() == '#' ? p.refused + t.shown : p.refused;
            EXPECT_EQ(request(p.method, p.path + t.sent).raw, refusal(400, shown)) << p.method << " " << p.path << t.sent;
        }
    // Compared once after the whole loop: the dashboard values, the configuration file and the
    // event list must be as they were before the first request.
    EXPECT_EQ(get("/api/v1/ucdata").body, ucBefore);
    EXPECT_EQ(confText(), confBefore);
    EXPECT_TRUE(events().empty());

    // Blanks around the number and a sign are read, as in the settings.
    const std::string sog = std::to_string(varId(m_speed->out(0), "SOG"));
    // Four spellings of the same identifier. %20 and %09 are a blank and a tab, and the leading
    // zeros must not turn the number into an octal one.
    for (const std::string& text : {"%20" + sog, "+" + sog, sog + "%20%09", "000" + sog})
        EXPECT_EQ(bodyOf("/api/v1/data?id=" + text)[0]["name"].asString(), "SOG") << text;
    // %2B is an encoded plus sign, so the server reads "+1", which is unit 1.
    EXPECT_EQ(bodyOf("/api/v1/units?unit=%2B1")[0]["unitSym"].asString(), "kn");
    // The index in a group name follows the same rule: "speed# 2", with a blank before the digit,
    // still means output 2, where STW is.
    const std::string stw = "{\"groupName\": \"speed# 2\", \"varName\": \"STW\", \"persistentInfo\": {\"alias\": \"W\"}}";
    EXPECT_EQ(request("POST", "/api/v1/data", stw).raw, OK_HEADER);
    EXPECT_EQ(m_speed->out(2)["STW"].toJson(false)["alias"].asString(), "W");
}

TEST_F(RestTest, GroupsAreJoinedTextsWithoutTheMissingOnes)
{
    startServer();
    std::vector<GroupId> ids;
    // The second output of "speed" holds no value but is a group all the same, so four groups are
    // expected.
    for (NodeData* g : {&m_speed->out(0), &m_speed->out(1), &m_speed->out(2), &m_dash->out(0)})
        ids.push_back(g->getGroupId());
    Json::Value all = bodyOf("/api/v1/groups");
    ASSERT_TRUE(all.isArray());
    EXPECT_EQ(all.size(), ids.size());
    Reply one = get("/api/v1/groups?id=" + std::to_string(ids[2]));
    // The brackets are checked on the raw text, since the list is put together from the texts of
    // the groups rather than written as one JSON value.
    EXPECT_EQ(one.body.front(), '[');
    EXPECT_EQ(one.body.back(), ']');
    EXPECT_EQ(parse(one.body).size(), 1u);
    // An identifier without a group gives a list with one null, just as an unknown value does.
    EXPECT_EQ(get("/api/v1/groups?id=2000").body, "[null]");
}

TEST_F(RestTest, NodesByIdOrAll)
{
    startServer();
    EXPECT_EQ(bodyOf("/api/v1/nodes?id=n1")["name"].asString(), "speed");
    // An unknown node is answered with null under a normal OK header, which bodyOf() checks, and
    // not with a refusal.
    EXPECT_TRUE(bodyOf("/api/v1/nodes?id=zz").isNull());
    // The fixture makes three nodes: "speed", "dash" and the page. At least three are asked for,
    // so that further registered nodes do not break the test.
    EXPECT_GE(bodyOf("/api/v1/nodes").size(), 3u);
}

TEST_F(RestTest, DisplaySettingsGoToTheNamedOutputAndAreSaved)
{
    startServer();
    // "#2" picks the output. Requests in other tests that name plain "speed" reach SOG, so a name
    // without an index means output 0.
    const std::string body =
        "{\"groupName\": \"speed#2\", \"varName\": \"STW\", \"persistentInfo\": {\"alias\": \"Boat speed\"}}";
    EXPECT_EQ(request("POST", "/api/v1/data", body).raw, OK_HEADER);
    // The setting has to be in the live value at once, and in the file too, so that it is still
    // there after a restart.
    EXPECT_EQ(m_speed->out(2)["STW"].toJson(false)["alias"].asString(), "Boat speed");
    EXPECT_NE(confText().find("Boat speed"), std::string::npos);

    // A request that is malformed is answered with 400, a name that leads to no usable node with
    // 409. "speed" has outputs 0 to 2, so "#3" is the first index past its end.
    run({
        {"POST", "/api/v1/data", "{\"varName\": \"a\", \"persistentInfo\": {}}",
         refusal(400, "data needs a 'groupName' field")},
        {"POST", "/api/v1/data", "{\"groupName\": 5, \"varName\": \"a\", \"persistentInfo\": {}}",
         refusal(400, "data needs a 'groupName' field")},
        {"POST", "/api/v1/data", "{\"groupName\": \"speed\", \"persistentInfo\": {}}",
         refusal(400, "data needs a 'varName' field")},
        {"POST", "/api/v1/data", "{\"groupName\": \"speed\", \"varName\": \"a\"}",
         refusal(400, "missing 'persistentInfo 'field")},
        {"POST", "/api/v1/data", "[1, 2]", refusal(400, "DataHandler: Failed to parse Json data: not a Json object")},
        {"POST", "/api/v1/data", "{\"groupName\": \"nope#1\", \"varName\": \"a\", \"persistentInfo\": {}}",
         refusal(409, "Unknown node: nope")},
        // Kept in 8 bits, 258 would have been output 2.
        {"POST", "/api/v1/data", "{\"groupName\": \"speed#258\", \"varName\": \"STW\", \"persistentInfo\": {}}",
         refusal(400, "incorrect output index in group name: speed#258")},
        // An output the node does not have changes nothing (not a failed save).
        {"POST", "/api/v1/data", "{\"groupName\": \"speed#3\", \"varName\": \"STW\", \"persistentInfo\": {}}",
         refusal(400, "incorrect output index in group name: speed#3")},
        {"POST", "/api/v1/alarms", "{\"groupName\": \"speed#3\", \"varName\": \"STW\", \"alarmSettings\": {}}",
         refusal(400, "incorrect output index in group name: speed#3")},
        // A flow page is not a processing node.
        {"POST", "/api/v1/data", "{\"groupName\": \"page\", \"varName\": \"a\", \"persistentInfo\": {}}",
         refusal(409, "Not a processing node: page")},
    });
}

TEST_F(RestTest, AFailedSaveIsReported)
{
    startServer();
    // Done once the server runs; from here on the temporary file cannot be created, while changes
    // in memory still work.
    breakSaves();
    const std::string body =
        "{\"groupName\": \"speed\", \"varName\": \"SOG\", \"persistentInfo\": {\"alias\": \"Fast\"}}";
    // The same 500 is expected from setting a display option, setting an alarm and deleting an
    // alarm. A client must read it as "applied but not saved", not as "refused".
    const std::string failed = refusal(500, "Configuration not saved, the change is kept until restart");
    EXPECT_EQ(request("POST", "/api/v1/data", body).raw, failed);
    EXPECT_EQ(m_speed->out(0)["SOG"].toJson(false)["alias"].asString(), "Fast"); // kept in memory
    EXPECT_EQ(request("POST", "/api/v1/alarms",
                      "{\"groupName\": \"speed\", \"varName\": \"SOG\", \"alarmSettings\": {\"severity\": 2}}")
                  .raw,
              failed);
    // Deleting has to save as well, so it reports the failure in the same way.
    EXPECT_EQ(request("DELETE", "/api/v1/alarms?groupName=speed&varName=SOG").raw, failed);
}

// A display or alarm setting of the wrong type is refused naming the member,
// and nothing of the request is applied, saved or announced; null (a cleared
// setting) is still taken.
TEST_F(RestTest, WrongTypedSettingsAreRefusedNamingTheMember)
{
    startServer();
    // Taken before the first refused request and compared after the last one, to show that none of
    // them led to a save.
    const std::string saved = confText();
    // Both prefixes stop inside the request object, so each case closes two braces: one for its
    // settings and one for the request.
    const std::string data = "{\"groupName\": \"speed\", \"varName\": \"SOG\", \"persistentInfo\": ";
    const std::string alarm = "{\"groupName\": \"speed\", \"varName\": \"SOG\", \"alarmSettings\": ";
    // Some cases put a valid member beside the wrong one, such as alias "a" with decimalsDisplay
    // "2". All members must be checked before any is applied, or the alias would stay. 1e39 is a
    // valid double but above the largest float, about 3.4e38. 18446744073709551615 is 2 to the
    // 64th less 1: wrapped to a signed number it would be -1, which means "none" for a count.
    run({
        {"POST", "/api/v1/data", data + "{\"alias\": 5}}", refusal(400, "persistentInfo \"alias\" is not a text")},
        {"POST", "/api/v1/data", data + "{\"alias\": \"a\", \"decimalsDisplay\": \"2\"}}",
         refusal(400, "persistentInfo \"decimalsDisplay\" is not a whole number")},
        {"POST", "/api/v1/data", data + "{\"decimals\": [2]}}",
         refusal(400, "persistentInfo \"decimals\" is not a whole number")},
        {"POST", "/api/v1/data", data + "{\"decimals\": 2.5}}",
         refusal(400, "persistentInfo \"decimals\" is not a whole number")},
        // Checked even where "decimalsDisplay" wins.
        {"POST", "/api/v1/data", data + "{\"decimalsDisplay\": 2, \"decimals\": true}}",
         refusal(400, "persistentInfo \"decimals\" is not a whole number")},
        {"POST", "/api/v1/data", data + "{\"digits\": 1e300}}",
         refusal(400, "persistentInfo \"digits\" is not a whole number from 0 to 127 (-1 or 255 for none)")},
        // Counts are never kept wrapped to 8 bits: 258 is not 2, 300 not 44,
        // 200 not -56.
        {"POST", "/api/v1/data", data + "{\"decimalsDisplay\": 258}}",
         refusal(400, "persistentInfo \"decimalsDisplay\" is not a whole number from 0 to 127 (-1 or 255 for none)")},
        {"POST", "/api/v1/data", data + "{\"digits\": 300}}",
         refusal(400, "persistentInfo \"digits\" is not a whole number from 0 to 127 (-1 or 255 for none)")},
        {"POST", "/api/v1/data", data + "{\"decimals\": 200}}",
         refusal(400, "persistentInfo \"decimals\" is not a whole number from 0 to 127 (-1 or 255 for none)")},
        {"POST", "/api/v1/data", data + "{\"decimalsDisplay\": -2}}",
         refusal(400, "persistentInfo \"decimalsDisplay\" is not a whole number from 0 to 127 (-1 or 255 for none)")},
        {"POST", "/api/v1/data", data + "{\"alias\": \"a\", \"digits\": 18446744073709551615}}",
         refusal(400, "persistentInfo \"digits\" is not a whole number from 0 to 127 (-1 or 255 for none)")},
        {"POST", "/api/v1/data", data + "{\"enableMinMax\": \"true\"}}",
         refusal(400, "persistentInfo \"enableMinMax\" is not a boolean")},
        {"POST", "/api/v1/data", data + "{\"enableMinMax\": 1}}",
         refusal(400, "persistentInfo \"enableMinMax\" is not a boolean")},
        {"POST", "/api/v1/data", data + "{\"userMin\": {}}}", refusal(400, "persistentInfo \"userMin\" is not a number")},
        {"POST", "/api/v1/data", data + "{\"userMax\": \"x\"}}", refusal(400, "persistentInfo \"userMax\" is not a number")},
        {"POST", "/api/v1/data", data + "{\"userMax\": 1e39}}",
         refusal(400, "persistentInfo \"userMax\" is not within the single-precision range")},
        {"POST", "/api/v1/alarms", alarm + "{\"severity\": \"3\"}}",
         refusal(400, "alarmSettings \"severity\" is not a whole number from 0 to 12")},
        {"POST", "/api/v1/alarms", alarm + "{\"severity\": 13}}",
         refusal(400, "alarmSettings \"severity\" is not a whole number from 0 to 12")},
        {"POST", "/api/v1/alarms", alarm + "{\"enabled\": \"yes\"}}",
         refusal(400, "alarmSettings \"enabled\" is not a boolean")},
        {"POST", "/api/v1/alarms", alarm + "{\"aLow\": [1]}}", refusal(400, "alarmSettings \"aLow\" is not a number")},
        {"POST", "/api/v1/alarms", alarm + "{\"wLow\": \"1\"}}", refusal(400, "alarmSettings \"wLow\" is not a number")},
        {"POST", "/api/v1/alarms", alarm + "{\"wHigh\": {}}}", refusal(400, "alarmSettings \"wHigh\" is not a number")},
        {"POST", "/api/v1/alarms", alarm + "{\"severity\": 2, \"aHigh\": 9, \"autoAck\": []}}",
         refusal(400, "alarmSettings \"autoAck\" is not a boolean")},
        // A number is no Boolean: 3 was taken for true, and saved.
        {"POST", "/api/v1/alarms", alarm + "{\"autoAck\": 3}}", refusal(400, "alarmSettings \"autoAck\" is not a boolean")},
        {"POST", "/api/v1/alarms", alarm + "{\"severity\": 2, \"enabled\": 0}}",
         refusal(400, "alarmSettings \"enabled\" is not a boolean")},
        {"POST", "/api/v1/alarms", alarm + "{\"severity\": 2, \"aHigh\": 1e39}}",
         refusal(400, "alarmSettings \"aHigh\" is beyond the single-precision range")},
        {"POST", "/api/v1/alarms", alarm + "{\"severity\": 18446744073709551615}}",
         refusal(400, "alarmSettings \"severity\" is not a whole number from 0 to 12")},
    });
    EXPECT_EQ(confText(), saved);
    EXPECT_TRUE(events().empty());
    // The alias "a" of the mixed requests was not applied.
    EXPECT_TRUE(m_speed->out(0)["SOG"].toJson(false)["alias"].asString().empty());
    // The refused alarm requests must not have left a half-made alarm on SOG either.
    EXPECT_EQ(get("/api/v1/alarms").body.find("SOG"), std::string::npos);
    // Null clears a setting as before.
    EXPECT_EQ(request("POST", "/api/v1/data", data + "{\"alias\": \"Fast\", \"userMin\": null}}").raw, OK_HEADER);
    // A null beside valid members does not stop them: severity 2 and aHigh 9 are taken and the
    // request succeeds.
    EXPECT_EQ(request("POST", "/api/v1/alarms", alarm + "{\"severity\": 2, \"aHigh\": 9, \"autoAck\": null}}").raw,
              OK_HEADER);
    EXPECT_EQ(m_speed->out(0)["SOG"].toJson(false)["alias"].asString(), "Fast");
    // The ends of the counts' range are taken; 255 means none, as -1.
    EXPECT_EQ(request("POST", "/api/v1/data", data + "{\"decimalsDisplay\": 127, \"digits\": 255}}").raw, OK_HEADER);
    // 127 is the largest count a signed 8-bit number can hold. 255 comes back as -1, the single
    // form in which "none" is kept.
    const Json::Value sog = m_speed->out(0)["SOG"].toJson(false);
    EXPECT_EQ(sog["decimalsDisplay"].asInt(), 127) << sog;
    EXPECT_EQ(sog["digits"].asInt(), -1) << sog;
    // The file names the group with its output, "speed#0", although the request said just "speed".
    // Code that looks for stored settings has to use the full form.
    EXPECT_EQ(parse(confText())["speed#0"]["persistentInfo"]["SOG"]["decimalsDisplay"].asInt(), 127) << confText();
    // The server still answers after this series. The blank at the end belongs to the status text
    // as it is compared here and in other tests.
    EXPECT_EQ(get("/api/v1/version").status, "HTTP/1.1 200 OK ");
}

// ---- Dashboard values ----

TEST_F(RestTest, DashboardValuesAreReadAndSetByType)
{
    startServer();
    const std::string flag = std::to_string(m_dash->m_flag->getId());
    const std::string count = std::to_string(m_dash->m_count->getId());
    const std::string label = std::to_string(m_dash->m_label->getId());
    const std::string gain = std::to_string(m_dash->m_gain->getId());
    const std::string table = std::to_string(m_dash->m_table->getId());

    // Five values belong to "dash": flag, count, label, gain and table.
    EXPECT_EQ(bodyOf("/api/v1/ucdata").size(), 5u);
    EXPECT_EQ(bodyOf("/api/v1/ucdata?id=" + label)["name"].asString(), "Label");

    // A query, the status expected and a check on the live value. The check runs after the reply,
    // so for a refused query it shows that the value from the case before is still there.
    struct SetCase {
        std::string query;
        int status;
        std::function<bool()> check;
    };
    // The order counts. The count becomes 8, keeps 8 when 99999999999 is refused, then steps to 9
    // and back to 8. The gain stays at 12.5 through three refusals. A text that cannot be read as
    // the type gives 400, a readable value that is not acceptable gives 405. A label of 32 bytes
    // is taken but kept to 31, and one of 33 is refused.
    const std::vector<SetCase> cases = {
        {"id=" + flag + "&value=true", 200, [&] { return m_dash->m_flag->asBoolean(); }},
        {"id=" + flag + "&value=0", 200, [&] { return !m_dash->m_flag->asBoolean(); }},
        {"id=" + flag + "&value=on", 400, [&] { return !m_dash->m_flag->asBoolean(); }}, // not read as 0
        {"id=" + flag + "&value=7", 200, [&] { return m_dash->m_flag->asBoolean(); }},
        {"id=" + count + "&value=8", 200, [&] { return m_dash->m_count->asInteger() == 8; }},
        {"id=" + count + "&value=99999999999", 400, [&] { return m_dash->m_count->asInteger() == 8; }},
        {"id=" + count + "&action=stepplus", 200, [&] { return m_dash->m_count->asInteger() == 9; }},
        {"id=" + count + "&action=stepminus", 200, [&] { return m_dash->m_count->asInteger() == 8; }},
        {"id=" + gain + "&value=12.5", 200, [&] { return m_dash->m_gain->asFloat() == 12.5f; }},
        {"id=" + gain + "&value=nan", 405, [&] { return m_dash->m_gain->asFloat() == 12.5f; }},
        {"id=" + gain + "&value=-inf", 405, [&] { return m_dash->m_gain->asFloat() == 12.5f; }},
        {"id=" + gain + "&value=500", 405, [&] { return m_dash->m_gain->asFloat() == 12.5f; }},
        {"id=" + label + "&value=" + std::string(32, 'b'), 200,
         [&] { return m_dash->m_label->asString().compare(0, 31, std::string(31, 'b')) == 0; }},
        {"id=" + label + "&value=" + std::string(33, 'c'), 405,
         [&] { return m_dash->m_label->asString().find('c') == std::string::npos; }},
        // 32 bytes whose last character straddles the 31-byte limit: left out whole.
        {"id=" + label + "&value=" + std::string(30, 'e') + "%C3%A9", 200,
         [&] { return m_dash->m_label->asString() == std::string(30, 'e'); }},
        {"id=" + table + "&value=%5B%5B5,6%5D,%5B7,8%5D%5D", 200,
         [&] { return m_dash->m_table->asFloatTableString() == "[[5,6],[7,8]]"; }},
    };
    for (const SetCase& c : cases) {
        Reply r = request("POST", "/api/v1/ucdata?" + c.query);
        // "HTTP/1.1 " is nine characters long, so the three digits of the status code start at
        // position 9.
        EXPECT_EQ(r.status.substr(9, 3), std::to_string(c.status)) << c.query << " " << r.raw;
        EXPECT_TRUE(c.check()) << c.query;
        // A successful setting answers with a JSON object; for a refusal just the status is
        // checked here.
        if (c.status == 200) {
            EXPECT_TRUE(parse(r.body).isObject()) << c.query;
        }
    }
    // The value parameter also comes from a form body.
    EXPECT_EQ(request("POST", "/api/v1/ucdata", "id=" + count + "&value=4",
                      "Content-Type: application/x-www-form-urlencoded\r\n")
                  .status,
              "HTTP/1.1 200 OK ");
    // 4 shows that both the identifier and the value were read from the form body.
    EXPECT_EQ(m_dash->m_count->asInteger(), 4);
}

TEST_F(RestTest, DashboardValueRefusals)
{
    startServer();
    const std::string count = std::to_string(m_dash->m_count->getId());
    // 10 is the highest value the count takes, so a step up and a value of 11 both go one too far.
    // An unknown action such as "jump" gets the same refusal as a step that is not allowed.
    m_dash->m_count->setVal(10);
    run({
        {"GET", "/api/v1/ucdata?id=1999", "", refusal(409, "unknown id")},
        {"POST", "/api/v1/ucdata?value=1", "", refusal(400, "No id parameter")},
        {"POST", "/api/v1/ucdata?id=a&value=1", "", refusal(400, "incorrect id parameter")},
        {"POST", "/api/v1/ucdata?id=1999&value=1", "", refusal(409, "unknown id")},
        {"POST", "/api/v1/ucdata?id=" + count, "", refusal(400, "No value parameter")},
        {"POST", "/api/v1/ucdata?id=" + count + "&action=stepplus", "", refusal(405, "Step action is not allowed")},
        {"POST", "/api/v1/ucdata?id=" + count + "&action=jump", "", refusal(405, "Step action is not allowed")},
        {"POST", "/api/v1/ucdata?id=" + count + "&value=11", "", refusal(405, "Incorrect value to set")},
    });
    // None of the refused requests has moved the value.
    EXPECT_EQ(m_dash->m_count->asInteger(), 10);
}

// ---- Alarms ----

TEST_F(RestTest, AlarmSettingsAreStoredSavedAndAnnounced)
{
    startServer();
    // "speed#2" is the output that holds STW. The same spelling must come back in the event, since
    // a client matches the alarm by it.
    const std::string body =
        "{\"groupName\": \"speed#2\", \"varName\": \"STW\", \"alarmSettings\": {\"severity\": 3, \"aHigh\": 20}}";
    EXPECT_EQ(request("POST", "/api/v1/alarms", body).raw, OK_HEADER);
    EXPECT_NE(confText().find("\"Alarms\""), std::string::npos);
    // Setting an alarm publishes one event, whose message carries the severity beside the two
    // names.
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "alarm-changed");
    EXPECT_EQ(ev[0].message["groupName"].asString(), "speed#2");
    EXPECT_EQ(ev[0].message["varName"].asString(), "STW");
    EXPECT_EQ(ev[0].message["severity"].asUInt(), 3u);
    EXPECT_NE(get("/api/v1/alarms").body.find("STW"), std::string::npos);

    // Deleted through parameters, then through a body.
    EXPECT_EQ(request("DELETE", "/api/v1/alarms?groupName=speed%232&varName=STW").raw, OK_HEADER);
    // The alarm is already gone by now, yet the second deletion answers OK and is announced again.
    // That makes three events: one change and two deletions. In the address "#" has to be sent as
    // %23, as a plain one would start the fragment; in a body it stands as it is.
    EXPECT_EQ(request("DELETE", "/api/v1/alarms", "{\"groupName\": \"speed#2\", \"varName\": \"STW\"}").raw,
              OK_HEADER);
    ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].name, "alarm-deleted");
    EXPECT_EQ(ev[1].message, parse("{\"varName\": \"STW\", \"groupName\": \"speed#2\"}"));
}

TEST_F(RestTest, AlarmRefusals)
{
    startServer();
    // DELETE takes its names from the parameters when groupName is among them and from the body
    // otherwise. The wording of the refusal tells which way was used: "no varName parameter" for
    // the first, "Alarm setting needs a 'varName' field" for the second.
    run({
        {"POST", "/api/v1/alarms", "{\"varName\": \"a\", \"alarmSettings\": {}}",
         refusal(400, "Alarm setting needs a 'groupName' field")},
        {"POST", "/api/v1/alarms", "{\"groupName\": \"speed\", \"alarmSettings\": {}}",
         refusal(400, "Alarm setting needs a 'varName' field")},
        {"POST", "/api/v1/alarms", "{\"groupName\": \"speed\", \"varName\": \"a\"}",
         refusal(400, "Alarm setting needs a 'alarmSetting' field")},
        {"POST", "/api/v1/alarms", "{\"groupName\": \"x\", \"varName\": \"a\", \"alarmSettings\": {}}",
         refusal(409, "Unknown node: x")},
        {"POST", "/api/v1/alarms", "{\"groupName\": \"page\", \"varName\": \"a\", \"alarmSettings\": {}}",
         refusal(409, "Not a processing node: page")},
        {"DELETE", "/api/v1/alarms?groupName=speed", "", refusal(400, "no varName parameter")},
        {"DELETE", "/api/v1/alarms", "{\"varName\": \"a\"}", refusal(400, "Alarm setting needs a 'groupName' field")},
        {"DELETE", "/api/v1/alarms", "{\"groupName\": \"speed\"}",
         refusal(400, "Alarm setting needs a 'varName' field")},
        {"DELETE", "/api/v1/alarms?groupName=x&varName=a", "", refusal(409, "Unknown node: x")},
    });
    // A refused change must not be announced, or clients would show alarms that do not exist.
    EXPECT_TRUE(events().empty());
}

TEST_F(RestTest, AlarmAcknowledgement)
{
    startServer();
    // No alarm is set in this test. An identifier that exists but has no alarm waiting is answered
    // like an empty list of alarms, "nothing acknowleged", while 19000 matches no value and gets
    // "unknown id". The replies are compared to the letter, spelling included.
    run({
        {"POST", "/api/v1/alarmack", "", refusal(409, "nothing acknowleged")},
        {"POST", "/api/v1/alarmack?severity=3", "", refusal(409, "nothing acknowleged")},
        {"POST", "/api/v1/alarmack?id=19000", "", refusal(409, "unknown id")},
        {"POST", "/api/v1/alarmack?id=" + std::to_string(varId(m_speed->out(0), "SOG")), "",
         refusal(409, "nothing acknowleged")},
    });
}

TEST_F(RestTest, RaisedAlarmsAreAcknowledgedBySeverityOrId)
{
    // Alarm checks run once a deployment has ended; the unit deploys before
    // its web server answers (no topology file: an empty graph).
    ASSERT_TRUE(Deployer::create(m_dir.path() + "/no-topology.json")->deploy());
    startServer();
    // Severity 3 is what the acknowledgements below select by, and aHigh 10 is the limit that
    // raise() crosses.
    const std::string set =
        "{\"groupName\": \"speed\", \"varName\": \"SOG\", \"alarmSettings\": {\"severity\": 3, \"aHigh\": 10}}";
    ASSERT_EQ(request("POST", "/api/v1/alarms", set).raw, OK_HEADER);
    const std::string id = std::to_string(varId(m_speed->out(0), "SOG"));
    // SOG goes to 50, above the limit of 10, and back to 1. The alarm still has to be acknowledged
    // once the value is normal again, and every acknowledgement needs a new raise() before it.
    auto raise = [&] {
        m_speed->out(0)["SOG"] = 50.0f;
        m_speed->out(0)["SOG"] = 1.0f;
    };
    raise();
    // Severity 4 does not match and leaves the alarm waiting. The first request with 3 takes it,
    // so the same request finds nothing the second time.
    run({
        {"POST", "/api/v1/alarmack?severity=4", "", refusal(409, "nothing acknowleged")},
        {"POST", "/api/v1/alarmack?severity=3", "", OK_HEADER},
        {"POST", "/api/v1/alarmack?severity=3", "", refusal(409, "nothing acknowleged")},
    });
    raise();
    // "id" wins over "severity".
    EXPECT_EQ(request("POST", "/api/v1/alarmack?id=" + id + "&severity=x").raw, OK_HEADER);
    // Raised once more for a request without parameters, which acknowledges whatever is waiting.
    raise();
    EXPECT_EQ(request("POST", "/api/v1/alarmack").raw, OK_HEADER);
    // This test created the deployer, so it also removes it.
    Deployer::destroy();
}

// ---- Settings, extrema, units, curves ----

TEST_F(RestTest, DefaultDecimals)
{
    startServer();
    const std::string saved = confText();
    // Numbers out of range are passed over with an OK here, unlike the counts in persistentInfo,
    // which are refused. A missing or null "display" is also taken without effect, and only a
    // wrong type gives 400.
    run({
        // Numbers the setting cannot hold change nothing; 258 is not 2.
        {"PUT", "/api/v1/decimals", "{\"display\": -1}", OK_HEADER},
        {"PUT", "/api/v1/decimals", "{\"display\": 258}", OK_HEADER},
        {"PUT", "/api/v1/decimals", "{}", OK_HEADER},
        {"PUT", "/api/v1/decimals", "{\"display\": null}", OK_HEADER},
        // Another type is refused naming it.
        {"PUT", "/api/v1/decimals", "{\"display\": \"3\"}", refusal(400, "\"display\" is not a whole number")},
        {"PUT", "/api/v1/decimals", "{\"display\": 2.5}", refusal(400, "\"display\" is not a whole number")},
        {"PUT", "/api/v1/decimals", "{\"display\": true}", refusal(400, "\"display\" is not a whole number")},
    });
    EXPECT_EQ(confText(), saved);
    // Still the default of 1: 258 cut to 8 bits would have made it 2.
    EXPECT_EQ(Decimals::getDefaultDecDisplay(), 1);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(request("PUT", "/api/v1/decimals", "{\"display\": 4}").raw, OK_HEADER);
    // The raw text is compared, so the blank before the colon is part of what is expected.
    EXPECT_EQ(get("/api/v1/decimals").raw, OK_HEADER + "{\"display\" : 4}");
    std::vector<Event> ev = events();
    // Eight PUT requests have been sent, but only the last one changed the setting, so there is
    // one event.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "decimals-changed");
    EXPECT_EQ(ev[0].message, parse("{\"display\": 4}"));
}

TEST_F(RestTest, ExtremaResetAndExport)
{
    startServer();
    EXPECT_EQ(request("POST", "/api/v1/reset_extrema").raw, OK_HEADER);
    // No directory to write the file in: the failure is reported.
    EXPECT_EQ(get("/api/v1/export_extrema").raw, refusal(409, "Failed to export extrema"));
    // The export does not create the folder itself: the same request fails before this line and
    // works after it.
    mkdir((m_dir.path() + "/tmp").c_str(), 0755);
    Reply r = get("/api/v1/export_extrema");
    EXPECT_EQ(r.raw.compare(0, OK_HEADER.size(), OK_HEADER), 0);
    // The reply is the path of the file written and not its content, so the test opens that path
    // next.
    EXPECT_EQ(r.body, m_dir.path() + "/tmp/CurrentExtremas.csv");
    std::ifstream in(r.body);
    std::string header;
    std::getline(in, header);
    // The columns are separated by tabs although the file name ends in ".csv".
    EXPECT_EQ(header, "FullName\tMin\tMax");
}

TEST_F(RestTest, Units)
{
    startServer();
    Json::Value all = bodyOf("/api/v1/units");
    // Units are numbered from 1 without gaps, so unit n stands at index n - 1: index 14 is unit 15
    // and index 67 is unit 68.
    ASSERT_EQ(all.size(), 68u);
    EXPECT_EQ(all[0]["unit"].asInt(), 1);
    EXPECT_EQ(all[67]["unit"].asInt(), 68);
    // The two escaped bytes are the degree sign in UTF-8.
    EXPECT_EQ(all[14]["unitSymLong"].asString(), "\xC2\xB0(+/-180)");
    EXPECT_EQ(all[33]["unitSymLong"].asString(), "(hh:mm:ss.zzz)");
    // 0 and 69 lie just outside the range 1 to 68. They are well-formed numbers, so the answer is
    // an empty list and not the refusal that a text such as "abc" gets.
    EXPECT_EQ(bodyOf("/api/v1/units?unit=0"), parse("[]"));
    EXPECT_EQ(bodyOf("/api/v1/units?unit=69"), parse("[]"));
    Json::Value last = bodyOf("/api/v1/units?unit=68");
    ASSERT_EQ(last.size(), 1u);
    // A unit without a long symbol leaves the member out instead of sending it empty, so a client
    // has to test for it.
    EXPECT_FALSE(last[0].isMember("unitSymLong"));
    EXPECT_EQ(bodyOf("/api/v1/units?unit=35")[0]["unitSymLong"].asString(), "(YYYY-MM-DD)");
}

TEST_F(RestTest, Curves)
{
    startServer();
    // No curves are declared here, so both the full list and the one for "speed" are empty. A name
    // that matches no node is refused instead.
    EXPECT_EQ(bodyOf("/api/v1/curves"), parse("[]"));
    EXPECT_EQ(bodyOf("/api/v1/curves?A_nodeName=speed"), parse("[]"));
    EXPECT_EQ(get("/api/v1/curves?A_nodeName=zz").raw, refusal(409, "Unknown node: zz"));
}

// ---- Graph pages ----

TEST_F(RestTest, GraphPagesWithoutRegistryAreEmptyAndRefuseChanges)
{
    // GraphsPages::create() is not called here, unlike in the next two tests. Reading then gives
    // empty lists, the durations included, and each change gets its ordinary refusal.
    startServer();
    run({
        {"GET", "/api/v1/graphpages", "", OK_HEADER + "[]"},
        {"GET", "/api/v1/graphdurations", "", OK_HEADER + "[]"},
        {"POST", "/api/v1/graphpage", "{\"name\": \"p\"}", refusal(400, "Failed to create graph page")},
        {"PUT", "/api/v1/graphpage", "{\"name\": \"p\"}", refusal(409, "Unknown graph page")},
        {"DELETE", "/api/v1/graphpage?name=p", "", refusal(409, "Failed to delete graph page")},
    });
}

// A refused creation changes nothing: no page, no save, no event; a page
// named by no text could never be changed or deleted afterwards.
TEST_F(RestTest, RefusedGraphPageCreationChangesNothing)
{
    startServer();
    GraphsPages::create();
    const std::string saved = confText();
    // Two stages can refuse. The route checks the types first and names the member, as for a name
    // of 12. An empty name is a text and passes, so it is the registry that refuses it, with the
    // general message. Indexes in messages start at 0: the 7 after a good graph is "graphs"[1].
    run({
        {"POST", "/api/v1/graphpage", R"({"name": {}, "duration": 10})", refusal(400, "\"name\" is not a text")},
        {"POST", "/api/v1/graphpage", R"({"name": "", "duration": 10})", refusal(400, "Failed to create graph page")},
        {"POST", "/api/v1/graphpage", R"({"name": 12, "duration": 10})", refusal(400, "\"name\" is not a text")},
        {"POST", "/api/v1/graphpage", R"({"name": "p", "duration": "10"})",
         refusal(400, "\"duration\" is not a whole number")},
        // A graph list of the wrong type used to make a page without graphs.
        {"POST", "/api/v1/graphpage", R"({"name": "p", "duration": 10, "graphs": 5})",
         refusal(400, "\"graphs\" is not a list")},
        {"POST", "/api/v1/graphpage", R"({"name": "p", "duration": 10, "graphs": [{"uid": "a"}, 7]})",
         refusal(400, "\"graphs\"[1] is not an object")},
        {"POST", "/api/v1/graphpage", R"({"name": "p", "duration": 10, "graphs": [{"var1Name": "x"}]})",
         refusal(400, "\"graphs\"[0] has no \"uid\"")},
        {"POST", "/api/v1/graphpage", R"({"name": "p", "duration": 10, "graphs": [{"uid": 1}]})",
         refusal(400, "\"graphs\"[0] \"uid\" is not a text")},
        // A number was written as the name of a variable.
        {"POST", "/api/v1/graphpage", R"({"name": "p", "duration": 10, "graphs": [{"uid": "a", "var1Name": 5}]})",
         refusal(400, "\"graphs\"[0] \"var1Name\" is not a text")},
    });
    // No page, no write and no event: the three effects a successful creation would have.
    EXPECT_EQ(bodyOf("/api/v1/graphpages"), parse("[]"));
    EXPECT_EQ(confText(), saved);
    EXPECT_TRUE(events().empty());
    GraphsPages::destroy();
}

TEST_F(RestTest, GraphPagesAreCreatedChangedAndDeleted)
{
    startServer();
    GraphsPages::create();
    // The reply to a creation carries the page that was made, so a client need not ask for it
    // again.
    Reply created = request("POST", "/api/v1/graphpage", "{\"name\": \"p1\", \"duration\": 5}");
    EXPECT_EQ(created.raw.compare(0, OK_HEADER.size(), OK_HEADER), 0);
    EXPECT_EQ(parse(created.body)["name"].asString(), "p1");
    EXPECT_EQ(parse(created.body)["duration"].asInt(), 5);
    // "p1" exists at this point, which makes the first case a duplicate. A duration of 7 is not
    // one of the allowed ones. Of these nine requests just one succeeds, the change of "p1" to 10,
    // so one event comes from the whole list.
    run({
        {"POST", "/api/v1/graphpage", "{\"name\": \"p1\", \"duration\": 5}",
         refusal(400, "Failed to create graph page")},
        {"POST", "/api/v1/graphpage", "{\"name\": \"p9\", \"duration\": 7}",
         refusal(400, "Failed to create graph page")},
        {"PUT", "/api/v1/graphpage", "{\"duration\": 10}",
         refusal(400, "Graph page creation need a 'name' parameter")},
        {"PUT", "/api/v1/graphpage", "{\"name\": \"zz\", \"duration\": 10}", refusal(409, "Unknown graph page")},
        {"PUT", "/api/v1/graphpage", "{\"name\": \"p1\", \"graphs\": 5}", refusal(400, "\"graphs\" is not a list")},
        {"PUT", "/api/v1/graphpage", "{\"name\": \"p1\", \"duration\": \"5\"}",
         refusal(400, "\"duration\" is not a whole number")},
        {"PUT", "/api/v1/graphpage", "{\"name\": \"p1\", \"duration\": 10}", OK_HEADER},
        {"DELETE", "/api/v1/graphpage", "{}", refusal(400, "Graph page deletion need a 'name' parameter")},
        {"DELETE", "/api/v1/graphpage?name=zz", "", refusal(409, "Failed to delete graph page")},
    });
    // 10 instead of 5 shows that the accepted PUT took effect and that the refused ones did not.
    EXPECT_EQ(bodyOf("/api/v1/graphpages")[0]["duration"].asInt(), 10);
    EXPECT_NE(confText().find("\"p1\""), std::string::npos);
    // Collected in a set because the order of the durations in the reply is not part of the check.
    std::set<int> durations;
    for (const Json::Value& d : bodyOf("/api/v1/graphdurations"))
        durations.insert(d.asInt());
    EXPECT_EQ(durations, (std::set<int>{1, 5, 10, 30, 60, 720, 1440}));
    // DELETE with the name as a parameter needs no body.
    EXPECT_EQ(request("DELETE", "/api/v1/graphpage?name=p1", "", "", false).raw, OK_HEADER);
    // A second page, so that deleting by a name in the body can be tried after deleting by
    // parameter.
    EXPECT_EQ(request("POST", "/api/v1/graphpage", "{\"name\": \"p2\", \"duration\": 1}").status,
              "HTTP/1.1 200 OK ");
    EXPECT_EQ(request("DELETE", "/api/v1/graphpage", "{\"name\": \"p2\"}").raw, OK_HEADER);
    EXPECT_EQ(bodyOf("/api/v1/graphpages"), parse("[]"));
    std::vector<Event> ev = events();
    // "p1" is created, updated and deleted, then "p2" is created and deleted. The refused requests
    // in between add nothing.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].name, "graphpage-created");
    EXPECT_EQ(ev[0].message["name"].asString(), "p1");
    EXPECT_EQ(ev[1].name, "graphpage-updated");
    EXPECT_EQ(ev[1].message, parse("{\"name\": \"p1\", \"duration\": 10}"));
    EXPECT_EQ(ev[2].name, "graphpage-deleted");
    // The message of a deletion is the bare name as a JSON text, while the other two events carry
    // an object.
    EXPECT_EQ(ev[2].message, Json::Value("p1"));
    GraphsPages::destroy();
}

// ---- Recording ----

namespace {

// Stands for the recorder's state. It is atomic because the hooks read and change it while the
// server handles a request, and the test sets it too.
std::atomic<bool> g_recording{false};
// Set by a test to make the toggle hook answer false, as a recorder would that cannot take the
// request.
bool g_refuseToggle = false;
// The last text handed to the updateNote hook, after the route has converted it.
std::string g_note;
// What the updateNote hook answers; false stands for a note that could not be stored.
bool g_noteOk = true;

// Installs hooks that act on the variables above. They look at them on each call, so a test can
// change the recorder's behaviour after installing it and while the server runs.
void fakeRecorder()
{
    WebHooks::Recorder hooks;
    hooks.isRecording = [] { return g_recording.load(); };
    hooks.toggle = [] {
        if (g_refuseToggle)
            return false;
        g_recording = !g_recording;
        return true;
    };
    hooks.updateNote = [](const std::string& note) {
        g_note = note;
        return g_noteOk;
    };
    WebHooks::setRecorder(hooks);
}

} // namespace

TEST_F(RestTest, RecordingToggleAndStatus)
{
    startServer();
    // Asked before any recorder is installed, which is a refusal of its own kind (409) and differs
    // from a recorder that declines (503, below).
    EXPECT_EQ(request("POST", "/api/v1/togglerecord").raw, refusal(409, "No data recorder"));
    fakeRecorder();
    EXPECT_EQ(request("POST", "/api/v1/togglerecord").raw, OK_HEADER);
    EXPECT_EQ(get("/api/v1/status").raw, OK_HEADER + "{\"recording\" : true}");
    EXPECT_EQ(request("POST", "/api/v1/togglerecord").raw, OK_HEADER);
    EXPECT_EQ(get("/api/v1/status").raw, OK_HEADER + "{\"recording\" : false}");
    // A request the recorder could not take is not reported as done.
    g_refuseToggle = true;
    EXPECT_EQ(request("POST", "/api/v1/togglerecord").raw, refusal(503, "Recording request could not be queued"));
    EXPECT_EQ(get("/api/v1/status").raw, OK_HEADER + "{\"recording\" : false}");
}

TEST_F(RestTest, NoteOfTheCurrentRecording)
{
    fakeRecorder();
    startServer();
    // Refused because isRecording answers false: a note belongs to the recording in progress, and
    // the next line starts one.
    EXPECT_EQ(request("POST", "/api/v1/currecnote", "{\"note\": \"abc\"}").raw,
              refusal(409, "data logger is stopped"));
    g_recording = true;
    struct NoteCase {
        std::string json;
        std::string stored;
    };
    // Both columns are C++ literals, so the first is unescaped twice. "\"a\\\\b\"" is sent as
    // "a\\b" in JSON and stored with one backslash. A null is stored as an empty note. The 1024
    // characters of the last case are the longest note taken.
    const std::vector<NoteCase> cases = {
        {"\"abc\"", "abc"},
        {"\"a\\\"b\"", "ab"},           // an escaped quote is lost
        {"\"l1\\nl2\\tx\"", "l1\nl2\tx"}, // line break and tab kept
        {"\"a\\\\b\"", "a\\b"},
        {"null", ""},
        {"\"" + std::string(1024, 'n') + "\"", std::string(1024, 'n')},
    };
    for (const NoteCase& c : cases) {
        EXPECT_EQ(request("POST", "/api/v1/currecnote", "{\"note\": " + c.json + "}").raw, OK_HEADER) << c.json;
        EXPECT_EQ(g_note, c.stored) << c.json;
    }
    // The note stored before this was the long one, so an empty text shows that a request without
    // "note" clears it and does not leave it alone.
    EXPECT_EQ(request("POST", "/api/v1/currecnote", "{}").raw, OK_HEADER);
    EXPECT_EQ(g_note, "");
    // A note that is not a text was written as its JSON form ("5" for 5).
    g_note = "kept";
    // "kept" marks the note beforehand; it is still there after the four refusals if the hook was
    // not called.
    for (const char* json : {"5", "true", "[\"a\"]", "{\"a\": 1}"})
        EXPECT_EQ(request("POST", "/api/v1/currecnote", std::string("{\"note\": ") + json + "}").raw,
                  refusal(400, "\"note\" is not a text"))
            << json;
    EXPECT_EQ(g_note, "kept");
    // One character more than the longest note. It is refused with 405 and not cut.
    EXPECT_EQ(request("POST", "/api/v1/currecnote", "{\"note\": \"" + std::string(1025, 'n') + "\"}").raw,
              refusal(405, "note parameter too long"));
    // From here the hook reports failure, and the route has to pass that on instead of answering
    // OK.
    g_noteOk = false;
    EXPECT_EQ(request("POST", "/api/v1/currecnote", "{\"note\": \"x\"}").raw,
              refusal(409, "Failed to update note for current record"));
}

// ---- System and node queries ----

// The restart itself (the job run, the working process replaced) is seen on
// the real program (tests/corvane_main). Here: a restart that cannot be
// queued is not passed over in silence.
TEST_F(RestTest, RestartThatCannotBeQueuedIsLogged)
{
    startServer();
    // Started once the server is up, so the text searched holds what is logged from the request
    // onwards.
    testsupport::StderrCapture capture;
    // The reply is OK even though the restart fails, since the outcome is known only after the
    // reply has been sent. The log is then the one place where the failure shows, and the test has
    // to wait for it.
    EXPECT_EQ(request("POST", "/api/v1/restart").raw, OK_HEADER);
    // Logged once the reply is out.
    const std::string line = "ERROR, RebootHandler: the restart could not be queued";
    EXPECT_TRUE(testsupport::waitFor([&] { return capture.text().find(line) != std::string::npos; }))
        << capture.text();
}

namespace {
// Counts the calls of the toggle hook, which run while the server handles a request; hence atomic.
std::atomic<int> g_toggles{0};
} // namespace

TEST_F(RestTest, NodeKindRoutesCheckNameAndKind)
{
    startServer();
    // The type names in the refusals have the form typeid gives with GCC and Clang, where the
    // number is the length of the name: "NodeWtp" has 7 letters. Renaming one of these classes
    // therefore changes the reply. "sentea" without a command is refused for that first, although
    // "speed" is of the wrong kind as well.
    run({
        {"GET", "/api/v1/wtp", "", refusal(400, "no name parameter")},
        {"GET", "/api/v1/wtp?name=x", "", refusal(409, "Unknown 7NodeWtp node:x")},
        {"GET", "/api/v1/h5000?name=x", "", refusal(409, "Unknown 11NodeH5000Ws node:x")},
        {"GET", "/api/v1/nke?name=x", "", refusal(409, "Unknown 13NodeSailnetIn node:x")},
        {"GET", "/api/v1/varfilter?name=x", "", refusal(409, "Unknown 13NodeVarFilter node:x")},
        {"GET", "/api/v1/datalogger?name=x", "", refusal(409, "Unknown 14NodeDataLogger node:x")},
        {"GET", "/api/v1/hyperion?name=x", "", refusal(409, "Unknown 12NodeHyperion node:x")},
        {"GET", "/api/v1/sentea?name=x", "", refusal(409, "Unknown 10NodeSentea node:x")},
        // A node of another kind is refused rather than used as the route's kind.
        {"GET", "/api/v1/wtp?name=speed", "", refusal(409, "Wrong node kind: speed")},
        {"POST", "/api/v1/hyperion?name=speed&cmd=toggle", "", refusal(409, "Wrong node kind: speed")},
        {"POST", "/api/v1/hyperion?cmd=toggle", "", refusal(400, "no name parameter")},
        {"POST", "/api/v1/sentea?name=speed", "", refusal(400, "no cmd parameter")},
        {"GET", "/api/v1/python", "", refusal(400, "no name parameter")},
        {"GET", "/api/v1/python?name=x", "", refusal(409, "Unknown python node: x")},
        {"GET", "/api/v1/python?name=speed", "", refusal(409, "Wrong node kind: speed")},
    });
}

TEST_F(RestTest, NodeKindRoutesAnswerThroughTheirKind)
{
    WebHooks::NodeKind kind;
    // The kind is decided by the node's name here, so one set of hooks can accept "speed" and turn
    // down "dash".
    kind.isKind = [](NodeBase* n) { return n->getName() == "speed"; };
    kind.getKnownVariables = [](NodeBase*) { return parse("[{\"name\": \"AWA\"}]"); };
    kind.toggle = [](NodeBase*) { g_toggles++; };
    // setNodeKind() answers whether the path belongs to a known node-kind route. An unknown path
    // gives false, so a misspelt one can be noticed when the hooks are installed.
    ASSERT_TRUE(WebHooks::setNodeKind("/api/v1/hyperion", kind));
    ASSERT_TRUE(WebHooks::setNodeKind("/api/v1/wtp", kind));
    EXPECT_FALSE(WebHooks::setNodeKind("/api/v1/other", kind));
    startServer();
    // The list is written out with tabs and line breaks, and the comparison covers that layout as
    // well.
    EXPECT_EQ(get("/api/v1/wtp?name=speed").raw, OK_HEADER + "[\n\t{\n\t\t\"name\" : \"AWA\"\n\t}\n]");
    EXPECT_EQ(get("/api/v1/wtp?name=dash").raw, refusal(409, "Wrong node kind: dash"));
    // Another command than "toggle" is answered with OK but does not reach the toggle hook, so the
    // counter stays at 0.
    EXPECT_EQ(request("POST", "/api/v1/hyperion?name=speed&cmd=start").raw, OK_HEADER);
    EXPECT_EQ(g_toggles.load(), 0);
    EXPECT_EQ(request("POST", "/api/v1/hyperion?name=speed&cmd=toggle").raw, OK_HEADER);
    EXPECT_EQ(g_toggles.load(), 1);
}

TEST_F(RestTest, ProtocolAndPrefixLists)
{
    startServer();
    // The "ixblue" node kind hooks its list in when the engine is loaded.
    EXPECT_EQ(bodyOf("/api/v1/ixblue"),
              parse(R"(["IfremerVictor", "INDYN", "SUBMERGENCE_B", "CONTROL", "LONG_BIN_NAV_HR", "SEAPATH"])"));
    Json::Value prefixes = bodyOf("/api/v1/nmea0183");
    // Fixes the length of the prefix list; adding or removing a prefix means changing this number
    // too.
    ASSERT_EQ(prefixes.size(), 47u);
    EXPECT_TRUE(prefixes[0].isString());
    // The hook is replaced while the server runs, and the next request already uses it: the list
    // is asked for on each request and not kept from the first.
    WebHooks::setIxBlueProtocols([] { return parse("[\"LONG\", \"SHORT\"]"); });
    EXPECT_EQ(bodyOf("/api/v1/ixblue"), parse("[\"LONG\", \"SHORT\"]"));
}
