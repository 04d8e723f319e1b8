/*
 * Holds pure functions over ScheduleState. scheduleView derives the enabled flags and captions,
 * the choose functions record option clicks, and the step functions drive the spinners with
 * wrap-around. The last two functions move the Defaults tab's state to and from SiteSettings.
 * Nothing here keeps state between calls, so a tab keeps its own ScheduleState and asks
 * scheduleView again after each change. An out-of-range day, hour or minute is brought into range
 * before it is stepped, shown or stored.
 */
#include "console/schedulerules.h"

#include "engine/records.h"

#include <QDate>

#include <algorithm>

namespace kes {

using namespace schedule;

ScheduleView scheduleView(SchedulerKind kind, const ScheduleState& state, bool stellixEnabled,
                          bool tabEnabled) {
    ScheduleView view;
    const bool system = kind == SchedulerKind::SystemNotebook;
    if (system) {
        view.next24HoursCaption = next24HoursCaption(state.when);
        view.selectDayCaption = selectDayCaption(state.when);
    } else {
        view.next24HoursCaption = defaultsNext24HoursCaption();
        view.selectDayCaption = defaultsSelectDayCaption();
    }
    view.digital24Hour = state.clock24Hour;
    if (!tabEnabled) return view;

    if (system) {
        view.useFrame = true;
        // Forced shutdown depends only on stellixEnabled, not on the use choice.
        view.forcedShutdown = stellixEnabled;
        switch (state.use) {
        case UseOnce:
            view.scheduleFrame = view.asapOption = view.setDayTimeOption = true;
            break;
        case UseAlways:
            view.scheduleFrame = view.asapOption = view.setDayTimeOption = view.repeatOption = true;
            break;
        // UseDefault, or any other value, leaves the schedule frame and its options disabled.
        default: // the default scheduler: the system's own schedule is left as it is
            break;
        }
    } else {
        // The Defaults tab never enables repeatOption, so a when of WhenRepeat there leaves the
        // day-and-time part disabled.
        view.scheduleFrame = view.asapOption = view.setDayTimeOption = true;
    }

    // The day-and-time part follows the "when" choice, inside an enabled schedule frame.
    view.dayAndTime = view.scheduleFrame && state.when != WhenAsap &&
                      (state.when != WhenRepeat || view.repeatOption);
    // The day spinner and label need both the day-and-time part and the selected-day option. For
    // example, UseAlways with WhenRepeat and DaySelected enables them, while UseOnce with
    // WhenRepeat enables no day-and-time part because repeat is off for once.
    view.daySpinner = view.dayLabel = view.dayAndTime && state.day == DaySelected;
    return view;
}

QString next24HoursCaption(int when) {
    // The & marks the letter Qt underlines as the option's keyboard shortcut.
    return when == WhenRepeat ? QStringLiteral("Repea&t daily") : QStringLiteral("Ne&xt 24 hours");
}

QString selectDayCaption(int when) {
    return when == WhenRepeat ? QStringLiteral("Repeat wee&kly") : QStringLiteral("&Select day");
}

// The Defaults tab uses the shortcut letters u and l, where the system notebook uses x and S.
QString defaultsNext24HoursCaption() {
    return QStringLiteral("Next 24 ho&urs");
}

QString defaultsSelectDayCaption() {
    return QStringLiteral("Se&lect day");
}

bool chooseUse(ScheduleState& state, int use) {
    state.use = use;
    // Only once combined with repeat conflicts; UseAlways and UseDefault keep any when.
    if (use == UseOnce && state.when == WhenRepeat) {
        state.when = WhenAsap;
        return true;
    }
    return false;
}

void chooseWhen(ScheduleState& state, int when) {
    state.when = when;
}

void chooseDay(ScheduleState& state, int day) {
    state.day = day;
}

void chooseClock(ScheduleState& state, bool clock24Hour) {
    state.clock24Hour = clock24Hour;
}

void chooseForcedRestart(ScheduleState& state, int forcedRestart) {
    state.forcedRestart = forcedRestart;
}

int boundedDayOfWeek(int day) {
    return std::clamp(day, 1, 7);
}

int boundedHour(int hour) {
    return std::clamp(hour, 0, 23);
}

int boundedMinute(int minute) {
    return std::clamp(minute, 0, 59);
}

int dayOfWeekUp(int day) {
    // Days 1 to 6 step to 2 to 7, and 7 wraps to 1 through the modulo: 7 % 7 + 1 = 1.
    return boundedDayOfWeek(day) % 7 + 1;
}

int dayOfWeekDown(int day) {
    const int d = boundedDayOfWeek(day);
    return d == 1 ? 7 : d - 1;
}

int hourUp(int hour) {
    // 23 + 1 = 24 wraps to 0; an input of 30 is first clamped to 23, so it also gives 0.
    return (boundedHour(hour) + 1) % 24;
}

int hourDown(int hour) {
    const int h = boundedHour(hour);
    return h == 0 ? 23 : h - 1;
}

int minuteUp(int minute) {
    return (boundedMinute(minute) + 1) % 60;
}

int minuteDown(int minute) {
    const int m = boundedMinute(minute);
    return m == 0 ? 59 : m - 1;
}

QString weekdayName(int day, const QLocale& locale) {
    // Sunday 27 October 1996 is day 1.
    const QDate date = QDate(1996, 10, 27).addDays(day - 1);
    // dayName counts 1 as Monday, so the date supplies the number rather than day itself: day 2
    // gives 28 October 1996, a Monday, and so Qt's 1.
    return locale.dayName(date.dayOfWeek(), QLocale::LongFormat);
}

QString clockText(int hour, int minute, bool clock24Hour) {
    const int h = boundedHour(hour);
    // Minutes are always two digits, so 5 becomes 05.
    const QString mm = QStringLiteral("%1").arg(boundedMinute(minute), 2, 10, QLatin1Char('0'));
    // The 24-hour hour is padded too, so 9 and 5 give "09:05".
    if (clock24Hour) return QStringLiteral("%1:%2").arg(h, 2, 10, QLatin1Char('0')).arg(mm);
    // Hours 0 and 12 both show 12, so hour 0 and minute 30 give "12:30 AM".
    const int h12 = h % 12 == 0 ? 12 : h % 12;
    return QStringLiteral("%1:%2 %3")
        .arg(h12)
        .arg(mm, h < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

ScheduleState defaultScheduleFrom(const SiteSettings& settings) {
    ScheduleState state;
    // The site's default schedule is always UseAlways; use and forcedRestart are not taken from
    // the settings.
    state.use = UseAlways;
    // Any non-zero setting counts as set.
    state.when = settings.ScheduleAtDayTime() != 0 ? WhenSetDayTime : WhenAsap;
    state.day = settings.ScheduleOnDay() != 0 ? DaySelected : DayNext24Hours;
    state.clock24Hour = settings.Clock24Hour() != 0;
    state.dayOfWeek = boundedDayOfWeek(settings.ScheduleDay());
    state.hour = boundedHour(settings.ScheduleHour());
    state.minute = boundedMinute(settings.ScheduleMinute());
    return state;
}

void storeDefaultSchedule(const ScheduleState& state, SiteSettings& settings) {
    settings.setScheduleAtDayTime(state.when == WhenSetDayTime ? 1 : 0);
    settings.setScheduleOnDay(state.day == DaySelected ? 1 : 0);
    settings.setClock24Hour(state.clock24Hour ? 1 : 0);
    // Values are clamped again before storing, so a state changed outside the spinners cannot
    // store, for example, hour 24.
    settings.setScheduleDay(std::int16_t(boundedDayOfWeek(state.dayOfWeek)));
    settings.setScheduleHour(std::int16_t(boundedHour(state.hour)));
    settings.setScheduleMinute(std::int16_t(boundedMinute(state.minute)));
}

} // namespace kes
