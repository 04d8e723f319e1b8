/*
 * Drives the console's clock widgets through simulated keys, mouse drags and screen grabs, and
 * checks the time they hold, the signals they send and the text they show. The analog clock tests
 * share a fixture that shows a 200 by 200 clock, and a drag helper that presses, moves through
 * minute marks and releases, so each drag is one whole press-to-release gesture. The spinner and
 * digital clock tests build their widgets fresh in each test.
 */
#include "console/clockwidget.h"

#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <initializer_list>

namespace kes {
namespace {

class AnalogClockTest : public ::testing::Test {
protected:
    // The clock is shown so that mouse events reach it and grab renders real pixels.
    void SetUp() override {
        clock.resize(200, 200);
        clock.show();
    }

    // Presses on the given point, drags through the marks (minute marks 0 to 59) and lets go
    // on the last one.
    void drag(QPointF from, std::initializer_list<double> marks) {
        QTest::mousePress(&clock, Qt::LeftButton, {}, from.toPoint());
        QPoint last = from.toPoint();
        for (double mark : marks) {
            // Each move goes to the point markPoint gives for the mark, and the release reuses the
            // last point so the hand ends exactly there.
            last = clock.markPoint(mark, 0.7).toPoint();
            QTest::mouseMove(&clock, last);
        }
        QTest::mouseRelease(&clock, Qt::LeftButton, {}, last);
    }

    AnalogClock clock;
};

TEST_F(AnalogClockTest, DraggingTheMinuteHandSetsTheMinute) {
    clock.setTime(9, 0);
    QSignalSpy edited(&clock, &AnalogClock::timeEdited);
    drag(clock.handPoint(AnalogClock::Hand::Minute), {5, 10, 15});
    EXPECT_EQ(clock.hour(), 9);
    EXPECT_EQ(clock.minute(), 15);
    ASSERT_FALSE(edited.isEmpty());
    EXPECT_EQ(edited.last().at(0).toInt(), 9);
    EXPECT_EQ(edited.last().at(1).toInt(), 15);
    // After the release no hand is still marked as dragged.
    EXPECT_EQ(clock.draggedHand(), AnalogClock::Hand::None);
}

TEST_F(AnalogClockTest, DraggingTheHourHandKeepsTheHalfOfTheDay) {
    struct Row {
        int hour;
        double toMark; // where the hour hand is dragged (minute marks: 40 is 8 o'clock)
        int expected;
    } rows[] = {{14, 40, 20}, {2, 40, 8}, {23, 2, 12}, {1, 57, 11}};
    for (const Row& r : rows) {
        clock.setTime(r.hour, 0);
        QSignalSpy edited(&clock, &AnalogClock::timeEdited);
        // The press is 0.4 along the hour hand so it picks that hand, and every drag must send
        // exactly one timeEdited.
        drag(clock.handPoint(AnalogClock::Hand::Hour, 0.4), {r.toMark});
        EXPECT_EQ(clock.hour(), r.expected) << r.hour;
        EXPECT_EQ(clock.minute(), 0) << r.hour;
        EXPECT_EQ(edited.size(), 1) << r.hour;
    }
}

TEST_F(AnalogClockTest, MinuteHandPastTwelveCarriesTheHour) {
    clock.setTime(10, 50);
    // Passing from mark 59 to 2 moves the hour forward, and dragging back from 2 through 58 moves
    // it back again. So 10:50 becomes 11:05 and then 10:55.
    drag(clock.handPoint(AnalogClock::Hand::Minute), {55, 59, 2, 5});
    EXPECT_EQ(clock.hour(), 11);
    EXPECT_EQ(clock.minute(), 5);
    drag(clock.handPoint(AnalogClock::Hand::Minute), {2, 58, 55});
    EXPECT_EQ(clock.hour(), 10);
    EXPECT_EQ(clock.minute(), 55);
    // Across midnight.
    clock.setTime(23, 55);
    // The forward carry wraps hour 23 round to 0.
    drag(clock.handPoint(AnalogClock::Hand::Minute), {58, 1});
    EXPECT_EQ(clock.hour(), 0);
    EXPECT_EQ(clock.minute(), 1);
}

TEST_F(AnalogClockTest, SettersDoNotEmitAndADisabledClockIgnoresTheMouse) {
    QSignalSpy edited(&clock, &AnalogClock::timeEdited);
    clock.setTime(7, 30);
    clock.setHour(8);
    clock.setMinute(45);
    EXPECT_EQ(clock.hour(), 8);
    EXPECT_EQ(clock.minute(), 45);
    EXPECT_TRUE(edited.isEmpty());

    // Disabled, the same kind of drag changes nothing and sends nothing.
    clock.setEnabled(false);
    drag(clock.handPoint(AnalogClock::Hand::Minute), {10});
    EXPECT_EQ(clock.minute(), 45);
    EXPECT_TRUE(edited.isEmpty());
}

TEST_F(AnalogClockTest, PaintsTheHandsWhereTheTimeIs) {
    clock.setTime(3, 0);
    const QImage atThree = clock.grab().toImage();
    clock.setTime(9, 30);
    const QImage atNineThirty = clock.grab().toImage();
    EXPECT_NE(atThree, atNineThirty);
    // The minute hand of 9:30 points down: ink below the centre, none straight up.
    const QColor ink = clock.palette().color(QPalette::Active, QPalette::WindowText);
    const QColor face = clock.palette().color(QPalette::Active, QPalette::Base);
    // Grab images are in device pixels, so widget points are scaled by the ratio before a pixel is
    // read.
    const double ratio = atNineThirty.devicePixelRatio();
    auto pixel = [&](QPointF p) { return atNineThirty.pixelColor((p * ratio).toPoint()); };
    EXPECT_EQ(pixel(clock.markPoint(30, 0.6)), ink);
    EXPECT_EQ(pixel(clock.markPoint(0, 0.6)), face);
}

TEST(ScheduleSpinner, ArrowsWrapAtTheEnds) {
    struct Row {
        ScheduleSpinner::Kind kind;
        int from;
        Qt::Key key;
        int expected;
    } rows[] = {
        {ScheduleSpinner::Kind::DayOfWeek, 7, Qt::Key_Up, 1},
        {ScheduleSpinner::Kind::DayOfWeek, 1, Qt::Key_Down, 7},
        {ScheduleSpinner::Kind::DayOfWeek, 3, Qt::Key_Up, 4},
        {ScheduleSpinner::Kind::Hour, 0, Qt::Key_Down, 23},
        {ScheduleSpinner::Kind::Hour, 23, Qt::Key_Up, 0},
        {ScheduleSpinner::Kind::Minute, 59, Qt::Key_Up, 0},
        {ScheduleSpinner::Kind::Minute, 0, Qt::Key_Down, 59},
    };
    for (const Row& r : rows) {
        ScheduleSpinner spinner;
        spinner.setKind(r.kind);
        spinner.setValue(r.from);
        QTest::keyClick(&spinner, r.key);
        EXPECT_EQ(spinner.value(), r.expected) << int(r.kind) << " from " << r.from;
    }
    // The ranges hold typed values in.
    ScheduleSpinner day;
    day.setKind(ScheduleSpinner::Kind::DayOfWeek);
    // 9 is beyond the day range of 1 to 7 and is held at 7.
    day.setValue(9);
    EXPECT_EQ(day.value(), 7);
}

TEST(DigitalClock, ShowsTwelveOrTwentyFourHourTime) {
    DigitalClock digital;
    digital.setTime(13, 5);
    // Twelve-hour text has no leading zero on the hour. Twenty-four-hour text pads it, so hour 0
    // shows as 00, while in twelve-hour form hour 0 shows as 12 AM.
    EXPECT_EQ(digital.text(), QStringLiteral("1:05 PM"));
    digital.set24Hour(true);
    EXPECT_EQ(digital.text(), QStringLiteral("13:05"));
    digital.setHour(0);
    EXPECT_EQ(digital.text(), QStringLiteral("00:05"));
    digital.set24Hour(false);
    digital.setMinute(59);
    EXPECT_EQ(digital.text(), QStringLiteral("12:59 AM"));
    EXPECT_FALSE(digital.is24Hour());
}

} // namespace
} // namespace kes
