#pragma once
// The jobs the agent does (clone, capture, dispose, install), each on one disk of its
// inventory, reporting progress over the channel as it goes.

#include "agent/channel.h"
#include "agent/disks.h"
#include "agent/drivecommands.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kes::agent {

struct JobOutcome {
    bool ok = false;
    std::string error;
    std::uint64_t written = 0; // bytes written to the disk
    std::optional<int> exitStatus;
    std::optional<nlohmann::json> disposal;
    std::vector<std::string> skipped;
    bool connectionLost = false; // the channel broke: no result can be sent

    nlohmann::json toJson() const;
};

// PROGRESS frames: at once when a step begins, then whenever half a second has gone by.
class ProgressReporter {
public:
    explicit ProgressReporter(Channel& channel) : channel_(channel) {}

    bool step(const std::string& name, std::uint64_t total, int pass = 1, int passes = 1);
    bool update(std::uint64_t done);
    bool lost() const { return lost_; }

private:
    bool send();

    Channel& channel_;
    std::string step_;
    std::uint64_t done_ = 0;
    std::uint64_t sentDone_ = ~std::uint64_t{0}; // done_ of the last report sent
    std::uint64_t total_ = 0;
    int pass_ = 1;
    int passes_ = 1;
    std::chrono::steady_clock::time_point last_{};
    bool lost_ = false;
};

struct AgentSettings {
    int captureThreads = 0; // 0: one per processor, at least two
    // The drives' own commands; nullptr: the machine's drives, through the kernel.
    DriveCommands* drives = nullptr;
    // How a disposal opens its disk; empty: the device (or file) itself.
    std::function<std::unique_ptr<DiskIo>(const Disk&, std::string& error)> openDisk;
    // How often a running drive command is asked how far it is.
    std::chrono::milliseconds drivePoll{500};
    // What a drive's erase may take beyond its own estimate (three times the estimate for a
    // sanitize, twice for a security erase) before it counts as never finishing; a security
    // erase gets three margins.
    std::chrono::seconds driveMargin{std::chrono::minutes(10)};
};

// Runs the job the engine sent. Refuses (ok=false, nothing written) a job whose disk is not
// in the inventory by serial and size, a job of an unknown type, and a job that names a step
// this agent must fail.
JobOutcome runJob(Channel& channel, const nlohmann::json& job, const std::vector<Disk>& disks,
                  const AgentSettings& settings = {});

} // namespace kes::agent
