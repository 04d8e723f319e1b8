#pragma once
// When processing of a system starts. Everything here is a pure function of a schedule and
// the time given, so the rules can be checked against any clock.
//
// A system follows the site's default schedule (ScheduleUse 0) or its own (1: once, then
// back to the default after a successful run; 2: always). The default schedule is as soon
// as possible or a set day and time; a system's own schedule may also repeat.
//   As soon as possible   the start is now.
//   Set day and time      the next hh:mm that is not in the past: today, else tomorrow
//                         (ScheduleDay 0, "next 24 hours"); or the next such hh:mm on the
//                         chosen weekday, today included (ScheduleDay 1).
//   Repeat                the first start as for a set day and time, then again a day
//                         (ScheduleDay 0, daily) or a week (1, weekly) after each start.
// An own schedule used once cannot repeat: repeat counts as a set day and time there.
// Weekdays are 1 = Sunday to 7 = Saturday. Out-of-range hours, minutes and weekdays are
// brought into range (hour 0 to 23, minute 0 to 59, weekday 1 to 7).

#include "engine/records.h"

#include <QDateTime>

#include <cstdint>

namespace kes {

namespace ScheduleWhen {
inline constexpr std::uint8_t Asap = 0;
inline constexpr std::uint8_t SetDayTime = 1;
inline constexpr std::uint8_t Repeat = 2;
} // namespace ScheduleWhen

namespace ScheduleUse {
inline constexpr std::uint8_t Default = 0;
inline constexpr std::uint8_t Once = 1;
inline constexpr std::uint8_t Always = 2;
} // namespace ScheduleUse

struct Schedule {
    std::uint8_t when = ScheduleWhen::Asap;
    std::uint8_t onWeekday = 0; // ScheduleDay: 0 next 24 hours / daily, 1 weekday / weekly
    int dayOfWeek = 1;          // 1 = Sunday
    int hour = 0;
    int minute = 0;

    bool repeats() const { return when == ScheduleWhen::Repeat; }
};

Schedule siteSchedule(const SiteSettings& settings);
// The schedule a system runs by now: its own or the site's, as ScheduleUse says.
Schedule systemSchedule(const SystemRecord& system, const SiteSettings& settings);

// The first start at or after now.
QDateTime firstStart(const Schedule& schedule, const QDateTime& now);
// The start after a run that started at lastStart, seen at now; invalid when the schedule
// does not repeat.
QDateTime nextRepeat(const Schedule& schedule, const QDateTime& lastStart, const QDateTime& now);

} // namespace kes
