#pragma once
// The texts of the processing status viewer, without any widget: one list line from a status
// entry, the date label and the clock.

#include "console/processingviewer.h"

#include <QDate>
#include <QString>
#include <QTime>

namespace kes {

struct StatusLine {
    QString system, profile, status;
    // The line as one text: system, profile and status separated by tab characters.
    QString text() const;
};

// The texts of an entry cut at their first NUL and trimmed; in the system text every
// carriage return and line feed becomes "..".
StatusLine statusLine(const StatusEntry& entry);

// "dddd, d mmm yyyy" in English: "Saturday, 12 Dec 2026".
QString viewerDateText(const QDate& date);
// The digital clock: 24-hour "HH:mm:ss", or 12-hour "h:mm:ss AM".
QString viewerClockText(const QTime& time, bool twentyFourHour);

} // namespace kes
