// The whole network boot road in a virtual machine: in a network namespace of its own (one tap
// device, nothing leaves it) the engine runs its boot service in lab mode and a QEMU machine
// (no KVM needed) boots from the network: scanned with the hardware its registration must
// report (an e1000 card, the standard VGA, AHCI and NVMe disks, SMBIOS maker, model and
// serial), then processed with a virtio card and a raw disk file.
//
// The program enters its network namespace in main(), before any thread exists, so that every
// thread and child (dnsmasq, ip, QEMU) lives in it. Where the machine has no namespaces, no tap
// device or no QEMU, the test is skipped and says why.
#include "engine/tables.h"
#include "evidence/certificate.h"
#include "imaging/cloneimage.h"
#include "localengine/live/bootservice.h"
#include "localengine/localengine.h"
#include "localengine/store/settingsfile.h"
#include "platform/ini.h"
#include "support/isolatedhome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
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

// What the machine is made of. A job's machine: a virtio card and the disk file on virtio. A
// scanned PC's: the hardware its registration must report (an e1000 card, the standard VGA,
// the disk file on AHCI and a second disk on NVMe, a chosen memory size, the maker, model and
// serial of its SMBIOS tables).
enum class Shape { Job, Scanned };

constexpr int kScannedMemoryMB = 768;
const char* const kScannedSerial = "KES-VM-0042";
const char* const kScannedMaker = "Kestrane Lab";
const char* const kScannedProduct = "Lab PC 7";
const char* const kScannedNvmeSerial = "KESNVME0001";

class VirtualMachine {
public:
    VirtualMachine(QString disk, QString serialLog, Shape shape = Shape::Job, QString second = {})
        : disk_(std::move(disk)), serial_(std::move(serialLog)), shape_(shape),
          second_(std::move(second)) {}
    ~VirtualMachine() { stop(); }

    bool start() {
        QFile::remove(serial_);
        QFile::remove(socket());
        const QString qemu = QStandardPaths::findExecutable(QStringLiteral("qemu-system-x86_64"));
        if (qemu.isEmpty()) return false;
        QStringList args{"-machine", "pc,accel=tcg", "-smp", "1", "-display", "none",
                         "-monitor", "none", "-no-reboot",
                         // The serial line: written to the log, and typed on through a socket.
                         "-chardev",
                         QStringLiteral("socket,id=ser0,path=%1,server=on,wait=off,logfile=%2")
                             .arg(socket(), serial_),
                         "-serial", "chardev:ser0", "-netdev",
                         QStringLiteral("tap,id=n0,ifname=%1,script=no,downscript=no").arg(kTap),
                         "-drive", "file=" + disk_ + ",format=raw,if=none,id=d0"};
        if (shape_ == Shape::Job) {
            args << "-m" << "512" << "-vga" << "none" << "-device"
                 << "virtio-net-pci,netdev=n0,mac=52:54:00:4b:45:01" << "-device"
                 << "virtio-blk-pci,drive=d0,serial=KESDISK0001";
        } else {
            args << "-m" << QString::number(kScannedMemoryMB) << "-vga" << "std" << "-smbios"
                 << QStringLiteral("type=1,serial=%1,manufacturer=%2,product=%3")
                        .arg(QLatin1String(kScannedSerial), QLatin1String(kScannedMaker),
                             QLatin1String(kScannedProduct))
                 << "-device" << "e1000,netdev=n0,mac=52:54:00:4b:45:01" << "-device"
                 << "ahci,id=ahci0" << "-device" << "ide-hd,drive=d0,bus=ahci0.0" << "-drive"
                 << "file=" + second_ + ",format=raw,if=none,id=d1" << "-device"
                 << QStringLiteral("nvme,drive=d1,serial=%1").arg(QLatin1String(kScannedNvmeSerial));
        }
        args << "-boot" << "order=nc";
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(qemu, args);
        return process_.waitForStarted(10000);
    }
    QByteArray serial() const {
        QFile f(serial_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Types the text on the serial line, as a person at the PC's console would.
    bool type(const QByteArray& text) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socket());
        if (std::size_t(path.size()) >= sizeof a.sun_path) {
            ::close(fd);
            return false;
        }
        std::memcpy(a.sun_path, path.constData(), std::size_t(path.size()));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // A key at a time, as from a keyboard.
        for (qsizetype i = 0; ok && i < text.size(); ++i) {
            ok = ::write(fd, text.constData() + i, 1) == 1;
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(200ms);
        ::close(fd);
        return ok;
    }
    bool exited() {
        return process_.state() == QProcess::NotRunning || process_.waitForFinished(0);
    }
    // Waits until the serial console shows the text (or the machine ends), at most limit.
    bool waitForSerial(const QByteArray& text, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (serial().contains(text)) return true;
            if (process_.waitForFinished(250)) return serial().contains(text);
        }
        return serial().contains(text);
    }
    // Waits until the machine ends by itself, at most limit.
    bool waitForExit(std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (!exited() && Clock::now() < end)
            std::this_thread::sleep_for(250ms);
        return exited();
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(10000);
    }
    QByteArray output() { return process_.readAll(); }

private:
    QString socket() const { return serial_ + QStringLiteral(".sock"); }

    QString disk_, serial_;
    Shape shape_;
    QString second_;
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
        // Nothing to wake: the test starts the machine itself.
        settings.setWakeOnLanEnabled(0);
        settings.setProcessTimeout(5);
        ASSERT_EQ(engine->PutINIFile(settings), 0);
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

    QString base() const { return engine->folders().systemBaseFolder(engine->currentServer()); }
    QString store() const { return base() + QStringLiteral("/PQImages"); }
    static qint64 secondsSince(Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    }
    QByteArray diskFile() const {
        QFile f(disk);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QByteArray diskImageSource() {
        QByteArray b(64 << 20, '\0');
        std::mt19937 gen(18);
        for (qsizetype i = 0; i < (6 << 20); ++i)
            b[i] = char(gen() & 0xff);
        const QByteArray text = "Kestrane lab image, a line of text that compresses well.\n";
        for (qsizetype i = 6 << 20; i + text.size() <= (12 << 20); i += text.size())
            std::memcpy(b.data() + i, text.constData(), size_t(text.size()));
        for (qsizetype i = 40 << 20; i < (41 << 20); ++i)
            b[i] = char(gen() & 0xff);
        return b;
    }
    std::int32_t addProfile(const QString& name, std::uint8_t type, const QString& file,
                            int minRamMB = 0) {
        ProfileRecord p;
        std::int32_t handle = 0;
        EXPECT_EQ(engine->GetFullProfileDetails(handle, p, ProfileMode::New), 0);
        p.setProfileName(name);
        p.setProfileType(type);
        p.setImageFile(file);
        p.setMinRamMB(decltype(p.MinRamMB())(minRamMB));
        EXPECT_EQ(engine->PutFullProfileDetails(handle, p, 0), 0);
        return handle;
    }
    // Assigns the system, starts processing and boots the machine: it must boot into the
    // agent, do the job and power itself off, and the job must end as done.
    void runJob(std::int32_t key, std::int32_t profile, const QString& what) {
        ASSERT_EQ(engine->MoveClient(key, profile), 0);
        ASSERT_EQ(engine->StartProcessing(), 0);
        // In its network boot, waiting for its agent, before the machine starts.
        const auto waiting = Clock::now() + 30s;
        while (engine->GetClientRPLStatus(key) != 1 && Clock::now() < waiting)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(engine->GetClientRPLStatus(key), 1) << qPrintable(jobStatus(key));
        VirtualMachine vm(disk, dir.path() + QStringLiteral("/serial-%1.log").arg(what));
        const auto started = Clock::now();
        ASSERT_TRUE(vm.start());
        say(QStringLiteral("%1: processing started, machine booting").arg(what));
        const bool agent =
            vm.waitForSerial("kestrane: starting kestrane-agent for 5254004B4501", 150s);
        ASSERT_TRUE(agent) << vm.serial().toStdString() << qPrintable(jobStatus(key));
        say(QStringLiteral("%1: the agent started after %2 s")
                .arg(what)
                .arg(secondsSince(started)));
        EXPECT_TRUE(vm.serial().contains("kestrane: job handed over by the engine"));
        EXPECT_TRUE(vm.serial().contains("kestrane: network up on eth0: 10.77.0."));
        const auto end = Clock::now() + 200s;
        while (!vm.exited() && Clock::now() < end)
            std::this_thread::sleep_for(250ms);
        const bool poweredOff = vm.exited();
        vm.stop();
        EXPECT_TRUE(poweredOff) << "the machine did not power off:\n" << vm.serial().toStdString();
        say(QStringLiteral("%1: the machine powered off after %2 s")
                .arg(what)
                .arg(secondsSince(started)));
        const auto ended = Clock::now() + 30s;
        while (engine->anything_waiting() != 0 && Clock::now() < ended)
            std::this_thread::sleep_for(100ms);
        ASSERT_EQ(engine->anything_waiting(), 0);
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        EXPECT_EQ(r.Status(), SystemStatus::Loaded)
            << vm.serial().toStdString() << qPrintable(jobStatus(key));
    }
    // The job's state and status text as the status viewer reads them.
    QString jobStatus(std::int32_t key) {
        QString found;
        for (int i = 0; i < 100; ++i) {
            std::int32_t first = 0, second = 0, k = 0, last = 0;
            QString text, system, profile;
            if (engine->GetClientStatus(first, second, text, system, profile, k, last) != 0) break;
            if (k == key) found = QStringLiteral("job state %1: %2").arg(first).arg(text);
        }
        return found;
    }

    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;
    QString disk;
};

// The road of one PC: found by a scan, registered by its agent with its own hardware and what
// was typed at its prompt screen, then (known, with no work) sent to its own disk; assigned to
// a clone profile, booted into the agent that writes the image and powers the machine off;
// then disposed of by a disposal profile the same way.
TEST_F(BootChainTest, ScanCloneAndDisposeThroughTheAgent) {
    // 1. A scan: the machine boots from the network into the agent's registration, which
    //    reads its hardware and shows the prompt screen; what is typed there on the serial
    //    line becomes its contact and location. It restarts, and having no work is sent to
    //    its own disk, whose boot sector shows it ran.
    {
        SiteSettings settings;
        ASSERT_EQ(engine->GetINIFile(settings), 0);
        settings.setPromptContact(QStringLiteral("Nobody yet"));
        settings.setPromptComments(QStringLiteral("Scanned in the lab"));
        settings.setPromptTimeout(3);
        ASSERT_EQ(engine->PutINIFile(settings), 0);
    }
    const QString second = dir.path() + QStringLiteral("/nvme.raw");
    {
        QFile f(second);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(128 << 20));
    }
    ASSERT_EQ(engine->StartScan(), 0) << qPrintable(engine->bootFailure());
    {
        VirtualMachine vm(disk, dir.path() + QStringLiteral("/serial-scan.log"), Shape::Scanned,
                          second);
        const auto started = Clock::now();
        ASSERT_TRUE(vm.start());
        say(QStringLiteral("machine 52:54:00:4b:45:01 started (e1000, standard VGA, AHCI and "
                           "NVMe disks, %1 MB), booting from the network")
                .arg(kScannedMemoryMB));
        const bool prompt = vm.waitForSerial("Press a key to change these entries", 180s);
        ASSERT_TRUE(prompt) << "serial console:\n"
                            << vm.serial().toStdString() << "\nqemu:\n"
                            << vm.output().toStdString();
        say(QStringLiteral("the prompt screen is up after %1 s; typing on the serial line")
                .arg(secondsSince(started)));
        ASSERT_TRUE(vm.type("Alice Example\rLab room 3\r\r"));
        const bool restarted = vm.waitForExit(120s);
        ASSERT_TRUE(restarted) << "the machine did not restart after registering:\n"
                               << vm.serial().toStdString();
        say(QStringLiteral("registered; the machine restarted after %1 s")
                .arg(secondsSince(started)));
    }
    const auto keys = drainScanned();
    ASSERT_EQ(keys.size(), 1u);
    std::int32_t key = keys[0];
    {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        EXPECT_EQ(r.Address(), hardwareAddressText(kVmMac));
        EXPECT_EQ(r.SerialNumber(), QLatin1String(kScannedSerial));
        EXPECT_EQ(r.Model(), QStringLiteral("%1 %2").arg(QLatin1String(kScannedMaker),
                                                         QLatin1String(kScannedProduct)));
        EXPECT_EQ(int(r.RamSize()), kScannedMemoryMB);
        EXPECT_EQ(int(r.DiskSize()), 128) << "the larger disk, in MB";
        EXPECT_EQ(r.NetworkCard(), QStringLiteral("8086100E")) << "e1000";
        EXPECT_EQ(r.Video(), QStringLiteral("12341111")) << "the standard VGA";
        EXPECT_EQ(r.Contact(), QStringLiteral("Alice Example"));
        EXPECT_EQ(r.Location(), QStringLiteral("Lab room 3"));
        EXPECT_EQ(r.Comment(), QStringLiteral("Scanned in the lab")) << "the default, kept";
        const std::vector<DiskInfo> disks = engine->systemDisks(key);
        ASSERT_EQ(disks.size(), 2u);
        std::map<qint64, DiskInfo> bySize;
        for (const DiskInfo& d : disks)
            bySize[d.size] = d;
        EXPECT_TRUE(bySize.count(64 << 20)) << "the AHCI disk";
        ASSERT_TRUE(bySize.count(128 << 20)) << "the NVMe disk";
        EXPECT_EQ(bySize[128 << 20].serial, QLatin1String(kScannedNvmeSerial));
        EXPECT_EQ(engine->systemFirmware(key).value(QStringLiteral("uefi")), false);
        say(QStringLiteral("the record: serial %1, model %2, %3 MB, disk %4 MB, adapter %5, "
                           "video %6, BIOS %7, contact \"%8\", location \"%9\"")
                .arg(r.SerialNumber(), r.Model())
                .arg(r.RamSize())
                .arg(r.DiskSize())
                .arg(r.NetworkCard(), r.Video(), r.BiosLevel(), r.Contact(), r.Location()));
        for (const DiskInfo& d : disks)
            say(QStringLiteral("  disk %1: %2 bytes, %3, serial %4")
                    .arg(d.device)
                    .arg(d.size)
                    .arg(d.model, d.serial));
    }
    // The compatibility check reads the hardware the agent reported.
    {
        const std::int32_t tooBig = addProfile(QStringLiteral("Needs 1 GB"), 1, {}, 1024);
        const std::int32_t fits = addProfile(QStringLiteral("Needs 512 MB"), 1, {}, 512);
        std::int32_t k = key, p = tooBig;
        EXPECT_EQ(engine->ClientIsCompatibleWithProfile(k, p), EngineCode::Incompatible);
        k = key;
        p = fits;
        EXPECT_EQ(engine->ClientIsCompatibleWithProfile(k, p), EngineCode::Compatible);
        say(QStringLiteral("compatibility: a profile needing 1024 MB is refused (12), one "
                           "needing 512 MB accepted (11)"));
    }
    {
        VirtualMachine vm(disk, dir.path() + QStringLiteral("/serial-known.log"), Shape::Scanned,
                          second);
        const auto started = Clock::now();
        ASSERT_TRUE(vm.start());
        const bool ownDisk = vm.waitForSerial(kOwnDiskMarker, 150s);
        vm.stop();
        ASSERT_TRUE(ownDisk) << "serial console:\n" << vm.serial().toStdString();
        say(QStringLiteral("known and without work: sent to its own disk, which booted after "
                           "%1 s")
                .arg(secondsSince(started)));
    }
    EXPECT_TRUE(drainScanned().empty()) << "a known PC is not entered again";
    EXPECT_EQ(engine->bootService().agentScripts(), 1u) << "the registration's";
    ASSERT_EQ(engine->StopScan(), 0);

    // The system powers off when its job is done.
    {
        SystemRecord r;
        SystemDiffRecord d;
        std::uint8_t mode = ClientMode::Read;
        ASSERT_EQ(engine->GetFullClientDetails(key, r, mode, d), 0);
        r.setForcedRestart(2);
        ASSERT_EQ(engine->PutFullClientDetails(key, r, d), 0);
    }

    // 2. A clone profile whose final image is a 64 MiB disk: random, text-like and zero
    //    stretches, so that a chunk skipped, misplaced or left as it was shows.
    const QByteArray source = diskImageSource();
    ASSERT_TRUE(QDir().mkpath(store()));
    {
        imaging::ImageWriter w;
        imaging::WriterOptions o;
        o.chunkSize = 1 << 20;
        ASSERT_TRUE(w.create(QFile::encodeName(store() + "/CLONE001.PQI").toStdString(),
                             quint64(source.size()), o));
        ASSERT_TRUE(w.write({reinterpret_cast<const std::uint8_t*>(source.constData()),
                             std::size_t(source.size())}));
        ASSERT_TRUE(w.finish());
    }
    IniFile lpc(store() + QStringLiteral("/Lab.LPC"));
    ASSERT_TRUE(
        lpc.writeString(QStringLiteral("Client"), QStringLiteral("Name"), QStringLiteral("Lab")));
    ASSERT_TRUE(lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                                QStringLiteral("CLONE001.PQI")));
    const std::int32_t clone =
        addProfile(QStringLiteral("Lab clone"), 1,
                   QStringLiteral("\\\\%1\\KST\\PQImages\\Lab.LPC").arg(engine->currentServer()));
    ASSERT_NO_FATAL_FAILURE(runJob(key, clone, QStringLiteral("clone")));
    EXPECT_TRUE(diskFile() == source) << "the disk file is not the image";
    say(QStringLiteral("the disk file equals the image (%1 bytes)").arg(source.size()));

    // 3. A disposal profile: the pattern's last pass is on every byte, read back.
    QFile pattern(base() + QStringLiteral("/ZBSCRUBL.GTF"));
    ASSERT_TRUE(pattern.open(QIODevice::WriteOnly | QIODevice::Truncate));
    pattern.write("Version=1\nPass=Byte A5\nPass=Pattern 4B455354 Verify\n");
    pattern.close();
    const std::int32_t dispose =
        addProfile(QStringLiteral("Lab disposal"), 6,
                   QStringLiteral("\\\\%1\\KST\\ZBSCRUBL.GTF").arg(engine->currentServer()));
    ASSERT_NO_FATAL_FAILURE(runJob(key, dispose, QStringLiteral("disposal")));
    const QByteArray after = diskFile();
    EXPECT_TRUE(after == QByteArray("KEST").repeated(after.size() / 4))
        << "the disk file does not hold the pattern";
    const QJsonObject kept = engine->systemDisposal(key);
    EXPECT_EQ(kept.value(QStringLiteral("passes")).toInt(), 2);
    EXPECT_TRUE(kept.value(QStringLiteral("verified")).toBool());
    say(QStringLiteral("the disk file holds the disposal pattern"));
    // Its signed certificate.
    QStringList certificates;
    QString publicKey;
    ASSERT_EQ(engine->GetDisposalCertificates(key, certificates, publicKey), 0);
    ASSERT_EQ(certificates.size(), 1);
    QFile pem(publicKey);
    ASSERT_TRUE(pem.open(QIODevice::ReadOnly));
    const evidence::Checked certificate =
        evidence::checkSignedRecord(certificates.front(), pem.readAll());
    ASSERT_TRUE(certificate.ok) << qPrintable(certificate.reason);
    EXPECT_EQ(certificate.record.value(QStringLiteral("result")).toString(),
              QLatin1String(evidence::kDisposed));
    for (const QString& line : evidence::recordLines(certificate.record))
        say(QStringLiteral("  certificate: ") + line);
    // The registration, then one handover each for the two jobs.
    EXPECT_EQ(engine->bootService().agentScripts(), 3u);
}

} // namespace
} // namespace kes

int main(int argc, char** argv) {
    // Static: removed also when a test ends the program with exit().
    static const kes::test::IsolatedHome home;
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
