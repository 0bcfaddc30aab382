// The work of the interrogator's acquisition thread per peak set: a "PEAKS"
// line of 8 ports x 40 peaks read, its peaks assigned to 320 sensors, 100
// transducer formulas evaluated and the output filled; and the spectrum
// thread's cut of a 20000-sample raw spectrum to 400 points.

#include "nodes/NodeData.h"
#include "nodes/hyperion/hyperion_config.h"
#include "nodes/hyperion/hyperion_link.h"
#include "nodes/hyperion/thread_hyperion.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Generates a configuration and a peak line that fit each other, because both take their
// wavelengths from reference() and their port numbers from the same range. The first benchmark
// loads the configuration through a temporary file, then times the path from text line to parsed
// peaks, sensor values, formula results and output message. Those steps must stay in that order,
// since each one uses what the one before it stored. The second benchmark is independent and only
// cuts a spectrum built in memory.
constexpr int PORTS = 8, SENSORS = 40, TRANSDUCERS = 100;

// Sensors of a port are 2.0 apart and ports are shifted by 0.01, so port 3, sensor 5 gives
// 1520.03.
double reference(int port, int s)
{
    return 1510.0 + s * 2.0 + port * 0.01;
}

std::string sensorName(int port, int s)
{
    return "P" + std::to_string(port) + "S" + std::to_string(s);
}

// Channel 1, ports 1 to 8 of 40 sensors; strain of one sensor, a
// temperature-compensated pair, a sum of two, in turn.
std::string moi()
{
    std::ostringstream x;
    x << "<Configuration><ModuleConfiguration><IPAddress>127.0.0.1</IPAddress><Port>51972</Port><Channels>"
         "<ChannelConfiguration><Enabled>true</Enabled><ChannelNumber>1</ChannelNumber><Ports>";
    for (int p = 1; p <= PORTS; ++p) {
        x << "<PortConfiguration><PortNumber>" << p << "</PortNumber><Enabled>true</Enabled><Sensors>";
        // A range reaches 0.9 to each side of a reference, which leaves a gap of 0.2 between
        // neighbours on a port, so a peak cannot match two of them.
        for (int s = 0; s < SENSORS; ++s)
            x << "<SensorConfiguration><Name>" << sensorName(p, s) << "</Name><Reference>" << reference(p, s)
              << "</Reference><WavelengthMinimum>" << reference(p, s) - 0.9 << "</WavelengthMinimum>"
              << "<WavelengthMaximum>" << reference(p, s) + 0.9 << "</WavelengthMaximum></SensorConfiguration>";
        x << "</Sensors></PortConfiguration>";
    }
    // The reader takes the channel list as a list: a second, disabled one.
    x << "</Ports></ChannelConfiguration><ChannelConfiguration><Enabled>false</Enabled>"
         "<ChannelNumber>2</ChannelNumber></ChannelConfiguration></Channels></ModuleConfiguration><Transducers>";
    for (int t = 0; t < TRANSDUCERS; ++t) {
        // Spreads the formulas over ports and sensors: t = 10 takes P3S1 and P6S8. The shift by 3
        // ports means the two sensors of a formula are never on the same port.
        const int pa = 1 + t % PORTS, sa = (t / PORTS) % SENSORS;
        const int pb = 1 + (t + 3) % PORTS, sb = (t / PORTS + 7) % SENSORS;
        const std::string a = sensorName(pa, sa), b = sensorName(pb, sb);
        std::string expression;
        // The names gain and those ending in _0 are constants that the entry itself declares
        // below; those ending in _N and _D are not declared in this text.
        switch (t % 3) {
        case 0: expression = "gain * " + a + "_N * 1000000"; break;
        case 1: expression = "(" + a + "_D - " + b + "_D) * 1200 / " + a + "_0"; break;
        default: expression = a + " + " + b + " - " + a + "_0 - " + b + "_0"; break;
        }
        x << "<Transducer><IsActive>true</IsActive><ID>T" << t << "</ID><Expression>" << expression
          << "</Expression><MeasurementType>Strain</MeasurementType><ExpressionConstants><TransducerConstant>"
             "<Name>gain</Name><Value>0.78</Value></TransducerConstant></ExpressionConstants><SensorConstants>"
          << "<TransducerConstant><Name>" << a << "_0</Name><Value>" << reference(pa, sa) << "</Value>"
          << "</TransducerConstant><TransducerConstant><Name>" << b << "_0</Name><Value>" << reference(pb, sb)
          << "</Value></TransducerConstant></SensorConstants></Transducer>";
    }
    x << "</Transducers></Configuration>";
    return x.str();
}

// Writes ports as "1=a,b,c;2=a,b,c". Each peak is moved off its reference by -0.05 to 0.05, well
// inside the sensor's range: port 1, sensor 0 has (0 + 1) % 11 - 5 = -4, so 1510.01 becomes
// 1509.97.
std::string peaksPayload()
{
    std::ostringstream line;
    line.precision(10);
    for (int p = 1; p <= PORTS; ++p) {
        line << (p > 1 ? ";" : "") << p << "=";
        for (int s = 0; s < SENSORS; ++s)
            line << (s ? "," : "") << reference(p, s) + 0.05 * ((s * 7 + p) % 11 - 5) / 5.0;
    }
    return line.str();
}

void BM_HyperionPeakSet(benchmark::State& state)
{
    // mkstemp writes the final name into this array, so it cannot be a constant string.
    char path[] = "/tmp/corvane-bench-hyperion-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    {
        // The inner scope closes the stream, so the whole text is in the file before readConfig
        // opens it.
        std::ofstream out(path);
        out << moi();
    }
    HyperionConfig config;
    std::stringstream error;
    const bool read = config.readConfig(path, error);
    // Removed before the result is checked, so that a failed read leaves no file behind either.
    unlink(path);
    if (!read) {
        state.SkipWithError(error.str().c_str());
        return;
    }
    config.selectEnabledTransducers(Json::Value(Json::arrayValue));
    // The loop below looks peaks up by physicalPort, so it must be filled first; here it equals
    // the logical port, as in the payload.
    for (auto& channel : config.m_channels)
        channel->physicalPort = channel->logicalPort;
    NodeData out;
    config.setTransducersUnits(&out);
    const std::string payload = peaksPayload();
    for (auto _ : state) {
        const hACQPeaks peaks = Hyperion::parsePeaks(payload);
        for (auto& channel : config.m_channels)
            config.setChannelFBGsValues(channel.get(), peaks.get_channel(channel->physicalPort));
        config.evaluateTranducers();
        config.transducersToNodeData(&out);
    }
    // Checked after the loop so that a run whose peaks never reached the first formula is reported
    // as an error and not as a fast result.
    if (std::isnan(out.get("T0").asFloat()))
        state.SkipWithError("the peak set gave no value");
    state.SetItemsProcessed(state.iterations());
    state.counters["peaks"] = PORTS * SENSORS;
    state.counters["transducers"] = TRANSDUCERS;
}
BENCHMARK(BM_HyperionPeakSet);

void BM_HyperionSpectrumCut(benchmark::State& state)
{
    hACQSpectrum spectrum;
    spectrum.header.startWavelength = 1510;
    spectrum.header.wavelengthIncrement = 0.004;
    // The samples form a ramp that wraps at 16 bits: i = 9362 gives 65534 and i = 9363 gives 5.
    for (int64_t i = 0; i < state.range(0); ++i)
        spectrum.data.push_back(uint16_t(i * 7));
    for (auto _ : state)
        benchmark::DoNotOptimize(ThreadSpectrum::cutSpectrum(spectrum));
    state.SetItemsProcessed(state.iterations());
}
// The second size, 799, is one short of two samples for each of 400 points.
BENCHMARK(BM_HyperionSpectrumCut)->Arg(20000)->Arg(799);

} // namespace
