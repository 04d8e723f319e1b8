#pragma once
// The agent's end of the job channel: one TCP connection to the engine's job port, TLS 1.3
// with the engine's certificate pinned by the SHA-256 of its DER bytes (no chain, no host
// name: the pin is the trust), carrying length-prefixed frames (docs/agent-protocol.md).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kes::agent {

enum FrameType : std::uint8_t {
    Hello = 0x01,
    Job = 0x02,
    Progress = 0x03,
    Result = 0x04,
    Refused = 0x05,
    Done = 0x06,
    Prompt = 0x07,   // registration: the prompt screen's texts
    Register = 0x08, // registration: the PC's hardware and the answers
    ImageData = 0x10,
    ImageEnd = 0x11,
    CaptureBegin = 0x20,
    Chunk = 0x21,
    CaptureEnd = 0x22,
};

// The largest frame length: a raw chunk of the largest chunk size and its header.
inline constexpr std::uint32_t kMaxFrameLength = 64u * 1024 * 1024 + 4096;

// "127.0.0.1:7447", "[::1]:7447" or "localhost:7447" into address and port. Numeric only:
// the agent runs where there is no name service.
bool parseServer(const std::string& text, std::string& host, std::uint16_t& port);

class Channel {
public:
    Channel();
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Connects and shakes hands; false (error() says why) when the server cannot be reached,
    // offers no TLS 1.3, or shows a certificate other than the pinned one. Nothing is sent
    // before the pin matched. timeoutSeconds bounds the connection and every later wait.
    bool open(const std::string& host, std::uint16_t port, const std::string& fingerprint,
              int timeoutSeconds);
    void close();

    bool send(std::uint8_t type, std::span<const std::uint8_t> payload);
    bool send(std::uint8_t type, const std::string& text);
    // One frame from two pieces (a chunk's header and its stored bytes), without copying.
    bool send(std::uint8_t type, std::span<const std::uint8_t> head,
              std::span<const std::uint8_t> tail);
    // The next frame; false when the connection broke, timed out, or the frame is not valid
    // (an unknown type, a length out of range).
    bool receive(std::uint8_t& type, std::vector<std::uint8_t>& payload);

    const std::string& error() const { return error_; }

private:
    bool writeAll(const void* data, std::size_t n);
    bool readAll(void* data, std::size_t n);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string error_;
};

} // namespace kes::agent
