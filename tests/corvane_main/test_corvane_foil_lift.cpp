// The real corvane binary with "cat_tfoil_cl" and "cat_tfoil_lift" fed by a
// "cat_tfoil_mode" node (the foil modes) and by a "python_function" that reads
// the other values from the datagrams a python3 peer sends to "udp_in". The
// coefficients and flap angles on /api/v1/data are checked against numpy's
// physics and scipy's interpolation of the flap table.
#include "FoilPeerUnit.h"
#include "support/PythonOracle.h"

#include <cmath>
#include <sstream>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// "k=v ...": 'text a String, true/false a Boolean, a number with a point a
// Float, else an Integer.
const char* const PARSE = "d = {}\n"
                          "for kv in bytes(msg['data']).decode().split():\n"
                          "    k, v = kv.split('=')\n"
                          "    if v.startswith(\"'\"):\n"
                          "        d[k] = v[1:]\n"
                          "    elif v in ('true', 'false'):\n"
                          "        d[k] = v == 'true'\n"
                          "    elif '.' in v:\n"
                          "        d[k] = float(v)\n"
                          "    else:\n"
                          "        d[k] = int(v)\n"
                          "rep = d\n";

const char* const TABLE = R"(// flap angles
{"lookUp2D_ID": {"flap": {"axes_id": "a", "interpolation_type": "bilinear", "x_count": 3, "y_count": 2,
                          "x_name": "CL", "y_name": "AoA"}},
 "lookUp2D_axis": {"a": [[0.1, 0.5, 1.2], [-2, 5]]},
 "lookUp2D_definition": {"flap": [[-2.0, 1.0, 8.0], [-6.0, -3.0, 2.5]]}})";

using foilunit::link;
using foilunit::node;

// Boat settings of both kinds (knots, SNAME).
void boat(Json::Value& n)
{
    const char* const s[][2] = {{"coordSystem", "SNAME"},
                                {"speedUnit", "KNT"},
                                {"filterDuration", "0"},
                                {"foilArea", "0.25"},
                                {"foilDihedral", "10"},
                                {"waterDensity", "1025"},
                                {"boatSailingDisplacement", "6000"},
                                {"liftFractionSharingHeelLimit", "10"},
                                {"foilRisingForce", "300"},
                                {"foilDropingForce", "900"},
                                {"mappingBoatLiftFract", "lf"},
                                {"mappingRoll", "roll"},
                                {"mappingPitch", "pitch"},
                                {"mappingPortFoilMode", "pmi"},
                                {"mappingPortFoilRake", "pr"},
                                {"mappingPortFoilSpeed", "ps"},
                                {"mappingStbdFoilMode", "smi"},
                                {"mappingStbdFoilRake", "sr"},
                                {"mappingStbdFoilSpeed", "ss"},
                                {"frequency", "20"}};
    for (const auto& kv : s)
        n[kv[0]] = kv[1];
}

std::string topology(int udpPort, const std::string& table, const std::string& missing)
{
    Json::Value all(Json::arrayValue);
    Json::Value u = node("u", "udp_in");
    u["localport"] = std::to_string(udpPort);
    u["wires"][0].append(link("parse", 0));
    all.append(u);
    Json::Value parse = node("parse", "python_function");
    parse["func"] = PARSE;
    parse["outputs"] = 1;

    Json::Value fm = node("fm", "cat_tfoil_mode");
    fm["frequency"] = "20";
    // A pressed button holds its mode this long after its release: the test
    // reads the mode and the coefficients it gives within that time, over
    // REST on a possibly loaded machine.
    fm["dropingTimeOut"] = "8";
    fm["risingTimeOut"] = "8";
    fm["foilDownDelay"] = "0.5";
    fm["mappingPortFoilDown"] = "pd";
    fm["mappingPortFoilButton"] = "pb";
    fm["mappingStbdFoilDown"] = "sd";
    fm["mappingStbdFoilButton"] = "sb";
    fm["mappingPortFoilModeInt"] = "pmi";
    fm["mappingPortFoilModeString"] = "pmt";
    fm["mappingStbdFoilModeInt"] = "smi";
    fm["mappingStbdFoilModeString"] = "smt";
    for (int i = 0; i < 4; ++i)
        parse["wires"][0].append(link("fm", i));

    Json::Value cl = node("cl", "cat_tfoil_cl");
    boat(cl);
    cl["mappingFoilPortCL"] = "cl_p";
    cl["mappingFoilStbdCL"] = "cl_s";
    Json::Value lift = node("lift", "cat_tfoil_lift");
    boat(lift);
    lift["mappingPortFoilAoa"] = "pa";
    lift["mappingStbdFoilAoa"] = "sa";
    lift["h0LowerSpeedLimit"] = "12";
    lift["h1LowerSpeedLimit"] = "6";
    lift["lookupFileName"] = table;
    lift["lookupID"] = "flap";
    lift["mappingFoilPortCL"] = "lift_p";
    lift["mappingFoilStbdCL"] = "lift_s";
    lift["mappingFoilPortFlapAngle"] = "flap_p";
    lift["mappingFoilStbdFlapAngle"] = "flap_s";
    Json::Value refused = lift;
    refused["id"] = refused["name"] = "refused";
    refused["lookupFileName"] = missing;
    for (const char* id : {"cl", "lift", "refused"}) {
        for (int i : {0, 1, 3, 4, 6, 7})
            parse["wires"][0].append(link(id, i));
        for (int i : {2, 5})
            fm["wires"][0].append(link(id, i));
    }
    for (const Json::Value& n : {fm, cl, lift, refused, parse})
        all.append(n);
    return Json::writeString(Json::StreamWriterBuilder(), all);
}

class CorvaneFoilLift : public foilunit::FoilPeerTest
{
protected:
    // The values the peer sends from now on ("" removes one).
    void send(const std::map<std::string, std::string>& changes)
    {
        for (const auto& kv : changes) {
            if (kv.second.empty())
                m_values.erase(kv.first);
            else
                m_values[kv.first] = kv.second;
        }
        std::string text;
        for (const auto& kv : m_values)
            text += kv.first + "=" + kv.second + " ";
        writeStates(text);
    }
    // The shown text of `name` matches `want` to its last decimal.
    static bool shows(const std::map<std::string, std::string>& d, const std::string& name, double want)
    {
        auto it = d.find(name);
        if (it == d.end() || it->second.empty())
            return false;
        const size_t dot = it->second.find('.');
        const int decimals = dot == std::string::npos ? 0 : int(it->second.size() - dot - 1);
        return std::fabs(strtod(it->second.c_str(), nullptr) - want) <= 0.5 * std::pow(10, -decimals) + 1e-9;
    }

    std::map<std::string, std::string> m_values;
};

// Physics of numpy for one state: the oracle's two coefficients.
std::vector<double> physics(const char* kind, const char* pm, const char* sm, double roll, double pitch, double lf,
                            double vp, double vs)
{
    std::ostringstream r;
    r << kind << " SNAME KNT " << pm << " " << sm << " " << roll << " " << pitch << " " << lf << " " << vp << " "
      << vs << " 1.5 -0.5 0.25 10 1025 6000 10 300 900";
    const auto rows = testsupport::pythonOracleRows("tests/common/nodes/cat_tfoil_cl/foil_cl_oracle.py", r.str());
    return rows.size() == 1 ? rows[0] : std::vector<double>();
}

} // namespace

TEST_F(CorvaneFoilLift, CoefficientsAndFlapsOnTheRealUnit)
{
    const std::string table = m_dir.write("conf/userfiles/flap.json", TABLE);
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port,
                                                                     topology(m_udpPort, table, m_dir.path() + "/none.json")));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    EXPECT_EQ(state("refused"), "ERROR Configuration error: cannot read look-up table file '" + m_dir.path() +
                                    "/none.json'");
    EXPECT_TRUE(unit.waitErr("Node CatTFoilLift : refused Init lookup table = FAILED")) << unit.err();
    startPeer("20");

    // Each value in turn: the reason of the next missing one on both kinds.
    struct Step {
        std::map<std::string, std::string> add;
        const char* next;
    };
    const Step steps[] = {
        {{}, "boat lift fraction not set"},
        // No modes while the foil mode node warns (it reads absent values as 0).
        {{{"pd", "2"}}, "boat lift fraction not set"},
        {{{"lf", "0.8"}}, "roll/pitch vals not set"},
        {{{"roll", "3.0"}}, "roll/pitch vals not set"},
        {{{"pitch", "1.0"}}, "port foil mode not defined"},
        {{{"pd", "1"}, {"pb", "0"}, {"sd", "1"}, {"sb", "0"}}, "port foil rake not set"},
        {{{"pr", "1.5"}}, "port foil speed not set"},
        {{{"ps", "8.0"}}, "stbd foil rake not set"},
        {{{"sr", "-0.5"}}, "stbd foil speed not set"},
    };
    for (const Step& s : steps) {
        send(s.add);
        const std::string want = std::string("WARNING ") + s.next;
        ASSERT_TRUE(waitFor([&] { return state("cl") == want && state("lift") == want; }))
            << want << ": " << state("cl") << " / " << state("lift");
    }
    send({{"ss", "8.8"}, {"pa", "1.0"}, {"sa", "0.0"}});
    ASSERT_TRUE(waitFor([&] { return state("cl") == "OPERATIONAL " && state("lift") == "OPERATIONAL "; }))
        << state("cl") << " / " << state("lift");

    // Both on at 8 kn: the coefficients of the physics; H1, both flaps 1.
    std::vector<double> c = physics("cl", "on", "on", 3, 1, 0.8, 8, 8.8);
    ASSERT_EQ(c.size(), 2u);
    ASSERT_TRUE(waitFor([&] {
        auto d = data();
        return shows(d, "cl_p", c[0]) && shows(d, "cl_s", c[1]) && shows(d, "flap_p", 1) && shows(d, "flap_s", 1);
    })) << data()["cl_p"] << " " << data()["cl_s"] << " " << data()["flap_p"];

    // The physics of the two pressed states, worked out before the presses:
    // each state lasts only the mode node's time-out after its release.
    const std::vector<double> portPressed = physics("cl", "droping", "on", 3, 1, 0.8, 8, 8.8);
    const std::vector<double> stbdPressed = physics("cl", "on", "rising", 3, 1, 0.8, 8, 8.8);
    ASSERT_EQ(portPressed.size(), 2u);
    ASSERT_EQ(stbdPressed.size(), 2u);

    // A press raises the port foil: "cat_tfoil_mode" sends 3, which
    // "cat_tfoil_cl" reads as a foil being lowered and "cat_tfoil_lift" as
    // one being raised (6 deg in H1).
    send({{"pb", "1"}});
    ASSERT_TRUE(waitFor([&] { return data()["pmt"] == "PF RISING"; })) << data()["pmt"];
    send({{"pb", "0"}});
    ASSERT_TRUE(waitFor([&] {
        auto d = data();
        return d["pmi"] == "3" && shows(d, "cl_p", portPressed[0]) && shows(d, "cl_s", portPressed[1]) &&
               shows(d, "flap_p", 6) && shows(d, "flap_s", 2);
    })) << data()["cl_p"] << " " << data()["flap_p"];
    // The time-out after the release, then the sensor's mode.
    ASSERT_TRUE(waitFor([&] { return data()["pmt"] == "PF ON"; }, 20000)) << data()["pmt"];

    // The starboard foil up, then lowered: 2, a foil being raised for
    // "cat_tfoil_cl", one being lowered for "cat_tfoil_lift" (-4 deg).
    send({{"sd", "0"}});
    ASSERT_TRUE(waitFor([&] { return data()["smt"] == "SF OFF"; })) << data()["smt"];
    send({{"sb", "1"}});
    ASSERT_TRUE(waitFor([&] { return data()["smt"] == "SF DROPING"; })) << data()["smt"];
    send({{"sb", "0"}});
    ASSERT_TRUE(waitFor([&] {
        auto d = data();
        return d["smi"] == "2" && shows(d, "cl_p", stbdPressed[0]) && shows(d, "cl_s", stbdPressed[1]) &&
               shows(d, "flap_p", 2) && shows(d, "flap_s", -4);
    })) << data()["cl_s"] << " " << data()["flap_s"];

    // Both down at 15 kn: H0, coefficients of the physics (whole weight) and
    // flaps of scipy's interpolation at them.
    send({{"sd", "1"}, {"ps", "15.0"}, {"ss", "16.0"}, {"pa", "1.0"}, {"sa", "7.0"}});
    ASSERT_TRUE(waitFor([&] { return data()["smt"] == "SF ON"; })) << data()["smt"];
    c = physics("lift", "on", "on", 3, 1, 0.8, 15, 16);
    ASSERT_EQ(c.size(), 2u);
    Json::Value cases(Json::arrayValue);
    Json::Value tcase;
    tcase["x"].append(0.1), tcase["x"].append(0.5), tcase["x"].append(1.2);
    tcase["y"].append(-2), tcase["y"].append(5);
    Json::Value r0(Json::arrayValue), r1(Json::arrayValue);
    for (double v : {-2.0, 1.0, 8.0})
        r0.append(v);
    for (double v : {-6.0, -3.0, 2.5})
        r1.append(v);
    tcase["grid"].append(r0), tcase["grid"].append(r1);
    for (int side = 0; side < 2; ++side) {
        Json::Value pt(Json::arrayValue);
        pt.append(std::min(c[side], 1.5));
        pt.append(side ? 7.0 : 1.0);
        tcase["points"].append(pt);
    }
    cases.append(tcase);
    const auto flaps = testsupport::pythonOracleRows("tests/common/nodes/lookup_2d/grid_oracle.py",
                                                     Json::writeString(Json::StreamWriterBuilder(), cases));
    ASSERT_EQ(flaps.size(), 2u);
    ASSERT_TRUE(waitFor([&] {
        auto d = data();
        return shows(d, "lift_p", c[0]) && shows(d, "lift_s", c[1]) && shows(d, "flap_p", flaps[0][0]) &&
               shows(d, "flap_s", flaps[1][0]);
    })) << data()["lift_p"] << " " << data()["lift_s"] << " " << data()["flap_p"] << " " << data()["flap_s"];

    // A text and a Boolean where numbers belong.
    send({{"pr", "'x"}});
    ASSERT_TRUE(waitFor([&] { return state("cl") == "WARNING port foil rake not set"; })) << state("cl");
    send({{"pr", "1.5"}, {"lf", "true"}});
    const std::string noFraction = "WARNING boat lift fraction not set";
    ASSERT_TRUE(waitFor([&] { return state("cl") == noFraction && state("lift") == noFraction; }))
        << state("cl") << " / " << state("lift");
    EXPECT_TRUE(unit.waitErr("pr is not scalar", 5000, 2)) << unit.err();
    EXPECT_TRUE(unit.waitErr("lf is not scalar", 5000, 2)) << unit.err();
    EXPECT_EQ(state("refused").rfind("ERROR ", 0), 0u);

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}
