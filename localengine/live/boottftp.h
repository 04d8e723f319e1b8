#pragma once
// The boot service's TFTP responder: read-only TFTP (octet mode, the blksize and tsize
// options) for what the boot service makes per PC while the PC asks for it: the signed GRUB's
// per-PC configuration and the per-PC initramfs. Loaders, kernel and boot environment are
// static files dnsmasq serves; this answers on a port of its own, on its own thread.
//
// Built for a network where any host may send anything: a request is one datagram of at
// most 512 bytes, every file is one answer of the router held in memory, at most
// maxTransfers transfers at once (a new one takes the place of the oldest), a block not
// acknowledged is sent again a few times and the transfer then dropped. Every transfer runs
// from the port the request came to, so a peer's datagrams from a port other than the one
// it asked from are ignored.

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace kes {

struct BootTftpLimits {
    int maxTransfers = 64;
    std::chrono::milliseconds resend{1000}; // a block not acknowledged is sent again after
    int attempts = 5;                       // sends of one block before the transfer is dropped
    qsizetype maxFile = 16 << 20;           // an answer larger than this is refused
};

class BootTftpServer {
public:
    // Called on the responder's thread with the requested name (without a leading '/', at
    // most 255 bytes) and the peer's address; no value: the file is not there.
    using Router =
        std::function<std::optional<QByteArray>(const QByteArray& name, const QHostAddress& peer)>;

    explicit BootTftpServer(Router router, BootTftpLimits limits = {});
    ~BootTftpServer();
    BootTftpServer(const BootTftpServer&) = delete;
    BootTftpServer& operator=(const BootTftpServer&) = delete;

    // Listens on UDP port (0: any free port) of address. False, with the reason, when it
    // cannot.
    bool start(const QHostAddress& address, quint16 port, QString* error);
    void stop();
    quint16 port() const { return port_; }

private:
    void run();

    Router router_;
    BootTftpLimits limits_;
    int socket_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<quint16> port_{0};
    std::thread thread_;
};

} // namespace kes
