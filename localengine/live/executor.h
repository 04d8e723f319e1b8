#pragma once
// The steps of processing one system, and the one interface through which they act on
// the PC. The engine around it (queue, schedule, limit, stop, status) does not depend on
// how a step is carried out.

#include "localengine/live/jobservice.h"

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    QString reason; // why it failed; shown in the status text. On success a note for the
                    // finished status ("skipped: ..."), usually empty.
};

class Executor {
public:
    virtual ~Executor() = default;
    // Carries out one step. Runs on the system's own job thread; several systems' steps run
    // at the same time. Returns early, not ok, once stop becomes true.
    virtual StepOutcome run(JobStep step, const JobTarget& target,
                            const std::atomic<bool>& stop) = 0;
    // What the running step of a system is doing now ("Writing image: 42%"); empty when the
    // step's own text says enough. Called from any thread.
    virtual QString progressText(std::int32_t key) const {
        (void)key;
        return {};
    }
    // The system's job has ended, however (finished, failed, stopped); called on the job's
    // thread after its last step.
    virtual void jobEnded(const JobTarget& target) { (void)target; }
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

// The real PCs: each system's job goes to the deployment agent that boots on it, through the
// job service. The steps:
//   Wake          the wake hook (the engine's wake packet), when Wake-on-LAN is on
//   WaitForBoot   builds the job from the profile and the system, opens it in the service,
//                 announces the token (the engine writes the system's job file), then waits
//                 for the agent's HELLO: fails after the process time-out (0: no limit)
//   Transfer      the agent's work, until its RESULT; fails on a failed result, a lost
//                 connection, or silence longer than the process time-out (0: 10 minutes)
//   ApplyProfile  records the result (commit hook: capture renamed and described, disposal
//                 stored), then sends DONE
//   Restart, PowerOff  nothing: the agent carries out the restart choice after DONE
class AgentExecutor : public Executor {
public:
    struct Hooks {
        std::function<std::optional<AgentJob>(const JobTarget&, QString& error)> buildJob;
        // The token of a job that waits for its agent, and when the wait is over (empty).
        std::function<void(const JobTarget&, const QString& token)> announce;
        std::function<void(std::int32_t key, const std::vector<AgentDisk>&)> storeDisks;
        // After a RESULT ok: makes the job's outcome permanent; an error text fails the job.
        std::function<QString(const AgentSession&)> commit;
        // After a job the agent took ended without a RESULT ok (a failed RESULT, a lost
        // connection, silence, a stop), with the reason: keeps what the agent reported of work
        // done (a disposal that failed its read-back is still recorded, unverified) and what
        // must be said of it (a disposal report "not disposed").
        std::function<void(const AgentSession&, const QString& why)> keepFailed;
        std::function<bool(const JobTarget&)> wake;
    };

    AgentExecutor(std::shared_ptr<JobService> service, Hooks hooks);

    // How long a minute of the process time-out lasts (tests shorten it).
    void setMinuteLength(std::chrono::milliseconds minute);

    StepOutcome run(JobStep step, const JobTarget& target, const std::atomic<bool>& stop) override;
    QString progressText(std::int32_t key) const override;
    void jobEnded(const JobTarget& target) override;

    // The session of a system's job (tests, the lab).
    std::shared_ptr<AgentSession> session(std::int32_t key) const;

private:
    StepOutcome waitForAgent(const JobTarget& target, const std::atomic<bool>& stop);
    StepOutcome waitForResult(const JobTarget& target, const std::atomic<bool>& stop);
    StepOutcome record(const JobTarget& target);

    std::shared_ptr<JobService> service_;
    Hooks hooks_;
    mutable std::mutex mutex_;
    std::map<std::int32_t, std::shared_ptr<AgentSession>> sessions_;
    std::chrono::milliseconds minute_ = std::chrono::minutes(1);
};

// The text of an agent's progress: the step, the percentage of done in total, and the pass
// when there are several ("Overwriting: 42% (pass 2 of 3)"); at most 100 characters.
QString agentProgressText(const AgentProgress& progress);

// Makes a finished capture the image of the store: renames the temporary file to its image
// file name and completes the image's reservation (imaging/imagestore.h: the description
// file loses its pending mark once the image file checks out). A description that is not a
// pending reservation is never captured over. An error text when it cannot.
QString completeCapturedImage(const QString& temporaryFile, const QString& imageFile,
                              const QString& store, const QString& imageName);

} // namespace kes
