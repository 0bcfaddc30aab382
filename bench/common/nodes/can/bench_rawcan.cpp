// Raw CAN: frames from a test bus member through a "canbus in" node to a
// receiving node (lossless: at most one batch in flight, well under the
// receiver's queue), and the cost of the frame text functions.
#include "../BenchEnv.h"
#include "Application.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "nodes/Node.h"
#include "nodes/can/NodeCANPort.h"
#include "nodes/can/NodeSocketCAN.h"
#include "utils/can_utils.h"

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Builds a small graph of three nodes on a test bus hub, writes bursts of frames into the hub
// through a plain socket, and times each burst until the receiver's running total has caught up.
// That atomic total is how the receiving side reports back to the timing loop. The environment is
// set and the hub started before the nodes start, and sending waits until both members have
// joined. Two further benchmarks time reading and printing a frame's text with no bus involved.
Json::Value parseJson(const std::string& text)
{
    Json::Value v;
    std::istringstream(text) >> v;
    return v;
}

class Counter : public Node
{
public:
    explicit Counter(const Json::Value& v) : Node(v) {}
    // Counts calls without looking at the data, so the wait loop relies on one call per frame. The
    // release order pairs with the acquire load there.
    void onInput(const NodeData*, uint8_t, uint8_t) override { m_count.fetch_add(1, std::memory_order_release); }
    std::atomic<uint64_t> m_count{0};
};

void BM_CanbusInFramesToReceiver(benchmark::State& state)
{
    benchDeviceRoot();
    Application::setEnd(false);
    char tmpl[] = "/tmp/corvane-bench-can-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("CORVANE_N2K_CAN", "testbus", 1);
    setenv("CORVANE_N2K_TESTBUS_DIR", dir.c_str(), 1);
    TestBusHub hub(dir + "/can0.sock", "can0");
    hub.start();

    auto* port = new NodeCANPort(parseJson(R"({"id":"p","type":"canbus-port","canport":"can0","canbaud":"1000000","wires":[]})"));
    auto* in = new NodeSocketCAN(parseJson(R"({"id":"i","type":"canbus in","port":"p","wires":[[{"node":"r","targetPort":0}]]})"));
    auto* rx = new Counter(parseJson(R"({"id":"r","type":"counter","wires":[]})"));
    for (NodeBase* n : {static_cast<NodeBase*>(port), static_cast<NodeBase*>(in), static_cast<NodeBase*>(rx)})
        NodeBase::registerNode(n);
    // Wires name their targets by id, so all three nodes are registered before the first one
    // connects.
    for (auto& e : NodeBase::getGenNodeList())
        e.second->connect();
    NodeBase::start();
    // One member is awaited here and a second after the socket below connects, so that no frame is
    // sent to a half-populated bus.
    hub.waitMembers(1, 5000);

    // SOCK_SEQPACKET keeps message boundaries: each send of one can_frame arrives as one whole
    // frame.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, (dir + "/can0.sock").c_str(), sizeof addr.sun_path - 1);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    hub.waitMembers(2, 5000);

    const int batch = int(state.range(0));
    can_frame cf = canFrameFromString("09F11242#07 5C 3D FF 7F FF 7F FD");
    uint64_t sent = 0;
    bool lost = false;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            send(fd, &cf, sizeof cf, MSG_NOSIGNAL);
        // Both totals run on across iterations and are not reset: with batches of 64, the third
        // iteration waits for 192.
        sent += uint64_t(batch);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (rx->m_count.load(std::memory_order_acquire) < sent) {
            if (std::chrono::steady_clock::now() > deadline) {
                lost = true;
                break;
            }
            std::this_thread::yield();
        }
        if (lost)
            break;
    }
    state.SetItemsProcessed(int64_t(rx->m_count.load()));
    state.counters["lost"] = double(sent - rx->m_count.load());
    close(fd);
    NodeBase::stop();
    // Nodes are deleted only after stop(), and the port last because the "canbus in" node refers
    // to it.
    for (NodeBase* n : {static_cast<NodeBase*>(in), static_cast<NodeBase*>(rx), static_cast<NodeBase*>(port)})
        delete n;
    NodeBase::clearRegistries();
    hub.stop();
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0)
        state.SkipWithError("cannot remove the bench directory");
}
// Wall-clock time is used because the loop mostly waits for delivery, which its own processor time
// would not show.
BENCHMARK(BM_CanbusInFramesToReceiver)->Arg(64)->Arg(256)->UseRealTime();

void BM_CanFrameFromString(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(canFrameFromString("18EEFF20#01 02 03 04 05 06 07 08"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanFrameFromString);

void BM_SprintCanframe(benchmark::State& state)
{
    // Parsed once outside the loop, so that only the printing is timed.
    can_frame cf = canFrameFromString("18EEFF20#01 02 03 04 05 06 07 08");
    char buf[64];
    for (auto _ : state) {
        sprint_canframe(buf, &cf, ' ', 8);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SprintCanframe);

} // namespace
