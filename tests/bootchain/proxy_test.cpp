// The network boot road beside a site's own DHCP server: the engine's boot service runs in
// proxy mode and hands out no address; a separate DHCP server (dnsmasq with no boot options,
// in a network namespace of its own, as the site's would be on another machine) gives the PC
// its address. The two meet on a bridge joining the machine's tap device and a veth pair.
//
//   machine -- kestap0 --+-- kesbr0 (10.77.0.1: the engine)
//                        +-- kesveth0 ==veth== kesveth1 (10.77.0.2: the site's DHCP server)
#include "tests/bootchain/bootchain.h"

#include <QRegularExpression>

namespace kes::bootchain {
namespace {

const char* const kBridge = "kesbr0";
const char* const kSiteServer = "10.77.0.2";

class ProxyBootTest : public BootChainTest {
protected:
    void prepareNetwork() override {
        bootMode = QStringLiteral("proxy");
        bootInterface = QString::fromLatin1(kBridge);
        if (QStandardPaths::findExecutable(QStringLiteral("dnsmasq"),
                                           {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                            QStringLiteral("/usr/bin")})
                .isEmpty())
            GTEST_SKIP() << "skipped: dnsmasq is not installed (Debian package dnsmasq-base)";
        site = QStringLiteral("kessite%1").arg(QCoreApplication::applicationPid());
        const QString ns = site;
        const QString me = QStringLiteral("%1/24").arg(QLatin1String(kServer));
        const QString other = QStringLiteral("%1/24").arg(QLatin1String(kSiteServer));
        const QStringList steps[] = {
            {"addr", "del", me, "dev", kTap},
            {"link", "add", kBridge, "type", "bridge"},
            {"link", "set", kTap, "master", kBridge},
            {"addr", "add", me, "dev", kBridge},
            {"link", "set", kBridge, "up"},
            {"netns", "add", ns},
            {"link", "add", "kesveth0", "type", "veth", "peer", "name", "kesveth1", "netns", ns},
            {"link", "set", "kesveth0", "master", kBridge},
            {"link", "set", "kesveth0", "up"},
            {"-n", ns, "link", "set", "lo", "up"},
            {"-n", ns, "addr", "add", other, "dev", "kesveth1"},
            {"-n", ns, "link", "set", "kesveth1", "up"},
        };
        for (const QStringList& args : steps) {
            if (args.value(0) == QLatin1String("netns")) madeSite = true;
            ASSERT_EQ(QProcess::execute(QStringLiteral("ip"), args), 0)
                << "ip " << qPrintable(args.join(u' '));
        }
        leases = dir.path() + QStringLiteral("/site.leases");
        siteLog = dir.path() + QStringLiteral("/site.log");
        // The site's server: addresses from .150, no boot options of its own.
        siteDhcp.setProcessChannelMode(QProcess::MergedChannels);
        siteDhcp.start(QStringLiteral("ip"),
                       {"netns", "exec", ns, "dnsmasq", "--keep-in-foreground",
                        "--conf-file=/dev/null", "--port=0", "--user=root", "--pid-file=",
                        "--interface=kesveth1", "--bind-interfaces",
                        "--dhcp-range=10.77.0.150,10.77.0.159,255.255.255.0,1h",
                        "--dhcp-leasefile=" + leases, "--log-dhcp", "--log-facility=" + siteLog});
        ASSERT_TRUE(siteDhcp.waitForStarted(10000));
        ASSERT_FALSE(siteDhcp.waitForFinished(1000))
            << "the site's DHCP server ended: " << siteDhcp.readAll().toStdString();
        say(QStringLiteral("the site's own DHCP server (dnsmasq, no boot options) runs on %1 in "
                           "namespace %2; the engine is on bridge %3")
                .arg(QLatin1String(kSiteServer), ns, QLatin1String(kBridge)));
    }
    void TearDown() override {
        BootChainTest::TearDown();
        if (siteDhcp.state() != QProcess::NotRunning) {
            siteDhcp.terminate();
            if (!siteDhcp.waitForFinished(5000)) {
                siteDhcp.kill();
                siteDhcp.waitForFinished(5000);
            }
        }
        QProcess::execute(QStringLiteral("ip"), {"link", "del", kBridge});
        if (madeSite) QProcess::execute(QStringLiteral("ip"), {"netns", "del", site});
    }
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString site, leases, siteLog;
    bool madeSite = false;
    QProcess siteDhcp;
};

// A scan in proxy mode: the machine gets its address from the site's server, its loader and
// script from the engine, and registers through its agent.
TEST_F(ProxyBootTest, SiteServerGivesTheAddressAndTheEngineTheBoot) {
    std::int32_t scannedKey = 0;
    ASSERT_NO_FATAL_FAILURE(scanAndRegister(
        Firmware::Bios, QStringLiteral("machine 52:54:00:4b:45:01 (BIOS)"), "\r\r\r", scannedKey,
        nullptr,
        [](const QByteArray& console) {
            const QRegularExpression up(
                QStringLiteral("network up on eth0: (10\\.77\\.0\\.1[5]\\d)/"));
            const auto found = up.match(QString::fromLatin1(console));
            EXPECT_TRUE(found.hasMatch()) << "the agent's address is not from the site's range:\n"
                                          << console.toStdString();
            say(QStringLiteral("the boot environment's address: %1").arg(found.captured(1)));
        },
        [&] {
            return "\nsite's server:\n" + read(siteLog).toStdString() + "\nengine's dnsmasq:\n" +
                   read(base() + QStringLiteral("/boot/dnsmasq.log")).toStdString();
        }));
    {
        std::int32_t key = scannedKey;
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        EXPECT_EQ(r.Address(), hardwareAddressText(kVmMac));
        EXPECT_EQ(r.SerialNumber(), QLatin1String(kScannedSerial));
    }
    ASSERT_EQ(engine->StopScan(), 0);

    // The site's server gave the lease; the engine's dnsmasq acknowledged no address.
    const QByteArray lease = read(leases);
    EXPECT_TRUE(lease.contains("52:54:00:4b:45:01 10.77.0.15"))
        << "the site's lease file:\n" << lease.toStdString();
    const QByteArray siteText = read(siteLog);
    EXPECT_TRUE(siteText.contains("DHCPACK(kesveth1) 10.77.0.15"))
        << "the site's log:\n" << siteText.toStdString();
    const QByteArray engineLog = read(base() + QStringLiteral("/boot/dnsmasq.log"));
    EXPECT_TRUE(engineLog.contains("proxy")) << engineLog.toStdString();
    const QRegularExpression ack(QStringLiteral("DHCPACK\\([^)]*\\) \\d+\\.\\d+\\.\\d+\\.\\d+"));
    EXPECT_FALSE(ack.match(QString::fromLatin1(engineLog)).hasMatch())
        << "the engine acknowledged an address:\n" << engineLog.toStdString();
    int siteAcks = 0;
    for (const QByteArray& line : siteText.split('\n'))
        siteAcks += line.contains("DHCPACK(") ? 1 : 0;
    say(QStringLiteral("the site's server acknowledged %1 leases (its lease file: %2); the "
                       "engine's dnsmasq acknowledged none")
            .arg(siteAcks)
            .arg(QString::fromLatin1(lease.trimmed())));
    EXPECT_EQ(engine->bootService().agentScripts(), 1u) << "the registration's";
}

} // namespace
} // namespace kes::bootchain
