/*
 * Formats Qt values for failure messages: strings in double quotes, lists in braces separated by
 * commas, times as ISO 8601 with milliseconds, and URLs as text.
 */
#include "support/gui/qtprinters.h"

void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i) *os << ", ";
        PrintTo(list.at(i), os);
    }
    *os << '}';
}

void PrintTo(const QDateTime& time, std::ostream* os) {
    *os << time.toString(Qt::ISODateWithMs).toStdString();
}

void PrintTo(const QUrl& url, std::ostream* os) {
    *os << url.toString().toStdString();
}
