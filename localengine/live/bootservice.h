#pragma once
// The network boot service: what makes a PC that boots from the network end up in
// kestrane-agent (when its system has work pending) or back on its own disk (every other PC).
//
// Three parts:
// - dnsmasq, run and supervised by the engine with a configuration generated from the
//   settings (dnsmasqConfig): DHCP only on the interface named, in "proxy" mode (beside the
//   site's own DHCP server; hands out no addresses) or "lab" mode (serves addresses of a
//   range on an isolated network), and TFTP of the iPXE loaders (BIOS: undionly.kpxe, UEFI
//   x86-64: ipxe.efi, chosen by the client architecture the PC announces). A PC running iPXE
//   is pointed at the HTTP endpoint instead.
// - the HTTP endpoint (BootHttpServer, bounded against hostile peers, on its own thread):
//   /boot.ipxe (chains to the
//   per-address script), /boot/<hardware address> (the per-address iPXE script, decided by
//   the engine's handler), /boot/vmlinuz and /boot/initrd.img (the boot environment, one for
//   every site), /boot/job/<hardware address>.img (the small per-PC initramfs carrying what
//   the agent needs for its job, handed out only while that PC's handover stands).
// - the supervisor: a dnsmasq that exits is started again (after 1, 2, 4 ... at most 30
//   seconds); why it ended is kept for the console (failure()).

#include "localengine/live/boothttp.h"
#include "localengine/live/dhcp.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kes {

enum class BootMode { Proxy, Lab };

struct BootSettings {
    BootMode mode = BootMode::Proxy;
    QString interfaceName;                      // the only interface DHCP and TFTP answer on
    QHostAddress address;                       // the engine's address on it (PCs fetch from here)
    quint16 httpPort = 8067;                    // 0: any free port
    QHostAddress rangeStart, rangeEnd, netmask; // lab mode: the addresses handed out
    QString loaders = QStringLiteral("/usr/lib/ipxe"); // the iPXE loaders (TFTP root)
    QString files; // the boot environment: vmlinuz and initrd.img
    QString dnsmasq = QStringLiteral("dnsmasq");
    QString runtimeFolder; // generated configuration and dnsmasq's log
    QString kernelArguments = QStringLiteral("console=tty0 console=ttyS0,115200");
    // Set by BootService::start() when the boot environment carries the signed chain
    // (shimx64.efi and grubx64.efi beside vmlinuz): UEFI PCs then get shim, which loads
    // GRUB, which asks the engine over TFTP. The TFTP root is then tftpRoot, a folder of
    // links in the system's temporary folder that dnsmasq can read after it gave up root.
    bool signedChain = false;
    QString tftpRoot;
};

// What a PC is told to do.
struct BootDecision {
    bool agent = false; // false: boot from its own disk
    QString server;     // job service, HOST:PORT
    QString fingerprint;
    QString token;
    bool registration = false; // the agent registers the PC (a scan) instead of a job
};

// The dnsmasq configuration for the settings (the HTTP port the endpoint took).
QString dnsmasqConfig(const BootSettings& settings, quint16 httpPort);
// The per-address iPXE script. `base` is the endpoint's URL without a trailing slash.
QByteArray bootScript(const BootDecision& decision, const HardwareAddress& address,
                      const QString& base, const QString& kernelArguments);
// The signed GRUB's grub.cfg, one for every PC: it reads the per-PC configuration from the
// engine's TFTP responder at server:tftpPort.
QByteArray grubConfig(const QHostAddress& server, quint16 tftpPort);
// The per-PC GRUB configuration, the same decision as the iPXE script: the kernel and
// initramfs from the TFTP root, the per-PC initramfs from the responder, or `exit`.
QByteArray grubScript(const BootDecision& decision, const HardwareAddress& address,
                      const QHostAddress& server, quint16 tftpPort,
                      const QString& kernelArguments);
// The per-PC initramfs: an uncompressed newc archive holding /etc/kestrane/site.conf.
QByteArray jobInitramfs(const BootDecision& decision, const HardwareAddress& address);
// A hardware address as the boot script URL carries it (52-54-00-12-34-56, any case), or
// twelve hex digits.
std::optional<HardwareAddress> parseBootAddress(const QString& text);

class BootHttpThread;
class BootTftpServer;

class BootService {
public:
    // Called on the HTTP thread for each per-address script request.
    using Handler = std::function<BootDecision(const HardwareAddress&)>;

    explicit BootService(Handler handler);
    ~BootService();
    BootService(const BootService&) = delete;
    BootService& operator=(const BootService&) = delete;

    // Starts the endpoint and dnsmasq. False, with the reason in failure(), when either
    // cannot start; nothing runs then.
    bool start(const BootSettings& settings);
    void stop();
    bool running() const { return running_; }
    // Whether dnsmasq runs now (false between a death and its restart).
    bool dnsmasqAlive() const { return pid_ > 0; }
    // The port the HTTP endpoint listens on (0 when stopped).
    quint16 httpPort() const { return httpPort_; }
    // Why the service could not start or why dnsmasq last ended; empty when it runs well.
    QString failure() const;
    // How many times dnsmasq was started again after it ended.
    int restarts() const { return restarts_; }
    // How many per-address scripts sent a PC to its agent, and to its own disk.
    std::uint64_t agentScripts() const { return agentScripts_; }
    std::uint64_t diskScripts() const { return diskScripts_; }

    // Run on the HTTP thread (public for the endpoint's routes).
    QByteArray scriptFor(const HardwareAddress& address);
    // The same for the signed GRUB (run on the TFTP responder's thread). GRUB opens a
    // configuration twice (it looks for compression, then reads from the start again): an
    // answer that sends the PC to its agent is repeated, without a second decision, until its
    // per-PC initramfs is fetched (at most 30 seconds).
    QByteArray grubScriptFor(const HardwareAddress& address);
    std::optional<QByteArray> jobImageFor(const HardwareAddress& address);
    const BootSettings& settings() const { return settings_; }
    QString baseUrl() const;
    // The endpoint's bounds: by default a share of the descriptors this process may open
    // (raised to the hard limit when the service is made). Set before start().
    const BootHttpLimits& httpLimits() const { return httpLimits_; }
    void setHttpLimits(const BootHttpLimits& limits) { httpLimits_ = limits; }

private:
    // Runs dnsmasq; its process id in *started once it has not ended at once.
    bool spawnDnsmasq(int* started, QString* error);
    void supervise();
    void setFailure(const QString& text);
    // The decision for the PC, refused unless its values can go on a kernel command line;
    // keeps or forgets its per-PC initramfs accordingly.
    BootDecision decide(const HardwareAddress& address);
    // The TFTP root of the signed chain; false, with the reason, when it cannot be made.
    bool makeTftpRoot(QString* error);

    Handler handler_;
    BootSettings settings_;
    BootHttpLimits httpLimits_;
    std::unique_ptr<BootHttpThread> http_;
    std::unique_ptr<BootTftpServer> tftp_;
    std::unique_ptr<QTemporaryDir> tftpRoot_;
    std::atomic<bool> running_{false};
    std::atomic<quint16> httpPort_{0};
    std::atomic<int> pid_{0};
    std::atomic<int> restarts_{0};
    std::atomic<std::uint64_t> agentScripts_{0}, diskScripts_{0};
    QString configPath_, logPath_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    QString failure_;
    std::thread supervisor_;
    // The per-PC initramfs of each PC whose script handed it a job.
    std::map<HardwareAddress, QByteArray> jobImages_;
    std::map<HardwareAddress, std::pair<QByteArray, std::chrono::steady_clock::time_point>>
        grubScripts_;
};

} // namespace kes

namespace kes {

// The boot service's settings from the [Engine] section of the settings file at path
// (keys in docs/engine.md). enabled tells whether BootService is 1. False, with the reason,
// when the service is on and a value cannot be used.
bool readBootSettings(const QString& path, const QString& defaultFiles, bool& enabled,
                      BootSettings& settings, QString* error);

} // namespace kes
