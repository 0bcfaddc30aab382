// The real corvane binary running a signal generator into a frequency
// divider: a browser subscribed to "data-value-changed" sees the sine at the
// divided rate (every 25th sample of 100 per period: four phases only).
#include "CorvaneProcess.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"
#include "tests/common/web/WsTestClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <set>
#include <sys/stat.h>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const TOPOLOGY = R"([
 {"id": "t", "type": "tab", "label": "Signals", "disabled": false, "info": ""},
 {"id": "gen", "type": "signal_generator", "z": "t", "name": "gen", "revision": "10", "shape": "Sinus",
  "periodms": "1000", "amplitude": "2", "offset": "1", "dataname": "wave",
  "wires": [[{"node": "fd", "targetPort": 0}]]},
 {"id": "fd", "type": "freq_divider", "z": "t", "name": "fd", "divider": "25", "wires": [[]]}
])";

Json::Value parse(const std::string& text)
{
    Json::Value v;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors))
        return Json::Value();
    return v;
}

} // namespace

TEST(CorvaneSignalWeb, ABrowserSeesTheSineAtTheDividedRate)
{
    TempDir dir;
    const int port = testsupport::freePort();
    CorvaneProcess p({"--console"}, testsupport::unitEnvironment(dir, port, TOPOLOGY));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    // The identifier of the divider's "wave", from the values the REST API lists.
    uint32_t id = 0;
    ASSERT_TRUE(waitFor([&] {
        const std::string reply =
            testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        const size_t body = reply.find("\r\n\r\n");
        const Json::Value values = parse(body == std::string::npos ? "" : reply.substr(body + 4));
        if (!values.isArray())
            return false;
        for (const Json::Value& v : values)
            if (v.isObject() && v["group"].asString() == "fd" && v["name"].asString() == "wave")
                id = v["id"].asUInt();
        return id != 0;
    }, 10000)) << p.err();

    wstest::WsTestClient ws;
    ASSERT_TRUE(ws.connect(port));
    ASSERT_TRUE(ws.sendText(R"({"subscribe":"data-value-changed"})"));
    ASSERT_TRUE(ws.sendText(R"({"subsc-data-value-changed":[)" + std::to_string(id & 0xFFFF) + "]}"));
    ASSERT_TRUE(ws.sync()); // subscribed before anything is changed
    std::vector<double> seen;
    ASSERT_TRUE(waitFor([&] {
        std::string m;
        if (!ws.recv(m, 300))
            return false;
        const Json::Value v = parse(m);
        if (v.isObject())
            for (const Json::Value& value : v["data-value-changed"])
                if (value["id"].asUInt() == id)
                    seen.push_back(std::strtod(value["value"].asString().c_str(), nullptr));
        return seen.size() >= 12;
    }, 20000)) << p.err();
    ws.close();

    // Every value is one of the four samples c0, c0 + 25, c0 + 50, c0 + 75
    // of 1 + 2 sin(2 pi c / 100), for one phase c0 (which sample came first).
    const double tol = 0.02; // the values travel as text with display decimals
    bool found = false;
    for (int c0 = 0; c0 < 25 && !found; ++c0) {
        found = true;
        for (double x : seen) {
            bool match = false;
            for (int k = 0; k < 4; ++k)
                match = match || std::fabs(x - (1 + 2 * std::sin(2 * (c0 + 25 * k) * 3.1415927 / 100))) < tol;
            found = found && match;
        }
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(seen);
    std::set<long> distinct;
    for (double x : seen)
        distinct.insert(std::lround(x * 50));
    EXPECT_GE(distinct.size(), 2u);
    EXPECT_LE(distinct.size(), 4u);

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
