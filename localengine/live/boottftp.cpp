/*
 * Serves TFTP read requests from one non-blocking UDP socket on a worker thread; start launches
 * the thread and stop ends it through a self-pipe. run polls the socket and the pipe's read end,
 * resends the last datagram of any transfer whose acknowledgement is late, then reads up to 64
 * datagrams per wake-up. ACKs move a transfer on block by block and ERRORs drop it. An RRQ is
 * parsed, answered through the router callback and kept as a Transfer in an oldest-first list.
 * Transfers are keyed by the peer's address and port and live only on the worker thread, so the
 * caller's thread shares just the descriptors and port_.
 */
#include "localengine/live/boottftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

namespace kes {

namespace {

using Clock = std::chrono::steady_clock;

// Opcode values as they appear big-endian in a datagram's first two bytes; Wrq is recognised only
// so it can be refused.
enum Opcode : quint16 { Rrq = 1, Wrq = 2, Data = 3, Ack = 4, Error = 5, Oack = 6 };

// Network byte order: 0x0104 gives the bytes 0x01 then 0x04.
QByteArray be16(quint16 v) {
    QByteArray b(2, '\0');
    b[0] = char(v >> 8);
    b[1] = char(v & 0xff);
    return b;
}

// The caller keeps at and at + 1 inside b; run reads only offsets 0 and 2, and only of datagrams
// of at least 4 bytes.
quint16 readBe16(const QByteArray& b, qsizetype at) {
    return quint16((quint8(b[at]) << 8) | quint8(b[at + 1]));
}

// A TFTP ERROR datagram: opcode, error code, message, then a terminating zero byte.
QByteArray errorPacket(quint16 code, const QByteArray& text) {
    return be16(Error) + be16(code) + text + '\0';
}

// Address and port must both match, so two clients on one host with different ports get separate
// transfers.
bool samePeer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// One read in progress, with the whole file held in data; it moves in lockstep, with at most one
// unacknowledged datagram (last) outstanding.
struct Transfer {
    sockaddr_in peer{};
    QByteArray data;
    // Raised by a blksize option to a value from 8 to 1428.
    int blockSize = 512;
    quint16 block = 0;        // the block last sent (0: the OACK)
    qsizetype sentUpTo = 0;   // bytes of data up to the end of that block
    QByteArray last;          // the datagram last sent, sent again when not acknowledged
    // Sends of last so far, counted against limits_.attempts before a silent peer is dropped.
    int sends = 0;
    // The resend timer runs from this moment.
    Clock::time_point sentAt;
    bool finished = false;    // the last block is out; its ACK ends the transfer
};

} // namespace

BootTftpServer::BootTftpServer(Router router, BootTftpLimits limits)
    : router_(std::move(router)), limits_(limits) {}

// Joins the worker before the members go, so the thread never runs on a destroyed object.
BootTftpServer::~BootTftpServer() {
    stop();
}

// A running server is stopped first, so start can be called again to move to another address or
// port.
bool BootTftpServer::start(const QHostAddress& address, quint16 port, QString* error) {
    stop();
    // Closes a socket opened so far, so a failed start leaves no socket behind and socket_ at -1.
    auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("UDP port %1 on %2 cannot be opened (%3)")
                         .arg(port)
                         .arg(address.toString(), why);
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
        return false;
    };
    // Only IPv4, because the socket is AF_INET and peers are stored as sockaddr_in.
    if (address.protocol() != QAbstractSocket::IPv4Protocol) return fail(QStringLiteral("not IPv4"));
    // Non-blocking, so the receive loop reads until recvfrom fails instead of waiting on an empty
    // socket.
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) return fail(QString::fromLocal8Bit(strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address.toIPv4Address());
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return fail(QString::fromLocal8Bit(strerror(errno)));
    // Reads back the bound address so that a requested port of 0 reports the port the system
    // chose.
    socklen_t length = sizeof a;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
    // The self-pipe lets stop wake run's poll at once; its read end is the second descriptor
    // polled.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(QString::fromLocal8Bit(strerror(errno)));
    port_ = ntohs(a.sin_port);
    // Started last, once every descriptor exists, because run uses socket_ and wake_[0] without
    // checking them.
    thread_ = std::thread([this] { run(); });
    return true;
}

// With no thread running, this only closes whatever descriptors are open and resets the port, so a
// second call does nothing more.
void BootTftpServer::stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        // One byte makes the pipe readable, so run's poll returns and run ends before the join.
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
        thread_.join();
    }
    // Closed only after the join, so the worker never uses a closed or reused descriptor.
    for (int* fd : {&socket_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    port_ = 0;
}

// Returns when the pipe shows any event or poll fails with anything but EINTR.
void BootTftpServer::run() {
    // Oldest first, so pop_front evicts the transfer that has been running longest when the limit
    // is reached.
    std::list<Transfer> transfers; // oldest first
    auto send = [this](const sockaddr_in& to, const QByteArray& packet) {
        ::sendto(socket_, packet.constData(), size_t(packet.size()), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    // A new datagram becomes the one resent on time-out, and its send count restarts at 1.
    auto transmit = [&](Transfer& t, const QByteArray& packet) {
        t.last = packet;
        t.sends = 1;
        t.sentAt = Clock::now();
        send(t.peer, packet);
    };
    // Sends the block after the one acknowledged; the transfer ends once the short last one
    // is acknowledged.
    auto next = [&](Transfer& t) {
        const qsizetype from = t.sentUpTo;
        const qsizetype size = std::min<qsizetype>(t.blockSize, t.data.size() - from);
        // With blockSize 512, a 1000-byte file goes out as block 1 (bytes 0 to 511) and a short
        // block 2 of 488 bytes that sets finished; a 1024-byte file needs an empty block 3, since
        // a full 512-byte block is not short.
        t.finished = size < t.blockSize;
        ++t.block;
        t.sentUpTo = from + size;
        transmit(t, be16(Data) + be16(t.block) + t.data.mid(from, size));
    };
    // Linear search by peer; a peer has at most one transfer because a repeated RRQ is answered
    // from the existing one.
    auto find = [&](const sockaddr_in& peer) {
        return std::find_if(transfers.begin(), transfers.end(),
                            [&](const Transfer& t) { return samePeer(t.peer, peer); });
    };

    // 1024 bytes is more than a request may be (512); recvfrom cuts any longer datagram to this
    // size.
    QByteArray buffer(1024, '\0');
    while (true) {
        // Sleep until a datagram comes or the earliest resend is due.
        int wait = 1000;
        const auto now = Clock::now();
        for (const Transfer& t : transfers) {
            const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 t.sentAt + limits_.resend - now)
                                 .count();
            // With resend 1000 ms and one transfer sent 300 ms ago, due is 700 and wait becomes
            // 700; an overdue transfer gives a negative due, clamped to 0, so poll returns at
            // once.
            wait = int(std::clamp<long long>(due, 0, wait));
        }
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // An interrupted poll is handled like a time-out.
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) return;
        // Any event on the pipe, an error included, ends the thread.
        if (fds[1].revents) return;

        // Blocks not acknowledged in time are sent again, a few times.
        for (auto it = transfers.begin(); it != transfers.end();) {
            // Resends are checked on every wake-up, not only on time-outs, because datagrams
            // arriving steadily could keep poll from ever timing out.
            if (Clock::now() - it->sentAt < limits_.resend) {
                ++it;
            } else if (it->sends >= std::max(1, limits_.attempts)) {
                it = transfers.erase(it);
            } else {
                ++it->sends;
                it->sentAt = Clock::now();
                send(it->peer, it->last);
                ++it;
            }
        }
        if (!(fds[0].revents & POLLIN)) continue;

        // At most 64 datagrams per wake-up, so a flood cannot keep the loop from resends and from
        // the stop pipe.
        for (int i = 0; i < 64; ++i) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = ::recvfrom(socket_, buffer.data(), size_t(buffer.size()), 0,
                                         reinterpret_cast<sockaddr*>(&peer), &length);
            if (n < 0) break;
            // Anything shorter than an opcode plus two bytes, or not from an IPv4 sender, is
            // dropped without an answer.
            if (n < 4 || length != sizeof peer || peer.sin_family != AF_INET) continue;
            const QByteArray packet = buffer.left(n);
            const quint16 opcode = readBe16(packet, 0);
            // An ACK of block 0 answers an OACK and starts the data with block 1.
            if (opcode == Ack) {
                const auto it = find(peer);
                if (it == transfers.end()) continue;
                const quint16 block = readBe16(packet, 2);
                // Only the ACK of the block last sent moves the transfer on, so an earlier ACK
                // seen again after a resend cannot skip a block.
                if (block != it->block) continue; // a late duplicate
                // After the ACK of the final short block nothing is left to send, so the transfer
                // is removed.
                if (it->finished)
                    transfers.erase(it);
                else
                    next(*it);
                continue;
            }
            if (opcode == Error) {
                // A peer's ERROR ends its transfer without any reply.
                if (const auto it = find(peer); it != transfers.end()) transfers.erase(it);
                continue;
            }
            if (opcode != Rrq) {
                // Writes are refused with error code 2; other unknown opcodes get no answer.
                if (opcode == Wrq) send(peer, errorPacket(2, "read only"));
                continue;
            }
            // A request sent again while its answer is under way gets the same answer.
            if (const auto it = find(peer); it != transfers.end()) {
                // A repeated request is answered only while the OACK or block 1 is unacknowledged;
                // later it is ignored. The send count is not raised, so repeats delay the resend
                // but never drop the transfer.
                if (it->block <= 1) {
                    it->sentAt = Clock::now();
                    send(it->peer, it->last);
                }
                continue;
            }
            // RRQ: name, mode, then option and value pairs, each ended by a zero byte.
            QList<QByteArray> fields = packet.mid(2).split('\0');
            // The trailing zero makes split yield a final empty field, so a name and a mode need
            // at least three fields.
            if (!packet.endsWith('\0') || fields.size() < 3) {
                send(peer, errorPacket(4, "malformed request"));
                continue;
            }
            // Drops that empty field, so option pairs start at index 2.
            fields.removeLast();
            QByteArray name = fields[0];
            // '//x' becomes 'x', so names with and without leading slashes reach the router alike.
            while (name.startsWith('/'))
                name.remove(0, 1);
            // Any mode other than octet, in any letter case, is refused.
            if (fields[1].toLower() != "octet") {
                send(peer, errorPacket(4, "octet mode only"));
                continue;
            }
            // An empty name (also one made only of slashes) or one over 255 bytes is reported as
            // not found without asking the router.
            if (name.isEmpty() || name.size() > 255) {
                send(peer, errorPacket(1, "file not found"));
                continue;
            }
            const QHostAddress from(ntohl(peer.sin_addr.s_addr));
            // The router runs on this thread, so every transfer waits while it builds a file; with
            // no router set, no file is found.
            const std::optional<QByteArray> file = router_ ? router_(name, from) : std::nullopt;
            if (!file) {
                send(peer, errorPacket(1, "file not found"));
                continue;
            }
            // Checked only after the router has built the whole file in memory.
            if (file->size() > limits_.maxFile) {
                send(peer, errorPacket(3, "file too large"));
                continue;
            }
            Transfer t;
            t.peer = peer;
            t.data = *file;
            QByteArray acked;
            // Options are read in pairs; a non-integer value skips its option, and unknown options
            // are left out of the OACK.
            for (qsizetype f = 2; f + 1 < fields.size(); f += 2) {
                const QByteArray option = fields[f].toLower();
                bool ok = false;
                const qint64 value = fields[f + 1].toLongLong(&ok);
                if (!ok) continue;
                // A blksize below 8 is ignored and 512 kept.
                if (option == "blksize" && value >= 8) {
                    // Within one Ethernet frame.
                    t.blockSize = int(std::min<qint64>(value, 1428));
                    acked += "blksize" + QByteArray(1, '\0') + QByteArray::number(t.blockSize) +
                             '\0';
                } else if (option == "tsize") {
                    // tsize is answered with the real file size, whatever value the client sent.
                    acked += "tsize" + QByteArray(1, '\0') + QByteArray::number(t.data.size()) +
                             '\0';
                }
            }
            // At the limit the oldest transfer is dropped without notice to make room;
            // maxTransfers below 1 counts as 1.
            if (int(transfers.size()) >= std::max(1, limits_.maxTransfers)) transfers.pop_front();
            transfers.push_back(std::move(t));
            Transfer& added = transfers.back();
            // Without accepted options the first data block goes out at once; otherwise the OACK
            // is sent as block 0, and the client's ACK 0 starts the data.
            if (acked.isEmpty())
                next(added);
            else
                transmit(added, be16(Oack) + acked);
        }
    }
}

} // namespace kes
