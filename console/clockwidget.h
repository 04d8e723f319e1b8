#pragma once
// The scheduler tabs' clocks: an analog clock whose hands the user can drag to set the time,
// and a digital clock that shows the same time on a 12-hour or a 24-hour clock.

#include <QLabel>
#include <QPointF>
#include <QSpinBox>
#include <QWidget>

namespace kes {

// A painted clock face with an hour and a minute hand. Pressing the mouse picks the hand whose
// direction is nearest the pointer; dragging turns that hand to the pointer:
// - the minute hand sets the minute (a full turn past 12 carries the hour on or back);
// - the hour hand sets the hour within the same half of the day (AM or PM), keeping the minute:
//   the hour whose hand, at that minute, lies nearest the pointer.
// Each change made with the mouse emits timeEdited; setTime() never does.
class AnalogClock : public QWidget {
    Q_OBJECT
public:
    enum class Hand { None, Hour, Minute };

    explicit AnalogClock(QWidget* parent = nullptr);

    int hour() const { return m_hour; }
    int minute() const { return m_minute; }
    // Hour 0 to 23, minute 0 to 59; values outside are brought into range.
    void setTime(int hour, int minute);
    void setHour(int hour) { setTime(hour, m_minute); }
    void setMinute(int minute) { setTime(m_hour, minute); }

    // The hand a drag is turning (None when no button is down).
    Hand draggedHand() const { return m_dragged; }

    // Where the tip of a hand points, in widget coordinates (for tests and drawing): the hand's
    // angle at the given fraction of the face's radius.
    QPointF handPoint(Hand hand, double radiusFraction = 0.8) const;
    // The point on the face in the direction of a time (minute mark 0 to 59) at a fraction of
    // the radius.
    QPointF markPoint(double minuteMark, double radiusFraction = 0.8) const;

    QSize sizeHint() const override { return {120, 120}; }
    QSize minimumSizeHint() const override { return {80, 80}; }

signals:
    void timeEdited(int hour, int minute);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPointF centre() const;
    double radius() const;
    // The clockwise angle from 12 o'clock of a point, in degrees 0 to 360.
    double angleOf(const QPointF& point) const;
    void turnHand(const QPointF& point);

    int m_hour = 0;
    int m_minute = 0;
    Hand m_dragged = Hand::None;
};

// A scheduler tab's day, hour or minute spinner: its arrows (and the up and down keys) step the
// value by the schedule's rules, wrapping at the ends (the day from 7 to 1, the hour from 23 to
// 0, the minute from 59 to 0, and back).
class ScheduleSpinner : public QSpinBox {
    Q_OBJECT
public:
    enum class Kind { DayOfWeek, Hour, Minute };

    explicit ScheduleSpinner(QWidget* parent = nullptr);

    Kind kind() const { return m_kind; }
    // Sets the range of the kind (1 to 7, 0 to 23, 0 to 59).
    void setKind(Kind kind);

    void stepBy(int steps) override;

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

private:
    Kind m_kind = Kind::Hour;
};

// The time as text: "13:05" on a 24-hour clock, "1:05 PM" on a 12-hour one.
class DigitalClock : public QLabel {
    Q_OBJECT
public:
    explicit DigitalClock(QWidget* parent = nullptr);

    int hour() const { return m_hour; }
    int minute() const { return m_minute; }
    bool is24Hour() const { return m_24Hour; }
    void setTime(int hour, int minute);
    void setHour(int hour) { setTime(hour, m_minute); }
    void setMinute(int minute) { setTime(m_hour, minute); }
    void set24Hour(bool on);

private:
    void refresh();

    int m_hour = 0;
    int m_minute = 0;
    bool m_24Hour = false;
};

} // namespace kes
