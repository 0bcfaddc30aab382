// The cloud export's intake on one core: batches of 1024 values handed to
// pushValuesToSend until the export thread has merged them into its table of
// latest values (values/s), with a deployed "cloud-config" node and the
// export thread running as in the unit.
#include "../BenchEnv.h"
#include "Configuration.h"
#include "nodes/DataValue.h"
#include "nodes/Deployer.h"
#include "nodes/cloud/NodeCloudConfig.h"
#include "nodes/cloud/ThreadCloud.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {

// Pins itself to one processor, deploys a configuration holding a single node, starts the export
// thread, and then times turns of batches from the first push until the queue reports empty.
// Producer and export thread compete for that processor, so both wait loops yield instead of
// spinning. The setup is a static object shared by the float and string runs.
constexpr uint32_t BATCHES_PER_TURN = 64;

struct Export {
    Export()
    {
        benchDeviceRoot();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        // Threads inherit the affinity of the thread that creates them, so this must precede the
        // deployment and the export thread's creation.
        sched_setaffinity(0, sizeof one, &one);
        char tmpl[] = "/tmp/corvane-bench-cloud-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TALUNE_SERIAL", "BENCH-0000001", 1);
        Configuration::setConfDir(dir);
        const std::string topology = dir + "/corvane.json";
        std::ofstream(topology) << R"([{"id":"cc","type":"cloud-config","name":"cc","revision":"20",
                                       "samp_period":"1000","divfactor":"10","send_period":"60"}])";
        Deployer::create(topology)->deploy();
        ThreadCloud::create(NodeCloudConfig::getInstance());
    }
    ~Export()
    {
        // The export thread goes first, since it was created with the node that the deployer then
        // takes down.
        ThreadCloud::destroy();
        if (Deployer* d = Deployer::getInstance()) {
            d->stop();
            d->undeploy();
            Deployer::destroy();
        }
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    std::string dir;
};

Export& exportThread()
{
    // Built on the first call and destroyed at program exit, so setup stays out of the timed loop.
    static Export e;
    return e;
}

void BM_CloudValuesIntake(benchmark::State& state)
{
    const bool strings = state.range(0) != 0;
    exportThread();
    auto batch = std::make_unique<ThreadCloud::PackedValuesArray>();
    memset(batch.get(), 0, sizeof *batch);
    batch->size = ThreadCloud::MAX_BATCH;
    for (uint32_t i = 0; i < batch->size; ++i) {
        ThreadCloud::PackedValue& v = batch->singleValue[i];
        v.info.id.groupId = 1;
        // Every batch carries the same ids, 0 to size - 1, so later batches refresh the same
        // variables instead of adding new ones.
        v.info.id.varId = uint16_t(i);
        v.info.type = uint8_t(strings ? DataValue::String : DataValue::Float);
        if (strings)
            snprintf(v.data.s, sizeof v.data.s, "value %u", i);
        else
            v.data.f = float(i);
    }
    uint64_t values = 0;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &batch->ts);
        for (uint32_t b = 0; b < BATCHES_PER_TURN;) {
            // A refused batch is offered again and b moves only on success, so each turn queues
            // exactly 64 batches.
            if (ThreadCloud::pushValuesToSend(batch.get()))
                ++b;
            else
                sched_yield(); // full: let the export catch up
        }
        while (ThreadCloud::bufferUsage() > 0.0f)
            sched_yield();
        // With 1024 values to a batch, one turn adds 64 * 1024 = 65536 values.
        values += uint64_t(BATCHES_PER_TURN) * batch->size;
    }
    state.counters["values/s"] = benchmark::Counter(double(values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CloudValuesIntake)->Arg(0)->Arg(1)->ArgName("strings")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
