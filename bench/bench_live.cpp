// The engine's live side: the scan listener under a paced stream of PXE DISCOVERs on
// loopback (beside a plain socket reading the same stream), and a processing run of 1,000
// systems whose simulated steps take no time, so the figure is the engine's own overhead.
// Run by hand: build with -DKESTRANE_BENCH=ON -DCMAKE_BUILD_TYPE=Release, then
// ./bench/bench_live
#include "localengine/live/dhcp.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "engine/tables.h"
#include "platform/ini.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <QUdpSocket>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono;
using namespace kes;

constexpr int kPacketsPerSecond = 5000;
constexpr int kSystems = 1000;

struct Site {
    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;

    Site() {
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
        SiteSettings s;
        engine->GetINIFile(s);
        s.setSystemNameBase(QStringLiteral("PC"));
        s.setProcessingLimit(0);
        engine->PutINIFile(s);
        engine->OpenProfilesDatabase();
        engine->OpenClientsDatabase();
        const QString ini = engine->folders().systemBaseFolder(engine->currentServer()) +
                            QStringLiteral("/ZBCLIENT.INI");
        writeEngineSetting(ini, QStringLiteral("ScanPort"), 0);
        IniFile(ini).writeString(QStringLiteral("Engine"), QStringLiteral("ScanAddress"),
                                 QStringLiteral("127.0.0.1"));
    }
};

HardwareAddress addressOf(std::uint32_t n) {
    return {
        0x02,           0x4b, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
        std::uint8_t(n)};
}

// Sends count DISCOVERs for new addresses from `from` on, paced at kPacketsPerSecond.
void sendPaced(quint16 port, std::uint32_t from, int count) {
    QUdpSocket out;
    const auto start = steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const auto due = start + microseconds(std::int64_t(i) * 1000000 / kPacketsPerSecond);
        while (steady_clock::now() < due)
            std::this_thread::sleep_for(microseconds(50));
        out.writeDatagram(buildPxeRequest(addressOf(from + std::uint32_t(i))),
                          QHostAddress::LocalHost, port);
    }
}

template <class F> void waitUntil(F done, milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    while (!done() && steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(1));
}

// One second of 5,000 DISCOVERs, each a new PC, into a running scan. Counters: packets the
// listener read and new systems the engine reported, against packets sent.
void BM_ScanAt5000PerSecond(benchmark::State& state) {
    Site site;
    std::uint32_t next = 0;
    std::int64_t sent = 0, received = 0, systems = 0;
    std::vector<double> handOverMs;
    for (auto _ : state) {
        if (site.engine->StartScan() != 0) {
            state.SkipWithError("cannot listen");
            return;
        }
        const auto before = site.engine->scanStatistics().bootRequests;
        const auto handledBefore = site.engine->scanStatistics().handled;
        sendPaced(site.engine->scanPort(), next, kPacketsPerSecond);
        const auto lastSent = steady_clock::now();
        waitUntil(
            [&] {
                return site.engine->scanStatistics().handled - handledBefore >=
                       std::uint64_t(kPacketsPerSecond);
            },
            seconds(60));
        const double handOver =
            duration<double, std::milli>(steady_clock::now() - lastSent).count();
        handOverMs.push_back(handOver);
        site.engine->StopScan();
        next += kPacketsPerSecond;
        sent += kPacketsPerSecond;
        received += std::int64_t(site.engine->scanStatistics().bootRequests - before);
        std::int32_t key = 0;
        while (site.engine->GetNewlyScannedClient(key) == 0 && key != 0)
            ++systems;
    }
    state.counters["sent"] = double(sent);
    state.counters["received"] = double(received);
    state.counters["lost"] = double(sent - received);
    state.counters["newSystems"] = double(systems);
    // Time from the last packet sent until the last new system was stored, in the first
    // and the last round (the site grows by 5,000 systems a round).
    state.counters["storedAfterMsFirst"] = handOverMs.empty() ? 0 : handOverMs.front();
    state.counters["storedAfterMsLast"] = handOverMs.empty() ? 0 : handOverMs.back();
}
BENCHMARK(BM_ScanAt5000PerSecond)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same paced stream read by a bare socket on its own thread, no parsing and
// no database.
void BM_BareSocketAt5000PerSecond(benchmark::State& state) {
    std::int64_t sent = 0, received = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> got{0};
        std::atomic<quint16> port{0};
        std::thread reader([&] {
            QUdpSocket in;
            in.bind(QHostAddress::LocalHost, 0);
            in.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 << 20);
            port = in.localPort();
            char buffer[2048];
            while (!stop) {
                if (!in.hasPendingDatagrams() && !in.waitForReadyRead(20)) continue;
                while (in.hasPendingDatagrams() && in.readDatagram(buffer, sizeof buffer) >= 0)
                    ++got;
            }
        });
        waitUntil([&] { return port != 0; }, seconds(2));
        sendPaced(port, 0, kPacketsPerSecond);
        waitUntil([&] { return got >= kPacketsPerSecond; }, seconds(2));
        stop = true;
        reader.join();
        sent += kPacketsPerSecond;
        received += got;
    }
    state.counters["sent"] = double(sent);
    state.counters["received"] = double(received);
    state.counters["lost"] = double(sent - received);
}
BENCHMARK(BM_BareSocketAt5000PerSecond)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A processing run of 1,000 systems with instant simulated steps, from StartProcessing until
// anything_waiting answers 0; the argument is ProcessingLimit (0: no limit).
void BM_Process1000Systems(benchmark::State& state) {
    Site site;
    SiteSettings s;
    site.engine->GetINIFile(s);
    s.setProcessingLimit(std::int16_t(state.range(0)));
    site.engine->PutINIFile(s);
    site.engine->setExecutor(std::make_shared<SimulatedExecutor>(milliseconds(0)));
    ProfileRecord p;
    std::int32_t profile = 0;
    site.engine->GetFullProfileDetails(profile, p, ProfileMode::New);
    p.setProfileName(QStringLiteral("Office"));
    site.engine->PutFullProfileDetails(profile, p, 0);
    for (int i = 0; i < kSystems; ++i) {
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = ClientMode::New;
        site.engine->GetFullClientDetails(key, r, mode, d);
        r.setAddress(hardwareAddressText(addressOf(std::uint32_t(i))));
        site.engine->PutFullClientDetails(key, r, d);
        site.engine->MoveClient(key, profile);
    }
    std::int64_t loaded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        site.engine->PutFullProfileDetails(profile, p, 1); // every system pending again
        state.ResumeTiming();
        site.engine->StartProcessing();
        waitUntil([&] { return site.engine->anything_waiting() == 0; }, seconds(60));
        state.PauseTiming();
        std::int32_t cursor = 0;
        while (site.engine->GetNextClientByProfile(cursor, profile) == 0 && cursor != 0) {
            SystemRecord r;
            SystemDiffRecord d;
            std::uint8_t mode = ClientMode::Read;
            site.engine->GetFullClientDetails(cursor, r, mode, d);
            loaded += r.Status() == SystemStatus::Loaded;
        }
        state.ResumeTiming();
    }
    state.counters["systems"] = kSystems;
    state.counters["loadedPerRun"] = double(loaded) / double(state.iterations());
}
BENCHMARK(BM_Process1000Systems)
    ->Arg(0)
    ->Arg(10)
    ->Arg(150)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
