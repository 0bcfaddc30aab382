// One "202" datagram of 8 fibres x 40 peaks decoded by the "sentea" node:
// parsed, its peaks assigned to 320 sensors, 100 transducer equations
// evaluated and both outputs filled and sent (without wires), on one core.

#include "../BenchEnv.h"
#include "Configuration.h"
#include "nodes/sentea/node_sentea.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// Builds a matching set of inputs, namely a sensor list, an equation file and one binary datagram,
// and times the node parsing that datagram repeatedly. reference() and sensorName() tie the three
// together: the list, the equations and the peaks all derive from them, so a change there reaches
// each one. makeNode() writes the files before it constructs the node that names them. The fibre
// and sensor counts are each stored in one byte of the datagram, so they must stay below 256.
constexpr int FIBRES = 8, SENSORS = 40, TRANSDUCERS = 100;

double reference(int fibre, int s)
{
    // Sensors of a fibre lie 2.0 apart and fibres are shifted by 0.01: fibre 3, sensor 5 gives
    // 1520.03. Two decimals are as many as the CSV keeps, since a stream prints six significant
    // digits by default.
    return 1510.0 + s * 2.0 + fibre * 0.01;
}

std::string sensorName(int fibre, int s)
{
    return "F" + std::to_string(fibre) + "S" + std::to_string(s);
}

void writeFiles(const std::string& dir)
{
    std::ofstream csv(dir + "/fbg.csv");
    csv << "Name;Type;Serial;Fibre;Position;Reference;Min;Max\n";
    // Fibres count from 1 and sensors from 0, here and in the datagram. Each range is the
    // reference plus or minus 0.9, which leaves a gap of 0.2 to the next sensor 2.0 away, so a
    // peak can fit only one sensor of its fibre.
    for (int f = 1; f <= FIBRES; ++f)
        for (int s = 0; s < SENSORS; ++s)
            csv << sensorName(f, s) << ";FBG;" << s << ";" << f << ";p;" << reference(f, s) << ";"
                << reference(f, s) - 0.9 << ";" << reference(f, s) + 0.9 << "\n";
    std::ofstream ini(dir + "/eq.ini");
    ini << "<?xml version='1.0' standalone='yes' ?>\n<Cluster>\n<String>\n<Name>constant name</Name>\n"
           "<Val>{gain}</Val>\n</String>\n<DBL>\n<Name>value</Name>\n<Val>0.78</Val>\n</DBL>\n</Cluster>\n";
    // Strain of one sensor, a temperature-compensated pair, a sum over a
    // few sensors, in turn.
    for (int t = 0; t < TRANSDUCERS; ++t) {
        // t = 10 gives a = F3S1 and b = F6S8. The two are always on different fibres, three apart
        // modulo 8, and the modulo keeps both names within the sensors listed in the CSV.
        const std::string a = sensorName(1 + t % FIBRES, (t / FIBRES) % SENSORS);
        const std::string b = sensorName(1 + (t + 3) % FIBRES, (t / FIBRES + 7) % SENSORS);
        std::string equation;
        switch (t % 3) {
        case 0: equation = "({" + a + "} - {" + a + "_0}) / {" + a + "_0} * 1000000 * gain"; break;
        case 1: equation = "(({" + a + "} - {" + a + "_0}) - ({" + b + "} - {" + b + "_0})) * 1200 / {" + a + "_0}"; break;
        default: equation = "{" + a + "} + {" + b + "} - {" + a + "_0} - {" + b + "_0}"; break;
        }
        ini << "<Cluster>\n<String>\n<Name>sensorname</Name>\n<Val>T" << t << "</Val>\n</String>\n"
            << "<String>\n<Name>equation input</Name>\n<Val>" << equation << "</Val>\n</String>\n"
            << "<String>\n<Name>unit</Name>\n<Val>Strain</Val>\n</String>\n</Cluster>\n";
    }
}

std::string datagram()
{
    std::string out("202");
    out.append(12, '\0');
    auto putDouble = [&out](double d) {
        uint64_t raw;
        memcpy(&raw, &d, sizeof raw);
        // Doubles go out in little-endian byte order whatever the host uses.
        raw = htole64(raw);
        out.append(reinterpret_cast<const char*>(&raw), sizeof raw);
    };
    putDouble(24.5);
    putDouble(31.0);
    out.push_back(char(FIBRES));
    // Each fibre takes 16 bytes of header and 40 doubles, 336 bytes in all; with the 32 bytes
    // before them the datagram is 2720 bytes long. Peaks stray from their reference by at most
    // 0.05, well inside the 0.9 range: fibre 1, sensor 0 gives 1510.01 - 0.04 = 1509.97.
    for (int f = 1; f <= FIBRES; ++f) {
        out.push_back(char(f));
        out.append(14, '\0');
        out.push_back(char(SENSORS));
        for (int s = 0; s < SENSORS; ++s)
            putDouble(reference(f, s) + 0.05 * ((s * 7 + f) % 11 - 5) / 5.0);
    }
    return out;
}

std::unique_ptr<NodeSentea> makeNode(bool outPeaks)
{
    benchDeviceRoot();
    // Being static, the directory and its files are made once per process and shared by the runs
    // with and without peaks.
    static const std::string conf = [] {
        char tmpl[] = "/tmp/corvane-bench-sentea-XXXXXX";
        std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        mkdir((dir + "/userfiles").c_str(), 0755);
        writeFiles(dir + "/userfiles");
        return dir;
    }();
    Configuration::setConfDir(conf);
    Json::Value o;
    o["id"] = outPeaks ? "bench-sentea-peaks" : "bench-sentea";
    o["type"] = "sentea";
    o["name"] = o["id"];
    o["csvFile"] = "fbg.csv";
    o["iniFile"] = "eq.ini";
    o["outpeaks"] = outPeaks;
    o["wires"].append(Json::Value(Json::arrayValue));
    o["wires"].append(Json::Value(Json::arrayValue));
    return std::unique_ptr<NodeSentea>(new NodeSentea(o));
}

void BM_SenteaDatagram(benchmark::State& state)
{
    auto node = makeNode(state.range(0) != 0);
    if (node->getState() == NodeBase::ERROR) {
        state.SkipWithError(node->getStateReason().c_str());
        return;
    }
    const std::string bytes = datagram();
    // One untimed pass comes first, and T0 must then be a number; otherwise the loop could be
    // timing a datagram that yields no result.
    node->parseUdpData(bytes.data(), bytes.size());
    if (std::isnan(node->getOutput(0)->get("T0").asFloat())) {
        state.SkipWithError("the datagram gave no value");
        return;
    }
    for (auto _ : state)
        node->parseUdpData(bytes.data(), bytes.size());
    state.SetItemsProcessed(state.iterations());
    state.counters["peaks"] = FIBRES * SENSORS;
    state.counters["transducers"] = TRANSDUCERS;
}
BENCHMARK(BM_SenteaDatagram)->ArgName("outpeaks")->Arg(0)->Arg(1);

} // namespace
