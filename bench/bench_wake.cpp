// The wake tool's two heavy steps: reading 10,000 addresses from a text file into its list
// (beside a bare loop inserting the same texts into a hash set), and one wake pass over
// 10,000 addresses through the built-in engine's WakeClient to a loopback port, as the tool's
// pass calls it (beside a plain socket sending the same 10,000 magic packets).
// Run by hand: build with -DKESTRANE_BENCH=ON -DCMAKE_BUILD_TYPE=Release, then
// ./bench/bench_wake
#include "localengine/live/waker.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/enginestring.h"
#include "tools/wakelist.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_set>
#include <vector>

namespace {

using namespace kes;

constexpr int kAddresses = 10000;

QString addressText(int n) {
    return QStringLiteral("02%1").arg(n, 10, 16, QChar(u'0')).toUpper();
}

struct AddressFile {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("addresses.txt"));
    AddressFile() {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        for (int i = 0; i < kAddresses; ++i)
            f.write(addressText(i).toLatin1() + "\r\n");
    }
};

void BM_ReadFileIntoList(benchmark::State& state) {
    AddressFile file;
    for (auto _ : state) {
        WakeList list;
        readAddressFile(file.path, list);
        if (list.count() != kAddresses) state.SkipWithError("not every address was read");
        benchmark::DoNotOptimize(list.count());
    }
}
BENCHMARK(BM_ReadFileIntoList)->Unit(benchmark::kMillisecond);

void BM_BareSetInsert(benchmark::State& state) {
    std::vector<QString> texts;
    for (int i = 0; i < kAddresses; ++i)
        texts.push_back(addressText(i));
    for (auto _ : state) {
        std::unordered_set<QString> set;
        for (const QString& t : texts)
            set.insert(t);
        benchmark::DoNotOptimize(set.size());
    }
}
BENCHMARK(BM_BareSetInsert)->Unit(benchmark::kMillisecond);

struct WakeSite {
    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;
    QUdpSocket receiver; // bound so that the port exists; datagrams beyond its buffer drop

    WakeSite() {
        receiver.bind(QHostAddress::LocalHost, 0);
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
        SiteSettings s;
        engine->GetINIFile(s);
        s.setWakeBroadcastAddress({127, 0, 0, 1});
        engine->PutINIFile(s);
        engine->OpenProfilesDatabase();
        engine->OpenClientsDatabase();
        writeEngineSetting(engine->folders().systemBaseFolder(engine->currentServer()) +
                               QStringLiteral("/ZBCLIENT.INI"),
                           QStringLiteral("WakePort"), receiver.localPort());
        // The engine reads a settings file changed in the last two seconds at every call.
        QThread::msleep(2100);
    }
};

void BM_WakePassThroughEngine(benchmark::State& state) {
    WakeSite site;
    WakeList list;
    for (int i = 0; i < kAddresses; ++i)
        list.AddAddress(addressText(i), 0);
    for (auto _ : state) {
        int failed = 0;
        for (const WakeEntry& e : list.entries()) {
            std::int32_t tag = e.tag;
            if (site.engine->WakeClient(ToEngineString(e.address), tag) != 0) ++failed;
        }
        if (failed) state.SkipWithError("a packet was not sent");
    }
}
BENCHMARK(BM_WakePassThroughEngine)->Unit(benchmark::kMillisecond);

void BM_PlainSocketSend(benchmark::State& state) {
    QUdpSocket receiver;
    receiver.bind(QHostAddress::LocalHost, 0);
    std::vector<QByteArray> packets;
    for (int i = 0; i < kAddresses; ++i)
        packets.push_back(magicPacket(*parseHardwareAddress(addressText(i))));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver.localPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        for (const QByteArray& p : packets)
            ::sendto(fd, p.constData(), std::size_t(p.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}
BENCHMARK(BM_PlainSocketSend)->Unit(benchmark::kMillisecond);

} // namespace
