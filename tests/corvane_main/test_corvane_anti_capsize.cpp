// The real corvane binary running "anti_capsize" on instrument sentences: a
// python3 peer repeats MWV (true wind) and XDR (heel) to "udp_in" at 20 Hz,
// "nmea0183_decoder" feeds the TWA and the heel to the node, and a
// "python_function" counts the messages of each output. The function is
// switched on over the dashboard API.
#include "FoilPeerUnit.h"

#include <cmath>
#include <cstdio>

using testsupport::CorvaneProcess;
using testsupport::waitFor;

namespace {


using foilunit::link;
using foilunit::node;

std::string sentence(const std::string& body)
{
    unsigned char sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

std::string topology(int udpPort)
{
    Json::Value all(Json::arrayValue);
    Json::Value u = node("u", "udp_in");
    u["localport"] = std::to_string(udpPort);
    u["wires"][0].append(link("dec", 0));
    all.append(u);

    Json::Value dec = node("dec", "nmea0183_decoder");
    dec["sentences"].append("MWV");
    dec["sentences"].append("XDR");
    dec["wires"][0].append(link("ac", 1));
    dec["wires"][1] = Json::Value(Json::arrayValue);
    dec["wires"][1].append(link("ac", 0));
    all.append(dec);

    // One range, a heel of 15 degrees or more: actuator 1 on port, 2 on
    // starboard. The value inputs time out after a second without news.
    Json::Value ac = node("ac", "anti_capsize");
    ac["revision"] = 10;
    ac["frequency"] = "10";
    ac["comparisonSign"] = "0";
    ac["absoluteValue"] = true;
    ac["twaRangeList"][0]["twaRangeName"] = "All";
    ac["actuatorsNumber"] = "2";
    Json::Value t;
    t["name"] = "heel";
    t["value"] = 15;
    t["step"] = 0.5;
    t["minValue"] = 0;
    t["maxValue"] = 40;
    t["portActuator"] = 1;
    t["stbdActuator"] = 2;
    ac["thresholdList1"].append(t);
    ac["monitoredData"] = "XDR_HEEL";
    ac["twa"] = "MWV_TWA";
    ac["inputTimeouts"].append(1000);
    ac["inputTimeouts"].append(1000);
    for (int k = 0; k < 4; ++k) {
        ac["wires"][k] = Json::Value(Json::arrayValue);
        ac["wires"][k].append(link("seen", 0));
    }
    all.append(ac);

    Json::Value seen = node("seen", "python_function");
    seen["func"] = foilunit::SEEN;
    seen["outputs"] = 1;
    all.append(seen);
    Json::StreamWriterBuilder b;
    return Json::writeString(b, all);
}

class CorvaneAntiCapsize : public foilunit::FoilPeerTest
{
protected:
    // A value of the node "ac" as a number, a Boolean as 0 or 1; NaN when absent.
    double value(const std::string& name)
    {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/data"))
            if (v.isObject() && v["nodeId"].asString() == "ac" && v["name"].asString() == name) {
                const std::string text = v["value"].asString();
                return text == "true" ? 1 : text == "false" ? 0 : strtod(text.c_str(), nullptr);
            }
        return NAN;
    }
    // Messages of `name` counted by "seen" in one reading.
    static double seen(const testsupport::TimedDataValues& c, const std::string& name)
    {
        return c.of("seen", "seen_" + name);
    }
    // Messages of `name` a second between two readings.
    static double rate(const testsupport::TimedDataValues& c0, const testsupport::TimedDataValues& c1,
                       const std::string& name)
    {
        return (seen(c1, name) - seen(c0, name)) / c1.secondsSince(c0);
    }
    std::string states(double twa, double heel)
    {
        char mwv[64], xdr[64];
        std::snprintf(mwv, sizeof mwv, "IIMWV,%.1f,T,12.0,N,A", twa < 0 ? twa + 360 : twa);
        std::snprintf(xdr, sizeof xdr, "IIXDR,A,%.1f,D,HEEL", heel);
        return sentence(mwv) + sentence(xdr);
    }
};

} // namespace

TEST_F(CorvaneAntiCapsize, ActuatorsFromInstrumentSentences)
{
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topology(m_udpPort)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    writeStates(states(-30, 10));
    startPeer("20");

    // Switched on from the dashboard.
    Json::Value on;
    ASSERT_TRUE(waitFor([&] {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
            if (v.isObject() && v["node"].asString() == "ac" && v["name"].asString() == "AntiCapsizeOn")
                on = v;
        return on.isObject();
    })) << unit.err();
    const std::string reply = testsupport::httpExchange(
        m_port, "POST /api/v1/ucdata?id=" + std::to_string(on["id"].asUInt()) +
                    "&value=true HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    ASSERT_TRUE(waitFor([&] { return value("Status") == 1; })) << unit.err();
    EXPECT_EQ(state("ac"), "OPERATIONAL ");
    EXPECT_EQ(value("Trigger Actuator 1"), 0);

    // The actuators go out at every run, 10 a second, the status and
    // parameters every tenth run while they stay the same. The runs' timer
    // counts each period from its wake-up, so a loaded machine only makes
    // them fewer; the counting script may lag, which a window of 80 runs
    // (8 s or more) keeps small. The counts start once the script has
    // counted a first message of each: it runs after the node has sent it.
    testsupport::TimedDataValues c0;
    ASSERT_TRUE(waitFor([&] {
        c0 = testsupport::timedDataValues(m_port);
        return !std::isnan(seen(c0, "Trigger Actuator 1")) && !std::isnan(seen(c0, "Status"));
    })) << unit.err();
    testsupport::TimedDataValues c1;
    ASSERT_TRUE(waitFor([&] {
        c1 = testsupport::timedDataValues(m_port);
        return seen(c1, "Trigger Actuator 1") >= seen(c0, "Trigger Actuator 1") + 80;
    }, 30000)) << seen(c0, "Trigger Actuator 1") << " then " << seen(c1, "Trigger Actuator 1");
    const double actuatorRate = rate(c0, c1, "Trigger Actuator 1");
    EXPECT_GE(actuatorRate, 8.0);
    EXPECT_LE(actuatorRate, 11.0);
    const double statusRate = rate(c0, c1, "Status");
    EXPECT_GE(statusRate, 0.5);
    EXPECT_LE(statusRate, 1.5);

    // Heeled past the threshold on port.
    writeStates(states(-30, 18));
    ASSERT_TRUE(waitFor([&] { return value("Trigger Actuator 1") == 1; })) << unit.err();
    EXPECT_EQ(value("Trigger Actuator 2"), 0);
    EXPECT_EQ(value("All_Status"), 3);

    // The wind sentence stops: the last range and tack still trigger.
    writeStates(sentence("IIXDR,A,18.0,D,HEEL"));
    ASSERT_TRUE(waitFor([&] { return value("Status") == 3; }, 10000)) << unit.err();
    EXPECT_EQ(value("Trigger Actuator 1"), 1);
    EXPECT_TRUE(waitFor([&] { return state("ac") == "WARNING \"TWA\" input error"; })) << state("ac");

    // Nothing comes any more: an input error that switches everything off.
    writeStates("");
    ASSERT_TRUE(waitFor([&] { return value("ErrorStatus") == 1; }, 10000)) << unit.err();
    EXPECT_EQ(value("Status"), 7);
    // The actuators of that run are written after its status.
    EXPECT_TRUE(waitFor([&] { return value("Trigger Actuator 1") == 0; })) << value("Trigger Actuator 1");
    EXPECT_EQ(value("Trigger Actuator 2"), 0);
    EXPECT_TRUE(waitFor([&] { return state("ac") == "ERROR \"Monitored Data\" input error. "; })) << state("ac");
}
