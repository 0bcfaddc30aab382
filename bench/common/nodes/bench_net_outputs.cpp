// Per-message cost of the text outputs: one NMEA sentence built by the ASCII
// encoder's layout, one iDataNet datagram text, and one UDP datagram through
// ThreadUdp::sendbuf to a loopback socket.
#include "nodes/NodeData.h"
#include "nodes/ascii_encoder/AsciiSentence.h"
#include "nodes/idatanet/IDataNetFormat.h"
#include "nodes/udp/ThreadUdp.h"
#include "tests/common/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <sstream>
#include <unistd.h>

namespace {

// The two text benchmarks parse a small JSON configuration before the timing starts, then build
// the same output from one unchanged message over and over. The socket benchmark takes a
// ready-made sentence instead, so no formatting cost enters its figure. No state is shared between
// the three, and each can run alone. A malformed configuration makes the jsoncpp stream operator
// throw.
Json::Value parseJson(const std::string& text)
{
    Json::Value v;
    std::istringstream in(text);
    in >> v;
    return v;
}

void BM_AsciiSentenceBuild(benchmark::State& state)
{
    // The fields are joined in list order, with the variables found in the message by name; the
    // last constant is given in hex and stands for carriage return and line feed.
    AsciiSentence::Layout layout = AsciiSentence::parse(parseJson(R"({"decsep":".","fields":[
        {"nature":"Constant","hexa":false,"cstvalue":"$IIMWV,"},
        {"nature":"Variable","varname":"AWA","digits":"3","decimals":"1"},
        {"nature":"Constant","hexa":false,"cstvalue":",R,"},
        {"nature":"Variable","varname":"AWS","digits":"0","decimals":"1"},
        {"nature":"Constant","hexa":false,"cstvalue":",N,A*"},
        {"nature":"Checksum","chktype":"LRC-8","chkbegin":"1","chkend":"-1"},
        {"nature":"Constant","hexa":true,"cstvalue":"0D0A"}]})"));
    NodeData msg;
    msg["AWA"] = 45.0f;
    msg["AWS"] = 10.5f;
    char buf[AsciiSentence::BUFFER_SIZE];
    std::vector<AsciiSentence::Problem> problems;
    for (auto _ : state) {
        // The vector is reused: clearing it drops the entries of the last turn but keeps its
        // capacity.
        problems.clear();
        benchmark::DoNotOptimize(AsciiSentence::build(layout, msg, buf, problems));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_IDataNetBuild(benchmark::State& state)
{
    IDataNetFormat format;
    std::string dup;
    format.configure(parseJson(R"({"decimals":"2"})"), dup);
    NodeData msg;
    // The argument sets the number of values: 4 gives V0 to V3 with 0, 1.25, 2.5 and 3.75. An item
    // is still one whole text, not one value.
    for (int i = 0; i < state.range(0); ++i)
        msg["V" + std::to_string(i)] = float(i) * 1.25f;
    for (auto _ : state)
        benchmark::DoNotOptimize(format.build(msg));
    state.SetItemsProcessed(state.iterations());
}

void BM_UdpSendbuf(benchmark::State& state)
{
    int sink = testsupport::udpSocket();
    ThreadUdp t("Udp-bench_OUT", nullptr, 0, testsupport::portOf(sink), "127.0.0.1", false, false);
    t.start();
    const char sentence[] = "$IIMWV,045.0,R,10.5,N,A*2B\r\n";
    char drain[64];
    for (auto _ : state) {
        // The length leaves out the terminating zero, so 28 bytes go out, which fit the 64-byte
        // drain buffer.
        t.sendbuf(sentence, sizeof sentence - 1);
        // Reading after each send keeps datagrams from piling up in the sink, and puts the receive
        // into the measured time.
        recv(sink, drain, sizeof drain, 0);
    }
    state.SetItemsProcessed(state.iterations());
    t.stop();
    t.join();
    close(sink);
}

} // namespace

BENCHMARK(BM_AsciiSentenceBuild);
BENCHMARK(BM_IDataNetBuild)->Arg(4)->Arg(32);
BENCHMARK(BM_UdpSendbuf)->UseRealTime();
