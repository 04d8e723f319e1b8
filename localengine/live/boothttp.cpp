/*
 * Serves the boot endpoint's GET and HEAD requests, one answer per socket. SocketListener hands
 * each accepted descriptor to BootHttpServer, which checks the total and per-address bounds, may
 * evict the oldest connection still waiting, and wraps the socket in a BootHttpConnection. A
 * connection moves from Waiting (collecting its head before the head deadline) to Answering
 * (header and body written, a file pumped in pieces as the socket drains) to Done. One QTimer
 * serves both deadlines. Every path to Done calls forget(), so connections_ holds only live
 * connections, oldest first; the two free functions size the limits from the descriptor limit.
 */
#include "localengine/live/boothttp.h"

#include "localengine/live/socketlistener.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace kes {

namespace {

// pump() refills only while fewer than this many bytes are queued, adding kSendPiece at a time, so
// the queue can reach just under window plus piece: at 255 KiB queued, one more 64 KiB piece makes
// 319 KiB.
constexpr qint64 kSendWindow = 256 * 1024; // bytes queued on a socket before reading more
constexpr qint64 kSendPiece = 64 * 1024;

// Gives the phrase for both the status line and the error bodies; any code not listed here,
// including one a router returns, gets Internal Server Error.
QByteArray reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Internal Server Error";
    }
}

} // namespace

// One accepted socket and its single answer. The connection is a child of its socket, so deleting
// the socket (deleteLater in drop, pump or end) destroys it. Its destructor then calls forget()
// once more, which does nothing for an entry already removed.
class BootHttpConnection : public QObject {
public:
    enum class State { Waiting, Answering, Done };

    BootHttpConnection(BootHttpServer& server, QTcpSocket* socket)
        : QObject(socket), server_(server), socket_(socket), address_(socket->peerAddress()) {
        // The socket reads no further ahead than a request's head may be long: a peer that
        // sends more only fills its own connection's window.
        socket_->setReadBufferSize(server_.limits_.maxHead);
        connect(socket_, &QIODevice::readyRead, this, [this] { readHead(); });
        connect(socket_, &QIODevice::bytesWritten, this, [this] { pump(); });
        connect(socket_, &QAbstractSocket::disconnected, this, [this] { end(); });
        // An error while the socket is still connected does not end the connection; the timer or
        // the disconnected signal does.
        connect(socket_, &QAbstractSocket::errorOccurred, this, [this] {
            if (socket_->state() != QAbstractSocket::ConnectedState) end();
        });
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        // Until the head is complete the timer is the head deadline, and tick() answers 408 when
        // it fires in Waiting.
        timer_.start(server_.limits_.headDeadline);
        started_.start();
    }
    ~BootHttpConnection() override { server_.forget(this); }

    State state() const { return state_; }
    const QHostAddress& address() const { return address_; }

    // Closes the connection without an answer.
    void drop() {
        if (state_ == State::Done) return;
        state_ = State::Done;
        timer_.stop();
        file_.reset();
        server_.forget(this);
        // abort() discards anything still queued at once, unlike the disconnectFromHost() that
        // pump() uses after a full answer.
        socket_->abort();
        socket_->deleteLater();
    }

private:
    void readHead() {
        if (state_ != State::Waiting) return;
        // Reads at most one byte past maxHead in all, so head_ never exceeds maxHead + 1 bytes;
        // that one extra byte is what tells an over-long head from one exactly at the bound.
        head_ += socket_->read(server_.limits_.maxHead + 1 - head_.size());
        qsizetype end = head_.indexOf("\r\n\r\n");
        qsizetype skip = 4;
        // Bare LF line ends are accepted too; "\n\n" is searched for only when no CRLF terminator
        // is present.
        if (end < 0) {
            end = head_.indexOf("\n\n");
            skip = 2;
        }
        if (end < 0) {
            if (head_.size() > server_.limits_.maxHead) return fail(431);
            return;
        }
        // The terminator counts toward the bound: with maxHead 8192, a head whose blank line ends
        // at byte 8193 is refused even though its text fits.
        if (end + skip > server_.limits_.maxHead) return fail(431);
        answer(head_.left(end));
    }

    void answer(const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
        // split(' ') keeps empty parts, so two spaces in a row give more than three parts and a
        // 400.
        if (request.size() != 3 || request[1].isEmpty()) return fail(400);
        const QByteArray& method = request[0];
        if (!request[2].startsWith("HTTP/1.")) return fail(505);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Each header line needs a name before its colon. The lines are already trimmed, so
            // the CR of a CRLF is gone.
            if (colon <= 0) return fail(400);
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            // No body is ever read: a request that announces one is refused before it comes.
            if (name == "transfer-encoding" || (name == "content-length" && value != "0"))
                return fail(413);
        }
        const bool headOnly = method == "HEAD";
        // The method is checked only after the header fields, so a POST that announces a body gets
        // 413, not 405.
        if (method != "GET" && !headOnly) return fail(405);
        QByteArray path = request[1];
        if (const qsizetype query = path.indexOf('?'); query >= 0) path.truncate(query);
        // Only targets that start with a slash are routed; an absolute URL or "*" gets 400.
        if (!path.startsWith('/')) return fail(400);

        // Without a router, every request gets the default answer, which is a 404.
        BootHttpAnswer a = server_.router_ ? server_.router_(path) : BootHttpAnswer{};
        qint64 length = a.body.size();
        if (a.status == 200 && !a.file.isEmpty()) {
            auto file = std::make_unique<QFile>(a.file);
            // A file that cannot be opened turns the answer into the default 404 instead of a 200
            // with nothing behind it.
            if (!file->open(QIODevice::ReadOnly)) {
                a = BootHttpAnswer{};
                length = 0;
            } else {
                length = file->size();
                // HEAD still reports the file's length in Content-Length, but keeps no file, so
                // pump() has nothing to send after the header.
                if (!headOnly) file_ = std::move(file);
            }
        }
        // Any status other than 200 replaces the router's body with the reason phrase; the
        // router's content type is kept.
        if (a.status != 200) {
            a.body = reason(a.status) + '\n';
            length = a.body.size();
        }
        send(a.status, a.contentType, length, headOnly ? QByteArray() : a.body);
    }

    void fail(int status) {
        // Once an answer has begun, a late timeout or parse error must not write a second one.
        if (state_ != State::Waiting) return;
        const QByteArray body = reason(status) + '\n';
        send(status, "text/plain", body.size(), body);
    }

    void send(int status, const QByteArray& type, qint64 length, const QByteArray& body) {
        // Set before writing, so readHead() and fail() ignore this socket from here on.
        state_ = State::Answering;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) +
                         "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + QByteArray::number(length) +
                         "\r\nConnection: close\r\n";
        if (status == 405) out += "Allow: GET, HEAD\r\n";
        out += "\r\n";
        out += body;
        socket_->write(out);
        lastMoved_.start();
        // From here the timer watches the answer: it first fires at the sooner of the stall and
        // total limits, and tick() re-arms it.
        timer_.start(std::min(server_.limits_.stallLimit, server_.limits_.answerLimit));
        pump();
    }

    // Tops up the socket from the file, a window at a time; closes once everything went out.
    void pump() {
        if (state_ != State::Answering) return;
        // Runs on every bytesWritten, so each call means bytes moved; that is why the stall clock
        // restarts here.
        lastMoved_.start();
        while (file_ && socket_->bytesToWrite() < kSendWindow) {
            const QByteArray piece = file_->read(kSendPiece);
            // An empty read ends the file. Once the file is gone and the queue is empty, the
            // answer is complete.
            if (piece.isEmpty()) {
                file_.reset();
                break;
            }
            socket_->write(piece);
        }
        if (!file_ && socket_->bytesToWrite() == 0) {
            state_ = State::Done;
            timer_.stop();
            server_.forget(this);
            socket_->disconnectFromHost();
            // If the socket is already unconnected, no disconnected signal will come to call
            // end(), so the socket is deleted here; otherwise end() deletes it.
            if (socket_->state() == QAbstractSocket::UnconnectedState) socket_->deleteLater();
        }
    }

    void tick() {
        if (state_ == State::Waiting) return fail(408);
        if (state_ != State::Answering) return;
        const auto& limits = server_.limits_;
        // Either limit has passed, so the answer is cut with nothing more written.
        if (started_.elapsed() >= limits.answerLimit.count() ||
            lastMoved_.elapsed() >= limits.stallLimit.count())
            return drop();
        // Otherwise the timer is re-armed for whichever limit comes first. With stall 30 s, answer
        // 15 min, the last move 12 s ago and the start 100 s ago, it sleeps 18 s. The wait is at
        // least 1 ms.
        const qint64 left = std::min(limits.stallLimit.count() - lastMoved_.elapsed(),
                                     limits.answerLimit.count() - started_.elapsed());
        timer_.start(std::chrono::milliseconds(std::max<qint64>(left, 1)));
    }

    // Reached on disconnect, or on an error once the socket is no longer connected. If pump()
    // already finished the answer, only the socket remains to delete.
    void end() {
        if (state_ != State::Done) {
            state_ = State::Done;
            timer_.stop();
            file_.reset();
            server_.forget(this);
        }
        socket_->deleteLater();
    }

    BootHttpServer& server_;
    QTcpSocket* socket_;
    const QHostAddress address_;
    State state_ = State::Waiting;
    QByteArray head_;
    std::unique_ptr<QFile> file_;
    QTimer timer_;
    QElapsedTimer started_, lastMoved_;
};

BootHttpServer::BootHttpServer(Router router, BootHttpLimits limits, QObject* parent)
    : QObject(parent), router_(std::move(router)), limits_(limits) {
    // Out of descriptors: a connection still waiting for its request gives its own back.
    listener_ = new SocketListener([this](int descriptor) { incomingConnection(descriptor); },
                                   [this] { return evictWaiting(nullptr); }, this);
}

BootHttpServer::~BootHttpServer() {
    // The listener is closed first, so no new descriptor arrives during the teardown.
    listener_->close();
    // The sockets, and the connections they own, go while the list they leave is still here.
    const QList<QTcpSocket*> sockets = findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket* socket : sockets)
        delete socket;
    connections_.clear();
}

bool BootHttpServer::listen(const QHostAddress& address, quint16 port, QString* error) {
    return listener_->listen(address, port, error);
}

quint16 BootHttpServer::serverPort() const {
    return listener_->port();
}

void BootHttpServer::incomingConnection(int descriptor) {
    auto* socket = new QTcpSocket(this);
    // The socket did not take ownership of the descriptor, so it is closed here.
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return;
    }
    const QHostAddress address = socket->peerAddress();
    int fromAddress = 0;
    for (const BootHttpConnection* c : connections_)
        if (c->address().isEqual(address)) ++fromAddress;
    bool room = true;
    // Bounds below 1 count as 1. Over the per-address bound, only a waiting connection from the
    // same address may make room; the new connection is then still checked against the total.
    if (fromAddress >= std::max(1, limits_.maxPerAddress)) room = evictWaiting(&address);
    if (room && int(connections_.size()) >= std::max(1, limits_.maxConnections))
        room = evictWaiting(nullptr);
    // No waiting connection could make room, so the new one is closed at once and counted in
    // refused().
    if (!room) {
        ++refused_;
        socket->abort();
        socket->deleteLater();
        return;
    }
    connections_.push_back(new BootHttpConnection(*this, socket));
}

void BootHttpServer::forget(BootHttpConnection* connection) {
    // list::remove removes every matching entry and does nothing when there is none, so repeated
    // calls from drop, pump, end and the destructor are harmless.
    connections_.remove(connection);
}

bool BootHttpServer::evictWaiting(const QHostAddress* address) {
    // The walk starts at the front, so the oldest waiting connection goes first. The function
    // returns right after drop() because drop() removes c from the very list being walked.
    for (BootHttpConnection* c : connections_)
        if (c->state() == BootHttpConnection::State::Waiting &&
            (!address || c->address().isEqual(*address))) {
            ++evicted_;
            c->drop();
            return true;
        }
    return false;
}

long raiseDescriptorLimit() {
    rlimit limit{};
    // If the limit cannot be read, 1024 descriptors are assumed.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited soft limit counts as 2^20 descriptors; any other value is capped at 2^30.
    if (limit.rlim_cur == RLIM_INFINITY) return 1L << 20;
    return long(std::min<rlim_t>(limit.rlim_cur, rlim_t(1) << 30));
}

BootHttpLimits bootHttpLimitsFor(long descriptors) {
    // A quarter of what is left after the engine's own files, the job service (its strangers
    // and the agents at work) and dnsmasq take theirs; never more than a site needs.
    BootHttpLimits limits;
    // For example, 1024 descriptors give (1024 - 256) / 4 = 192 connections. 300 give 11, which is
    // raised to 16. 65536 give 16320, which is held at 512.
    const long share = (descriptors - 256) / 4;
    limits.maxConnections = int(std::clamp<long>(share, 16, 512));
    // Keeps the per-address bound no larger than the total bound.
    limits.maxPerAddress = std::min(limits.maxPerAddress, limits.maxConnections);
    return limits;
}

} // namespace kes
