/*
 * Carries out job steps for a target in one of two ways. SimulatedExecutor only sleeps for each
 * step's configured time, watching the stop flag, and fails where failAt or the boot time-out
 * says. AgentExecutor drives a real agent: Wake calls a hook, WaitForBoot opens a session with the
 * JobService and waits for it to leave Pending, Transfer waits for the RESULT, ApplyProfile
 * commits and finishes it, and jobEnded closes and forgets it. Sessions are kept by target key
 * under mutex_; each session's own mutex guards its phase, progress and result. Transfer and
 * ApplyProfile need the session WaitForBoot stored, or they fail.
 */
#include "localengine/live/executor.h"

#include "imaging/imagestore.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace kes {

// The final empty return covers only a value outside the enumeration.
QString jobStepText(JobStep step) {
    switch (step) {
    case JobStep::None:
        return QStringLiteral("Starting");
    case JobStep::Wake:
        return QStringLiteral("Waking the system");
    case JobStep::WaitForBoot:
        return QStringLiteral("Waiting for the system to boot from the network");
    case JobStep::Transfer:
        return QStringLiteral("Transferring files");
    case JobStep::ApplyProfile:
        return QStringLiteral("Applying the profile");
    case JobStep::Restart:
        return QStringLiteral("Restarting the system");
    case JobStep::PowerOff:
        return QStringLiteral("Turning the system off");
    }
    return QString();
}

// Every step starts with the same duration.
SimulatedExecutor::SimulatedExecutor(std::chrono::milliseconds stepTime) {
    stepTimes_.fill(stepTime);
}

void SimulatedExecutor::setStepTime(std::chrono::milliseconds stepTime) {
    std::lock_guard lock(mutex_);
    stepTimes_.fill(stepTime);
}

void SimulatedExecutor::setStepTime(JobStep step, std::chrono::milliseconds stepTime) {
    std::lock_guard lock(mutex_);
    // The step's enumeration value is the array index.
    stepTimes_[std::size_t(step)] = stepTime;
}

void SimulatedExecutor::failAt(std::int32_t key, JobStep step, const QString& reason) {
    std::lock_guard lock(mutex_);
    // A later call for the same key and step replaces the reason.
    failures_[{key, step}] = reason;
}

// The length of one minute of bootTimeoutMinutes; shrinking it shortens every time-out.
void SimulatedExecutor::setMinuteLength(std::chrono::milliseconds minute) {
    std::lock_guard lock(mutex_);
    minute_ = minute;
}

StepOutcome SimulatedExecutor::run(JobStep step, const JobTarget& target,
                                   const std::atomic<bool>& stop) {
    std::chrono::milliseconds time;
    QString failure;
    bool fails = false;
    {
        std::lock_guard lock(mutex_);
        // Settings are copied under the lock and the sleep happens outside it, so setters on
        // another thread are not held up by a running step.
        time = stepTimes_[std::size_t(step)];
        // A PC that does not boot within the site's process time-out fails when it runs out.
        const auto limit = minute_ * target.bootTimeoutMinutes;
        // With a 10 ms minute and a time-out of 3, limit is 30 ms; a WaitForBoot step set to 100
        // ms sleeps 30 ms and fails with the boot message.
        if (step == JobStep::WaitForBoot && target.bootTimeoutMinutes > 0 && time > limit) {
            time = limit;
            fails = true;
            failure =
                QStringLiteral("No network boot within %1 minutes").arg(target.bootTimeoutMinutes);
        }
        const auto f = failures_.find({target.key, step});
        // A boot time-out takes precedence over a failure set with failAt.
        if (!fails && f != failures_.end()) {
            fails = true;
            failure = f->second;
        }
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + time;
    // Sleeps in slices of at most 5 ms, so a stop request is seen within about 5 ms.
    while (!stop && Clock::now() < end)
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(5), end - Clock::now()));
    // Stop wins over a planned failure, even when the time has run out.
    if (stop) return {false, QStringLiteral("stopped")};
    if (fails) return {false, failure};
    return {};
}

// ---- AgentExecutor ------------------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;
// Condition waits also wake at this interval to check stop and deadlines.
constexpr std::chrono::milliseconds kPoll{20};
// The silence limit used when the target has no boot time-out.
constexpr int kDefaultSilenceMinutes = 10;

} // namespace

QString agentProgressText(const AgentProgress& p) {
    QString text = p.step.isEmpty() ? QStringLiteral("Working") : p.step;
    if (p.total > 0) {
        // done 3 of total 8 gives 37 (truncated); done beyond total is capped at 100.
        const qint64 percent =
            std::clamp<qint64>(qint64(double(p.done) * 100.0 / double(p.total)), 0, 100);
        text += QStringLiteral(": %1%").arg(percent);
    }
    if (p.passes > 1) text += QStringLiteral(" (pass %1 of %2)").arg(p.pass).arg(p.passes);
    // Shortened to 100 characters, however long the agent's step name is.
    return text.left(100);
}

QString completeCapturedImage(const QString& temporaryFile, const QString& imageFile,
                              const QString& store, const QString& imageName) {
    const std::string storePath = QFile::encodeName(store).toStdString();
    const std::string name = imageName.toStdString();
    // Anything but a definite true leaves both files untouched.
    if (imaging::isPending(storePath, name) != true)
        return QStringLiteral("The image ") + imageName +
               QStringLiteral(" is not a pending capture any more; it was left as it is");
    // Renamed before the description is completed, so the description is completed only once the
    // file is in place.
    if (std::rename(QFile::encodeName(temporaryFile).constData(),
                    QFile::encodeName(imageFile).constData()) != 0)
        return QStringLiteral("The captured image could not be stored as ") +
               QFileInfo(imageFile).fileName();
    const auto done = imaging::completeImage(storePath, name);
    if (!done.ok())
        return QStringLiteral("The image's description could not be completed: ") +
               QString::fromStdString(done.message);
    // Empty means success.
    return {};
}

AgentExecutor::AgentExecutor(std::shared_ptr<JobService> service, Hooks hooks)
    : service_(std::move(service)), hooks_(std::move(hooks)) {}

void AgentExecutor::setMinuteLength(std::chrono::milliseconds minute) {
    std::lock_guard lock(mutex_);
    minute_ = minute;
}

std::shared_ptr<AgentSession> AgentExecutor::session(std::int32_t key) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
}

StepOutcome AgentExecutor::run(JobStep step, const JobTarget& target,
                               const std::atomic<bool>& stop) {
    switch (step) {
    case JobStep::Wake:
        // With no wake hook the step succeeds without sending anything.
        if (hooks_.wake && !hooks_.wake(target))
            return {false, QStringLiteral("The wake packet could not be sent")};
        return {};
    case JobStep::WaitForBoot:
        return waitForAgent(target, stop);
    case JobStep::Transfer:
        return waitForResult(target, stop);
    case JobStep::ApplyProfile:
        return record(target);
    case JobStep::Restart:
    // These steps do nothing for an agent.
    case JobStep::PowerOff:
    case JobStep::None:
        return {};
    }
    return {};
}

StepOutcome AgentExecutor::waitForAgent(const JobTarget& target, const std::atomic<bool>& stop) {
    const auto address = parseHardwareAddress(target.address);
    if (!address) return {false, QStringLiteral("The system has no valid hardware address")};
    QString error;
    // buildJob may fill error; a failure without a message gets a generic one.
    std::optional<AgentJob> job = hooks_.buildJob ? hooks_.buildJob(target, error) : std::nullopt;
    if (!job) return {false, error.isEmpty() ? QStringLiteral("No job for this profile") : error};
    auto session = service_->open(target.key, *address, std::move(*job));
    std::chrono::milliseconds minute;
    {
        std::lock_guard lock(mutex_);
        // Stored before the agent is announced, so later steps and progressText find it; a
        // previous session for the same key is replaced.
        sessions_[target.key] = session;
        minute = minute_;
    }
    // announce gets a token issued for this address; jobEnded later calls it with an empty string.
    if (hooks_.announce) hooks_.announce(target, service_->issueToken(*address));
    const bool limited = target.bootTimeoutMinutes > 0;
    // A boot time-out of 0 or less sets no deadline; only stop or the agent ends the wait.
    const auto deadline = SteadyClock::now() + minute * std::max(0, target.bootTimeoutMinutes);
    std::unique_lock lock(session->mutex);
    while (session->phase == AgentSession::Phase::Pending) {
        if (stop) return {false, QStringLiteral("stopped")};
        if (limited && SteadyClock::now() >= deadline) {
            // The session lock is released before calling into the service.
            lock.unlock();
            service_->close(session);
            return {
                false,
                QStringLiteral("No network boot within %1 minutes").arg(target.bootTimeoutMinutes)};
        }
        session->changed.wait_for(lock, kPoll);
    }
    // Copied under the lock so that the hooks below run without holding it.
    const std::vector<AgentDisk> disks = session->disks;
    // An agent that came and has gone already is the work step's to report.
    const bool working = session->accepted;
    const QString reason = session->lostReason;
    lock.unlock();
    // Reported disks are stored even when the agent has already gone.
    if (hooks_.storeDisks && !disks.empty()) hooks_.storeDisks(target.key, disks);
    if (!working) return {false, reason.isEmpty() ? QStringLiteral("The agent went away") : reason};
    return {};
}

StepOutcome AgentExecutor::waitForResult(const JobTarget& target, const std::atomic<bool>& stop) {
    auto session = this->session(target.key);
    if (!session) return {false, QStringLiteral("The agent never reported")};
    std::chrono::milliseconds minute;
    {
        std::lock_guard lock(mutex_);
        minute = minute_;
    }
    // A 3-minute boot time-out also means 3 minutes of silence end the transfer; 0 or less falls
    // back to 10.
    const int minutes =
        target.bootTimeoutMinutes > 0 ? target.bootTimeoutMinutes : kDefaultSilenceMinutes;
    const auto silence = minute * minutes;
    // A job the agent took and that ends here without its RESULT: what was done is kept.
    const auto ended = [&](std::unique_lock<std::mutex>& held, const QString& why) {
        const bool taken = session->accepted;
        held.unlock();
        if (taken && hooks_.keepFailed) hooks_.keepFailed(*session, why);
        return StepOutcome{false, why};
    };
    std::unique_lock lock(session->mutex);
    while (session->phase == AgentSession::Phase::Working) {
        if (stop) return ended(lock, QStringLiteral("stopped"));
        // Measured from lastHeard, so the limit counts from the agent's last word, not from the
        // step's start.
        if (SteadyClock::now() - session->lastHeard >= silence) {
            const QString why = QStringLiteral("No word from the agent for %1 minutes").arg(minutes);
            // Dropped around close and taken again because ended expects a held lock.
            lock.unlock();
            service_->close(session);
            lock.lock();
            return ended(lock, why);
        }
        session->changed.wait_for(lock, kPoll);
    }
    // Leaving Working in any phase but Resulted means the session was closed or lost.
    if (session->phase != AgentSession::Phase::Resulted) {
        QString why = session->lostReason.isEmpty() ? QStringLiteral("The job was ended")
                                                    : session->lostReason;
        // Progress is added only when some was reported.
        if (session->progress.total > 0 || session->progress.done > 0)
            why += QStringLiteral(" at ") + agentProgressText(session->progress);
        return ended(lock, why);
    }
    const QJsonObject result = session->result;
    lock.unlock();
    // A successful result leaves the session open; record commits and finishes it in the
    // ApplyProfile step.
    if (result.value(QStringLiteral("ok")).toBool()) return {};
    if (hooks_.keepFailed)
        hooks_.keepFailed(*session, result.value(QStringLiteral("error")).toString());
    // A failed job is over for the agent too: it gets DONE and ends.
    service_->finish(session);
    QString why = result.value(QStringLiteral("error")).toString();
    if (why.isEmpty()) why = QStringLiteral("The agent reported a failure");
    // The count first: the agent's sentence can be long, and a narrow status cell shows only
    // its start.
    const QJsonValue written = result.value(QStringLiteral("written"));
    // written 1048576 puts "1048576 bytes written; " before the reason.
    if (written.isDouble())
        why = QStringLiteral("%1 bytes written; ").arg(qint64(written.toDouble())) + why;
    return {false, why};
}

StepOutcome AgentExecutor::record(const JobTarget& target) {
    auto session = this->session(target.key);
    if (!session) return {false, QStringLiteral("The agent never reported")};
    // The commit runs without the session lock; on error capturePath is kept, as only a clean
    // commit clears it.
    QString error = hooks_.commit ? hooks_.commit(*session) : QString();
    QStringList skipped;
    {
        std::lock_guard lock(session->mutex);
        for (const QJsonValue& v : session->result.value(QStringLiteral("skipped")).toArray())
            skipped << v.toString();
        if (error.isEmpty()) session->capturePath.clear(); // taken by the commit
    }
    // Finished whether or not the commit succeeded.
    service_->finish(session);
    if (!error.isEmpty()) return {false, error};
    // Skipped items still let the step succeed, with a note.
    if (!skipped.isEmpty()) return {true, QStringLiteral("skipped ") + skipped.join(u", ")};
    return {};
}

QString AgentExecutor::progressText(std::int32_t key) const {
    auto s = session(key);
    if (!s) return {};
    std::lock_guard lock(s->mutex);
    // Only a working session shows progress; nothing is shown before the agent starts or after its
    // result.
    if (s->phase != AgentSession::Phase::Working) return {};
    if (s->progress.step.isEmpty() && s->progress.total == 0) return {};
    return agentProgressText(s->progress);
}

// Forgets the target's session, withdraws the announcement with an empty token, and closes the
// session outside mutex_.
void AgentExecutor::jobEnded(const JobTarget& target) {
    std::shared_ptr<AgentSession> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(target.key);
        if (it != sessions_.end()) {
            session = it->second;
            sessions_.erase(it);
        }
    }
    if (hooks_.announce) hooks_.announce(target, QString());
    if (session) service_->close(session);
}

} // namespace kes
