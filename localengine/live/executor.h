#pragma once
// The steps of processing one system, and the one interface through which they act on
// the PC. The engine around it (queue, schedule, limit, stop, status) does not depend on
// how a step is carried out.

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace kes {

enum class JobStep : std::uint8_t {
    None = 0,
    Wake = 1,        // send the wake packet (only when Wake-on-LAN is on)
    WaitForBoot = 2, // the PC boots from the network and reports to the server
    Transfer = 3,    // the profile's files go to the PC
    ApplyProfile = 4,
    Restart = 5,  // ForcedRestart 1
    PowerOff = 6, // ForcedRestart 2
};

// A short description of a step for status texts ("Transferring files").
QString jobStepText(JobStep step);

// What a step needs to know about its system.
struct JobTarget {
    std::int32_t key = 0;
    QString name;
    QString address; // twelve hexadecimal digits
    std::int32_t profileKey = 0;
    QString profileName;
    std::array<std::uint8_t, 4> subnet{};
    int bootTimeoutMinutes = 0; // the site's ProcessTimeout
    std::uint8_t forcedRestart = 0;
};

struct StepOutcome {
    bool ok = true;
    QString reason; // why it failed; shown in the status text
};

class Executor {
public:
    virtual ~Executor() = default;
    // Carries out one step. Runs on the system's own job thread; several systems' steps run
    // at the same time. Returns early, not ok, once stop becomes true.
    virtual StepOutcome run(JobStep step, const JobTarget& target,
                            const std::atomic<bool>& stop) = 0;
};

// Stands in for the PCs until a real executor exists: each step just takes its time (zero
// is allowed) and succeeds, unless a failure was planted for a system and step.
class SimulatedExecutor : public Executor {
public:
    explicit SimulatedExecutor(std::chrono::milliseconds stepTime = std::chrono::seconds(1));

    void setStepTime(std::chrono::milliseconds stepTime);
    void setStepTime(JobStep step, std::chrono::milliseconds stepTime);
    void failAt(std::int32_t key, JobStep step, const QString& reason);
    // How long a minute of the process time-out lasts (a minute; tests shorten it). The
    // network-boot step fails once it would take longer than the target's time-out.
    void setMinuteLength(std::chrono::milliseconds minute);

    StepOutcome run(JobStep step, const JobTarget& target, const std::atomic<bool>& stop) override;

private:
    mutable std::mutex mutex_;
    std::array<std::chrono::milliseconds, 7> stepTimes_{};
    std::map<std::pair<std::int32_t, JobStep>, QString> failures_;
    std::chrono::milliseconds minute_ = std::chrono::minutes(1);
};

} // namespace kes
