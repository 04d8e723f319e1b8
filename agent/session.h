#pragma once
// One agent's whole conversation with the engine: connect and check the pin, HELLO with the
// inventory, the JOB, the work, RESULT, and DONE with the restart choice
// (docs/agent-protocol.md).

#include "agent/disks.h"
#include "agent/jobs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kes::agent {

inline constexpr int kExitOk = 0;
inline constexpr int kExitJobFailed = 1;
inline constexpr int kExitChannel = 2;

struct SessionOptions {
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint; // 64 lower-case hex digits
    std::string token;       // 64 lower-case hex digits
    std::string mac;         // 12 upper-case hex digits
    std::vector<Disk> disks;
    int timeout = 120;
    AgentSettings settings;
};

struct SessionEnd {
    int exitCode = kExitChannel; // kExitOk, kExitJobFailed or kExitChannel
    std::string restart;         // DONE's choice: "restart", "poweroff", "none"; "" without DONE
};

// What goes wrong is written to standard error, one line each.
SessionEnd runSession(const SessionOptions& options);

} // namespace kes::agent
