/*
 * Turns site settings and a system's record into a Schedule and works out start times from it
 * without reading any clock. siteSchedule or systemSchedule picks the schedule, firstStart gives
 * the first start from a given moment, and nextRepeat gives the start after a run.
 */
#include "localengine/live/scheduler.h"

#include <algorithm>

namespace kes {
namespace {

// Qt counts weekdays 1 = Monday to 7 = Sunday; schedules count 1 = Sunday to 7 = Saturday.
int qtWeekday(int scheduleDay) {
    // Example: schedule day 1 (Sunday) gives Qt's 7, and schedule day 2 (Monday) gives Qt's 1.
    return scheduleDay == 1 ? 7 : scheduleDay - 1;
}

} // namespace

Schedule siteSchedule(const SiteSettings& s) {
    Schedule out;
    // The site's default never repeats: any value but 1 means as soon as possible.
    out.when = s.ScheduleAtDayTime() == 1 ? ScheduleWhen::SetDayTime : ScheduleWhen::Asap;
    out.onWeekday = s.ScheduleOnDay() == 1 ? 1 : 0;
    out.dayOfWeek = s.ScheduleDay();
    out.hour = s.ScheduleHour();
    out.minute = s.ScheduleMinute();
    return out;
}

Schedule systemSchedule(const SystemRecord& r, const SiteSettings& settings) {
    if (r.ScheduleUse() != ScheduleUse::Once && r.ScheduleUse() != ScheduleUse::Always)
        return siteSchedule(settings);
    Schedule out;
    // Values above Repeat fall back to Asap.
    out.when = r.ScheduleWhen() <= ScheduleWhen::Repeat ? r.ScheduleWhen() : ScheduleWhen::Asap;
    if (r.ScheduleUse() == ScheduleUse::Once && out.when == ScheduleWhen::Repeat)
        out.when = ScheduleWhen::SetDayTime;
    out.onWeekday = r.ScheduleDay() == 1 ? 1 : 0;
    out.dayOfWeek = r.ScheduleDayOfWeek();
    out.hour = r.ScheduleHour();
    out.minute = r.ScheduleMinute();
    return out;
}

QDateTime firstStart(const Schedule& s, const QDateTime& now) {
    if (s.when == ScheduleWhen::Asap) return now;
    const QTime at(std::clamp(s.hour, 0, 23), std::clamp(s.minute, 0, 59));
    QDate day = now.date();
    // The number of days forward to the chosen weekday, 0 when it is today. From a Wednesday (Qt
    // 3) to schedule day 6, Friday (Qt 5), this adds (5 - 3 + 7) % 7 = 2.
    if (s.onWeekday == 1)
        day = day.addDays((qtWeekday(std::clamp(s.dayOfWeek, 1, 7)) - day.dayOfWeek() + 7) % 7);
    QDateTime start(day, at, now.timeSpec());
    // A time already past moves on a week for a weekday schedule, else a day.
    if (start < now) start = QDateTime(day.addDays(s.onWeekday == 1 ? 7 : 1), at, now.timeSpec());
    return start;
}

QDateTime nextRepeat(const Schedule& s, const QDateTime& lastStart, const QDateTime& now) {
    if (!s.repeats()) return {};
    // Searching from at least a minute after the last start stops a run that began exactly at
    // hh:mm from getting that start again. A daily 09:00 that started at 09:00 next gets
    // tomorrow's 09:00.
    return firstStart(s, std::max(lastStart.addSecs(60), now));
}

} // namespace kes
