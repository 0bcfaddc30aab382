// One publishing turn of the websocket server (its four steps; the value
// step carries the volume) for 1, 10 and 20 connected browsers watching every
// value, with 10, 1000 and 20000 values changed since the previous turn. The
// browsers are real websocket connections on loopback that read everything.
#include "nodes/NodeData.h"
#include "tests/common/web/WsTestClient.h"
#include "web/WSServer.h"

#include <CivetServer.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Times how long the websocket server takes to publish changed values to its connected clients.
// setUpOnce starts one server for the process and fills g_groups, which keeps the values alive
// across runs. Each run then connects and subscribes its own clients, gives each a reader thread,
// and alternates untimed value changes with four timed publish calls.
CivetServer* g_server = nullptr;
int g_port = 0;
std::vector<std::unique_ptr<NodeData>> g_groups;

void setUpOnce()
{
    if (g_server)
        return;
    setenv("CORVANE_DEVICE_ROOT", "/tmp", 0);
    // Port 0 lets the system choose the port, read back below. CivetWeb keeps a worker thread on
    // each open websocket, so 25 threads leave room for the 20 clients of the largest run.
    std::vector<std::string> options = {"listening_ports", "127.0.0.1:0", "num_threads", "25",
                                        "request_timeout_ms", "5000", "websocket_timeout_ms", "2000",
                                        "enable_websocket_ping_pong", "yes"};
    g_server = new CivetServer(options);
    g_port = g_server->getListeningPorts()[0];
    WSServer::WebServerLink link;
    link.attach = [](WSServer* ws) { g_server->addWebSocketHandler(WSServer::ROUTE, ws); };
    WSServer::setWebServerLink(link);
    WSServer::create();
    // 20 groups of 1000 values: every variable identifier.
    for (int g = 0; g < 20; ++g) {
        g_groups.emplace_back(new NodeData);
        g_groups.back()->setGroup("bench" + std::to_string(g));
        for (int i = 0; i < 1000; ++i)
            (*g_groups.back())["v" + std::to_string(i)] = float(i);
    }
    WSServer::publishVarChanged();
}

void change(int n, int round)
{
    // k = 1500 is v500 of group 1, and round 2 sets it to 1514. Within a run each round adds 7, so
    // a write differs from the one before. n must not exceed 20000, the number of values.
    for (int k = 0; k < n; ++k)
        (*g_groups[size_t(k / 1000)])["v" + std::to_string(k % 1000)] = float(round * 7 + k);
}

void BM_PublishingTurn(benchmark::State& state)
{
    setUpOnce();
    const int nbClients = int(state.range(0));
    const int nbChanged = int(state.range(1));
    std::vector<std::unique_ptr<wstest::WsTestClient>> clients;
    std::string all = "{\"subsc-data-value-changed\":[";
    for (int i = 0; i < 20000; ++i)
        all += (i ? "," : "") + std::to_string(i);
    all += "]}";
    for (int c = 0; c < nbClients; ++c) {
        clients.emplace_back(new wstest::WsTestClient);
        clients.back()->connect(g_port);
        clients.back()->sendText(all);
        clients.back()->sendText(R"({"subscribe":"data-value-changed"})");
    }
    testsupport::waitFor([&] { return WSServer::nbClients(true) == size_t(nbClients); });
    usleep(200000); // subscriptions handled
    std::atomic<bool> running{true};
    std::vector<std::thread> readers;
    // Sockets that nobody empties would fill up and hold back the sender. The threads refer to
    // elements of clients, so that vector must stay unchanged until they are joined.
    for (auto& c : clients)
        readers.emplace_back([&running, &c] {
            std::string m;
            while (running.load())
                c->recv(m, 50);
        });

    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change(nbChanged, ++round);
        state.ResumeTiming();
        WSServer::publishVarChanged();
        WSServer::publishNodeDataChanged();
        WSServer::publishUCDataChanged();
        WSServer::publishCurveChanged();
    }
    running.store(false);
    for (std::thread& t : readers)
        t.join();
    // Only after the join, since the readers use the clients. Waiting for the server to count 0
    // keeps old connections out of the next run's wait for exactly nbClients.
    clients.clear();
    testsupport::waitFor([] { return WSServer::nbClients() == 0; });
    state.counters["clients"] = nbClients;
    state.counters["changed"] = nbChanged;
}

BENCHMARK(BM_PublishingTurn)
    ->ArgsProduct({{1, 10, 20}, {10, 1000, 20000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
