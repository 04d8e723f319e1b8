// The network boot service: the dnsmasq configuration, the boot scripts and the per-PC
// initramfs it makes, and the engine's HTTP endpoint over loopback with a stand-in for
// dnsmasq (a small shell script), so that what PCs are told and how a dnsmasq that cannot
// run is reported are checked without touching a real network.
#include "localengine/live/bootservice.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"
#include "tests/localengine/agentfixture.h"
#include "tests/localengine/rawconnection.h"
#include "tests/localengine/tftpclient.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <thread>

namespace kes {
namespace {

using namespace std::chrono_literals;

// Polls the condition every 10 ms until it holds or the limit has passed. It then checks once
// more, so a condition that turns true right at the deadline still counts. With a 5 s limit that
// is about 500 tries plus the last one. The engine's tests use it for state that changes on its
// own: a job token being issued, dnsmasq dying and coming back, the job queue emptying.
template <class F> bool within(std::chrono::milliseconds limit, F condition) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// The PC most tests boot. The code below treats 52-54-00-12-34-56, 52:54:00:12:34:56 and
// 525400123456 as this same address.
const HardwareAddress kPc{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
// 64 characters, the length of the fingerprint the boot decisions below carry.
const QString kFingerprint(64, u'a');
// Sixteen hex digits repeated four times, so 64 characters, as many as the tests read back after
// "kestrane.token=".
const QString kToken = QStringLiteral("0123456789abcdef").repeated(4);

BootSettings labSettings() {
    BootSettings s;
    s.mode = BootMode::Lab;
    s.interfaceName = QStringLiteral("kes0");
    s.address = QHostAddress(QStringLiteral("10.9.0.1"));
    s.netmask = QHostAddress(QStringLiteral("255.255.255.0"));
    s.rangeStart = QHostAddress(QStringLiteral("10.9.0.100"));
    s.rangeEnd = QHostAddress(QStringLiteral("10.9.0.199"));
    return s;
}

// Drops empty pieces, so a trailing newline adds no empty entry, and contains() compares whole
// config lines.
QStringList lines(const QString& text) {
    return text.split(u'\n', Qt::SkipEmptyParts);
}

// The members of a newc archive, name -> data.
std::map<QByteArray, QByteArray> unpackNewc(const QByteArray& archive) {
    // Walks the archive header by header and keeps each member's data under its name, ending at
    // the TRAILER!!! entry.
    std::map<QByteArray, QByteArray> members;
    qsizetype at = 0;
    // A newc header is the 6-byte magic followed by thirteen 8-digit hex fields, so field i starts
    // at at + 6 + i * 8.
    auto field = [&](int i) { return archive.mid(at + 6 + i * 8, 8).toUInt(nullptr, 16); };
    // 110 bytes is one whole header: 6 + 13 * 8. A shorter tail cannot start another member.
    while (at + 110 <= archive.size()) {
        EXPECT_EQ(archive.mid(at, 6), QByteArray("070701"));
        // In newc, field 6 is the file size and field 11 the name size.
        const quint32 size = field(6), nameSize = field(11);
        // The name size counts the terminating NUL, which is left out of the key.
        const QByteArray name = archive.mid(at + 110, nameSize - 1);
        qsizetype data = at + 110 + nameSize;
        // Name and header are padded so the data starts on a multiple of four. For example, at 0
        // with "etc/kestrane/site.conf" (22 chars, nameSize 23): 110 + 23 = 133, rounded up to
        // 136.
        data = (data + 3) & ~qsizetype(3);
        // The trailer's own data is not recorded, so the map holds only real members.
        if (name == "TRAILER!!!") return members;
        members[name] = archive.mid(data, size);
        // The next header also starts on a four-byte boundary after the data.
        at = (data + size + 3) & ~qsizetype(3);
    }
    // The bytes ran out before a trailer, which counts as a bad archive.
    ADD_FAILURE() << "no trailer";
    return members;
}

// Each mode gets the lines common to both modes plus its own. The lines of the other mode must not
// appear.
TEST(BootConfig, ModesAnswerOnlyTheNamedInterfaceAndProxyHandsOutNoAddresses) {
    struct Case {
        BootMode mode;
        QStringList present, absent;
    };
    // The chain URL is built from the lab address and the port passed to dnsmasqConfig, 8067.
    const QString chain = QStringLiteral("http://10.9.0.1:8067/boot.ipxe");
    const Case cases[] = {
        {BootMode::Lab,
         {QStringLiteral("dhcp-range=10.9.0.100,10.9.0.199,255.255.255.0,1h"),
          QStringLiteral("dhcp-boot=tag:ipxe,") + chain,
          QStringLiteral("dhcp-boot=tag:!ipxe,tag:efi64,ipxe.efi"),
          QStringLiteral("dhcp-boot=tag:!ipxe,tag:!efi64,undionly.kpxe")},
         {QStringLiteral("dhcp-range=10.9.0.0,proxy,255.255.255.0")}},
        {BootMode::Proxy,
         {QStringLiteral("dhcp-range=10.9.0.0,proxy,255.255.255.0"),
          QStringLiteral("pxe-service=tag:!ipxe,x86PC,\"Kestrane\",undionly.kpxe"),
          QStringLiteral("pxe-service=tag:!ipxe,X86-64_EFI,\"Kestrane\",ipxe.efi"),
          QStringLiteral("pxe-service=tag:ipxe,x86PC,\"Kestrane\",") + chain},
         {QStringLiteral("dhcp-authoritative")}},
    };
    for (const Case& c : cases) {
        BootSettings s = labSettings();
        s.mode = c.mode;
        const QStringList config = lines(dnsmasqConfig(s, 8067));
        // port=0 turns off dnsmasq's DNS side. The client-arch match sets the efi64 tag that the
        // boot lines above choose on.
        for (const QString& line :
             {QStringLiteral("interface=kes0"), QStringLiteral("bind-interfaces"),
              QStringLiteral("port=0"), QStringLiteral("enable-tftp"),
              QStringLiteral("tftp-root=/usr/lib/ipxe"),
              QStringLiteral("dhcp-match=set:efi64,option:client-arch,7")})
            EXPECT_TRUE(config.contains(line)) << line.toStdString();
        for (const QString& line : c.present)
            EXPECT_TRUE(config.contains(line)) << line.toStdString();
        for (const QString& line : c.absent)
            EXPECT_FALSE(config.contains(line)) << line.toStdString();
        // Addresses are handed out only in lab mode, and never on another interface.
        int ranges = 0;
        // Checks every line, so no wildcard or exclusion form of the interface setting can slip
        // in.
        for (const QString& line : config) {
            if (line.startsWith(QStringLiteral("dhcp-range="))) ++ranges;
            EXPECT_FALSE(line.startsWith(QStringLiteral("except-interface")));
            if (line.startsWith(QStringLiteral("interface="))) {
                EXPECT_EQ(line, QStringLiteral("interface=kes0"));
            }
        }
        // Exactly one range in each mode: the lab pool or the proxy range.
        EXPECT_EQ(ranges, 1);
    }
}

// The same bootScript call gives a script that leaves the PC on its disk when nothing is pending,
// and one that loads kernel, initrd and job image when something is.
TEST(BootConfig, ScriptsSendPendingWorkToTheAgentAndEveryOtherPcToItsDisk) {
    const QString base = QStringLiteral("http://10.9.0.1:8067");
    // A default BootDecision means no pending work. "quiet" stands for the site's extra kernel
    // arguments.
    const QByteArray disk = bootScript(BootDecision{}, kPc, base, QStringLiteral("quiet"));
    EXPECT_TRUE(disk.startsWith("#!ipxe\n"));
    // The "\nexit\n" line is the mark the endpoint tests below use for "sent to its own disk".
    EXPECT_TRUE(disk.contains("\nexit\n"));
    EXPECT_FALSE(disk.contains("kernel"));
    EXPECT_FALSE(disk.contains("token"));

    // The fields in order: pending, job server address, fingerprint, token.
    const BootDecision job{true, QStringLiteral("10.9.0.1:7447"), kFingerprint, kToken};
    const QByteArray agent = bootScript(job, kPc, base, QStringLiteral("quiet"));
    EXPECT_TRUE(agent.startsWith("#!ipxe\n"));
    EXPECT_FALSE(agent.contains("\nexit\n"));
    // value(0) gives an empty string when no kernel line exists, which the ASSERT below reports
    // with the whole script.
    const QString kernel =
        lines(QString::fromUtf8(agent)).filter(QStringLiteral("kernel ")).value(0);
    ASSERT_FALSE(kernel.isEmpty()) << agent.toStdString();
    // Word 0 is "kernel" and word 1 the kernel URL. The rest are the arguments checked one by one.
    const QStringList words = kernel.split(u' ');
    EXPECT_EQ(words.value(1), base + QStringLiteral("/boot/vmlinuz"));
    // The kernel arguments carry the MAC as twelve bare hex digits, while the job image path below
    // uses the hyphenated form.
    for (const QString& w :
         {QStringLiteral("quiet"), QStringLiteral("kestrane.server=10.9.0.1:7447"),
          QStringLiteral("kestrane.fingerprint=") + kFingerprint,
          QStringLiteral("kestrane.token=") + kToken, QStringLiteral("kestrane.mac=525400123456")})
        EXPECT_TRUE(words.contains(w)) << w.toStdString();
    EXPECT_TRUE(
        agent.contains(("initrd --name initrd.img " + base + "/boot/initrd.img\n").toUtf8()));
    EXPECT_TRUE(agent.contains(
        ("initrd --name job.img " + base + "/boot/job/52-54-00-12-34-56.img\n").toUtf8()));
    // The script must end by booting what it loaded.
    EXPECT_TRUE(agent.endsWith("boot\n"));
}

// The archive holds exactly three members. Only site.conf is checked by content, and it must match
// byte for byte, one key=value per line.
TEST(BootConfig, JobInitramfsCarriesOnlyWhatTheAgentNeeds) {
    const BootDecision job{true, QStringLiteral("10.9.0.1:7447"), kFingerprint, kToken};
    const auto members = unpackNewc(jobInitramfs(job, kPc));
    ASSERT_EQ(members.size(), 3u);
    ASSERT_TRUE(members.count("etc/kestrane/site.conf"));
    EXPECT_EQ(members.at("etc/kestrane/site.conf"),
              ("server=10.9.0.1:7447\nfingerprint=" + kFingerprint + "\ntoken=" + kToken +
               "\nmac=525400123456\n")
                  .toUtf8());
}

// The hyphen, colon and bare forms all parse to kPc. A non-hex digit, five or seven groups,
// underscores and an empty text are rejected.
TEST(BootConfig, BootAddressesAsIpxeWritesThem) {
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("52-54-00-12-34-56"), true},
        {QStringLiteral("52:54:00:12:34:56"), true},
        {QStringLiteral("525400123456"), true},
        {QStringLiteral("52-54-00-12-34-5G"), false},
        {QStringLiteral("52-54-00-12-34"), false},
        {QStringLiteral("52-54-00-12-34-56-78"), false},
        {QStringLiteral("52_54_00_12_34_56"), false},
        {QString(), false},
    };
    // For each good text, the parsed value must also equal kPc, not just parse.
    for (const auto& [text, good] : cases) {
        const auto a = parseBootAddress(text);
        EXPECT_EQ(a.has_value(), good) << text.toStdString();
        if (a) {
            EXPECT_EQ(*a, kPc) << text.toStdString();
        }
    }
}

// ---- The engine's endpoint, over loopback, with a stand-in dnsmasq ---------------------

struct HttpReply {
    // Status stays 0 when the connection fails or no reply arrives.
    int status = 0;
    QByteArray body;
};

// Reads until the server closes, the body named by Content-Length has fully arrived, or 10 s pass,
// whichever is first.
HttpReply httpGet(quint16 port, const QByteArray& path) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) return {};
    // With Connection: close the server ends the connection itself, so a reply without
    // Content-Length still ends the loop through the state check.
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray data;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (socket.state() == QAbstractSocket::ConnectedState &&
           std::chrono::steady_clock::now() < end) {
        socket.waitForReadyRead(200);
        data += socket.readAll();
        // Nothing can be judged until the blank line ending the head has arrived.
        const qsizetype head = data.indexOf("\r\n\r\n");
        if (head < 0) continue;
        // A lowercase copy finds the header whatever its case. Lowercasing keeps the length, so
        // offsets carry over to data. 15 is the length of "content-length:".
        const qsizetype lengthAt = data.toLower().indexOf("content-length:");
        // Only a Content-Length inside the head counts, not the same text met in a body.
        if (lengthAt >= 0 && lengthAt < head) {
            const qsizetype eol = data.indexOf("\r\n", lengthAt);
            const qsizetype length =
                data.mid(lengthAt + 15, eol - lengthAt - 15).trimmed().toLongLong();
            // For example, the head ends at 100 and the length is 12: the reply is complete once
            // 100 + 4 + 12 = 116 bytes are in.
            if (data.size() >= head + 4 + length) break;
        }
    }
    // Takes what arrived between the last read and leaving the loop.
    data += socket.readAll();
    HttpReply r;
    // "HTTP/1.1 " is nine characters, so the three-digit code sits at 9 to 11.
    r.status = data.mid(9, 3).toInt();
    r.body = data.mid(data.indexOf("\r\n\r\n") + 4);
    return r;
}

// A fresh engine in a temporary folder, with a boot environment, loader files, a fake dnsmasq
// script and every boot setting, is written before each test. startBootService and StartScan read
// these settings.
class BootEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Every file the engine keeps, the settings file included, lives under the temporary
        // folder.
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
        SiteSettings settings;
        ASSERT_EQ(engine->GetINIFile(settings), 0);
        settings.setWakeOnLanEnabled(0);
        ASSERT_EQ(engine->PutINIFile(settings), 0);
        ASSERT_EQ(engine->OpenProfilesDatabase(), 0);
        ASSERT_EQ(engine->OpenClientsDatabase(), 0);
        // The boot files folder: a small kernel and a 300,000-byte initrd that must come back byte
        // for byte.
        files = dir.path() + QStringLiteral("/bootenv");
        ASSERT_TRUE(QDir().mkpath(files));
        writeFile(files + QStringLiteral("/vmlinuz"), "kernel bytes");
        writeFile(files + QStringLiteral("/initrd.img"), QByteArray(300000, 'i'));
        loaders = dir.path() + QStringLiteral("/ipxe");
        ASSERT_TRUE(QDir().mkpath(loaders));
        writeFile(loaders + QStringLiteral("/undionly.kpxe"), "bios");
        writeFile(loaders + QStringLiteral("/ipxe.efi"), "efi");
        // The default dnsmasq replaces itself with a ten-minute sleep, so the service sees a
        // dnsmasq that starts and stays alive. The settings that follow put the service on
        // loopback. Port 0 lets the system pick free HTTP and job ports, which tests read back
        // through bootHttpPort and jobPort.
        useDnsmasq("exec sleep 600\n");
        set("BootService", QStringLiteral("1"));
        set("BootMode", QStringLiteral("lab"));
        set("BootInterface", QStringLiteral("lo"));
        set("BootAddress", QStringLiteral("127.0.0.1"));
        set("BootHttpPort", QStringLiteral("0"));
        set("BootFiles", files);
        set("BootLoaders", loaders);
        set("BootRangeStart", QStringLiteral("127.0.0.100"));
        set("BootRangeEnd", QStringLiteral("127.0.0.199"));
        set("JobPort", QStringLiteral("0"));
    }
    // Stops whatever a test started: scan, processing, boot service.
    void TearDown() override { engine->TerminateProgram(); }

    static void writeFile(const QString& path, const QByteArray& data) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    // The stand-in for dnsmasq: a shell script with the body given.
    void useDnsmasq(const QByteArray& body) {
        // The counter gives each script its own name, so a test that swaps dnsmasq writes a new
        // file instead of rewriting the one already named.
        const QString path = dir.path() + QStringLiteral("/dnsmasq-%1").arg(++stand_ins);
        writeFile(path, "#!/bin/sh\n" + body);
        // Without the owner's execute bit the script could not be run as a program.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        set("BootDnsmasq", path);
    }
    // The engine's settings file in its system base folder, where writeEngineSetting and set
    // write.
    QString settingsPath() const {
        return engine->folders().systemBaseFolder(engine->currentServer()) +
               QStringLiteral("/ZBCLIENT.INI");
    }
    // Every boot setting goes to the [Engine] section. An ASSERT failing here ends only this
    // helper, not the test that called it.
    void set(const char* key, const QString& value) {
        ASSERT_TRUE(IniFile(settingsPath())
                        .writeString(QStringLiteral("Engine"), QLatin1String(key), value));
    }
    // The per-PC boot script path, with the address in its hyphenated text form.
    QByteArray scriptPath(const HardwareAddress& a) {
        return "/boot/" + hardwareAddressText(a).toLatin1();
    }
    // Assigned to a profile: by default one the agents cannot work for (no type); a disposal
    // profile with the site's own pattern when asked.
    std::int32_t addAssigned(const HardwareAddress& a, bool disposal = false) {
        // Creates a new client and a new profile and moves the client into it. The key that
        // MoveClient and the return use is the one the engine's calls fill in.
        SystemRecord r;
        SystemDiffRecord d;
        std::int32_t key = 0;
        std::uint8_t mode = ClientMode::New;
        // New mode with key 0 asks the engine for a blank record rather than reading one.
        EXPECT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        r.setAddress(hardwareAddressText(a));
        EXPECT_EQ(engine->PutFullClientDetails(key, r, d), 0);
        ProfileRecord p;
        std::int32_t handle = 0;
        EXPECT_EQ(engine->GetFullProfileDetails(handle, p, ProfileMode::New), 0);
        p.setProfileName(QStringLiteral("Office"));
        // Only for disposal is the profile given a type and an image file. Without them it keeps
        // the defaults of a new profile.
        if (disposal) {
            p.setProfileType(6);
            p.setImageFile(QStringLiteral("\\\\") + engine->currentServer() +
                           QStringLiteral("\\KST\\ZBSCRUBM.GTF"));
        }
        EXPECT_EQ(engine->PutFullProfileDetails(handle, p, 0), 0);
        EXPECT_EQ(engine->MoveClient(key, handle), 0);
        return key;
    }
    // Collects the keys the engine reports as newly scanned, until it reports none. An empty
    // result means nothing was entered.
    std::vector<std::int32_t> drainScanned() {
        std::vector<std::int32_t> keys;
        for (int i = 0; i < 100; ++i) {
            std::int32_t key = 0;
            // A nonzero code or key 0 means nothing more is waiting. The 100 bound keeps a
            // misbehaving engine from looping the test forever.
            if (engine->GetNewlyScannedClient(key) != 0 || key == 0) break;
            keys.push_back(key);
        }
        return keys;
    }

    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;
    QString files, loaders;
    int stand_ins = 0;
};

// With BootService 0 the boot service refuses to start, and a scan falls back to its own listener.
TEST_F(BootEndpointTest, OffUntilTurnedOn) {
    set("BootService", QStringLiteral("0"));
    // Refused by the setting alone, with no dnsmasq started.
    EXPECT_FALSE(engine->startBootService());
    EXPECT_FALSE(engine->bootServiceRunning());
    // The scan listens as before.
    ASSERT_TRUE(writeEngineSetting(settingsPath(), QStringLiteral("ScanPort"), 0));
    ASSERT_TRUE(IniFile(settingsPath())
                    .writeString(QStringLiteral("Engine"), QStringLiteral("ScanAddress"),
                                 QStringLiteral("127.0.0.1")));
    ASSERT_EQ(engine->StartScan(), 0);
    EXPECT_NE(engine->scanPort(), 0);
    EXPECT_FALSE(engine->bootServiceRunning());
}

// Outside a scan, the endpoint serves the chain script and boot files, sends an unknown PC to its
// disk and enters nothing.
TEST_F(BootEndpointTest, ServesTheEnvironmentAndSendsUnknownPcsToTheirDisks) {
    ASSERT_TRUE(engine->startBootService()) << engine->bootFailure().toStdString();
    // BootHttpPort 0 made the system choose; the endpoint reports what it took.
    const quint16 port = engine->bootHttpPort();
    ASSERT_NE(port, 0);
    // The generated configuration names the port the endpoint took.
    QFile config(engine->folders().systemBaseFolder(engine->currentServer()) +
                 QStringLiteral("/boot/dnsmasq.conf"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    // dnsmasq.conf is written after the port is known, so PCs are told the real one.
    EXPECT_TRUE(config.readAll().contains(
        QStringLiteral("http://127.0.0.1:%1/boot.ipxe").arg(port).toLatin1()));

    const HttpReply chain = httpGet(port, "/boot.ipxe");
    EXPECT_EQ(chain.status, 200);
    // ${mac:hexhyp} is iPXE's hyphenated MAC, matching the /boot/52-54-... paths the endpoint
    // answers.
    EXPECT_TRUE(chain.body.contains("chain http://127.0.0.1:" + QByteArray::number(port) +
                                    "/boot/${mac:hexhyp}"));
    EXPECT_EQ(httpGet(port, "/boot/vmlinuz").body, QByteArray("kernel bytes"));
    EXPECT_EQ(httpGet(port, "/boot/initrd.img").body, QByteArray(300000, 'i'));

    // Outside a scan an unknown PC is sent to its disk and not entered.
    const HttpReply unknown = httpGet(port, "/boot/52-54-00-12-34-56");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_TRUE(unknown.body.contains("\nexit\n")) << unknown.body.toStdString();
    EXPECT_TRUE(drainScanned().empty());
    // With no decision to boot the agent, there is no job image for this PC.
    EXPECT_EQ(httpGet(port, "/boot/job/52-54-00-12-34-56.img").status, 404);
    // Addresses no PC has are refused.
    EXPECT_EQ(httpGet(port, "/boot/ff-ff-ff-ff-ff-ff").status, 404);
    // The all-ff address parses and is still refused; "not-an-address" does not parse at all. Both
    // get 404.
    EXPECT_EQ(httpGet(port, "/boot/not-an-address").status, 404);
}

// During a scan a new PC boots its agent to register itself: nothing is entered until its
// REGISTER arrives over the job channel, with the token its boot script carried; the record
// then holds the hardware the agent read and what was typed at the prompt screen.
TEST_F(BootEndpointTest, ANewPcRegistersThroughItsAgent) {
    // The Contact caption set in ZORB.INI is what the agent's PROMPT shows as "contact".
    ASSERT_TRUE(IniFile(engine->folders().systemBaseFolder(engine->currentServer()) +
                        QStringLiteral("/ZORB.INI"))
                    .writeString(QStringLiteral("Defaults Notebook/Scan"), QStringLiteral("Contact"),
                                 QStringLiteral("Owner")));
    SiteSettings settings;
    ASSERT_EQ(engine->GetINIFile(settings), 0);
    settings.setPromptLocation(QStringLiteral("Room 1"));
    settings.setPromptTimeout(2);
    // New systems assigned by request: the person at the PC may pick one of the profiles.
    settings.setAutoAssign(1);
    ASSERT_EQ(engine->PutINIFile(settings), 0);
    {
        ProfileRecord p;
        std::int32_t handle = 0;
        ASSERT_EQ(engine->GetFullProfileDetails(handle, p, ProfileMode::New), 0);
        p.setProfileName(QStringLiteral("Office"));
        ASSERT_EQ(engine->PutFullProfileDetails(handle, p, 0), 0);
    }
    ASSERT_EQ(engine->StartScan(), 0) << engine->bootFailure().toStdString();
    // During a scan dnsmasq owns the DHCP port, so the engine opens no scan listener and reports
    // port 0.
    EXPECT_EQ(engine->scanPort(), 0); // dnsmasq owns the DHCP port: no UDP listener
    const quint16 port = engine->bootHttpPort();
    // The token is the 64 characters after the 15-character "kestrane.token=". An empty string
    // means the script carried none.
    const auto tokenOf = [&](const QByteArray& script) {
        const qsizetype at = script.indexOf("kestrane.token=");
        return at < 0 ? QString() : QString::fromLatin1(script.mid(at + 15, 64));
    };
    const QByteArray script = httpGet(port, "/boot/52-54-00-12-34-56").body;
    // During a scan an unknown PC boots the agent in register mode, and its job image says so too.
    EXPECT_TRUE(script.contains(" kestrane.mode=register")) << script.toStdString();
    EXPECT_TRUE(httpGet(port, "/boot/job/52-54-00-12-34-56.img").body.contains("mode=register\n"));
    const QString token = tokenOf(script);
    ASSERT_EQ(token.size(), 64);
    EXPECT_TRUE(drainScanned().empty()) << "nothing is entered before the PC registers";
    std::vector<NetworkBootSeen> boots;
    // The boot is logged as seen in the last minute, though no client record exists yet.
    ASSERT_EQ(engine->GetNetworkBoots(QDateTime::currentDateTimeUtc().addSecs(-60), boots), 0);
    EXPECT_EQ(boots.size(), 1u);

    FakeAgent agent;
    // The agent checks the job service against the fingerprint the boot script would carry.
    ASSERT_TRUE(agent.connect(engine->jobPort(), engine->jobFingerprint()));
    // HELLO carries the token issued in the boot script. The engine ties it to this PC's address.
    agent.send(Frame::Hello, json({{"protocol", 1}, {"mac", "525400123456"}, {"token", token},
                                   {"agent", "fake"}, {"mode", "register"}}));
    const QJsonObject prompt = agent.nextJson(Frame::Prompt);
    EXPECT_EQ(prompt.value("captions").toObject().value("contact"), QStringLiteral("Owner"));
    EXPECT_EQ(prompt.value("captions").toObject().value("location"), QStringLiteral("Location"));
    EXPECT_EQ(prompt.value("defaults").toObject().value("location"), QStringLiteral("Room 1"));
    EXPECT_EQ(prompt.value("timeoutSeconds").toInt(), 120);
    EXPECT_EQ(prompt.value("profiles").toArray(), QJsonArray{QStringLiteral("Office")});
    // Alive while the prompt screen waits.
    agent.send(Frame::Progress, json({{"step", "Prompt screen"}, {"done", 0}, {"total", 0}}));
    // The hardware the agent read and the answers typed at the prompt, sent in one REGISTER.
    const QJsonObject registration{
        {"serial", "VM-0042"}, {"manufacturer", "QEMU"}, {"model", "Standard PC (i440FX)"},
        {"ramMB", 2048}, {"networkCard", "8086100E"}, {"video", "12341111"}, {"raid", false},
        {"biosLevel", "1.16.2"}, {"uefi", true}, {"secureBoot", false},
        {"contact", "Alice"}, {"location", "Lab 2"}, {"comments", "line one\r\nline two"},
        {"requestedProfile", "Office"},
        // Claims another PC's address: the token's address is the one that counts.
        {"mac", "AABBCCDDEEFF"},
        {"disks", QJsonArray{QJsonObject{{"device", "/dev/sda"}, {"size", 1073741824.0},
                                         {"model", "QEMU HARDDISK"}, {"serial", "QM00001"}},
                             QJsonObject{{"device", "/dev/nvme0n1"}, {"size", 4294967296.0},
                                         {"model", "QEMU NVMe Ctrl"}, {"serial", "NV1"}}}}};
    agent.send(Frame::Register, json(registration));
    // Done tells the agent to restart the PC once the record is entered.
    EXPECT_EQ(agent.nextJson(Frame::Done).value("restart"), QStringLiteral("restart"));
    const auto keys = drainScanned();
    ASSERT_EQ(keys.size(), 1u);
    SystemRecord r;
    SystemDiffRecord d;
    std::int32_t key = keys[0];
    std::uint8_t mode = ClientMode::Read;
    ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
    // The record takes the address the token was issued for, not the "mac" the registration
    // claims.
    EXPECT_EQ(r.Address(), QStringLiteral("525400123456"));
    EXPECT_EQ(r.SerialNumber(), QStringLiteral("VM-0042"));
    // Manufacturer and model are joined with one space.
    EXPECT_EQ(r.Model(), QStringLiteral("QEMU Standard PC (i440FX)"));
    EXPECT_EQ(r.RamSize(), 2048);
    // The larger disk is 4294967296 bytes / 1048576 = 4096 MB. The 1 GiB disk would give 1024.
    EXPECT_EQ(r.DiskSize(), 4096) << "the largest disk, in MB";
    EXPECT_EQ(r.NetworkCard(), QStringLiteral("8086100E"));
    EXPECT_EQ(r.Video(), QStringLiteral("12341111"));
    EXPECT_EQ(r.Contact(), QStringLiteral("Alice"));
    EXPECT_EQ(r.Location(), QStringLiteral("Lab 2"));
    // Dated today, so that the console's automatic assignment takes it.
    EXPECT_EQ(r.RequestedProfileName(), QStringLiteral("Office"));
    EXPECT_EQ(r.RequestedProfileDate(), QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    // Every disk is kept in detail, not just the largest.
    EXPECT_EQ(engine->systemDisks(key).size(), 2u);
    EXPECT_EQ(engine->systemFirmware(key).value("uefi"), true);
    EXPECT_EQ(engine->systemFirmware(key).value("secureBoot"), false);

    // The token is good once.
    FakeAgent again;
    ASSERT_TRUE(again.connect(engine->jobPort(), engine->jobFingerprint()));
    again.send(Frame::Hello, json({{"protocol", 1}, {"mac", "525400123456"}, {"token", token},
                                   {"agent", "fake"}, {"mode", "register"}}));
    // A second HELLO with a used token is refused, with the reason as its error.
    EXPECT_EQ(again.nextJson(Frame::Refused).value("error"), QStringLiteral("token already used"));
}

// What an agent may send is held to the lab's registration rules: a value of the wrong type
// or out of range refuses the whole registration and enters nothing. A scan stopped while a
// PC sits at its prompt screen refuses it with the reason.
TEST_F(BootEndpointTest, HostileOrLateRegistrationsEnterNothing) {
    // Each bad registration arrives from a PC that has reached its prompt. Nothing may be entered
    // for any of them, and a scan stopped under a waiting PC refuses its late REGISTER.
    ASSERT_EQ(engine->StartScan(), 0) << engine->bootFailure().toStdString();
    const quint16 port = engine->bootHttpPort();
    // Raised before each new PC, so the first is 52-54-00-00-00-11 and each later one is new.
    std::uint8_t last = 0x10;
    // A fresh PC whose agent has its PROMPT.
    const auto atPrompt = [&](FakeAgent& agent) {
        // Two lowercase hex digits padded with '0': 0x11 gives "11". The HELLO below uses the same
        // digits without separators.
        const QByteArray path = QStringLiteral("/boot/52-54-00-00-00-%1")
                                    .arg(++last, 2, 16, QLatin1Char('0'))
                                    .toLatin1();
        const QByteArray script = httpGet(port, path).body;
        const qsizetype at = script.indexOf("kestrane.token=");
        EXPECT_GE(at, 0) << script.toStdString();
        EXPECT_TRUE(agent.connect(engine->jobPort(), engine->jobFingerprint()));
        agent.send(Frame::Hello,
                   json({{"protocol", 1},
                         {"mac", QStringLiteral("5254000000%1").arg(last, 2, 16, QLatin1Char('0'))},
                         {"token", QString::fromLatin1(script.mid(at + 15, 64))},
                         {"agent", "fake"},
                         {"mode", "register"}}));
        // Every case starts from a PC at its PROMPT, so a refusal is judged against the
        // registration step.
        agent.nextJson(Frame::Prompt);
    };
    // Ten thousand disk entries, far more than any PC reports.
    QJsonArray manyDisks;
    for (int i = 0; i < 10000; ++i)
        manyDisks.append(QJsonObject{{"size", 1}});
    struct Case {
        const char* what;
        QJsonObject registration;
    };
    // Each case holds one bad field alone, so its refusal can be laid on that field.
    const std::vector<Case> cases = {
        {"a 60 KiB serial", {{"serial", QString(60 * 1024, u'S')}}},
        {"control characters", {{"contact", QStringLiteral("a\u0007b")}}},
        {"negative memory", {{"ramMB", -1}}},
        {"memory of 10^15 MB", {{"ramMB", 1e15}}},
        {"10,000 disks", {{"disks", manyDisks}}},
        {"a PCI code that is not one", {{"networkCard", "8086-100E"}}},
        {"a video code too long", {{"video", "123411110"}}},
        {"UEFI as a text", {{"uefi", "yes"}}},
    };
    // A new PC per case keeps one refusal from affecting the next case.
    for (const Case& c : cases) {
        FakeAgent agent;
        atPrompt(agent);
        agent.send(Frame::Register, json(c.registration));
        // next() gives nothing when the engine cuts the connection instead of answering.
        const auto answer = agent.next();
        // Refused with a reason, or (for a frame over the bound) cut off.
        if (answer) {
            EXPECT_EQ(int(answer->first), int(Frame::Refused)) << c.what;
        }
        EXPECT_TRUE(drainScanned().empty()) << c.what;
    }
    // A PC switched off at its prompt screen has entered nothing; it registers at its next
    // boot during the scan, with a new token.
    {
        FakeAgent off;
        atPrompt(off);
        // abort resets the connection at once, as a PC switched off would leave it.
        off.socket.abort();
        // Gives the engine time to notice the closed connection before nothing-entered is checked.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(drainScanned().empty()) << "switched off at the prompt";
        // last is not raised here, so this is the same PC booting again and getting a new script
        // and token.
        const QByteArray path = QStringLiteral("/boot/52-54-00-00-00-%1")
                                    .arg(last, 2, 16, QLatin1Char('0'))
                                    .toLatin1();
        const QByteArray script = httpGet(port, path).body;
        const qsizetype at = script.indexOf("kestrane.token=");
        ASSERT_GE(at, 0) << script.toStdString();
        FakeAgent again;
        ASSERT_TRUE(again.connect(engine->jobPort(), engine->jobFingerprint()));
        again.send(Frame::Hello,
                   json({{"protocol", 1},
                         {"mac", QStringLiteral("5254000000%1").arg(last, 2, 16, QLatin1Char('0'))},
                         {"token", QString::fromLatin1(script.mid(at + 15, 64))},
                         {"agent", "fake"},
                         {"mode", "register"}}));
        again.nextJson(Frame::Prompt);
        // One good field is enough for the registration to be entered.
        again.send(Frame::Register, json({{"serial", "SECOND-BOOT"}}));
        again.nextJson(Frame::Done);
        EXPECT_EQ(drainScanned().size(), 1u) << "entered at its next boot";
    }
    FakeAgent waiting;
    atPrompt(waiting);
    // The scan stops while this PC still sits at its prompt.
    ASSERT_EQ(engine->StopScan(), 0);
    waiting.send(Frame::Register, json({{"serial", "LATE"}}));
    EXPECT_TRUE(waiting.nextJson(Frame::Refused).value("error").toString().contains(
        QStringLiteral("scan was stopped")));
    EXPECT_TRUE(drainScanned().empty());
    // After the scan a new PC is neither entered nor asked to register.
    EXPECT_TRUE(httpGet(port, "/boot/52-54-00-99-99-99").body.contains("\nexit\n"));
    EXPECT_TRUE(drainScanned().empty());
}

// The handover is asked only when a PC's system has pending work. Each boot script gets its own
// handover, the job image holds the latest one and is given out once, and a malformed handover
// sends the PC to its disk.
TEST_F(BootEndpointTest, OnlyPendingWorkBootsTheAgentWithAFreshHandover) {
    // A second address with no client record.
    const HardwareAddress other{0x52, 0x54, 0x00, 0x00, 0x00, 0x02};
    addAssigned(kPc);
    int handovers = 0;
    // Counts the calls and answers only for kPc. The token is the call count repeated and cut to
    // 64, so the first call gives "1" x 64 and the second "2" x 64.
    engine->setJobHandover([&](const HardwareAddress& a) -> std::optional<BootDecision> {
        ++handovers;
        if (a != kPc) return std::nullopt;
        return BootDecision{true, QStringLiteral("127.0.0.1:7447"), kFingerprint,
                            QString::number(handovers).repeated(64).left(64)};
    });
    ASSERT_TRUE(engine->startBootService()) << engine->bootFailure().toStdString();
    const quint16 port = engine->bootHttpPort();
    // Assigned but not being processed: no pending work, its own disk.
    EXPECT_TRUE(httpGet(port, scriptPath(kPc)).body.contains("\nexit\n"));
    EXPECT_EQ(handovers, 0);

    // Simulated steps long enough for the job to be pending throughout.
    set("Executor", QStringLiteral("simulated"));
    // Steps of 600,000 ms, ten minutes each, keep the job pending for the whole test.
    ASSERT_TRUE(writeEngineSetting(settingsPath(), QStringLiteral("SimulatedStepMs"), 600000));
    ASSERT_EQ(engine->StartProcessing(), 0);
    // Each script request asks the handover anew, so the first two carry tokens 1... and 2....
    const QByteArray first = httpGet(port, scriptPath(kPc)).body;
    EXPECT_TRUE(first.contains("kestrane.token=" + QByteArray(64, '1'))) << first.toStdString();
    const QByteArray second = httpGet(port, scriptPath(kPc)).body;
    EXPECT_TRUE(second.contains("kestrane.token=" + QByteArray(64, '2')));
    // The per-PC initramfs holds the latest handover and is handed out once.
    const HttpReply job = httpGet(port, "/boot/job/52-54-00-12-34-56.img");
    EXPECT_EQ(job.status, 200);
    EXPECT_TRUE(job.body.contains("token=" + QByteArray(64, '2')));
    // A second fetch finds nothing: the image is handed out only once.
    EXPECT_EQ(httpGet(port, "/boot/job/52-54-00-12-34-56.img").status, 404);
    // A PC of no system with work never reaches the handover.
    EXPECT_TRUE(httpGet(port, scriptPath(other)).body.contains("\nexit\n"));
    EXPECT_EQ(handovers, 2);
    // A handover that is not a proper job is refused: own disk.
    engine->setJobHandover([&](const HardwareAddress&) -> std::optional<BootDecision> {
        return BootDecision{true, QStringLiteral("127.0.0.1:7447 init=/bin/sh"), kFingerprint,
                            kToken};
    });
    const QByteArray bad = httpGet(port, scriptPath(kPc)).body;
    EXPECT_TRUE(bad.contains("\nexit\n"));
    EXPECT_FALSE(bad.contains("init=/bin/sh"));
    // Ends processing so teardown has no running job.
    EXPECT_EQ(engine->StopProcessing(), 0);
}

// With the signed chain in the boot environment, UEFI PCs get shim from a TFTP root of links
// (BIOS PCs still get iPXE), GRUB's grub.cfg reads a per-PC configuration from the engine's
// TFTP responder, and that configuration makes the same decision as the iPXE script.
TEST_F(BootEndpointTest, SignedChainAsksTheEngineOverTftpForEachPc) {
    // Both signed files are needed; with only shim, the next test shows iPXE is kept.
    writeFile(files + QStringLiteral("/shimx64.efi"), "signed shim");
    writeFile(files + QStringLiteral("/grubx64.efi"), "signed grub");
    addAssigned(kPc);
    int handovers = 0;
    engine->setJobHandover([&](const HardwareAddress& a) -> std::optional<BootDecision> {
        ++handovers;
        if (a != kPc) return std::nullopt;
        return BootDecision{true, QStringLiteral("127.0.0.1:7447"), kFingerprint, kToken};
    });
    ASSERT_TRUE(engine->startBootService()) << engine->bootFailure().toStdString();
    const quint16 port = engine->bootHttpPort();
    QFile config(engine->folders().systemBaseFolder(engine->currentServer()) +
                 QStringLiteral("/boot/dnsmasq.conf"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QStringList conf = lines(QString::fromUtf8(config.readAll()));
    // "tftp-root=" is ten characters; the rest is the folder.
    const QString tftpRoot =
        conf.filter(QRegularExpression(QStringLiteral("^tftp-root="))).value(0).mid(10);
    ASSERT_FALSE(tftpRoot.isEmpty());
    // The service uses a folder of its own, not the loaders' one.
    EXPECT_NE(tftpRoot, loaders);
    // dnsmasq, no longer root, must be able to enter it.
    EXPECT_TRUE(QFileInfo(tftpRoot).permissions().testFlags(QFile::ReadOther | QFile::ExeOther));
    EXPECT_TRUE(conf.contains(QStringLiteral("dhcp-boot=tag:!ipxe,tag:efi64,shimx64.efi")));
    EXPECT_TRUE(conf.contains(QStringLiteral("dhcp-boot=tag:!ipxe,tag:!efi64,undionly.kpxe")));
    // What dnsmasq hands out from there.
    const std::pair<const char*, QByteArray> served[] = {
        {"shimx64.efi", "signed shim"}, {"grubx64.efi", "signed grub"},
        {"vmlinuz", "kernel bytes"},    {"undionly.kpxe", "bios"},
        {"ipxe.efi", "efi"},
    };
    for (const auto& [name, data] : served) {
        QFile f(tftpRoot + u'/' + QLatin1String(name));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly) && f.readAll() == data) << name;
    }
    QFile grub(tftpRoot + QStringLiteral("/grub/grub.cfg"));
    ASSERT_TRUE(grub.open(QIODevice::ReadOnly));
    const QByteArray grubCfg = grub.readAll();
    EXPECT_TRUE(grubCfg.contains("source (tftp,127.0.0.1:" + QByteArray::number(port) +
                                 ")/boot/${net_default_mac}.cfg\n"))
        << grubCfg.toStdString();

    // GRUB names the PC as 52:54:00:12:34:56. Not being processed: its own disk.
    test::TftpClient tftp(port);
    const auto idle = tftp.get("/boot/52:54:00:12:34:56.cfg", {{"blksize", "1024"}, {"tsize", "0"}});
    ASSERT_TRUE(idle.ok) << "TFTP error " << idle.errorCode;
    EXPECT_TRUE(idle.data.contains("\nexit\n")) << idle.data.toStdString();
    // With no pending work the configuration loads no kernel and asks no handover.
    EXPECT_FALSE(idle.data.contains("linux"));
    EXPECT_EQ(handovers, 0);

    set("Executor", QStringLiteral("simulated"));
    ASSERT_TRUE(writeEngineSetting(settingsPath(), QStringLiteral("SimulatedStepMs"), 600000));
    ASSERT_EQ(engine->StartProcessing(), 0);
    const auto job = tftp.get("boot/52:54:00:12:34:56.cfg", {{"blksize", "1024"}, {"tsize", "0"}});
    ASSERT_TRUE(job.ok) << "TFTP error " << job.errorCode;
    const QStringList script = lines(QString::fromUtf8(job.data));
    const QStringList linux = script.filter(QRegularExpression(QStringLiteral("^linux ")));
    ASSERT_EQ(linux.size(), 1) << job.data.toStdString();
    const QStringList words = linux[0].split(u' ');
    EXPECT_EQ(words.value(1), QStringLiteral("(tftp,127.0.0.1)/vmlinuz"));
    for (const QString& w :
         {QStringLiteral("kestrane.server=127.0.0.1:7447"),
          QStringLiteral("kestrane.fingerprint=") + kFingerprint,
          QStringLiteral("kestrane.token=") + kToken, QStringLiteral("kestrane.mac=525400123456")})
        EXPECT_TRUE(words.contains(w)) << w.toStdString();
    EXPECT_TRUE(script.contains(QStringLiteral(
        "initrd (tftp,127.0.0.1)/initrd.img (tftp,127.0.0.1:%1)/boot/job/52-54-00-12-34-56.img")
                                    .arg(port)))
        << job.data.toStdString();
    EXPECT_TRUE(script.contains(QStringLiteral("boot")));
    EXPECT_EQ(handovers, 1);
    // GRUB reads a configuration twice: the same answer, no second handover, from another
    // port too.
    test::TftpClient again(port);
    EXPECT_EQ(again.get("boot/52:54:00:12:34:56.cfg").data, job.data);
    EXPECT_EQ(handovers, 1);
    EXPECT_EQ(engine->bootService().agentScripts(), 1u);
    // The per-PC initramfs over TFTP, once.
    const auto image = tftp.get("boot/job/52-54-00-12-34-56.img");
    ASSERT_TRUE(image.ok);
    EXPECT_TRUE(image.data.contains("token=" + kToken.toLatin1()));
    // Error code 1 is TFTP's "file not found": the image is given only once, here too.
    EXPECT_EQ(tftp.get("boot/job/52-54-00-12-34-56.img").errorCode, 1);
    // Once it is fetched, the PC's next boot is decided afresh.
    EXPECT_TRUE(tftp.get("boot/52:54:00:12:34:56.cfg").data.contains("kestrane.token="));
    EXPECT_EQ(handovers, 2);
    // Names that are no PC's are not found and decide nothing.
    for (const QByteArray& name :
         {QByteArray("boot/ff:ff:ff:ff:ff:ff.cfg"), QByteArray("boot/not-a-pc.cfg"),
          QByteArray("grub/grub.cfg"), QByteArray("boot/52:54:00:12:34:56")})
        EXPECT_EQ(tftp.get(name).errorCode, 1) << name.toStdString();
    EXPECT_EQ(handovers, 2);
    EXPECT_EQ(engine->StopProcessing(), 0);
    // Gone with the service.
    engine->stopBootService();
    // Stopping the service removes the TFTP root it built.
    EXPECT_FALSE(QFileInfo::exists(tftpRoot));
}

// Without the signed files nothing changes: UEFI PCs get iPXE from the loaders' folder and
// no TFTP responder listens.
TEST_F(BootEndpointTest, WithoutTheSignedChainUefiPcsGetIpxe) {
    writeFile(files + QStringLiteral("/shimx64.efi"), "signed shim"); // no GRUB beside it
    ASSERT_TRUE(engine->startBootService()) << engine->bootFailure().toStdString();
    QFile config(engine->folders().systemBaseFolder(engine->currentServer()) +
                 QStringLiteral("/boot/dnsmasq.conf"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const QStringList conf = lines(QString::fromUtf8(config.readAll()));
    // The loaders' folder stays the TFTP root, and UEFI PCs get ipxe.efi.
    EXPECT_TRUE(conf.contains(QStringLiteral("tftp-root=") + loaders));
    EXPECT_TRUE(conf.contains(QStringLiteral("dhcp-boot=tag:!ipxe,tag:efi64,ipxe.efi")));
    EXPECT_FALSE(QFileInfo::exists(engine->folders().systemBaseFolder(engine->currentServer()) +
                                   QStringLiteral("/boot/tftp")));
    EXPECT_TRUE(conf.filter(QStringLiteral("shimx64")).isEmpty());
}

// With no handover set, the engine's own job service decides: its port, its fingerprint and a
// token of 64 lowercase hex digits, new for each script.
TEST_F(BootEndpointTest, TheJobServiceHandsOverItsAddressFingerprintAndAFreshToken) {
    // A disposal profile, which the agents can work on, so processing gives this PC real pending
    // work.
    addAssigned(kPc, true);
    ASSERT_TRUE(engine->startBootService()) << engine->bootFailure().toStdString();
    const quint16 port = engine->bootHttpPort();
    ASSERT_EQ(engine->StartProcessing(), 0);
    // Processing is asynchronous; once the engine issues a token for kPc, the job is pending.
    ASSERT_TRUE(within(5s, [&] { return !engine->issueJobToken(kPc).isEmpty(); }));
    const QString script = QString::fromUtf8(httpGet(port, scriptPath(kPc)).body);
    const QStringList words = lines(script).filter(QStringLiteral("kernel ")).value(0).split(u' ');
    ASSERT_GT(words.size(), 2) << script.toStdString();
    EXPECT_TRUE(
        words.contains(QStringLiteral("kestrane.server=127.0.0.1:%1").arg(engine->jobPort())));
    EXPECT_TRUE(words.contains(QStringLiteral("kestrane.fingerprint=") + engine->jobFingerprint()));
    const QStringList token = words.filter(QStringLiteral("kestrane.token="));
    ASSERT_EQ(token.size(), 1);
    // The whole word must be the key and exactly 64 lowercase hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^kestrane.token=[0-9a-f]{64}$"))
                    .match(token[0])
                    .hasMatch());
    // Each boot script carries a token of its own.
    const QString again = QString::fromUtf8(httpGet(port, scriptPath(kPc)).body);
    // Asking again gives a different token, not the earlier one repeated.
    EXPECT_FALSE(again.contains(token[0]));
    EXPECT_EQ(engine->StopProcessing(), 0);
    // Waits for the job queue to empty so the next script reflects no pending work.
    ASSERT_TRUE(within(5s, [&] { return engine->anything_waiting() == 0; }));
    // The job over, the PC goes back to its disk.
    EXPECT_TRUE(httpGet(port, scriptPath(kPc)).body.contains("\nexit\n"));
}

// This dnsmasq script prints a bind error to stderr and exits 2. The scan start must fail as
// CannotListen, with that message, and leave nothing running.
TEST_F(BootEndpointTest, DnsmasqThatCannotStartIsReportedAsAScanThatCannotListen) {
    useDnsmasq("echo 'dnsmasq: failed to create listening socket for port 67: Address already "
               "in use' >&2\nexit 2\n");
    // The engine waits long enough to see the process exit and reports the scan as unable to
    // listen.
    ASSERT_EQ(engine->StartScan(), EngineCode::CannotListen);
    QString text;
    ASSERT_EQ(engine->GetStatusText(EngineCode::CannotListen, text), 0);
    EXPECT_TRUE(text.startsWith(QStringLiteral("The scan for new Systems could not be started")))
        << text.toStdString();
    // The status text carries dnsmasq's own stderr line.
    EXPECT_TRUE(text.contains(QStringLiteral("Address already in use"))) << text.toStdString();
    EXPECT_FALSE(engine->bootServiceRunning());
    // The HTTP endpoint started for the service is closed again, so its port reads 0.
    EXPECT_EQ(engine->bootHttpPort(), 0); // nothing half-started is left
}

// Each bad value alone makes the scan start fail, with a status text that names the key or the
// value.
TEST_F(BootEndpointTest, SettingsThatCannotWorkAreReportedByName) {
    struct Case {
        const char* key;
        QString bad, good;
    };
    const Case cases[] = {
        {"BootMode", QStringLiteral("relay"), QStringLiteral("lab")},
        {"BootInterface", QStringLiteral("no-such-nic0"), QStringLiteral("lo")},
        {"BootRangeStart", QStringLiteral("10.1.1.1"), QStringLiteral("127.0.0.100")},
        {"BootLoaders", dir.path() + QStringLiteral("/none"), loaders},
        {"BootFiles", dir.path() + QStringLiteral("/none"), files},
        {"BootKernelArguments", QStringLiteral("quiet; shell"), QStringLiteral("quiet")},
    };
    // Each bad value is set alone and restored at the end of its pass, so each failure belongs to
    // one key.
    for (const Case& c : cases) {
        set(c.key, c.bad);
        EXPECT_EQ(engine->StartScan(), EngineCode::CannotListen) << c.key;
        QString text;
        engine->GetStatusText(EngineCode::CannotListen, text);
        // Either the key's name or the bad value itself is enough to identify the cause.
        EXPECT_TRUE(text.contains(QLatin1String(c.key)) || text.contains(c.bad))
            << c.key << ": " << text.toStdString();
        EXPECT_FALSE(engine->bootServiceRunning());
        set(c.key, c.good);
    }
    // With every value good again the scan starts.
    EXPECT_EQ(engine->StartScan(), 0) << engine->bootFailure().toStdString();
}

// The script lives 4 s and then exits 3 with a message. The service starts it again each time and
// keeps the last reason.
TEST_F(BootEndpointTest, DnsmasqThatDiesIsStartedAgainAndWhyIsKept) {
    // Lives a little (well past the start-up check), then dies, every time.
    useDnsmasq("sleep 4\necho 'dnsmasq: interface went away' >&2\nexit 3\n");
    // Starting succeeds: the script is still alive when the start-up check ends.
    ASSERT_TRUE(engine->startBootService()) << engine->bootFailure().toStdString();
    // Within 8 s the 4 s lifetime is over and the service sees dnsmasq gone.
    ASSERT_TRUE(within(8s, [&] { return !engine->bootService().dnsmasqAlive(); }));
    EXPECT_TRUE(engine->bootFailure().contains(QStringLiteral("interface went away")))
        << engine->bootFailure().toStdString();
    // A scan started now says why.
    EXPECT_EQ(engine->StartScan(), EngineCode::CannotListen);
    // A scan running when it dies ends at the console's next poll, saying why.
    ASSERT_TRUE(within(10s, [&] { return engine->bootService().dnsmasqAlive(); }));
    // Once restarted, dnsmasq lives another 4 s, long enough for a scan to start.
    ASSERT_EQ(engine->StartScan(), 0);
    std::int32_t key = -1;
    // When it dies under the running scan, the next poll reports CannotListen instead of a client.
    ASSERT_TRUE(
        within(8s, [&] { return engine->GetNewlyScannedClient(key) == EngineCode::CannotListen; }));
    QString text;
    ASSERT_EQ(engine->GetStatusText(EngineCode::CannotListen, text), 0);
    EXPECT_TRUE(text.contains(QStringLiteral("interface went away"))) << text.toStdString();
    // That report comes once; the scan is then over and polls give 0.
    EXPECT_EQ(engine->GetNewlyScannedClient(key), 0); // said once: the scan has ended
    // At least one restart has happened by now.
    EXPECT_GE(engine->bootService().restarts(), 1);
    engine->stopBootService();
    EXPECT_FALSE(engine->bootServiceRunning());
}

// ---- The endpoint against hostile peers --------------------------------------------------

// What a request that never ends, or that announces a body, gets: an answer at once, with
// the endpoint still answering everyone else.
TEST_F(BootEndpointTest, RequestsThatWouldGrowWithoutEndAreAnsweredAtOnce) {
    // For each case, sends the head, then filler as long as the endpoint takes it. The answer must
    // come with the given status, followed by a close.
    ASSERT_TRUE(engine->startBootService()) << engine->bootFailure().toStdString();
    const quint16 port = engine->bootHttpPort();
    struct Case {
        const char* what;
        QByteArray head;   // sent first
        QByteArray filler; // then as much of this as the endpoint takes, up to 4 MiB
        int status;
    };
    // Heads that grow without end get 431. Any request body gets 413: a large Content-Length,
    // chunked encoding, even on a GET.
    const Case cases[] = {
        {"a header that never ends", "GET /boot.ipxe HTTP/1.1\r\nX-Filler: ", QByteArray(65536, 'a'),
         431},
        {"header lines without end", "GET /boot.ipxe HTTP/1.1\r\n",
         QByteArray("X-Filler: aaaaaaaaaaaaaaaa\r\n").repeated(2048), 431},
        {"a request line that never ends", "GET /boot/", QByteArray(65536, 'b'), 431},
        {"a POST of 4 GB", "POST /boot.ipxe HTTP/1.1\r\nContent-Length: 4000000000\r\n\r\n",
         QByteArray(65536, 'c'), 413},
        {"a chunked body", "POST /boot.ipxe HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         QByteArray("10000\r\n") + QByteArray(65536, 'd') + "\r\n", 413},
        {"a GET with a body", "GET /boot.ipxe HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
         QByteArray(65536, 'e'), 413},
    };
    for (const Case& c : cases) {
        // Names the case in any failure inside this pass.
        SCOPED_TRACE(c.what);
        RawConnection peer("127.0.0.1", port);
        ASSERT_TRUE(peer.connected());
        // The head must go out whole before the filler.
        ASSERT_EQ(peer.offer(c.head), c.head.size());
        // Keeps sending while the endpoint takes it, for at most 4 MiB or 5 seconds.
        qint64 sent = 0;
        const auto end = std::chrono::steady_clock::now() + 5s;
        // closed(1) waits only 1 ms, so the loop stops sending soon after the endpoint has closed.
        while (sent < 4 * 1024 * 1024 && std::chrono::steady_clock::now() < end &&
               !peer.closed(1)) {
            const qint64 n = peer.offer(c.filler);
            // A negative count means the write failed, as it does once the connection is gone.
            if (n < 0) break;
            sent += n;
        }
        // The answer is read after sending stops. An endpoint that answered early has it waiting.
        const QByteArray answer = peer.readToEnd(5000);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + QByteArray::number(c.status)))
            << "answered: " << answer.left(80).toStdString() << " after " << sent << " bytes";
        EXPECT_TRUE(peer.closed(5000)) << "the connection is closed after the answer";
    }
    // After all the cases, the endpoint still serves an ordinary request.
    EXPECT_EQ(httpGet(port, "/boot/vmlinuz").body, QByteArray("kernel bytes"));
}

// More idle connections than a process is usually allowed descriptors (1,024), from two
// hundred addresses: PCs still get their boot files while the flood lasts, and agents reach
// the job service once it is over.
TEST_F(BootEndpointTest, AFloodOfIdleConnectionsKeepsNeitherPcsNorAgentsOut) {
    // The engine as a service usually starts: 1,024 descriptors unless it raises its limit.
    engine->TerminateProgram();
    // The first engine is dropped so the new one starts under the lowered limit.
    engine.reset();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t hard = limit.rlim_max;
    // The soft limit is 1024, or the hard limit if that is lower.
    limit.rlim_cur = std::min<rlim_t>(1024, hard);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
    SiteSettings settings;
    ASSERT_EQ(engine->GetINIFile(settings), 0);
    ASSERT_EQ(engine->OpenProfilesDatabase(), 0);
    ASSERT_EQ(engine->OpenClientsDatabase(), 0);
    ASSERT_TRUE(engine->startBootService()) << engine->bootFailure().toStdString();
    QString why;
    // useAgents starts the job service; on failure, why says the reason.
    ASSERT_NE(engine->useAgents(&why), nullptr) << why.toStdString();
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // With the boot service and job service up, the soft limit has been raised to the hard one.
    EXPECT_EQ(limit.rlim_cur, hard) << "the engine raises its limit to the hard one";
    const quint16 port = engine->bootHttpPort();

    {
        // 1,100 idle connections, more than the 1,024 the engine started with.
        IdleFlood flood(port, 1100);
        ASSERT_TRUE(flood.started());
        // An agent trying the job service meanwhile, and a PC asking for its files.
        FakeAgent early;
        // Whether this agent gets in is not checked; it only tries while the flood lasts.
        early.connect(engine->jobPort(), engine->jobFingerprint());
        // A PC must still get its chain script and kernel with the flood at its height.
        const HttpReply chain = httpGet(port, "/boot.ipxe");
        EXPECT_EQ(chain.status, 200) << "a PC's request is answered during the flood";
        EXPECT_EQ(httpGet(port, "/boot/vmlinuz").body, QByteArray("kernel bytes"));
    }
    // The flood is over: both services take connections again.
    EXPECT_TRUE(within(10s, [&] { return httpGet(port, "/boot.ipxe").status == 200; }));
    FakeAgent agent;
    EXPECT_TRUE(agent.connect(engine->jobPort(), engine->jobFingerprint()))
        << "the job service accepts agents again";
}

} // namespace
} // namespace kes
