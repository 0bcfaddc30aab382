#pragma once
// Helpers of the stream decoder benchmarks: a decoder's JSON object and the
// run that feeds a whole stream in chunks, as a port node delivers it.

#include "../BenchEnv.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <string>

namespace streambench {

// A decoder of `type` (revision 20) with `outputs` unwired outputs.
inline Json::Value object(const char* type, int outputs)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = std::string("bench-") + type;
    o["type"] = type;
    o["name"] = o["id"];
    o["revision"] = 20;
    for (int i = 0; i < outputs; ++i)
        o["wires"].append(Json::Value(Json::arrayValue));
    return o;
}

// `bytes` through `feed(pointer, length)` in chunks of `chunk` bytes, once
// before timing (values made once) and once per iteration; bytes/s and
// `frames`/s counted.
template <typename Feed>
void run(benchmark::State& state, const std::string& bytes, size_t chunk, unsigned frames, Feed feed)
{
    auto all = [&] {
        for (size_t pos = 0; pos < bytes.size(); pos += chunk)
            feed(bytes.data() + pos, std::min(chunk, bytes.size() - pos));
    };
    all();
    for (auto _ : state)
        all();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["frames/s"] =
        benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace streambench
