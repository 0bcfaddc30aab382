#pragma once
// The interrogator simulator (tools/hyperion_sim.py) run for a test on its
// own loopback address (127.0.0.N, port 51971): what it is and does is set
// through its scenario file; what it was asked is read from its record.

#include "CorvaneProcess.h"
#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_test_paths.h"

namespace hyperionsim {

// The interrogator's port, which the unit always connects to.
constexpr uint16_t PORT = 51971;

// The test configuration file (two channels, one port without sensors)
// pointing at `address`.
inline std::string moiFor(const std::string& address)
{
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/common/nodes/hyperion/data/moi_two_channels.xml");
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const std::string from = "<IPAddress>10.0.0.55</IPAddress>";
    text.replace(text.find(from), from.size(), "<IPAddress>" + address + "</IPAddress>");
    return text;
}

class Simulator
{
public:
    Simulator(const std::string& address, const Json::Value& scenario)
        : m_address(address), m_held(testsupport::holdFixedPort(address.c_str(), PORT))
    {
        m_scenario = m_dir.path() + "/scenario.json";
        m_record = m_dir.path() + "/record.jsonl";
        m_dir.write("record.jsonl", "");
        set(scenario);
        const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tools/hyperion_sim.py";
        m_process.reset(new testsupport::CorvaneProcess({script, address, std::to_string(PORT), m_scenario, m_record}, {},
                                                        "/usr/bin/python3"));
    }
    const std::string& address() const { return m_address; }

    // Waits until the simulator listens (or, with `refuse`, not at all).
    bool ready() { return m_held && testsupport::waitFor([&] { return count("listening") >= 1; }, 10000); }

    // What the simulator does from now on (written whole, then renamed).
    // Peaks that are no number are written NaN, Infinity and -Infinity,
    // which the simulator sends as "nan", "inf" and "-inf".
    void set(const Json::Value& scenario)
    {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["useSpecialFloats"] = true;
        m_dir.write("scenario.new", Json::writeString(b, scenario));
        std::rename((m_dir.path() + "/scenario.new").c_str(), m_scenario.c_str());
        m_current = scenario;
    }
    // The scenario with `key` changed.
    void change(const std::string& key, const Json::Value& value)
    {
        Json::Value next = m_current;
        next[key] = value;
        set(next);
    }

    std::vector<Json::Value> events() const
    {
        std::vector<Json::Value> out;
        std::ifstream in(m_record);
        std::string line;
        Json::CharReaderBuilder b;
        while (std::getline(in, line)) {
            Json::Value v;
            std::istringstream s(line);
            std::string errors;
            if (Json::parseFromStream(b, s, &v, &errors))
                out.push_back(v);
        }
        return out;
    }
    size_t count(const std::string& event) const
    {
        size_t n = 0;
        for (const Json::Value& e : events())
            n += e["event"] == event;
        return n;
    }
    bool waitCount(const std::string& event, size_t n, int ms = 10000) const
    {
        return testsupport::waitFor([&] { return count(event) >= n; }, ms);
    }
    // Seconds from each `from` event to the first `to` event after it
    // (-1 when none came).
    std::vector<double> delays(const std::string& from, const std::string& to) const
    {
        std::vector<double> out;
        const std::vector<Json::Value> all = events();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i]["event"] != from)
                continue;
            double d = -1;
            for (size_t j = i + 1; j < all.size() && d < 0; ++j)
                if (all[j]["event"] == to)
                    d = all[j]["t"].asDouble() - all[i]["t"].asDouble();
            out.push_back(d);
        }
        return out;
    }
    // The record, one event a line, for failure messages.
    std::string recordText() const
    {
        std::ifstream in(m_record);
        std::stringstream s;
        s << in.rdbuf();
        return s.str() + m_process->err();
    }

private:
    testsupport::TempDir m_dir;
    std::string m_address;
    // This process alone may bind the address's port (see holdFixedPort).
    bool m_held;
    std::string m_scenario;
    std::string m_record;
    Json::Value m_current;
    std::unique_ptr<testsupport::CorvaneProcess> m_process;
};

} // namespace hyperionsim
