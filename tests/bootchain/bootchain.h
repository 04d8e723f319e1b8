#pragma once
// The network boot road in a virtual machine, shared by every boot path's test: the network
// namespace of the test program (entered in main(), before any thread exists, so that every
// thread and child (dnsmasq, ip, QEMU) lives in it), its tap device, the machine, and the
// engine with its boot service on that tap device. Where the machine has no namespaces, no
// tap device or no QEMU, a test is skipped and says why.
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
#include <functional>
#include <map>
#include <random>
#include <thread>

namespace kes::bootchain {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline QString g_noNamespace; // why the namespace could not be made; empty when it was

const char* const kTap = "kestap0";
const char* const kServer = "10.77.0.1";
const HardwareAddress kVmMac{0x52, 0x54, 0x00, 0x4b, 0x45, 0x01};
const char* const kOwnDiskMarker = "KESTRANE-OWN-DISK";

inline void say(const QString& text) {
    std::printf("[bootchain] %s\n", qPrintable(text));
    std::fflush(stdout);
}

// A persistent tap device (QEMU opens it by name), addressed and up.
inline QString makeTap() {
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
inline QByteArray markerBootSector() {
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

// What the machine is made of. A job's machine: a virtio card and the disk file on virtio
// (JobNvme: on NVMe). A scanned PC's: the hardware its registration must report (an e1000
// card, the standard VGA, the disk file on AHCI and a second disk on NVMe, a chosen memory
// size, the maker, model and serial of its SMBIOS tables).
enum class Shape { Job, JobNvme, Scanned };

// How the machine starts: legacy BIOS (SeaBIOS), UEFI (OVMF), or UEFI with Secure Boot on and
// the keys PCs are sold with enrolled (OVMF's Secure Boot build, on q35 with SMM). The UEFI
// variables start from a fresh copy of OVMF's template for each machine.
enum class Firmware { Bios, Uefi, SecureBoot };

inline const char* const kOvmfFolder = "/usr/share/OVMF";
// The firmware files a machine needs, or why they are not there (empty: all there).
inline QString firmwareMissing(Firmware firmware) {
    if (firmware == Firmware::Bios) return {};
    const QStringList files = firmware == Firmware::Uefi
                                  ? QStringList{"OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd"}
                                  : QStringList{"OVMF_CODE_4M.secboot.fd", "OVMF_VARS_4M.ms.fd"};
    for (const QString& f : files)
        if (!QFileInfo::exists(QLatin1String(kOvmfFolder) + u'/' + f))
            return QStringLiteral("%1/%2 is missing (Debian's ovmf package)")
                .arg(QLatin1String(kOvmfFolder), f);
    return {};
}

constexpr int kScannedMemoryMB = 768;
const char* const kScannedSerial = "KES-VM-0042";
const char* const kScannedMaker = "Kestrane Lab";
const char* const kScannedProduct = "Lab PC 7";
const char* const kScannedNvmeSerial = "KESNVME0001";

class VirtualMachine {
public:
    VirtualMachine(QString disk, QString serialLog, Shape shape = Shape::Job, QString second = {},
                   Firmware firmware = Firmware::Bios)
        : disk_(std::move(disk)), serial_(std::move(serialLog)), shape_(shape),
          second_(std::move(second)), firmware_(firmware) {}
    ~VirtualMachine() { stop(); }

    bool start() {
        QFile::remove(serial_);
        QFile::remove(socket());
        const QString qemu = QStandardPaths::findExecutable(QStringLiteral("qemu-system-x86_64"));
        if (qemu.isEmpty()) return false;
        QStringList args{"-smp", "1", "-display", "none",
                         "-monitor", "none", "-no-reboot",
                         // The serial line: written to the log, and typed on through a socket.
                         "-chardev",
                         QStringLiteral("socket,id=ser0,path=%1,server=on,wait=off,logfile=%2")
                             .arg(socket(), serial_),
                         "-serial", "chardev:ser0", "-netdev",
                         QStringLiteral("tap,id=n0,ifname=%1,script=no,downscript=no").arg(kTap),
                         "-drive", "file=" + disk_ + ",format=raw,if=none,id=d0"};
        if (shape_ != Shape::Scanned) {
            // QEMU puts an iPXE ROM on its cards, which would stand in for the firmware's own
            // network boot; a UEFI job's machine goes without it, booting through OVMF's
            // virtio driver and PXE as a real PC's firmware does (and so fetching ipxe.efi).
            args << "-m" << "512" << "-vga" << "none" << "-device"
                 << (firmware_ == Firmware::Uefi
                         ? "virtio-net-pci,netdev=n0,mac=52:54:00:4b:45:01,romfile="
                         : "virtio-net-pci,netdev=n0,mac=52:54:00:4b:45:01")
                 << "-device"
                 << (shape_ == Shape::Job ? "virtio-blk-pci,drive=d0,serial=KESDISK0001"
                                          : "nvme,drive=d0,serial=KESDISK0001");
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
        if (firmware_ == Firmware::Bios) {
            args << "-machine" << "pc,accel=tcg";
        } else {
            const bool secure = firmware_ == Firmware::SecureBoot;
            const QString code = QLatin1String(kOvmfFolder) +
                                 (secure ? QStringLiteral("/OVMF_CODE_4M.secboot.fd")
                                         : QStringLiteral("/OVMF_CODE_4M.fd"));
            const QString vars = serial_ + QStringLiteral(".vars.fd");
            QFile::remove(vars);
            if (!QFile::copy(QLatin1String(kOvmfFolder) +
                                 (secure ? QStringLiteral("/OVMF_VARS_4M.ms.fd")
                                         : QStringLiteral("/OVMF_VARS_4M.fd")),
                             vars))
                return false;
            QFile::setPermissions(vars, QFile::ReadOwner | QFile::WriteOwner);
            args << "-machine" << (secure ? "q35,smm=on,accel=tcg" : "pc,accel=tcg");
            if (secure) args << "-global" << "driver=cfi.pflash01,property=secure,value=on";
            args << "-drive" << "if=pflash,format=raw,unit=0,readonly=on,file=" + code << "-drive"
                 << "if=pflash,format=raw,unit=1,file=" + vars;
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
    Firmware firmware_;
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
        ASSERT_NO_FATAL_FAILURE(prepareNetwork());
        if (IsSkipped()) return;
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
            {"BootMode", bootMode},
            {"BootInterface", bootInterface},
            {"BootHttpPort", QStringLiteral("8067")},
            {"BootFiles", bootFiles},
            {"BootKernelArguments", QStringLiteral("console=ttyS0,115200 quiet panic=-1")},
        };
        for (const auto& [key, value] : keys)
            ASSERT_TRUE(file.writeString(QStringLiteral("Engine"), QLatin1String(key), value));
        // The boot service starts with the Systems database.
        ASSERT_EQ(engine->OpenClientsDatabase(), 0);
        ASSERT_TRUE(engine->bootServiceRunning())
            << qPrintable(engine->bootFailure()) << "\ndnsmasq's log:\n"
            << [this] {
                   QFile f(base() + QStringLiteral("/boot/dnsmasq.log"));
                   return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
               }();
        say(QStringLiteral("boot service up: dnsmasq (%1 mode) on %2, HTTP on %3:%4")
                .arg(bootMode, bootInterface, QLatin1String(kServer))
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
    // A scan of a new PC: the machine (the scanned shape, the disk file on AHCI and a second
    // disk on NVMe) boots into the agent's registration; the keys are typed at its prompt
    // screen on the serial line, and it restarts. atPrompt checks the console meanwhile;
    // more adds to a failure's message. The system it became comes back through key, its
    // console through console. The scan is left running.
    void scanAndRegister(Firmware firmware, const QString& machine, const QByteArray& keys,
                         std::int32_t& key, QByteArray* console = nullptr,
                         const std::function<void(const QByteArray&)>& atPrompt = {},
                         const std::function<std::string()>& more = {}) {
        SiteSettings settings;
        ASSERT_EQ(engine->GetINIFile(settings), 0);
        settings.setPromptTimeout(3);
        ASSERT_EQ(engine->PutINIFile(settings), 0);
        const QString second = dir.path() + QStringLiteral("/nvme.raw");
        {
            QFile f(second);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_TRUE(f.resize(128 << 20));
        }
        ASSERT_EQ(engine->StartScan(), 0) << qPrintable(engine->bootFailure());
        VirtualMachine vm(disk, dir.path() + QStringLiteral("/serial-scan.log"), Shape::Scanned,
                          second, firmware);
        const auto started = Clock::now();
        ASSERT_TRUE(vm.start());
        say(machine + QStringLiteral(" started, booting from the network"));
        const bool prompt = vm.waitForSerial("Press a key to change these entries", 240s);
        ASSERT_TRUE(prompt) << "serial console:\n"
                            << vm.serial().toStdString() << "\nqemu:\n"
                            << vm.output().toStdString() << (more ? more() : std::string());
        say(QStringLiteral("the prompt screen is up after %1 s; typing on the serial line")
                .arg(secondsSince(started)));
        if (atPrompt) atPrompt(vm.serial());
        ASSERT_TRUE(vm.type(keys));
        const bool restarted = vm.waitForExit(120s);
        ASSERT_TRUE(restarted) << "the machine did not restart after registering:\n"
                               << vm.serial().toStdString();
        say(QStringLiteral("registered; the machine restarted after %1 s")
                .arg(secondsSince(started)));
        if (console) *console = vm.serial();
        const auto scanned = drainScanned();
        ASSERT_EQ(scanned.size(), 1u);
        key = scanned[0];
    }
    // A clone profile whose final image is a 64 MiB disk (diskImageSource) in the store.
    void cloneProfile(std::int32_t& profile, QByteArray& source) {
        source = diskImageSource();
        ASSERT_TRUE(QDir().mkpath(store()));
        imaging::ImageWriter w;
        imaging::WriterOptions o;
        o.chunkSize = 1 << 20;
        ASSERT_TRUE(w.create(QFile::encodeName(store() + "/CLONE001.PQI").toStdString(),
                             quint64(source.size()), o));
        ASSERT_TRUE(w.write({reinterpret_cast<const std::uint8_t*>(source.constData()),
                             std::size_t(source.size())}));
        ASSERT_TRUE(w.finish());
        IniFile lpc(store() + QStringLiteral("/Lab.LPC"));
        ASSERT_TRUE(lpc.writeString(QStringLiteral("Client"), QStringLiteral("Name"),
                                    QStringLiteral("Lab")));
        ASSERT_TRUE(lpc.writeString(QStringLiteral("Clone"), QStringLiteral("Image"),
                                    QStringLiteral("CLONE001.PQI")));
        profile = addProfile(
            QStringLiteral("Lab clone"), 1,
            QStringLiteral("\\\\%1\\KST\\PQImages\\Lab.LPC").arg(engine->currentServer()));
    }
    // Assigns the system, starts processing and boots the machine: it must boot into the
    // agent, do the job and power itself off, and the job must end as done.
    void runJob(std::int32_t key, std::int32_t profile, const QString& what,
                Shape shape = Shape::Job, Firmware firmware = Firmware::Bios) {
        ASSERT_EQ(engine->MoveClient(key, profile), 0);
        ASSERT_EQ(engine->StartProcessing(), 0);
        // In its network boot, waiting for its agent, before the machine starts.
        const auto waiting = Clock::now() + 30s;
        while (engine->GetClientRPLStatus(key) != 1 && Clock::now() < waiting)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(engine->GetClientRPLStatus(key), 1) << qPrintable(jobStatus(key));
        VirtualMachine vm(disk, dir.path() + QStringLiteral("/serial-%1.log").arg(what), shape, {},
                          firmware);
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

    // The boot service's mode and interface, as a path's fixture sets them before SetUp()
    // (proxy mode: beside a site's own DHCP server, on a bridge joining the tap to it).
    QString bootMode = QStringLiteral("lab");
    QString bootInterface = QString::fromLatin1(kTap);
    QString bootFiles = QStringLiteral(KES_BOOTENV_DIR);
    // Run after the tap is made and before the engine starts: a path's own network.
    virtual void prepareNetwork() {}

    QTemporaryDir dir;
    std::unique_ptr<LocalEngine> engine;
    QString disk;
};

} // namespace kes::bootchain
