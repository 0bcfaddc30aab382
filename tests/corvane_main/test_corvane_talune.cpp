// Two real corvane processes linked on loopback: the sender's "talune_out"
// publishes about a hundred values of every type in several groups
// (scripts on a tick, an NMEA 0183 position decoded into Double values), and
// the receiver's "talune_in" must show each of them, named group + "_" +
// variable, with the sender's text, type and unit, also after they changed.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <set>
#include <string>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Values change with the tick's count until it reaches 15, then hold.
const char* const GROUP_SCRIPT = R"(k = min(msg['count'], 15)
rep = {'k': k}
for i in range(10):
    rep['b%d' % i] = (k + i) % 2 == 0
    rep['i%d' % i] = k * 1000 + i - 5000
    rep['f%d' % i] = ['NAUTICAL_KNOTS', k * 0.25 + i]
    rep['s%d' % i] = 'text %d of %d' % (i, k)
    rep['t%d' % i] = [1700000000 + k, i * 1000 + 999]
)";

// A position sentence (more than 31 bytes: an opaque value) for the decoder.
const char* const NMEA_SCRIPT = R"(k = min(msg['count'], 15)
body = 'GPGLL,4916.%04d,N,12311.%04d,W,225444,A' % (k, 2 * k)
x = 0
for c in body:
    x ^= ord(c)
rep = {'data': '$%s*%02X\r\n' % (body, x)}
)";

const char* const FRAME_SCRIPT = R"(k = min(msg['count'], 15)
rep = kalvo.CanFrame(id=0x100 + k, bytes=bytearray(range(k % 8 + 1)))
)";

Json::Value element(const std::string& id, const std::string& type)
{
    Json::Value n;
    n["id"] = id;
    n["type"] = type;
    n["name"] = id;
    n["wires"][0] = Json::Value(Json::arrayValue);
    return n;
}

void wire(Json::Value& from, const std::string& to)
{
    Json::Value l;
    l["node"] = to;
    l["targetPort"] = 0;
    from["wires"][0].append(l);
}

std::string text(const Json::Value& v) { return Json::writeString(Json::StreamWriterBuilder(), v); }

// The sender's "talune_out" ("out"), 10 regular sends a second.
Json::Value emitter(int localPort, int remotePort)
{
    Json::Value out = element("out", "talune_out");
    out["localport"] = std::to_string(localPort);
    out["remoteport"] = std::to_string(remotePort);
    out["remoteip"] = "127.0.0.1";
    out["frequency"] = "10";
    return out;
}

std::string senderTopology(int localPort, int remotePort)
{
    Json::Value all(Json::arrayValue);
    Json::Value tick = element("T", "tick");
    tick["periodms"] = "200";
    const char* groups[][2] = {{"GroupA", GROUP_SCRIPT}, {"GroupB", GROUP_SCRIPT}, {"Pos", NMEA_SCRIPT},
                               {"Frames", FRAME_SCRIPT}};
    for (const auto& g : groups) {
        Json::Value p = element(g[0], "python_function");
        p["func"] = g[1];
        p["outputs"] = 1;
        wire(tick, g[0]);
        if (std::string(g[0]) == "Pos")
            wire(p, "Nmea");
        else
            wire(p, "out");
        all.append(p);
    }
    all.append(tick);
    Json::Value nmea = element("Nmea", "nmea0183_decoder");
    nmea["sentences"][0] = "GLL";
    wire(nmea, "out");
    all.append(nmea);
    all.append(emitter(localPort, remotePort));
    return text(all);
}

std::string receiverTopology(int localPort, int remotePort)
{
    Json::Value in = element("link", "talune_in");
    in["localport"] = std::to_string(localPort);
    in["remoteport"] = std::to_string(remotePort);
    in["remoteip"] = "127.0.0.1";
    Json::Value all(Json::arrayValue);
    all.append(in);
    return text(all);
}

// "group_name" -> entry of /api/v1/data, for the groups of `groups` (or
// the receiver's group "link" when `groups` is empty, by its own name).
std::map<std::string, Json::Value> entries(int port, const std::set<std::string>& groups)
{
    std::string raw;
    std::map<std::string, Json::Value> out;
    for (const Json::Value& v : testsupport::dataEntries(port, raw)) {
        const std::string group = v["group"].asString();
        if (groups.empty() ? group == "link" : groups.count(group) != 0)
            out[groups.empty() ? v["name"].asString() : group + "_" + v["name"].asString()] = v;
    }
    return out;
}

// What the receiver shows differently from the sender; empty when all match.
std::string mismatches(const std::map<std::string, Json::Value>& sent, const std::map<std::string, Json::Value>& got)
{
    std::string diff;
    for (const auto& e : sent) {
        auto it = got.find(e.first);
        if (it == got.end()) {
            diff += e.first + " missing\n";
            continue;
        }
        for (const char* key : {"value", "type", "unitSym"})
            if (e.second[key] != it->second[key])
                diff += e.first + " " + key + ": " + e.second[key].toStyledString() + " vs " +
                        it->second[key].toStyledString();
    }
    return diff;
}

} // namespace

TEST(CorvaneTalune, TwoUnitsShareTheirValues)
{
    TempDir senderDir, receiverDir;
    const int senderWeb = testsupport::freePort(), receiverWeb = testsupport::freePort();
    const int senderPort = testsupport::freePort(), receiverPort = testsupport::freePort();
    CorvaneProcess receiver({"--console"}, testsupport::unitEnvironment(receiverDir, receiverWeb,
                                                                        receiverTopology(receiverPort, senderPort)));
    CorvaneProcess sender({"--console"}, testsupport::unitEnvironment(senderDir, senderWeb,
                                                                      senderTopology(senderPort, receiverPort)));
    ASSERT_TRUE(sender.waitErr("APPLICATION STARTED")) << sender.err();
    ASSERT_TRUE(receiver.waitErr("APPLICATION STARTED")) << receiver.err();

    const std::set<std::string> groups = {"GroupA", "GroupB", "Nmea", "Frames"};
    // The sender's values settle once its tick has counted to 15.
    ASSERT_TRUE(waitFor([&] { return testsupport::dataValue(senderWeb, "k", "GroupA") == 15; }, 30000))
        << sender.err();
    std::map<std::string, Json::Value> sent;
    ASSERT_TRUE(waitFor([&] { return (sent = entries(senderWeb, groups)).size() >= 100; }, 10000));
    std::string diff;
    EXPECT_TRUE(waitFor([&] { return (diff = mismatches(sent, entries(receiverWeb, {}))).empty(); }, 30000))
        << diff << receiver.err();
    // Every kind crossed: Boolean, Integer, Float, String, TimeStamp,
    // CanFrame and Double.
    std::set<int> types;
    for (const auto& e : sent)
        types.insert(e.second["type"].asInt());
    EXPECT_EQ(types, (std::set<int>{1, 2, 3, 4, 5, 9, 10})) << text(sent.begin()->second);
}

// Names longer than the link's 31 bytes reach the other unit cut at their
// last whole character: a French sensor name must not arrive as invalid
// UTF-8 (which the receiver's data page would show mangled).
TEST(CorvaneTalune, LongNamesAreCutAtAWholeCharacter)
{
    TempDir senderDir, receiverDir;
    const int senderWeb = testsupport::freePort(), receiverWeb = testsupport::freePort();
    const int senderPort = testsupport::freePort(), receiverPort = testsupport::freePort();
    Json::Value all(Json::arrayValue);
    Json::Value tick = element("T", "tick");
    tick["periodms"] = "200";
    Json::Value p = element("P", "python_function");
    p["name"] = "Capteur pression huile moteur \xC3\xA9t\xC3\xA9"; // 35 bytes
    p["outputs"] = 1;
    p["func"] = "rep = {'count': msg['count'], 'Pression huile moteur \xC3\xA0 l\\'arr\xC3\xAAt': 1.5}";
    wire(tick, "P");
    wire(p, "out");
    all.append(tick);
    all.append(p);
    all.append(emitter(senderPort, receiverPort));
    CorvaneProcess receiver({"--console"}, testsupport::unitEnvironment(receiverDir, receiverWeb,
                                                                        receiverTopology(receiverPort, senderPort)));
    CorvaneProcess sender({"--console"}, testsupport::unitEnvironment(senderDir, senderWeb, text(all)));
    ASSERT_TRUE(sender.waitErr("APPLICATION STARTED")) << sender.err();
    ASSERT_TRUE(receiver.waitErr("APPLICATION STARTED")) << receiver.err();

    // The group name cut to 31 bytes would end in the first byte of "é" (and
    // the variable name in that of "ê"): one byte less is kept.
    const std::string group = "Capteur pression huile moteur _";
    const std::set<std::string> expected = {group + "count", group + "Pression huile moteur \xC3\xA0 l'arr"};
    std::set<std::string> names;
    std::string raw;
    EXPECT_TRUE(waitFor(
        [&] {
            names.clear();
            for (const auto& e : entries(receiverWeb, {}))
                names.insert(e.first);
            return names.size() >= expected.size();
        },
        30000))
        << (testsupport::dataEntries(receiverWeb, raw), raw) << receiver.err();
    EXPECT_EQ(names, expected) << (testsupport::dataEntries(receiverWeb, raw), raw);
}
