// The job service under load: ten agents cloning one image at once (fairness: every agent's
// rate against the mean), and ten agents uploading captures at once, with the engine's CPU
// time per GB moved (the job service thread: TLS, framing, image file reads or writes).
// The agents are fakes speaking the wire protocol on loopback threads, so the figures are
// the engine's side only. Run by hand: build with -DKESTRANE_BENCH=ON
// -DCMAKE_BUILD_TYPE=Release, then ./bench/bench_jobs
#include "engine/tables.h"
#include "imaging/cloneimage.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;
using namespace kes;

// Ten fake agents run at once in each benchmark, each on its own thread with its own TLS
// connection.
constexpr int kAgents = 10;
// 64 << 20 is 67,108,864 bytes: the clone image size, the disk size each agent reports and each
// capture's source size.
constexpr qint64 kImageBytes = 64 << 20;

// Every JSON frame payload is sent in compact form, with no whitespace.
QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// CPU seconds of this process's thread with the given name.
double threadCpu(const char* name) {
    // Clock ticks per second, to turn the tick counts in /proc stat into seconds.
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const QString& tid :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/") + tid + QStringLiteral("/comm"));
        // Threads whose comm name differs, or whose comm cannot be read, are skipped; the first
        // match wins.
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name) continue;
        QFile stat(QStringLiteral("/proc/self/task/") + tid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // Splitting after the last ')' plus the following space skips the comm field even if it
        // holds spaces or parentheses, so index 0 is the state field and indices 11 and 12 are
        // utime and stime.
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return double(f[11].toLongLong() + f[12].toLongLong()) / double(ticks);
    }
    // With no thread of that name this gives 0, so a before-and-after difference also reads 0.
    return 0;
}

// One fake agent: its socket and the received bytes not yet consumed as whole frames.
struct Agent {
    QSslSocket socket;
    QByteArray in;
    bool connect(quint16 port) {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setProtocol(QSsl::TlsV1_3OrLater);
        // The engine's certificate is not checked, so any certificate it presents is accepted on
        // loopback.
        c.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.setSslConfiguration(c);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        // Blocks up to 10 s; on false the agent's thread returns without recording a rate.
        return socket.waitForEncrypted(10000);
    }
    void send(std::uint8_t type, const QByteArray& payload) {
        char head[5];
        // The 4-byte big-endian length counts the type byte plus the payload: a 10-byte payload is
        // sent as length 11, then the type, 15 bytes in all.
        qToBigEndian(quint32(payload.size() + 1), head);
        head[4] = char(type);
        socket.write(head, 5);
        socket.write(payload);
        // Holds back the sender while more than 4 MiB is queued, so a large upload does not sit
        // whole in the socket's buffer; it gives up waiting when a 10 s wait fails.
        while (socket.bytesToWrite() > 4 << 20 && socket.waitForBytesWritten(10000)) {
        }
    }
    void drain() {
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(10000)) {
        }
    }
    // The next frame's type; its payload in payload.
    int next(QByteArray& payload) {
        for (;;) {
            // A frame is taken only once its full length is buffered; a partial frame stays in
            // `in` until more bytes arrive.
            if (in.size() >= 4) {
                const quint32 length = qFromBigEndian<quint32>(in.constData());
                if (quint32(in.size()) >= 4 + length) {
                    const int type = std::uint8_t(in[4]);
                    // Payload is everything after the length and type bytes, so length - 1 bytes
                    // starting at offset 5.
                    payload = in.mid(5, length - 1);
                    in.remove(0, 4 + length);
                    return type;
                }
            }
            // -1 when nothing arrives within 30 s or the socket fails, which ends the callers'
            // read loops.
            if (!socket.waitForReadyRead(30000)) return -1;
            in.append(socket.readAll());
        }
    }
    // Type 0x01 announces the agent: its address, the job token the engine wrote, and one disk as
    // large as the image.
    void hello(const QString& mac, const QString& token) {
        QJsonObject disk{{"device", "/dev/sda"}, {"size", double(kImageBytes)}, {"serial", "B"}};
        send(0x01, json({{"protocol", 1},
                         {"mac", mac},
                         {"token", token},
                         {"agent", "bench"},
                         {"disks", QJsonArray{disk}}}));
        drain();
    }
};

// A fresh engine in its own temporary folder per benchmark, with the agent executor kept alive for
// the engine's use.
struct Site {
    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;
    std::shared_ptr<AgentExecutor> executor;
    QString store;

    Site() {
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
        SiteSettings s;
        engine->GetINIFile(s);
        // Processing limit 0 (no limit, per the scan benchmark's note), wake-on-LAN off and a
        // process timeout of 10.
        s.setProcessingLimit(0);
        s.setWakeOnLanEnabled(0);
        s.setProcessTimeout(10);
        engine->PutINIFile(s);
        engine->OpenProfilesDatabase();
        engine->OpenClientsDatabase();
        const QString base = engine->folders().systemBaseFolder(engine->currentServer());
        // JobPort is set to 0 here; the port the agents dial is read back through jobPort().
        writeEngineSetting(base + QStringLiteral("/ZBCLIENT.INI"), QStringLiteral("JobPort"), 0);
        executor = engine->useAgents();
        store = base + QStringLiteral("/PQImages");
        QDir().mkpath(store);
    }
    // Makes a new profile and returns its handle; a profile that creates a clone image gets
    // IMAGENAME as its first system parameter name.
    std::int32_t profile(const QString& name, std::uint8_t type, const QString& imageFile,
                         bool creates) {
        ProfileRecord p;
        std::int32_t handle = 0;
        engine->GetFullProfileDetails(handle, p, ProfileMode::New);
        p.setProfileName(name);
        p.setProfileType(type);
        p.setImageFile(imageFile);
        p.setCreatesCloneImage(creates ? 1 : 0);
        if (creates) p.setParam(ParamArray::SystemParamNames, 0, QStringLiteral("IMAGENAME"));
        engine->PutFullProfileDetails(handle, p, 0);
        return handle;
    }
    // Adds a system with the i-th address, optionally giving its first parameter the image name,
    // and moves it into the profile.
    std::int32_t system(int i, std::int32_t profile, const QString& imageName = {}) {
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = ClientMode::New;
        engine->GetFullClientDetails(key, r, mode, d);
        r.setAddress(mac(i));
        if (!imageName.isEmpty()) r.setParameterValue(0, imageName);
        engine->PutFullClientDetails(key, r, d);
        engine->MoveClient(key, profile);
        return key;
    }
    static QString mac(int i) {
        // Address digits are the index in two hex digits, upper case: i = 9 gives 02BE00000009.
        return QStringLiteral("02BE000000%1").arg(i, 2, 16, QChar(u'0')).toUpper();
    }
    // Polls the system's job file for the token for up to about 5 s (5,000 tries, 1 ms apart); an
    // empty string if none appears.
    QString token(int i) {
        const IniFile job(engine->jobFilePath(mac(i)));
        for (int wait = 0; wait < 5000; ++wait) {
            const QString t = job.readString(QStringLiteral("Job"), QStringLiteral("Token"), {});
            if (!t.isEmpty()) return t;
            std::this_thread::sleep_for(1ms);
        }
        return {};
    }
    // Polls with no time limit until the engine reports nothing waiting.
    void waitEnded() {
        while (engine->anything_waiting() != 0)
            std::this_thread::sleep_for(2ms);
    }
};

// Same seed gives the same bytes; only whole 8-byte words are filled, so a trailing n % 8 bytes
// stay zero.
QByteArray randomBytes(qsizetype n, unsigned seed) {
    std::mt19937_64 gen(seed);
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(b.data() + i, &v, 8);
    }
    return b;
}

void reportShares(benchmark::State& state, const std::vector<double>& rates, double cpu,
                  double bytes) {
    // An agent that failed to connect leaves its rate at 0 in `rates`, which pulls down both the
    // mean and the minimum.
    const double mean = std::accumulate(rates.begin(), rates.end(), 0.0) / double(rates.size());
    const double low = *std::min_element(rates.begin(), rates.end());
    state.counters["agent_MBps_min"] = low / 1e6;
    state.counters["agent_MBps_mean"] = mean / 1e6;
    // 1.0 means the slowest agent matched the mean, that is, a perfectly even share.
    state.counters["min_over_mean"] = low / mean;
    // For example 1.3 s of engine CPU over ten 64 MiB transfers (0.671 GB) gives about 1.94 s per
    // GB.
    state.counters["engine_cpu_s_per_GB"] = cpu / (bytes / 1e9);
}

// Ten agents receive the same 64 MiB image (incompressible, so the file is that big) at once.
void BM_TenAgentsClone(benchmark::State& state) {
    Site site;
    const QByteArray disk = randomBytes(kImageBytes, 1);
    {
        imaging::ImageWriter w;
        w.create(QFile::encodeName(site.store + "/CLONE001.PQI").toStdString(),
                 quint64(disk.size()));
        w.write(
            {reinterpret_cast<const std::uint8_t*>(disk.constData()), std::size_t(disk.size())});
        w.finish();
    }
    // The LPC file names the image file to clone; the profile points at this LPC through the
    // server's share path.
    IniFile lpc(site.store + QStringLiteral("/Bench.LPC"));
    lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                    QStringLiteral("CLONE001.PQI"));
    const std::int32_t profile =
        site.profile(QStringLiteral("Bench"), 1,
                     QStringLiteral("\\\\") + site.engine->currentServer() +
                         QStringLiteral("\\KST\\PQImages\\Bench.LPC"),
                     false);
    for (int i = 0; i < kAgents; ++i)
        site.system(i, profile);
    for (auto _ : state) {
        // Starting processing and waiting for the ten tokens is kept out of the timing.
        state.PauseTiming();
        site.engine->StartProcessing();
        std::vector<QString> tokens;
        for (int i = 0; i < kAgents; ++i)
            tokens.push_back(site.token(i));
        std::vector<double> rates(kAgents);
        double moved = 0;
        std::atomic<qint64> total{0};
        // Engine CPU is read just before the agents start, so only their transfer is charged to
        // it.
        const double cpuBefore = threadCpu("job service");
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int i = 0; i < kAgents; ++i)
            threads.emplace_back([&, i] {
                Agent a;
                if (!a.connect(site.engine->jobPort())) return;
                a.hello(Site::mac(i), tokens[std::size_t(i)]);
                QByteArray payload;
                qint64 bytes = 0;
                auto start = steady_clock::now();
                bool first = true;
                for (int type; (type = a.next(payload)) >= 0;) {
                    if (type == 0x10) {
                        // The rate's clock starts at the first data frame (0x10), so connecting
                        // and the handshake are not counted; 0x11 ends the stream.
                        if (first) start = steady_clock::now(), first = false;
                        bytes += payload.size();
                    } else if (type == 0x11)
                        break;
                }
                const double seconds = duration<double>(steady_clock::now() - start).count();
                rates[std::size_t(i)] = double(bytes) / seconds;
                total += bytes;
                // Reports success with the bytes received, then waits for the engine's final
                // frame.
                a.send(0x04, json({{"ok", true}, {"written", double(bytes)}}));
                a.drain();
                a.next(payload); // DONE
            });
        for (auto& t : threads)
            t.join();
        state.PauseTiming();
        const double cpu = threadCpu("job service") - cpuBefore;
        // Waiting for the job to end is left untimed, after the CPU reading, so the engine's
        // cleanup does not count.
        site.waitEnded();
        moved = double(total.load());
        reportShares(state, rates, cpu, moved);
        // Adds to the bytes already reported rather than replacing them.
        state.SetBytesProcessed(state.bytes_processed() + std::int64_t(moved));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TenAgentsClone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten agents upload a 64 MiB capture each at once (raw chunks: the most bytes to check).
void BM_TenAgentsCapture(benchmark::State& state) {
    Site site;
    const std::int32_t profile = site.profile(QStringLiteral("Deploy Center"), 1, {}, true);
    for (int i = 0; i < kAgents; ++i) {
        const QString name = QStringLiteral("Donor%1").arg(i);
        // Each donor gets its own LPC naming a distinct image, CLONE010.PQI to CLONE019.PQI (i +
        // 10 in three digits), and the system's parameter holds that donor's name.
        IniFile lpc(site.store + u'/' + name + QStringLiteral(".LPC"));
        lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                        QStringLiteral("CLONE%1.PQI").arg(i + 10, 3, 10, QChar(u'0')));
        site.system(i, profile, name);
    }
    // 4 MiB chunks: a 64 MiB capture is 16 chunks.
    constexpr int kChunk = 4 << 20;
    const QByteArray chunk = randomBytes(kChunk, 2);
    // All chunks are the same bytes, so one SHA-256 serves every chunk header.
    const QByteArray hash = QCryptographicHash::hash(chunk, QCryptographicHash::Sha256);
    for (auto _ : state) {
        state.PauseTiming();
        site.engine->StartProcessing();
        std::vector<QString> tokens;
        for (int i = 0; i < kAgents; ++i)
            tokens.push_back(site.token(i));
        std::vector<double> rates(kAgents);
        std::atomic<qint64> total{0};
        const double cpuBefore = threadCpu("job service");
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int i = 0; i < kAgents; ++i)
            threads.emplace_back([&, i] {
                Agent a;
                if (!a.connect(site.engine->jobPort())) return;
                a.hello(Site::mac(i), tokens[std::size_t(i)]);
                QByteArray payload;
                // The job frame must arrive before the upload starts; its content is not used.
                a.next(payload); // JOB
                const auto start = steady_clock::now();
                a.send(0x20, json({{"sourceSize", double(kImageBytes)}, {"chunkSize", kChunk}}));
                qint64 bytes = 0;
                for (quint64 c = 0; c < quint64(kImageBytes / kChunk); ++c) {
                    // 45-byte chunk header: 8-byte little-endian index, a byte set to 2 at offset
                    // 8, a 4-byte little-endian length at 9 and the 32-byte hash at 13.
                    QByteArray frame(45, '\0');
                    qToLittleEndian(c, frame.data());
                    frame[8] = 2;
                    qToLittleEndian(quint32(kChunk), frame.data() + 9);
                    std::memcpy(frame.data() + 13, hash.constData(), 32);
                    a.send(0x21, frame + chunk);
                    bytes += kChunk;
                }
                // Type 0x22 closes the upload with the chunk count, then 0x04 reports the result.
                a.send(0x22, json({{"chunks", double(kImageBytes / kChunk)}}));
                a.send(0x04, json({{"ok", true}, {"written", 0}}));
                a.drain();
                a.next(payload); // DONE, after the engine stored the image
                // The rate runs until DONE arrives, so it includes the time the engine takes to
                // store the image.
                rates[std::size_t(i)] =
                    double(bytes) / duration<double>(steady_clock::now() - start).count();
                total += bytes;
            });
        for (auto& t : threads)
            t.join();
        state.PauseTiming();
        const double cpu = threadCpu("job service") - cpuBefore;
        site.waitEnded();
        reportShares(state, rates, cpu, double(total.load()));
        state.SetBytesProcessed(total.load());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TenAgentsCapture)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The Qt application object exists for the whole run, before any benchmark creates sockets or
    // an engine.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
