/*
 * Tests the schedule tab's rules, which need no window. scheduleView turns a scheduler kind, a
 * ScheduleState, the stellix flag and the tab's enabled flag into enable flags, captions and the
 * clock style. chooseUse and chooseClock change a state the way the user's picks do. The step
 * functions wrap day, hour and minute values, weekdayName and clockText format them, and
 * defaultScheduleFrom and storeDefaultSchedule convert between SiteSettings fields and a
 * ScheduleState. Every test builds its own state, so nothing is shared between tests and they can
 * run in any order.
 */
#include "console/schedulerules.h"

#include "engine/records.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <ostream>

namespace kes {
namespace {

using namespace schedule;

// ---- Enable rules ----

// What one state shows, as the tab's flags (in ScheduleView order, less the captions).
struct ViewCase {
    // Label that PrintTo shows for a parameter, and that is added to each failure message.
    const char* what;
    // use, when and day are copied into a default-constructed ScheduleState; all other state
    // fields keep their defaults.
    SchedulerKind kind;
    int use, when, day;
    // Passed as scheduleView's third argument; in the SystemNotebook cases, false turns off only
    // forcedShutdown.
    bool stellix;
    // False turns every flag off, whatever the other inputs are.
    bool tabEnabled;
    // useFrame, forcedShutdown, scheduleFrame, asap, setDayTime, repeat, dayAndTime,
    // daySpinner, dayLabel
    bool expected[9];
};

// gtest finds this overload by argument-dependent lookup, so a failing case prints its description
// rather than raw struct bytes.
void PrintTo(const ViewCase& c, std::ostream* os) {
    *os << c.what;
}

// Empty fixture that only carries the ViewCase parameter.
class ScheduleViewTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ScheduleViewTest, EnablesTheRightParts) {
    const ViewCase& c = GetParam();
    ScheduleState state;
    state.use = c.use;
    state.when = c.when;
    state.day = c.day;
    const ScheduleView v = scheduleView(c.kind, state, c.stellix, c.tabEnabled);
    // got, names and expected share one order, so index i compares the same flag in all three;
    // reorder them together or the failures will name the wrong flag.
    const bool got[9] = {v.useFrame,   v.forcedShutdown,   v.scheduleFrame,
                         v.asapOption, v.setDayTimeOption, v.repeatOption,
                         v.dayAndTime, v.daySpinner,       v.dayLabel};
    const char* names[9] = {"useFrame",   "forcedShutdown",   "scheduleFrame",
                            "asapOption", "setDayTimeOption", "repeatOption",
                            "dayAndTime", "daySpinner",       "dayLabel"};
    // EXPECT rather than ASSERT, so one case reports every wrong flag and not just the first.
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(got[i], c.expected[i]) << c.what << ": " << names[i];
}

// Short aliases keep each case in the table on a few lines.
constexpr auto Sys = SchedulerKind::SystemNotebook;
constexpr auto Dflt = SchedulerKind::Defaults;

// The table shows these rules: dayAndTime is on only for set day and time, or for repeat when use
// is not once; daySpinner and dayLabel also need DaySelected; repeatOption is off for once and for
// Defaults. For example, UseOnce with WhenSetDayTime and DayNext24Hours gives dayAndTime on, but
// the spinner and label stay off.
INSTANTIATE_TEST_SUITE_P(Rules, ScheduleViewTest,
                         ::testing::Values(
                             // Rule: the default scheduler disables the whole schedule and the day
                             // and time, whatever the stored choice.
                             ViewCase{"default scheduler, set day and time stored",
                                      Sys,
                                      UseDefault,
                                      WhenSetDayTime,
                                      DaySelected,
                                      true,
                                      true,
                                      {1, 1, 0, 0, 0, 0, 0, 0, 0}},
                             ViewCase{"once: repeat disabled",
                                      Sys,
                                      UseOnce,
                                      WhenAsap,
                                      DayNext24Hours,
                                      true,
                                      true,
                                      {1, 1, 1, 1, 1, 0, 0, 0, 0}},
                             ViewCase{"once, set day and time, next 24 hours",
                                      Sys,
                                      UseOnce,
                                      WhenSetDayTime,
                                      DayNext24Hours,
                                      true,
                                      true,
                                      {1, 1, 1, 1, 1, 0, 1, 0, 0}},
                             ViewCase{"always, repeat weekly: everything on",
                                      Sys,
                                      UseAlways,
                                      WhenRepeat,
                                      DaySelected,
                                      true,
                                      true,
                                      {1, 1, 1, 1, 1, 1, 1, 1, 1}},
                             ViewCase{"always, as soon as possible: day and time off",
                                      Sys,
                                      UseAlways,
                                      WhenAsap,
                                      DaySelected,
                                      true,
                                      true,
                                      {1, 1, 1, 1, 1, 1, 0, 0, 0}},
                             ViewCase{"no agent: forced shutdown off",
                                      Sys,
                                      UseAlways,
                                      WhenSetDayTime,
                                      DaySelected,
                                      false,
                                      true,
                                      {1, 0, 1, 1, 1, 1, 1, 1, 1}},
                             ViewCase{"several systems before replace: all off",
                                      Sys,
                                      UseAlways,
                                      WhenRepeat,
                                      DaySelected,
                                      true,
                                      false,
                                      {0, 0, 0, 0, 0, 0, 0, 0, 0}},
                             ViewCase{
                                 "once with a stored repeat not yet given up: day and time off",
                                 Sys,
                                 UseOnce,
                                 WhenRepeat,
                                 DaySelected,
                                 true,
                                 true,
                                 {1, 1, 1, 1, 1, 0, 0, 0, 0}},
                             // The Defaults tab has no use, repeat or forced shutdown.
                             ViewCase{"defaults, as soon as possible",
                                      Dflt,
                                      UseDefault,
                                      WhenAsap,
                                      DaySelected,
                                      true,
                                      true,
                                      {0, 0, 1, 1, 1, 0, 0, 0, 0}},
                             ViewCase{"defaults, set day and time, next 24 hours",
                                      Dflt,
                                      UseDefault,
                                      WhenSetDayTime,
                                      DayNext24Hours,
                                      true,
                                      true,
                                      {0, 0, 1, 1, 1, 0, 1, 0, 0}},
                             ViewCase{"defaults, set day and time, selected day",
                                      Dflt,
                                      UseDefault,
                                      WhenSetDayTime,
                                      DaySelected,
                                      false,
                                      true,
                                      {0, 0, 1, 1, 1, 0, 1, 1, 1}}));

// The day options read as daily and weekly repeats only on the system kind with WhenRepeat; the
// Defaults kind uses different '&' mnemonic letters for the same words.
TEST(ScheduleCaptions, RepeatRewordsTheDayOptions) {
    struct Row {
        SchedulerKind kind;
        int when;
        const char* next24;
        const char* select;
    } rows[] = {
        {Sys, WhenAsap, "Ne&xt 24 hours", "&Select day"},
        {Sys, WhenSetDayTime, "Ne&xt 24 hours", "&Select day"},
        {Sys, WhenRepeat, "Repea&t daily", "Repeat wee&kly"},
        {Dflt, WhenAsap, "Next 24 ho&urs", "Se&lect day"},
        {Dflt, WhenSetDayTime, "Next 24 ho&urs", "Se&lect day"},
    };
    // use is fixed at UseAlways so that a repeat is allowed on the system kind.
    for (const Row& r : rows) {
        ScheduleState state;
        state.use = UseAlways;
        state.when = r.when;
        // Captions follow the state even while the tab is disabled.
        for (bool enabled : {true, false}) {
            const ScheduleView v = scheduleView(r.kind, state, true, enabled);
            EXPECT_EQ(v.next24HoursCaption, QString::fromUtf8(r.next24)) << r.when;
            EXPECT_EQ(v.selectDayCaption, QString::fromUtf8(r.select)) << r.when;
        }
    }
}

// chooseUse returns true only when it had to change when: once cannot repeat, so Always with
// Repeat becomes Once with Asap.
TEST(ScheduleChoices, OnceGivesUpRepeatForAsSoonAsPossible) {
    ScheduleState state;
    state.use = UseAlways;
    state.when = WhenRepeat;
    state.day = DaySelected;
    // A non-default hour shows that chooseUse leaves fields other than when untouched.
    state.hour = 5;
    EXPECT_TRUE(chooseUse(state, UseOnce));
    EXPECT_EQ(state.use, UseOnce);
    EXPECT_EQ(state.when, WhenAsap);
    // The rest of the schedule stays.
    EXPECT_EQ(state.day, DaySelected);
    EXPECT_EQ(state.hour, 5);

    // Set day and time survives "once"; the default scheduler keeps even a repeat.
    state.when = WhenSetDayTime;
    EXPECT_FALSE(chooseUse(state, UseOnce));
    EXPECT_EQ(state.when, WhenSetDayTime);
    state.when = WhenRepeat;
    // use is still UseOnce here; picking the default scheduler, and then always, keeps the stored
    // repeat and returns false.
    EXPECT_FALSE(chooseUse(state, UseDefault));
    EXPECT_EQ(state.when, WhenRepeat);
    EXPECT_FALSE(chooseUse(state, UseAlways));
    EXPECT_EQ(state.when, WhenRepeat);
}

// The three-argument calls leave the tab-enabled argument to its default; digital24Hour follows
// the state for both kinds.
TEST(ScheduleChoices, DigitalClockFollowsTheClockOption) {
    ScheduleState state;
    chooseClock(state, true);
    EXPECT_TRUE(scheduleView(Sys, state, true).digital24Hour);
    chooseClock(state, false);
    EXPECT_FALSE(scheduleView(Dflt, state, true).digital24Hour);
}

// ---- Spinners ----

TEST(ScheduleSpinners, StepAndWrap) {
    // A plain function pointer lets the day, hour and minute step functions share one table.
    struct Row {
        int (*step)(int);
        int from, expected;
        const char* what;
    } rows[] = {
        {dayOfWeekUp, 7, 1, "day up from Saturday is Sunday"},
        {dayOfWeekUp, 1, 2, "day up from Sunday"},
        {dayOfWeekDown, 1, 7, "day down from Sunday is Saturday"},
        {dayOfWeekDown, 7, 6, "day down from Saturday"},
        {dayOfWeekUp, 9, 1, "day out of range taken as Saturday"},
        {dayOfWeekDown, 0, 7, "day out of range taken as Sunday"},
        {hourDown, 0, 23, "hour down from 0"},
        {hourUp, 23, 0, "hour up from 23"},
        {hourUp, 11, 12, "hour up to noon"},
        {minuteDown, 0, 59, "minute down from 0"},
        {minuteUp, 59, 0, "minute up from 59"},
        {minuteUp, 30, 31, "minute up"},
        {hourUp, -3, 1, "hour below range taken as 0"},
    };
    // Values outside the range are clamped before the step. 9 becomes 7 and steps up to 1, 0
    // becomes 1 and steps down to 7, and -3 becomes 0 and steps up to 1.
    for (const Row& r : rows)
        EXPECT_EQ(r.step(r.from), r.expected) << r.what;
}

TEST(ScheduleWeekday, NamesInTheLocaleLanguage) {
    // The locales are given explicitly, so the result does not depend on the machine's locale; day
    // 1 is Sunday and day 7 is Saturday.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const char* names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                           "Thursday", "Friday", "Saturday"};
    for (int day = 1; day <= 7; ++day)
        EXPECT_EQ(weekdayName(day, english), QString::fromLatin1(names[day - 1])) << day;
    const QLocale german(QLocale::German, QLocale::Germany);
    EXPECT_EQ(weekdayName(1, german), QStringLiteral("Sonntag"));
    EXPECT_EQ(weekdayName(7, german), QStringLiteral("Samstag"));
}

// In 12-hour form, hour 0 shows as 12 AM, hour 12 as 12 PM and hour 13 as 1 with no leading zero;
// in 24-hour form the hour is padded to two digits.
TEST(ScheduleClockText, TwelveAndTwentyFourHours) {
    struct Row {
        int hour, minute;
        bool clock24;
        const char* expected;
    } rows[] = {
        {0, 0, false, "12:00 AM"}, {0, 0, true, "00:00"},       {12, 0, false, "12:00 PM"},
        {13, 5, false, "1:05 PM"}, {13, 5, true, "13:05"},      {11, 59, false, "11:59 AM"},
        {23, 59, true, "23:59"},   {23, 59, false, "11:59 PM"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(clockText(r.hour, r.minute, r.clock24), QString::fromLatin1(r.expected))
            << r.hour << ":" << r.minute << " 24h " << r.clock24;
}

// ---- The site's default schedule ----

TEST(DefaultSchedule, ReadsAndStoresTheSiteFields) {
    // The engine keeps the flags as ints. ScheduleAtDayTime 1 maps to WhenSetDayTime,
    // ScheduleOnDay 1 to DaySelected and Clock24Hour 1 to the 24-hour clock.
    SiteSettings settings;
    settings.setScheduleAtDayTime(1);
    settings.setScheduleOnDay(1);
    settings.setClock24Hour(1);
    settings.setScheduleDay(7);
    settings.setScheduleHour(22);
    settings.setScheduleMinute(45);
    const ScheduleState state = defaultScheduleFrom(settings);
    EXPECT_EQ(state.when, WhenSetDayTime);
    EXPECT_EQ(state.day, DaySelected);
    EXPECT_TRUE(state.clock24Hour);
    EXPECT_EQ(state.dayOfWeek, 7);
    EXPECT_EQ(state.hour, 22);
    EXPECT_EQ(state.minute, 45);

    // A fresh SiteSettings, so every value read back below was written by storeDefaultSchedule.
    SiteSettings back;
    storeDefaultSchedule(state, back);
    EXPECT_EQ(back.ScheduleAtDayTime(), 1);
    EXPECT_EQ(back.ScheduleOnDay(), 1);
    EXPECT_EQ(back.Clock24Hour(), 1);
    EXPECT_EQ(back.ScheduleDay(), 7);
    EXPECT_EQ(back.ScheduleHour(), 22);
    EXPECT_EQ(back.ScheduleMinute(), 45);

    // A flag other than 0 or 1 from the engine counts as on and is stored back as 1; values out
    // of range come into range.
    settings.setScheduleAtDayTime(2);
    // Clamping: day 0 becomes 1, hour 31 becomes 23 and minute -4 becomes 0.
    settings.setScheduleDay(0);
    settings.setScheduleHour(31);
    settings.setScheduleMinute(-4);
    const ScheduleState odd = defaultScheduleFrom(settings);
    EXPECT_EQ(odd.when, WhenSetDayTime);
    EXPECT_EQ(odd.dayOfWeek, 1);
    EXPECT_EQ(odd.hour, 23);
    EXPECT_EQ(odd.minute, 0);
    storeDefaultSchedule(odd, back);
    EXPECT_EQ(back.ScheduleAtDayTime(), 1);

    // A default-constructed state writes 0 to all three flags; reusing back shows that the earlier
    // 1s are overwritten and not left in place.
    ScheduleState asap;
    storeDefaultSchedule(asap, back);
    EXPECT_EQ(back.ScheduleAtDayTime(), 0);
    EXPECT_EQ(back.ScheduleOnDay(), 0);
    EXPECT_EQ(back.Clock24Hour(), 0);
}

} // namespace
} // namespace kes
