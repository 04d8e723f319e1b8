#pragma once
// A plain TCP connection to a loopback port from a loopback address of the test's choice
// (127.0.0.x: each is a source address of its own), made and read with blocking calls and
// bounded waits, for tests that play hostile or idle peers of the engine's services.

#include <QByteArray>
#include <QtGlobal>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <ctime>
#include <vector>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kes {

class RawConnection {
public:
    RawConnection(const char* from, quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &src.sin_addr);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // Whether the peer has closed it (or answered), waiting at most ms for that.
    bool closed(int ms = 0) {
        if (closed_) return true;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char b;
        const ssize_t r = ::recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK);
        closed_ = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return closed_;
    }
    // Sends what it can of data without waiting; the bytes taken (-1: the peer is gone).
    qint64 offer(const QByteArray& data) {
        const ssize_t n = ::send(fd_, data.constData(), size_t(data.size()),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    // Everything the peer sends until it closes, waiting at most ms in all.
    QByteArray readToEnd(int ms) {
        QByteArray data;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return data;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return data;
            char buffer[65536];
            const ssize_t r = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return data;
            if (r > 0) data.append(buffer, qsizetype(r));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

// Another process that opens `count` idle connections to a loopback port, from the addresses
// 127.0.0.2 to 127.0.0.201 in turn, and holds them until it is ended.
class IdleFlood {
public:
    // meanwhile, when given, runs in this process once the flood's process exists, before the
    // flood begins.
    IdleFlood(quint16 port, int count, const std::function<void()>& meanwhile = {}) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
        std::vector<pollfd> fds(static_cast<std::size_t>(count)); // made here: the child allocates nothing
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only plain system calls here: the parent has threads.
            ::close(ready[0]);
            ::close(hold[1]);
            char go = 0;
            if (::read(hold[0], &go, 1) != 1) ::_exit(6);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (fd < 0) ::_exit(3);
                sockaddr_in src{};
                src.sin_family = AF_INET;
                src.sin_addr.s_addr = htonl(0x7f000002u + std::uint32_t(i % 200));
                sockaddr_in dst{};
                dst.sin_family = AF_INET;
                dst.sin_port = htons(port);
                dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) ::_exit(4);
                ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
                fds[std::size_t(i)] = pollfd{fd, POLLOUT, 0};
                // A few at a time, so the listener's queue takes every one: a connection the
                // queue has no room for looks made to this side but is not the server's yet.
                if (i % 20 == 19) {
                    const timespec pause{0, 20 * 1000 * 1000};
                    ::nanosleep(&pause, nullptr);
                }
            }
            // Each connection made (or refused) before the flood counts as started, within
            // 10 seconds in all.
            timespec start{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            for (pollfd& p : fds) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const long spent = (now.tv_sec - start.tv_sec) * 1000 +
                                   (now.tv_nsec - start.tv_nsec) / 1000000;
                if (spent >= 10000) break;
                ::poll(&p, 1, int(10000 - spent));
            }
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
            char b;
            while (::read(hold[0], &b, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        if (meanwhile) meanwhile();
        const char go = 1;
        if (::write(hold_, &go, 1) != 1) return;
        pollfd p{ready[0], POLLIN, 0};
        char b = 0;
        started_ = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &b, 1) == 1;
        ::close(ready[0]);
        if (!started_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
    }
    ~IdleFlood() { stop(); }
    bool started() const { return started_; }
    // The status the flooding process ended with when it could not start (0: unknown).
    int exitStatus() const { return exitStatus_; }
    // Ends the process: its connections close.
    void stop() {
        if (pid_ <= 0) return;
        ::close(hold_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int hold_ = -1;
    bool started_ = false;
    int exitStatus_ = 0;
};

} // namespace kes
