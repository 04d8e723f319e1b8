/*
 * Runs the processing jobs for system records, each as a fixed sequence of steps carried out by a
 * shared Executor on a thread of its own. add() registers jobs and starts the scheduler loop.
 * loop() moves Scheduled jobs whose start has passed to Queued, and starts Queued jobs in order
 * while running_ is below limit_. runJob() walks the steps, hands a JobOutcome to the handler,
 * then reschedules a finished repeating job or records its end state. All job state sits in jobs_
 * and order_ under mutex_, and changed_ wakes the loop after every change.
 */
#include "localengine/live/processing.h"

#include "engine/tables.h"

namespace kes {
namespace {

// Every change flag except Mark. markedForReload ignores Mark, and markLoaded clears all flags but
// Mark.
constexpr std::uint16_t kUpdateBits = std::uint16_t(~ChangeFlag::Mark);

QString stoppedByAdministrator() {
    return QStringLiteral("Stopped by the administrator");
}

} // namespace

QString jobStatusText(const JobStatus& s) {
    QString text;
    switch (s.state) {
    case JobState::Scheduled:
        text = QStringLiteral("Scheduled to start ") +
               s.start.toString(QStringLiteral("ddd d MMM yyyy hh:mm"));
        break;
    case JobState::Queued:
        text = QStringLiteral("Waiting for a free processing slot");
        break;
    case JobState::Running:
        // The executor's progress text, which snapshot() puts in detail, wins over the plain step
        // name.
        text = s.detail.isEmpty() ? jobStepText(s.step) : s.detail;
        break;
    case JobState::Finished:
        text = QStringLiteral("Finished: Loaded");
        // The reason here is the note from the last step that returned one.
        if (!s.reason.isEmpty()) text += QStringLiteral("; ") + s.reason;
        break;
    case JobState::Failed:
        text = QStringLiteral("Failed: ") + s.reason;
        break;
    case JobState::Stopped:
        text = s.reason;
        break;
    }
    return text;
}

// Step order: optional Wake, then WaitForBoot, Transfer and ApplyProfile, then Restart for
// forcedRestart 1 or PowerOff for 2. Any other value adds no final step. For example, wake with
// forcedRestart 2 fills all 5 slots, and no wake with 0 gives 3 steps.
std::vector<JobStep> jobSteps(bool wake, std::uint8_t forcedRestart) {
    std::array<JobStep, 5> steps{};
    std::size_t n = 0;
    if (wake) steps[n++] = JobStep::Wake;
    for (JobStep s : {JobStep::WaitForBoot, JobStep::Transfer, JobStep::ApplyProfile})
        steps[n++] = s;
    if (forcedRestart == 1)
        steps[n++] = JobStep::Restart;
    else if (forcedRestart == 2)
        steps[n++] = JobStep::PowerOff;
    return std::vector<JobStep>(steps.begin(), steps.begin() + std::ptrdiff_t(n));
}

// A Loaded record needs reloading when any flag other than Mark is set, or any update or
// diagnostics request is set.
bool markedForReload(const SystemRecord& r) {
    return r.Status() == SystemStatus::Loaded &&
           ((r.ChangeFlags() & kUpdateBits) != 0 || r.BiosUpdate() || r.CmosUpdate() ||
            r.MaintUpdate() || r.RunDiagnostics() || r.EcUpdate());
}

bool needsProcessing(const SystemRecord& r) {
    return r.ProfileIndex() != NoProfile && r.Disabled() == 0 && r.NotZORBControlled() == 0 &&
           (r.Status() == SystemStatus::UpdatePending || markedForReload(r));
}

// Clears everything markedForReload checks, so a loaded record is not picked up again until
// something is marked anew. A one-time schedule falls back to Default.
void markLoaded(SystemRecord& r, const QDateTime& when) {
    r.setStatus(SystemStatus::Loaded);
    r.setLastUpdateTime(when);
    r.setLastUpdateValid(1);
    r.setChangeFlags(std::uint16_t(r.ChangeFlags() & ChangeFlag::Mark));
    r.setBiosUpdate(0);
    r.setCmosUpdate(0);
    r.setMaintUpdate(0);
    r.setRunDiagnostics(0);
    r.setEcUpdate(0);
    if (r.ScheduleUse() == ScheduleUse::Once) r.setScheduleUse(ScheduleUse::Default);
}

ProcessingRunner::ProcessingRunner(OutcomeHandler handler) : handler_(std::move(handler)) {}

ProcessingRunner::~ProcessingRunner() {
    shutdown();
}

void ProcessingRunner::setExecutor(std::shared_ptr<Executor> executor) {
    std::lock_guard lock(mutex_);
    executor_ = std::move(executor);
}

bool ProcessingRunner::hasExecutor() const {
    std::lock_guard lock(mutex_);
    return executor_ != nullptr;
}

void ProcessingRunner::setClock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void ProcessingRunner::setLimit(int limit) {
    {
        std::lock_guard lock(mutex_);
        // A negative limit becomes 0, which loop() reads as no limit. The notify lets the loop
        // start more jobs at once.
        limit_ = std::max(0, limit);
    }
    changed_.notify_all();
}

int ProcessingRunner::add(std::vector<JobSpec> jobs) {
    int added = 0;
    {
        std::lock_guard lock(mutex_);
        // Ended jobs go; their threads have nothing left to do but return.
        std::vector<std::int32_t> kept;
        for (std::int32_t key : order_) {
            Job& j = jobs_.at(key);
            if (active(j.state)) {
                kept.push_back(key);
                continue;
            }
            // Joining while holding mutex_ cannot deadlock: an ended job's thread takes no lock
            // after its last state update.
            if (j.thread.joinable()) j.thread.join();
            jobs_.erase(key);
        }
        order_ = std::move(kept);
        const QDateTime now = clock_ ? clock_() : QDateTime::currentDateTime();
        for (JobSpec& plan : jobs) {
            const std::int32_t key = plan.target.key;
            // Keys still held by active jobs, or repeated within this call, are skipped. Only the
            // new jobs are counted.
            if (jobs_.count(key)) continue;
            Job j;
            j.start = firstStart(plan.schedule, now);
            j.plan = std::move(plan);
            jobs_.emplace(key, std::move(j));
            order_.push_back(key);
            ++added;
        }
        // The loop thread starts on the first add. After shutdown() it has been joined, so a later
        // add starts it again with quit_ reset.
        if (!thread_.joinable()) {
            quit_ = false;
            thread_ = std::thread(&ProcessingRunner::loop, this);
        }
    }
    changed_.notify_all();
    return added;
}

bool ProcessingRunner::stop(std::int32_t key) {
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(key);
        if (it == jobs_.end() || !active(it->second.state)) return false;
        Job& j = it->second;
        *j.stop = true;
        j.reason = stoppedByAdministrator();
        if (j.state != JobState::Running) j.state = JobState::Stopped;
    }
    changed_.notify_all();
    return true;
}

void ProcessingRunner::stopAll() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, j] : jobs_) {
            if (!active(j.state)) continue;
            *j.stop = true;
            j.reason = stoppedByAdministrator();
            if (j.state != JobState::Running) j.state = JobState::Stopped;
        }
    }
    changed_.notify_all();
}

// The loop is joined first, so no job thread can start after that. Job threads are then moved out
// and joined without the lock, because runJob needs mutex_ to finish.
void ProcessingRunner::shutdown() {
    stopAll();
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, j] : jobs_)
            if (j.thread.joinable()) threads.push_back(std::move(j.thread));
    }
    for (auto& t : threads)
        t.join();
}

bool ProcessingRunner::isActive(std::int32_t key) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(key);
    return it != jobs_.end() && active(it->second.state);
}

bool ProcessingRunner::anyActive() const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, j] : jobs_)
        if (active(j.state)) return true;
    return false;
}

bool ProcessingRunner::inNetworkBoot(std::int32_t key) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(key);
    return it != jobs_.end() && it->second.state == JobState::Running &&
           it->second.step == JobStep::WaitForBoot;
}

std::vector<JobStatus> ProcessingRunner::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<JobStatus> out;
    out.reserve(order_.size());
    for (std::int32_t key : order_) {
        const Job& j = jobs_.at(key);
        JobStatus s;
        s.key = key;
        s.state = j.state;
        s.step = j.step;
        s.start = j.start;
        s.reason = j.reason;
        // Only running jobs ask the executor for progress, and only when one is set.
        if (j.state == JobState::Running && executor_) s.detail = executor_->progressText(key);
        s.name = j.plan.target.name;
        s.profileName = j.plan.target.profileName;
        out.push_back(std::move(s));
    }
    return out;
}

void ProcessingRunner::loop() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        const QDateTime now = clock_ ? clock_() : QDateTime::currentDateTime();
        for (std::int32_t key : order_) {
            Job& j = jobs_.at(key);
            if (j.state == JobState::Scheduled && j.start <= now) j.state = JobState::Queued;
        }
        for (std::int32_t key : order_) {
            // Jobs are started in order_ until the slots run out, so earlier jobs get slots first.
            if (limit_ != 0 && running_ >= limit_) break;
            Job& j = jobs_.at(key);
            if (j.state != JobState::Queued) continue;
            // A repeating job's previous thread has already marked it and is returning.
            if (j.thread.joinable()) j.thread.join();
            j.state = JobState::Running;
            j.step = JobStep::None;
            ++running_;
            j.thread = std::thread(&ProcessingRunner::runJob, this, key);
        }
        // Wakes on a notify or after kTick, so that Scheduled start times are checked again.
        changed_.wait_for(lock, kTick);
    }
}

void ProcessingRunner::runJob(std::int32_t key) {
    // Copies are taken under the lock and the steps run without it. The stop pointer stays valid
    // because add() erases only jobs that are no longer active.
    JobSpec plan;
    std::atomic<bool>* stop;
    std::shared_ptr<Executor> executor;
    QDateTime started;
    {
        std::lock_guard lock(mutex_);
        Job& j = jobs_.at(key);
        plan = j.plan;
        stop = j.stop.get();
        executor = executor_;
        started = clock_ ? clock_() : QDateTime::currentDateTime();
    }
    JobOutcome outcome;
    outcome.key = key;
    outcome.started = started;
    outcome.state = JobState::Finished;
    QString note;
    for (JobStep step : jobSteps(plan.wake, plan.target.forcedRestart)) {
        // Stop is checked before and after each step, so a step cut short by a stop is not
        // reported as a failure.
        if (*stop) break;
        {
            std::lock_guard lock(mutex_);
            jobs_.at(key).step = step;
        }
        const StepOutcome o = executor ? executor->run(step, plan.target, *stop)
                                       : StepOutcome{false, QStringLiteral("no executor")};
        if (*stop) break;
        if (!o.ok) {
            outcome.state = JobState::Failed;
            // For example, "<step text>: no executor" when no executor is set.
            outcome.reason = jobStepText(step) + QStringLiteral(": ") + o.reason;
            break;
        }
        if (!o.reason.isEmpty()) note = o.reason;
    }
    // Called on every path: finish, failure and stop.
    if (executor) executor->jobEnded(plan.target);
    if (outcome.state == JobState::Finished) outcome.reason = note;
    {
        std::lock_guard lock(mutex_);
        // A stop overrides both Finished and Failed and carries the reason set by stop().
        if (*stop) {
            outcome.state = JobState::Stopped;
            outcome.reason = jobs_.at(key).reason;
        }
        outcome.ended = clock_ ? clock_() : QDateTime::currentDateTime();
    }
    // The handler runs without the lock.
    if (handler_) handler_(outcome);
    {
        std::lock_guard lock(mutex_);
        Job& j = jobs_.at(key);
        --running_;
        j.step = JobStep::None;
        // A finished repeating job that was not stopped goes back to Scheduled. Its next start
        // comes from its last start and the end time, and loop() joins this thread before running
        // the job again.
        if (outcome.state == JobState::Finished && plan.schedule.repeats() && !*stop) {
            j.state = JobState::Scheduled;
            j.start = nextRepeat(plan.schedule, j.start, outcome.ended);
        } else {
            j.state = outcome.state;
            j.reason = outcome.reason;
        }
    }
    // Nothing after this point touches the runner's state: the thread may be joined now.
    changed_.notify_all();
}

} // namespace kes
