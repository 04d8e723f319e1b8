/*
 * Shared setup for the job service tests: AgentJobsTest builds a LocalEngine in a temporary
 * folder, writes short timings and JobPort 0, and turns on agent processing, while FakeAgent plays
 * the deployment agent over TLS on loopback. A test adds profiles and systems through the engine's
 * record calls, starts processing, waits with waitingForAgent until the system's job file holds a
 * token, then connects a FakeAgent pinned to the engine's fingerprint, sends HELLO with that token
 * and reads the JOB back. Every frame is a 4-byte big-endian length counting the type byte, then
 * the type, then the payload; send writes that layout and next reassembles it. The polling helpers
 * (eventually, ended, status, waitingForAgent) retry until the engine's state changes, because the
 * engine answers while the test waits.
 */
#pragma once
// What the job service tests share: a fake agent speaking the wire protocol with QSslSocket,
// and an engine processing through its job service on a loopback port.
#include "engine/tables.h"
#include "evidence/certificate.h"
#include "imaging/cloneimage.h"
#include "localengine/live/registration.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

namespace kes {
namespace {

using namespace std::chrono_literals;

// Checks every 2 ms until the limit, then once more afterwards, so a condition that turns true
// right at the deadline still counts.
template <class F> bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

namespace Frame {
constexpr std::uint8_t Hello = 0x01, Job = 0x02, Progress = 0x03, Result = 0x04, Refused = 0x05,
                       Done = 0x06, Prompt = 0x07, Register = 0x08, ImageData = 0x10,
                       ImageEnd = 0x11, CaptureBegin = 0x20, Chunk = 0x21, CaptureEnd = 0x22;
}

inline QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A deployment agent as far as the wire goes.
class FakeAgent {
public:
    // Connects (from the loopback address given, else the system's choice) and checks the
    // engine's certificate against the pin.
    bool connect(quint16 port, const QString& fingerprint, const QString& from = {}) {
        // Chain checking is off: the engine's certificate is accepted only by comparing its
        // SHA-256 fingerprint with the pin below.
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setProtocol(QSsl::TlsV1_3OrLater);
        c.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.setSslConfiguration(c);
        // Binding first chooses the connection's source address; a failed bind makes connect
        // return false without connecting.
        if (!from.isEmpty() && !socket.bind(QHostAddress(from))) return false;
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!socket.waitForEncrypted(5000)) return false;
        const QByteArray der = socket.peerCertificate().toDer();
        // Lowercase hex of the SHA-256 of the DER certificate, 64 characters, compared as text
        // with the given fingerprint.
        return QString::fromLatin1(
                   QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex()) ==
               fingerprint;
    }
    void send(std::uint8_t type, const QByteArray& payload) {
        char head[5];
        // The length counts the type byte as well as the payload: an empty payload of type 0x01
        // goes out as 00 00 00 01 01.
        qToBigEndian(quint32(payload.size() + 1), head);
        head[4] = char(type);
        socket.write(head, 5);
        socket.write(payload);
        socket.flush();
        // Waits until the socket's buffer has drained or a wait times out, so the frame has left
        // before the test's next step.
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
        }
    }
    // Default disk size 64 << 20 = 67108864 bytes; it goes into JSON as a double.
    void hello(const QString& mac, const QString& token, qint64 diskSize = 64 << 20,
               const QString& serial = QStringLiteral("DISK-1")) {
        QJsonObject disk{{QStringLiteral("device"), QStringLiteral("/dev/sda")},
                         {QStringLiteral("size"), double(diskSize)},
                         {QStringLiteral("model"), QStringLiteral("Lab disk")},
                         {QStringLiteral("serial"), serial}};
        send(Frame::Hello, json({{QStringLiteral("protocol"), 1},
                                 {QStringLiteral("mac"), mac},
                                 {QStringLiteral("token"), token},
                                 {QStringLiteral("agent"), QStringLiteral("fake")},
                                 {QStringLiteral("disks"), QJsonArray{disk}}}));
    }
    // The next frame, or nothing when none comes within the time or the connection ends.
    std::optional<std::pair<std::uint8_t, QByteArray>> next(int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Example: header 00 00 00 03 with type 0x04 needs 7 bytes; the payload is the 2 bytes
            // from offset 5 and all 7 are removed. Bytes after the frame stay in `in` for the next
            // call.
            if (in.size() >= 4) {
                const quint32 length = qFromBigEndian<quint32>(in.constData());
                if (quint32(in.size()) >= 4 + length) {
                    auto f = std::make_pair(std::uint8_t(in[4]), in.mid(5, length - 1));
                    in.remove(0, 4 + length);
                    return f;
                }
            }
            // The deadline is checked only after the buffer has been searched, so a frame already
            // buffered is returned even when the time is up.
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            // Gives up early only when nothing arrived within 50 ms and the socket is no longer
            // connected; while it is still connected, the loop keeps waiting until the deadline.
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(50) &&
                socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
                return std::nullopt;
            in.append(socket.readAll());
        }
    }
    QJsonObject nextJson(std::uint8_t expected) {
        auto f = next();
        // Failures are recorded with EXPECT, not ASSERT, so the test goes on with an empty object
        // and its own checks on the fields fail next.
        EXPECT_TRUE(f.has_value()) << "no frame, expected " << int(expected);
        if (!f) return {};
        // On a wrong type the payload is printed, which shows a REFUSED frame's error in place of
        // the frame expected.
        EXPECT_EQ(int(f->first), int(expected)) << f->second.constData();
        return QJsonDocument::fromJson(f->second).object();
    }
    // Whether the engine closed the connection (after what it sent).
    bool closedByEngine(int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // Keeps reading while it waits, so frames sent just before the close stay in `in` for
            // next().
            if (socket.state() == QAbstractSocket::UnconnectedState) return true;
            socket.waitForReadyRead(20);
            in.append(socket.readAll());
        }
        return socket.state() == QAbstractSocket::UnconnectedState;
    }

    QSslSocket socket;
    // Received bytes not yet taken as frames; a test that reconnects the same agent clears it
    // first.
    QByteArray in;
};

// CHUNK payload: 8-byte little-endian index, 1-byte kind, 4-byte little-endian plain size, 32-byte
// SHA-256 of the plain bytes (45 header bytes), then the stored bytes; sendCapture uses kind 2
// with the raw bytes, 0 with nothing stored, and 1 with zstd output.
inline QByteArray chunkFrame(quint64 index, std::uint8_t kind, const QByteArray& plain,
                             const QByteArray& stored) {
    QByteArray p(8 + 1 + 4 + 32, '\0');
    qToLittleEndian(index, p.data());
    p[8] = char(kind);
    qToLittleEndian(quint32(plain.size()), p.data() + 9);
    const QByteArray hash = QCryptographicHash::hash(plain, QCryptographicHash::Sha256);
    std::memcpy(p.data() + 13, hash.constData(), 32);
    return p + stored;
}

inline QByteArray randomBytes(qsizetype n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so images and donors built from it are
    // reproducible.
    std::mt19937 gen(seed);
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(gen() & 0xff);
    return b;
}

inline unsigned mode(const QString& path) {
    struct stat st {};
    // Only the permission bits, such as 0600; a failed stat gives 0, so a missing file never
    // matches an expected mode.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

inline QString macText(std::uint8_t last) {
    // Lab addresses 02:00:00:00:00:<last>; for last 0x71 the engine's certificate shows
    // "020000000071".
    return hardwareAddressText(HardwareAddress{0x02, 0x00, 0x00, 0x00, 0x00, last});
}

class AgentJobsTest : public ::testing::Test {
public:
    void SetUp() override {
        dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(dir->isValid());
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir->path(), {}});
        SiteSettings settings;
        ASSERT_EQ(engine->GetINIFile(settings), 0);
        // A process time-out of 1 with a minute of 200 ms (set below through the executor) makes a
        // silent agent fail after about 200 ms.
        settings.setProcessTimeout(1);
        settings.setWakeOnLanEnabled(0);
        ASSERT_EQ(engine->PutINIFile(settings), 0);
        ASSERT_EQ(engine->OpenProfilesDatabase(), 0);
        ASSERT_EQ(engine->OpenClientsDatabase(), 0);
        // JobPort 0 lets the service take a free port; jobPort() must then report the real one,
        // which SetUp checks is not 0.
        ASSERT_TRUE(writeEngineSetting(base() + QStringLiteral("/ZBCLIENT.INI"),
                                       QStringLiteral("JobPort"), 0));
        QString why;
        // Null on failure, with the reason in why; the executor is kept so tests can change the
        // minute and look at sessions.
        executor = engine->useAgents(&why);
        ASSERT_TRUE(executor) << qPrintable(why);
        executor->setMinuteLength(minute);
        ASSERT_NE(engine->jobPort(), 0);
        ASSERT_EQ(engine->jobFingerprint().size(), 64);
    }
    void TearDown() override { engine->TerminateProgram(); }

    QString base() const { return engine->folders().systemBaseFolder(engine->currentServer()); }
    QString store() const { return base() + QStringLiteral("/PQImages"); }
    // A file of the site as a profile names it: \\server\KST\<rest>.
    QString siteText(const QString& rest) const {
        // Example: server S and rest "PQImages\\Gold.LPC" give \\S\KST\PQImages\Gold.LPC.
        return QStringLiteral("\\\\") + engine->currentServer() + QStringLiteral("\\KST\\") + rest;
    }

    std::int32_t addProfile(const QString& name, std::uint8_t type, const QString& imageFile = {},
                            std::uint8_t createsImage = 0) {
        ProfileRecord p;
        std::int32_t handle = 0;
        // Handle 0 in New mode fills a fresh record; PutFullProfileDetails then stores it and sets
        // the handle returned.
        EXPECT_EQ(engine->GetFullProfileDetails(handle, p, ProfileMode::New), 0);
        p.setProfileName(name);
        p.setProfileType(type);
        p.setImageFile(imageFile);
        p.setCreatesCloneImage(createsImage);
        // For image-creating profiles the first system parameter is named IMAGENAME; addSystem's
        // imageName fills the matching first value of the system.
        if (createsImage) p.setParam(ParamArray::SystemParamNames, 0, QStringLiteral("IMAGENAME"));
        p.setParam(ParamArray::ProfileParamNames, 0, QStringLiteral("TIMEZONE"));
        // Each profile carries TIMEZONE=085; the install test expects it back in the JOB's env as
        // ZPRO_TIMEZONE.
        p.setParam(ParamArray::ProfileParamValues, 0, QStringLiteral("085"));
        EXPECT_EQ(engine->PutFullProfileDetails(handle, p, 0), 0);
        return handle;
    }
    std::int32_t addSystem(std::uint8_t last, std::int32_t profile, std::uint8_t restart = 0,
                           const QString& imageName = {}) {
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = ClientMode::New;
        EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        r.setAddress(macText(last));
        r.setForcedRestart(restart);
        if (!imageName.isEmpty()) r.setParameterValue(0, imageName);
        EXPECT_EQ(engine->PutFullClientDetails(key, r, d), 0);
        // Places the system under the profile whose job processing will run for it.
        EXPECT_EQ(engine->MoveClient(key, profile), 0);
        return key;
    }
    SystemRecord read(std::int32_t key) {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        return r;
    }
    // In its network boot, with its job file written.
    bool waitingForAgent(std::int32_t key) {
        return eventually([&] {
            // RPL status 1 and the job file are polled together, because the status can change
            // before the file is written.
            if (engine->GetClientRPLStatus(key) != 1) return false;
            return QFileInfo::exists(engine->jobFilePath(read(key).Address()));
        });
    }
    // The token the engine wrote into the system's job file.
    QString tokenFromJobFile(std::uint8_t last) {
        const IniFile file(engine->jobFilePath(macText(last)));
        // Read from [Job] Token; empty when the file or entry is absent.
        return file.readString(QStringLiteral("Job"), QStringLiteral("Token"), {});
    }
    struct Line {
        // Stays -1 when the system's key is not among the status lines.
        std::int32_t state = -1;
        QString text;
    };
    Line status(std::int32_t key) {
        Line found;
        // Walks GetClientStatus up to 100 times, stopping at the first non-zero return; when a key
        // appears more than once, the last line seen wins.
        for (int i = 0; i < 100; ++i) {
            std::int32_t first = 0, second = 0, k = 0, last = 0;
            QString text, system, profile;
            const std::int32_t rc =
                engine->GetClientStatus(first, second, text, system, profile, k, last);
            if (rc != 0) break;
            if (k == key) found = {first, text};
        }
        return found;
    }
    // The one signed certificate (or report) of a system, checked against the site's key.
    QJsonObject onlyCertificate(std::int32_t key) {
        QStringList files;
        QString publicKey;
        EXPECT_EQ(engine->GetDisposalCertificates(key, files, publicKey), 0);
        EXPECT_EQ(files.size(), 1) << qPrintable(files.join(u' '));
        if (files.size() != 1) return {};
        QFile pem(publicKey);
        EXPECT_TRUE(pem.open(QIODevice::ReadOnly)) << qPrintable(publicKey);
        // The signature is checked against the PEM public key file the engine names; a failure is
        // recorded, and the record is returned either way.
        const evidence::Checked c = evidence::checkSignedRecord(files.front(), pem.readAll());
        EXPECT_TRUE(c.ok) << qPrintable(c.reason);
        return c.record;
    }
    bool ended() {
        // Done once no system is left waiting in processing, within eventually's 10 s.
        return eventually([&] { return engine->anything_waiting() == 0; });
    }
    // Connects a fake agent for a system and has its HELLO accepted: the JOB comes back.
    QJsonObject startAgent(FakeAgent& agent, std::uint8_t last, qint64 diskSize = 64 << 20) {
        EXPECT_TRUE(agent.connect(engine->jobPort(), engine->jobFingerprint()));
        agent.hello(macText(last), tokenFromJobFile(last), diskSize);
        return agent.nextJson(Frame::Job);
    }
    void result(FakeAgent& agent, bool ok, const QJsonObject& extra = {}) {
        QJsonObject r = extra;
        r.insert(QStringLiteral("ok"), ok);
        // A failure without its own error gets "disk write failed", which the disposal tests then
        // expect in both status and report.
        if (!ok && !r.contains(QStringLiteral("error")))
            r.insert(QStringLiteral("error"), QStringLiteral("disk write failed"));
        agent.send(Frame::Result, json(r));
    }

    // The engine's minute in these tests, handed to the executor in SetUp.
    std::chrono::milliseconds minute{200};
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<LocalEngine> engine;
    std::shared_ptr<AgentExecutor> executor;
};

} // namespace
} // namespace kes
