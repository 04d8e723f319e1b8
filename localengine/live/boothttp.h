#pragma once
// The boot service's HTTP endpoint: a small HTTP/1.1 server for GET and HEAD only, built for a
// network where any host may send anything.
//
// - A request's head (request line and header fields) is at most maxHead bytes and must be
//   complete within headDeadline of the connection; a request that announces a body is
//   refused (a boot endpoint takes none) and no body is ever read. Every connection closes
//   after its one answer.
// - A connection reads at most maxHead bytes ahead (the socket's read buffer), and an answer
//   sends a file from disk a window at a time: what one connection costs is bounded whatever
//   its peer sends or fails to read.
// - At most maxConnections at once, at most maxPerAddress from one address. A new connection
//   over a bound takes the place of the oldest connection still waiting for its request (from
//   the same address when that bound is hit); when every connection is answering, the new one
//   is closed at once.
// - An answer that moves no byte for stallLimit, or takes longer than answerLimit in all, is
//   cut.
// - When accepting fails because the process is out of descriptors, the oldest waiting
//   connection is closed and accepting goes on (socketlistener.h), rather than stopping.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>

#include <chrono>
#include <functional>
#include <list>

namespace kes {

struct BootHttpLimits {
    int maxConnections = 256;
    int maxPerAddress = 16;
    int maxHead = 8192;
    std::chrono::milliseconds headDeadline{10000};
    std::chrono::milliseconds stallLimit{30000};
    std::chrono::milliseconds answerLimit{std::chrono::minutes(15)};
};

struct BootHttpAnswer {
    int status = 404;
    QByteArray contentType = "text/plain";
    QByteArray body; // the answer, unless file is set
    QString file;    // sent from disk
};

class BootHttpConnection;
class SocketListener;

class BootHttpServer : public QObject {
public:
    // Called for each GET or HEAD with the request's path (without a query).
    using Router = std::function<BootHttpAnswer(const QByteArray& path)>;

    BootHttpServer(Router router, BootHttpLimits limits, QObject* parent = nullptr);
    ~BootHttpServer() override;

    bool listen(const QHostAddress& address, quint16 port, QString* error = nullptr);
    quint16 serverPort() const;
    int connections() const { return int(connections_.size()); }
    // Connections closed to make room, and new ones closed because there was none.
    int evicted() const { return evicted_; }
    int refused() const { return refused_; }

private:
    void incomingConnection(int descriptor);
    friend class BootHttpConnection;
    void forget(BootHttpConnection* connection);
    // Closes the oldest connection still waiting for its request (from address, when not
    // null); false when there is none.
    bool evictWaiting(const QHostAddress* address);

    Router router_;
    BootHttpLimits limits_;
    std::list<BootHttpConnection*> connections_; // oldest first
    SocketListener* listener_ = nullptr;
    std::atomic<int> evicted_{0};
    std::atomic<int> refused_{0};
};

// Raises this process's soft limit of open descriptors to its hard limit (once) and answers
// the soft limit now in force.
long raiseDescriptorLimit();
// The limits of the boot endpoint for a process that may open `descriptors` descriptors: a
// share of them, leaving the job service, the databases and dnsmasq's pipes their own.
BootHttpLimits bootHttpLimitsFor(long descriptors);

} // namespace kes
