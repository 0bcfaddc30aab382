// REST API throughput on loopback: the full value list with 20,000 values,
// and 50 concurrent clients polling the recording status (requests per
// second and latency percentiles, as counters).

#include "Application.h"
#include "Configuration.h"
#include "nodes/Node.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeData.h"
#include "web/ThreadWebServer.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Times the web server over loopback TCP, with server and clients in one process. Both benchmarks
// first call setUp, which builds a scratch directory tree, parses a configuration, fills 20 nodes
// with values and starts the server. Then fetch sends each request on a new connection to g_port,
// which holds 0 until setUp has chosen a port. BenchNode ignores its input and hands out its first
// data group, so setUp can write the values directly.
class BenchNode : public Node
{
public:
    explicit BenchNode(const Json::Value& v) : Node(v) {}
    void onInput(const NodeData*, uint8_t, uint8_t) override {}
    NodeData& out() { return m_nodeData[0]; }
};

int g_port = 0;

int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the address makes the kernel pick a free port, which getsockname then reads back
    // in network byte order.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// One request on its own connection; the reply size (0 on failure).
size_t fetch(const std::string& path)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(g_port));
    size_t total = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        static thread_local char buf[1 << 16];
        ssize_t n;
        // No length header is read: the loop ends when the server closes the connection or recv
        // fails, so a request's time includes the wait for that close.
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            total += size_t(n);
    }
    close(fd);
    return total;
}

// The server with 20 nodes of 1000 values each, made once for the process.
void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/corvane-bench-web-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    mkdir((root + "/var").c_str(), 0755);
    mkdir((root + "/var/log").c_str(), 0755);
    mkdir((root + "/dev").c_str(), 0755);
    std::ofstream(root + "/dev/ttyprintk").flush();
    setenv("CORVANE_DEVICE_ROOT", root.c_str(), 1);
    g_port = freePort();
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before parse() runs.
    std::ofstream(root + "/corvane.conf") << "{\"WebServer\": {\"Port\": \"" << g_port << "\"}}";
    Configuration::setConfDir(root);
    Configuration::create();
    Configuration::parse();
    for (int n = 0; n < 20; ++n) {
        Json::Value v;
        v["id"] = "b" + std::to_string(n);
        v["type"] = "bench";
        v["name"] = "bench" + std::to_string(n);
        auto* node = new BenchNode(v);
        NodeBase::registerNode(node);
        for (int i = 0; i < 1000; ++i)
            node->out()["V" + std::to_string(i)] = float(i) * 0.5f;
    }
    ThreadWebServer::create();
    // A refused connection makes fetch return 0; up to 200 tries with 20 ms between them give the
    // server about 4 s to answer.
    for (int i = 0; i < 200 && fetch("/api/v1/version") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void BM_GetAllData20000Values(benchmark::State& state)
{
    setUp();
    size_t bytes = 0;
    for (auto _ : state)
        bytes += fetch("/api/v1/data");
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["values"] = double(NodeData::getNbVariables());
    state.counters["req/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// The server works on other threads, so real time is used: this thread's processor time would
// leave their work out.
BENCHMARK(BM_GetAllData20000Values)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_StatusPolling50Clients(benchmark::State& state)
{
    setUp();
    const int clients = 50;
    const int perClient = int(state.range(0));
    for (auto _ : state) {
        // Each client thread appends only to its own vector, so no lock is needed; the vectors are
        // merged after the threads are joined.
        std::vector<std::vector<double>> lat(clients);
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                for (int i = 0; i < perClient; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    fetch("/api/v1/status");
                    lat[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                                         .count());
                }
            });
        for (auto& t : threads)
            t.join();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<double> all;
        for (auto& l : lat)
            all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        // 50 clients with 200 requests each give 10,000 sorted samples, and pct(0.50) takes index
        // 5000; the min keeps p = 1 inside the vector. perClient must be above 0, since size() - 1
        // and back() need a sample.
        auto pct = [&](double p) { return all[std::min(all.size() - 1, size_t(p * double(all.size())))]; };
        // Assigned, not summed: after several iterations the counters show the last one.
        state.counters["req/s"] = double(all.size()) / secs;
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p90_ms"] = pct(0.90);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["max_ms"] = all.back();
    }
}
BENCHMARK(BM_StatusPolling50Clients)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
