#pragma once
// A small stand-in for the engine's job service in the agent's tests: a TLS 1.3 server on
// loopback with a throwaway certificate, speaking the job channel's frames, and a runner
// for agent processes with bounded waits.

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kes::agenttest {

using Bytes = std::vector<std::uint8_t>;

// One accepted connection.
class Session {
public:
    explicit Session(SSL* ssl) : ssl_(ssl) {}
    bool read(std::uint8_t& type, Bytes& payload);
    bool readJson(std::uint8_t& type, nlohmann::json& j);
    bool write(std::uint8_t type, const Bytes& payload);
    bool writeJson(std::uint8_t type, const nlohmann::json& j);
    bool writeRaw(const Bytes& bytes);

private:
    SSL* ssl_;
};

// What the engine does with one agent (looked up by the token of its HELLO).
struct EngineScript {
    nlohmann::json job;         // sent as JOB
    std::string refuse;         // non-empty: REFUSED with this error instead
    std::string imagePath;      // clone: the image file streamed as IMAGE_DATA
    std::uint64_t cutAfter = 0; // clone: close the connection after this many image bytes
    bool stallAfterCut = false; // ... or stop sending but keep the connection open
    std::string captureInto;    // capture: the image file the chunks are stored into
    std::string restart = "none";
    Bytes rawReply; // non-empty: sent instead of the JOB frame
    // Registration (a HELLO with "mode":"register"): PROMPT with this object, then after the
    // REGISTER either DONE with restart or REFUSED with refuseRegister.
    nlohmann::json prompt = nlohmann::json::object();
    std::string refuseRegister;

    // Filled in by the server.
    nlohmann::json hello;
    std::vector<nlohmann::json> progress;
    nlohmann::json result;
    bool gotResult = false;
    std::string captureError; // what the capture store refused, if anything
    std::uint64_t capturedChunks = 0;
    int framesAfterRaw = -1; // frames the agent sent after rawReply, until it hung up
    nlohmann::json registration; // the REGISTER's object
    bool gotRegistration = false;
};

class FakeEngine {
public:
    FakeEngine();  // makes the certificate, listens on 127.0.0.1, port chosen by the system
    ~FakeEngine(); // stops accepting and joins the sessions

    std::uint16_t port() const { return port_; }
    std::string fingerprint() const { return fingerprint_; }
    int helloCount() const { return hellos_; }

    // The script for an agent's token; the engine keeps it and fills it in.
    void expect(const std::string& token, EngineScript script);
    EngineScript script(const std::string& token);

private:
    void acceptLoop();
    void serve(int fd);

    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::atomic<bool> stop_{false};
    std::atomic<int> hellos_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> sessions_;
    std::map<std::string, EngineScript> scripts_;
};

struct AgentRun {
    int exitCode = -1; // -1: did not end in time (it was killed)
    std::string output;
};

// Runs the agent binary with the arguments and waits at most timeoutSeconds.
AgentRun runAgent(const std::vector<std::string>& args, int timeoutSeconds = 60);

// A disk file's bytes, and a disk file made of bytes.
inline Bytes readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void writeFile(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

} // namespace kes::agenttest
