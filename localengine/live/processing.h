#pragma once
// The processing runner: the systems handed to it wait for their scheduled start, then for
// a free slot (at most `limit` run at once, 0 = no limit), and then go through their steps
// on a thread of their own, through the executor. One runner thread moves jobs from waiting
// to running; it wakes when a job ends or something is added or stopped, and at least every
// kTick to look at the clock (which is injected).
//
// A job is active from the moment it is added until it ends: finished, failed or stopped.
// A repeating schedule sends a finished job back to waiting for its next start. Ended jobs
// stay listed (with their last status) until the next add().
//
// The outcome handler is called on the job's thread once a job that ran has ended, before
// the job stops counting as active, and never with the runner's lock held; so the handler
// may take locks of its own that callers of this class hold while asking it questions.

#include "localengine/live/executor.h"
#include "engine/records.h"
#include "localengine/live/scheduler.h"

#include <QDateTime>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kes {

enum class JobState : std::uint8_t {
    Scheduled = 0, // waiting for its start time
    Queued = 1,    // due, waiting for a free slot
    Running = 2,
    Finished = 3,
    Failed = 4,
    Stopped = 5,
};

struct JobSpec {
    JobTarget target;
    Schedule schedule;
    bool wake = false; // Wake-on-LAN step first
};

struct JobOutcome {
    std::int32_t key = 0;
    JobState state = JobState::Finished; // Finished, Failed or Stopped
    QString reason;
    QDateTime started;
    QDateTime ended;
};

struct JobStatus {
    std::int32_t key = 0;
    JobState state = JobState::Scheduled;
    JobStep step = JobStep::None;
    QDateTime start; // scheduled start
    QString reason;  // failure or stop reason; a finished job's note
    QString detail;  // while running: what the step is doing now (the executor's progress)
    QString name;
    QString profileName;
};

// Status text of a job, whole: a console cuts it where it has less room.
QString jobStatusText(const JobStatus& status);

// The steps a job goes through, in order.
std::vector<JobStep> jobSteps(bool wake, std::uint8_t forcedRestart);

// Systems that processing takes: assigned to a profile, neither disabled nor outside this
// program's control, and either "Update pending" (status 3) or marked for reload.
// Marked for reload: status "Loaded" (1) with work still recorded in the system, that is a
// ChangeFlags bit other than Mark (0x0020), or one of BiosUpdate, CmosUpdate, MaintUpdate,
// RunDiagnostics or EcUpdate set.
bool markedForReload(const SystemRecord& r);
bool needsProcessing(const SystemRecord& r);
// What a finished run leaves in the system: status Loaded, last update now and valid, the
// update flags above cleared (Mark kept), and an own schedule used once back to the default.
void markLoaded(SystemRecord& r, const QDateTime& when);

class ProcessingRunner {
public:
    using Clock = std::function<QDateTime()>;
    using OutcomeHandler = std::function<void(const JobOutcome&)>;
    static constexpr std::chrono::milliseconds kTick{20};

    explicit ProcessingRunner(OutcomeHandler handler);
    ~ProcessingRunner();
    ProcessingRunner(const ProcessingRunner&) = delete;
    ProcessingRunner& operator=(const ProcessingRunner&) = delete;

    void setExecutor(std::shared_ptr<Executor> executor);
    bool hasExecutor() const;
    void setClock(Clock clock);
    void setLimit(int limit);

    // Drops ended jobs, then adds each job whose system is not active; answers how many
    // were added. The first start of each is computed from the clock now.
    int add(std::vector<JobSpec> jobs);
    // Stops one system (false when it is not active) or every active one. A running job
    // ends at the executor's next check; a waiting one ends at once.
    bool stop(std::int32_t key);
    void stopAll();
    // Stops everything and joins every thread; add() starts afresh.
    void shutdown();

    bool isActive(std::int32_t key) const;
    bool anyActive() const;
    bool inNetworkBoot(std::int32_t key) const;
    // The jobs in the order they were added.
    std::vector<JobStatus> snapshot() const;

private:
    struct Job {
        JobSpec plan;
        JobState state = JobState::Scheduled;
        JobStep step = JobStep::None;
        QDateTime start;
        QString reason;
        std::unique_ptr<std::atomic<bool>> stop = std::make_unique<std::atomic<bool>>(false);
        std::thread thread;
    };
    static bool active(JobState s) { return s <= JobState::Running; }

    void loop();
    void runJob(std::int32_t key);
    void joinEnded(std::vector<std::thread>& out);

    OutcomeHandler handler_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Executor> executor_;
    Clock clock_;
    int limit_ = 0;
    int running_ = 0;
    bool quit_ = false;
    std::thread thread_;
    std::map<std::int32_t, Job> jobs_;
    std::vector<std::int32_t> order_;
    std::vector<std::thread> finishedThreads_;
};

} // namespace kes
