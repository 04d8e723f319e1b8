/*
 * Runs network booting: dnsmasq answers DHCP (beside the site's server, or as the lab's own) and
 * serves loaders by TFTP, while an HTTP thread serves the iPXE chain, boot environment, per-PC
 * scripts and one-time job initramfs images. With shim and GRUB present, UEFI PCs use a signed
 * chain instead: a temporary TFTP root of links plus a UDP responder on the HTTP port number.
 * Every per-PC answer passes through decide(). start() must bring up HTTP first, because both
 * configurations carry its port. A supervisor thread restarts dnsmasq until stop(), and the
 * threads share state under mutex_.
 */
#include "localengine/live/bootservice.h"

#include "localengine/live/boothttp.h"
#include "localengine/live/boottftp.h"

#include "platform/ini.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

// The process environment, which posix_spawn passes unchanged to dnsmasq.
extern char** environ;

namespace kes {

namespace {

// Lower-case hex bytes joined by hyphens, e.g. 00-1a-2b-3c-4d-5e. parseBootAddress reads this form
// back, so job image paths built from it route to the same PC.
QString hyphenated(const HardwareAddress& a) {
    QString text;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) text += u'-';
        text += QString::asprintf("%02x", a[i]);
    }
    return text;
}

// One entry of a newc archive; the data follows the header and both are padded to 4 bytes.
void appendNewc(QByteArray& out, const QByteArray& name, quint32 mode, const QByteArray& data,
                quint32 inode) {
    // The header is the magic plus thirteen 8-digit fields, 110 bytes. For "etc", the name and its
    // NUL take 4 bytes, 114 in all, padded to 116 before the data. Padding counts from the start
    // of out, so out must start empty or aligned, as in jobInitramfs.
    const QByteArray nameZ = name + '\0';
    // magic, inode, mode, uid, gid, links, mtime, size, major, minor, rmajor, rminor,
    // name size, check: every field eight hex digits.
    const quint32 fields[] = {
        inode, mode, 0u, 0u, 1u, 0u, quint32(data.size()), 0u, 0u, 0u, 0u, quint32(nameZ.size()),
        0u};
    out += "070701";
    for (quint32 f : fields)
        out += QByteArray::number(f, 16).toUpper().rightJustified(8, '0');
    out += nameZ;
    while (out.size() % 4)
        out += '\0';
    out += data;
    while (out.size() % 4)
        out += '\0';
}

// True only for text of exactly this length made entirely of hex digits, in either case.
bool isHex(const QString& text, int length) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]*$"));
    return text.size() == length && hex.match(text).hasMatch();
}

} // namespace

std::optional<HardwareAddress> parseBootAddress(const QString& text) {
    QString digits = text;
    // The 17-character form needs '-' or ':' at positions 2, 5, 8, 11 and 14, and the two may be
    // mixed. Any other length must already be exactly 12 hex digits, e.g. 001A2B3C4D5E.
    if (text.size() == 17) {
        for (int i = 2; i < 17; i += 3)
            if (text[i] != u'-' && text[i] != u':') return std::nullopt;
        digits.remove(u'-').remove(u':');
    }
    if (!isHex(digits, 12)) return std::nullopt;
    HardwareAddress a{};
    for (int i = 0; i < 6; ++i)
        a[std::size_t(i)] = std::uint8_t(digits.mid(i * 2, 2).toUInt(nullptr, 16));
    return a;
}

QString dnsmasqConfig(const BootSettings& s, quint16 httpPort) {
    const QString self = s.address.toString();
    const QString chain = QStringLiteral("http://%1:%2/boot.ipxe").arg(self).arg(httpPort);
    QStringList c;
    // port=0 turns off dnsmasq's DNS. With the signed chain, TFTP serves the temporary root that
    // makeTftpRoot fills with links; otherwise it serves the iPXE loaders folder itself. Client
    // architectures 7 and 9 are both tagged efi64.
    c << QStringLiteral("# Made by the Kestrane engine at every start of its boot service.")
      << QStringLiteral("port=0") // no DNS
      << QStringLiteral("interface=") + s.interfaceName << QStringLiteral("bind-interfaces")
      << QStringLiteral("leasefile-ro") << QStringLiteral("log-dhcp")
      << QStringLiteral("enable-tftp")
      << QStringLiteral("tftp-root=") +
             (s.signedChain ? s.tftpRoot : s.loaders)
      << QStringLiteral("tftp-no-blocksize")
      // iPXE itself announces the user class iPXE (and option 175): it is sent to the
      // endpoint; the PC's own PXE firmware gets the loader for its architecture.
      << QStringLiteral("dhcp-userclass=set:ipxe,iPXE") << QStringLiteral("dhcp-match=set:ipxe,175")
      << QStringLiteral("dhcp-match=set:efi64,option:client-arch,7")
      << QStringLiteral("dhcp-match=set:efi64,option:client-arch,9");
    // UEFI PCs cannot be told apart by Secure Boot being on: with the signed chain every one
    // of them gets shim.
    const QString efiLoader = s.signedChain ? QStringLiteral("shimx64.efi") : QStringLiteral("ipxe.efi");
    if (s.mode == BootMode::Proxy) {
        // Beside the site's own DHCP server: answers only PXE clients, with boot information.
        QHostAddress network(s.address.toIPv4Address() & s.netmask.toIPv4Address());
        c << QStringLiteral("dhcp-range=%1,proxy,%2").arg(network.toString(), s.netmask.toString())
          << QStringLiteral("pxe-prompt=\"Kestrane network boot\",0")
          << QStringLiteral("pxe-service=tag:!ipxe,x86PC,\"Kestrane\",undionly.kpxe")
          << QStringLiteral("pxe-service=tag:!ipxe,X86-64_EFI,\"Kestrane\",") + efiLoader
          << QStringLiteral("pxe-service=tag:ipxe,x86PC,\"Kestrane\",") + chain
          << QStringLiteral("pxe-service=tag:ipxe,X86-64_EFI,\"Kestrane\",") + chain;
    } else {
        // The lab range is leased for one hour and dnsmasq answers as authoritative. iPXE gets the
        // chain; other firmware gets the EFI loader when tagged efi64, or undionly.kpxe otherwise.
        c << QStringLiteral("dhcp-range=%1,%2,%3,1h")
                 .arg(s.rangeStart.toString(), s.rangeEnd.toString(), s.netmask.toString())
          << QStringLiteral("dhcp-authoritative")
          << QStringLiteral("dhcp-option=option:router") // an isolated network: no gateway
          << QStringLiteral("dhcp-boot=tag:ipxe,") + chain
          << QStringLiteral("dhcp-boot=tag:!ipxe,tag:efi64,") + efiLoader
          << QStringLiteral("dhcp-boot=tag:!ipxe,tag:!efi64,undionly.kpxe");
    }
    // Each directive goes on its own line, and the text ends with a newline.
    return c.join(u'\n') + u'\n';
}

QByteArray bootScript(const BootDecision& d, const HardwareAddress& address, const QString& base,
                      const QString& kernelArguments) {
    QByteArray s = "#!ipxe\n";
    if (!d.agent) {
        // Back to the firmware, which goes on with the next boot device: the PC's own disk.
        s += "echo Kestrane: no work for this PC, booting from its own disk\n";
        s += "exit\n";
        return s;
    }
    const QString mac = hardwareAddressText(address);
    // The job image's URL; the endpoint answers it only once, through jobImageFor.
    const QString job =
        base + QStringLiteral("/boot/job/") + hyphenated(address) + QStringLiteral(".img");
    s += d.registration ? "echo Kestrane: registering this PC\n"
                        : "echo Kestrane: starting the deployment agent\n";
    // The job values have passed decide()'s character checks and the kernel arguments
    // readBootSettings' character set before they are placed on this line.
    s += QStringLiteral("kernel %1/boot/vmlinuz initrd=initrd.img initrd=job.img %2 "
                        "kestrane.server=%3 kestrane.fingerprint=%4 kestrane.token=%5 "
                        "kestrane.mac=%6%7\n")
             .arg(base, kernelArguments, d.server, d.fingerprint, d.token, mac,
                  d.registration ? QStringLiteral(" kestrane.mode=register") : QString())
             .toUtf8();
    // The two --name values match the kernel line's initrd= arguments, so the kernel receives both
    // archives: the boot environment and this PC's job image.
    s += QStringLiteral("initrd --name initrd.img %1/boot/initrd.img\n").arg(base).toUtf8();
    s += QStringLiteral("initrd --name job.img %1\n").arg(job).toUtf8();
    s += "boot\n";
    return s;
}

// GRUB sources the per-PC script boot/<its MAC>.cfg from the engine's own TFTP responder at
// tftpPort. The last two lines run only when that script did not boot or exit.
QByteArray grubConfig(const QHostAddress& server, quint16 tftpPort) {
    return QStringLiteral(
               "# Made by the Kestrane engine at every start of its boot service.\n"
               "set timeout=0\n"
               "source (tftp,%1:%2)/boot/${net_default_mac}.cfg\n"
               "echo Kestrane: the engine did not answer, booting from this PC's own disk\n"
               "exit\n")
        .arg(server.toString())
        .arg(tftpPort)
        .toUtf8();
}

QByteArray grubScript(const BootDecision& d, const HardwareAddress& address,
                      const QHostAddress& server, quint16 tftpPort,
                      const QString& kernelArguments) {
    QByteArray s = "# Kestrane\n";
    if (!d.agent) {
        // Back to the firmware, which goes on with the next boot device: the PC's own disk.
        s += "echo Kestrane: no work for this PC, booting from its own disk\n";
        s += "exit\n";
        return s;
    }
    // root is TFTP on its default port, served by dnsmasq from the links makeTftpRoot made.
    // responder names the engine's own responder, which is the only one that serves job images.
    const QString root = QStringLiteral("(tftp,%1)").arg(server.toString());
    const QString responder = QStringLiteral("(tftp,%1:%2)").arg(server.toString()).arg(tftpPort);
    s += d.registration ? "echo Kestrane: registering this PC\n"
                        : "echo Kestrane: starting the deployment agent\n";
    s += QStringLiteral("linux %1/vmlinuz %2 kestrane.server=%3 kestrane.fingerprint=%4 "
                        "kestrane.token=%5 kestrane.mac=%6%7\n")
             .arg(root, kernelArguments, d.server, d.fingerprint, d.token,
                  hardwareAddressText(address),
                  d.registration ? QStringLiteral(" kestrane.mode=register") : QString())
             .toUtf8();
    // Loads two initrds: the boot environment from dnsmasq's TFTP, then this PC's job image from
    // the responder, which hands it out once.
    s += QStringLiteral("initrd %1/initrd.img %2/boot/job/%3.img\n")
             .arg(root, responder, hyphenated(address))
             .toUtf8();
    s += "boot\n";
    // Only when the kernel could not be started.
    s += "echo Kestrane: the deployment agent cannot be started, booting from its own disk\n";
    s += "exit\n";
    return s;
}

QByteArray jobInitramfs(const BootDecision& d, const HardwareAddress& address) {
    // site.conf carries the same values as the kernel line; mode=register is added only for a
    // registration.
    QByteArray conf = QStringLiteral("server=%1\nfingerprint=%2\ntoken=%3\nmac=%4\n")
                          .arg(d.server, d.fingerprint, d.token, hardwareAddressText(address))
                          .toUtf8();
    if (d.registration) conf += "mode=register\n";
    QByteArray out;
    // Two directories with mode 040755, then site.conf as a regular file with mode 0100600,
    // readable by its owner only, using inodes 1 to 3. The TRAILER!!! entry ends the archive.
    appendNewc(out, "etc", 040755, {}, 1);
    appendNewc(out, "etc/kestrane", 040755, {}, 2);
    appendNewc(out, "etc/kestrane/site.conf", 0100600, conf, 3);
    appendNewc(out, "TRAILER!!!", 0, {}, 0);
    return out;
}

// ---- The HTTP endpoint ------------------------------------------------------------------

class BootHttpThread : public QThread {
public:
    // Hosts the HTTP endpoint. The server is built inside run(), so its sockets belong to this
    // thread's event loop and live until quit() ends exec().
    BootHttpThread(BootService& service, QHostAddress address, quint16 port)
        : service_(service), address_(std::move(address)), port_(port) {}

    // The port taken, or 0 with the reason.
    std::future<std::pair<quint16, QString>> listening() { return listening_.get_future(); }

protected:
    void run() override {
        // The files folder is read once, when the thread starts.
        const QString files = service_.settings().files;
        // Maps a path to an answer; every refusal returns the default BootHttpAnswer, which is a
        // 404.
        auto route = [this, files](const QByteArray& path) {
            BootHttpAnswer a;
            a.status = 200;
            // The script iPXE fetches first: it chains to /boot/ followed by the PC's MAC in
            // hyphenated form, which the last branch below answers.
            if (path == "/boot.ipxe") {
                a.body = QStringLiteral("#!ipxe\nchain %1/boot/${mac:hexhyp}\n")
                             .arg(service_.baseUrl())
                             .toUtf8();
                return a;
            }
            a.contentType = "application/octet-stream";
            if (path == "/boot/vmlinuz" || path == "/boot/initrd.img") {
                // path.mid(5) drops "/boot", so /boot/vmlinuz becomes <files>/vmlinuz.
                a.file = files + QString::fromLatin1(path.mid(5));
                return a;
            }
            const QByteArray jobPrefix = "/boot/job/";
            if (path.startsWith(jobPrefix)) {
                QByteArray name = path.mid(jobPrefix.size());
                // A job name must be a single path part ending in .img.
                if (!name.endsWith(".img") || name.contains('/')) return BootHttpAnswer{};
                name.chop(4);
                const auto address = parseBootAddress(QString::fromLatin1(name));
                // jobImageFor hands an image out once, so a second request for the same image gets
                // 404.
                const auto image = address ? service_.jobImageFor(*address) : std::nullopt;
                if (!image) return BootHttpAnswer{};
                a.body = *image;
                return a;
            }
            const QByteArray prefix = "/boot/";
            // Only /boot/<address>, with no further slash, reaches the per-PC script.
            if (!path.startsWith(prefix) || path.indexOf('/', prefix.size()) >= 0)
                return BootHttpAnswer{};
            const auto address = parseBootAddress(QString::fromLatin1(path.mid(prefix.size())));
            if (!address || !isPcAddress(*address)) return BootHttpAnswer{};
            a.contentType = "text/plain";
            // scriptFor asks the handler again on each request and stores a fresh job image for
            // the PC.
            a.body = service_.scriptFor(*address);
            return a;
        };
        // Built in this thread with the service's limits; it is destroyed when run() returns.
        BootHttpServer server(route, service_.httpLimits());
        QString error;
        const quint16 port = server.listen(address_, port_, &error) ? server.serverPort() : 0;
        // A failure is reported through the promise and the thread ends; start() is waiting for
        // that value.
        if (port == 0) {
            QString why = QStringLiteral("TCP port %1 on %2 cannot be opened (%3)")
                              .arg(port_)
                              .arg(address_.toString(), error);
            listening_.set_value({0, why});
            return;
        }
        listening_.set_value({port, QString()});
        // Runs until stop(), or start()'s failure path, calls quit().
        exec();
    }

private:
    BootService& service_;
    QHostAddress address_;
    quint16 port_;
    std::promise<std::pair<quint16, QString>> listening_;
};

// ---- The service ------------------------------------------------------------------------

BootService::BootService(Handler handler)
    : handler_(std::move(handler)), httpLimits_(bootHttpLimitsFor(raiseDescriptorLimit())) {}

BootService::~BootService() {
    stop();
}

QString BootService::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void BootService::setFailure(const QString& text) {
    std::lock_guard lock(mutex_);
    failure_ = text;
}

// Uses the port actually taken, which start() sets once the endpoint listens, not the configured
// one.
QString BootService::baseUrl() const {
    return QStringLiteral("http://%1:%2").arg(settings_.address.toString()).arg(httpPort_.load());
}

BootDecision BootService::decide(const HardwareAddress& address) {
    // Without a handler, every PC is sent to its own disk.
    const BootDecision d = handler_ ? handler_(address) : BootDecision{};
    // A job's values go on a kernel command line: anything but what they should be is
    // refused, and the PC boots from its own disk.
    static const QRegularExpression server(QStringLiteral("^[0-9A-Za-z.:\\[\\]-]{1,100}$"));
    // The fingerprint and token must each be exactly 64 hex digits, and the server 1 to 100
    // letters, digits, dots, colons, brackets or hyphens.
    const bool good = d.agent && isHex(d.fingerprint, 64) && isHex(d.token, 64) &&
                      server.match(d.server).hasMatch();
    {
        std::lock_guard lock(mutex_);
        // A checked job replaces the PC's stored image, so the PC fetches the image from the
        // latest decision; any other answer removes the stored image.
        if (good)
            jobImages_[address] = jobInitramfs(d, address);
        else
            jobImages_.erase(address);
    }
    (good ? agentScripts_ : diskScripts_)++;
    // A refused decision becomes the empty one, whose agent is false, so the scripts send the PC
    // to its own disk.
    return good ? d : BootDecision{};
}

QByteArray BootService::scriptFor(const HardwareAddress& address) {
    return bootScript(decide(address), address, baseUrl(), settings_.kernelArguments);
}

QByteArray BootService::grubScriptFor(const HardwareAddress& address) {
    // Builds a PC's GRUB script through decide(), reusing an agent script made within the last 30
    // seconds.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        const auto it = grubScripts_.find(address);
        // A script made less than 30 s ago is answered again without asking the handler, so the
        // job image stored with it is not replaced. jobImageFor clears this entry once the image
        // is fetched.
        if (it != grubScripts_.end() && now - it->second.second < std::chrono::seconds(30))
            return it->second.first;
        grubScripts_.erase(address);
    }
    const BootDecision d = decide(address);
    QByteArray script =
        grubScript(d, address, settings_.address, httpPort_, settings_.kernelArguments);
    // Only agent scripts are cached; a disk script is made afresh on each request.
    if (d.agent) {
        std::lock_guard lock(mutex_);
        grubScripts_[address] = {script, now};
    }
    return script;
}

bool BootService::makeTftpRoot(QString* error) {
    // Links to the loaders and the boot environment, and the signed GRUB's grub.cfg.
    // dnsmasq reads it as the user it becomes (nobody), which may not enter the engine's
    // own folders: a folder of its own in the temporary folder, readable by all.
    tftpRoot_ = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                QStringLiteral("/kestrane-tftp-XXXXXX"));
    const QString root = tftpRoot_->path();
    // Mode 0755, so dnsmasq's user can list and enter the folder. The grub subfolder holds
    // grub.cfg.
    if (!tftpRoot_->isValid() ||
        !QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                         QFile::ExeOther) ||
        !QDir().mkpath(root + QStringLiteral("/grub"))) {
        *error = QStringLiteral("a TFTP folder cannot be made in ") + QDir::tempPath();
        return false;
    }
    // dnsmasqConfig points tftp-root at this folder.
    settings_.tftpRoot = root;
    const std::pair<QString, const char*> links[] = {
        {settings_.loaders, "undionly.kpxe"}, {settings_.loaders, "ipxe.efi"},
        {settings_.files, "shimx64.efi"},     {settings_.files, "grubx64.efi"},
        {settings_.files, "vmlinuz"},         {settings_.files, "initrd.img"},
    };
    for (const auto& [folder, name] : links) {
        // Absolute targets, so each link resolves from inside the temporary folder whatever the
        // working directory.
        const QString target = QFileInfo(folder + u'/' + QLatin1String(name)).absoluteFilePath();
        if (!QFile::link(target, root + u'/' + QLatin1String(name))) {
            *error = QStringLiteral("%1 cannot be linked into %2").arg(target, root);
            return false;
        }
    }
    // grub.cfg names httpPort_, so this must run only after the endpoint's port is known.
    QSaveFile config(root + QStringLiteral("/grub/grub.cfg"));
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(grubConfig(settings_.address, httpPort_)) < 0 || !config.commit()) {
        *error = QStringLiteral("the signed GRUB's configuration cannot be written to ") + root;
        return false;
    }
    return true;
}

std::optional<QByteArray> BootService::jobImageFor(const HardwareAddress& address) {
    std::lock_guard lock(mutex_);
    // Fetching the image also ends the PC's cached GRUB script, so its next script request asks
    // the handler anew.
    grubScripts_.erase(address);
    const auto it = jobImages_.find(address);
    if (it == jobImages_.end()) return std::nullopt;
    // Handed out once: the job's token in it works once as well.
    QByteArray image = std::move(it->second);
    jobImages_.erase(it);
    return image;
}

bool BootService::start(const BootSettings& settings) {
    // A running service is stopped first, so start() also restarts with new settings.
    stop();
    settings_ = settings;
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        failure_.clear();
        jobImages_.clear();
        grubScripts_.clear();
    }
    restarts_ = 0;
    // Every failure undoes whatever was started so far, records the reason for failure() and
    // returns false.
    auto fail = [this](const QString& why) {
        setFailure(why);
        if (http_) {
            http_->quit();
            http_->wait();
            http_.reset();
        }
        tftp_.reset();
        tftpRoot_.reset();
        httpPort_ = 0;
        return false;
    };
    // Both boot environment files must exist before anything is started.
    for (const char* file : {"vmlinuz", "initrd.img"})
        if (!QFileInfo(settings_.files + u'/' + QLatin1String(file)).isFile())
            return fail(QStringLiteral("the boot environment is missing: no %1 in %2")
                            .arg(QLatin1String(file), settings_.files));
    if (!QDir().mkpath(settings_.runtimeFolder))
        return fail(QStringLiteral("the folder %1 cannot be made").arg(settings_.runtimeFolder));
    // The signed chain needs both shim and GRUB; with either one missing, UEFI PCs get ipxe.efi.
    settings_.signedChain = QFileInfo(settings_.files + QStringLiteral("/shimx64.efi")).isFile() &&
                            QFileInfo(settings_.files + QStringLiteral("/grubx64.efi")).isFile();

    http_ = std::make_unique<BootHttpThread>(*this, settings_.address, settings_.httpPort);
    auto listening = http_->listening();
    http_->start();
    // The thread answers through the promise once it listens or fails; ten seconds with no answer
    // count as a failure.
    if (listening.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return fail(QStringLiteral("the HTTP endpoint did not start"));
    const auto [port, why] = listening.get();
    // The thread has already returned, so it is joined and reset here; fail() then finds no thread
    // to quit.
    if (port == 0) {
        http_->wait();
        http_.reset();
        return fail(QStringLiteral("the HTTP endpoint cannot listen: ") + why);
    }
    // From here on, baseUrl() and grubConfig carry the port actually taken.
    httpPort_ = port;

    if (settings_.signedChain) {
        // GRUB's per-PC files come from UDP on the HTTP endpoint's port number.
        tftp_ = std::make_unique<BootTftpServer>(
            [this](const QByteArray& name, const QHostAddress&) -> std::optional<QByteArray> {
                // TFTP names carry no leading slash: boot/job/<address>.img for job images and
                // boot/<address>.cfg for scripts.
                const QByteArray script = "boot/", job = "boot/job/";
                if (name.startsWith(job) && name.endsWith(".img")) {
                    const auto a = parseBootAddress(
                        QString::fromLatin1(name.mid(job.size(), name.size() - job.size() - 4)));
                    // The address is whatever lies between boot/job/ and .img; the image is handed
                    // out once.
                    return a ? jobImageFor(*a) : std::nullopt;
                }
                if (name.startsWith(script) && name.endsWith(".cfg")) {
                    const auto a = parseBootAddress(QString::fromLatin1(
                        name.mid(script.size(), name.size() - script.size() - 4)));
                    if (!a || !isPcAddress(*a)) return std::nullopt;
                    return grubScriptFor(*a);
                }
                return std::nullopt;
            });
        QString error;
        if (!tftp_->start(settings_.address, port, &error))
            return fail(QStringLiteral("the TFTP responder cannot listen: ") + error);
        // Made only after httpPort_ is set, because its grub.cfg names that port.
        if (!makeTftpRoot(&error)) return fail(error);
    }

    configPath_ = settings_.runtimeFolder + QStringLiteral("/dnsmasq.conf");
    logPath_ = settings_.runtimeFolder + QStringLiteral("/dnsmasq.log");
    // QSaveFile writes to a temporary file and renames it on commit, so dnsmasq never reads a
    // half-written configuration.
    QSaveFile config(configPath_);
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(dnsmasqConfig(settings_, port).toUtf8()) < 0 || !config.commit())
        return fail(QStringLiteral("its configuration cannot be written to ") + configPath_);

    QString error;
    int pid = 0;
    // pid_ and the supervisor are set only after dnsmasq has stayed up through spawnDnsmasq's
    // checks.
    if (!spawnDnsmasq(&pid, &error)) return fail(error);
    pid_ = pid;
    running_ = true;
    supervisor_ = std::thread([this] { supervise(); });
    return true;
}

// Starts dnsmasq with the configuration at configPath_ and its output in logPath_, then watches
// briefly to see it stay up; on success *started holds its process id.
bool BootService::spawnDnsmasq(int* started, QString* error) {
    QString program = settings_.dnsmasq;
    // A bare program name is looked up in PATH, then in /usr/sbin and /sbin.
    if (!program.contains(u'/')) {
        program = QStandardPaths::findExecutable(settings_.dnsmasq);
        if (program.isEmpty())
            program = QStandardPaths::findExecutable(
                settings_.dnsmasq, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    }
    if (program.isEmpty()) {
        *error = QStringLiteral("%1 is not installed (Debian package dnsmasq-base)")
                     .arg(settings_.dnsmasq);
        return false;
    }
    const QByteArray exe = QFile::encodeName(program);
    const QByteArray conf = "--conf-file=" + QFile::encodeName(configPath_);
    const QByteArray log = QFile::encodeName(logPath_);
    // --keep-in-foreground keeps dnsmasq as the direct child that waitpid watches, and
    // --log-facility=- sends its log to stderr.
    std::vector<char*> argv{
        const_cast<char*>(exe.constData()),    const_cast<char*>("--keep-in-foreground"),
        const_cast<char*>("--log-facility=-"), const_cast<char*>("--pid-file="),
        const_cast<char*>(conf.constData()),   nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null. stdout goes to the log file, emptied at each start, and stderr
    // is duplicated from it, so the last line of the log explains an exit.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, exe.constData(), &actions, nullptr, argv.data(), environ);
    // posix_spawn reports failure through its return value, which is why rc, not errno, is passed
    // to strerror.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        *error = QStringLiteral("%1 cannot be run: %2")
                     .arg(program, QString::fromLocal8Bit(strerror(rc)));
        return false;
    }
    // A configuration or a port it cannot use ends dnsmasq at once.
    for (int i = 0; i < 15; ++i) {
        int status = 0;
        // Fifteen checks 100 ms apart: an exit within about 1.5 s counts as a failed start. The
        // reason is the log's last line, or else the exit status, which is -1 after a signal.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            QFile f(logPath_);
            QString text;
            if (f.open(QIODevice::ReadOnly))
                text = QString::fromLocal8Bit(f.readAll()).trimmed().split(u'\n').last();
            *error =
                QStringLiteral("dnsmasq ended at once (%1)")
                    .arg(text.isEmpty() ? QStringLiteral("exit status %1")
                                              .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                                        : text);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *started = pid;
    return true;
}

void BootService::supervise() {
    int delay = 1;
    while (true) {
        // pid_ is 0 after a failed restart; then only the pause and a new attempt follow.
        if (const int pid = pid_; pid > 0) {
            int status = 0;
            // Blocks until dnsmasq ends, retrying whenever a signal interrupts the wait.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            QFile f(logPath_);
            QString last;
            if (f.open(QIODevice::ReadOnly))
                last = QString::fromLocal8Bit(f.readAll()).trimmed().split(u'\n').last();
            // Down and why change together: whoever sees it down finds the reason.
            std::lock_guard lock(mutex_);
            pid_ = 0;
            // stop() sets stopping_ before it sends SIGTERM, so an end that stop() caused leaves
            // no failure text.
            if (stopping_) return;
            failure_ =
                QStringLiteral("dnsmasq ended (%1)")
                    .arg(WIFSIGNALED(status) ? QStringLiteral("signal %1").arg(WTERMSIG(status))
                         : last.isEmpty()
                             ? QStringLiteral("exit status %1").arg(WEXITSTATUS(status))
                             : last);
        }
        // Started again after a pause that grows while it keeps dying.
        {
            std::unique_lock lock(mutex_);
            // The pause ends early only when stop() wakes it, and then the supervisor returns.
            if (wake_.wait_for(lock, std::chrono::seconds(delay), [this] { return stopping_; }))
                return;
        }
        // The pauses run 1, 2, 4, 8 and 16 seconds, then 30 seconds each.
        delay = std::min(delay * 2, 30);
        QString error;
        int pid = 0;
        // Spawned outside the lock: this can take about 1.5 s, and stop() needs the lock
        // meanwhile.
        const bool started = spawnDnsmasq(&pid, &error);
        std::lock_guard lock(mutex_);
        // stop() came during the spawn, so the new dnsmasq is terminated and reaped before
        // returning.
        if (stopping_) {
            if (started) {
                ::kill(pid, SIGTERM);
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
            return;
        }
        if (started) {
            pid_ = pid;
            ++restarts_;
            failure_.clear();
        } else {
            // pid_ stays 0, so the next round goes straight to the pause.
            failure_ = error;
        }
    }
}

void BootService::stop() {
    {
        // Harmless when nothing runs: there is no pid to signal, no supervisor to join and no
        // thread to quit.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // SIGTERM makes the supervisor's waitpid return; with stopping_ already set, the supervisor
    // then returns instead of restarting.
    if (const int pid = pid_; pid > 0) ::kill(pid, SIGTERM);
    if (supervisor_.joinable()) supervisor_.join();
    // The supervisor has been joined, so nothing else writes pid_ any more.
    pid_ = 0;
    // The HTTP thread's event loop is ended and the thread joined before its object is destroyed.
    if (http_) {
        http_->quit();
        http_->wait();
        http_.reset();
    }
    tftp_.reset();
    // QTemporaryDir removes the temporary TFTP folder and its links when it is destroyed.
    tftpRoot_.reset();
    httpPort_ = 0;
    running_ = false;
}

} // namespace kes

namespace kes {

// Reads the Engine section of an ini file. Unless BootService is 1, enabled is false and true is
// returned with s untouched. Otherwise the first failed check returns false, putting the reason in
// *error when error is given.
bool readBootSettings(const QString& path, const QString& defaultFiles, bool& enabled,
                      BootSettings& s, QString* error) {
    const IniFile ini(path);
    const QString section = QStringLiteral("Engine");
    auto text = [&](const char* key, const QString& fallback) {
        return ini.readString(section, QLatin1String(key), fallback).trimmed();
    };
    enabled = ini.readInt(section, QStringLiteral("BootService"), 0) == 1;
    if (!enabled) return true;
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // Case is ignored, so Proxy and LAB are accepted.
    const QString mode = text("BootMode", QStringLiteral("proxy")).toLower();
    if (mode == QLatin1String("proxy"))
        s.mode = BootMode::Proxy;
    else if (mode == QLatin1String("lab"))
        s.mode = BootMode::Lab;
    else
        return fail(QStringLiteral("BootMode %1 is neither proxy nor lab").arg(mode));
    s.interfaceName = text("BootInterface", QString());
    if (s.interfaceName.isEmpty())
        return fail(QStringLiteral("BootInterface names no network interface"));
    const QNetworkInterface nic = QNetworkInterface::interfaceFromName(s.interfaceName);
    if (!nic.isValid())
        return fail(QStringLiteral("the network interface %1 does not exist").arg(s.interfaceName));
    QNetworkAddressEntry entry;
    // The interface's first IPv4 entry supplies the address when BootAddress is empty, and the
    // netmask in every case.
    for (const QNetworkAddressEntry& e : nic.addressEntries())
        if (e.ip().protocol() == QAbstractSocket::IPv4Protocol) {
            entry = e;
            break;
        }
    const QString address = text("BootAddress", QString());
    if (!address.isEmpty()) {
        if (!s.address.setAddress(address) || s.address.protocol() != QAbstractSocket::IPv4Protocol)
            return fail(QStringLiteral("BootAddress %1 is not an IPv4 address").arg(address));
    } else if (entry.ip().isNull()) {
        return fail(
            QStringLiteral("the network interface %1 has no IPv4 address").arg(s.interfaceName));
    } else {
        s.address = entry.ip();
    }
    // With no IPv4 entry on the interface, which is possible when BootAddress is given, the
    // netmask is 255.255.255.0.
    s.netmask =
        entry.netmask().isNull() ? QHostAddress(QStringLiteral("255.255.255.0")) : entry.netmask();
    const int port = ini.readInt(section, QStringLiteral("BootHttpPort"), 8067);
    if (port < 0 || port > 65535)
        return fail(QStringLiteral("BootHttpPort %1 is not a TCP port").arg(port));
    s.httpPort = quint16(port);
    if (s.mode == BootMode::Lab) {
        const quint32 network = s.address.toIPv4Address() & s.netmask.toIPv4Address();
        const QString start = text("BootRangeStart", QHostAddress(network + 100).toString());
        const QString end = text("BootRangeEnd", QHostAddress(network + 199).toString());
        if (!s.rangeStart.setAddress(start) || !s.rangeEnd.setAddress(end) ||
            s.rangeStart.protocol() != QAbstractSocket::IPv4Protocol ||
            s.rangeEnd.protocol() != QAbstractSocket::IPv4Protocol ||
            s.rangeStart.toIPv4Address() > s.rangeEnd.toIPv4Address() ||
            (s.rangeStart.toIPv4Address() & s.netmask.toIPv4Address()) != network ||
            (s.rangeEnd.toIPv4Address() & s.netmask.toIPv4Address()) != network)
            return fail(QStringLiteral("BootRangeStart %1 and BootRangeEnd %2 are no range of "
                                       "the network of %3")
                            .arg(start, end, s.interfaceName));
    }
    s.loaders = text("BootLoaders", QStringLiteral("/usr/lib/ipxe"));
    s.files = text("BootFiles", defaultFiles);
    s.dnsmasq = text("BootDnsmasq", QStringLiteral("dnsmasq"));
    // The value already in s is the default.
    s.kernelArguments = text("BootKernelArguments", s.kernelArguments);
    // Only letters, digits, space and = , . _ : / - are allowed.
    static const QRegularExpression safe(QStringLiteral("^[0-9A-Za-z=,._:/ -]*$"));
    if (!safe.match(s.kernelArguments).hasMatch())
        return fail(
            QStringLiteral("BootKernelArguments holds characters a boot script cannot carry"));
    // Both iPXE loaders must exist in every mode, because makeTftpRoot links them for the signed
    // chain as well.
    for (const char* loader : {"undionly.kpxe", "ipxe.efi"})
        if (!QFileInfo(s.loaders + u'/' + QLatin1String(loader)).isFile())
            return fail(QStringLiteral("the iPXE loader %1 is not in %2 (Debian package ipxe)")
                            .arg(QLatin1String(loader), s.loaders));
    return true;
}

} // namespace kes
