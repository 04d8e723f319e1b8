/*
 * Carries the agent's framed conversation with the engine over TLS 1.3. parseServer turns an
 * "address:port" text into the numeric host and port that open() takes. open() connects with a
 * bounded wait, makes the socket blocking with send and receive timeouts, shakes hands, and
 * compares the SHA-256 of the peer's certificate with the pinned fingerprint. send() and receive()
 * then exchange frames made of a four-byte big-endian length, one type byte and the payload,
 * through writeAll and readAll, which loop until every byte has moved. A failure leaves a message
 * in error_, and close() releases the TLS session, its context and the socket in that order.
 */
#include "agent/channel.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kes::agent {
namespace {

// Builds a message from the oldest queued OpenSSL error, then empties the queue so a later failure
// does not report this one; with an empty queue the text is just what.
std::string sslError(const char* what) {
    std::string out = what;
    const unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    ERR_clear_error();
    return out;
}

// Only the types of FrameType are accepted; any other type byte makes receive() reject the frame.
bool knownType(std::uint8_t t) {
    switch (t) {
    case Hello:
    case Job:
    case Progress:
    case Result:
    case Refused:
    case Done:
    case Prompt:
    case Register:
    case ImageData:
    case ImageEnd:
    case CaptureBegin:
    case Chunk:
    case CaptureEnd:
        return true;
    default:
        return false;
    }
}

} // namespace

bool parseServer(const std::string& text, std::string& host, std::uint16_t& port) {
    std::string h, p;
    // Bracketed form: "[::1]:7447" gives close = 4, host "::1" and port text "7447"; a closing
    // bracket not followed at once by a colon is rejected.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        // An IPv6 address comes in brackets: without them "::1:7447" is one address, not an
        // address and a port.
        if (h.find(':') != std::string::npos) return false;
    }
    // The one name accepted is mapped to the IPv4 loopback, since only numeric addresses pass the
    // check below.
    if (h == "localhost") h = "127.0.0.1";
    // inet_pton only validates the text here; the buffer is sized for the larger IPv6 form and its
    // contents are dropped.
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, h.c_str(), buf) != 1 && inet_pton(AF_INET6, h.c_str(), buf) != 1)
        return false;
    // At most five digits and nothing else, so std::stoul can neither throw nor overflow; "99999"
    // passes here and is then rejected by the range check.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long n = std::stoul(p);
    if (n == 0 || n > 65535) return false;
    // host and port are written only on success.
    host = h;
    port = static_cast<std::uint16_t>(n);
    return true;
}

Channel::Channel() = default;

Channel::~Channel() {
    close();
}

// Each release clears its member, so a second call, such as the one in the destructor, does
// nothing. The session goes before the context it was made from, and the socket last.
void Channel::close() {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool Channel::open(const std::string& host, std::uint16_t port, const std::string& fingerprint,
                   int timeoutSeconds) {
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // The host must already be numeric, as parseServer produces; IPv4 is tried first, and the
    // family chosen sets the address length passed to connect.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        addrLen = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        addrLen = sizeof *v6;
    } else {
        error_ = "The server address " + host + " is not a numeric address.";
        return false;
    }

    // Non-blocking only so that connect() can be bounded by poll below.
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        error_ = std::string("Cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
        if (errno != EINPROGRESS) {
            error_ = std::string("Cannot connect to the engine: ") + std::strerror(errno);
            return false;
        }
        // Writability marks the end of the connect attempt, and SO_ERROR then tells success from
        // failure. r == 0 is the timeout, reported as "no answer": timeoutSeconds 10 waits at most
        // 10000 ms.
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, timeoutSeconds * 1000);
        int soError = 0;
        socklen_t len = sizeof soError;
        if (r <= 0 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 ||
            soError != 0) {
            error_ = std::string("Cannot connect to the engine: ") +
                     (r == 0 ? "no answer" : std::strerror(soError ? soError : errno));
            return false;
        }
    }
    // Blocking from here on, every wait bounded.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // The same timeout bounds each later SSL_read and SSL_write; a read that runs out of time
    // fails with EAGAIN, which readAll reports as no answer in time.
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Turns off Nagle's delay so small frames leave at once.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        error_ = sslError("Cannot set up TLS");
        return false;
    }
    // Both bounds are TLS 1.3, so a server offering only older versions fails the handshake.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    // The pin below is the check; there is no chain to verify against.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    // Lets SSL_read and SSL_write retry internally after handshake messages, rather than returning
    // a want-read or want-write to the loops below.
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        error_ = sslError("Cannot set up TLS");
        return false;
    }
    if (SSL_connect(ssl_) != 1) {
        error_ = sslError("The TLS handshake with the engine failed");
        return false;
    }
    // The peer's certificate comes with its own reference, which is freed right after hashing.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) {
        error_ = "The engine showed no certificate.";
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // The digest covers the certificate's DER encoding.
    const int ok = X509_digest(cert, EVP_sha256(), digest, &digestLen);
    X509_free(cert);
    // Lower-case hex, two characters per byte: 0xAB becomes "ab". A 32-byte SHA-256 therefore
    // yields 64 characters, and the pinned fingerprint must be written the same way to match.
    static const char hex[] = "0123456789abcdef";
    std::string seen;
    for (unsigned int i = 0; ok == 1 && i < digestLen; ++i) {
        seen += hex[digest[i] >> 4];
        seen += hex[digest[i] & 15];
    }
    if (ok != 1 || seen != fingerprint) {
        error_ = "The engine's certificate (SHA-256 " + seen +
                 ") is not the one this agent was given: the connection is refused.";
        // Closing here tears down the session, so no frame can be sent to a peer whose certificate
        // did not match.
        close();
        return false;
    }
    return true;
}

bool Channel::writeAll(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        // SSL_write takes an int, so each call is capped at 1 GiB; a short write advances the
        // pointer and loops.
        const int chunk = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
        const int w = SSL_write(ssl_, p, chunk);
        if (w <= 0) {
            error_ = sslError("The connection to the engine broke while sending");
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool Channel::readAll(void* data, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
        const int r = SSL_read(ssl_, p, chunk);
        if (r <= 0) {
            // errno tells a receive timeout from SO_RCVTIMEO apart from a broken connection.
            const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
            error_ = timedOut ? std::string("The engine did not answer in time.")
                              : sslError("The connection to the engine broke");
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool Channel::send(std::uint8_t type, std::span<const std::uint8_t> payload) {
    return send(type, payload, {});
}

bool Channel::send(std::uint8_t type, const std::string& text) {
    return send(type, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, {});
}

bool Channel::send(std::uint8_t type, std::span<const std::uint8_t> head,
                   std::span<const std::uint8_t> tail) {
    if (!ssl_) {
        error_ = "Not connected.";
        return false;
    }
    // The length counts the type byte and the payload but not itself: 10 payload bytes give 11.
    const std::uint64_t length = 1 + head.size() + tail.size();
    if (length > kMaxFrameLength) {
        error_ = "A frame is too long.";
        return false;
    }
    // Big-endian length, then the type: length 11 with type Job gives the bytes 00 00 00 0B 02.
    std::uint8_t header[5] = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), type};
    // Small frames go out as one record.
    if (head.size() + tail.size() <= 64 * 1024) {
        // Header and payload are copied into one buffer so that a single writeAll sends them.
        std::vector<std::uint8_t> all(header, header + 5);
        all.insert(all.end(), head.begin(), head.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return writeAll(all.data(), all.size());
    }
    // Larger frames are written piece by piece without copying; an empty tail makes its writeAll
    // return true at once, and && stops at the first failed piece.
    return writeAll(header, sizeof header) && writeAll(head.data(), head.size()) &&
           writeAll(tail.data(), tail.size());
}

bool Channel::receive(std::uint8_t& type, std::vector<std::uint8_t>& payload) {
    if (!ssl_) {
        error_ = "Not connected.";
        return false;
    }
    std::uint8_t header[5];
    if (!readAll(header, sizeof header)) return false;
    // Decodes the big-endian length that send() wrote.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                                 (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | header[3];
    type = header[4];
    // A length of at least 1 is needed for the type byte, and the upper bound keeps the resize
    // below from allocating whatever a peer announces.
    if (length < 1 || length > kMaxFrameLength || !knownType(type)) {
        error_ = "The engine sent a frame that is not valid.";
        return false;
    }
    // Length 1 gives an empty payload, for which readAll returns true without reading.
    payload.resize(length - 1);
    return readAll(payload.data(), payload.size());
}

} // namespace kes::agent
