// The recording path on one core: batches handed to pushMultipleData until
// their records are in the compressed file (values/s), and the cost of a
// flush (stream full flush, data sync, header write-back), of a
// declaration's header write-back, and how long a file swap keeps values
// waiting.
#include "../BenchEnv.h"
#include "ThreadPeon.h"
#include "nodes/DataValue.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "utils/Utils.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using SingleData = ThreadDataLogger::SingleData;
constexpr uint16_t GROUP = 1;
constexpr uint32_t BATCHES_PER_TURN = 64;

// One declared variable per recorded type (mixed batches cycle through them).
const DataValue::DataType MIXED[] = {DataValue::Float,   DataValue::Float,    DataValue::Integer, DataValue::Float,
                                     DataValue::Boolean, DataValue::CanFrame, DataValue::Float,   DataValue::String,
                                     DataValue::Float,   DataValue::TimeStamp};
constexpr size_t NB_MIXED = sizeof MIXED / sizeof MIXED[0];
constexpr uint16_t VARS = 1024;

size_t recordBytes(DataValue::DataType t)
{
    switch (t) {
    case DataValue::Boolean: return 3;
    case DataValue::Integer:
    case DataValue::Float: return 6;
    case DataValue::String: return 2 + 1 + 10;
    case DataValue::CanFrame: return 2 + 1 + 4 + 8;
    default: return 10;
    }
}

DataValue::DataType typeOf(uint16_t var, bool mixed) { return mixed ? MIXED[var % NB_MIXED] : DataValue::Float; }

struct Recording {
    Recording()
    {
        benchDeviceRoot();
        // Recorder and producers share one processor, as on the unit.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        sched_setaffinity(0, sizeof one, &one);
        char tmpl[] = "/tmp/corvane-bench-krf-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("CORVANE_RECORD_CURDIR", dir.c_str(), 1);
        setenv("HARDWARE_DATALOGGER", "true", 1);
        setenv("TALUNE_SERIAL", "BENCH-0000001", 1);
        ThreadPeon::create(); // closed files are synchronised there, as in the program
        ThreadDataLogger::create();
    }
    ~Recording()
    {
        ThreadDataLogger::destroy();
        ThreadPeon::destroy();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    void declare(bool mixed)
    {
        auto a = std::make_unique<ThreadDataLogger::VarDeclarationArray>();
        memset(a.get(), 0, sizeof *a);
        a->size = VARS;
        for (uint16_t v = 0; v < VARS; ++v) {
            ThreadDataLogger::VarDeclaration& d = a->varDeclaration[v];
            d.id.groupId = GROUP;
            d.id.varId = v;
            d.type = uint8_t(typeOf(v, mixed));
            strcpy(d.groupName, "bench");
            snprintf(d.varName, sizeof d.varName, "v%u", v);
        }
        ThreadDataLogger::pushVarDeclaration(a.get());
    }
    // Waits until the recorder has handed `size` bytes to the compressor.
    static void waitLogged(uint64_t size)
    {
        while (ThreadDataLogger::getCurrentLoggedSize() < size)
            usleep(20);
    }
    std::string dir;
};

Recording& recording()
{
    static Recording r;
    return r;
}

// Batches of 1024 values drifting like sensor readings.
std::vector<std::unique_ptr<ThreadDataLogger::SingleDataArray>> makeBatches(bool mixed, size_t& bytesPerTurn)
{
    std::vector<std::unique_ptr<ThreadDataLogger::SingleDataArray>> batches;
    bytesPerTurn = 0;
    for (uint32_t b = 0; b < BATCHES_PER_TURN; ++b) {
        auto a = std::make_unique<ThreadDataLogger::SingleDataArray>();
        memset(a.get(), 0, sizeof *a);
        a->size = ThreadDataLogger::MAX_BATCH;
        bytesPerTurn += 10;
        for (uint16_t v = 0; v < VARS; ++v) {
            SingleData& d = a->singleData[v];
            d.id = ID(GROUP, v);
            DataValue::DataType t = typeOf(v, mixed);
            bytesPerTurn += recordBytes(t);
            float x = float(v) * 0.1f + 5.0f * std::sin(float(b * VARS + v) * 0.001f);
            switch (t) {
            case DataValue::Float: d.data.f = x; break;
            case DataValue::Integer: d.data.i = int32_t(x * 100); break;
            case DataValue::Boolean: d.data.b = (b + v) % 7 == 0; break;
            case DataValue::String: snprintf(d.data.s, sizeof d.data.s, "WPT%07u", b * 13 + v); break;
            case DataValue::CanFrame:
                d.data.cf.can_id = 0x09F80100u | CAN_EFF_FLAG;
                d.data.cf.can_dlc = 8;
                for (int i = 0; i < 8; ++i)
                    d.data.cf.data[i] = uint8_t(b + v + i);
                break;
            default:
                Utils::now_realtime(&d.data.ts);
                break;
            }
        }
        batches.push_back(std::move(a));
    }
    return batches;
}

void BM_RecordBatches(benchmark::State& state)
{
    bool mixed = state.range(0) != 0;
    Recording& rec = recording();
    rec.declare(mixed);
    size_t bytesPerTurn = 0;
    auto batches = makeBatches(mixed, bytesPerTurn);
    Recording::waitLogged(0);
    for (auto _ : state) {
        uint64_t target = ThreadDataLogger::getCurrentLoggedSize() + bytesPerTurn;
        for (auto& b : batches) {
            Utils::now_monotonic(&b->ts);
            while (!ThreadDataLogger::pushMultipleData(b.get()))
                sched_yield(); // full: the recorder catches up
        }
        Recording::waitLogged(target);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCHES_PER_TURN * VARS);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesPerTurn));
}
BENCHMARK(BM_RecordBatches)->Arg(0)->Arg(1)->ArgNames({"mixed"})->UseRealTime()->Unit(benchmark::kMillisecond);

// One value after the message under test: once it is logged, the message
// before it was handled.
void pushMarker()
{
    static ThreadDataLogger::SingleDataArray marker;
    marker.size = 1;
    marker.singleData[0].id = ID(GROUP, 0);
    marker.singleData[0].data.f = 1.0f;
    Utils::now_monotonic(&marker.ts);
    uint64_t target = ThreadDataLogger::getCurrentLoggedSize() + 10 + 6;
    while (!ThreadDataLogger::pushMultipleData(&marker))
        sched_yield();
    Recording::waitLogged(target);
}

void BM_FlushAndWriteBack(benchmark::State& state)
{
    recording().declare(false);
    pushMarker();
    for (auto _ : state) {
        ThreadDataLogger::pushFlush();
        pushMarker();
    }
}
BENCHMARK(BM_FlushAndWriteBack)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MarkerAlone(benchmark::State& state)
{
    recording().declare(false);
    for (auto _ : state)
        pushMarker();
}
BENCHMARK(BM_MarkerAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DeclarationWriteBack(benchmark::State& state)
{
    Recording& rec = recording();
    rec.declare(false);
    auto one = std::make_unique<ThreadDataLogger::VarDeclarationArray>();
    memset(one.get(), 0, sizeof *one);
    one->size = 1;
    one->varDeclaration[0].id.groupId = GROUP;
    one->varDeclaration[0].id.varId = 0;
    one->varDeclaration[0].type = DataValue::Float;
    strcpy(one->varDeclaration[0].groupName, "bench");
    strcpy(one->varDeclaration[0].varName, "v0");
    for (auto _ : state) {
        ThreadDataLogger::pushVarDeclaration(one.get());
        pushMarker();
    }
}
BENCHMARK(BM_DeclarationWriteBack)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::atomic<uint64_t> g_turns{0};
void countTurn() { ++g_turns; }

// A midnight swap, the flush that closes the old file and a value queued
// behind them, until the recorder took all three: how long values wait at a
// swap (the new file made, the old one closed; its sync is not on this path).
void BM_SwapUntilNextValue(benchmark::State& state)
{
    recording().declare(false);
    pushMarker();
    ThreadDataLogger::setBeforePopHook(countTurn);
    static ThreadDataLogger::SingleDataArray value;
    value.size = 1;
    value.singleData[0].id = ID(GROUP, 0);
    value.singleData[0].data.f = 2.0f;
    for (auto _ : state) {
        // The recorder waits for a message: it has counted its next turn.
        const uint64_t start = g_turns.load();
        ThreadDataLogger::pushMidnight();
        ThreadDataLogger::pushFlush();
        Utils::now_monotonic(&value.ts);
        while (!ThreadDataLogger::pushMultipleData(&value))
            sched_yield();
        while (g_turns.load() < start + 3)
            usleep(20);
    }
    ThreadDataLogger::setBeforePopHook(nullptr);
}
// Each turn makes a file: few turns (at most 99 later files in one second).
BENCHMARK(BM_SwapUntilNextValue)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
