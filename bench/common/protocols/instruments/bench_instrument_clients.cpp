// What the instrument processor clients do per datagram (WTP checksum and
// record walk, on the main thread's event loop) and per table download
// (WTP and SailNet parsers).

#include "protocols/BandG/WtpFtp.h"
#include "protocols/BandG/WtpUdpMulticast.h"
#include "protocols/NKE/NkeFtp.h"
#include "tests/common/protocols/BandG/WtpDatagram.h"

#include <QBuffer>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// A full datagram: header, then 200 value records and a position.
std::string fullDatagram()
{
    std::string records;
    for (uint16_t n = 1; n <= 200; ++n)
        records += wtpdatagram::record(n, n * 0.5f);
    return wtpdatagram::datagram(records + wtpdatagram::position(45.5, -3.25));
}

void BM_WtpCrc(benchmark::State& state)
{
    const std::string d = fullDatagram();
    for (auto _ : state)
        benchmark::DoNotOptimize(WtpUdpMulticast::crc(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_WtpCrc);

// Checks and walks a datagram of 201 records (no owner: nothing is sent).
void BM_WtpDecodeDatagram(benchmark::State& state)
{
    const std::string d = fullDatagram();
    WtpUdpMulticast listener("239.255.0.1", 5000, nullptr);
    for (auto _ : state)
        listener.decodeData(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_WtpDecodeDatagram);

void BM_WtpTableParse(benchmark::State& state)
{
    std::string text = "[general]\nx=1\n[variables]\n";
    for (int n = 1; n <= 500; ++n)
        text += std::to_string(n) + " Variable" + std::to_string(n) + " V" + std::to_string(n) + " 2 0 1 description\n";
    QByteArray bytes(text.data(), int(text.size()));
    for (auto _ : state) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        BgVars vars;
        WtpFtp::getBgVars(buffer, vars);
        benchmark::DoNotOptimize(vars.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 500);
}
BENCHMARK(BM_WtpTableParse);

void BM_NkeCsvParse(benchmark::State& state)
{
    std::string text = "NumVar;Chan;Name;Unit;a;b;c;d;Group;e;f;Kind;Format;g;h;i;j;k;l\n";
    for (int n = 21; n <= 700; ++n)
        text += std::to_string(n) + ";1;Variable " + std::to_string(n) +
                ";Kt;a;b;c;d;NAV;e;f;DEG_X;%4.1f;g;h;i;j;k;l\n";
    QByteArray bytes(text.data(), int(text.size()));
    for (auto _ : state) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        NkeVars vars;
        NkeFtp::parseNkeVars(buffer, vars);
        benchmark::DoNotOptimize(vars.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 680);
}
BENCHMARK(BM_NkeCsvParse);

} // namespace
