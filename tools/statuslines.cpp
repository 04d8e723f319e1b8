#include "tools/statuslines.h"

#include <QLocale>

namespace kes {

namespace {

QString cut(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(0));
    return (nul < 0 ? text : text.left(nul)).trimmed();
}

} // namespace

QString StatusLine::text() const {
    return system + u'\t' + profile + u'\t' + status;
}

StatusLine statusLine(const StatusEntry& entry) {
    StatusLine line;
    line.system = cut(entry.systemText);
    line.system.replace(u'\r', QStringLiteral("..")).replace(u'\n', QStringLiteral(".."));
    line.profile = cut(entry.profileText);
    line.status = cut(entry.statusText);
    return line;
}

QString viewerDateText(const QDate& date) {
    return QLocale::c().toString(date, QStringLiteral("dddd, d MMM yyyy"));
}

QString viewerClockText(const QTime& time, bool twentyFourHour) {
    return QLocale::c().toString(time, twentyFourHour ? QStringLiteral("HH:mm:ss")
                                                      : QStringLiteral("h:mm:ss AP"));
}

} // namespace kes
