// KRF_decoder: the window, or with --batch a decoding without window, or with
// --info the information document of a recording.

#include "MonitorWindow.h"

#include <QApplication>

#include <getopt.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void usage(const char* program)
{
    printf("Usage: %s [--krf <path> Full path of file to decode]\n"
           "\t[--csv <file name> CSV output file name]\n"
           "\t[--conf <path> Json config file full path]\n"
           "\t[--alldata] decode all data\n"
           "\t[--batch] script mode: decode at startup and exit when completed\n"
           "\t[--verbose] print verbose message on console\n"
           "\t[--info] print KRF info json string and exit.\n"
           "\t[--influxBDD bdd] name f the bdd to fill .\n"
           "\t[--influxMeasurement measurement] measurement name to use .\n"
           "\t[--influxGw] influx gateway data with format [protocol]://[username:password@]host:port.\n"
           "\t [--influxURL URL] : URL of influx BDD with credentials (ex http://username:password@127.0.0.1:8086 )\n"
           "\n"
           "[--influxBDD] and [--influxMeasurement] must both be specified to send data to an Influx database. "
           "The following parameters must to be defined within JSON conf file: \n"
           "\t InfluxBatchSize : batch size to send data per block\n",
           program);
    fflush(stdout);
}

// A text option that may be absent (null) or present, possibly empty.
struct OptionalText {
    bool present = false;
    std::string text;
    const char* get() const { return present ? text.c_str() : nullptr; }
};

} // namespace

int main(int argc, char* argv[])
{
    const char* program = argv[0];
    enum { KRF = 1, CSV, CONF, ALLDATA, BATCH, VERBOSE, INFO, INFLUX_BDD, INFLUX_MEASUREMENT, INFLUX_GW, INFLUX_URL };
    static const option OPTIONS[] = {
        {"krf", required_argument, nullptr, KRF},
        {"csv", required_argument, nullptr, CSV},
        {"conf", required_argument, nullptr, CONF},
        {"alldata", no_argument, nullptr, ALLDATA},
        {"batch", no_argument, nullptr, BATCH},
        {"verbose", no_argument, nullptr, VERBOSE},
        {"info", no_argument, nullptr, INFO},
        {"influxBDD", required_argument, nullptr, INFLUX_BDD},
        {"influxMeasurement", required_argument, nullptr, INFLUX_MEASUREMENT},
        {"influxGw", required_argument, nullptr, INFLUX_GW},
        {"influxURL", required_argument, nullptr, INFLUX_URL},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string krf, csv, conf;
    bool allData = false, batch = false, verbose = false, info = false;
    OptionalText bdd, measurement, gateway, url;
    int c;
    while ((c = getopt_long(argc, argv, "h", OPTIONS, nullptr)) != -1) {
        switch (c) {
        case KRF: krf = optarg; break;
        case CSV: csv = optarg; break;
        case CONF: conf = optarg; break;
        case ALLDATA: allData = true; break;
        case BATCH: batch = true; break;
        case VERBOSE: verbose = true; break;
        case INFO: info = true; break;
        case INFLUX_BDD: bdd = {true, optarg}; break;
        case INFLUX_MEASUREMENT: measurement = {true, optarg}; break;
        case INFLUX_GW: gateway = {true, optarg}; break;
        case INFLUX_URL: url = {true, optarg}; break;
        case 'h': usage(program); return 0;
        default:
            // The parser has said what was wrong on standard error.
            usage(program);
            return 1;
        }
    }
    if (bdd.present != measurement.present) {
        usage(program);
        return 1;
    }
    // Batch and information modes show no window: without a recording
    // nothing would ever end them.
    if ((batch || info) && krf.empty()) {
        usage(program);
        return 1;
    }

    QApplication app(argc, argv);
    int status;
    {
        MonitorWindow window(krf, csv, conf, allData, batch, verbose, info, url.get(), bdd.get(), measurement.get(),
                             gateway.get(), nullptr);
        if (!batch)
            window.show();
        status = app.exec();
        if (verbose)
            std::cout << "Exiting KRF decoder." << std::endl;
    }
    return status;
}
