// The whole network boot road in a virtual machine: in a network namespace of its own (one tap
// device, nothing leaves it) the engine runs its boot service in lab mode and a QEMU machine
// (no KVM needed) boots from the network with a virtio card and a raw disk file.
//
// The program enters its network namespace in main(), before any thread exists, so that every
// thread and child (dnsmasq, ip, QEMU) lives in it. Where the machine has no namespaces, no tap
// device or no QEMU, the test is skipped and says why.
#include "localengine/live/bootservice.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace kes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

QString g_noNamespace; // why the namespace could not be made; empty when it was

const char* const kTap = "kestap0";
const char* const kServer = "10.77.0.1";
const HardwareAddress kVmMac{0x52, 0x54, 0x00, 0x4b, 0x45, 0x01};
const char* const kOwnDiskMarker = "KESTRANE-OWN-DISK";

void say(const QString& text) {
    std::printf("[bootchain] %s\n", qPrintable(text));
    std::fflush(stdout);
}

// A persistent tap device (QEMU opens it by name), addressed and up.
QString makeTap() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return QStringLiteral("/dev/net/tun cannot be opened: ") + strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTap, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0 || ::ioctl(fd, TUNSETPERSIST, 1) < 0) {
        const QString why = QStringLiteral("no tap device can be made: ") + strerror(errno);
        ::close(fd);
        return why;
    }
    ::close(fd);
    for (const QStringList& args :
         {QStringList{"link", "set", "lo", "up"},
          QStringList{"addr", "add", QStringLiteral("%1/24").arg(kServer), "dev", kTap},
          QStringList{"link", "set", kTap, "up"}})
        if (QProcess::execute(QStringLiteral("ip"), args) != 0)
            return QStringLiteral("ip %1 failed").arg(args.join(u' '));
    return {};
}

// A boot sector that writes the marker to the first serial port and halts: a PC sent to its
// own disk shows it booted from there.
QByteArray markerBootSector() {
    QByteArray s(512, '\0');
    const unsigned char code[] = {
        0xFC,                   // cld
        0x31, 0xC0, 0x8E, 0xD8, // xor ax,ax; mov ds,ax
        0xBA, 0xF8, 0x03,       // mov dx,0x3f8
        0xBE, 0x17, 0x7C,       // mov si,0x7c17 (the text)
        0xAC,                   // lodsb
        0x84, 0xC0,             // test al,al
        0x74, 0x03,             // jz +3
        0xEE,                   // out dx,al
        0xEB, 0xF8,             // jmp lodsb
        0xFA, 0xF4, 0xEB, 0xFD, // cli; hlt; jmp hlt
    };
    std::memcpy(s.data(), code, sizeof code);
    const QByteArray text = QByteArray(kOwnDiskMarker) + "\r\n";
    std::memcpy(s.data() + sizeof code, text.constData(), size_t(text.size()));
    s[510] = char(0x55);
    s[511] = char(0xAA);
    return s;
}

class VirtualMachine {
public:
    VirtualMachine(QString disk, QString serialLog)
        : disk_(std::move(disk)), serial_(std::move(serialLog)) {}
    ~VirtualMachine() { stop(); }

    bool start() {
        QFile::remove(serial_);
        const QString qemu = QStandardPaths::findExecutable(QStringLiteral("qemu-system-x86_64"));
        if (qemu.isEmpty()) return false;
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(
            qemu, {"-machine", "pc,accel=tcg", "-m", "512", "-smp", "1", "-display", "none",
                   "-vga", "none", "-monitor", "none", "-no-reboot", "-serial",
                   "file:" + serial_, "-netdev",
                   QStringLiteral("tap,id=n0,ifname=%1,script=no,downscript=no").arg(kTap),
                   "-device", "virtio-net-pci,netdev=n0,mac=52:54:00:4b:45:01", "-drive",
                   "file=" + disk_ + ",format=raw,if=none,id=d0", "-device",
                   "virtio-blk-pci,drive=d0,serial=KESDISK0001", "-boot", "order=nc"});
        return process_.waitForStarted(10000);
    }
    QByteArray serial() const {
        QFile f(serial_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    bool exited() { return process_.state() == QProcess::NotRunning || process_.waitForFinished(0); }
    // Waits until the serial console shows the text (or the machine ends), at most limit.
    bool waitForSerial(const QByteArray& text, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (serial().contains(text)) return true;
            if (process_.waitForFinished(250)) return serial().contains(text);
        }
        return serial().contains(text);
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(10000);
    }
    QByteArray output() { return process_.readAll(); }

private:
    QString disk_, serial_;
    QProcess process_;
};

class BootChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_noNamespace.isEmpty()) GTEST_SKIP() << "skipped: " << qPrintable(g_noNamespace);
        if (QStandardPaths::findExecutable(QStringLiteral("qemu-system-x86_64")).isEmpty())
            GTEST_SKIP() << "skipped: qemu-system-x86_64 is not installed";
        if (const QString why = makeTap(); !why.isEmpty())
            GTEST_SKIP() << "skipped: " << qPrintable(why);
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QFileInfo(QStringLiteral(KES_BOOTENV_DIR "/vmlinuz")).isFile())
            << "the boot environment is not built (target bootenv)";
        engine = std::make_unique<LocalEngine>(LocalEngine::Options{dir.path(), {}});
        SiteSettings settings;
        ASSERT_EQ(engine->GetINIFile(settings), 0);
        ASSERT_EQ(engine->OpenProfilesDatabase(), 0);
        const QString ini = engine->folders().systemBaseFolder(engine->currentServer()) +
                            QStringLiteral("/ZBCLIENT.INI");
        IniFile file(ini);
        const std::pair<const char*, QString> keys[] = {
            {"BootService", QStringLiteral("1")},
            {"BootMode", QStringLiteral("lab")},
            {"BootInterface", QString::fromLatin1(kTap)},
            {"BootHttpPort", QStringLiteral("8067")},
            {"BootFiles", QStringLiteral(KES_BOOTENV_DIR)},
            {"BootKernelArguments", QStringLiteral("console=ttyS0,115200 quiet panic=-1")},
        };
        for (const auto& [key, value] : keys)
            ASSERT_TRUE(file.writeString(QStringLiteral("Engine"), QLatin1String(key), value));
        // The boot service starts with the Systems database.
        ASSERT_EQ(engine->OpenClientsDatabase(), 0);
        ASSERT_TRUE(engine->bootServiceRunning()) << qPrintable(engine->bootFailure());
        say(QStringLiteral("boot service up: dnsmasq on %1, HTTP on %2:%3")
                .arg(kTap, kServer)
                .arg(engine->bootHttpPort()));
        disk = dir.path() + QStringLiteral("/disk.raw");
        QFile d(disk);
        ASSERT_TRUE(d.open(QIODevice::WriteOnly));
        d.write(markerBootSector());
        ASSERT_TRUE(d.resize(64 << 20));
    }
    void TearDown() override {
        if (engine) engine->TerminateProgram();
        QProcess::execute(QStringLiteral("ip"), {"link", "del", kTap});
    }

    std::vector<std::int32_t> drainScanned() {
        std::vector<std::int32_t> keys;
        for (int i = 0; i < 100; ++i) {
            std::int32_t key = 0;
            if (engine->GetNewlyScannedClient(key) != 0 || key == 0) break;
            keys.push_back(key);
        }
        return keys;
    }

    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;
    QString disk;
};

TEST_F(BootChainTest, NewPcIsScannedAndSentToItsOwnDisk) {
    ASSERT_EQ(engine->StartScan(), 0) << qPrintable(engine->bootFailure());
    VirtualMachine vm(disk, dir.path() + QStringLiteral("/serial-1.log"));
    const auto started = Clock::now();
    ASSERT_TRUE(vm.start());
    say(QStringLiteral("machine 52:54:00:4b:45:01 started, booting from the network"));
    // Bounded: iPXE gets its address and script, is told to leave, and the firmware boots
    // the disk, whose boot sector prints the marker.
    const bool ownDisk = vm.waitForSerial(kOwnDiskMarker, 150s);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    vm.stop();
    EXPECT_TRUE(ownDisk) << "serial console:\n"
                         << vm.serial().toStdString() << "\nqemu:\n"
                         << vm.output().toStdString();
    say(QStringLiteral("own disk booted after %1 s").arg(seconds));
    const auto keys = drainScanned();
    ASSERT_EQ(keys.size(), 1u);
    QString address;
    std::int32_t key = keys[0];
    ASSERT_EQ(engine->GetClientAddress(key, address), 0);
    EXPECT_EQ(address, hardwareAddressText(kVmMac));
    say(QStringLiteral("the machine appeared as a new system (%1)").arg(address));
    EXPECT_EQ(engine->bootService().agentScripts(), 0u);
    EXPECT_GE(engine->bootService().diskScripts(), 1u);
    EXPECT_EQ(engine->StopScan(), 0);
}

TEST_F(BootChainTest, PcWithPendingWorkBootsTheEnvironmentWithItsJob) {
    // A system assigned to a profile and being processed (the simulated executor's network
    // boot step lasts long enough) is handed its job.
    SystemRecord r;
    SystemDiffRecord d;
    std::int32_t key = 0;
    std::uint8_t mode = ClientMode::New;
    ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
    r.setAddress(hardwareAddressText(kVmMac));
    ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    ProfileRecord p;
    std::int32_t profile = 0;
    ASSERT_EQ(engine->GetFullProfileDetails(profile, p, ProfileMode::New), 0);
    p.setProfileName(QStringLiteral("Lab"));
    ASSERT_EQ(engine->PutFullProfileDetails(profile, p, 0), 0);
    ASSERT_EQ(engine->MoveClient(key, profile), 0);
    const QString token = QStringLiteral("5a").repeated(32);
    engine->setJobHandover([&](const HardwareAddress& a) -> std::optional<BootDecision> {
        return BootDecision{true, QStringLiteral("%1:7447").arg(kServer), QString(64, u'f'),
                            a == kVmMac ? token : QString()};
    });
    const QString ini = engine->folders().systemBaseFolder(engine->currentServer()) +
                        QStringLiteral("/ZBCLIENT.INI");
    ASSERT_TRUE(writeEngineSetting(ini, QStringLiteral("SimulatedStepMs"), 600000));
    ASSERT_EQ(engine->StartProcessing(), 0);

    VirtualMachine vm(disk, dir.path() + QStringLiteral("/serial-2.log"));
    const auto started = Clock::now();
    ASSERT_TRUE(vm.start());
    const QByteArray job = "kestrane: job for 5254004B4501 from " + QByteArray(kServer) + ":7447";
    const bool booted = vm.waitForSerial(job, 180s);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    vm.stop();
    const QByteArray console = vm.serial();
    EXPECT_TRUE(booted) << console.toStdString();
    say(QStringLiteral("the boot environment started with its job after %1 s").arg(seconds));
    // The kernel got the job on its command line and the per-PC initramfs was handed over.
    EXPECT_TRUE(console.contains("kestrane: job handed over by the engine"));
    EXPECT_TRUE(console.contains("kestrane: network up on eth0: 10.77.0."));
    EXPECT_FALSE(console.contains(kOwnDiskMarker));
    EXPECT_EQ(engine->bootService().agentScripts(), 1u);
    EXPECT_EQ(engine->StopProcessing(), 0);
}

} // namespace
} // namespace kes

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread: every thread and child process inherits the namespace.
    if (!::testing::GTEST_FLAG(list_tests)) {
        if (::unshare(CLONE_NEWNET) != 0)
            kes::g_noNamespace = QStringLiteral("no network namespace can be made (%1)")
                                     .arg(QString::fromLocal8Bit(strerror(errno)));
        else if (::access("/dev/net/tun", R_OK | W_OK) != 0)
            kes::g_noNamespace = QStringLiteral("/dev/net/tun is missing");
    }
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
