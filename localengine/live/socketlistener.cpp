/*
 * Runs a nonblocking TCP listening socket through the raw descriptor API and drains its accept
 * queue from the Qt event loop. listen builds a dual-stack IPv6 or plain IPv4 socket, binds it,
 * listens, and installs a read notifier that calls acceptAll. acceptAll hands each accepted
 * descriptor to the incoming callback. When resources run out, it retries at once if the starved
 * callback freed something; otherwise it pauses the notifier and arms a single-shot timer that
 * resumes it. close tears all of this down and is called by listen and the destructor, so a
 * listener can be opened again.
 */
#include "localengine/live/socketlistener.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kes {

SocketListener::SocketListener(Incoming incoming, Starved starved, QObject* parent)
    : QObject(parent), incoming_(std::move(incoming)), starved_(std::move(starved)) {
    // The timer is made once and survives close, which only stops it. Its timeout re-enables the
    // notifier that acceptAll paused and drains what queued meanwhile.
    retryTimer_ = new QTimer(this);
    retryTimer_->setSingleShot(true);
    connect(retryTimer_, &QTimer::timeout, this, [this] {
        if (notifier_) notifier_->setEnabled(true);
        acceptAll();
    });
}

SocketListener::~SocketListener() {
    close();
}

bool SocketListener::listen(const QHostAddress& address, quint16 port, QString* error) {
    // A second listen drops the first socket and notifier before making new ones.
    close();
    // Every failure reports the step and errno's text, closes any socket made so far and leaves
    // fd_ at -1.
    auto fail = [&](const char* what) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(QLatin1String(what),
                                                   QString::fromLocal8Bit(strerror(errno)));
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    };
    sockaddr_storage storage{};
    socklen_t length = 0;
    // AnyIPv6 is treated like Any: both ask for every address.
    const bool any = address == QHostAddress::Any || address == QHostAddress::AnyIPv6;
    bool v6 = any || address.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // For a specific IPv6 address, a failed socket stays at -1 and is reported as a socket
        // failure below.
        if (fd_ < 0 && any) v6 = false; // no IPv6 here: every IPv4 address will do
    }
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (!any) {
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&a->sin6_addr, &bytes, sizeof bytes);
        } else {
            // With V6ONLY off, the one socket also accepts IPv4 clients as mapped addresses.
            const int off = 0;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        length = sizeof(sockaddr_in6);
    } else {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return fail("socket");
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        // Any, or AnyIPv4, binds INADDR_ANY; any other address is taken as IPv4.
        a->sin_addr.s_addr = any || address == QHostAddress::AnyIPv4
                                 ? htonl(INADDR_ANY)
                                 : htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    if (fd_ < 0) return fail("socket");
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail("bind");
    if (::listen(fd_, SOMAXCONN) != 0) return fail("listen");
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // Port 0 lets the system choose a free port; getsockname reads back the chosen one, so port()
    // reports the real port.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return fail("getsockname");
    port_ = ntohs(bound.ss_family == AF_INET6
                      ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // The notifier fires while connections are pending; acceptAll then drains them.
    notifier_ = new QSocketNotifier(qintptr(fd_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { acceptAll(); });
    return true;
}

void SocketListener::close() {
    retryTimer_->stop();
    delete notifier_;
    notifier_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    port_ = 0;
}

void SocketListener::acceptAll() {
    // A bounded number per round, so a flood cannot hold the thread's other work.
    for (int round = 0; round < 256 && fd_ >= 0; ++round) {
        // Accepted sockets are nonblocking and close-on-exec, like the listener.
        const int descriptor = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            incoming_(descriptor);
            continue;
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue; // that connection is gone; the next one may be fine
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Each failure for want of resources is counted, whether or not the owner then frees a
            // descriptor.
            ++starvedCount_;
            // A descriptor given back lets the loop try again at once; the 256-round bound still
            // holds.
            if (starved_ && starved_()) continue; // a descriptor was given back
            // Nothing to give back: wait a little rather than spin on the ready queue.
            if (notifier_) notifier_->setEnabled(false);
            // After retry (250 ms unless changed), the timer re-enables the notifier and drains
            // the queue.
            retryTimer_->start(retry);
            return;
        default:
            return; // EAGAIN: the queue is empty
        }
    }
}

} // namespace kes
