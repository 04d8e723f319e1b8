#pragma once
// A small TFTP client for the tests of the boot service's responder: one UDP socket on
// loopback, every wait bounded.
#include <QByteArray>
#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <optional>

namespace kes::test {

class TftpClient {
public:
    // The five-second SO_RCVTIMEO makes recv return -1 on timeout, and receive() turns that into
    // nullopt.
    explicit TftpClient(quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        server_.sin_family = AF_INET;
        server_.sin_port = htons(port);
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~TftpClient() { ::close(fd_); }
    TftpClient(const TftpClient&) = delete;
    TftpClient& operator=(const TftpClient&) = delete;

    // Big-endian, as TFTP numbers are: be16(0x0102) gives the bytes 01 02.
    static QByteArray be16(quint16 v) {
        QByteArray b(2, '\0');
        b[0] = char(v >> 8);
        b[1] = char(v & 0xff);
        return b;
    }
    // A packet shorter than two bytes yields 0, which is no TFTP opcode, so get() treats it as
    // unexpected and stops.
    static quint16 opcode(const QByteArray& p) {
        return p.size() < 2 ? 0 : quint16((quint8(p[0]) << 8) | quint8(p[1]));
    }
    // Bytes 2 and 3: the block number in DATA and ACK packets, and the error code in ERROR
    // packets.
    static quint16 number(const QByteArray& p) {
        return p.size() < 4 ? 0 : quint16((quint8(p[2]) << 8) | quint8(p[3]));
    }
    // A read request with the options given (name, value).
    static QByteArray request(const QByteArray& name, const QByteArray& mode = "octet",
                              const QList<std::pair<QByteArray, QByteArray>>& options = {}) {
        // Opcode 1 (read request), then name and mode, each ended by a NUL, then each option and
        // value NUL-ended in the same way; request("a") starts 00 01 'a' 00 "octet" 00.
        QByteArray p = be16(1) + name + '\0' + mode + '\0';
        for (const auto& [o, v] : options)
            p += o + '\0' + v + '\0';
        return p;
    }
    // Opcode 4 followed by the block being acknowledged.
    static QByteArray ack(quint16 block) { return be16(4) + be16(block); }

    void send(const QByteArray& packet) {
        ::sendto(fd_, packet.constData(), size_t(packet.size()), 0,
                 reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }
    // The next datagram from the server; nothing after five seconds.
    std::optional<QByteArray> receive() {
        // 70000 bytes is more than the largest UDP payload, so no datagram gets truncated.
        QByteArray b(70000, '\0');
        const ssize_t n = ::recv(fd_, b.data(), size_t(b.size()), 0);
        if (n < 0) return std::nullopt;
        return b.left(n);
    }

    // ok is only set when a short final DATA block arrives; errorCode is only set by an ERROR
    // packet.
    struct Result {
        bool ok = false;
        QByteArray data;
        quint16 errorCode = 0;
        std::map<QByteArray, QByteArray> oack; // the options the server took
        QList<int> blockSizes;                 // of every DATA packet, in order
    };
    // A whole download, acknowledging every block.
    Result get(const QByteArray& name,
               const QList<std::pair<QByteArray, QByteArray>>& options = {}) {
        // Blocks must arrive in order starting at 1; the guard caps the loop at 10000 packets so a
        // server that keeps sending cannot stall the test.
        Result r;
        send(request(name, "octet", options));
        quint16 expected = 1;
        for (int guard = 0; guard < 10000; ++guard) {
            const auto p = receive();
            if (!p) return r;
            // ERROR (opcode 5) ends the download with its code recorded and ok left false.
            if (opcode(*p) == 5) {
                r.errorCode = number(*p);
                return r;
            }
            // An OACK (opcode 6) lists name and value pairs, each ended by NUL. The split leaves a
            // trailing empty element, which the i + 1 bound skips. Block 0 is then acknowledged to
            // accept the options.
            if (opcode(*p) == 6) {
                const QList<QByteArray> f = p->mid(2).split('\0');
                for (qsizetype i = 0; i + 1 < f.size(); i += 2)
                    r.oack[f[i]] = f[i + 1];
                send(ack(0));
                continue;
            }
            // Anything but DATA (opcode 3) for the expected block ends the download with ok false,
            // so a duplicate or skipped block shows up as a failure.
            if (opcode(*p) != 3 || number(*p) != expected) return r;
            r.data += p->mid(4);
            r.blockSizes << int(p->size() - 4);
            send(ack(expected));
            // The negotiated blksize applies if the OACK named one, otherwise 512. A block shorter
            // than that ends the transfer, so 1024 bytes at 512 arrive as 512, 512, then an empty
            // block.
            const int blockSize = r.oack.count("blksize") ? r.oack["blksize"].toInt() : 512;
            if (p->size() - 4 < blockSize) {
                r.ok = true;
                return r;
            }
            ++expected;
        }
        return r;
    }

private:
    int fd_ = -1;
    sockaddr_in server_{};
};

} // namespace kes::test
