// Dashboard values on the node paths: reading a setting (done on every input
// or tick), setting it from the dashboard, and the table text both ways.
#include "nodes/UcDataValue.h"
#include "nodes/UcDataValueHolder.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// All settings belong to one global holder, under a different name for each benchmark. The library
// may call a benchmark function several times while it looks for a good iteration count, so the
// declarations sit in function-local statics: they run once, and later calls reuse the pointer.
// The table benchmarks share the text made by fullTable, one reading it and the other producing
// text from the stored table.
class BenchNode : public UcDataValueHolder
{
public:
    std::string getName() const override { return "bench"; }
};

BenchNode g_node;

void BM_ReadFloatSetting(benchmark::State& state)
{
    static ScalarUcDataValue* v = g_node.declareScalarUcDataValue("f", false, 2, 1.0f, 0, 10, 0.01f, PredefValues());
    for (auto _ : state)
        benchmark::DoNotOptimize(v->asFloat());
}
BENCHMARK(BM_ReadFloatSetting);

void BM_SetFloatSetting(benchmark::State& state)
{
    static ScalarUcDataValue* v = g_node.declareScalarUcDataValue("g", false, 2, 1.0f, 0, 10, 0.01f, PredefValues());
    float x = 0;
    for (auto _ : state) {
        v->setVal(x);
        // Climbs from 0 to about 9.25, then starts again, so x stays within the declared 0 to 10.
        x = x > 9.0f ? 0.0f : x + 0.37f;
    }
}
BENCHMARK(BM_SetFloatSetting);

void BM_PickListSnap(benchmark::State& state)
{
    PredefValues list;
    // The entries are multiples of 3: 0, 3, 6 and so on.
    for (int k = 0; k < PredefValues::MAX_PREDEF_VALUES; ++k)
        list.add("entry", int32_t(k * 3));
    static ScalarUcDataValue* v = g_node.declareScalarUcDataValue("p", false, 0, 0, 150, 1, list);
    int x = 0;
    for (auto _ : state) {
        v->setVal(x);
        // 7 and 150 have no common factor, so x visits all of 0 to 149, including numbers between
        // the list's entries, such as 7.
        x = (x + 7) % 150;
    }
}
BENCHMARK(BM_PickListSnap);

// Builds nested brackets, one inner pair per row. Row 1, column 2 is 0.5 + 0.25, written as
// 0.750000.
std::string fullTable()
{
    std::string text = "[";
    for (int r = 0; r < 32; ++r) {
        text += r ? ",[" : "[";
        for (int c = 0; c < 32; ++c)
            text += std::to_string(r * 0.5 + c * 0.125) + (c < 31 ? "," : "]");
    }
    return text + "]";
}

void BM_TableTextParse32x32(benchmark::State& state)
{
    std::string text = fullTable();
    float table[1024];
    uint8_t rows = 0, columns = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(UcDataValue::parseTableText(text, table, rows, columns, true));
}
BENCHMARK(BM_TableTextParse32x32);

void BM_TableTextWrite32x32(benchmark::State& state)
{
    static TableUcDataValue* t = g_node.declareTableUcDataValue("t", false, nullptr, 0, 0);
    // Filled before the loop, so only the writing is timed.
    t->setVal(fullTable());
    for (auto _ : state)
        benchmark::DoNotOptimize(t->asFloatTableString());
}
BENCHMARK(BM_TableTextWrite32x32);

} // namespace

