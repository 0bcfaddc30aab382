#pragma once
// Settings of the desktop decoder's process, taken from the command line when
// the window is built and read by the window, the decoder's progress callback
// and the completion notifier.

namespace ProcessSettings {
extern bool verbose;
extern bool batch;
extern bool allData;
extern bool info;
extern bool influx; // --influxBDD or --influxMeasurement given
} // namespace ProcessSettings
