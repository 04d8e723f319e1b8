/*
 * Provides three schedule time widgets. AnalogClock paints a dial from m_hour and m_minute and
 * lets the left button drag whichever hand lies nearer the press; it emits timeEdited only for
 * drag changes, never from setTime. ScheduleSpinner moves day-of-week, hour or minute values
 * through the schedulerules step functions. DigitalClock shows clockText for its bounded time.
 * Angles throughout are degrees clockwise from twelve o'clock, shared by painting and hit testing.
 */
#include "console/clockwidget.h"

#include "console/schedulerules.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kes {

namespace {

double hourHandAngle(int hour, int minute) {
    // 30 degrees per hour plus half a degree per minute, e.g. 15:30 gives 3*30 + 15 = 105.
    return (hour % 12) * 30.0 + minute * 0.5;
}

double minuteHandAngle(int minute) {
    return minute * 6.0;
}

// The smaller difference between two directions, in degrees 0 to 180.
double angleBetween(double a, double b) {
    // Example: 350 and 10 give d = 340, so the result is 20.
    const double d = std::fmod(std::abs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

} // namespace

AnalogClock::AnalogClock(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setCursor(Qt::PointingHandCursor);
    setToolTip(tr("Drag the hands to set the time"));
}

void AnalogClock::setTime(int hour, int minute) {
    hour = boundedHour(hour);
    minute = boundedMinute(minute);
    // An unchanged time skips the repaint.
    if (hour == m_hour && minute == m_minute) return;
    m_hour = hour;
    m_minute = minute;
    update();
}

QPointF AnalogClock::centre() const {
    return QRectF(rect()).center();
}

double AnalogClock::radius() const {
    // Leaves a 4-pixel margin, and is never below 1 so a tiny widget still has a positive radius.
    return std::max(1.0, std::min(width(), height()) / 2.0 - 4.0);
}

QPointF AnalogClock::markPoint(double minuteMark, double radiusFraction) const {
    // The mark is in minute units of 6 degrees; y is negated because screen y grows downward, so
    // mark 15 lies right of centre.
    const double radians = minuteMark * 6.0 * std::numbers::pi / 180.0;
    const double r = radius() * radiusFraction;
    return centre() + QPointF(r * std::sin(radians), -r * std::cos(radians));
}

QPointF AnalogClock::handPoint(Hand hand, double radiusFraction) const {
    const double angle =
        hand == Hand::Hour ? hourHandAngle(m_hour, m_minute) : minuteHandAngle(m_minute);
    return markPoint(angle / 6.0, radiusFraction);
}

double AnalogClock::angleOf(const QPointF& point) const {
    const QPointF d = point - centre();
    // atan2(x, -y) is 0 straight up and grows clockwise; a point to the left gives -90, shifted to
    // 270.
    double degrees = std::atan2(d.x(), -d.y()) * 180.0 / std::numbers::pi;
    if (degrees < 0) degrees += 360.0;
    return degrees;
}

void AnalogClock::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    const QColor ink = palette().color(group, QPalette::WindowText);
    const QColor face = palette().color(group, QPalette::Base);
    const QColor accent = palette().color(group, QPalette::Highlight);
    const QPointF c = centre();
    const double r = radius();

    p.setPen(QPen(ink, 2));
    p.setBrush(face);
    p.drawEllipse(c, r, r);

    // Hour marks, longer at the quarters; minute dots between them.
    for (int mark = 0; mark < 60; ++mark) {
        if (mark % 5 == 0) {
            p.setPen(QPen(ink, mark % 15 == 0 ? 3 : 2, Qt::SolidLine, Qt::RoundCap));
            // Quarter marks start at 0.78 of the radius and the other hour marks at 0.84; all end
            // at 0.95.
            p.drawLine(markPoint(mark, mark % 15 == 0 ? 0.78 : 0.84), markPoint(mark, 0.95));
        } else {
            p.setPen(QPen(ink, 1));
            p.drawPoint(markPoint(mark, 0.93));
        }
    }

    auto drawHand = [&](Hand hand, double length, double width, const QColor& colour) {
        p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(c, handPoint(hand, length));
    };
    // The hand being dragged is drawn in the highlight colour.
    drawHand(Hand::Hour, 0.5, std::max(3.0, r / 12.0), m_dragged == Hand::Hour ? accent : ink);
    drawHand(Hand::Minute, 0.8, std::max(2.0, r / 20.0), m_dragged == Hand::Minute ? accent : ink);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(c, std::max(2.5, r / 16.0), std::max(2.5, r / 16.0));
}

void AnalogClock::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const double angle = angleOf(event->position());
    const double toHour = angleBetween(angle, hourHandAngle(m_hour, m_minute));
    const double toMinute = angleBetween(angle, minuteHandAngle(m_minute));
    // On a tie the minute hand is taken.
    m_dragged = toHour < toMinute ? Hand::Hour : Hand::Minute;
    update();
    event->accept();
}

void AnalogClock::mouseMoveEvent(QMouseEvent* event) {
    // Moves count only while a hand is held and the left button is still down.
    if (m_dragged == Hand::None || !(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    turnHand(event->position());
    event->accept();
}

void AnalogClock::mouseReleaseEvent(QMouseEvent* event) {
    if (m_dragged == Hand::None || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    turnHand(event->position());
    m_dragged = Hand::None;
    update();
    event->accept();
}

void AnalogClock::turnHand(const QPointF& point) {
    // The very centre has no direction.
    const QPointF d = point - centre();
    // Points within 2 pixels of the centre are ignored.
    if (std::hypot(d.x(), d.y()) < 2.0) return;
    const double angle = angleOf(point);
    int hour = m_hour;
    int minute = m_minute;
    if (m_dragged == Hand::Minute) {
        // Rounds to the nearest minute; 357 degrees gives lround(59.5) = 60, which wraps to 0.
        minute = int(std::lround(angle / 6.0)) % 60;
        // Past 12 o'clock the hour goes on (or back) with the minute hand.
        if (m_minute >= 45 && minute < 15)
            hour = hourUp(hour);
        else if (m_minute < 15 && minute >= 45)
            hour = hourDown(hour);
    } else if (m_dragged == Hand::Hour) {
        // The hour whose hand, at the current minute, lies nearest the pointer.
        const int onFace = int(std::lround((angle - m_minute * 0.5) / 30.0) + 12) % 12;
        // The hour keeps its half of the day, so dragging the hour hand never switches between
        // morning and afternoon.
        hour = onFace + (m_hour >= 12 ? 12 : 0);
    }
    // No repaint and no signal unless the time really changed.
    if (hour == m_hour && minute == m_minute) return;
    m_hour = hour;
    m_minute = minute;
    update();
    emit timeEdited(m_hour, m_minute);
}

ScheduleSpinner::ScheduleSpinner(QWidget* parent) : QSpinBox(parent) {
    setKind(Kind::Hour);
}

void ScheduleSpinner::setKind(Kind kind) {
    m_kind = kind;
    switch (kind) {
    case Kind::DayOfWeek:
        setRange(1, 7);
        break;
    case Kind::Hour:
        setRange(0, 23);
        break;
    case Kind::Minute:
        setRange(0, 59);
        break;
    }
}

void ScheduleSpinner::stepBy(int steps) {
    int v = value();
    // Each step goes singly through the step function of the kind, so those functions decide every
    // move.
    for (int i = 0; i < std::abs(steps); ++i) {
        switch (m_kind) {
        case Kind::DayOfWeek:
            v = steps > 0 ? dayOfWeekUp(v) : dayOfWeekDown(v);
            break;
        case Kind::Hour:
            v = steps > 0 ? hourUp(v) : hourDown(v);
            break;
        case Kind::Minute:
            v = steps > 0 ? minuteUp(v) : minuteDown(v);
            break;
        }
    }
    setValue(v);
}

DigitalClock::DigitalClock(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Sunken);
    QFont f = font();
    f.setStyleHint(QFont::Monospace);
    f.setFamily(QStringLiteral("Monospace"));
    f.setPointSizeF(f.pointSizeF() * 1.6);
    f.setBold(true);
    setFont(f);
    // Width fits the widest sample text plus 16 pixels.
    setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("88:88 PM")) + 16);
    // Text is set at once, so the label shows a time before any setTime call.
    refresh();
}

void DigitalClock::setTime(int hour, int minute) {
    m_hour = boundedHour(hour);
    m_minute = boundedMinute(minute);
    refresh();
}

void DigitalClock::set24Hour(bool on) {
    m_24Hour = on;
    refresh();
}

void DigitalClock::refresh() {
    setText(clockText(m_hour, m_minute, m_24Hour));
}

} // namespace kes
