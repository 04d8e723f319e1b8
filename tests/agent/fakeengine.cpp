/*
 * Plays the engine's side of the agent's job channel over a TLS 1.3 server on loopback, and runs
 * the agent binary as a child process with a deadline. Each frame is a 4-byte big-endian length,
 * which counts the type byte and the payload, followed by the type byte and the payload. The
 * constructor makes a self-signed certificate and the listening socket, then starts acceptLoop,
 * which gives each connection its own thread running serve. serve picks the EngineScript by the
 * HELLO's token and follows it. It writes what the agent sent back into the shared scripts_ under
 * mutex_, where a test reads it with script().
 */
#include "fakeengine.h"

#include "imaging/cloneimage.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace kes::agenttest {

using nlohmann::json;

// Reads one whole frame. It returns false on a closed or failed connection, a receive timeout, or
// a length outside 1 to 64 MiB plus 4096. The length counts the type byte, so header bytes 00 00
// 00 05 03 give type 0x03 and a 4-byte payload.
bool Session::read(std::uint8_t& type, Bytes& payload) {
    std::uint8_t h[5];
    // SSL_read may return fewer bytes than asked, so this loops until n bytes have arrived or a
    // read fails.
    const auto readAll = [&](std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const int r = SSL_read(ssl_, p, static_cast<int>(n));
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    };
    if (!readAll(h, 5)) return false;
    const std::uint32_t length = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                                 (std::uint32_t{h[2]} << 8) | h[3];
    if (length < 1 || length > 64u * 1024 * 1024 + 4096) return false;
    type = h[4];
    payload.resize(length - 1);
    return readAll(payload.data(), payload.size());
}

bool Session::readJson(std::uint8_t& type, json& j) {
    Bytes payload;
    if (!read(type, payload)) return false;
    // Parsing with exceptions off yields a discarded value on invalid JSON, which the return turns
    // into false instead of a throw.
    j = json::parse(payload.begin(), payload.end(), nullptr, false);
    return !j.is_discarded();
}

// Builds the whole frame first and then loops, since SSL_write may take only part of it. An empty
// payload gives the 5-byte frame 00 00 00 01 type.
bool Session::write(std::uint8_t type, const Bytes& payload) {
    const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 1);
    Bytes frame = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), type};
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::size_t at = 0;
    while (at < frame.size()) {
        const int w = SSL_write(ssl_, frame.data() + at, static_cast<int>(frame.size() - at));
        if (w <= 0) return false;
        at += static_cast<std::size_t>(w);
    }
    return true;
}

// Sends the bytes without a frame header in one SSL_write and succeeds only if all of them were
// taken.
bool Session::writeRaw(const Bytes& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

bool Session::writeJson(std::uint8_t type, const json& j) {
    const std::string text = j.dump();
    return write(type, Bytes(text.begin(), text.end()));
}

FakeEngine::FakeEngine() {
    // An agent that hangs up (a wrong pin, a refusal) must not end the test program when the
    // server writes to it: the write fails instead.
    ::signal(SIGPIPE, SIG_IGN);
    // A fresh P-256 key and a self-signed certificate for it, valid from a minute ago for one
    // hour. The version value 2 means an X.509 v3 certificate.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test engine"), -1, -1, 0);
    // Issuer equals subject, so the certificate is signed by its own key.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    unsigned char digest[32];
    unsigned int len = 0;
    // The SHA-256 digest of the certificate becomes 64 lowercase hex characters, two per byte,
    // high nibble first.
    X509_digest(cert, EVP_sha256(), digest, &len);
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        fingerprint_ += hex[digest[i] >> 4];
        fingerprint_ += hex[digest[i] & 15];
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Clients that offer only older protocol versions fail the handshake.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context keeps its own references to the certificate and key, so the local ones can be
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A zeroed address leaves port 0, so the system chooses a free port, which getsockname reads
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addrLen = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    // Started last, once port_ and ctx_ are set, because the thread may serve a connection at
    // once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeEngine::~FakeEngine() {
    // acceptLoop sees stop_ within one 50 ms poll. The acceptor is joined before sessions_ is
    // swapped out, so no session thread is added afterwards.
    stop_ = true;
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> sessions;
    {
        std::lock_guard lock(mutex_);
        // Session threads are joined outside the lock because they take mutex_ themselves to
        // record what they saw. Joining while holding the lock could block them for good.
        sessions.swap(sessions_);
    }
    for (auto& t : sessions)
        t.join();
    // Freed only after every session has ended, since each session's SSL object was made from this
    // context.
    SSL_CTX_free(ctx_);
}

void FakeEngine::expect(const std::string& token, EngineScript script) {
    std::lock_guard lock(mutex_);
    // Replaces any script set earlier for the same token. Sessions that already started keep the
    // copy they took.
    scripts_[token] = std::move(script);
}

// Returns a copy, so the caller sees what the sessions had recorded up to this moment. An unknown
// token gets a default entry.
EngineScript FakeEngine::script(const std::string& token) {
    std::lock_guard lock(mutex_);
    return scripts_[token];
}

void FakeEngine::acceptLoop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The short poll timeout lets the loop notice stop_ even when no connection arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        // SOCK_CLOEXEC keeps accepted sockets out of the agent processes that runAgent forks and
        // executes.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        sessions_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeEngine::serve(int fd) {
    // Every wait of a session is bounded, so a test never hangs on a silent agent.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // unique_ptr frees the SSL object on every return, while finish only closes the descriptor.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    const auto finish = [&] { ::close(fd); };
    if (SSL_accept(ssl.get()) != 1) return finish();
    Session s(ssl.get());

    std::uint8_t type = 0;
    json hello;
    // Only a valid JSON frame of type 0x01 counts as HELLO. Anything else drops the connection
    // without a reply.
    if (!s.readJson(type, hello) || type != 0x01) return finish();
    // Counted before the token check, so HELLOs with unknown tokens count too.
    ++hellos_;
    // A HELLO without a token looks up the empty token.
    const std::string token = hello.value("token", "");
    EngineScript sc;
    {
        std::lock_guard lock(mutex_);
        if (!scripts_.count(token)) {
            s.writeJson(0x05, {{"error", "unknown token"}});
            return finish();
        }
        scripts_[token].hello = hello;
        // sc is a snapshot that the session follows. What the session records goes into the shared
        // entry through record.
        sc = scripts_[token];
    }
    const auto record = [&](auto change) {
        std::lock_guard lock(mutex_);
        change(scripts_[token]);
    };
    if (!sc.refuse.empty()) {
        s.writeJson(0x05, {{"error", sc.refuse}});
        return finish();
    }
    // A registration never reaches the JOB. The server sends PROMPT, accepts any number of
    // progress frames, then answers REGISTER with REFUSED (refuseRegister) or DONE (restart) and
    // closes.
    if (hello.value("mode", "") == "register") {
        if (!s.writeJson(0x07, sc.prompt)) return finish();
        for (;;) {
            Bytes payload;
            if (!s.read(type, payload)) return finish();
            if (type == 0x03) {
                const json p = json::parse(payload.begin(), payload.end(), nullptr, false);
                record([&](EngineScript& e) { e.progress.push_back(p); });
                continue;
            }
            // Any frame type other than progress or REGISTER ends the exchange with no
            // registration recorded.
            if (type != 0x08) return finish();
            const json r = json::parse(payload.begin(), payload.end(), nullptr, false);
            record([&](EngineScript& e) {
                e.registration = r;
                e.gotRegistration = true;
            });
            if (!sc.refuseRegister.empty())
                s.writeJson(0x05, {{"error", sc.refuseRegister}});
            else
                s.writeJson(0x06, {{"restart", sc.restart}});
            return finish();
        }
    }
    if (!sc.rawReply.empty()) {
        // Bytes that are no valid frame; whatever the agent still sends is counted.
        s.writeRaw(sc.rawReply);
        Bytes ignored;
        int after = 0;
        // read fails when the agent hangs up, when the 30 s receive timeout passes, or on a frame
        // with an out-of-range length. after counts the whole frames received before that.
        while (s.read(type, ignored))
            ++after;
        // Recorded only on this path, so framesAfterRaw stays -1 on every other path.
        record([&](EngineScript& e) { e.framesAfterRaw = after; });
        return finish();
    }
    if (!s.writeJson(0x02, sc.job)) return finish();

    // The image goes out in pieces of at most 4 MiB, each as a 0x10 frame, followed by an empty
    // 0x11 frame. A file that cannot be opened reads zero bytes and yields only the empty frame.
    if (!sc.imagePath.empty()) {
        std::ifstream in(sc.imagePath, std::ios::binary);
        Bytes piece(4u * 1024 * 1024);
        std::uint64_t sent = 0;
        for (;;) {
            std::size_t n = piece.size();
            // With cutAfter set, no piece crosses it: a cutAfter of 10 MiB gives pieces of 4, 4
            // and 2 MiB, then the cut. A file shorter than cutAfter ends normally with the 0x11
            // frame.
            if (sc.cutAfter)
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, sc.cutAfter - sent));
            in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(n));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            if (!s.write(0x10,
                         Bytes(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got))))
                return finish();
            sent += got;
            if (sc.cutAfter && sent >= sc.cutAfter) {
                if (sc.stallAfterCut) {
                    // Silent, connection open, until the agent gives up or the test ends.
                    Bytes ignored;
                    // Ends when the FakeEngine is being destroyed, which is checked only between
                    // reads, or when read fails on a hangup or after the 30 s timeout.
                    while (!stop_ && s.read(type, ignored)) {
                    }
                }
                return finish();
            }
        }
        if (!s.write(0x11, {})) return finish();
    }

    // The writer is used only when captureInto is set. Without it, chunk frames are still parsed
    // and counted.
    imaging::ImageWriter writer;
    for (;;) {
        Bytes payload;
        if (!s.read(type, payload)) return finish();
        if (type == 0x03) {
            const json p = json::parse(payload.begin(), payload.end(), nullptr, false);
            record([&](EngineScript& e) { e.progress.push_back(p); });
        } else if (type == 0x20) {
            const json b = json::parse(payload.begin(), payload.end(), nullptr, false);
            if (sc.captureInto.empty()) continue; // chunks are counted, not stored
            // The sourceSize and chunkSize fields of the 0x20 frame's JSON set up the capture
            // file.
            const imaging::ImageStatus st =
                writer.create(sc.captureInto, b.at("sourceSize").get<std::uint64_t>(),
                              {b.at("chunkSize").get<std::uint32_t>(), 1});
            if (!st) record([&](EngineScript& e) { e.captureError = st.message; });
        } else if (type == 0x21) {
            // A chunk payload holds a little-endian 64-bit index in bytes 0 to 7 and the chunk
            // kind in byte 8. Bytes 9 to 12 hold a little-endian 32-bit size, bytes 13 to 44 a
            // 32-byte SHA-256, and the data starts at byte 45. A shorter payload drops the
            // connection.
            if (payload.size() < 45) return finish();
            std::uint64_t index = 0;
            // Walking from the highest byte down puts byte 0 lowest, so bytes 02 01 00 00 00 00 00
            // 00 give index 0x0102, that is 258.
            for (int i = 7; i >= 0; --i)
                index = (index << 8) | payload[static_cast<std::size_t>(i)];
            std::uint32_t size = 0;
            for (int i = 3; i >= 0; --i)
                size = (size << 8) | payload[9 + static_cast<std::size_t>(i)];
            imaging::Sha256 hash;
            std::memcpy(hash.data(), payload.data() + 13, 32);
            const imaging::ImageStatus st =
                sc.captureInto.empty()
                    ? imaging::ImageStatus{}
                    : writer.writeStoredChunk(static_cast<imaging::ChunkKind>(payload[8]), size,
                                              hash, {payload.data() + 45, payload.size() - 45});
            record([&](EngineScript& e) {
                // Only the first error is kept. Indices must run 0, 1, 2 and on, compared with the
                // number of chunk frames counted so far, whether stored or not.
                if (!st && e.captureError.empty()) e.captureError = st.message;
                if (index != e.capturedChunks && e.captureError.empty())
                    e.captureError = "chunk out of order";
                ++e.capturedChunks;
            });
        } else if (type == 0x22) {
            if (sc.captureInto.empty()) continue;
            // Closes the capture file; a failure is recorded the same way as one from create.
            const imaging::ImageStatus st = writer.finish();
            if (!st) record([&](EngineScript& e) { e.captureError = st.message; });
        } else if (type == 0x04) {
            const json r = json::parse(payload.begin(), payload.end(), nullptr, false);
            record([&](EngineScript& e) {
                e.result = r;
                e.gotResult = true;
            });
            // The 0x04 result is the last frame. DONE with the script's restart answers it, and
            // the connection closes.
            s.writeJson(0x06, {{"restart", sc.restart}});
            return finish();
        } else {
            // An unknown frame type closes the connection.
            return finish();
        }
    }
}

AgentRun runAgent(const std::vector<std::string>& args, int timeoutSeconds) {
    // The child's standard output and standard error both go to this temporary file, which is read
    // back after the child ends.
    char outPath[] = "/tmp/kes-agent-out-XXXXXX";
    const int out = ::mkstemp(outPath);
    AgentRun run;
    // argv is made before fork: the child only duplicates descriptors and executes.
    static const std::string program = KES_AGENT_PATH;
    // execv needs non-const char pointers, so argv points into this copy, which must outlive the
    // execv call.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // An exit code of 127 means execv itself failed in the child.
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        // Polls every 20 ms instead of blocking, so the deadline can be enforced.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A child ended by a signal reports 128 plus the signal number, so SIGKILL (9) gives
            // 137.
            run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Past the deadline the child is killed and reaped, and exitCode stays -1.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(20 * 1000);
    }
    // Read back by path; the descriptor from mkstemp is closed after the read.
    std::ifstream in(outPath);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
    ::close(out);
    ::unlink(outPath);
    return run;
}

} // namespace kes::agenttest
