// The engine's live side over loopback: scanning, waking and processing, with the clock
// and the executor injected.
#include "engine/tables.h"
#include "localengine/live/dhcp.h"
#include "localengine/live/registration.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace kes {
namespace {

using namespace std::chrono_literals;

// Polls a condition for at most five seconds.
template <class F> bool eventually(F condition) {
    // The deadline is fixed once per call. The loop sleeps 2 ms between checks, so a condition is
    // tried roughly 2500 times before the deadline passes.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline, so a condition that turns true during the final sleep
    // still counts as met.
    return condition();
}

// The first byte 0x02 makes a locally administered unicast address, so only the last byte varies:
// mac(0x10) is 02:00:00:00:00:10.
HardwareAddress mac(std::uint8_t last) {
    return {0x02, 0x00, 0x00, 0x00, 0x00, last};
}

// Each test gets a fresh temporary site folder and engine. SetUp reads the site settings into
// `settings`, opens the profiles and clients databases, and then writes the scan settings straight
// into ZBCLIENT.INI.
class LiveEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old engine goes first because LimitHolds calls SetUp again on the same fixture.
        // Replacing `dir` deletes the previous folder, so no engine may still be using it.
        engine.reset();
        dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(dir->isValid());
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir->path(), {}});
        // `settings` now holds the site's current values, so putSettings writes back these values
        // plus whatever the test changed.
        ASSERT_EQ(engine->GetINIFile(settings), 0);
        ASSERT_EQ(engine->OpenProfilesDatabase(), 0);
        ASSERT_EQ(engine->OpenClientsDatabase(), 0);
        // Loopback only, any free port.
        ASSERT_TRUE(writeEngineSetting(settingsPath(), QStringLiteral("ScanPort"), 0));
        // The scan listener is pinned to 127.0.0.1. With ScanPort 0 the port really bound is only
        // known afterwards, through scanPort().
        ASSERT_TRUE(IniFile(settingsPath())
                        .writeString(QStringLiteral("Engine"), QStringLiteral("ScanAddress"),
                                     QStringLiteral("127.0.0.1")));
    }
    // TerminateProgram ends scanning and processing (see TerminateEndsEverything), so no worker
    // thread is left running when the fixture goes away.
    void TearDown() override { engine->TerminateProgram(); }

    // The settings file of the current server. writeEngineSetting and IniFile edit it directly,
    // without going through PutINIFile.
    QString settingsPath() const {
        return engine->folders().systemBaseFolder(engine->currentServer()) +
               QStringLiteral("/ZBCLIENT.INI");
    }

    // An ASSERT inside a void helper returns only from the helper, so the test goes on after a
    // failed write, with the failure recorded.
    void putSettings() { ASSERT_EQ(engine->PutINIFile(settings), 0); }

    // Sends the datagrams to the scan port, waits until each has been read and either
    // dropped or handed to the engine, then stops the scan.
    void scan(const std::vector<QByteArray>& datagrams) {
        // StartScan binds the port. Each scan call starts and stops its own scan, so a test can
        // scan several times.
        ASSERT_EQ(engine->StartScan(), 0);
        const quint16 port = engine->scanPort();
        ASSERT_NE(port, 0);
        // The counters are compared as differences from this snapshot, so an earlier scan in the
        // same test does not upset the wait.
        const auto before = engine->scanStatistics();
        QUdpSocket out;
        for (const QByteArray& d : datagrams)
            out.writeDatagram(d, QHostAddress::LocalHost, port);
        // With 5 datagrams sent, the wait needs `datagrams` up by exactly 5 and handled plus
        // dropped up by 5. Every datagram must be fully dealt with before the scan is stopped.
        EXPECT_TRUE(eventually([&] {
            const auto now = engine->scanStatistics();
            return now.datagrams == before.datagrams + datagrams.size() &&
                   now.handled + now.dropped == before.handled + before.dropped + datagrams.size();
        }));
        ASSERT_EQ(engine->StopScan(), 0);
        // An unchanged `discarded` count shows that stopping threw nothing away, since every
        // datagram was finished before StopScan.
        EXPECT_EQ(engine->scanStatistics().discarded, before.discarded);
    }

    // Calls GetNewlyScannedClient until it returns a nonzero code or a key of 0, which ends the
    // list. lastStatus receives that ending code: 0 when the queue simply ran empty, or an engine
    // code such as NoFreeSystemName. The 100000 cap only stops a runaway loop.
    std::vector<std::int32_t> drainScanned(std::int32_t* lastStatus = nullptr) {
        std::vector<std::int32_t> keys;
        for (int i = 0; i < 100000; ++i) {
            std::int32_t key = -1;
            const std::int32_t rc = engine->GetNewlyScannedClient(key);
            if (rc != 0 || key == 0) {
                if (lastStatus) *lastStatus = rc;
                break;
            }
            keys.push_back(key);
        }
        return keys;
    }

    // A failed read records a test failure and returns a default-constructed record, so later
    // checks fail on its fields instead of crashing.
    SystemRecord read(std::int32_t key) {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        return r;
    }

    // Read in New mode with key 0 gives a blank record. Putting it stores the system, and the key
    // comes back through the reference.
    std::int32_t addSystem(const QString& address) {
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = ClientMode::New;
        EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        r.setAddress(address);
        EXPECT_EQ(engine->PutFullClientDetails(key, r, d), 0);
        return key;
    }

    // Same pattern for profiles: New mode gives a blank profile, and the handle of the stored
    // profile is returned.
    std::int32_t addProfile(const QString& name) {
        ProfileRecord p;
        std::int32_t handle = 0;
        EXPECT_EQ(engine->GetFullProfileDetails(handle, p, ProfileMode::New), 0);
        p.setProfileName(name);
        EXPECT_EQ(engine->PutFullProfileDetails(handle, p, 0), 0);
        return handle;
    }

    // Systems assigned to one profile (status "Update pending").
    std::vector<std::int32_t> assigned(int count, std::int32_t* profileOut = nullptr) {
        // Each call creates another profile named Office. The systems get addresses from
        // 02:00:00:00:00:10 upward, so a count above 240 would wrap the last byte and repeat
        // addresses.
        std::int32_t profile = addProfile(QStringLiteral("Office"));
        if (profileOut) *profileOut = profile;
        std::vector<std::int32_t> keys;
        for (int i = 0; i < count; ++i) {
            std::int32_t key = addSystem(hardwareAddressText(mac(std::uint8_t(0x10 + i))));
            EXPECT_EQ(engine->MoveClient(key, profile), 0);
            keys.push_back(key);
        }
        return keys;
    }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<LocalEngine> engine;
    SiteSettings settings;
};

// ---- Scanning -------------------------------------------------------------------------

TEST_F(LiveEngineTest, ScanReportsEachNewSystemOnce) {
    // mac(9) is known before the scan. Of the five datagrams, mac(1) appears twice, as a discover
    // and as a request, so exactly three new keys are expected: mac(1), mac(2) and mac(3).
    const std::int32_t known = addSystem(hardwareAddressText(mac(9)));
    scan({buildPxeRequest(mac(1)), buildPxeRequest(mac(2)),
          buildPxeRequest(mac(1), DhcpType::Request), buildPxeRequest(mac(3)),
          buildPxeRequest(mac(9))});
    std::int32_t last = -1;
    const auto keys = drainScanned(&last);
    // 0 means the drain ended on an empty queue, not on an error code.
    EXPECT_EQ(last, 0);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(std::set<std::int32_t>(keys.begin(), keys.end()).size(), 3u);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), known), 0);
    std::set<QString> addresses;
    for (std::int32_t key : keys) {
        const SystemRecord r = read(key);
        addresses.insert(r.Address());
        // New systems get a generated name beginning with KST, no profile, and status 0.
        EXPECT_TRUE(r.Name().startsWith(QStringLiteral("KST"))) << r.Name().toStdString();
        EXPECT_EQ(r.ProfileIndex(), NoProfile);
        EXPECT_EQ(r.Status(), 0);
    }
    EXPECT_EQ(addresses,
              (std::set<QString>{hardwareAddressText(mac(1)), hardwareAddressText(mac(2)),
                                 hardwareAddressText(mac(3))}));
    // Reported once: a second scan with the same PCs finds nothing new.
    scan({buildPxeRequest(mac(1)), buildPxeRequest(mac(2))});
    EXPECT_TRUE(drainScanned().empty());
}

// Boot requests are noted for every address, known or new, with their arrival time; a
// registration alone is no boot, and a time after the last request sees nothing.
TEST_F(LiveEngineTest, NetworkBootsAreNotedFromBootRequests) {
    // A known system joins the scan to show that its boots are noted too. A null QDateTime asks
    // for every note, and there are none before any scan.
    addSystem(hardwareAddressText(mac(9)));
    std::vector<NetworkBootSeen> boots;
    ASSERT_EQ(engine->GetNetworkBoots(QDateTime(), boots), 0);
    EXPECT_TRUE(boots.empty());

    // Each bound is widened by 1 ms, so arrival times stamped right at the edge of the window
    // still pass the GE and LE checks.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    Registration reg;
    reg.address = mac(4);
    reg.serial = QStringLiteral("S4");
    // mac(4) only registers, so the notes should hold two addresses, mac(1) and mac(9). The
    // request type counts as a boot just like a discover.
    scan({buildPxeRequest(mac(1)), buildPxeRequest(mac(9), DhcpType::Request), reg.toDatagram()});
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
    ASSERT_EQ(engine->GetNetworkBoots(before, boots), 0);
    std::map<QString, QDateTime> seen;
    for (const NetworkBootSeen& b : boots)
        seen[b.address] = b.seen;
    EXPECT_EQ(seen.size(), 2u);
    for (const QString& a : {hardwareAddressText(mac(1)), hardwareAddressText(mac(9))}) {
        ASSERT_TRUE(seen.count(a)) << a.toStdString();
        EXPECT_GE(seen[a], before);
        EXPECT_LE(seen[a], after);
    }
    // Asking from a time after the last request must return an empty list.
    ASSERT_EQ(engine->GetNetworkBoots(after, boots), 0);
    EXPECT_TRUE(boots.empty());
}

// The boot notes are bounded: past the limit the older notes are forgotten, never the boot
// just taken.
TEST_F(LiveEngineTest, NetworkBootNotesStayWithinTheirLimit) {
    // The third Options field is the limit under test (4 here). The old engine is terminated
    // first, as TearDown would do. The scan settings written in SetUp stay in the site folder's
    // file.
    engine->TerminateProgram();
    engine.reset();
    engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir->path(), {}, 4});
    ASSERT_EQ(engine->OpenProfilesDatabase(), 0);
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    std::vector<QByteArray> requests;
    for (std::uint8_t i = 1; i <= 10; ++i)
        requests.push_back(buildPxeRequest(mac(i)));
    scan(requests);
    std::vector<NetworkBootSeen> boots;
    ASSERT_EQ(engine->GetNetworkBoots(QDateTime(), boots), 0);
    // Only the bounds are fixed: between one and four notes, and one of them must be mac(10), the
    // last request sent.
    EXPECT_GE(boots.size(), 1u);
    EXPECT_LE(boots.size(), 4u);
    const QString last = hardwareAddressText(mac(10));
    EXPECT_TRUE(std::any_of(boots.begin(), boots.end(),
                            [&](const NetworkBootSeen& b) { return b.address == last; }));
}

TEST_F(LiveEngineTest, RegistrationLandsInTheRecord) {
    // The known system mac(5) should take every field of its registration. Unknown mac(6) sends
    // only a serial.
    const std::int32_t known = addSystem(hardwareAddressText(mac(5)));
    Registration r;
    r.address = mac(5);
    r.serial = QStringLiteral("SN-5");
    r.model = QStringLiteral("Tower 5");
    r.ramMB = 2048;
    r.diskMB = 250000;
    r.networkCard = QStringLiteral("8086100E");
    r.video = QStringLiteral("10DE0640");
    r.raid = true;
    r.biosLevel = QStringLiteral("1.2");
    r.ecLevel = QStringLiteral("0.9");
    r.contact = QStringLiteral("Desk 5");
    r.location = QStringLiteral("Lab");
    r.comments = QStringLiteral("typed at the prompt");
    r.requestedProfile = QStringLiteral("Office");
    r.requestedProfileDate = QStringLiteral("20261201");
    Registration fresh;
    fresh.address = mac(6);
    fresh.serial = QStringLiteral("SN-6");
    scan({r.toDatagram(), fresh.toDatagram()});

    const SystemRecord s = read(known);
    EXPECT_EQ(s.SerialNumber(), QStringLiteral("SN-5"));
    EXPECT_EQ(s.Model(), QStringLiteral("Tower 5"));
    EXPECT_EQ(s.RamSize(), 2048);
    EXPECT_EQ(s.DiskSize(), 250000);
    EXPECT_EQ(s.NetworkCard(), QStringLiteral("8086100E"));
    EXPECT_EQ(s.Video(), QStringLiteral("10DE0640"));
    EXPECT_EQ(s.RaidDetected(), 1);
    EXPECT_EQ(s.BiosLevel(), QStringLiteral("1.2"));
    EXPECT_EQ(s.EcLevel(), QStringLiteral("0.9"));
    EXPECT_EQ(s.Contact(), QStringLiteral("Desk 5"));
    EXPECT_EQ(s.Location(), QStringLiteral("Lab"));
    EXPECT_EQ(s.Comment(), QStringLiteral("typed at the prompt"));
    EXPECT_EQ(s.RequestedProfileName(), QStringLiteral("Office"));
    EXPECT_EQ(s.RequestedProfileDate(), QStringLiteral("20261201"));

    // An unknown PC that registers is a new system, reported like a scanned one.
    const auto keys = drainScanned();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(read(keys[0]).Address(), hardwareAddressText(mac(6)));
    EXPECT_EQ(read(keys[0]).SerialNumber(), QStringLiteral("SN-6"));
}

TEST_F(LiveEngineTest, BadPacketsAreDroppedAndCounted) {
    // Each bad datagram breaks one rule: cut to 200 bytes, the first byte of the magic cookie
    // (right after the fixed DHCP header) zeroed, the vendor class text changed, the hardware
    // address length at offset 2 set to 8, 2000 zero bytes added before the final byte, a
    // registration with the non-hex digit G, and 9000 braces.
    QByteArray truncated = buildPxeRequest(mac(1)).left(200);
    QByteArray cookie = buildPxeRequest(mac(2));
    cookie[kDhcpFixedHeader] = 0;
    QByteArray notPxe = buildPxeRequest(mac(3));
    // The replacement text has the same length, so only the class text differs and the packet size
    // stays valid.
    notPxe.replace("PXEClient", "HTTPClien");
    QByteArray hlen = buildPxeRequest(mac(4));
    hlen[2] = 8;
    QByteArray oversized = buildPxeRequest(mac(5));
    oversized.insert(oversized.size() - 1, QByteArray(2000, char(0)));
    const std::vector<QByteArray> bad = {
        truncated,
        cookie,
        notPxe,
        hlen,
        oversized,
        QByteArray(R"({"type":"register","mac":"02000000000G"})"),
        QByteArray(9000, '{'),
    };
    std::vector<QByteArray> all = bad;
    all.push_back(buildPxeRequest(mac(7)));
    const auto before = engine->scanStatistics();
    scan(all);
    const auto after = engine->scanStatistics();
    // Every bad datagram counts as dropped, and only the good mac(7) request counts as a boot
    // request.
    EXPECT_EQ(after.dropped - before.dropped, bad.size());
    EXPECT_EQ(after.bootRequests - before.bootRequests, 1u);
    const auto keys = drainScanned();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(read(keys[0]).Address(), hardwareAddressText(mac(7)));
}

// Requests from addresses no PC has, and registrations carrying control characters, never
// become or change a system: they are dropped and counted.
TEST_F(LiveEngineTest, NoPcAddressesAndControlTextsAreDroppedAndCounted) {
    const std::int32_t known = addSystem(hardwareAddressText(mac(5)));
    // All-zero, broadcast, IPv4 multicast (01:00:5E) and IPv6 multicast (33:33). None of them can
    // belong to a single network card.
    const HardwareAddress noPc[] = {
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01},
        {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
    };
    std::vector<QByteArray> bad;
    for (const HardwareAddress& a : noPc) {
        // Both a discover and a request for each of the four addresses: eight boot requests, which
        // should all land in the notPc counter.
        bad.push_back(buildPxeRequest(a));
        bad.push_back(buildPxeRequest(a, DhcpType::Request));
    }
    const std::size_t noPcRequests = bad.size();
    Registration fromGroup;
    // The remaining four registrations are rejected for their content: one comes from a multicast
    // address, and the others carry NUL, ESC or DEL inside a field.
    fromGroup.address = noPc[2];
    fromGroup.serial = QStringLiteral("GROUP");
    bad.push_back(fromGroup.toDatagram());
    Registration nul;
    nul.address = mac(5);
    nul.serial = QStringLiteral("SN") + QChar(u'\0') + QStringLiteral("5");
    bad.push_back(nul.toDatagram());
    Registration escape;
    escape.address = mac(5);
    escape.contact = QStringLiteral("\x1b[2J");
    bad.push_back(escape.toDatagram());
    Registration del;
    del.address = mac(6); // unknown: would be a new system
    del.model = QStringLiteral("Tower\x7f");
    bad.push_back(del.toDatagram());

    std::vector<QByteArray> all = bad;
    all.push_back(buildPxeRequest(mac(7)));
    const auto before = engine->scanStatistics();
    scan(all);
    const auto after = engine->scanStatistics();
    EXPECT_EQ(after.dropped - before.dropped, bad.size());
    EXPECT_EQ(after.notPc - before.notPc, noPcRequests);
    // A rejected registration does not count as a registration, and neither do boot requests from
    // no-PC addresses.
    EXPECT_EQ(after.registrations - before.registrations, 0u);
    EXPECT_EQ(after.bootRequests - before.bootRequests, 1u);
    const auto keys = drainScanned();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(read(keys[0]).Address(), hardwareAddressText(mac(7)));
    // The known mac(5) must keep its empty serial and contact, since both registrations for it
    // were dropped.
    const SystemRecord stillKnown = read(known);
    EXPECT_TRUE(stillKnown.SerialNumber().isEmpty());
    EXPECT_TRUE(stillKnown.Contact().isEmpty());
}

TEST_F(LiveEngineTest, PromptRequestsAreAnsweredWithTheSiteDefaults) {
    settings.setPromptContact(QStringLiteral("Help desk, ext. 4455"));
    settings.setPromptLocation(QStringLiteral("Building 2"));
    // An empty comments text is set on purpose, to check that the reply carries it as an empty
    // string.
    settings.setPromptComments(QString());
    settings.setPromptTimeout(7);
    settings.setProcessTimeout(45);
    putSettings();
    // The reply goes back to the sender's address and port, so the agent socket is bound before it
    // sends anything.
    ASSERT_EQ(engine->StartScan(), 0);
    QUdpSocket agent;
    ASSERT_TRUE(agent.bind(QHostAddress::LocalHost, 0));
    // A request without a valid address is not answered; the good one is, once.
    agent.writeDatagram(QByteArray(R"({"type":"prompt-request","mac":"nope"})"),
                        QHostAddress::LocalHost, engine->scanPort());
    agent.writeDatagram(QByteArray(R"({"type":"prompt-request","mac":"02:00:00:00:00:09"})"),
                        QHostAddress::LocalHost, engine->scanPort());
    // Either a datagram is already waiting, or the check waits up to 50 ms for one inside each
    // poll of eventually.
    ASSERT_TRUE(
        eventually([&] { return agent.hasPendingDatagrams() || agent.waitForReadyRead(50); }));
    // Reads only the first reply datagram. The check at 790 then makes sure no second reply
    // arrives.
    QByteArray reply(agent.pendingDatagramSize(), '\0');
    agent.readDatagram(reply.data(), reply.size());
    const QJsonObject o = QJsonDocument::fromJson(reply).object();
    EXPECT_EQ(o.value("type").toString(), QStringLiteral("prompt"));
    EXPECT_EQ(o.value("contact").toString(), QStringLiteral("Help desk, ext. 4455"));
    EXPECT_EQ(o.value("location").toString(), QStringLiteral("Building 2"));
    EXPECT_EQ(o.value("comments").toString(), QString());
    EXPECT_EQ(o.value("promptTimeoutMinutes").toInt(), 7);
    EXPECT_EQ(o.value("processTimeoutMinutes").toInt(), 45);
    // The request with "nope" as its address is the single drop.
    EXPECT_TRUE(eventually([&] { return engine->scanStatistics().dropped == 1; }));
    EXPECT_EQ(engine->scanStatistics().promptRequests, 1u);
    EXPECT_FALSE(agent.waitForReadyRead(100)); // nothing for the bad request
    ASSERT_EQ(engine->StopScan(), 0);
    EXPECT_EQ(drainScanned().size(), 0u); // asking is not registering
}

TEST_F(LiveEngineTest, StoppingMidFloodAccountsForEveryPacket) {
    ASSERT_EQ(engine->StartScan(), 0);
    QUdpSocket out;
    // 2000 distinct addresses 02:01:00:00:hi:lo, built from the high and low bytes of i.
    for (int i = 0; i < 2000; ++i)
        out.writeDatagram(
            buildPxeRequest({0x02, 0x01, 0, 0, std::uint8_t(i >> 8), std::uint8_t(i)}),
            QHostAddress::LocalHost, engine->scanPort());
    // The scan stops as soon as one boot request has been counted, so most of the flood is still
    // in flight when StopScan runs.
    ASSERT_TRUE(eventually([&] { return engine->scanStatistics().bootRequests > 0; }));
    ASSERT_EQ(engine->StopScan(), 0);
    const auto s = engine->scanStatistics();
    // Every counted boot request ends in exactly one of three ways: handled and stored, discarded
    // at the stop, or lost to overflow.
    EXPECT_EQ(s.bootRequests, s.handled + s.discarded + s.overflow);
    // Every system stored is reported, and nothing more.
    std::int32_t last = -1;
    // The drained keys must match the handled count exactly, and the drain must end on 0.
    EXPECT_EQ(drainScanned(&last).size(), s.handled);
    EXPECT_EQ(last, 0);
}

TEST_F(LiveEngineTest, PortInUseIsCannotListen) {
    QUdpSocket holder;
    // DontShareAddress keeps the engine from binding the same port alongside the holder, so its
    // bind has to fail.
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    ASSERT_TRUE(writeEngineSetting(settingsPath(), QStringLiteral("ScanPort"), holder.localPort()));
    EXPECT_EQ(engine->StartScan(), EngineCode::CannotListen);
    // After the failed start, scanPort reports 0, meaning no port is held.
    EXPECT_EQ(engine->scanPort(), 0);
    // The engine words the reason for the console: which port on which address.
    QString text;
    EXPECT_EQ(engine->GetStatusText(EngineCode::CannotListen, text), 0);
    EXPECT_TRUE(text.contains(QStringLiteral("UDP port %1 on 127.0.0.1").arg(holder.localPort())) ||
                text.contains(QStringLiteral("UDP port %1 on 0.0.0.0").arg(holder.localPort())))
        << text.toStdString();
    // GetStatusText returns 1 with empty text for a code that has not been raised.
    EXPECT_EQ(engine->GetStatusText(EngineCode::BadWakeAddress, text), 1);
    EXPECT_TRUE(text.isEmpty());
    EXPECT_EQ(engine->StopScan(), 0);
}

TEST_F(LiveEngineTest, NoFreeNameIsReportedOnceAfterTheSystemsFound) {
    // A base of eight characters leaves no room for four digits in eleven.
    settings.setSystemNameBase(QStringLiteral("ABCDEFGH"));
    putSettings();
    scan({buildPxeRequest(mac(1)), buildPxeRequest(mac(2))});
    std::int32_t last = -1;
    // Neither system is stored. The drain stops at once on NoFreeSystemName instead of 0.
    EXPECT_TRUE(drainScanned(&last).empty());
    EXPECT_EQ(last, EngineCode::NoFreeSystemName);
    // The code is handed out only once: the next call returns 0 with key 0.
    std::int32_t key = -1;
    EXPECT_EQ(engine->GetNewlyScannedClient(key), 0);
    EXPECT_EQ(key, 0);
}

// ---- Waking ---------------------------------------------------------------------------

class WakeTest : public LiveEngineTest {
protected:
    void SetUp() override {
        LiveEngineTest::SetUp();
        ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
        ASSERT_TRUE(
            writeEngineSetting(settingsPath(), QStringLiteral("WakePort"), receiver.localPort()));
        settings.setWakeBroadcastAddress({127, 0, 0, 1});
        putSettings();
    }
    QByteArray receive() {
        // Returns an empty array after 2 s without a datagram, so an expected packet that never
        // comes fails the comparison instead of blocking.
        if (!receiver.hasPendingDatagrams() && !receiver.waitForReadyRead(2000)) return {};
        QByteArray d(int(receiver.pendingDatagramSize()), '\0');
        receiver.readDatagram(d.data(), d.size());
        return d;
    }
    QUdpSocket receiver;
};

TEST_F(WakeTest, MagicPacketArrivesByteExact) {
    // A magic packet is six 0xFF bytes followed by the target address 16 times: 6 + 16 × 6 = 102
    // bytes.
    QByteArray expected;
    for (int i = 0; i < 6; ++i)
        expected.append(char(0xFF));
    for (int i = 0; i < 16; ++i)
        expected.append(QByteArray::fromHex("0011223344AA"));
    ASSERT_EQ(expected.size(), 102);

    std::int32_t tag = 0;
    ASSERT_EQ(engine->WakeClient(QStringLiteral("0011223344AA"), tag), 0);
    EXPECT_EQ(receive(), expected);

    // A system with its own subnet broadcast address is woken there.
    std::int32_t key = addSystem(QStringLiteral("0011223344AA"));
    SystemRecord r = read(key);
    r.setSubnetAddress({127, 0, 0, 1});
    SystemDiffRecord d;
    ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    settings.setWakeBroadcastAddress({0, 0, 0, 0});
    putSettings();
    // Lower-case hex in the address text is accepted.
    ASSERT_EQ(engine->WakeClient(QStringLiteral("0011223344aa"), key), 0);
    EXPECT_EQ(receive(), expected);
}

TEST_F(WakeTest, MalformedAddressSendsNothing) {
    for (const char* bad :
         {"", "0011223344A", "0011223344AAB", "00112233445G", "00-11-22-33-44-AA"}) {
        std::int32_t tag = 0;
        EXPECT_EQ(engine->WakeClient(QString::fromLatin1(bad), tag), EngineCode::BadWakeAddress)
            << bad;
    }
    // The next good packet is the first to arrive.
    std::int32_t tag = 0;
    ASSERT_EQ(engine->WakeClient(QStringLiteral("AABBCCDDEEFF"), tag), 0);
    // Bytes 6 to 11 are the first copy of the target address, right after the six sync bytes.
    EXPECT_EQ(receive().mid(6, 6), QByteArray::fromHex("AABBCCDDEEFF"));
}

// The port is read once and kept, but a changed settings file is read again.
TEST_F(WakeTest, AChangedWakePortIsUsedAtOnce) {
    std::int32_t tag = 0;
    // This first wake makes the engine read and keep the port.
    ASSERT_EQ(engine->WakeClient(QStringLiteral("0011223344AA"), tag), 0);
    EXPECT_EQ(receive().size(), 102);
    QUdpSocket other;
    ASSERT_TRUE(other.bind(QHostAddress::LocalHost, 0));
    // The file changes behind the engine's back. The next wake must go to the new port.
    ASSERT_TRUE(writeEngineSetting(settingsPath(), QStringLiteral("WakePort"), other.localPort()));
    ASSERT_EQ(engine->WakeClient(QStringLiteral("AABBCCDDEEFF"), tag), 0);
    ASSERT_TRUE(other.waitForReadyRead(2000));
    QByteArray d(int(other.pendingDatagramSize()), '\0');
    other.readDatagram(d.data(), d.size());
    EXPECT_EQ(d.mid(6, 6), QByteArray::fromHex("AABBCCDDEEFF"));
    // The old receiver gets nothing, so the cached port was not reused.
    EXPECT_FALSE(receiver.hasPendingDatagrams());
}

TEST_F(WakeTest, UnusablePortIsASendFailure) {
    // Port 0 is written directly, and the wake then fails as a send failure, not as a bad address.
    ASSERT_TRUE(writeEngineSetting(settingsPath(), QStringLiteral("WakePort"), 0));
    std::int32_t tag = 0;
    EXPECT_EQ(engine->WakeClient(QStringLiteral("0011223344AA"), tag), EngineCode::WakeSendFailed);
}

// ---- Processing -----------------------------------------------------------------------

// The simulated steps, watched: how many systems are inside a step at once, at most.
class WatchingExecutor : public Executor {
public:
    // Wraps a SimulatedExecutor in which every step takes `step`. The counters show how many steps
    // run at the same time.
    explicit WatchingExecutor(std::chrono::milliseconds step) : inner(step) {}
    StepOutcome run(JobStep step, const JobTarget& target, const std::atomic<bool>& stop) override {
        // `now` counts this step among those running.
        const int now = ++inside;
        int seen = peak.load();
        // Raises `peak` to `now` when `now` is larger. On failure, compare_exchange_weak reloads
        // `seen`, and the loop stops once `peak` is at least `now`.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        {
            // Steps of different systems run on different threads, so the record of who ran what
            // is kept under the mutex.
            std::lock_guard lock(mutex);
            ran.insert(target.key);
            steps[target.key].push_back(step);
        }
        // The simulated step runs outside the lock, so steps of several systems can overlap.
        // Otherwise `peak` could never pass 1.
        const StepOutcome o = inner.run(step, target, stop);
        --inside;
        return o;
    }
    std::set<std::int32_t> systemsRun() {
        std::lock_guard lock(mutex);
        return ran;
    }
    SimulatedExecutor inner;
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    std::mutex mutex;
    std::set<std::int32_t> ran;
    std::map<std::int32_t, std::vector<JobStep>> steps;
};

// A clock that stays at a fixed starting time and moves only through advance. That makes schedule
// times and LastUpdateTime exact.
struct TestClock {
    QDateTime now() {
        std::lock_guard lock(mutex);
        return time;
    }
    void advance(int seconds) {
        std::lock_guard lock(mutex);
        time = time.addSecs(seconds);
    }
    std::mutex mutex;
    QDateTime time{QDate(2026, 12, 9), QTime(10, 0)};
};

class ProcessingTest : public LiveEngineTest {
protected:
    void SetUp() override {
        LiveEngineTest::SetUp();
        // The engine reads the time from the test clock, so schedules are due only when a test
        // advances it.
        engine->setClock([this] { return clock.now(); });
    }
    void useExecutor(std::chrono::milliseconds step) {
        // Each call makes a new executor with fresh counts. Tests that run processing twice use
        // this to see only the second run.
        executor = std::make_shared<WatchingExecutor>(step);
        engine->setExecutor(executor);
    }
    // Every system in its network boot (the wake step, on by default, takes no time).
    bool allInNetworkBoot(std::vector<std::int32_t> keys) {
        // `keys` is taken by value, and the lambda polls until every system reports network-boot
        // state 1.
        return eventually([&] {
            for (std::int32_t& key : keys)
                if (engine->GetClientRPLStatus(key) != 1) return false;
            return true;
        });
    }
    bool allDone() {
        return eventually([&] { return engine->anything_waiting() == 0; });
    }
    struct Line {
        std::int32_t first, second, last, key;
        QString status, system, profile;
    };
    // One full pass of GetClientStatus; the call after the last line answered 14.
    std::vector<Line> statusPass() {
        std::vector<Line> lines;
        for (int i = 0; i < 1000; ++i) {
            // GetClientStatus fills the fields through references: first is a JobState, second a
            // JobStep, and the status text, system name, profile name and key come with them.
            Line l{0, 0, 0, 0, {}, {}, {}};
            const std::int32_t rc = engine->GetClientStatus(l.first, l.second, l.status, l.system,
                                                            l.profile, l.key, l.last);
            if (rc == EngineCode::NothingPending) return lines;
            EXPECT_EQ(rc, 0);
            lines.push_back(l);
        }
        // The 1000-call cap turns a status pass that never ends into a test failure instead of a
        // hang.
        ADD_FAILURE() << "no end of the status pass";
        return lines;
    }
    TestClock clock;
    std::shared_ptr<WatchingExecutor> executor;
};

TEST_F(ProcessingTest, FinishedSystemsAreLoaded) {
    useExecutor(0ms);
    const auto keys = assigned(3);
    SystemRecord r = read(keys[0]);
    // Only keys[0] gets a BIOS update and forced restart 2. It alone ends with a PowerOff step,
    // and every system has BiosUpdate cleared to 0 afterwards.
    r.setBiosUpdate(1);
    r.setForcedRestart(2);
    SystemDiffRecord d;
    // `keys` is a const vector, and PutFullClientDetails takes the key by non-const reference.
    ASSERT_EQ(engine->PutFullClientDetails(const_cast<std::int32_t&>(keys[0]), r, d), 0);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(allDone());
    EXPECT_EQ(executor->systemsRun(), std::set<std::int32_t>(keys.begin(), keys.end()));
    using S = JobStep;
    EXPECT_EQ(executor->steps[keys[0]],
              (std::vector<S>{S::Wake, S::WaitForBoot, S::Transfer, S::ApplyProfile, S::PowerOff}));
    EXPECT_EQ(executor->steps[keys[1]],
              (std::vector<S>{S::Wake, S::WaitForBoot, S::Transfer, S::ApplyProfile}));
    for (std::int32_t key : keys) {
        const SystemRecord s = read(key);
        EXPECT_EQ(s.Status(), SystemStatus::Loaded);
        EXPECT_EQ(s.LastUpdateValid(), 1);
        // The test clock never moves here, so the finish time equals its fixed start.
        EXPECT_EQ(s.LastUpdateTime(), clock.now());
        EXPECT_EQ(s.BiosUpdate(), 0);
    }
    // Durable at the next save.
    ASSERT_EQ(engine->SaveClientsDatabase(), 0);
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    EXPECT_EQ(read(keys[1]).Status(), SystemStatus::Loaded);
    // Nothing left to do: a second start runs nothing.
    ASSERT_EQ(engine->StartProcessing(), 0);
    EXPECT_EQ(engine->anything_waiting(), 0);
}

TEST_F(ProcessingTest, WhatProcessingDidStaysDoneWhenTheSessionIsNotSaved) {
    useExecutor(0ms);
    const auto keys = assigned(2);
    // The assignments are saved. The comment edit below is not, so after the restart the two can
    // be told apart.
    ASSERT_EQ(engine->SaveClientsDatabase(), 0); // the assignments, saved
    // An edit of this session, never saved.
    SystemRecord edited = read(keys[1]);
    edited.setComment(QStringLiteral("unsaved note"));
    SystemDiffRecord d;
    ASSERT_EQ(engine->PutFullClientDetails(const_cast<std::int32_t&>(keys[1]), edited, d), 0);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(allDone());
    ASSERT_EQ(executor->systemsRun().size(), 2u);
    // The console exits without saving, and starts again.
    ASSERT_EQ(engine->TerminateProgram(), 0);
    // The database is closed without a save, as the console does when it exits without saving.
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    engine.reset();
    engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir->path(), {}});
    ASSERT_EQ(engine->OpenProfilesDatabase(), 0);
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    // The new engine starts with its own clock, so the test clock has to be set again for later
    // schedule checks.
    engine->setClock([this] { return clock.now(); });
    for (std::int32_t key : keys) {
        const SystemRecord s = read(key);
        EXPECT_EQ(s.Status(), SystemStatus::Loaded) << "system " << key;
        EXPECT_EQ(s.LastUpdateTime(), clock.now());
    }
    // The processing outcome survived, but the unsaved comment did not.
    EXPECT_TRUE(read(keys[1]).Comment().isEmpty()) << "the user's unsaved edit is not kept";
    // Nothing is done a second time.
    useExecutor(0ms);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(allDone());
    EXPECT_TRUE(executor->systemsRun().empty());
    // Nor after the next start: the outcome is in the database itself now.
    ASSERT_EQ(engine->CloseClientsDatabase(), 0);
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    EXPECT_EQ(read(keys[0]).Status(), SystemStatus::Loaded);
}

TEST_F(ProcessingTest, SkipsSystemsThatNeedNoWork) {
    useExecutor(0ms);
    std::int32_t profile = 0;
    const auto keys = assigned(4, &profile);
    // Never assigned to a profile, so it is never run and keeps status 0.
    const std::int32_t unassigned = addSystem(QStringLiteral("0200000000FF"));
    SystemDiffRecord d;
    SystemRecord disabled = read(keys[1]);
    disabled.setDisabled(1);
    ASSERT_EQ(engine->PutFullClientDetails(const_cast<std::int32_t&>(keys[1]), disabled, d), 0);
    SystemRecord foreign = read(keys[2]);
    foreign.setNotZORBControlled(1);
    ASSERT_EQ(engine->PutFullClientDetails(const_cast<std::int32_t&>(keys[2]), foreign, d), 0);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(allDone());
    EXPECT_EQ(executor->systemsRun(), (std::set<std::int32_t>{keys[0], keys[3]}));
    // A disabled system is skipped, and its status stays Update pending.
    EXPECT_EQ(read(keys[1]).Status(), SystemStatus::UpdatePending);
    EXPECT_EQ(read(unassigned).Status(), 0);
}

TEST_F(ProcessingTest, LimitHolds) {
    struct Case {
        std::int16_t limit;
        int systems;
        int expectedPeak;
    };
    // Each case gives limit, system count and expected peak. Limit 0 runs all four at once. The 40
    // ms steps are long enough for the runs to overlap.
    for (const Case c : {Case{2, 6, 2}, Case{1, 3, 1}, Case{0, 4, 4}}) {
        // TearDown terminates the current engine. SetUp (the ProcessingTest override, which also
        // sets the clock) then builds a new site, so each case starts clean.
        TearDown();
        SetUp(); // a fresh site for each case
        useExecutor(40ms);
        settings.setProcessingLimit(c.limit);
        putSettings();
        assigned(c.systems);
        ASSERT_EQ(engine->StartProcessing(), 0);
        ASSERT_TRUE(allDone());
        EXPECT_EQ(executor->peak, c.expectedPeak) << "limit " << c.limit;
        EXPECT_EQ(int(executor->systemsRun().size()), c.systems);
    }
}

TEST_F(ProcessingTest, StopOneThenAll) {
    // 60 s steps keep every system busy for the whole test. A zero-length wake lets them move on
    // to the boot wait at once.
    useExecutor(60s);
    std::int32_t profile = 0;
    const auto keys = assigned(3, &profile);
    executor->inner.setStepTime(JobStep::Wake, 0ms);
    ASSERT_EQ(engine->StartProcessing(), 0);
    // Right after the start, every system counts as processing.
    for (std::int32_t key : keys)
        EXPECT_EQ(engine->is_client_processing(key), 1);
    EXPECT_EQ(engine->anything_waiting(), 1);
    ASSERT_TRUE(allInNetworkBoot(keys));

    // Busy while processing: 21 for the system, 22 for its profile.
    std::int32_t key0 = keys[0];
    std::int32_t none = NoProfile;
    // While their jobs run, the system and its profile refuse moves, deletes, edits and
    // configuration.
    EXPECT_EQ(engine->MoveClient(key0, none), EngineCode::SystemsBusy);
    EXPECT_EQ(engine->DeleteClient(key0), EngineCode::SystemsBusy);
    SystemRecord r = read(key0);
    SystemDiffRecord d;
    EXPECT_EQ(engine->PutFullClientDetails(key0, r, d), EngineCode::SystemsBusy);
    ProfileRecord p;
    EXPECT_EQ(engine->GetFullProfileDetails(profile, p, ProfileMode::Configure),
              EngineCode::ProfileBusy);
    EXPECT_EQ(engine->DeleteProfile(profile), EngineCode::ProfileBusy);

    // Stopping one system leaves the other two running. Its status line becomes the fixed stop
    // text.
    ASSERT_EQ(engine->signal_client_stop(keys[1]), 0);
    ASSERT_TRUE(eventually([&] { return engine->is_client_processing(keys[1]) == 0; }));
    EXPECT_EQ(engine->is_client_processing(keys[0]), 1);
    EXPECT_EQ(engine->is_client_processing(keys[2]), 1);
    for (const Line& l : statusPass())
        if (l.key == keys[1]) {
            EXPECT_EQ(l.first, int(JobState::Stopped));
            EXPECT_EQ(l.status, QStringLiteral("Stopped by the administrator"));
        } else {
            EXPECT_EQ(l.first, int(JobState::Running));
        }

    // StopProcessing ends the others. None finished, so every system stays Update pending with no
    // valid last update, and the profile can be deleted once nothing uses it.
    ASSERT_EQ(engine->StopProcessing(), 0);
    ASSERT_TRUE(allDone());
    for (std::int32_t key : keys) {
        EXPECT_EQ(engine->is_client_processing(key), 0);
        EXPECT_EQ(read(key).Status(), SystemStatus::UpdatePending);
        EXPECT_EQ(read(key).LastUpdateValid(), 0);
    }
    EXPECT_EQ(engine->DeleteProfile(profile), 0);
}

TEST_F(ProcessingTest, StatusPassesEndWith14AndStartAgain) {
    useExecutor(60s);
    // With no processing started there are no lines, and the first call already ends the pass.
    EXPECT_TRUE(statusPass().empty());
    std::int32_t profile = 0;
    const auto keys = assigned(2, &profile);
    executor->inner.setStepTime(JobStep::Wake, 0ms);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(allInNetworkBoot(keys));
    // Two passes in a row return the same lines, so a pass starts over after its NothingPending
    // end.
    for (int pass = 0; pass < 2; ++pass) {
        const auto lines = statusPass();
        ASSERT_EQ(lines.size(), 2u) << "pass " << pass;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Line& l = lines[i];
            // The lines come in the order the systems were assigned, each one in the boot-wait
            // step.
            EXPECT_EQ(l.key, keys[i]);
            EXPECT_EQ(l.first, int(JobState::Running));
            EXPECT_EQ(l.second, int(JobStep::WaitForBoot));
            EXPECT_EQ(l.last, 1);
            EXPECT_EQ(l.system, read(keys[i]).Name());
            EXPECT_EQ(l.profile, QStringLiteral("Office"));
            EXPECT_EQ(l.status, QStringLiteral("Waiting for the system to boot from the network"));
        }
    }
    engine->StopProcessing();
    ASSERT_TRUE(allDone());
}

TEST_F(ProcessingTest, FailureKeepsUpdatePendingAndSaysWhy) {
    useExecutor(0ms);
    const auto keys = assigned(2);
    // failAt makes the Transfer step of keys[0] fail. The status text reads "Failed: ", the step's
    // name, then the reason.
    executor->inner.failAt(keys[0], JobStep::Transfer, QStringLiteral("disk full"));
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(allDone());
    EXPECT_EQ(read(keys[0]).Status(), SystemStatus::UpdatePending);
    EXPECT_EQ(read(keys[1]).Status(), SystemStatus::Loaded);
    const auto lines = statusPass();
    ASSERT_EQ(lines.size(), 2u);
    // The failed system comes first in the pass and the other one finishes normally, so a failure
    // holds back only its own system.
    EXPECT_EQ(lines[0].first, int(JobState::Failed));
    EXPECT_EQ(lines[0].status, QStringLiteral("Failed: Transferring files: disk full"));
    EXPECT_EQ(lines[1].first, int(JobState::Finished));
}

// A reason longer than 100 characters reaches the console whole.
TEST_F(ProcessingTest, ALongFailureReasonIsGivenWhole) {
    useExecutor(0ms);
    const auto keys = assigned(1);
    const QString why = QStringLiteral(
        "The image of the profile's final file cannot be read: Cannot open CLONE000.PQI: No "
        "such file or directory");
    executor->inner.failAt(keys[0], JobStep::Transfer, why);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(allDone());
    const auto lines = statusPass();
    ASSERT_EQ(lines.size(), 1u);
    // Comparing std::string values makes a mismatch print both full texts.
    EXPECT_EQ(lines[0].status.toStdString(),
              (QStringLiteral("Failed: Transferring files: ") + why).toStdString());
}

TEST_F(ProcessingTest, NoBootWithinTheProcessTimeoutFails) {
    settings.setProcessTimeout(2);
    putSettings();
    useExecutor(0ms);
    // A minute of 5 ms makes the 2-minute time-out 10 ms. The 50 ms boot wait runs past it.
    executor->inner.setMinuteLength(5ms);
    executor->inner.setStepTime(JobStep::WaitForBoot, 50ms); // longer than 2 "minutes"
    const auto keys = assigned(1);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(allDone());
    EXPECT_EQ(read(keys[0]).Status(), SystemStatus::UpdatePending);
    const auto lines = statusPass();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, int(JobState::Failed));
    EXPECT_TRUE(lines[0].status.contains(QStringLiteral("No network boot within 2 minutes")))
        << lines[0].status.toStdString();
    // Within the time-out the boot succeeds.
    executor->inner.setStepTime(JobStep::WaitForBoot, 1ms);
    ASSERT_EQ(engine->StartProcessing(), 0);
    ASSERT_TRUE(allDone());
    EXPECT_EQ(read(keys[0]).Status(), SystemStatus::Loaded);
}

TEST_F(ProcessingTest, ScheduledStartWaitsForTheClock) {
    useExecutor(0ms);
    const auto keys = assigned(1);
    SystemRecord r = read(keys[0]);
    // A one-time start at 11:30. The test clock starts at 10:00, so the job waits.
    r.setScheduleUse(ScheduleUse::Once);
    r.setScheduleWhen(ScheduleWhen::SetDayTime);
    r.setScheduleDay(0);
    r.setScheduleHour(11);
    r.setScheduleMinute(30);
    SystemDiffRecord d;
    std::int32_t key = keys[0];
    ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    ASSERT_EQ(engine->StartProcessing(), 0);

    auto lines = statusPass();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, int(JobState::Scheduled));
    // The status gives the start time in the format ddd d MMM yyyy hh:mm.
    EXPECT_EQ(lines[0].status, QStringLiteral("Scheduled to start ") +
                                   QDateTime(QDate(2026, 12, 9), QTime(11, 30))
                                       .toString(QStringLiteral("ddd d MMM yyyy hh:mm")));
    EXPECT_EQ(engine->anything_waiting(), 1);
    // A scheduled job already counts as waiting and processing, though no step has run yet.
    EXPECT_EQ(engine->is_client_processing(key), 1);

    clock.advance(60 * 60); // 11:00, still early
    // Three runner ticks give the runner time to check the clock. At 11:00 nothing may start.
    std::this_thread::sleep_for(3 * ProcessingRunner::kTick);
    EXPECT_TRUE(executor->systemsRun().empty());
    clock.advance(30 * 60); // 11:30
    ASSERT_TRUE(allDone());
    const SystemRecord s = read(key);
    EXPECT_EQ(s.Status(), SystemStatus::Loaded);
    // The finish time is the clock's 11:30, since steps take no time.
    EXPECT_EQ(s.LastUpdateTime(), QDateTime(QDate(2026, 12, 9), QTime(11, 30)));
    // After a one-time run the schedule returns to Default.
    EXPECT_EQ(s.ScheduleUse(), ScheduleUse::Default);
}

TEST_F(ProcessingTest, RepeatingScheduleRunsAgainNextDay) {
    useExecutor(0ms);
    const auto keys = assigned(1);
    std::int32_t key = keys[0];
    SystemRecord r = read(key);
    r.setScheduleUse(ScheduleUse::Always);
    r.setScheduleWhen(ScheduleWhen::Repeat);
    r.setScheduleDay(0); // daily
    r.setScheduleHour(10);
    r.setScheduleMinute(0);
    SystemDiffRecord d;
    ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    // The repeat time equals the clock's 10:00, so the first run starts at once.
    ASSERT_EQ(engine->StartProcessing(), 0); // 10:00: the first run is due now

    // After a run the job goes back to Scheduled, so one status line with that state, plus at
    // least one run, marks the end of a cycle.
    auto scheduledAgain = [&] {
        const auto lines = statusPass();
        return lines.size() == 1 && lines[0].first == int(JobState::Scheduled) &&
               !executor->systemsRun().empty();
    };
    ASSERT_TRUE(eventually(scheduledAgain));
    EXPECT_EQ(read(key).Status(), SystemStatus::Loaded);
    EXPECT_EQ(engine->anything_waiting(), 1);
    // No PowerOff step, since this system has no forced restart set.
    EXPECT_EQ(executor->steps[key].size(), 4u); // wake, boot, transfer, apply

    // One day on, the repeat becomes due again. The eight recorded steps are two full cycles of
    // four.
    clock.advance(24 * 60 * 60);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(executor->mutex);
        return executor->steps[key].size() == 8u;
    }));
    ASSERT_TRUE(eventually(scheduledAgain));
    // The last update is 10:00 on the advanced clock, and the schedule stays Always.
    EXPECT_EQ(read(key).LastUpdateTime(), QDateTime(QDate(2026, 12, 10), QTime(10, 0)));
    EXPECT_EQ(read(key).ScheduleUse(), ScheduleUse::Always);

    // StopProcessing ends the repeating job. Nothing waits anymore, and its line shows Stopped.
    ASSERT_EQ(engine->StopProcessing(), 0);
    EXPECT_EQ(engine->anything_waiting(), 0);
    EXPECT_EQ(statusPass()[0].first, int(JobState::Stopped));
}

TEST_F(ProcessingTest, TerminateEndsEverything) {
    useExecutor(60s);
    const auto keys = assigned(2);
    ASSERT_EQ(engine->StartScan(), 0);
    ASSERT_EQ(engine->StartProcessing(), 0);
    // Both systems are inside their 60 s wake step when termination comes.
    ASSERT_TRUE(eventually([&] { return executor->inside == 2; }));
    ASSERT_EQ(engine->TerminateProgram(), 0);
    EXPECT_EQ(engine->anything_waiting(), 0);
    // Termination also closed the scan port, and the interrupted system stays Update pending.
    EXPECT_EQ(engine->scanPort(), 0);
    EXPECT_EQ(read(keys[0]).Status(), SystemStatus::UpdatePending);
}

} // namespace
} // namespace kes
