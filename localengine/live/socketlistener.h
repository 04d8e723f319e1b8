#pragma once
// A TCP listener that keeps accepting whatever happens. It accepts until the queue is empty
// and hands each new descriptor over; when accepting fails because the process (or the
// system) is out of descriptors or memory, it asks its owner to give one back (starved) and
// tries again at once when it did, else after a short pause. It never stops for good: a
// listener that paused itself at the first such failure, as QTcpServer does (and a later
// empty queue reported as the same failure), would leave the service deaf until a restart.

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

class QSocketNotifier;
class QTimer;

namespace kes {

class SocketListener : public QObject {
public:
    using Incoming = std::function<void(int descriptor)>;
    // Called when accepting failed for want of resources; true when it closed something.
    using Starved = std::function<bool()>;

    SocketListener(Incoming incoming, Starved starved, QObject* parent = nullptr);
    ~SocketListener() override;

    // Listens on the address (QHostAddress::Any: every IPv6 and IPv4 address) and port
    // (0: any free one). False with the reason when it cannot.
    bool listen(const QHostAddress& address, quint16 port, QString* error = nullptr);
    void close();
    bool isListening() const { return fd_ >= 0; }
    quint16 port() const { return port_; }
    // How many times accepting failed for want of resources.
    int starvedCount() const { return starvedCount_; }
    std::chrono::milliseconds retry{250};

private:
    void acceptAll();

    Incoming incoming_;
    Starved starved_;
    int fd_ = -1;
    quint16 port_ = 0;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* retryTimer_ = nullptr;
    int starvedCount_ = 0;
};

} // namespace kes
