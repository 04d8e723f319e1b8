#include "localengine/live/executor.h"

#include <algorithm>
#include <thread>

namespace kes {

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

SimulatedExecutor::SimulatedExecutor(std::chrono::milliseconds stepTime) {
    stepTimes_.fill(stepTime);
}

void SimulatedExecutor::setStepTime(std::chrono::milliseconds stepTime) {
    std::lock_guard lock(mutex_);
    stepTimes_.fill(stepTime);
}

void SimulatedExecutor::setStepTime(JobStep step, std::chrono::milliseconds stepTime) {
    std::lock_guard lock(mutex_);
    stepTimes_[std::size_t(step)] = stepTime;
}

void SimulatedExecutor::failAt(std::int32_t key, JobStep step, const QString& reason) {
    std::lock_guard lock(mutex_);
    failures_[{key, step}] = reason;
}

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
        time = stepTimes_[std::size_t(step)];
        // A PC that does not boot within the site's process time-out fails when it runs out.
        const auto limit = minute_ * target.bootTimeoutMinutes;
        if (step == JobStep::WaitForBoot && target.bootTimeoutMinutes > 0 && time > limit) {
            time = limit;
            fails = true;
            failure = QStringLiteral("No network boot within %1 minutes")
                          .arg(target.bootTimeoutMinutes);
        }
        const auto f = failures_.find({target.key, step});
        if (!fails && f != failures_.end()) {
            fails = true;
            failure = f->second;
        }
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + time;
    while (!stop && Clock::now() < end)
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(5), end - Clock::now()));
    if (stop) return {false, QStringLiteral("stopped")};
    if (fails) return {false, failure};
    return {};
}

} // namespace kes
