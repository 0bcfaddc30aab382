// Set, copy and render of a float value and of a full 2048-byte opaque value,
// on a plain value and on a live value with extras (change marks).
#include "BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"

#include <benchmark/benchmark.h>

#include <sstream>

namespace {

// Setting is timed both on a free-standing value and on one that lives in a named group, so the
// difference shows what the group membership costs; reads, copies and rendering use plain values.
// The live values come from a single static group. The opaque benchmarks all take their bytes from
// this buffer, which starts as zeros and keeps the changes that the set benchmarks make to its
// first byte.
char g_bytes[NodeDataValue::MAX_OPAQUE_SIZE];

// The device root is set before the group is first used, so that files of the value extras land in
// the temporary directory. The group is static because callers keep the returned reference after
// this function has ended.
NodeDataValue& liveValue(const char* name)
{
    benchDeviceRoot();
    static NodeData group;
    group.setGroup("bench");
    return group[name];
}

void BM_FloatSetPlain(benchmark::State& state)
{
    NodeDataValue v(0.f);
    float x = 0;
    for (auto _ : state) {
        v = x;
        x += 1.f;
    }
}
BENCHMARK(BM_FloatSetPlain);

void BM_FloatSetLive(benchmark::State& state)
{
    NodeDataValue& v = liveValue("f");
    float x = 0;
    for (auto _ : state) {
        v = x;
        x += 1.f;
    }
}
BENCHMARK(BM_FloatSetLive);

void BM_FloatGet(benchmark::State& state)
{
    NodeDataValue v(1.5f);
    for (auto _ : state)
        benchmark::DoNotOptimize(v.asFloat());
}
BENCHMARK(BM_FloatGet);

void BM_FloatCopy(benchmark::State& state)
{
    NodeDataValue src(1.5f), dst(0.f);
    for (auto _ : state) {
        dst = src;
        // Nothing reads dst afterwards; the barrier tells the compiler that memory may be looked
        // at here, so the copy counts as needed work.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FloatCopy);

void BM_FloatRender(benchmark::State& state)
{
    NodeDataValue v(123.456f);
    for (auto _ : state)
        benchmark::DoNotOptimize(v.toString());
}
BENCHMARK(BM_FloatRender);

void BM_FloatToCString(benchmark::State& state)
{
    NodeDataValue v(123.456f);
    char buf[32];
    // Same number as in BM_FloatRender, but the caller supplies the buffer and its size.
    for (auto _ : state)
        benchmark::DoNotOptimize(v.toCString(buf, sizeof buf, '.', TALUNE, 2));
}
BENCHMARK(BM_FloatToCString);

void BM_OpaqueSetPlain(benchmark::State& state)
{
    NodeDataValue v(g_bytes, uint16_t(sizeof g_bytes));
    for (auto _ : state) {
        // Makes the content differ from that of the turn before. The byte comes round after 256
        // turns, but neighbouring turns still differ.
        g_bytes[0]++;
        v.setOpaque(g_bytes, sizeof g_bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof g_bytes));
}
BENCHMARK(BM_OpaqueSetPlain);

void BM_OpaqueSetLive(benchmark::State& state)
{
    NodeDataValue& v = liveValue("o");
    for (auto _ : state) {
        g_bytes[0]++;
        v.setOpaque(g_bytes, sizeof g_bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof g_bytes));
}
BENCHMARK(BM_OpaqueSetLive);

void BM_OpaqueCopy(benchmark::State& state)
{
    // dst starts at full size, so each assignment replaces a value of equal length.
    NodeDataValue src(g_bytes, uint16_t(sizeof g_bytes)), dst(g_bytes, uint16_t(sizeof g_bytes));
    for (auto _ : state) {
        dst = src;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof g_bytes));
}
BENCHMARK(BM_OpaqueCopy);

void BM_OpaqueCopyConstruct(benchmark::State& state)
{
    NodeDataValue src(g_bytes, uint16_t(sizeof g_bytes));
    for (auto _ : state) {
        // The copy lives for one turn, so its destruction is timed as well.
        NodeDataValue copy(src);
        benchmark::DoNotOptimize(copy.opaqueSize());
    }
}
BENCHMARK(BM_OpaqueCopyConstruct);

void BM_OpaqueRender(benchmark::State& state)
{
    NodeDataValue v(g_bytes, uint16_t(sizeof g_bytes));
    for (auto _ : state)
        benchmark::DoNotOptimize(v.toString());
}
BENCHMARK(BM_OpaqueRender);

} // namespace
