#pragma once
// The texts of the processing status viewer, without any widget: one list line from a status
// entry, the date label and the clock.

#include "console/processingviewer.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QTime>

#include <cstdint>
#include <functional>

namespace kes {

struct StatusLine {
    QString system, profile, status;
    // The line as one text: system, profile and status separated by tab characters.
    QString text() const;
};

// The texts of an entry cut at their first NUL and trimmed; in the system text every
// carriage return and line feed becomes "..".
StatusLine statusLine(const StatusEntry& entry);

// The text cut after the last whole word with which, followed by "...", it passes `fits`; the
// whole text when it fits as it is. A first word too long alone is cut within it.
QString cutAtWord(const QString& text, const std::function<bool(const QString&)>& fits);

// How long each system has waited for its network boot (the engine marks that wait by the last
// value of its status entry), timed by the console's clock from the refresh that first saw it;
// a wait that ends and starts again is timed afresh.
class BootWaits {
public:
    // What follows the engine's status text of an entry seen at `now`: " (waiting N min)"
    // while the system waits for its network boot and a minute has passed, else nothing.
    QString waited(const StatusEntry& entry, const QDateTime& now);
    void forget(std::int32_t systemKey) { m_since.remove(systemKey); }

private:
    QHash<std::int32_t, QDateTime> m_since;
};

// "dddd, d mmm yyyy" in English: "Saturday, 12 Dec 2026".
QString viewerDateText(const QDate& date);
// The digital clock: 24-hour "HH:mm:ss", or 12-hour "h:mm:ss AM".
QString viewerClockText(const QTime& time, bool twentyFourHour);

} // namespace kes
