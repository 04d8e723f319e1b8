#pragma once
// The processing schedule's rules, without widgets: which parts of a scheduler tab are enabled,
// what the day options read, how choosing "once" gives up a repeat, how the day, hour and minute
// spinners step, and how a time and a weekday are shown.
//
// Two tabs edit a schedule. The system notebook's tab has the "use scheduler", "forced shutdown"
// and repeat choices; the Defaults notebook's tab has only as-soon-as-possible or a set day and
// time, the day choice and the time. Both describe their state with ScheduleState and ask
// scheduleView() what to enable and show.

#include <QLocale>
#include <QString>

#include <cstdint>

namespace kes {

class SiteSettings;

namespace schedule {

// ScheduleUse.
inline constexpr int UseDefault = 0;
inline constexpr int UseOnce = 1;
inline constexpr int UseAlways = 2;
// ScheduleWhen.
inline constexpr int WhenAsap = 0;
inline constexpr int WhenSetDayTime = 1;
inline constexpr int WhenRepeat = 2;
// ScheduleDay.
inline constexpr int DayNext24Hours = 0;
inline constexpr int DaySelected = 1;
// ForcedRestart.
inline constexpr int DontForceShutdown = 0;
inline constexpr int RestartOperatingSystem = 1;
inline constexpr int TurnPowerOff = 2;

} // namespace schedule

// Which tab the rules are applied to.
enum class SchedulerKind {
    // The system notebook: use, forced shutdown, as soon as possible / set day and time / repeat.
    SystemNotebook,
    // The Defaults notebook: as soon as possible / set day and time only; the schedule is the
    // site's own, so there is no "use" choice, no repeat and no forced shutdown.
    Defaults,
};

// A schedule as a tab edits it. For the Defaults tab, use and forcedRestart play no part and
// when is WhenAsap or WhenSetDayTime.
struct ScheduleState {
    int use = schedule::UseDefault;
    int when = schedule::WhenAsap;
    int day = schedule::DayNext24Hours;
    int dayOfWeek = 1; // 1 Sunday .. 7 Saturday
    int hour = 0;      // 0 .. 23
    int minute = 0;    // 0 .. 59
    bool clock24Hour = false;
    int forcedRestart = schedule::DontForceShutdown;

    friend bool operator==(const ScheduleState&, const ScheduleState&) = default;
};

// What a tab shows for a state: every flag is the enabled state of its controls.
struct ScheduleView {
    // "Use scheduler" frame and its three options (system notebook only).
    bool useFrame = false;
    // "Forced shutdown" frame and its three options (system notebook only).
    bool forcedShutdown = false;
    // The schedule frame ("System schedule", "Default schedule") and each of its options.
    bool scheduleFrame = false;
    bool asapOption = false;
    bool setDayTimeOption = false;
    bool repeatOption = false; // system notebook only
    // The day-and-time part: the day and time frames, their options, the hour and minute
    // spinners with their labels and the analog clock.
    bool dayAndTime = false;
    // The day-of-week spinner, and its label shown in black rather than greyed.
    bool daySpinner = false;
    bool dayLabel = false;
    // The captions of the two day options.
    QString next24HoursCaption;
    QString selectDayCaption;
    // The digital clock shows 24-hour time.
    bool digital24Hour = false;

    friend bool operator==(const ScheduleView&, const ScheduleView&) = default;
};

// The enabled states and captions of a tab for a state. stellixEnabled is the site's
// StellixEnabled flag (forced shutdown needs the agent). tabEnabled off (the several-systems
// notebook before its schedule is to be replaced) disables every frame and option; the captions
// and the digital clock still follow the state.
ScheduleView scheduleView(SchedulerKind kind, const ScheduleState& state, bool stellixEnabled,
                          bool tabEnabled = true);

// The day option captions of the system notebook: "Ne&xt 24 hours" and "&Select day", or
// "Repea&t daily" and "Repeat wee&kly" while repeat is chosen.
QString next24HoursCaption(int when);
QString selectDayCaption(int when);
// The Defaults tab's own day option captions.
QString defaultsNext24HoursCaption();
QString defaultsSelectDayCaption();

// Option clicks: each writes its value. Choosing "once" while repeat is chosen switches to
// as soon as possible; chooseUse returns true when it did so. A tab showing a record applies
// the same rule with chooseUse(state, state.use).
bool chooseUse(ScheduleState& state, int use);
void chooseWhen(ScheduleState& state, int when);
void chooseDay(ScheduleState& state, int day);
void chooseClock(ScheduleState& state, bool clock24Hour);
void chooseForcedRestart(ScheduleState& state, int forcedRestart);

// Spinner steps. The day: down from 1 gives 7, up from 7 gives 1. Hour and minute wrap at 24
// and 60. A value outside its range is first brought into it (the nearest end).
int dayOfWeekUp(int day);
int dayOfWeekDown(int day);
int hourUp(int hour);
int hourDown(int hour);
int minuteUp(int minute);
int minuteDown(int minute);

// A value brought into its range (the nearest end).
int boundedDayOfWeek(int day);
int boundedHour(int hour);
int boundedMinute(int minute);

// The full weekday name of day 1 (Sunday) to 7 (Saturday) in the locale's language: the name
// of Sunday 27 October 1996 plus day - 1 days.
QString weekdayName(int day, const QLocale& locale = QLocale());

// The time as a digital clock shows it: "13:05" on a 24-hour clock, "1:05 PM" on a 12-hour
// one (midnight "12:00 AM", noon "12:00 PM").
QString clockText(int hour, int minute, bool clock24Hour);

// The Defaults tab's state from the site settings (ScheduleAtDayTime, ScheduleOnDay,
// Clock24Hour, ScheduleDay, ScheduleHour, ScheduleMinute; values outside their ranges are
// brought into them), and back: a flag is stored as 1 when set, else 0.
ScheduleState defaultScheduleFrom(const SiteSettings& settings);
void storeDefaultSchedule(const ScheduleState& state, SiteSettings& settings);

} // namespace kes
