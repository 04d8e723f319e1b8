/*
 * Builds the status viewer's texts. statusLine cleans one engine entry into three fields, and
 * cutAtWord shortens a text against whatever width test the caller passes. BootWaits keeps, per
 * system key, when a network-boot wait was first seen, so it must be called on each refresh with
 * that refresh's time.
 */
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
    // Each character is replaced on its own, so a CR LF pair becomes "....".
    line.system.replace(u'\r', QStringLiteral("..")).replace(u'\n', QStringLiteral(".."));
    line.profile = cut(entry.profileText);
    line.status = cut(entry.statusText);
    return line;
}

QString cutAtWord(const QString& text, const std::function<bool(const QString&)>& fits) {
    if (fits(text)) return text;
    const QString more = QStringLiteral("...");
    // Longest first: the cut before each space, the spaces before it dropped.
    for (qsizetype end = text.lastIndexOf(u' '); end > 0; end = text.lastIndexOf(u' ', end - 1)) {
        const QString head = text.left(end).trimmed();
        if (!head.isEmpty() && fits(head + more)) return head + more;
    }
    // No word boundary fits, so characters are cut from the end one at a time; when even one
    // character plus "..." fails, only "..." is left.
    for (qsizetype n = text.size() - 1; n > 0; --n)
        if (fits(text.left(n) + more)) return text.left(n) + more;
    return more;
}

QString BootWaits::waited(const StatusEntry& entry, const QDateTime& now) {
    if (entry.last != 1) {
        m_since.remove(entry.systemKey);
        return {};
    }
    const auto found = m_since.constFind(entry.systemKey);
    const QDateTime since = found != m_since.cend() ? *found : now;
    if (found == m_since.cend()) m_since.insert(entry.systemKey, now);
    // A wait first seen now stores now and gives 0 minutes; seen again 150 seconds later it gives
    // 2, shown as " (waiting 2 min)".
    const qint64 minutes = since.secsTo(now) / 60;
    if (minutes < 1) return {};
    return QStringLiteral(" (waiting %1 min)").arg(minutes);
}

QString viewerDateText(const QDate& date) {
    return QLocale::c().toString(date, QStringLiteral("dddd, d MMM yyyy"));
}

QString viewerClockText(const QTime& time, bool twentyFourHour) {
    return QLocale::c().toString(time, twentyFourHour ? QStringLiteral("HH:mm:ss")
                                                      : QStringLiteral("h:mm:ss AP"));
}

} // namespace kes
